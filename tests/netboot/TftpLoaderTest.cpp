// The TFTP loader against tftpd-hpa on loopback (with and without the
// size option, a missing file, DHCP or a static address) and its progress
// display driven packet by packet.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "boot/files/FileLoader.h"
#include "boot/files/TftpLoader.h"
#include "platform/netboot/NetbootController.h"
#include "platform/netboot/TftpClient.h"
#include "tests/netboot/NetbootFixture.h"

namespace {

// The bars drawn on the console: the text between "[" and "]" of each
// update.
std::vector<std::string> Bars(const std::string &Console) {
  std::vector<std::string> R;
  // The brackets may hold only blanks, '=' and '>', so other bracketed text on the console is not
  // taken for a bar. Matches come in drawing order, one for each redraw.
  std::regex Bar("\\[([ =>]*)\\]");
  for (auto It = std::sregex_iterator(Console.begin(), Console.end(), Bar); It != std::sregex_iterator(); ++It) R.push_back((*It)[1]);
  return R;
}

// Counts the positions that are not blank, the '>' at the tip included: "==>" followed by blanks
// gives 3.
size_t Filled(const std::string &Bar) {
  size_t N = 0;
  for (char C : Bar) N += C != ' ';
  return N;
}

// The usual course of a test is START_SERVER, Setup, Load, checks, Release. The fixture keeps the
// controller and the last loaded image between these calls, so one load has to be released before
// the next one overwrites Image and Size.
class TftpLoaderTest : public NetbootTest {
 protected:
  void SetUp() override {
    NetbootTest::SetUp();
    Root = Scratch / "tftp";
    std::filesystem::create_directories(Root);
    // A server process running under another account must be able to enter the folder.
    std::filesystem::permissions(Root, std::filesystem::perms(0755));
  }
  void TearDown() override {
    // Tests that skip or use the TFTP client directly have no controller. The children can be
    // counted only while it exists, whereas the leak check wants it gone.
    if (Nic) {
      EXPECT_EQ(Nic->LiveChildren(), 0u);
      Nic.reset();
    }
    EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
    NetbootTest::TearDown();
  }
  // A controller whose TFTP server is Server; the path to File on it.
  std::vector<uint8_t> Setup(const TftpServer &Server, const std::string &File, const std::string &Ipv4 = "IPv4(127.0.0.1,UDP,Static,127.0.0.1,0.0.0.0,255.0.0.0)") {
    host::NetbootControllerOptions O;
    // The server listens on whatever port was free, and the device path carries no port, so the
    // controller has to be told.
    O.TftpPort = Server.Port();
    Nic = host::NetbootController::Create(P, O);
    return host::AppendDevicePaths(Nic->DevicePathBytes(), Path(Ipv4 + "/" + File));
  }
  EFI_STATUS Load(std::vector<uint8_t> &FilePath) {
    // A nonzero start value, so that a zero after a failed load proves that the loader cleared it.
    Image = 0x12345000;
    Size = 0;
    return LoadFileFromDevicePath(AsPath(FilePath), AllocateAnyPages, &Image, &Size);
  }
  void Release() {
    // Freeing by the file's size leaves pages behind if the loader kept a larger buffer, which the
    // Pages() checks then show. Clearing Image makes a second call harmless.
    if (Image != 0 && Size != 0) P.BootServices()->FreePages(Image, EFI_SIZE_TO_PAGES(Size));
    Image = 0;
  }

  std::filesystem::path Root;
  std::unique_ptr<host::NetbootController> Nic;
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. The server is a local of the test and stops when the test ends; ## drops
// the comma when no options are given.
#define START_SERVER(Name, ...)                              \
  TftpServer Name(Root, ##__VA_ARGS__);                      \
  if (!Name.Started()) GTEST_SKIP() << Name.Why;

TEST_F(TftpLoaderTest, AnnouncedSizeDrawsTheBarToFullWidth) {
  // One of the 40 positions stands for 1000 bytes, so a 512-byte block can never advance the bar
  // by two.
  auto Data = Pattern(40000, 3);
  WriteFile(Root / "kernel", Data);
  START_SERVER(Server);
  auto FilePath = Setup(Server, "kernel");
  ASSERT_EQ(Load(FilePath), EFI_SUCCESS);
  ASSERT_EQ(Size, Data.size());
  EXPECT_EQ(std::memcmp(AtAddress(Image), Data.data(), Data.size()), 0);
  Release();

  std::string Console = P.ConsoleText();
  EXPECT_NE(Console.find("Downloading the file <kernel> from the TFTP server\r\n"), std::string::npos) << Console;
  auto Shown = Bars(Console);
  ASSERT_GE(Shown.size(), 2u);
  EXPECT_EQ(Shown.front(), std::string(40, ' '));
  // 512-byte blocks are smaller than 1/40 of the file: the bar grows by
  // one position per update and ends full.
  for (size_t I = 0; I < Shown.size(); I++) {
    ASSERT_EQ(Shown[I].size(), 40u);
    EXPECT_EQ(Filled(Shown[I]), I) << I;
  }
  EXPECT_EQ(Shown.back(), std::string(39, '=') + ">");
  // 40000 / 1024 is 39.06, shown rounded down.
  EXPECT_NE(Console.find(">]      39 Kb"), std::string::npos);
  EXPECT_EQ(Console.find("Failed"), std::string::npos);
}

TEST_F(TftpLoaderTest, NoSizeOptionShowsKilobytesAndUsesTheLargestBuffer) {
  // 122887 bytes: past the 50 and 100 KiB marks but short of 150, with a last block of only 7
  // bytes.
  auto Data = Pattern(120 * 1024 + 7, 4);
  WriteFile(Root / "initrd", Data);
  START_SERVER(Server, {.WithoutSize = true});
  auto FilePath = Setup(Server, "initrd");
  ASSERT_EQ(Load(FilePath), EFI_SUCCESS);
  ASSERT_EQ(Size, Data.size());
  EXPECT_EQ(std::memcmp(AtAddress(Image), Data.data(), Data.size()), 0);
  Release();
  std::string Console = P.ConsoleText();
  EXPECT_TRUE(Bars(Console).empty());
  EXPECT_NE(Console.find("    0 Kb"), std::string::npos);
  // Ten backspaces take the cursor back over the ten characters of a count such as "     50 Kb",
  // so that the next one overwrites it.
  EXPECT_NE(Console.find(std::string(10, '\b') + "     50 Kb"), std::string::npos) << Console;
  EXPECT_NE(Console.find(std::string(10, '\b') + "    100 Kb"), std::string::npos);
  // The 16 MiB buffer was cut to the file: freeing by its size frees all.
  EXPECT_TRUE(Pages().empty()) << ::testing::PrintToString(Pages());
}

TEST_F(TftpLoaderTest, FileAboveTheLargestBufferFails) {
  // One byte over the limit. The server announces no size, so the excess shows only once the data
  // has filled the buffer.
  WriteFile(Root / "big", Pattern(PcdTftpMaxFileSize + 1, 5));
  START_SERVER(Server, {.WithoutSize = true});
  auto FilePath = Setup(Server, "big");
  EXPECT_EQ(Load(FilePath), EFI_BUFFER_TOO_SMALL);
  // The buffer had been allocated by then; the caller must get no address of it, and its pages
  // must be free again.
  EXPECT_EQ(Image, 0u);
  std::string Console = P.ConsoleText();
  EXPECT_NE(Console.find("Downloading failed, file larger than expected.\r\n"), std::string::npos);
  EXPECT_NE(Console.find("Failed to download the file - Error=Buffer Too Small\r\n"), std::string::npos) << Console.substr(Console.size() - 200);
  EXPECT_TRUE(Pages().empty()) << ::testing::PrintToString(Pages());
}

TEST_F(TftpLoaderTest, AnnouncedSizeAboveSixteenMiBLoads) {
  // A kernel-sized file whose size the server states is not held to the
  // 16 MiB of an unknown size.
  auto Data = Pattern(PcdTftpMaxFileSize + 4097, 7);
  // 4097 bytes over the limit are one page and one byte, so a buffer cut off at the limit could
  // not hold the file.
  WriteFile(Root / "Image", Data);
  START_SERVER(Server);
  auto FilePath = Setup(Server, "Image");
  ASSERT_EQ(Load(FilePath), EFI_SUCCESS);
  ASSERT_EQ(Size, Data.size());
  EXPECT_EQ(std::memcmp(AtAddress(Image), Data.data(), Data.size()), 0);
  Release();
  EXPECT_TRUE(Pages().empty()) << ::testing::PrintToString(Pages());
}

TEST_F(TftpLoaderTest, MissingFileReportsTheServerError) {
  START_SERVER(Server);
  auto FilePath = Setup(Server, "absent");
  EXPECT_EQ(Load(FilePath), EFI_TFTP_ERROR);
  EXPECT_EQ(Image, 0u);
  // Code 1 is TFTP's "file not found", sent by the server itself.
  EXPECT_EQ(Nic->LastTftpError().Code, 1);
  EXPECT_NE(P.ConsoleText().find("Failed to download the file - Error=TFTP Error\r\n"), std::string::npos) << P.ConsoleText();
  EXPECT_TRUE(Pages().empty());
}

TEST_F(TftpLoaderTest, DhcpGivesTheStationAddress) {
  auto Data = Pattern(3000, 6);
  WriteFile(Root / "boot" / "dtb", Data);
  START_SERVER(Server);
  // The file lies in a subfolder: the slash has to reach the server as part of the name.
  auto FilePath = Setup(Server, "boot/dtb", "IPv4(127.0.0.1,UDP,DHCP,0.0.0.0)");
  ASSERT_EQ(Load(FilePath), EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size());
  Release();
  // One option: the parameter request list for subnet mask and router.
  EXPECT_EQ(Nic->LastDhcpOptions(), (std::vector<uint8_t>{55, 2, 1, 3}));
  EXPECT_EQ(Nic->DhcpStarts(), 1u);
  // The DHCP service is stopped again once the load is over, so each start has its stop.
  EXPECT_EQ(Nic->DhcpStops(), 1u);
  std::vector<uint8_t> Config = Nic->LastMtftpConfig();
  ASSERT_EQ(Config.size(), sizeof(EFI_MTFTP4_CONFIG_DATA));
  EFI_MTFTP4_CONFIG_DATA C;
  std::memcpy(&C, Config.data(), sizeof(C));
  EXPECT_EQ(std::vector<uint8_t>(C.StationIp.Addr, C.StationIp.Addr + 4), (std::vector<uint8_t>{10, 0, 2, 15}));
  EXPECT_EQ(std::vector<uint8_t>(C.GatewayIp.Addr, C.GatewayIp.Addr + 4), (std::vector<uint8_t>{10, 0, 2, 2}));
  // The server's address is the one from the path; only station, gateway and mask depend on the
  // lease.
  EXPECT_EQ(std::vector<uint8_t>(C.ServerIp.Addr, C.ServerIp.Addr + 4), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(C.TryCount, 6);
  EXPECT_EQ(C.TimeoutValue, 4);
  // Zero names no port; the controller sends the request to its own TftpPort setting.
  EXPECT_EQ(C.InitialServerPort, 0);
}

TEST_F(TftpLoaderTest, DhcpWithoutAnswerEndsTheLoad) {
  host::NetbootControllerOptions O;
  // No TFTP server is started, because the load has to end before any file is requested.
  O.DhcpAnswers = false;
  Nic = host::NetbootController::Create(P, O);
  auto FilePath = host::AppendDevicePaths(Nic->DevicePathBytes(), Path("IPv4(127.0.0.1,UDP,DHCP,0.0.0.0)/kernel"));
  EXPECT_EQ(Load(FilePath), EFI_TIMEOUT);
  EXPECT_EQ(Image, 0u);
  std::string Console = P.ConsoleText();
  EXPECT_NE(Console.find("DHCP configuration failed\r\n"), std::string::npos);
  EXPECT_NE(Console.find("Failed to download the file - Error=Time out\r\n"), std::string::npos) << Console;
}

TEST_F(TftpLoaderTest, AllocationFailureSweep) {
  auto Data = Pattern(5000, 7);
  WriteFile(Root / "k", Data);
  START_SERVER(Server);
  auto FilePath = Setup(Server, "k", "IPv4(127.0.0.1,UDP,DHCP,0.0.0.0)");
  // A run without faults first counts the allocations a load makes, which gives the number of
  // places where one can fail.
  uint64_t Before = P.AllocationCount();
  ASSERT_EQ(Load(FilePath), EFI_SUCCESS);
  Release();
  uint64_t Used = P.AllocationCount() - Before;
  ASSERT_GT(Used, 0u);
  for (uint64_t N = 1; N <= Used; N++) {
    P.FailAllocation(N);
    EFI_STATUS Status = Load(FilePath);
    // Faults are cleared at once, so that the checks, Release and the next load run undisturbed.
    P.ClearFaults();
    // The loader may get over some failed allocations, so both results are allowed, but each must
    // be complete: no image at all or the whole file.
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Image, 0u) << N;
    } else {
      EXPECT_EQ(Size, Data.size()) << N;
      Release();
    }
    EXPECT_TRUE(Leaks().empty()) << N << ::testing::PrintToString(Leaks());
    EXPECT_TRUE(Pages().empty()) << N << ::testing::PrintToString(Pages());
    EXPECT_EQ(Nic->LiveChildren(), 0u) << N;
  }
}

TEST_F(TftpLoaderTest, ClientOptionsAgainstTheServer) {
  auto Data = Pattern(10000, 8);
  WriteFile(Root / "f", Data);
  START_SERVER(Server);
  std::vector<uint8_t> Buffer(Data.size());
  host::TftpReadRequest R;
  R.Port = Server.Port();
  R.File = "f";
  // A tsize of 0 in a read request asks the server to fill in the file's size.
  R.Options = {{"blksize", "1468"}, {"tsize", "0"}};
  R.Buffer = Buffer.data();
  R.BufferSize = Buffer.size();
  size_t Packets = 0, Largest = 0;
  R.OnPacket = [&](const uint8_t *, size_t Length) {
    Packets++;
    Largest = std::max(Largest, Length);
    // Returning true lets the transfer go on.
    return true;
  };
  auto Out = host::TftpRead(R);
  ASSERT_EQ(Out.Status, EFI_SUCCESS);
  EXPECT_EQ(Out.Received, Data.size());
  EXPECT_EQ(Buffer, Data);
  // A DATA packet has 4 bytes of header, the opcode and the block number, before its payload.
  EXPECT_EQ(Largest, 1468u + 4);
  // Six full blocks make 8808 bytes; the seventh carries the remaining 1192 and, being short, ends
  // the transfer.
  EXPECT_EQ(Packets, 1u + 7u);  // the acknowledgement of the options and 7 blocks
  // The size query alone.
  R.InfoOnly = true;
  // The request is used again as it is; InfoOnly ends the exchange after the first reply, which is
  // kept raw in FirstReply.
  Out = host::TftpRead(R);
  ASSERT_EQ(Out.Status, EFI_SUCCESS);
  std::vector<std::pair<size_t, size_t>> Offsets;
  ASSERT_TRUE(host::ParseOack(Out.FirstReply.data(), Out.FirstReply.size(), Offsets));
  bool SawSize = false;
  // The pairs are offsets into the reply, of an option's name and of its value. Both can be read
  // as C strings because ParseOack refuses a reply whose last string has no terminator.
  for (auto [Name, Value] : Offsets)
    SawSize |= std::string(reinterpret_cast<const char *>(Out.FirstReply.data() + Name)) == "tsize" &&
               std::string(reinterpret_cast<const char *>(Out.FirstReply.data() + Value)) == "10000";
  EXPECT_TRUE(SawSize);
  // A buffer one byte short.
  R.InfoOnly = false;
  R.BufferSize = Data.size() - 1;
  EXPECT_EQ(host::TftpRead(R).Status, EFI_BUFFER_TOO_SMALL);
  // Malformed acknowledgements are refused.
  const uint8_t Unterminated[] = {0, 6, 't', 's', 'i', 'z', 'e', 0, '1'};
  EXPECT_FALSE(host::ParseOack(Unterminated, sizeof(Unterminated), Offsets));
  // Opcode 3 is DATA; an acknowledgement of options has opcode 6.
  const uint8_t Data3[] = {0, 3, 0, 1};
  EXPECT_FALSE(host::ParseOack(Data3, sizeof(Data3), Offsets));
}

TEST_F(TftpLoaderTest, SizeQueryToAServerWithoutOptions) {
  WriteFile(Root / "f", Pattern(100));
  START_SERVER(Server, {.WithoutSize = true});
  host::TftpReadRequest R;
  R.Port = Server.Port();
  R.File = "f";
  R.Options = {{"tsize", "0"}};
  R.InfoOnly = true;
  // Such a server answers without acknowledging the option, so there is no size to report, which
  // is an error and not a size of 0.
  EXPECT_EQ(host::TftpRead(R).Status, EFI_UNSUPPORTED);
}

// ---- The progress display, packet by packet ----

class TftpProgressTest : public NetbootTest {
 protected:
  // Feeds DATA packets of Block data bytes until Total bytes went by.
  void Feed(TFTP_PROGRESS &Progress, uint64_t Total, size_t Block, uint16_t Opcode = EFI_MTFTP4_OPCODE_DATA) {
    EFI_MTFTP4_TOKEN Token{};
    // The callback finds its progress record through the token's Context alone.
    Token.Context = &Progress;
    std::vector<uint8_t> Packet(Block + 4, 0xAB);
    // The opcode is in network byte order, high byte first.
    Packet[0] = uint8_t(Opcode >> 8);
    Packet[1] = uint8_t(Opcode);
    // Only whole packets are sent, so the last one may pass Total: 90000 bytes in blocks of 1024
    // are 88 packets and 90112 bytes.
    for (uint64_t Sent = 0; Sent < Total; Sent += Block)
      EXPECT_EQ(TftpProgressCallback(nullptr, &Token, UINT16(Packet.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data())), EFI_SUCCESS);
  }
};

TEST_F(TftpProgressTest, MoreThanAnnouncedKeepsTheBarWithinItsPositions) {
  TFTP_PROGRESS Progress{40000, 0, 0};
  Feed(Progress, 90000, 1024);
  EXPECT_EQ(Progress.BytesReceived, 90112u);
  auto Shown = Bars(P.ConsoleText());
  ASSERT_FALSE(Shown.empty());
  for (const auto &Bar : Shown) EXPECT_EQ(Bar.size(), 40u);
  EXPECT_EQ(Shown.back(), std::string(39, '=') + ">");
  // Updates stop once the bar is full.
  EXPECT_LE(Shown.size(), 41u);
}

TEST_F(TftpProgressTest, PacketsThatAreNotDataAreIgnored) {
  struct Case {
    uint16_t Opcode;
    size_t Length;
  } Cases[] = {{EFI_MTFTP4_OPCODE_OACK, 20}, {EFI_MTFTP4_OPCODE_ERROR, 20}, {EFI_MTFTP4_OPCODE_ACK, 0}, {EFI_MTFTP4_OPCODE_DATA, 0}};
  for (const Case &C : Cases) {
    TFTP_PROGRESS Progress{1000, 0, 0};
    EFI_MTFTP4_TOKEN Token{};
    Token.Context = &Progress;
    // Length counts the bytes behind the 4-byte header, so 0 is a packet of the header alone.
    std::vector<uint8_t> Packet(C.Length + 4, 0);
    Packet[0] = uint8_t(C.Opcode >> 8);
    Packet[1] = uint8_t(C.Opcode);
    TftpProgressCallback(nullptr, &Token, UINT16(C.Length + 4), reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data()));
    if (C.Opcode != EFI_MTFTP4_OPCODE_DATA) EXPECT_EQ(Progress.BytesReceived, 0u) << C.Opcode;
  }
  // A packet too short for its header is not counted.
  TFTP_PROGRESS Progress{1000, 0, 0};
  EFI_MTFTP4_TOKEN Token{};
  Token.Context = &Progress;
  // The opcode says DATA but the block number is cut off, so the length has to be tested before
  // the packet is counted.
  uint8_t Short[3] = {0, 3, 0};
  TftpProgressCallback(nullptr, &Token, 3, reinterpret_cast<EFI_MTFTP4_PACKET *>(Short));
  EXPECT_EQ(Progress.BytesReceived, 0u);
  EXPECT_EQ(Bars(P.ConsoleText()).size(), 1u);  // the empty bar of the one zero-length DATA packet
}

TEST_F(TftpProgressTest, UnknownSizeCountsEveryFiftyKilobytes) {
  // An announced size of 0 means unknown, which selects the counter instead of the bar.
  TFTP_PROGRESS Progress{0, 0, 0};
  Feed(Progress, 160 * 1024, 512);
  std::string Console = P.ConsoleText();
  EXPECT_EQ(Console.rfind("    0 Kb", 0), 0u);
  size_t Updates = 0;
  // The search goes on after the ten backspaces it found, so each update is counted once.
  for (size_t At = Console.find(std::string(10, '\b')); At != std::string::npos; At = Console.find(std::string(10, '\b'), At + 10)) Updates++;
  EXPECT_EQ(Updates, 3u);  // at 50, 100 and 150 KiB
  EXPECT_NE(Console.find("    150 Kb"), std::string::npos);
}

// ---- The size option of the server's acknowledgement ----

TEST(TftpAnnouncedSize, OnlyAPlainNumberInTheSizeOptionCounts) {
  struct Case {
    const char *Name;
    const char *Value;
    UINT64 Size;
  } Cases[] = {
      {"tsize", "123456", 123456},
      {"TSize", "7", 7},                           // option names ignore case
      {"tsizes", "9", 0},                          // another option
      {"tsiz", "9", 0},
      {"tsize", "", 0},
      {"tsize", "12x", 0},
      {"tsize", "99999999999999999999999", 0},     // does not fit
      {"blksize", "1428", 0},
  };
  for (const Case &C : Cases) {
    // The option structure wants writable pointers, but these lead to string literals: the
    // function under test must not write through them.
    EFI_MTFTP4_OPTION Option = {reinterpret_cast<UINT8 *>(const_cast<char *>(C.Name)),
                                reinterpret_cast<UINT8 *>(const_cast<char *>(C.Value))};
    EXPECT_EQ(TftpAnnouncedSize(&Option, 1), C.Size) << C.Name << "=" << C.Value;
  }
  // The first size option decides, and a list without one announces nothing.
  char Size[] = "tsize", Bad[] = "x", Good[] = "10";
  EFI_MTFTP4_OPTION Two[] = {{reinterpret_cast<UINT8 *>(Size), reinterpret_cast<UINT8 *>(Bad)},
                             {reinterpret_cast<UINT8 *>(Size), reinterpret_cast<UINT8 *>(Good)}};
  // The first entry's "x" is no number, and the valid 10 in the second entry is not used in its
  // place.
  EXPECT_EQ(TftpAnnouncedSize(Two, 2), 0u);
  // A null list counts as empty whatever count comes with it.
  EXPECT_EQ(TftpAnnouncedSize(nullptr, 3), 0u);
}

}  // namespace

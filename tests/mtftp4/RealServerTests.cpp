// The MTFTPv4 driver against real TFTP servers on loopback: tftpd-hpa
// (lock-step; with and without a block size limit, with tsize refused, a
// missing file, a file past block 65535, a write) and atftpd (RFC 7440
// windows). The UDPv4 below is the host-socket double.
#include <fstream>

#include "tests/mtftp4/Mtftp4Fixture.h"

namespace mtftp4test {
namespace {

// SetUp only makes the folder. Each test then writes its files and starts one server, whose
// ServerProcess takes over deleting the folder.
class RealServerTest : public Mtftp4Test {
 protected:
  void SetUp() override { Dir = MakeTempDir("srv"); }
  void TearDown() override {
    // Stops the server and removes its folder. Server is null after a skipped start, and the base
    // TearDown then returns at once because no platform was made.
    Server.reset();
    Mtftp4Test::TearDown();
  }
  // On false, Skip holds the reason and the driver was never loaded, so the test must go no
  // further.
  bool StartHpa(const std::vector<std::string> &Extra = {}) {
    std::string Why;
    Server = StartTftpdHpa(Dir, Extra, &Why);
    if (Server == nullptr) {
      Skip = Why;
      return false;
    }
    // The server is a separate process that runs on the real clock, so the platform has to do the
    // same, over real sockets.
    StartAll(true, false);
    return true;
  }
  bool StartAtftp(const std::vector<std::string> &Extra = {}) {
    std::string Why;
    Server = StartAtftpd(Dir, Extra, &Why);
    if (Server == nullptr) {
      Skip = Why;
      return false;
    }
    StartAll(true, false);
    return true;
  }
  std::string Dir;
  std::string Skip;
  std::unique_ptr<ServerProcess> Server;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would carry on.
#define START_OR_SKIP(Call) \
  if (!(Call)) GTEST_SKIP() << Skip

TEST_F(RealServerTest, HpaReadsWithTheLargestBlockThatFitsTheLinkAndTheSizeAnnounced) {
  START_OR_SKIP(StartHpa());
  auto Want = Pattern(200000);
  WriteFile(Dir + "/kernel", Want);
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  // Larger than the file on purpose: Read shrinks it to the received size, so the comparison also
  // checks the length.
  std::vector<uint8_t> Got(1 << 20);
  ReadLog Log;
  ASSERT_EQ(Read(M, "kernel", Got, nullptr, &Log), EFI_SUCCESS);
  EXPECT_EQ(Got, Want);
  // 1480-byte IPv4 payload: 1468-byte blocks, as the server agreed.
  EXPECT_EQ(Log.LargestData, 1468u);
  ASSERT_FALSE(Log.Packets.empty());
  // Byte 1 is the low half of the opcode. The acknowledgement reaches the packet callback ahead of
  // the data.
  EXPECT_EQ(Log.Packets[0][1], EFI_MTFTP4_OPCODE_OACK);
  // An exact buffer is enough; one byte less is refused before any data.
  std::vector<uint8_t> Exact(Want.size());
  ASSERT_EQ(Read(M, "kernel", Exact), EFI_SUCCESS);
  std::vector<uint8_t> Short(Want.size() - 1, 0xA5);
  uint64_t Size = 0;
  ReadLog ShortLog;
  // The size announced in the acknowledgement lets the driver refuse 199999 bytes for a
  // 200000-byte file without taking a single data packet.
  EXPECT_EQ(Read(M, "kernel", Short, nullptr, &ShortLog, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Want.size());
  EXPECT_EQ(ShortLog.DataPackets, 0u);
}

TEST_F(RealServerTest, HpaBlockSizeLimitAndRefusedTsize) {
  START_OR_SKIP(StartHpa({"--blocksize", "1024", "--refuse", "tsize"}));
  auto Want = Pattern(70001, 3);
  WriteFile(Dir + "/file", Want);
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  std::vector<uint8_t> Got(100000);
  ReadLog Log;
  ASSERT_EQ(Read(M, "file", Got, nullptr, &Log), EFI_SUCCESS);
  EXPECT_EQ(Got, Want);
  // The server lowers the block size the client proposed to its own limit, and the transfer has to
  // follow the agreed value.
  EXPECT_EQ(Log.LargestData, 1024u);
  // The size query gets an acknowledgement without tsize.
  char Tsize[] = "tsize", Zero[] = "0";
  EFI_MTFTP4_OPTION Query = {reinterpret_cast<UINT8 *>(Tsize), reinterpret_cast<UINT8 *>(Zero)};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Reply = nullptr;
  char Name[] = "file";
  EFI_STATUS Info = M->GetInfo(M, nullptr, reinterpret_cast<UINT8 *>(Name), nullptr, 1, &Query, &Length, &Reply);
  // tftpd-hpa answers a request whose only option it refuses with data.
  EXPECT_TRUE(Info == EFI_UNSUPPORTED || Info == EFI_SUCCESS) << Info;
  // The reply is a pool buffer that belongs to the caller once GetInfo returns it.
  if (Reply != nullptr) Bs->FreePool(Reply);
  // Too small without a size known: nothing past the buffer, the size
  // known so far reported.
  std::vector<uint8_t> Small(4096 + 16, 0x5A);
  EFI_MTFTP4_TOKEN T = MakeToken("file", Small, nullptr, nullptr);
  // The token admits 4096 of the 4112 bytes, leaving 16 guard bytes of 0x5A behind the buffer.
  // Four 1024-byte blocks fit exactly, and the fifth is the one that does not.
  T.BufferSize = 4096;
  EXPECT_EQ(M->ReadFile(M, &T), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(T.BufferSize, 4096u);
  for (size_t I = 4096; I < Small.size(); I++) ASSERT_EQ(Small[I], 0x5A) << I;
  // What fitted is still delivered, although the read as a whole fails.
  EXPECT_TRUE(std::equal(Small.begin(), Small.begin() + 4096, Want.begin()));
}

TEST_F(RealServerTest, HpaPlainLockStepWhenTheCallerAsksForClassicBlocks) {
  START_OR_SKIP(StartHpa());
  auto Want = Pattern(512 * 7, 5);  // a multiple of the block: an empty last block
  WriteFile(Dir + "/even", Want);
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  Options O;
  // Options named by the caller replace the driver's own proposals for the same names.
  O.Add("blksize", "512").Add("windowsize", "1");
  std::vector<uint8_t> Got(8192);
  ReadLog Log;
  ASSERT_EQ(Read(M, "even", Got, &O, &Log), EFI_SUCCESS);
  EXPECT_EQ(Got, Want);
  // 3584 bytes fill seven blocks. As only a block shorter than 512 ends a transfer, an empty
  // eighth must follow.
  EXPECT_EQ(Log.DataPackets, 8u);
}

TEST_F(RealServerTest, HpaMissingFileIsTheServersErrorWithItsText) {
  START_OR_SKIP(StartHpa());
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  std::vector<uint8_t> Got(1024);
  ReadLog Log;
  // The server's refusal is reported as EFI_TFTP_ERROR, and the packet behind it is seen by the
  // callback, which fills in the code and text.
  EXPECT_EQ(Read(M, "no-such-file", Got, nullptr, &Log), EFI_TFTP_ERROR);
  EXPECT_EQ(Log.ErrorCode, EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND);
  EXPECT_EQ(Log.ErrorText, "File not found");
  // GetInfo hands the error packet over too.
  char Name[] = "no-such-file", Tsize[] = "tsize", Zero[] = "0";
  EFI_MTFTP4_OPTION Query = {reinterpret_cast<UINT8 *>(Tsize), reinterpret_cast<UINT8 *>(Zero)};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Reply = nullptr;
  EXPECT_EQ(M->GetInfo(M, nullptr, reinterpret_cast<UINT8 *>(Name), nullptr, 1, &Query, &Length, &Reply), EFI_TFTP_ERROR);
  ASSERT_NE(Reply, nullptr);
  // The text starts after two bytes of opcode and two of error code.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(Reply) + 4), "File not found");
  Bs->FreePool(Reply);
}

TEST_F(RealServerTest, HpaBlockNumbersRollOverPast65535) {
  START_OR_SKIP(StartHpa());
  // 100 MiB at 512-byte blocks: block numbers wrap three times.
  const size_t Size = 100u << 20;
  auto Want = Pattern(Size, 9);
  WriteFile(Dir + "/big", Want);
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  Options O;
  O.Add("blksize", "512");
  std::vector<uint8_t> Got(Size);
  ReadLog Log;
  // Keeping the packets would hold a second copy of the 100 MiB in memory.
  Log.KeepPackets = false;
  ASSERT_EQ(Read(M, "big", Got, &O, &Log), EFI_SUCCESS);
  // 104857600 / 512 is 204800 full blocks, plus the empty one that ends the transfer. Blocks lost
  // or counted twice at a wrap would change the number.
  EXPECT_EQ(Log.DataPackets, Size / 512 + 1);
  EXPECT_TRUE(Got == Want);
}

TEST_F(RealServerTest, HpaAcceptsAWrite) {
  START_OR_SKIP(StartHpa({"-c"}));
  // Created beforehand with mode 0666, so the server may write it even after changing user.
  WriteFile(Dir + "/upload", {});
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  auto Data = Pattern(5000, 11);
  EFI_MTFTP4_TOKEN T = MakeToken("upload", Data, nullptr, nullptr);
  ASSERT_EQ(M->WriteFile(M, &T), EFI_SUCCESS);
  // Read from the disk instead of through the driver, so the result does not depend on the
  // driver's read path.
  std::ifstream In(Dir + "/upload", std::ios::binary);
  std::vector<uint8_t> Stored((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Stored, Data);
}

TEST_F(RealServerTest, AtftpdWindowsOf8And32) {
  START_OR_SKIP(StartAtftp({"--user", "root", "--group", "root"}));
  // 3 MiB in 1468-byte blocks is 2143 packets, the last one with 1272 bytes. Neither window size
  // divides that number, so both transfers end inside a partly filled window.
  auto Want = Pattern(3u << 20, 13);
  WriteFile(Dir + "/image", Want);
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  for (const char *Window : {"8", "32"}) {
    Options O;
    O.Add("windowsize", Window);
    std::vector<uint8_t> Got(4u << 20);
    ReadLog Log;
    Log.KeepPackets = false;
    ASSERT_EQ(Read(M, "image", Got, &O, &Log), EFI_SUCCESS) << Window;
    EXPECT_TRUE(Got == Want) << Window;
    // Only the window was given by the caller; the block size is still the driver's own proposal.
    EXPECT_EQ(Log.LargestData, 1468u);
  }
}

TEST_F(RealServerTest, AsyncReadWithEventAndPoll) {
  START_OR_SKIP(StartHpa());
  auto Want = Pattern(30000, 17);
  WriteFile(Dir + "/async", Want);
  EFI_MTFTP4_PROTOCOL *M = NewChild();
  ASSERT_EQ(Configure(M, Server->Port), EFI_SUCCESS);
  std::vector<uint8_t> Got(65536);
  EFI_MTFTP4_TOKEN T = MakeToken("async", Got, nullptr, nullptr);
  // A plain event without a notify function, so that CheckEvent can query it. With an event set,
  // ReadFile returns at once and the token and Got must stay in place until it is signalled.
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &T.Event), EFI_SUCCESS);
  ASSERT_EQ(M->ReadFile(M, &T), EFI_SUCCESS);
  // The same token cannot be queued twice while its first request is running.
  EXPECT_EQ(M->ReadFile(M, &T), EFI_ALREADY_STARTED);
  // The limit on rounds turns a transfer that never completes into a failed test instead of a
  // hang.
  for (int I = 0; I < 200000 && Bs->CheckEvent(T.Event) == EFI_NOT_READY; I++) {
    M->Poll(M);
  }
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  ASSERT_EQ(T.BufferSize, Want.size());
  // The token was used directly, so the shrinking that Read does has to be done here before
  // comparing.
  Got.resize(T.BufferSize);
  EXPECT_EQ(Got, Want);
  Bs->CloseEvent(T.Event);
}

}  // namespace
}  // namespace mtftp4test

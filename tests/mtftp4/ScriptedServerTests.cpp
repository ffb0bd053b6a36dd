// The MTFTPv4 driver against a server written in the test (the scripted
// UDPv4 double, virtual time): hostile and broken replies, strangers,
// duplicates and gaps, retransmission, callbacks, member checks, and the
// fault-injection sweep over Start, CreateChild, Configure and ReadFile.
#include <map>

#include "lib/base/Globals.h"
#include "platform/drivers/mtftp4/Mtftp4Driver.h"

#include "tests/mtftp4/Mtftp4Fixture.h"

namespace mtftp4test {
namespace {

constexpr uint16_t kServerPort = 69;
constexpr uint16_t kTid = 3000;
const std::array<uint8_t, 4> kServer = {127, 0, 0, 1};

uint16_t Op(const Datagram &D) { return D.Bytes.size() >= 2 ? uint16_t(D.Bytes[0] << 8 | D.Bytes[1]) : 0; }
uint16_t Block(const Datagram &D) { return D.Bytes.size() >= 4 ? uint16_t(D.Bytes[2] << 8 | D.Bytes[3]) : 0; }

std::vector<uint8_t> OackPacket(const std::vector<std::string> &Strings) {
  std::vector<uint8_t> P = {0, EFI_MTFTP4_OPCODE_OACK};
  for (const auto &S : Strings) {
    P.insert(P.end(), S.begin(), S.end());
    P.push_back(0);
  }
  return P;
}

std::vector<uint8_t> DataPacket(uint16_t Block, const std::vector<uint8_t> &File, size_t Offset, size_t Length) {
  std::vector<uint8_t> P = {0, EFI_MTFTP4_OPCODE_DATA, uint8_t(Block >> 8), uint8_t(Block)};
  P.insert(P.end(), File.begin() + Offset, File.begin() + Offset + Length);
  return P;
}

std::vector<uint8_t> ErrorPacket(uint16_t Code, const std::string &Text) {
  std::vector<uint8_t> P = {0, EFI_MTFTP4_OPCODE_ERROR, uint8_t(Code >> 8), uint8_t(Code)};
  P.insert(P.end(), Text.begin(), Text.end());
  P.push_back(0);
  return P;
}

// A small server for one file: answers a request with Oack (or with data
// when empty), then serves blocks of BlockSize in windows of Window.
// Hooks let a test bend it.
struct Server {
  HostUdp4 &U;
  std::vector<uint8_t> File;
  std::vector<std::string> Oack = {"blksize", "512", "tsize", ""};
  size_t BlockSize = 512;
  size_t Window = 1;
  std::vector<Datagram> Seen;
  std::map<uint16_t, unsigned> Acks;  // ACKs per block number
  // Replaces the reply to a DATA block's sending (return false to drop it).
  std::function<bool(uint64_t Index, std::vector<uint8_t> &Packet)> Bend;

  explicit Server(HostUdp4 &Udp, std::vector<uint8_t> F) : U(Udp), File(std::move(F)) {
    U.OnSend = [this](const Datagram &D) { OnSend(D); };
  }
  ~Server() {
    U.OnSend = nullptr;
    U.ClearPending();
  }
  void Send(std::vector<uint8_t> Bytes, uint16_t Port = kTid, std::array<uint8_t, 4> From = kServer) {
    U.Inject({From, Port, std::move(Bytes)});
  }
  uint64_t Blocks() const { return File.size() / BlockSize + 1; }
  void SendWindow(uint64_t First) {
    for (uint64_t I = First; I < First + Window && I <= Blocks(); I++) {
      size_t Offset = size_t((I - 1) * BlockSize);
      auto P = DataPacket(uint16_t(I), File, Offset, std::min(BlockSize, File.size() - Offset));
      if (Bend && !Bend(I, P)) continue;
      Send(P);
    }
  }
  void OnSend(const Datagram &D) {
    Seen.push_back(D);
    if (Op(D) == EFI_MTFTP4_OPCODE_RRQ) {
      for (auto &S : Oack) {
        if (S.empty()) S = std::to_string(File.size());
      }
      if (Oack.empty()) {
        SendWindow(1);
      } else {
        Send(OackPacket(Oack));
      }
    } else if (Op(D) == EFI_MTFTP4_OPCODE_ACK) {
      uint16_t B = Block(D);
      Acks[B]++;
      // The next window after the highest block acknowledged (16-bit
      // numbers: the tests stay below the wrap or step through it).
      uint64_t Next = Base + uint16_t(B - uint16_t(Base)) + 1;
      Base = Next - 1;
      if (Next <= Blocks()) SendWindow(Next);
    }
  }
  uint64_t Base = 0;
  size_t Count(uint16_t Opcode, uint16_t Port = 0) const {
    size_t N = 0;
    for (auto &D : Seen) N += Op(D) == Opcode && (Port == 0 || D.Port == Port);
    return N;
  }
};

class ScriptedTest : public Mtftp4Test {
 protected:
  void SetUp() override { StartAll(false, true); }
  EFI_MTFTP4_PROTOCOL *Ready(uint16_t TryCount = 3, uint16_t Timeout = 1) {
    EFI_MTFTP4_PROTOCOL *M = NewChild();
    EXPECT_EQ(Configure(M, kServerPort, TryCount, Timeout), EFI_SUCCESS);
    return M;
  }
};

TEST_F(ScriptedTest, ReadsTheFileAndAsksForWhatFitsTheLink) {
  Server S(*Udp, Pattern(5000));
  S.Oack = {"blksize", "1024", "tsize", "", "windowsize", "4"};
  S.BlockSize = 1024;
  S.Window = 4;
  EFI_MTFTP4_PROTOCOL *M = Ready();
  std::vector<uint8_t> Got(8192);
  Options O;
  O.Add("windowsize", "16");
  ASSERT_EQ(Read(M, "f", Got, &O), EFI_SUCCESS);
  EXPECT_EQ(Got, S.File);
  // The caller's options, then the client's own: the largest block that
  // fits the link and the size.
  const std::string Request(S.Seen[0].Bytes.begin(), S.Seen[0].Bytes.end());
  EXPECT_EQ(Request, std::string("\0\1f\0octet\0windowsize\0" "16\0blksize\0" "1468\0tsize\0" "0\0", 45));
  // ACK 0 for the acknowledgement, then one per window: blocks 4 and 5.
  EXPECT_EQ(S.Acks, (std::map<uint16_t, unsigned>{{0, 1}, {4, 1}, {5, 1}}));
}

TEST_F(ScriptedTest, BlockAskedFollowsTheLinkAndStaysInOneEthernetFrame) {
  // IPv4 payload per packet -> the blksize asked ("" none).
  const std::pair<uint32_t, std::string> Cases[] = {
      {1480, "1468"},  // Ethernet
      {1502, "1468"},  // U-Boot's Simple Network reports the whole frame
      {576, "564"},
      {500, ""},       // not more than RFC 1350's 512: not asked
  };
  for (const auto &[Payload, Want] : Cases) {
    Udp->MaxPacketSize = Payload;
    Server S(*Udp, Pattern(10));
    S.Oack = {"tsize", ""};
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(100);
    ASSERT_EQ(Read(M, "f", Got), EFI_SUCCESS);
    std::string Request(S.Seen[0].Bytes.begin(), S.Seen[0].Bytes.end());
    size_t At = Request.find(std::string("blksize\0", 8));
    EXPECT_EQ(At == std::string::npos ? "" : std::string(Request.c_str() + At + 8), Want) << Payload;
  }
}

TEST_F(ScriptedTest, PlatformSetsTheDefaultWindow) {
  const std::pair<std::vector<uint8_t>, std::string> Cases[] = {
      {{32, 0}, "32"},
      {{0, 0}, ""},     // zero: the build's default, lock-step (not asked)
      {{8, 0, 0}, ""},  // not a UINT16
      {{33, 0}, ""},    // above 32 frames in flight
  };
  for (const auto &[Value, Want] : Cases) {
    std::vector<uint8_t> Data = Value;
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(PcdMtftp4WindowVariable), &gMtftp4SettingsGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                               Data.size(), Data.data()),
              EFI_SUCCESS);
    Server S(*Udp, Pattern(10));
    S.Oack = {"tsize", ""};
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(100);
    ASSERT_EQ(Read(M, "f", Got), EFI_SUCCESS);
    std::string Request(S.Seen[0].Bytes.begin(), S.Seen[0].Bytes.end());
    size_t At = Request.find(std::string("windowsize\0", 11));
    EXPECT_EQ(At == std::string::npos ? "" : std::string(Request.c_str() + At + 11), Want);
  }
}

TEST_F(ScriptedTest, StrangersGetUnknownTransferIdAndChangeNothing) {
  Server S(*Udp, Pattern(1500));
  EFI_MTFTP4_PROTOCOL *M = Ready();
  S.Bend = [&](uint64_t Index, std::vector<uint8_t> &) {
    if (Index == 2) {
      S.Send(DataPacket(2, std::vector<uint8_t>(512, 0xEE), 0, 512), 4000);           // another port
      S.Send(DataPacket(2, std::vector<uint8_t>(512, 0xEE), 0, 512), kTid, {127, 0, 0, 2});  // another host
    }
    return true;
  };
  std::vector<uint8_t> Got(4096);
  ASSERT_EQ(Read(M, "f", Got), EFI_SUCCESS);
  EXPECT_EQ(Got, S.File);
  size_t Error5 = 0;
  for (auto &D : S.Seen) {
    if (Op(D) == EFI_MTFTP4_OPCODE_ERROR) {
      EXPECT_EQ(Block(D), EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID);
      EXPECT_TRUE(D.Port == 4000 || D.Address[3] == 2);
      Error5++;
    }
  }
  EXPECT_EQ(Error5, 2u);
}

TEST_F(ScriptedTest, HostileOptionAcknowledgementsEndWithProtocolError) {
  const std::vector<std::vector<std::string>> Cases = {
      {"multicast", "224.1.1.1,1758,1"},  // not asked
      {"blksize", "4"},                   // below 8
      {"blksize", "70000"},               // above 65464
      {"blksize", "1469"},                // above what was asked
      {"windowsize", "4"},                // not asked (lock-step by default)
      {"tsize"},                          // no value
  };
  for (const auto &Oack : Cases) {
    Server S(*Udp, Pattern(100));
    S.Oack = Oack;
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(4096);
    EXPECT_EQ(Read(M, "f", Got), EFI_PROTOCOL_ERROR) << Oack[0];
    // The server is told, and no data was asked for.
    EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_ERROR, kTid), 1u) << Oack[0];
    EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_ACK), 0u) << Oack[0];
  }
}

TEST_F(ScriptedTest, SizesThatDisagreeWithTheData) {
  EFI_MTFTP4_PROTOCOL *M = Ready();
  {
    // Announced 100 bytes, sends a full block.
    Server S(*Udp, Pattern(1000));
    S.Oack = {"tsize", "100"};
    std::vector<uint8_t> Got(4096);
    EXPECT_EQ(Read(M, "f", Got), EFI_PROTOCOL_ERROR);
  }
  {
    // Announced 2000, ends after 1000.
    Server S(*Udp, Pattern(1000));
    S.Oack = {"tsize", "2000"};
    std::vector<uint8_t> Got(4096);
    EXPECT_EQ(Read(M, "f", Got), EFI_PROTOCOL_ERROR);
  }
  {
    // Announced more than the buffer: refused before any data, size given.
    Server S(*Udp, Pattern(10000));
    std::vector<uint8_t> Got(4096);
    uint64_t Size = 0;
    EXPECT_EQ(Read(M, "f", Got, nullptr, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Size, 10000u);
    EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_ACK), 0u);
  }
  {
    // No size announced, more data than the buffer: nothing past it.
    Server S(*Udp, Pattern(3000));
    S.Oack = {"blksize", "512"};
    std::vector<uint8_t> Got(1000 + 64, 0xA5);
    EFI_MTFTP4_TOKEN T = MakeToken("f", Got, nullptr, nullptr);
    T.BufferSize = 1000;
    EXPECT_EQ(M->ReadFile(M, &T), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(T.BufferSize, 1024u);
    for (size_t I = 1000; I < Got.size(); I++) ASSERT_EQ(Got[I], 0xA5) << I;
    EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + 512, S.File.begin()));
    EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_ERROR), 1u);
  }
  {
    // A block larger than agreed.
    Server S(*Udp, Pattern(3000));
    S.Oack = {"blksize", "512"};
    S.Bend = [](uint64_t, std::vector<uint8_t> &P) {
      P.resize(4 + 600, 0);
      return true;
    };
    std::vector<uint8_t> Got(4096);
    EXPECT_EQ(Read(M, "f", Got), EFI_PROTOCOL_ERROR);
  }
}

TEST_F(ScriptedTest, ErrorInMidTransferKeepsTheServersText) {
  Server S(*Udp, Pattern(5000));
  S.Bend = [&](uint64_t Index, std::vector<uint8_t> &P) {
    if (Index == 3) P = ErrorPacket(EFI_MTFTP4_ERRORCODE_DISK_FULL, "disk on fire");
    return true;
  };
  EFI_MTFTP4_PROTOCOL *M = Ready();
  std::vector<uint8_t> Got(8192);
  ReadLog Log;
  EXPECT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_TFTP_ERROR);
  EXPECT_EQ(Log.ErrorCode, EFI_MTFTP4_ERRORCODE_DISK_FULL);
  EXPECT_EQ(Log.ErrorText, "disk on fire");
  EXPECT_EQ(Log.DataPackets, 2u);
}

TEST_F(ScriptedTest, DuplicatesGetNoSecondAckAndGapsOneAck) {
  {
    // Every block twice, back to back: each block acknowledged once.
    Server S(*Udp, Pattern(512 * 5 + 10));
    S.Bend = [&](uint64_t, std::vector<uint8_t> &P) {
      S.Send(P);
      return true;
    };
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(8192);
    ReadLog Log;
    ASSERT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_SUCCESS);
    EXPECT_EQ(Got, S.File);
    for (auto &[B, N] : S.Acks) EXPECT_EQ(N, 1u) << "block " << B;
    EXPECT_EQ(Log.DataPackets, 6u);  // the progress callback sees no duplicate
  }
  {
    // A window with a hole: one ACK of the last block in order, and the
    // server goes on from there.
    Server S(*Udp, Pattern(512 * 9 + 1));
    S.Oack = {"blksize", "512", "windowsize", "4"};
    S.Window = 4;
    Options O;
    O.Add("windowsize", "4");
    bool Dropped = false;
    S.Bend = [&](uint64_t Index, std::vector<uint8_t> &) {
      if (Index == 3 && !Dropped) {
        Dropped = true;
        return false;
      }
      return true;
    };
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(8192);
    ASSERT_EQ(Read(M, "f", Got, &O), EFI_SUCCESS);
    EXPECT_EQ(Got, S.File);
    EXPECT_EQ(S.Acks[2], 1u);
    EXPECT_EQ(S.Acks, (std::map<uint16_t, unsigned>{{0, 1}, {2, 1}, {6, 1}, {10, 1}}));
  }
}

TEST_F(ScriptedTest, BlockNumbersWrapPast65535) {
  // 8-byte blocks in windows of 64: 70000 blocks without leaving virtual time.
  Server S(*Udp, Pattern(8 * 70000 + 3));
  S.Oack = {"blksize", "8", "windowsize", "64", "tsize", ""};
  S.BlockSize = 8;
  S.Window = 64;
  EFI_MTFTP4_PROTOCOL *M = Ready();
  Options O;
  O.Add("blksize", "8").Add("windowsize", "64");
  std::vector<uint8_t> Got(S.File.size());
  ASSERT_EQ(Read(M, "f", Got, &O), EFI_SUCCESS);
  EXPECT_TRUE(Got == S.File);
}

// A read costs the same allocations and events whatever the number of
// blocks: nothing is allocated or created per block, in lock-step or in
// windows.
TEST_F(ScriptedTest, NothingAllocatedPerBlock) {
  for (size_t Window : {1, 8}) {
    uint64_t Cost[2][3];
    for (size_t Run = 0; Run < 2; Run++) {
      Server S(*Udp, Pattern(Run == 0 ? 512 * 20 + 1 : 512 * 2000 + 1));
      S.Window = Window;
      S.Oack = {"blksize", "512", "windowsize", std::to_string(Window), "tsize", ""};
      EFI_MTFTP4_PROTOCOL *M = Ready();
      Options O;
      O.Add("blksize", "512").Add("windowsize", std::to_string(Window));
      std::vector<uint8_t> Got(S.File.size());
      uint64_t Before[3] = {P->AllocationCount(), P->ServiceCallCount("CreateEvent"), P->ServiceCallCount("CloseEvent")};
      ASSERT_EQ(Read(M, "f", Got, &O), EFI_SUCCESS);
      EXPECT_TRUE(Got == S.File);
      // The UDPv4 double makes and closes a recycle event for every
      // datagram it hands in (the acknowledgement and the blocks).
      uint64_t Handed = S.Blocks() + 1;
      Cost[Run][0] = P->AllocationCount() - Before[0];
      Cost[Run][1] = P->ServiceCallCount("CreateEvent") - Before[1] - Handed;
      Cost[Run][2] = P->ServiceCallCount("CloseEvent") - Before[2] - Handed;
    }
    for (size_t What = 0; What < 3; What++) {
      EXPECT_EQ(Cost[1][What], Cost[0][What]) << "window " << Window << ", measure " << What;
    }
  }
}

TEST_F(ScriptedTest, RetransmitsByTryCountThenTimesOut) {
  Server S(*Udp, {});
  S.U.OnSend = [&](const Datagram &D) { S.Seen.push_back(D); };  // never answers
  EFI_MTFTP4_PROTOCOL *M = Ready(4, 1);
  std::vector<uint8_t> Got(100);
  ReadLog Log;
  uint64_t Start = P->NowMilliseconds();
  EXPECT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_TIMEOUT);
  EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_RRQ), 4u);
  EXPECT_EQ(Log.Timeouts, 4u);
  EXPECT_GE(P->NowMilliseconds() - Start, 4000u);
  EXPECT_LT(P->NowMilliseconds() - Start, 6000u);
  // A time-out callback that says stop ends at the first expiry.
  S.Seen.clear();
  Log = {};
  Log.TimeoutAnswer = EFI_ABORTED;
  EXPECT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_ABORTED);
  EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_RRQ), 1u);
}

TEST_F(ScriptedTest, LostAckIsSentAgainOnTimeOut) {
  Server S(*Udp, Pattern(2000));
  bool Lost = false;
  S.U.OnSend = [&](const Datagram &D) {
    // The first ACK of block 2 never reaches the server.
    if (Op(D) == EFI_MTFTP4_OPCODE_ACK && Block(D) == 2 && !Lost) {
      Lost = true;
      S.Seen.push_back(D);
      return;
    }
    S.OnSend(D);
  };
  EFI_MTFTP4_PROTOCOL *M = Ready(3, 1);
  std::vector<uint8_t> Got(4096);
  ASSERT_EQ(Read(M, "f", Got), EFI_SUCCESS);
  EXPECT_EQ(Got, S.File);
}

TEST_F(ScriptedTest, ServerThatRefusesOptionsGetsAPlainRequest) {
  {
    Server S(*Udp, Pattern(700));
    S.Oack = {};
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(4096);
    ReadLog Log;
    ASSERT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_SUCCESS);  // data at once: RFC 1350 values
    EXPECT_EQ(Got, S.File);
    EXPECT_EQ(Log.LargestData, 512u);
  }
  {
    Server S(*Udp, Pattern(700));
    S.Oack = {};
    bool Refused = false;
    S.U.OnSend = [&](const Datagram &D) {
      if (Op(D) == EFI_MTFTP4_OPCODE_RRQ && !Refused) {
        Refused = true;
        S.Seen.push_back(D);
        S.Send(ErrorPacket(EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "options refused"), 2999);
        return;
      }
      S.OnSend(D);
    };
    EFI_MTFTP4_PROTOCOL *M = Ready();
    std::vector<uint8_t> Got(4096);
    ASSERT_EQ(Read(M, "f", Got), EFI_SUCCESS);
    EXPECT_EQ(Got, S.File);
    ASSERT_EQ(S.Count(EFI_MTFTP4_OPCODE_RRQ), 2u);
    EXPECT_EQ(S.Seen.back().Bytes.size() > 0, true);
    EXPECT_EQ(std::string(S.Seen[1].Bytes.begin(), S.Seen[1].Bytes.end()), std::string("\0\1f\0octet\0", 10));
  }
}

TEST_F(ScriptedTest, DatagramsInPiecesAndTheCallersCheck) {
  Udp->FragmentSize = 100;
  Server S(*Udp, Pattern(3000));
  S.Oack = {"blksize", "1468", "tsize", ""};
  S.BlockSize = 1468;
  EFI_MTFTP4_PROTOCOL *M = Ready();
  std::vector<uint8_t> Got(4096);
  ReadLog Log;
  ASSERT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_SUCCESS);
  EXPECT_EQ(Got, S.File);
  ASSERT_EQ(Log.Packets.size(), 4u);  // OACK and three blocks, each whole
  EXPECT_EQ(Log.Packets[1].size(), 1472u);
  // A check that refuses a packet aborts and tells the server.
  S.Seen.clear();
  Log = {};
  Log.CheckAnswer = EFI_ACCESS_DENIED;
  EXPECT_EQ(Read(M, "f", Got, nullptr, &Log), EFI_ABORTED);
  EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_ERROR), 1u);
}

TEST_F(ScriptedTest, GetInfoParseOptionsAndWrite) {
  Server S(*Udp, Pattern(12345));
  EFI_MTFTP4_PROTOCOL *M = Ready();
  char Name[] = "f", Tsize[] = "tsize", Zero[] = "0";
  EFI_MTFTP4_OPTION Query = {reinterpret_cast<UINT8 *>(Tsize), reinterpret_cast<UINT8 *>(Zero)};
  S.Oack = {"tsize", ""};
  UINT32 Length = 0;
  EFI_MTFTP4_PACKET *Reply = nullptr;
  ASSERT_EQ(M->GetInfo(M, nullptr, reinterpret_cast<UINT8 *>(Name), nullptr, 1, &Query, &Length, &Reply), EFI_SUCCESS);
  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  ASSERT_EQ(M->ParseOptions(M, Length, Reply, &Count, &List), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].ValueStr), "12345");
  Bs->FreePool(List);
  Bs->FreePool(Reply);
  // The query ends the transfer with an ERROR 8 to the server.
  EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_ERROR, kTid), 1u);

  // ParseOptions on packets that are not sound acknowledgements.
  std::vector<uint8_t> Data = DataPacket(1, S.File, 0, 10);
  EXPECT_EQ(M->ParseOptions(M, UINT32(Data.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(Data.data()), &Count, &List), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Empty = OackPacket({});
  EXPECT_EQ(M->ParseOptions(M, UINT32(Empty.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(Empty.data()), &Count, &List), EFI_NOT_FOUND);
  std::vector<uint8_t> Cut = {0, 6, 'a', 0, 'b'};
  EXPECT_EQ(M->ParseOptions(M, UINT32(Cut.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(Cut.data()), &Count, &List), EFI_PROTOCOL_ERROR);

  // A write in lock-step: WRQ, ACK 0 (no options taken), blocks, ACKs.
  std::vector<uint8_t> Stored;
  S.U.OnSend = [&](const Datagram &D) {
    S.Seen.push_back(D);
    if (Op(D) == EFI_MTFTP4_OPCODE_WRQ) S.Send({0, 4, 0, 0});
    if (Op(D) == EFI_MTFTP4_OPCODE_DATA) {
      if (Block(D) == uint16_t(Stored.size() / 512 + 1)) Stored.insert(Stored.end(), D.Bytes.begin() + 4, D.Bytes.end());
      S.Send({0, 4, D.Bytes[2], D.Bytes[3]});
      S.Send({0, 4, D.Bytes[2], D.Bytes[3]});  // a duplicate ACK must not double the data
    }
  };
  std::vector<uint8_t> Upload = Pattern(1500, 4);
  S.Seen.clear();
  EFI_MTFTP4_TOKEN T = MakeToken("up", Upload, nullptr, nullptr);
  ASSERT_EQ(M->WriteFile(M, &T), EFI_SUCCESS);
  EXPECT_EQ(Stored, Upload);
  EXPECT_EQ(S.Count(EFI_MTFTP4_OPCODE_DATA), 3u);
}

TEST_F(ScriptedTest, MemberChecks) {
  EFI_HANDLE Handle = nullptr;
  EFI_MTFTP4_PROTOCOL *M = NewChild(&Handle);
  std::vector<uint8_t> Got(100);
  EFI_MTFTP4_TOKEN T = MakeToken("f", Got, nullptr, nullptr);
  EXPECT_EQ(M->ReadFile(M, &T), EFI_NOT_STARTED);
  EXPECT_EQ(M->ReadFile(M, nullptr), EFI_INVALID_PARAMETER);
  EFI_MTFTP4_CONFIG_DATA Bad{};
  Bad.StationIp = {{127, 0, 0, 1}};
  Bad.SubnetMask = {{255, 0, 0, 0}};
  Bad.ServerIp = {{255, 255, 255, 255}};
  EXPECT_EQ(M->Configure(M, &Bad), EFI_INVALID_PARAMETER);
  Bad.ServerIp = {{127, 0, 0, 1}};
  Bad.GatewayIp = {{10, 0, 0, 1}};  // not on the station's subnet
  EXPECT_EQ(M->Configure(M, &Bad), EFI_INVALID_PARAMETER);
  Bad.GatewayIp = {};
  Bad.SubnetMask = {{255, 0, 255, 0}};
  EXPECT_EQ(M->Configure(M, &Bad), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Configure(M, kServerPort, 0, 0), EFI_SUCCESS);
  EFI_MTFTP4_MODE_DATA Mode{};
  ASSERT_EQ(M->GetModeData(M, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.ConfigData.TryCount, 3u);  // defaults filled in
  EXPECT_EQ(Mode.SupportedOptionCount, 4u);
  EXPECT_STREQ(reinterpret_cast<char *>(Mode.SupportedOptoins[3]), "windowsize");
  Options O;
  O.Add("blksize", "1");
  T = MakeToken("f", Got, &O, nullptr);
  EXPECT_EQ(M->ReadFile(M, &T), EFI_INVALID_PARAMETER);
  Options Multicast;
  Multicast.Add("multicast", "");
  T = MakeToken("f", Got, &Multicast, nullptr);
  EXPECT_EQ(M->ReadFile(M, &T), EFI_UNSUPPORTED);
  std::string Long(600, 'x');
  T = MakeToken(Long, Got, nullptr, nullptr);
  EXPECT_EQ(M->ReadFile(M, &T), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> None;
  T = MakeToken("f", None, nullptr, nullptr);
  T.PacketNeeded = nullptr;
  EXPECT_EQ(M->WriteFile(M, &T), EFI_INVALID_PARAMETER);

  // An asynchronous read cut short by Configure(NULL), and by the child's
  // destruction: the token ends with EFI_ABORTED, its event signalled.
  Server S(*Udp, Pattern(3000));
  S.U.OnSend = [&](const Datagram &D) { S.Seen.push_back(D); };
  for (int Way = 0; Way < 2; Way++) {
    T = MakeToken("f", Got, nullptr, nullptr);
    ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &T.Event), EFI_SUCCESS);
    ASSERT_EQ(M->ReadFile(M, &T), EFI_SUCCESS);
    EFI_MTFTP4_TOKEN Other = MakeToken("g", Got, nullptr, nullptr);
    EXPECT_EQ(M->ReadFile(M, &Other), EFI_ACCESS_DENIED);
    EXPECT_EQ(M->Configure(M, nullptr) == EFI_SUCCESS || Way == 1, true);
    if (Way == 1) {
      ASSERT_EQ(DestroyChild(Handle), EFI_SUCCESS);
    }
    EXPECT_EQ(Bs->CheckEvent(T.Event), EFI_SUCCESS);
    EXPECT_EQ(T.Status, EFI_ABORTED);
    Bs->CloseEvent(T.Event);
    if (Way == 0) ASSERT_EQ(Configure(M, kServerPort), EFI_SUCCESS);
  }
}

// Every allocation and every listed platform call of Start, CreateChild,
// Configure and ReadFile failed in turn: each ends with a clear status,
// nothing leaks (TearDown checks), and once nothing fails the read works.
class FaultSweepTest : public Mtftp4Test {};

EFI_STATUS RunScenario(Mtftp4Test &T, host::Platform &P, HostUdp4 &U, std::vector<uint8_t> &Got, EFI_HANDLE Image) {
  (void)T;
  (void)Image;
  P.ConnectAll();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_STATUS Status = P.BootServices()->HandleProtocol(U.Controller(), &gEfiMtftp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Child = nullptr;
  Status = Sb->CreateChild(Sb, &Child);
  if (EFI_ERROR(Status)) return Status;
  EFI_MTFTP4_PROTOCOL *M = nullptr;
  P.BootServices()->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&M));
  EFI_MTFTP4_CONFIG_DATA C{};
  C.StationIp = {{127, 0, 0, 1}};
  C.SubnetMask = {{255, 0, 0, 0}};
  C.ServerIp = {{127, 0, 0, 1}};
  C.TryCount = 2;
  C.TimeoutValue = 1;
  Status = M->Configure(M, &C);
  if (!EFI_ERROR(Status)) {
    char Name[] = "f";
    EFI_MTFTP4_TOKEN Token{};
    Token.Filename = reinterpret_cast<UINT8 *>(Name);
    Token.BufferSize = Got.size();
    Token.Buffer = Got.data();
    Status = M->ReadFile(M, &Token);
  }
  EFI_STATUS Destroyed = Sb->DestroyChild(Sb, Child);
  return EFI_ERROR(Status) ? Status : Destroyed;
}

TEST_F(FaultSweepTest, EveryFailurePointEndsCleanly) {
  // Calls that acquire something ("" is every allocation); releases
  // and signals (CloseProtocol, CloseEvent, FreePool, SignalEvent) do not
  // fail on sound arguments.
  const std::vector<std::string> Services = {"", "CreateEvent", "OpenProtocol", "InstallMultipleProtocolInterfaces", "SetTimer",
                                             "InstallProtocolInterface"};
  auto Count = [&](const std::string &Service) {
    return Service.empty() ? P->AllocationCount() : P->ServiceCallCount(Service);
  };
  for (const std::string &Service : Services) {
    // The points a run without faults passes.
    uint64_t Points = 0;
    {
      StartAll(false, true);
      P->BootServices()->DisconnectController(Udp->Controller(), nullptr, nullptr);
      {
        // The server lets go of the UDP double before TearDown frees it.
        Server S(*Udp, Pattern(2000));
        std::vector<uint8_t> Got(4096);
        uint64_t Before = Count(Service);
        ASSERT_EQ(RunScenario(*this, *P, *Udp, Got, Image), EFI_SUCCESS);
        Points = Count(Service) - Before;
      }
      TearDown();
    }
    for (uint64_t N = 1; N <= Points; N++) {
      StartAll(false, true);
      // Undo the connection so that Start runs under the fault too.
      P->BootServices()->DisconnectController(Udp->Controller(), nullptr, nullptr);
      {
        auto File = Pattern(2000);
        Server S(*Udp, File);
        std::vector<uint8_t> Got(4096);
        if (Service.empty()) {
          P->FailAllocation(N);
        } else {
          P->FailService(Service, N);
        }
        EFI_STATUS Status = RunScenario(*this, *P, *Udp, Got, Image);
        P->ClearFaults();
        if (Status == EFI_SUCCESS) {
          Got.resize(File.size());
          EXPECT_EQ(Got, File) << Service << " #" << N;
        }
      }
      TearDown();
      if (HasFailure()) {
        ADD_FAILURE() << "at " << (Service.empty() ? "allocation" : Service) << " #" << N;
        return;
      }
    }
  }
}

}  // namespace
}  // namespace mtftp4test

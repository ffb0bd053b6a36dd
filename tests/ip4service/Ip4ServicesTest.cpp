// The quorlin-host services on the virtual wire: two controllers with a
// station each; the echo client on one pings the other (the driver answers
// echo requests itself), and the UDP echo answers a scripted peer's
// datagrams with the ports swapped and a correct checksum, and drops
// datagrams with a bad one.
#include <cstring>

#include "network/services/Ip4Services.h"
#include "tests/ip4service/Ip4ServiceFixture.h"

namespace ip4svc {
namespace {

using ip4test::Pattern;

struct Record {
  std::vector<std::pair<uint32_t, uint16_t>> Replies;
  std::vector<std::string> Errors;
  uint32_t Sent = 0, Received = 0;
  bool Done = false;
  uint32_t Address = 0, Prefix = 0;
  static VOID OnAddress(VOID *C, UINT32 A, UINT32 P) {
    static_cast<Record *>(C)->Address = A;
    static_cast<Record *>(C)->Prefix = P;
  }
  static VOID OnReply(VOID *C, UINT32 From, UINT32, UINT16 Seq) { static_cast<Record *>(C)->Replies.push_back({From, Seq}); }
  static VOID OnDone(VOID *C, UINT32 S, UINT32 R) {
    auto *Self = static_cast<Record *>(C);
    Self->Sent = S;
    Self->Received = R;
    Self->Done = true;
  }
  static VOID OnFailed(VOID *C, const CHAR8 *What, EFI_STATUS) { static_cast<Record *>(C)->Errors.push_back(What); }
};

class Ip4ServicesTest : public Ip4ServiceTest {
 protected:
  void SetUp() override {
    SecondNic = true;
    Ip4ServiceTest::SetUp();
    StartDriver();
  }
  IP4_SERVICE_EVENTS Events = {&Rec, Record::OnAddress, Record::OnReply, Record::OnDone, Record::OnFailed};
  Record Rec;
};

// A UDP datagram from the peer (10.0.0.9:4000) to Dst:Port.
Bytes Udp(uint32_t Dst, uint16_t Port, const Bytes &Data, bool BadChecksum = false) {
  Bytes U(8 + Data.size());
  U[0] = 4000 >> 8;
  U[1] = 4000 & 0xFF;
  U[2] = uint8_t(Port >> 8);
  U[3] = uint8_t(Port);
  U[4] = uint8_t(U.size() >> 8);
  U[5] = uint8_t(U.size());
  memcpy(U.data() + 8, Data.data(), Data.size());
  UINT16 Sum = NetChecksumAdd(NetPseudoHeadChecksum(0x0A000009, Dst, 17, UINT16(U.size())),
                              NetChecksumBlock(U.data(), UINT32(U.size())));
  UINT16 Check = UINT16(~Sum);
  memcpy(&U[6], &Check, 2);
  if (BadChecksum) {
    U[6] ^= 0x55;
  }
  return U;
}

TEST_F(Ip4ServicesTest, PingBetweenTwoStationsGetsEveryReply) {
  IP4_STATION A = {0x0A000002, 0xFFFFFF00, 0}, B = {0x0A000003, 0xFFFFFF00, 0};
  IP4_STATION_SERVICE *SA = nullptr, *SB = nullptr;
  ASSERT_EQ(StationStart(Nic->Handle(), P.TestImageHandle(), &A, &Events, &SA), EFI_SUCCESS);
  EXPECT_EQ(Rec.Address, 0x0A000002u);
  EXPECT_EQ(Rec.Prefix, 24u);
  ASSERT_EQ(StationStart(Nic2->Handle(), P.TestImageHandle(), &B, &Events, &SB), EFI_SUCCESS);
  PING_OPTIONS Options = {0x0A000003, 3, 3000, 100};
  PING_SERVICE *Ping = nullptr;
  ASSERT_EQ(PingStart(Nic->Handle(), P.TestImageHandle(), &A, &Options, &Events, &Ping), EFI_SUCCESS);
  for (int Step = 0; Step < 100 && !PingFinished(Ping); Step++) {
    Run(50);
  }
  EXPECT_TRUE(Rec.Done);
  EXPECT_EQ(Rec.Sent, 3u);
  EXPECT_EQ(Rec.Received, 3u);
  ASSERT_EQ(Rec.Replies.size(), 3u);
  EXPECT_EQ(Rec.Replies[2], (std::pair<uint32_t, uint16_t>{0x0A000003, 3}));
  EXPECT_TRUE(Rec.Errors.empty());
  PingStop(Ping);
  StationStop(SA);
  StationStop(SB);
}

EFI_STATUS EFIAPI NoClock(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return EFI_UNSUPPORTED; }

// The ping times each reply by the firmware clock: with 40 ms on the wire
// each way a round trip takes at least 80 ms (the link drivers' 10 ms
// receive poll adds a step or two), the first one twice that for the ARP
// exchange before it; without a clock nothing is timed.
TEST_F(Ip4ServicesTest, PingTimesEachReplyByTheFirmwareClock) {
  IP4_STATION A = {0x0A000002, 0xFFFFFF00, 0}, B = {0x0A000003, 0xFFFFFF00, 0};
  IP4_STATION_SERVICE *SA = nullptr, *SB = nullptr;
  ASSERT_EQ(StationStart(Nic->Handle(), P.TestImageHandle(), &A, &Events, &SA), EFI_SUCCESS);
  ASSERT_EQ(StationStart(Nic2->Handle(), P.TestImageHandle(), &B, &Events, &SB), EFI_SUCCESS);
  host::VirtualWire::Impairments Slow;
  Slow.DelayMs = 40;
  for (bool Clock : {true, false}) {
    SCOPED_TRACE(Clock ? "clock" : "no clock");
    Wire->SetImpairments(Slow);
    if (!Clock) {
      gRT->GetTime = NoClock;
    }
    PING_OPTIONS Options = {0x0A000003, 3, 56, 200};
    PING_SERVICE *Ping = nullptr;
    ASSERT_EQ(PingStart(Nic->Handle(), P.TestImageHandle(), &A, &Options, &Events, &Ping), EFI_SUCCESS);
    for (int Step = 0; Step < 100 && !PingFinished(Ping); Step++) {
      Run(50);
    }
    PING_ROUND_TRIPS Trips;
    PingRoundTrips(Ping, &Trips);
    if (Clock) {
      EXPECT_EQ(Trips.Count, 3u);
      EXPECT_GE(Trips.MinUs, 80000u);
      EXPECT_LE(Trips.MinUs, 100000u);
      EXPECT_GE(Trips.MaxUs, 160000u);
      EXPECT_LE(Trips.MaxUs, 190000u);
      EXPECT_LE(Trips.MinUs, Trips.TotalUs / 3);
      EXPECT_GE(Trips.MaxUs, Trips.TotalUs / 3);
      EXPECT_NE(Trips.LastUs, PING_NO_ROUND_TRIP);
    } else {
      EXPECT_EQ(Trips.Count, 0u);
      EXPECT_EQ(Trips.LastUs, PING_NO_ROUND_TRIP);
    }
    PingStop(Ping);
  }
  StationStop(SA);
  StationStop(SB);
}

TEST_F(Ip4ServicesTest, UdpEchoAnswersWithSwappedPortsAndDropsBadChecksums) {
  IP4_STATION B = {0x0A000003, 0xFFFFFF00, 0};
  UDP_ECHO_SERVICE *Echo = nullptr;
  ASSERT_EQ(UdpEchoStart(Nic2->Handle(), P.TestImageHandle(), &B, 7, &Events, &Echo), EFI_SUCCESS);
  auto Send = [&](const Bytes &U) {
    ip4test::IpFields F;
    F.Src = kPeer;
    F.Dst = 0x0A000003;
    F.Protocol = 17;
    Peer->SendEthernet(Nic2->CurrentMac(), 0x0800, ip4test::BuildIp(F, U));
    Run(50);
  };
  Peer->TakeReceived();
  Send(Udp(0x0A000003, 7, Pattern(1)));
  Send(Udp(0x0A000003, 7, Pattern(1472, 3)));
  Send(Udp(0x0A000003, 7, Pattern(100), true));  // bad checksum
  Send(Udp(0x0A000003, 9, Pattern(100)));        // another port
  std::vector<ip4test::SentFrame> Out;
  for (auto &D : PeerDatagrams()) {
    if (D.Protocol() == 17) {
      Out.push_back(D);
    }
  }
  ASSERT_EQ(Out.size(), 2u);
  for (size_t Index = 0; Index < 2; Index++) {
    Bytes U = Out[Index].Payload();
    Bytes Data = Index == 0 ? Pattern(1) : Pattern(1472, 3);
    ASSERT_EQ(U.size(), 8 + Data.size());
    EXPECT_EQ((U[0] << 8 | U[1]), 7);
    EXPECT_EQ((U[2] << 8 | U[3]), 4000);
    EXPECT_EQ(Bytes(U.begin() + 8, U.end()), Data);
    EXPECT_EQ(Out[Index].Src(), 0x0A000003u);
    UINT16 Sum = NetChecksumAdd(NetPseudoHeadChecksum(0x0A000003, 0x0A000009, 17, UINT16(U.size())),
                                NetChecksumBlock(U.data(), UINT32(U.size())));
    EXPECT_EQ(Sum, 0xFFFF);
  }
  EXPECT_EQ(UdpEchoCount(Echo), 2u);
  EXPECT_EQ(UdpEchoDropped(Echo), 2u);
  UdpEchoStop(Echo);
}

}  // namespace
}  // namespace ip4svc

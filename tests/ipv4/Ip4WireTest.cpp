// The datapath on the virtual wire: a network controller with the MNP and
// ARP drivers, a scripted peer on the other end, and a service record with
// its MNP child and default interface built by hand.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/devices/HostLinks.h"

#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "tests/ipv4/Ip4Fixture.h"
#include "tests/support/RealPeer.h"

namespace ip4test {
namespace {

// Runs the IPv4 service over an emulated network, from the controller through the MNP and ARP
// drivers up to the datapath, and checks what the other end receives. SetUp builds the stack from
// the bottom up; TearDown takes it apart in reverse and then looks for leaks. Frames move and
// timers fire as virtual time is advanced, so a test sends, calls P.Advance and only then looks at
// the result. The Linux tests keep this setup but replace the controller's port with a TAP device,
// and let virtual time run along with real time.
const host::MacAddress kNicMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const host::MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr uint32_t kNicIp = 0x0A000002;
constexpr uint32_t kPeerIp = 0x0A000009;

// Collects one status for each finished send. Its address travels as the Context of the packet, so
// a Done has to outlive the sends it was given to. The callback owns the packet by then and
// releases it.
struct Done {
  std::vector<EFI_STATUS> Statuses;
  static VOID Callback(IP4_INSTANCE *, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32, VOID *Context) {
    static_cast<Done *>(Context)->Statuses.push_back(IoStatus);
    NetBufferRelease(Packet);
  }
};

class Ip4WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(DpcLibInitialize(), EFI_SUCCESS);
    // Taken once the libraries are initialised, so that what they keep allocated is not blamed on
    // the test in TearDown.
    LeaksBefore = P.LeakReport(P.TestImageHandle()).size();
    Wire = std::make_unique<host::VirtualWire>(P);
    std::shared_ptr<host::LinkPort> Port;
    MakePort(Port);
    // A skip or fatal failure inside MakePort only leaves MakePort, so SetUp has to ask for it and
    // stop. Nic is still null then, which tells TearDown that there is nothing to take apart.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    Nic = host::NetworkController::Create(P, Port, kNicMac);
    ASSERT_NE(Nic, nullptr);
    Peer = std::make_unique<host::ScriptedPeer>(*Wire, kPeerMac, host::Ipv4Address{10, 0, 0, 9});
    MnpImage = P.LoadImageFile(IP4_TEST_MNP_IMAGE);
    ArpImage = P.LoadImageFile(IP4_TEST_ARP_IMAGE);
    ASSERT_NE(MnpImage, nullptr);
    ASSERT_NE(ArpImage, nullptr);
    ASSERT_EQ(P.StartImage(MnpImage), EFI_SUCCESS);
    ASSERT_EQ(P.StartImage(ArpImage), EFI_SUCCESS);
    Nic->Connect();
    VOID *Sb = nullptr;
    // ARP sits on top of MNP and can attach only after it. When the first pass has not brought up
    // its service binding, a second one does; the assertion below makes sure of it.
    if (EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Sb))) {
      Nic->Connect();
    }
    ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);

    Image = P.TestImageHandle();
    ASSERT_EQ(NetServiceChildCreate(Nic->Handle(), Image, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpHandle),
              EFI_SUCCESS);
    VOID *Interface = nullptr;
    // Opened for Image on behalf of the controller; TearDown has to name the same pair when it
    // closes the protocol, and must do so before it destroys the child.
    ASSERT_EQ(gBS->OpenProtocol(MnpHandle, &gEfiManagedNetworkProtocolGuid, &Interface, Image, Nic->Handle(),
                                EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
    Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);
    Service = MakeService(Mnp, Nic->Handle(), Image, kNicIp, 0xFFFFFF00, 0x0A000001);
    ASSERT_NE(Service, nullptr);
    // Lets the traffic of starting up pass and then discards what the peer saw, so the tests count
    // only their own frames.
    P.Advance(5);
    Peer->TakeReceived();
  }

  // The controller's link: a port on the virtual wire.
  virtual void MakePort(std::shared_ptr<host::LinkPort> &Port) { Port = Wire->NewPort("nic"); }

  void TearDown() override {
    if (Nic == nullptr) {
      return;
    }
    if (Service != nullptr) {
      // The service still uses the MNP child, so it goes first, then the open protocol, then the
      // child itself.
      FreeService(Service);
    }
    if (Mnp != nullptr) {
      gBS->CloseProtocol(MnpHandle, &gEfiManagedNetworkProtocolGuid, Image, Nic->Handle());
    }
    if (MnpHandle != nullptr) {
      NetServiceChildDestroy(Nic->Handle(), Image, &gEfiManagedNetworkServiceBindingProtocolGuid, MnpHandle);
    }
    Peer.reset();
    Nic.reset();
    // What this test's own code (the datapath) allocated must all be back.
    auto Leaks = P.LeakReport(Image);
    // The counts can differ even when the report is empty, namely when there were entries before,
    // so back() needs the guard.
    EXPECT_EQ(Leaks.size(), LeaksBefore) << (Leaks.empty() ? "" : Leaks.back());
    if (ArpImage != nullptr) EXPECT_EQ(P.UnloadImage(ArpImage), EFI_SUCCESS);
    if (MnpImage != nullptr) EXPECT_EQ(P.UnloadImage(MnpImage), EFI_SUCCESS);
    Wire.reset();
    // Comes after the drivers are unloaded and the wire is gone, so nothing at all may remain. The
    // message is evaluated only on failure, so front() is never called on an empty report.
    EXPECT_TRUE(P.LeakReport().empty()) << P.LeakReport().front();
    EXPECT_TRUE(P.Violations().empty()) << P.Violations().front();
  }

  void PeerSendsIp(const IpFields &F, const Bytes &Payload) {
    Peer->SendEthernet(kNicMac, host::kEtherTypeIpv4, BuildIp(F, Payload));
    // Time for the frame to arrive and for an answer to go out, so a test can look at the peer's
    // frames right after the call.
    P.Advance(30);
  }
  IpFields FromPeer(uint8_t Protocol) {
    IpFields F;
    F.Src = kPeerIp;
    F.Dst = kNicIp;
    F.Protocol = Protocol;
    return F;
  }
  // The IPv4 datagrams the peer received, without Ethernet header and padding.
  std::vector<SentFrame> PeerDatagrams() {
    std::vector<SentFrame> Out;
    for (const host::Frame &Frame : Peer->ReceivedOfType(host::kEtherTypeIpv4)) {
      SentFrame S;
      S.Data.assign(Frame.begin() + host::kEthernetHeaderSize, Frame.end());
      if (S.Data.size() >= 4) {
        // Ethernet pads short frames, so the datagram is cut to the total length in bytes 2 and 3
        // of its header. The minimum keeps a length beyond the frame from enlarging it.
        S.Data.resize(std::min<size_t>(S.Data.size(), size_t(S.Data[2] << 8 | S.Data[3])));
      }
      // The address type has room for more than the six bytes of an Ethernet address; the rest
      // must not stay undefined. A frame starts with its destination, which is what gets copied.
      memset(&S.Dst, 0, sizeof(S.Dst));
      memcpy(S.Dst.Addr, Frame.data(), 6);
      Out.push_back(std::move(S));
    }
    return Out;
  }
  // Exactly one side releases the packet: the callback once the send was accepted, or this method
  // when Ip4SendDatagram returns an error. Addresses in Head are in host order, like the constants
  // above.
  EFI_STATUS Send(uint32_t Dst, const Bytes &Payload, Done &D) {
    IP4_HEAD Head = {};
    Head.DestinationAddress = Dst;
    Head.Protocol = 17;
    Head.TimeToLive = 64;
    NET_BUFFER *Packet = NetBufferAllocate(UINT32(Payload.size() + IP4_MAX_HEADLEN));
    // Keeps room for the largest IP header in front of the payload, so the header can be put there
    // without moving the data.
    NetBufferReserve(Packet, IP4_MAX_HEADLEN);
    memcpy(NetBufferAllocateSpace(Packet, UINT32(Payload.size()), FALSE), Payload.data(), Payload.size());
    EFI_STATUS Status = Ip4SendDatagram(Service, nullptr, Packet, &Head, nullptr, 0, 0, Done::Callback, &D);
    if (EFI_ERROR(Status)) {
      NetBufferRelease(Packet);
    }
    return Status;
  }

  // The order matters: members are destroyed from last to first, so the peer goes before the wire
  // it refers to, and the platform goes last. After a skipped SetUp this alone does the cleaning
  // up.
  host::Platform P;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::NetworkController> Nic;
  std::unique_ptr<host::ScriptedPeer> Peer;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE MnpHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  IP4_SERVICE_RECORD *Service = nullptr;
  size_t LeaksBefore = 0;
};

TEST_F(Ip4WireTest, ServiceComesAndGoesWithoutTrace) {
  // The body checks only that ARP was attached; the real test is that TearDown finds no leaks and
  // no violations.
  EXPECT_NE(Service->DefaultInterface->Arp, nullptr);
}

TEST_F(Ip4WireTest, EchoRequestsAnsweredUnlessTheChecksumIsBad) {
  PeerSendsIp(FromPeer(IP4_PROTO_ICMP), BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00420001, Pattern(56)));
  PeerSendsIp(FromPeer(IP4_PROTO_ICMP), BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00420002, Pattern(8), true));
  Bytes Bad = BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00420003, Pattern(8));
  Bad[2] ^= 0x10;
  PeerSendsIp(FromPeer(IP4_PROTO_ICMP), Bad);
  auto Replies = PeerDatagrams();
  // Three requests, two replies: the one with the damaged checksum is dropped without an answer.
  ASSERT_EQ(Replies.size(), 2u);
  EXPECT_EQ(Replies[0].Payload(), BuildIcmp(ICMP_ECHO_REPLY, 0, 0x00420001, Pattern(56)));
  EXPECT_EQ(Replies[1].Payload(), BuildIcmp(ICMP_ECHO_REPLY, 0, 0x00420002, Pattern(8)));
  for (auto &R : Replies) {
    EXPECT_EQ(R.Src(), kNicIp);
    EXPECT_EQ(R.DstIp(), kPeerIp);
    EXPECT_EQ(memcmp(R.Dst.Addr, kPeerMac.data(), 6), 0);
    // Summed over a header that includes its own correct checksum, the result is 0.
    EXPECT_EQ(Checksum(R.Data.data(), R.HeadLen()), 0);
  }
}

TEST_F(Ip4WireTest, FragmentedEchoOutOfOrderAndOverlappingIsAnsweredInLinkSizedFragments) {
  Bytes Icmp = BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00430001, Pattern(3992, 3));  // 4000 bytes
  auto Piece = [&](size_t Start, size_t End) {
    IpFields F = FromPeer(IP4_PROTO_ICMP);
    F.Id = 0x5151;
    // The offset is stored in units of 8 bytes, so Start must be a multiple of 8 or the piece
    // would land too early. For Start 2960 the field holds 370. Only the piece that reaches the
    // end goes without the more-fragments flag.
    F.Fragmentation = uint16_t((End < Icmp.size() ? IP4_HEAD_MF_MASK : 0) | (Start / 8));
    PeerSendsIp(F, Bytes(Icmp.begin() + Start, Icmp.begin() + End));
  };
  Piece(2960, 4000);
  Piece(1480, 2960);
  Piece(1000, 2000);  // overlaps both neighbours
  // The start, with the ICMP header, comes last and completes the datagram. Bytes 1000 to 1479 are
  // then already held from the overlapping piece.
  Piece(0, 1480);
  auto Replies = PeerDatagrams();
  // With 1500-byte frames and 20-byte headers, each fragment carries up to 1480 bytes: 1480 + 1480
  // + 1040 = 4000.
  ASSERT_EQ(Replies.size(), 3u);
  Bytes Joined(4000);
  for (auto &R : Replies) {
    EXPECT_LE(R.Data.size(), 1500u);
    EXPECT_EQ(R.Id(), Replies[0].Id());
    auto Part = R.Payload();
    size_t At = (R.Fragmentation() & IP4_HEAD_OFFSET_MASK) * 8;
    ASSERT_LE(At + Part.size(), Joined.size());
    std::copy(Part.begin(), Part.end(), Joined.begin() + At);
  }
  EXPECT_EQ(Joined, BuildIcmp(ICMP_ECHO_REPLY, 0, 0x00430001, Pattern(3992, 3)));
}

TEST_F(Ip4WireTest, FramesWaitBehindOneArpRequestAndFailWithNoMapping) {
  Peer->SetAnswerArp(false);
  Done D;
  ASSERT_EQ(Send(kPeerIp, Pattern(20, 1), D), EFI_SUCCESS);
  ASSERT_EQ(Send(kPeerIp, Pattern(20, 2), D), EFI_SUCCESS);
  P.Advance(5);
  // Both datagrams have the same next hop, so the second joins the wait of the first and causes no
  // request of its own.
  EXPECT_EQ(Peer->ReceivedOfType(host::kEtherTypeArp).size(), 1u);
  EXPECT_TRUE(PeerDatagrams().empty());
  Peer->SendArpReply(kNicMac, host::Ipv4Address{10, 0, 0, 2});
  P.Advance(10);
  auto Sent = PeerDatagrams();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].Payload(), Pattern(20, 1));
  EXPECT_EQ(Sent[1].Payload(), Pattern(20, 2));
  EXPECT_EQ(D.Statuses, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS}));

  Done Lost;
  ASSERT_EQ(Send(0x0A000077, Pattern(20), Lost), EFI_SUCCESS);
  // Long enough in virtual time for the ARP request and its repeats to run out with no host at
  // that address. The send is reported once, as failed, and nothing may be left waiting in
  // ArpQues.
  P.Advance(60000);
  EXPECT_EQ(Lost.Statuses, (std::vector<EFI_STATUS>{EFI_NO_MAPPING}));
  EXPECT_TRUE(IsListEmpty(&Service->DefaultInterface->ArpQues));
}

// ---- The real Linux stack as the peer, over a TAP device ----

using realpeer::Sh;

class Ip4LinuxPeerTest : public Ip4WireTest {
 protected:
  // Each GTEST_SKIP leaves Port null and ends only this method; SetUp checks for it. The TAP
  // device has to be opened before Adopt, which finds it by name and gives it the address of
  // kPeerIp inside the namespace.
  void MakePort(std::shared_ptr<host::LinkPort> &Port) override {
    std::string Why = realpeer::Missing({"ping"});
    if (!Why.empty() || !Namespace.Create("q4ns", Why)) {
      GTEST_SKIP() << Why;
    }
    Ns = Namespace.Name();
    std::string TapName = realpeer::UniqueName("q4tap");
    std::string Error;
    auto Tap = host::TapLink::Open(TapName, &Error);
    if (!Tap) {
      GTEST_SKIP() << "no TAP device: " << Error;
    }
    EXPECT_TRUE(Namespace.Adopt(TapName, "10.0.0.9/24", Why, "mtu 1500")) << Why;
    Port = Tap;
  }
  int InNs(const std::string &Command) { return Namespace.Run(Command); }

  // Runs a command in the namespace while virtual time follows the wall
  // clock; returns its exit status.
  int RunInNs(const std::string &Command, int Seconds) {
    std::atomic<int> Result{-1};
    std::atomic<bool> Finished{false};
    // The command blocks in a thread of its own while this one keeps advancing the platform, as
    // nobody would answer it otherwise. The platform is touched by this thread alone. The timeout
    // command ends a hanging program, and with it the loop below.
    std::thread Worker([&] {
      Result = InNs("timeout " + std::to_string(Seconds) + " " + Command);
      Finished = true;
    });
    while (!Finished) {
      P.Advance(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Worker.join();
    return Result;
  }

  realpeer::Namespace Namespace;
  std::string Ns;
};

// In numbers: 4000 bytes of data and the 8-byte ICMP header travel as 1480 + 1480 + 1048, and 1472
// + 8 + 20 = 1500 just fills one frame.
TEST_F(Ip4LinuxPeerTest, LinuxPingsAreAnsweredAlsoWhenFragmented) {
  EXPECT_EQ(RunInNs("ping -c 3 -i 0.2 -W 2 10.0.0.2", 10), 0);
  // 4000 bytes of data: Linux fragments the request, this stack reassembles
  // it and fragments the reply to the link size, Linux reassembles that.
  EXPECT_EQ(RunInNs("ping -c 2 -i 0.2 -W 2 -s 4000 10.0.0.2", 10), 0);
  // Don't-fragment on a request larger than the link is refused by Linux
  // itself; a 1472-byte payload fits one frame each way.
  EXPECT_EQ(RunInNs("ping -c 1 -W 2 -M do -s 1472 10.0.0.2", 10), 0);
}

TEST_F(Ip4LinuxPeerTest, FragmentedUdpBothWays) {
  if (Sh("command -v python3") != 0) {
    GTEST_SKIP() << "needs python3 for the Linux side's UDP socket";
  }
  EFI_IP4_CONFIG_DATA Udp = {};
  Udp.DefaultProtocol = 17;
  Udp.UseDefaultAddress = TRUE;
  IP4_INSTANCE *I = MakeInstance(Service, Udp);
  Bytes Data;
  // 12 times the values 0 to 255, 3072 bytes, the same as the Python expression in Pattern3072;
  // the two must be changed together.
  for (int K = 0; K < 12; K++) {
    for (int B = 0; B < 256; B++) Data.push_back(uint8_t(B));
  }
  // The quote before import stays open here, and each command built on Py has to close it.
  const std::string Py = "python3 -c \"import socket,sys;s=socket.socket(2,2);";
  const std::string Pattern3072 = "bytes(range(256))*12";

  // Linux fragments 3072 bytes of UDP data; the datapath puts them together.
  EXPECT_EQ(RunInNs(Py + "s.sendto(" + Pattern3072 + ",('10.0.0.2',9))\"", 5), 0);
  // sendto returns before the fragments have passed the datapath, so the test goes on advancing
  // time until the datagram is queued, for a limited number of rounds.
  for (int K = 0; K < 2000 && IsListEmpty(&I->ReceivedList); K++) {
    P.Advance(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto Got = QueuedPayloads(I);
  ASSERT_EQ(Got.size(), 1u);
  // IP hands on everything behind its own header, so the 8-byte UDP header is still in front of
  // the data.
  ASSERT_EQ(Got[0].size(), 8 + Data.size());
  EXPECT_EQ(Bytes(Got[0].begin() + 8, Got[0].end()), Data);
  DropQueued(I);

  // The datapath fragments a datagram to Linux, which puts it together.
  std::atomic<int> Result{-1};
  std::atomic<bool> Finished{false};
  std::thread Listener([&] {
    // Exit status 0 means that the data came through whole and 3 that it differed. The socket
    // gives up after 6 seconds, before the outer limit of 8.
    Result = InNs("timeout 8 " + Py + "s.bind(('10.0.0.9',7777));s.settimeout(6);d,a=s.recvfrom(70000);" +
                  "sys.exit(0 if d==" + Pattern3072 + " else 3)\"");
    Finished = true;
  });
  Bytes Datagram(8 + Data.size());
  Datagram[0] = 0x30;  // source port 12345
  Datagram[1] = 0x39;
  Datagram[2] = 0x1E;  // destination port 7777
  Datagram[3] = 0x61;
  Datagram[4] = uint8_t(Datagram.size() >> 8);
  Datagram[5] = uint8_t(Datagram.size());
  std::copy(Data.begin(), Data.end(), Datagram.begin() + 8);  // checksum 0: none
  int Sends = 0;
  // One second in the past, so the first datagram goes out at once and not after the 300 ms pause.
  auto Last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (!Finished) {
    // Until the listener is up (it reports when it got the datagram).
    if (std::chrono::steady_clock::now() - Last > std::chrono::milliseconds(300) && Sends < 20) {
      IP4_HEAD Head = {};
      Head.DestinationAddress = kPeerIp;
      Head.SourceAddress = kNicIp;
      Head.Protocol = 17;
      Head.TimeToLive = 64;
      NET_BUFFER *Packet = NetBufferAllocate(UINT32(Datagram.size() + IP4_MAX_HEADLEN));
      NetBufferReserve(Packet, IP4_MAX_HEADLEN);
      memcpy(NetBufferAllocateSpace(Packet, UINT32(Datagram.size()), FALSE), Datagram.data(), Datagram.size());
      if (EFI_ERROR(Ip4SendDatagram(Service, I, Packet, &Head, nullptr, 0, 0, Ip4OwnPacketDone, nullptr))) {
        NetBufferRelease(Packet);
      }
      Sends++;
      Last = std::chrono::steady_clock::now();
    }
    P.Advance(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Listener.join();
  EXPECT_EQ(Result, 0);
  // Lets sends still under way finish, as they were made in the name of I, which is freed next.
  P.Advance(50);
  FreeInstance(I);
}

}  // namespace
}  // namespace ip4test

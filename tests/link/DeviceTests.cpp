// The network controller's Simple Network protocol and the virtual wire
// under it: states, filters, station address, statistics, transmit header
// fill and recycling, receive sizes, device path, wire impairments, pcap.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/link/LinkFixture.h"

namespace linktest {
namespace {

// Works on the controller's Simple Network protocol directly, without starting the network
// drivers, so no one else takes frames or changes its state. The controller starts out stopped,
// and a test calls Up when it needs traffic.
class SnpTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    MakeController();
    Snp = Nic->Snp();
  }
  // The order matters: Initialize is refused before Start. The filter lets in unicast and
  // broadcast but not multicast, which the receive test relies on.
  void Up() {
    ASSERT_EQ(Snp->Start(Snp), EFI_SUCCESS);
    ASSERT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
    ASSERT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE, 0, nullptr),
              EFI_SUCCESS);
  }
  // Polls for one frame. The buffer is larger than the biggest frame of 1514 bytes and is cut to
  // the received size, or emptied on an error so that stale bytes are not mistaken for data.
  EFI_STATUS Receive(std::vector<uint8_t> &Out) {
    Out.resize(1600);
    UINTN Size = Out.size();
    EFI_STATUS Status = Snp->Receive(Snp, nullptr, &Size, Out.data(), nullptr, nullptr, nullptr);
    Out.resize(EFI_ERROR(Status) ? 0 : Size);
    return Status;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
};

// Walks the state machine up and down again and tries calls that do not fit the state. In the
// stopped state they give EFI_NOT_STARTED; once started but not initialized, they give
// EFI_DEVICE_ERROR.
TEST_F(SnpTest, StatesFollowStartInitializeShutdownStop) {
  std::vector<uint8_t> Buffer(64);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkStopped);
  EXPECT_EQ(Snp->Initialize(Snp, 0, 0), EFI_NOT_STARTED);
  EXPECT_EQ(Snp->Transmit(Snp, 0, 60, Buffer.data(), nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Snp->Stop(Snp), EFI_NOT_STARTED);
  ASSERT_EQ(Snp->Start(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Start(Snp), EFI_ALREADY_STARTED);
  EXPECT_EQ(Snp->Transmit(Snp, 0, 60, Buffer.data(), nullptr, nullptr, nullptr), EFI_DEVICE_ERROR);
  ASSERT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(Snp->Reset(Snp, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Snp->Shutdown(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkStarted);
  // Shutdown goes back only to the started state, so a second one is refused, while Stop is still
  // needed to reach stopped.
  EXPECT_EQ(Snp->Shutdown(Snp), EFI_DEVICE_ERROR);
  ASSERT_EQ(Snp->Stop(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Mode->State, EfiSimpleNetworkStopped);
}

// With a header size of 14 the controller writes the Ethernet header into the caller's buffer;
// with 0 the caller has already written it. The buffer stays lent to the controller until
// GetStatus hands it back.
TEST_F(SnpTest, TransmitFillsTheHeaderAndRecyclesTheBuffer) {
  Up();
  std::vector<uint8_t> Buffer(14 + 50, 0x5A);
  EFI_MAC_ADDRESS Dst = {}, Src = {};
  std::memcpy(Dst.Addr, kPeerMac.data(), 6);
  std::memcpy(Src.Addr, kNicMac.data(), 6);
  UINT16 Type = 0x88B5;
  // The refused calls each break one rule: no destination for a header to be filled, a header size
  // other than 14, a buffer shorter than the header, and 1515 bytes where 14 + 1500 is the limit.
  EXPECT_EQ(Snp->Transmit(Snp, 14, Buffer.size(), Buffer.data(), nullptr, nullptr, &Type), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Snp->Transmit(Snp, 10, Buffer.size(), Buffer.data(), nullptr, &Dst, &Type), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Snp->Transmit(Snp, 0, 10, Buffer.data(), nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Huge(1515);
  EXPECT_EQ(Snp->Transmit(Snp, 0, Huge.size(), Huge.data(), nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The source is passed as null, so the station address is filled in, as the parsed frame shows.
  ASSERT_EQ(Snp->Transmit(Snp, 14, Buffer.size(), Buffer.data(), nullptr, &Dst, &Type), EFI_SUCCESS);
  ASSERT_EQ(Peer->Received().size(), 1u);
  auto Eth = host::ParseEthernet(Peer->Received()[0]);
  EXPECT_EQ(Eth->Destination, kPeerMac);
  EXPECT_EQ(Eth->Source, kNicMac);
  EXPECT_EQ(Eth->EtherType, 0x88B5);
  UINT32 Interrupts = 0;
  VOID *TxBuf = nullptr;
  ASSERT_EQ(Snp->GetStatus(Snp, &Interrupts, &TxBuf), EFI_SUCCESS);
  EXPECT_TRUE(Interrupts & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
  EXPECT_EQ(TxBuf, Buffer.data());
  // A buffer is handed back once; the next call has none to report.
  ASSERT_EQ(Snp->GetStatus(Snp, nullptr, &TxBuf), EFI_SUCCESS);
  EXPECT_EQ(TxBuf, nullptr);

  EFI_NETWORK_STATISTICS Stats;
  UINTN Size = sizeof(Stats);
  ASSERT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Stats), EFI_SUCCESS);
  // Only the accepted frame counts; the refused calls leave the statistics alone.
  EXPECT_EQ(Stats.TxGoodFrames, 1u);
  EXPECT_EQ(Stats.TxUnicastFrames, 1u);
  Size = 16;
  EXPECT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Stats), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(Stats));
}

TEST_F(SnpTest, ReceiveFollowsTheFilterAndReportsSizes) {
  Up();
  // Of these three frames, the first is for another station and the second for a multicast group,
  // so the filter set by Up lets only the third through.
  Peer->SendEthernet({0x02, 0, 0, 0, 0, 0x44}, 0x0800, std::vector<uint8_t>(46));
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0, 0, 1}, 0x0800, std::vector<uint8_t>(46));
  Peer->SendEthernet(kNicMac, 0x0800, std::vector<uint8_t>(200, 1));
  std::vector<uint8_t> Small(100);
  UINTN Size = Small.size();
  // A buffer that is too small leaves the frame in the queue and reports the size needed, 14 + 200
  // = 214, so the next call can still fetch it.
  ASSERT_EQ(Snp->Receive(Snp, nullptr, &Size, Small.data(), nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 214u);
  std::vector<uint8_t> Got;
  EFI_MAC_ADDRESS Src, Dst;
  UINT16 Type = 0;
  UINTN Header = 0;
  Got.resize(1514);
  Size = Got.size();
  ASSERT_EQ(Snp->Receive(Snp, &Header, &Size, Got.data(), &Src, &Dst, &Type), EFI_SUCCESS);
  EXPECT_EQ(Size, 214u);
  EXPECT_EQ(Header, 14u);
  EXPECT_EQ(Type, 0x0800);
  EXPECT_EQ(std::memcmp(Src.Addr, kPeerMac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(Dst.Addr, kNicMac.data(), 6), 0);
  // Nothing else is queued, which shows that the first two frames were filtered out and not merely
  // waiting behind the third.
  EXPECT_EQ(Receive(Got), EFI_NOT_READY);

  // Multicast only for the listed groups; the list is checked.
  EFI_MAC_ADDRESS Groups[2] = {{{0x01, 0x00, 0x5E, 0, 0, 1}}, {{0x02, 0, 0, 0, 0, 1}}};
  // With a count of 2 the second address is included. Its first byte, 0x02, has the group bit
  // clear, so the whole list is refused.
  EXPECT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, Groups), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, Groups), EFI_SUCCESS);
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0, 0, 1}, 0x0800, std::vector<uint8_t>(46));
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0, 0, 2}, 0x0800, std::vector<uint8_t>(46));
  ASSERT_EQ(Receive(Got), EFI_SUCCESS);
  // Byte 5 is the last byte of the destination, which tells the listed group ending in 1 from the
  // unlisted one ending in 2.
  EXPECT_EQ(Got[5], 1);
  EXPECT_EQ(Receive(Got), EFI_NOT_READY);

  Nic->SetReceiveFiltersUnsupported(true);
  EXPECT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr), EFI_UNSUPPORTED);
  Peer->SendEthernet({0x02, 0, 0, 0, 0, 0x44}, 0x0800, std::vector<uint8_t>(46));
  EXPECT_EQ(Receive(Got), EFI_SUCCESS) << "a device without filters receives everything";
}

// Without media Transmit still succeeds and the frame is simply lost, so a sender cannot read the
// state of the link from its result. Frames coming in are lost as well.
TEST_F(SnpTest, NoMediaNoFrames) {
  Up();
  Nic->SetMediaPresent(false);
  std::vector<uint8_t> Buffer(60);
  ASSERT_EQ(Snp->Transmit(Snp, 0, Buffer.size(), Buffer.data(), nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Peer->Received().empty());
  VOID *TxBuf = nullptr;
  ASSERT_EQ(Snp->GetStatus(Snp, nullptr, &TxBuf), EFI_SUCCESS);
  EXPECT_EQ(TxBuf, Buffer.data()) << "the buffer still comes back";
  Peer->SendEthernet(kNicMac, 0x0800, std::vector<uint8_t>(46));
  std::vector<uint8_t> Got;
  EXPECT_EQ(Receive(Got), EFI_NOT_READY);
}

TEST_F(SnpTest, StationAddressAndMulticastMapping) {
  Up();
  // The lowest bit of the first byte marks a group address: 0x02 has it clear and can be a station
  // address, while 0x01 has it set and is refused.
  EFI_MAC_ADDRESS New = {{0x02, 0, 0, 0, 0, 0x42}}, Group = {{0x01, 0, 0, 0, 0, 1}};
  EXPECT_EQ(Snp->StationAddress(Snp, FALSE, &Group), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Snp->StationAddress(Snp, FALSE, &New), EFI_SUCCESS);
  EXPECT_EQ(Nic->CurrentMac(), (host::MacAddress{0x02, 0, 0, 0, 0, 0x42}));
  // The unicast filter has to follow the new address for this frame to arrive.
  Peer->SendEthernet({0x02, 0, 0, 0, 0, 0x42}, 0x0800, std::vector<uint8_t>(46));
  std::vector<uint8_t> Got;
  EXPECT_EQ(Receive(Got), EFI_SUCCESS);
  ASSERT_EQ(Snp->StationAddress(Snp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Nic->CurrentMac(), kNicMac);

  EFI_IP_ADDRESS Ip = {};
  Ip.v4 = {{239, 129, 2, 3}};
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Snp->MCastIpToMac(Snp, FALSE, &Ip, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, "\x01\x00\x5E\x01\x02\x03", 6), 0);
  Ip.v4 = {{192, 168, 0, 1}};
  EXPECT_EQ(Snp->MCastIpToMac(Snp, FALSE, &Ip, &Mac), EFI_INVALID_PARAMETER);
}

TEST_F(SnpTest, WaitForPacketIsSignalledByAFrame) {
  Up();
  // The event follows the receive queue: not ready while it is empty, ready as soon as a frame is
  // in, with no need to advance the clock.
  EXPECT_EQ(Bs->CheckEvent(Snp->WaitForPacket), EFI_NOT_READY);
  Peer->SendEthernet(kNicMac, 0x0800, std::vector<uint8_t>(46));
  EXPECT_EQ(Bs->CheckEvent(Snp->WaitForPacket), EFI_SUCCESS);
}

// Address texts from command lines: exact forms only. Signs, blanks and
// prefixes once slipped through as other addresses ("-1" read as ff).
TEST(AddressText, OnlyExactFormsAreRead) {
  // Either case is read, and a single digit may stand for a byte, as the 7 here does.
  EXPECT_EQ(host::ParseMac("02:00:0a:FF:7:00"), (host::MacAddress{0x02, 0x00, 0x0a, 0xff, 0x07, 0x00}));
  EXPECT_EQ(host::ParseIpv4("10.0.200.255"), (host::Ipv4Address{10, 0, 200, 255}));
  for (const char *Bad : {"", "02:00:00:00:00", "02:00:00:00:00:01:", "02:00:00:00:00:001", "-1:00:00:00:00:01", "+2:00:00:00:00:01",
                          " 2:00:00:00:00:01", "02:00:00:00:00:01 ", "0x:00:00:00:00:01", "02-00-00-00-00-01", "g2:00:00:00:00:01"}) {
    EXPECT_FALSE(host::ParseMac(Bad).has_value()) << '"' << Bad << '"';
  }
  for (const char *Bad : {"", "10.0.0", "10.0.0.1.", "10.0.0.256", "10.0.0.-1", "10.0.0.+1", " 10.0.0.1", "10.0.0.1 ", "10..0.1",
                          "1000.0.0.1", "10.0.0.0x1"}) {
    EXPECT_FALSE(host::ParseIpv4(Bad).has_value()) << '"' << Bad << '"';
  }
}

TEST(NetworkControllerPath, PciOrVendorThenMacThenVlan) {
  host::Platform P;
  host::VirtualWire Wire(P);
  host::NetworkControllerOptions Options;
  Options.PciDevice = 3;
  Options.VlanId = 100;
  auto Nic = host::NetworkController::Create(P, Wire.NewPort(), kNicMac, Options);
  ASSERT_NE(Nic, nullptr);
  // A device path is a run of packed nodes: type, subtype, a 16-bit little-endian length that
  // includes these four bytes, and then the data. The end node closes it.
  const UINT8 *Node = reinterpret_cast<const UINT8 *>(Nic->DevicePath());
  std::vector<std::pair<int, int>> Kinds;
  // The limit stops the walk after ten nodes if no end node turns up.
  for (int Guard = 0; Guard < 10; Guard++) {
    Kinds.push_back({Node[0], Node[1]});
    if (Node[0] == END_DEVICE_PATH_TYPE) {
      break;
    }
    if (Node[0] == HARDWARE_DEVICE_PATH && Node[1] == HW_PCI_DP) {
      EXPECT_EQ(Node[5], 3);
    }
    if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_MAC_ADDR_DP) {
      // The MAC node has 4 bytes of header, 32 for the address and 1 for the interface type, 37 in
      // all. The type is therefore at byte 36, where 1 means Ethernet.
      EXPECT_EQ(Node[2] | (Node[3] << 8), 37);
      EXPECT_EQ(std::memcmp(Node + 4, kNicMac.data(), 6), 0);
      EXPECT_EQ(Node[36], 1);
    }
    if (Node[0] == MESSAGING_DEVICE_PATH && Node[1] == MSG_VLAN_DP) {
      EXPECT_EQ(Node[4] | (Node[5] << 8), 100);
    }
    // Steps by the node's own length, so the nodes may differ in size.
    Node += Node[2] | (Node[3] << 8);
  }
  std::vector<std::pair<int, int>> Want = {{ACPI_DEVICE_PATH, ACPI_DP},
                                           {HARDWARE_DEVICE_PATH, HW_PCI_DP},
                                           {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP},
                                           {MESSAGING_DEVICE_PATH, MSG_VLAN_DP},
                                           {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE}};
  EXPECT_EQ(Kinds, Want);

  // Clearing the options drops the PCI device and VLAN of the first controller. With a vendor
  // parent the path begins directly with the vendor node, with no ACPI node before it.
  Options = {};
  Options.Parent = host::NetworkControllerOptions::ParentNode::Vendor;
  auto Other = host::NetworkController::Create(P, Wire.NewPort(), kPeerMac, Options);
  const UINT8 *First = reinterpret_cast<const UINT8 *>(Other->DevicePath());
  EXPECT_EQ(First[0], HARDWARE_DEVICE_PATH);
  EXPECT_EQ(First[1], HW_VENDOR_DP);
}

// ---- Virtual wire ---------------------------------------------------------

class WireTest : public ::testing::Test {
 protected:
  // Builds a wire with a fixed seed and two ports. Only B records what it receives, so Got shows
  // the frames from A in order of arrival. The bytes are copied, so Got does not depend on the
  // buffer passed to the receiver.
  void SetUp() override {
    P = std::make_unique<host::Platform>();
    Wire = std::make_unique<host::VirtualWire>(*P, 7);
    A = Wire->NewPort("a");
    B = Wire->NewPort("b");
    B->SetReceiver([this](const uint8_t *D, size_t L) { Got.emplace_back(D, D + L); });
  }
  // Takes things down in the reverse order of use: the ports before the wire, and the wire before
  // the platform it was built on.
  void TearDown() override {
    A.reset();
    B.reset();
    Wire.reset();
    P.reset();
  }
  // The tag is the whole payload, at byte 14 right behind the Ethernet header, where Tags reads it
  // back.
  void Send(uint8_t Tag) {
    host::Frame F = host::BuildEthernet(kPeerMac, kNicMac, 0x0800, {Tag});
    A->Send(F.data(), F.size());
  }
  std::vector<uint8_t> Tags() const {
    std::vector<uint8_t> T;
    for (const auto &F : Got) {
      T.push_back(F[14]);
    }
    return T;
  }
  std::unique_ptr<host::Platform> P;
  std::unique_ptr<host::VirtualWire> Wire;
  std::shared_ptr<host::LinkPort> A, B;
  std::vector<host::Frame> Got;
};

TEST_F(WireTest, ImpairmentsOnDemand) {
  struct Case {
    const char *Name;
    void (*Arm)(host::VirtualWire &);
    std::vector<uint8_t> Want;
  };
  // Each row affects only the first of three frames. Reordering holds frame 1 until frame 2 has
  // passed, giving 2, 1, 3; a delay of 50 ms lets both others pass, giving 2, 3, 1.
  const Case Cases[] = {
      {"none", [](host::VirtualWire &) {}, {1, 2, 3}},
      {"drop", [](host::VirtualWire &W) { W.DropNext(1); }, {2, 3}},
      {"duplicate", [](host::VirtualWire &W) { W.DuplicateNext(1); }, {1, 1, 2, 3}},
      {"reorder", [](host::VirtualWire &W) { W.ReorderNext(1); }, {2, 1, 3}},
      {"delay", [](host::VirtualWire &W) { W.DelayNext(1, 50); }, {2, 3, 1}},
  };
  for (const Case &C : Cases) {
    Got.clear();
    Wire->ClearImpairments();
    C.Arm(*Wire);
    Send(1);
    Send(2);
    Send(3);
    // Waits longer than the 50 ms delay, so a late frame lands in its own case and not in the next
    // one.
    P->Advance(100);
    EXPECT_EQ(Tags(), C.Want) << C.Name;
  }
}

TEST_F(WireTest, DelayFollowsVirtualTimeAndCorruptionFlipsAByte) {
  Wire->DelayNext(1, 30);
  Send(9);
  // The boundary is exact: a delay of 30 ms holds the frame at 29 and delivers it at 30.
  P->Advance(29);
  EXPECT_TRUE(Got.empty());
  P->Advance(1);
  ASSERT_EQ(Got.size(), 1u);
  // Offset 14 is the tag byte, so 9 arrives as 0xF6. The empty filter lets the corruption hit the
  // next frame from anyone.
  Wire->CorruptNext(1, {}, 14);
  Send(9);
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[1][14], 9 ^ 0xFF);
  // Random loss from a fixed seed is the same on every run.
  Wire->SetImpairments({0.5, 0, 0, 0, 0, 0});
  Got.clear();
  for (int I = 0; I < 100; I++) {
    Send(uint8_t(I));
  }
  // Half of the 100 frames should survive. The wide limits mean the test does not depend on the
  // exact sequence of random numbers.
  EXPECT_GT(Got.size(), 20u);
  EXPECT_LT(Got.size(), 80u);
}

TEST_F(WireTest, CaptureIsClassicPcap) {
  std::string Path = ::testing::TempDir() + "/link-capture.pcap";
  ASSERT_TRUE(Wire->StartCapture(Path));
  // Moves the clock off a whole second, so the record's two time fields can both be checked: 1234
  // ms is 1 s and 234000 microseconds.
  P->Advance(1234);
  Send(1);
  Send(2);
  // The capture has to be stopped before the file is read back, so that both records are complete.
  Wire->StopCapture();
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The file header has 24 bytes, and each record has 16 bytes of header plus the frame. The frame
  // of 14 + 1 bytes is padded to 60, so the total is 24 + 2 * 76 = 176.
  ASSERT_EQ(Bytes.size(), 24u + 2 * (16 + 60));
  // Puts the fields together as little-endian whatever the host's byte order. The version is two
  // 16-bit fields, major 2 and then minor 4, which read as one word give 0x00040002.
  auto U32 = [&](size_t At) { return uint32_t(Bytes[At] | Bytes[At + 1] << 8 | Bytes[At + 2] << 16 | uint32_t(Bytes[At + 3]) << 24); };
  EXPECT_EQ(U32(0), 0xA1B2C3D4u);
  EXPECT_EQ(U32(4), 0x00040002u);
  EXPECT_EQ(U32(20), 1u);  // Ethernet
  EXPECT_EQ(U32(24), 1767225600u + 1);  // seconds: the platform clock starts at 2026-01-01
  EXPECT_EQ(U32(28), 234000u);
  // The captured and the original length are equal, because the frame is stored whole.
  EXPECT_EQ(U32(32), 60u);
  EXPECT_EQ(U32(36), 60u);
  std::remove(Path.c_str());
}

}  // namespace
}  // namespace linktest

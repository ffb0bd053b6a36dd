// The send path: next hops, fragmentation, options, ARP queueing, failures.
#include <cstring>

#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

// Records what a send reported. Status starts as EFI_NOT_READY, so a callback that never ran can't
// pass for success. Its address is the callback context, so it must outlive the send it is given
// to.
struct Done {
  int Calls = 0;
  EFI_STATUS Status = EFI_NOT_READY;
  // Once a send is accepted, the packet's release falls to this callback. Calls counts
  // completions, so a fragmented datagram reported once per frame would show up.
  static VOID Callback(IP4_INSTANCE *, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32, VOID *Context) {
    auto *D = static_cast<Done *>(Context);
    D->Calls++;
    D->Status = IoStatus;
    NetBufferRelease(Packet);
  }
};

class Ip4OutputTest : public Ip4Test {
 protected:
  // Builds the header, sends, and returns the immediate result; the completion result goes to D.
  // Exactly one side releases the packet: this helper if the send is refused, Done::Callback if it
  // is accepted.
  EFI_STATUS Send(IP4_INSTANCE *I, uint32_t Dst, const Bytes &Payload, Done &D, Bytes Options = {}, uint32_t Gateway = 0) {
    IP4_HEAD Head = {};
    Head.DestinationAddress = Dst;
    // The instance may be null or have its Interface cleared by a test; the source is then left at
    // 0.
    Head.SourceAddress = I != nullptr && I->Interface != nullptr ? I->Interface->Address : 0;
    Head.Protocol = 17;
    Head.TimeToLive = 64;
    NET_BUFFER *Packet = MakePayload(Payload);
    EFI_STATUS Status = Ip4SendDatagram(Service, I, Packet, &Head, Options.empty() ? nullptr : Options.data(),
                                        UINT32(Options.size()), Gateway, Done::Callback, &D);
    if (EFI_ERROR(Status)) {
      NetBufferRelease(Packet);
    }
    // Runs queued completions before returning, so tests can check D straight after the call.
    DpcDispatch();
    return Status;
  }
  // EFI_MAC_ADDRESS is larger than an Ethernet address, so only the first 6 bytes count.
  static bool MacIs(const EFI_MAC_ADDRESS &M, const EFI_MAC_ADDRESS &Want) { return memcmp(M.Addr, Want.Addr, 6) == 0; }
};

TEST_F(Ip4OutputTest, FragmentsLeaveLastFirstWithOneIdentifier) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Bytes Payload = Pattern(3000);
  Done D;
  ASSERT_EQ(Send(I, kPeer, Payload, D), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 3u);
  struct Want {
    uint16_t Offset;
    size_t Len;
    bool More;
  };
  // With a 20-byte header, 1500 bytes of MTU leave 1480 for data: 3000 = 1480 + 1480 + 40. The
  // 40-byte tail at 2960 is expected on the wire first.
  const Want Wants[] = {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}};
  Bytes Joined(3000);
  for (size_t K = 0; K < 3; K++) {
    const SentFrame &F = Mnp.Sent[K];
    // The header stores the offset in units of 8 bytes, so 2960 appears as 370.
    EXPECT_EQ((F.Fragmentation() & IP4_HEAD_OFFSET_MASK) * 8, Wants[K].Offset);
    EXPECT_EQ((F.Fragmentation() & IP4_HEAD_MF_MASK) != 0, Wants[K].More);
    EXPECT_EQ(F.Payload().size(), Wants[K].Len);
    EXPECT_EQ(F.Id(), Mnp.Sent[0].Id());
    // Summing a header together with its own checksum field gives 0 when the checksum is right.
    EXPECT_EQ(Checksum(F.Data.data(), F.HeadLen()), 0);
    EXPECT_TRUE(MacIs(F.Dst, MacOf(9)));
    auto P = F.Payload();
    std::copy(P.begin(), P.end(), Joined.begin() + Wants[K].Offset);
  }
  EXPECT_EQ(Joined, Payload);
  // Three frames, but one completion for the datagram as a whole.
  EXPECT_EQ(D.Calls, 1);
  EXPECT_EQ(D.Status, EFI_SUCCESS);

  // A payload of exactly MTU - header goes whole, with the next identifier.
  Done D2;
  ASSERT_EQ(Send(I, kPeer, Pattern(1480), D2), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 4u);
  EXPECT_EQ(Mnp.Sent[3].Fragmentation(), 0);
  EXPECT_EQ(Mnp.Sent[3].Data.size(), 1500u);
  // The cast makes the expected value wrap from 65535 to 0 as the 16-bit field does.
  EXPECT_EQ(Mnp.Sent[3].Id(), uint16_t(Mnp.Sent[0].Id() + 1));
}

TEST_F(Ip4OutputTest, OnlyCopiedOptionsFollowTheFirstFragment) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  // Bit 0x80 of an option's type byte asks for it to be copied into every fragment. 0x94 has it
  // and 0x07 does not, so only the first four bytes should recur.
  Bytes Options = {0x94, 0x04, 0x00, 0x00, 0x07, 0x03, 0x04, 0x00};
  Done D;
  ASSERT_EQ(Send(I, kPeer, Pattern(3000), D, Options), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 3u);
  // 1500 - 28 = 1472, already a multiple of 8, so the middle fragment starts there.
  EXPECT_EQ((Mnp.Sent[1].Fragmentation() & IP4_HEAD_OFFSET_MASK) * 8, 1472);  // size from a 28-byte header
  // Frames 0 and 1 are the later fragments, as the last leaves first: 20 bytes of header plus the
  // 4 copied option bytes.
  for (size_t K = 0; K < 2; K++) {
    EXPECT_EQ(Mnp.Sent[K].HeadLen(), 24u);
    EXPECT_EQ(Bytes(Mnp.Sent[K].Data.begin() + 20, Mnp.Sent[K].Data.begin() + 24), Bytes(Options.begin(), Options.begin() + 4));
  }
  EXPECT_EQ(Mnp.Sent[2].HeadLen(), 28u);
  EXPECT_EQ(Bytes(Mnp.Sent[2].Data.begin() + 20, Mnp.Sent[2].Data.begin() + 28), Options);
  EXPECT_LE(Mnp.Sent[2].Data.size(), 1500u);
}

TEST_F(Ip4OutputTest, BroadcastAndMulticastNeedNoRoute) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  const std::pair<const char *, EFI_MAC_ADDRESS> Cases[] = {
      {"255.255.255.255", [] { EFI_MAC_ADDRESS M = {}; memset(M.Addr, 0xFF, 6); return M; }()},
      {"10.0.0.255", [] { EFI_MAC_ADDRESS M = {}; memset(M.Addr, 0xFF, 6); return M; }()},
      {"224.0.0.5", [] { EFI_MAC_ADDRESS M = {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x05}}; return M; }()},
  };
  Ip4RtDelete(Service->DefaultRouteTable, 0, 0, kRouter);
  Ip4RtDelete(Service->DefaultRouteTable, kLocal & 0xFFFFFF00, 0xFFFFFF00, 0);
  for (auto &[Dst, Mac] : Cases) {
    Done D;
    ASSERT_EQ(Send(I, Addr(Dst), Pattern(10), D), EFI_SUCCESS) << Dst;
    ASSERT_FALSE(Mnp.Sent.empty());
    EXPECT_TRUE(MacIs(Mnp.Sent.back().Dst, Mac)) << Dst;
  }
  Done D;
  EXPECT_EQ(Send(I, Addr("8.8.8.8"), Pattern(10), D), EFI_NOT_FOUND);
}

TEST_F(Ip4OutputTest, InstanceFallsBackToTheServiceTable) {
  IP4_INSTANCE *I = AddInstance(Config(17), AddInterface("10.0.0.3", "255.255.255.0"));
  Done D;
  ASSERT_EQ(Send(I, Addr("8.8.8.8"), Pattern(10), D), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 1u);
  // The instance's own table has no match, so the service's default route picks the router, while
  // the source stays the instance's own address.
  EXPECT_TRUE(MacIs(Mnp.Sent[0].Dst, MacOf(1)));
  EXPECT_EQ(Mnp.Sent[0].Src(), Addr("10.0.0.3"));
  // An own route wins; a given gateway is used as it is.
  ASSERT_EQ(Ip4RtAdd(I->RouteTable, Addr("8.8.0.0"), Addr("255.255.0.0"), kPeer), EFI_SUCCESS);
  ASSERT_EQ(Send(I, Addr("8.8.8.9"), Pattern(10), D), EFI_SUCCESS);
  EXPECT_TRUE(MacIs(Mnp.Sent[1].Dst, MacOf(9)));
  ASSERT_EQ(Send(I, Addr("8.8.8.9"), Pattern(10), D, {}, kRouter), EFI_SUCCESS);
  EXPECT_TRUE(MacIs(Mnp.Sent[2].Dst, MacOf(1)));
}

TEST_F(Ip4OutputTest, ServicePacketsTakeTheInterfaceAddress) {
  IP4_HEAD Head = {};
  Head.DestinationAddress = kPeer;
  Head.Protocol = 1;
  Head.TimeToLive = 64;
  NET_BUFFER *Packet = MakePayload(Pattern(8));
  // The header's source is still 0 and there is no instance, so the address seen in the frame must
  // have been filled in by the send.
  ASSERT_EQ(Ip4SendDatagram(Service, nullptr, Packet, &Head, nullptr, 0, 0, Ip4OwnPacketDone, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 1u);
  EXPECT_EQ(Mnp.Sent[0].Src(), kLocal);
  IP4_INSTANCE *Detached = AddInstance(Config(17));
  IP4_LINK_INTERFACE *If = Detached->Interface;
  // An instance without an interface is refused; it does not fall back to the default interface as
  // a null instance does.
  Detached->Interface = nullptr;
  Done D;
  EXPECT_EQ(Send(Detached, kPeer, Pattern(8), D), EFI_NO_MAPPING);
  Detached->Interface = If;
}

TEST_F(Ip4OutputTest, RawDataIsNeverFragmented) {
  EFI_IP4_CONFIG_DATA RawConfig = Config(17);
  RawConfig.RawData = TRUE;
  IP4_INSTANCE *I = AddInstance(RawConfig);
  // Unlike Send, this supplies a complete header and leaves DpcDispatch to the test.
  auto SendRaw = [&](size_t Len, Done &D) {
    IP4_HEAD Head = {};
    Head.HeaderLength = 5;
    Head.Version = 4;
    Head.Identification = 0x1234;
    Head.DestinationAddress = kPeer;
    Head.SourceAddress = kLocal;
    Head.Protocol = 17;
    Head.TimeToLive = 9;
    NET_BUFFER *Packet = MakePayload(Pattern(Len));
    EFI_STATUS Status = Ip4SendDatagram(Service, I, Packet, &Head, nullptr, 0, 0, Done::Callback, &D);
    if (EFI_ERROR(Status)) NetBufferRelease(Packet);
    return Status;
  };
  Done D;
  // 20 + 1481 = 1501, one byte over the MTU. A normal send would be split here.
  EXPECT_EQ(SendRaw(1481, D), EFI_BAD_BUFFER_SIZE);
  EXPECT_TRUE(Mnp.Sent.empty());
  ASSERT_EQ(SendRaw(100, D), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 1u);
  EXPECT_EQ(Mnp.Sent[0].Id(), 0x1234);
  // The send completes while D still lives, with the link's status.
  DpcDispatch();
  // D was also passed to the refused send, so a count of 1 shows that the refusal ran no callback.
  EXPECT_EQ(D.Calls, 1);
  EXPECT_EQ(D.Status, EFI_SUCCESS);
}

TEST_F(Ip4OutputTest, RefusedFragmentCancelsThoseAlreadyHandedOver) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  // Frames stay pending, so the first one handed over is still outstanding when the next is
  // refused.
  Mnp.CompleteAtOnce = false;
  Mnp.RefuseAfter = 1;
  Mnp.RefuseStatus = EFI_DEVICE_ERROR;
  Done D;
  EXPECT_EQ(Send(I, kPeer, Pattern(3000), D), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Mnp.PendingTx.empty());  // the first fragment was withdrawn
  EXPECT_EQ(D.Calls, 0);               // the caller still owns (and released) its packet
  EXPECT_TRUE(IsListEmpty(&Service->DefaultInterface->SentFrames));
}

TEST_F(Ip4OutputTest, FramesWaitForArpInOrderOrFailWithNoMapping) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  const uint32_t Next = Addr("10.0.0.50");
  Done A, B;
  // Different pattern seeds let the payload checks below tell the two frames apart and prove their
  // order.
  ASSERT_EQ(Send(I, Next, Pattern(10, 1), A), EFI_SUCCESS);
  ASSERT_EQ(Send(I, Next, Pattern(10, 2), B), EFI_SUCCESS);
  FakeArp *Child = FakeArp::From(Service->DefaultInterface->Arp);
  EXPECT_EQ(Child->Requests.size(), 1u);  // one request for both
  EXPECT_TRUE(Mnp.Sent.empty());
  EFI_MAC_ADDRESS Mac = MacOf(50);
  Arp.Resolve(Next, &Mac);
  ASSERT_EQ(Mnp.Sent.size(), 2u);
  EXPECT_EQ(Mnp.Sent[0].Payload(), Pattern(10, 1));
  EXPECT_EQ(Mnp.Sent[1].Payload(), Pattern(10, 2));
  EXPECT_TRUE(MacIs(Mnp.Sent[0].Dst, Mac));
  EXPECT_EQ(A.Status, EFI_SUCCESS);
  EXPECT_EQ(B.Status, EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Service->DefaultInterface->ArpQues));

  Done C;
  ASSERT_EQ(Send(I, Addr("10.0.0.51"), Pattern(10), C), EFI_SUCCESS);
  // A null address reports failed resolution. The send had already returned success, so the error
  // can only arrive through the callback.
  Arp.Resolve(Addr("10.0.0.51"), nullptr);
  EXPECT_EQ(C.Calls, 1);
  EXPECT_EQ(C.Status, EFI_NO_MAPPING);
  EXPECT_TRUE(IsListEmpty(&Service->DefaultInterface->ArpQues));

  // A request the ARP service refuses fails the send at once.
  Arp.RequestStatus = EFI_DEVICE_ERROR;
  Done E;
  // Here the error is returned directly, so Send releases the packet and nothing may stay queued.
  EXPECT_EQ(Send(I, Addr("10.0.0.52"), Pattern(10), E), EFI_DEVICE_ERROR);
  EXPECT_TRUE(IsListEmpty(&Service->DefaultInterface->ArpQues));
}

TEST_F(Ip4OutputTest, ReleasingAnInstanceAbortsOnlyItsFrames) {
  IP4_INSTANCE *A = AddInstance(Config(17));
  IP4_INSTANCE *B = AddInstance(Config(17));
  Done Da, Db;
  ASSERT_EQ(Send(A, Addr("10.0.0.60"), Pattern(10), Da), EFI_SUCCESS);
  // Both instances wait on the same address, so removing A must pick out its frame without
  // disturbing B's.
  ASSERT_EQ(Send(B, Addr("10.0.0.60"), Pattern(10), Db), EFI_SUCCESS);
  RemoveInstance(A);
  EXPECT_EQ(Da.Status, EFI_ABORTED);
  EXPECT_EQ(Db.Calls, 0);
  EFI_MAC_ADDRESS Mac = MacOf(60);
  Arp.Resolve(Addr("10.0.0.60"), &Mac);
  EXPECT_EQ(Db.Status, EFI_SUCCESS);
  // Only B's frame goes out; A's was dropped from the queue before the address resolved.
  EXPECT_EQ(Mnp.Sent.size(), 1u);
}

}  // namespace
}  // namespace ip4test

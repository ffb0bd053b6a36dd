// The security hook against the IPsec stand-in.
#include "platform/devices/IpsecStandIn.h"
#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

class Ip4IpsecTest : public Ip4Test {
 protected:
  void SetUp() override {
    Ip4Test::SetUp();
    Ipsec = std::make_unique<host::IpsecStandIn>();
    IpSecPresent = TRUE;
  }
  void TearDown() override {
    Ipsec.reset();
    Ip4Test::TearDown();
  }
  Bytes Udp(const Bytes &Payload) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    return BuildIp(F, Payload);
  }
  Bytes Echo() {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Protocol = IP4_PROTO_ICMP;
    return BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 5, Pattern(16)));
  }
  std::unique_ptr<host::IpsecStandIn> Ipsec;
};

TEST_F(Ip4IpsecTest, DisabledServiceIsNotAskedAndKeepsTheFullSize) {
  Ipsec->SetDisabled(true);
  Service->MaxPacketSize = 1;
  IP4_INSTANCE *I = AddInstance(Config(17));
  Receive(Udp(Pattern(10)));
  EXPECT_EQ(Queued(I).size(), 1u);
  EXPECT_TRUE(Ipsec->Calls.empty());
  EXPECT_EQ(Service->MaxPacketSize, Service->BaseMaxPacketSize);
}

TEST_F(Ip4IpsecTest, BypassLeavesTrafficAsItIsAndShrinksThePayloadSize) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Receive(Udp(Pattern(10)));
  ASSERT_EQ(Queued(I).size(), 1u);
  EXPECT_EQ(Queued(I)[0], Pattern(10));
  ASSERT_EQ(Ipsec->Calls.size(), 1u);
  EXPECT_EQ(Ipsec->Calls[0].Direction, EfiIPsecInBound);
  EXPECT_EQ(Ipsec->Calls[0].Protocol, 17);
  EXPECT_EQ(Ipsec->Calls[0].Data, Pattern(10));
  EXPECT_EQ(Service->MaxPacketSize, Service->BaseMaxPacketSize - 54);
  // The smaller size applies to what is sent next: a 1480-byte echo
  // payload no longer fits one frame.
  Receive([&] {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Protocol = IP4_PROTO_ICMP;
    return BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 5, Pattern(1472)));
  }());
  EXPECT_EQ(Mnp.Sent.size(), 2u);
  ASSERT_GE(Ipsec->Calls.size(), 3u);
  EXPECT_EQ(Ipsec->Calls[2].Direction, EfiIPsecOutBound);
}

TEST_F(Ip4IpsecTest, InboundReplacementIsDeliveredAndRecycledOnce) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Ipsec->Inbound = host::IpsecStandIn::Mode::Replace;
  Ipsec->Replacement = Pattern(7, 0x40);
  Receive(Udp(Pattern(30)));
  ASSERT_EQ(Queued(I).size(), 1u);
  EXPECT_EQ(Queued(I)[0], Pattern(7, 0x40));
  NET_BUFFER *Packet = RecordFromMember(I->ReceivedList.ForwardLink, &NET_BUFFER::Link);
  EXPECT_EQ(Ip4PacketHead(Packet)->SourceAddress, kPeer);
  EXPECT_EQ(Ip4PacketInfo(Packet)->Cast, CAST_LOCAL_HOST);
  EXPECT_EQ(Mnp.Outstanding(), 1);  // the frame is held until the new data goes
  EXPECT_EQ(Ipsec->Recycled, 0);
  DropQueued(I);
  EXPECT_EQ(Ipsec->Recycled, 1);
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

TEST_F(Ip4IpsecTest, InboundOptionsFromIpsecAreCarriedOrRefused) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Ipsec->Inbound = host::IpsecStandIn::Mode::Replace;
  Ipsec->Replacement = Pattern(9);
  Ipsec->ReplaceOptions = true;
  Ipsec->ReplacementOptions = {0x94, 0x04, 0x00, 0x00};
  Receive(Udp(Pattern(30)));
  ASSERT_EQ(Queued(I).size(), 1u);
  EXPECT_EQ(Queued(I)[0], Pattern(9));
  NET_BUFFER *Packet = RecordFromMember(I->ReceivedList.ForwardLink, &NET_BUFFER::Link);
  EXPECT_EQ(Ip4PacketHead(Packet)->HeaderLength, 6);
  DropQueued(I);
  // More than a header can hold: dropped, everything given back.
  Ipsec->ReplacementOptions.assign(44, 0x01);
  Receive(Udp(Pattern(30)));
  EXPECT_TRUE(Queued(I).empty());
  EXPECT_EQ(Mnp.Outstanding(), 0);
  EXPECT_EQ(Ipsec->Recycled, Ipsec->Handed);
}

TEST_F(Ip4IpsecTest, TunnelModeInnerDatagramIsCheckedAgain) {
  IP4_INSTANCE *I = AddInstance(Config(6));
  IpFields Inner;
  Inner.Src = kPeer;
  Inner.Dst = kLocal;
  Inner.Protocol = 6;
  Ipsec->Inbound = host::IpsecStandIn::Mode::Replace;
  Ipsec->ZeroHeaderOnReplace = true;
  Ipsec->Replacement = BuildIp(Inner, Pattern(12));
  Receive(Udp(Pattern(30)));
  ASSERT_EQ(Queued(I).size(), 1u);
  EXPECT_EQ(Queued(I)[0], Pattern(12));
  // A malformed inner datagram is dropped like any other.
  DropQueued(I);
  Ipsec->Replacement = Bytes(10, 0x45);
  Receive(Udp(Pattern(30)));
  EXPECT_TRUE(Queued(I).empty());
  EXPECT_EQ(Mnp.Outstanding(), 0);
  EXPECT_EQ(Ipsec->Recycled, Ipsec->Handed);
}

TEST_F(Ip4IpsecTest, FailureDropsInboundAndFailsOutbound) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Ipsec->Inbound = host::IpsecStandIn::Mode::Fail;
  Receive(Udp(Pattern(10)));
  EXPECT_TRUE(Queued(I).empty());
  EXPECT_EQ(Mnp.Outstanding(), 0);

  Ipsec->Inbound = host::IpsecStandIn::Mode::Bypass;
  Ipsec->Outbound = host::IpsecStandIn::Mode::Fail;
  Receive(Echo());  // the reply cannot be sent
  EXPECT_TRUE(Mnp.Sent.empty());
  IP4_HEAD Head = {};
  Head.DestinationAddress = kPeer;
  Head.Protocol = 17;
  NET_BUFFER *Packet = MakePayload(Pattern(8));
  EXPECT_EQ(Ip4SendDatagram(Service, I, Packet, &Head, nullptr, 0, 0, Ip4OwnPacketDone, nullptr), EFI_ACCESS_DENIED);
  NetBufferRelease(Packet);
}

TEST_F(Ip4IpsecTest, OutboundReplacementIsSentAndRecycled) {
  Ipsec->Outbound = host::IpsecStandIn::Mode::Replace;
  Ipsec->Replacement = Pattern(24, 0x11);
  Receive(Echo());
  ASSERT_EQ(Mnp.Sent.size(), 1u);
  EXPECT_EQ(Mnp.Sent[0].Payload(), Pattern(24, 0x11));
  EXPECT_EQ(Checksum(Mnp.Sent[0].Data.data(), Mnp.Sent[0].HeadLen()), 0);
  EXPECT_EQ(Ipsec->Recycled, 1);  // given back once the frame went out

  // A send that fails after the replacement gives the caller its packet back.
  Ip4RtDelete(Service->DefaultRouteTable, 0, 0, kRouter);
  IP4_HEAD Head = {};
  Head.DestinationAddress = Addr("8.8.8.8");
  Head.Protocol = 17;
  NET_BUFFER *Packet = MakePayload(Pattern(8));
  EXPECT_EQ(Ip4SendDatagram(Service, nullptr, Packet, &Head, nullptr, 0, 0, Ip4OwnPacketDone, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Ipsec->Recycled, 2);
  NetBufferRelease(Packet);
}

VOID EFIAPI CountRelease(VOID *Arg) { ++*static_cast<int *>(Arg); }
VOID ReleaseSent(IP4_INSTANCE *, NET_BUFFER *Packet, EFI_STATUS, UINT32, VOID *) { NetBufferRelease(Packet); }

TEST_F(Ip4IpsecTest, OutboundReplacementOfAClientTransmitGoesThroughItsWrap) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Ipsec->Outbound = host::IpsecStandIn::Mode::Replace;
  Ipsec->Replacement = Pattern(12, 7);
  Mnp.CompleteAtOnce = false;  // the wrap lives until the link gives the frame back
  Bytes Client = Pattern(30);
  int ClientReleased = 0;
  NET_EXT_FRAGMENT Fragment = {UINT32(Client.size()), Client.data()};
  // A transmit wrap as Transmit makes it; the release of its packet frees it.
  IP4_TX_WRAP *Wrap = AllocateZeroRecord<IP4_TX_WRAP>();
  ASSERT_NE(Wrap, nullptr);
  Wrap->Instance = I;
  Wrap->Packet = NetBufferFromExternal(&Fragment, 1, IP4_MAX_HEADLEN, 0, CountRelease, &ClientReleased);
  ASSERT_NE(Wrap->Packet, nullptr);
  NET_BUFFER *Original = Wrap->Packet;
  IP4_HEAD Head = {};
  Head.DestinationAddress = kPeer;
  Head.SourceAddress = kLocal;
  Head.Protocol = 17;
  ASSERT_EQ(Ip4SendDatagram(Service, I, Wrap->Packet, &Head, nullptr, 0, 0, ReleaseSent, Wrap), EFI_SUCCESS);
  ASSERT_EQ(Mnp.Sent.size(), 1u);
  EXPECT_EQ(Mnp.Sent[0].Payload(), Pattern(12, 7));
  EXPECT_NE(Wrap->Packet, Original);            // the wrap now holds the packet over IPsec's data
  EXPECT_NE(Wrap->IpSecRecycleEvent, nullptr);  // signalled when the wrap goes
  EXPECT_EQ(ClientReleased, 0);                 // the client's data is released through the wrap only
  Mnp.CompletePending();                        // the packet goes, and with it the wrap
  EXPECT_EQ(Ipsec->Recycled, 1);
}

}  // namespace
}  // namespace ip4test

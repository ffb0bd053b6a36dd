// Address helpers, interface set-up and IPv4 options.
#include <cstring>

#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

// Each round adds one interface, checks it and releases it again, so the final count of ARP
// children also shows whether releasing an interface gives its child back.
TEST_F(Ip4Test, InterfaceAddressesAndCasts) {
  struct Case {
    const char *Address, *Mask, *SubnetBroadcast, *NetBroadcast;
    std::vector<std::pair<const char *, INTN>> Casts;
  };
  const Case Cases[] = {
      {"192.168.1.10", "255.255.255.0", "192.168.1.255", "192.168.1.255",
       {{"192.168.1.10", CAST_LOCAL_HOST}, {"192.168.1.255", CAST_SUBNET_BROADCAST}, {"192.168.1.11", CAST_NONE}}},
      {"10.1.2.3", "255.255.255.0", "10.1.2.255", "10.255.255.255",
       {{"10.1.2.255", CAST_SUBNET_BROADCAST}, {"10.255.255.255", CAST_NET_BROADCAST}}},
      // A mask shorter than the class C prefix: both broadcasts are the subnet's.
      {"192.168.0.1", "255.255.0.0", "192.168.255.255", "192.168.255.255", {{"192.168.255.255", CAST_SUBNET_BROADCAST}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Address);
    IP4_LINK_INTERFACE *If = AddInterface(C.Address, C.Mask);
    EXPECT_EQ(If->SubnetBroadcast, Addr(C.SubnetBroadcast));
    EXPECT_EQ(If->NetBroadcast, Addr(C.NetBroadcast));
    EXPECT_TRUE(If->Configured);
    ASSERT_NE(If->Arp, nullptr);
    EXPECT_EQ(FakeArp::From(If->Arp)->Station, Addr(C.Address));
    for (auto &[Dst, Cast] : C.Casts) {
      EXPECT_EQ(Ip4InterfaceCastOf(Addr(Dst), If), Cast) << Dst;
    }
    // Must stay inside the loop: an interface left over would keep its ARP child and break the
    // count after it.
    Ip4InterfaceRelease(If, nullptr);
  }
  EXPECT_EQ(Arp.LiveChildren(), 1);  // the default interface's
}

// Walks one interface through three states: a first address, a second one that brings a new ARP
// child, and address zero, which leaves it configured but without ARP. The sends are made in that
// last state, and refused addresses are tried at the end.
TEST_F(Ip4Test, SetAddressReplacesArpChildAndZeroAddressHasNone) {
  IP4_LINK_INTERFACE *If = AddInterface("172.16.0.5", "255.255.0.0");
  EFI_HANDLE First = If->ArpHandle;
  ASSERT_EQ(Ip4InterfaceSetAddress(If, Addr("172.16.0.6"), Addr("255.255.0.0")), EFI_SUCCESS);
  EXPECT_NE(If->ArpHandle, First);
  EXPECT_EQ(Arp.LiveChildren(), 2);
  ASSERT_EQ(Ip4InterfaceSetAddress(If, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(If->Arp, nullptr);
  EXPECT_TRUE(If->Configured);
  EXPECT_EQ(Arp.LiveChildren(), 1);
  // Unicast needs an address; broadcast and multicast do not.
  NET_BUFFER *Packet = MakePayload(Pattern(8));
  // A refused send leaves the packet with the caller, which is why the same packet can go into the
  // broadcast send below. After a send that succeeds the test builds a new one.
  EXPECT_EQ(Ip4InterfaceSend(If, nullptr, Packet, kPeer, Ip4OwnPacketDone, nullptr), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4InterfaceSend(If, nullptr, Packet, IP4_ALLONE_ADDRESS, Ip4OwnPacketDone, nullptr), EFI_SUCCESS);
  Packet = MakePayload(Pattern(8));
  EXPECT_EQ(Ip4InterfaceSend(If, nullptr, Packet, Addr("224.0.0.5"), Ip4OwnPacketDone, nullptr), EFI_SUCCESS);
  // The two frames are the broadcast and the multicast; the refused unicast put nothing on the
  // link.
  ASSERT_EQ(Mnp.Sent.size(), 2u);
  EXPECT_EQ(Mnp.Sent[0].Dst.Addr[0], 0xFF);
  EXPECT_EQ(Mnp.Sent[1].Dst.Addr[0], 0x01);
  EXPECT_EQ(Mnp.Sent[1].Dst.Addr[5], 0x05);
  // What cannot be a station address is refused.
  EXPECT_EQ(Ip4InterfaceSetAddress(If, Addr("10.0.0.1"), Addr("255.0.255.0")), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4InterfaceSetAddress(If, Addr("224.0.0.1"), Addr("255.255.255.0")), EFI_INVALID_PARAMETER);
  Ip4InterfaceRelease(If, nullptr);
}

TEST_F(Ip4Test, ServiceCastOf) {
  const uint32_t Bcast = IP4_ALLONE_ADDRESS;
  EXPECT_EQ(Ip4ServiceCastOf(Service, Bcast, Addr("10.0.0.20")), CAST_LOCAL_BROADCAST);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Bcast, Addr("10.0.0.255")), CAST_NONE);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Bcast, Addr("192.168.7.7")), CAST_NONE);  // not a neighbour
  EXPECT_EQ(Ip4ServiceCastOf(Service, kLocal, kPeer), CAST_LOCAL_HOST);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("10.0.0.255"), kPeer), CAST_SUBNET_BROADCAST);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("10.255.255.255"), kPeer), CAST_NET_BROADCAST);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("10.0.0.3"), kPeer), CAST_NONE);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("239.1.1.1"), kPeer), CAST_NONE);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("224.0.0.1"), kPeer), CAST_MULTICAST);  // joined by the service
  // Set straight in the record, without configuring the link again. Frames that gave CAST_NONE
  // above now give CAST_PROMISCUOUS.
  Service->MnpConfig.EnablePromiscuousReceive = TRUE;
  EXPECT_EQ(Ip4ServiceCastOf(Service, Bcast, Addr("10.0.0.255")), CAST_PROMISCUOUS);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("239.1.1.1"), kPeer), CAST_PROMISCUOUS);
  // Cleared so that the join alone decides the next result for 239.1.1.1.
  Service->MnpConfig.EnablePromiscuousReceive = FALSE;
  IP4_INSTANCE *I = AddInstance(Config(17));
  ASSERT_EQ(Ip4IgmpJoin(I, Addr("239.1.1.1")), EFI_SUCCESS);
  EXPECT_EQ(Ip4ServiceCastOf(Service, Addr("239.1.1.1"), kPeer), CAST_MULTICAST);
  ASSERT_EQ(Ip4IgmpLeave(I, Addr("239.1.1.1")), EFI_SUCCESS);
}

TEST_F(Ip4Test, InterfaceLookupsSkipUnconfiguredInterfaces) {
  IP4_LINK_INTERFACE *Idle = Ip4InterfaceCreate(&Mnp.Protocol, Controller, P.TestImageHandle());
  ASSERT_NE(Idle, nullptr);
  InsertHeadList(&Service->InterfaceList, &Idle->Link);  // first in the list, address 0, not configured
  // The idle interface does hold address 0, so a lookup that compared addresses without testing
  // Configured would return it.
  EXPECT_EQ(Ip4InterfaceByAddress(Service, 0), nullptr);
  EXPECT_EQ(Ip4InterfaceBySubnet(Service, kPeer), Service->DefaultInterface);
  // Address and mask must both match: the same station with a 16-bit mask finds nothing on the
  // next line.
  EXPECT_EQ(Ip4InterfaceByStation(Service, kLocal, 0xFFFFFF00), Service->DefaultInterface);
  EXPECT_EQ(Ip4InterfaceByStation(Service, kLocal, 0xFFFF0000), nullptr);
  EXPECT_EQ(Ip4InterfaceBySubnet(Service, Addr("192.168.0.1")), nullptr);
  EXPECT_EQ(Ip4ServiceCastOf(Service, kLocal, kPeer), CAST_LOCAL_HOST);
  Ip4InterfaceRelease(Idle, nullptr);
}

TEST_F(Ip4Test, OneReceivePerInterfacePostedAgainFromTheCompletion) {
  // MakeService has already posted the receive. The second request is refused and does not reach
  // the link, so Posted stays at 1.
  EXPECT_EQ(Ip4InterfaceReceive(Service->DefaultInterface, nullptr, Ip4FrameArrived, Service), EFI_ALREADY_STARTED);
  EXPECT_EQ(Mnp.Posted, 1);
  // The frame is a bare pattern, not a datagram from BuildIp: the next receive is posted and the
  // buffer recycled whatever the frame holds.
  Receive(Pattern(30));  // the receive path posts the next one from its completion
  EXPECT_EQ(Mnp.Posted, 2);
  EXPECT_NE(Mnp.RxToken, nullptr);
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

TEST_F(Ip4Test, GroupToMacAsksTheLink) {
  EFI_MAC_ADDRESS Mac;
  // The low 23 bits of the group go into the link address. The second byte, 129 or 0x81, loses its
  // top bit and becomes 0x01, giving 01:00:5E:01:02:03.
  ASSERT_EQ(Ip4GroupToMac(&Mnp.Protocol, Addr("239.129.2.3"), &Mac), EFI_SUCCESS);
  EXPECT_EQ(Mac.Addr[2], 0x5E);
  EXPECT_EQ(Mac.Addr[3], 0x01);
  EXPECT_EQ(Mac.Addr[5], 0x03);
  EXPECT_EQ(Ip4GroupToMac(&Mnp.Protocol, Addr("10.0.0.1"), &Mac), EFI_INVALID_PARAMETER);
}

// ---- Options ----

TEST(Ip4OptionTest, Validity) {
  struct Case {
    Bytes Options;
    // Received tells options of an arrived datagram from options about to be sent; the source
    // route cases depend on it.
    bool Received, Valid;
  };
  // Pointers count from 1 and the first slot is at 4. With length 7 there is one 4-byte slot, so
  // pointer 4 means unused and 8, one past the option, means used up. A source route with pointer
  // 4 is therefore valid to send but not when received, and with pointer 8 the other way round.
  const Case Cases[] = {
      {{}, true, true},
      {{0x07, 0x07, 0x04, 0, 0, 0, 0}, true, true},
      {{0x07, 0x07, 0x04, 0, 0, 0, 0}, false, true},
      {{0x83, 0x07, 0x04, 0, 0, 0, 0}, false, true},
      {{0x83, 0x07, 0x04, 0, 0, 0, 0}, true, false},  // received source route must be complete
      {{0x83, 0x07, 0x08, 0, 0, 0, 0}, true, true},
      {{0x89, 0x07, 0x08, 0, 0, 0, 0}, false, false},  // a route to send must not be started
      {{0x07, 0x07, 0x0C, 0, 0, 0, 0}, true, false},   // pointer beyond the option
      {{0x07, 0x07, 0x05, 0, 0, 0, 0}, true, false},   // pointer not a multiple of 4
      {{0x07, 0x06, 0x04, 0, 0, 0}, true, false},      // (Len - 3) not a multiple of 4
      {{0x07, 0x02}, true, false},                     // too short for a pointer
      {{0x94, 0x01, 0x00, 0x00}, true, false},         // length 1
      {{0x94, 0x00, 0x00, 0x00}, true, false},         // length 0
      {{0x94, 0x08, 0x00, 0x00}, true, false},         // runs past the end
      {{0x01, 0x01, 0x01, 0x94}, true, false},         // a type byte with no length byte after it
      {{0x94, 0x04, 0x00, 0x00}, true, true},
      {{0x01, 0x00, 0xFF, 0xFF}, true, true},          // nothing after the end is looked at
  };
  for (size_t I = 0; I < std::size(Cases); I++) {
    const Case &C = Cases[I];
    EXPECT_EQ(Ip4OptionsValid(C.Options.data(), UINT32(C.Options.size()), C.Received), C.Valid) << "case " << I;
  }
}

TEST(Ip4OptionTest, CopyPerFragment) {
  struct Case {
    Bytes Options;
    bool First;
    Bytes Expected;
  };
  // The top bit of the type byte decides: 0x83 and 0x94 have it and go into every fragment, 0x07
  // lacks it and stays in the first. The result is filled with zeros to a multiple of 4, so three
  // bytes become four.
  const Case Cases[] = {
      {{}, true, {}},
      {{0x83, 0x03, 0x04}, false, {0x83, 0x03, 0x04, 0x00}},
      {{0x07, 0x03, 0x04}, false, {}},
      {{0x07, 0x03, 0x04}, true, {0x07, 0x03, 0x04, 0x00}},
      {{0x01, 0x01, 0x01, 0x01}, false, {0x01, 0x01, 0x01, 0x01}},
      {{0x94, 0x04, 0x00, 0x00, 0x07, 0x03, 0x04, 0x00}, false, {0x94, 0x04, 0x00, 0x00}},
      {{0x94, 0x04, 0x00, 0x00, 0x07, 0x03, 0x04, 0x00}, true, {0x94, 0x04, 0x00, 0x00, 0x07, 0x03, 0x04, 0x00}},
      {{0x94, 0x04, 0x00, 0x00, 0x00, 0x07, 0x03, 0x04}, true, {0x94, 0x04, 0x00, 0x00}},  // stops at the end byte
  };
  for (size_t I = 0; I < std::size(Cases); I++) {
    const Case &C = Cases[I];
    UINT8 Buf[40];
    // The filler exposes padding that was not written: a fourth byte left at 0xEE would fail the
    // comparison.
    memset(Buf, 0xEE, sizeof(Buf));
    UINT32 Len = 0;
    // A null buffer asks for the size: the call reports EFI_BUFFER_TOO_SMALL and the padded
    // length, or success with 0 when no option is to be copied.
    EFI_STATUS Status = Ip4OptionsCopy(C.Options.data(), UINT32(C.Options.size()), C.First, nullptr, &Len);
    if (C.Expected.empty()) {
      EXPECT_EQ(Status, EFI_SUCCESS) << "case " << I;
      EXPECT_EQ(Len, 0u);
      continue;
    }
    EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL) << "case " << I;
    EXPECT_EQ(Len, C.Expected.size()) << "case " << I;
    // Len carries the capacity in and the copied length out, so it must be set again after the
    // size query.
    Len = sizeof(Buf);
    ASSERT_EQ(Ip4OptionsCopy(C.Options.data(), UINT32(C.Options.size()), C.First, Buf, &Len), EFI_SUCCESS);
    EXPECT_EQ(Bytes(Buf, Buf + Len), C.Expected) << "case " << I;
  }
}

}  // namespace
}  // namespace ip4test

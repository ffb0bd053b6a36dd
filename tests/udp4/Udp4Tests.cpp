// The UDPv4 driver on the virtual wire against a scripted peer: binding,
// configuration and ports, transmit and receive with their checks, ICMP
// both ways, groups, cancel, default addresses from DHCP, and Stop and
// unload with children open.
#include <cstring>
#include <functional>

#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "tests/udp4/Udp4Fixture.h"

namespace udp4test {
namespace {

TEST_F(Udp4Test, BindsOnceAndNamesItself) {
  ASSERT_NE(Service(), nullptr);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(DriverImage, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&Binding)), EFI_SUCCESS);
  // The service already runs on the NIC's handle when the test body starts, so asking again must
  // give EFI_ALREADY_STARTED. Another error would tell the firmware that the driver does not fit
  // the controller.
  EXPECT_EQ(Binding->Supported(Binding, Nic->Handle(), nullptr), EFI_ALREADY_STARTED);
  EFI_COMPONENT_NAME2_PROTOCOL *Name = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(DriverImage, &gEfiComponentName2ProtocolGuid, reinterpret_cast<VOID **>(&Name)), EFI_SUCCESS);
  CHAR16 *Text = nullptr;
  // The cast is there because the protocol takes a non-const CHAR8 pointer. One known and one
  // unknown language show that the driver looks at the code and does not hand out its English name
  // for whatever is asked.
  EXPECT_EQ(Name->GetDriverName(Name, const_cast<CHAR8 *>("en"), &Text), EFI_SUCCESS);
  EXPECT_EQ(Name->GetDriverName(Name, const_cast<CHAR8 *>("fr"), &Text), EFI_UNSUPPORTED);
}

TEST_F(Udp4Test, ConfigureGetModeDataReconfigureAndReset) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA Mode;
  EFI_IP4_MODE_DATA Ip;
  // An unconfigured child refuses these calls with EFI_NOT_STARTED. The refused receive leaves Rx
  // free, which is why the same token can be posted later in this test.
  EXPECT_EQ(Udp->GetModeData(Udp, &Mode, &Ip, nullptr, nullptr), EFI_NOT_STARTED);
  Token Rx;
  EXPECT_EQ(Udp->Receive(Udp, &Rx.T), EFI_NOT_STARTED);
  EXPECT_EQ(Udp->Poll(Udp), EFI_NOT_STARTED);

  // Station port 0 asks the driver to pick an ephemeral port. The configuration in C keeps the 0,
  // so the number chosen has to be read back through GetModeData.
  EFI_UDP4_CONFIG_DATA C = Station(0);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  ASSERT_EQ(Udp->GetModeData(Udp, &Mode, &Ip, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_GE(Mode.StationPort, PcdUdp4EphemeralFirst);
  EXPECT_TRUE(Ip.IsConfigured);
  EXPECT_EQ(Ip.ConfigData.DefaultProtocol, 17);
  EXPECT_EQ(memcmp(&Ip.ConfigData.StationAddress, "\x0a\x00\x00\x02", 4), 0);
  UINT16 Port = Mode.StationPort;

  // Settings that leave the access point alone change in place; the
  // access point itself needs a reset first.
  C.TimeToLive = 9;
  C.RemoteAddress = V4("10.0.0.9");
  C.RemotePort = 4000;
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  ASSERT_EQ(Udp->GetModeData(Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  // C still says port 0 in the second Configure. For a configured child that means the port it
  // has; picking a fresh one would break a conversation under way.
  EXPECT_EQ(Mode.StationPort, Port);
  EXPECT_EQ(Mode.TimeToLive, 9);
  EXPECT_EQ(Mode.RemotePort, 4000);
  Token Tx;
  Tx.SetTransmit(Pattern(5));
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
  Run(20);
  auto Got = PeerGot();
  ASSERT_EQ(Got.size(), 1u);
  // The new TTL and remote port have to show up on the wire as well as in the mode data. The token
  // names no session, so its destination comes from the settings just changed.
  EXPECT_EQ(Got[0].Ttl, 9);
  EXPECT_EQ(Got[0].SrcPort(), Port);
  EXPECT_EQ(Got[0].DstPort(), 4000);

  // Two access point changes are tried one at a time. The port goes back to 0 before
  // AcceptBroadcast is set, so the second refusal can come from the broadcast flag alone.
  C.StationPort = 1234;
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_ALREADY_STARTED);
  C.StationPort = 0;
  C.AcceptBroadcast = TRUE;
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_ALREADY_STARTED);

  // A receive is left pending on purpose: resetting the child must end it with EFI_ABORTED and
  // signal its event exactly once. A token left behind would keep its caller waiting for a child
  // that no longer listens.
  ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
  EXPECT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  Run(1);
  EXPECT_EQ(Rx.T.Status, EFI_ABORTED);
  EXPECT_EQ(Rx.Signals, 1);
  EXPECT_EQ(Udp->GetModeData(Udp, &Mode, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  // After the reset the child accepts what it refused before: a fixed port together with
  // AcceptBroadcast, which is still set in C.
  C.StationPort = 1234;
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
}

TEST_F(Udp4Test, ConfigurationsRefused) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  struct Case {
    const char *What;
    void (*Change)(EFI_UDP4_CONFIG_DATA &);
    EFI_STATUS Expected;
  } Cases[] = {
      {"multicast remote", [](EFI_UDP4_CONFIG_DATA &C) { C.RemoteAddress = V4("224.0.0.1"); }, EFI_INVALID_PARAMETER},
      {"broadcast remote", [](EFI_UDP4_CONFIG_DATA &C) { C.RemoteAddress = V4("255.255.255.255"); }, EFI_INVALID_PARAMETER},
      {"station is the subnet", [](EFI_UDP4_CONFIG_DATA &C) { C.StationAddress = V4("10.0.0.0"); }, EFI_INVALID_PARAMETER},
      {"mask with holes", [](EFI_UDP4_CONFIG_DATA &C) { C.SubnetMask = V4("255.0.255.0"); }, EFI_INVALID_PARAMETER},
  };
  for (const Case &K : Cases) {
    // A fresh configuration is built for each case, so one bad setting cannot hide behind another.
    // The child is the same throughout, and a refusal must leave it unconfigured for the next
    // round.
    EFI_UDP4_CONFIG_DATA C = Station(70);
    K.Change(C);
    EXPECT_EQ(Udp->Configure(Udp, &C), K.Expected) << K.What;
    EXPECT_FALSE(Instance(Udp)->Configured) << K.What;
  }
  EXPECT_EQ(Udp->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Udp4Test, PortsFixedEphemeralAndShared) {
  EFI_UDP4_PROTOCOL *A = NewChild(), *B = NewChild(), *C = NewChild();
  EFI_UDP4_CONFIG_DATA Fixed = Station(69);
  ASSERT_EQ(A->Configure(A, &Fixed), EFI_SUCCESS);
  EXPECT_EQ(B->Configure(B, &Fixed), EFI_ACCESS_DENIED);
  EFI_UDP4_CONFIG_DATA Shared = Fixed;
  Shared.AllowDuplicatePort = TRUE;
  EXPECT_EQ(B->Configure(B, &Shared), EFI_ACCESS_DENIED);  // the first one did not agree to share
  // A gives the port up and takes it again with AllowDuplicatePort. Now both children agree to
  // share, and B's request, refused a moment ago, goes through unchanged.
  ASSERT_EQ(A->Configure(A, nullptr), EFI_SUCCESS);
  ASSERT_EQ(A->Configure(A, &Shared), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &Shared), EFI_SUCCESS);

  // Both sharers get their own copy of a datagram to the port.
  Token RxA, RxB;
  ASSERT_EQ(A->Receive(A, &RxA.T), EFI_SUCCESS);
  ASSERT_EQ(B->Receive(B, &RxB.T), EFI_SUCCESS);
  UdpFields F;
  F.DstPort = 69;
  PeerSendsUdp(F, Pattern(33));
  EXPECT_EQ(RxA.T.Status, EFI_SUCCESS);
  EXPECT_EQ(RxB.T.Status, EFI_SUCCESS);
  EXPECT_EQ(RxA.Received(), Pattern(33));
  EXPECT_EQ(RxB.Received(), Pattern(33));
  // Each sharer holds a receive structure of its own and recycles it separately; giving back A's
  // copy does not release B's.
  RxA.Recycle();
  RxB.Recycle();

  // The same port on another address (an interface of its own) is free.
  EFI_UDP4_PROTOCOL *D = NewChild();
  EFI_UDP4_CONFIG_DATA Elsewhere = Station(69);
  // Port 69 is still shared by A and B on the fixture's usual station address. Ports are therefore
  // told apart by address and number together, and D needs no AllowDuplicatePort here.
  Elsewhere.StationAddress = V4("10.1.0.2");
  EXPECT_EQ(D->Configure(D, &Elsewhere), EFI_SUCCESS);

  // Ephemeral ports never collide with ports in use.
  EFI_UDP4_CONFIG_DATA Any = Station(0);
  ASSERT_EQ(C->Configure(C, &Any), EFI_SUCCESS);
  EFI_UDP4_CONFIG_DATA Mode;
  ASSERT_EQ(C->GetModeData(C, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_NE(Mode.StationPort, 69);
  EXPECT_GE(Mode.StationPort, PcdUdp4EphemeralFirst);
}

TEST_F(Udp4Test, TransmitBuildsTheDatagram) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(1500, "10.0.0.9", 6000);
  C.TypeOfService = 0x10;
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);

  // Odd fragment lengths keep the checksum right across fragment edges.
  for (size_t Pieces : {1, 3, 7}) {
    Token Tx;
    // The checksum adds up 16-bit words, so a fragment of odd length leaves half a word that must
    // pair with the first byte of the next one. As 101 is odd, every split has at least one odd
    // fragment. The piece count also seeds the pattern, so the three datagrams differ.
    Tx.SetTransmit(Pattern(101, uint8_t(Pieces)), Pieces);
    ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
    Run(20);
    EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
    EXPECT_EQ(Tx.Signals, 1);
    auto Got = PeerGot();
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Src, kLocal);
    EXPECT_EQ(Got[0].Dst, kPeer);
    EXPECT_EQ(Got[0].Tos, 0x10);
    EXPECT_EQ(Got[0].SrcPort(), 1500);
    EXPECT_EQ(Got[0].DstPort(), 6000);
    // In UDP over IPv4 a checksum field of 0 means that none was computed. A non-zero field shows
    // that the driver filled it in, and the next check shows that the value is right.
    EXPECT_NE(Got[0].Checksum(), 0);
    EXPECT_TRUE(Got[0].UdpChecksumHolds());
    EXPECT_EQ(Got[0].UdpData(), Pattern(101, uint8_t(Pieces)));
  }

  // A session overrides the configured ends; a gateway sends an
  // off-link destination through it.
  EFI_UDP4_SESSION_DATA Session = {};
  // The source address in the session stays zero, so the station address is used while source port
  // 999 replaces 1500 for this one datagram. The child's own settings stay as they were, as the
  // next transmit relies on them.
  Session.DestinationAddress = V4("192.168.7.7");
  Session.DestinationPort = 53;
  Session.SourcePort = 999;
  EFI_IPv4_ADDRESS Gateway = V4("10.0.0.9");
  Token Tx;
  Tx.SetTransmit(Pattern(10), 1, &Session, &Gateway);
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
  Run(20);
  EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
  auto Got = PeerGot();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Dst, Addr("192.168.7.7"));
  EXPECT_EQ(Got[0].SrcPort(), 999);
  EXPECT_EQ(Got[0].DstPort(), 53);
  EXPECT_TRUE(Got[0].UdpChecksumHolds());

  // 8000 bytes go out in fragments and come together whole.
  Token Big;
  Big.SetTransmit(Pattern(8000), 2);
  ASSERT_EQ(Udp->Transmit(Udp, &Big.T), EFI_SUCCESS);
  Run(20);
  Got = PeerGot();
  ASSERT_EQ(Got.size(), 1u);
  // With the UDP header there are 8008 bytes to carry. At 1480 per frame, five frames hold 7400
  // and a sixth takes the last 608, hence more than five.
  EXPECT_GT(Got[0].Frames, 5u);
  EXPECT_EQ(Got[0].UdpData(), Pattern(8000));
  EXPECT_TRUE(Got[0].UdpChecksumHolds());
}

TEST_F(Udp4Test, TransmitsRefused) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(1500);  // no remote end
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  // The child has no remote end, so a transmit needs this session to be valid at all. The cases
  // below start from it and spoil one thing each.
  EFI_UDP4_SESSION_DATA ToPeer = {};
  ToPeer.DestinationAddress = V4("10.0.0.9");
  ToPeer.DestinationPort = 7;
  struct Case {
    const char *What;
    void (*Change)(Token &);
    EFI_STATUS Expected;
  } Cases[] = {
      {"no destination", [](Token &T) { T.Tx()->UdpSessionData = nullptr; }, EFI_INVALID_PARAMETER},
      {"no destination port", [](Token &T) { T.SessionData.DestinationPort = 0; }, EFI_INVALID_PARAMETER},
      {"length not the sum", [](Token &T) { T.Tx()->DataLength++; }, EFI_INVALID_PARAMETER},
      {"empty fragment", [](Token &T) { T.Tx()->FragmentTable[0].FragmentLength = 0; }, EFI_INVALID_PARAMETER},
      {"no fragments", [](Token &T) { T.Tx()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"null buffer", [](Token &T) { T.Tx()->FragmentTable[1].FragmentBuffer = nullptr; }, EFI_INVALID_PARAMETER},
      {"foreign source", [](Token &T) { T.SessionData.SourceAddress = V4("10.0.0.3"); }, EFI_INVALID_PARAMETER},
      {"multicast gateway", [](Token &T) { T.Tx()->GatewayAddress = &T.GatewayData; T.GatewayData = V4("224.1.1.1"); },
       EFI_INVALID_PARAMETER},
      {"no data", [](Token &T) { T.T.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"no event", [](Token &T) { T.T.Event = nullptr; }, EFI_INVALID_PARAMETER},
  };
  for (const Case &K : Cases) {
    Token Tx;
    // Two fragments are needed because the null buffer case spoils the second entry of the table.
    // It checks that the driver looks beyond the first fragment.
    Tx.SetTransmit(Pattern(20), 2, &ToPeer);
    K.Change(Tx);
    // One case clears the event in the token. The handle is kept aside and put back after the
    // call, so the token owns its event again whatever the case changed.
    EFI_EVENT Event = Tx.T.Event;
    EXPECT_EQ(Udp->Transmit(Udp, &Tx.T), K.Expected) << K.What;
    Tx.T.Event = Event;
  }
  Token Huge;
  // 65507 is the most that fits an IPv4 packet: 65535 less 20 bytes of IP header and 8 of UDP
  // header. One byte more has a status of its own, EFI_BAD_BUFFER_SIZE, so callers can tell it
  // from a malformed token.
  Bytes Big(UDP4_MAX_PAYLOAD + 1);
  Huge.SetTransmit(Big, 1, &ToPeer);
  EXPECT_EQ(Udp->Transmit(Udp, &Huge.T), EFI_BAD_BUFFER_SIZE);

  // A token that is pending cannot be given again.
  Token Tx;
  Tx.SetTransmit(Pattern(20), 1, &ToPeer);
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
  EXPECT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_ACCESS_DENIED);
  // The pending check covers both directions: a token out for transmit is refused for receive too.
  // Otherwise two operations would write the same Status and signal the same event.
  EXPECT_EQ(Udp->Receive(Udp, &Tx.T), EFI_ACCESS_DENIED);
  Run(20);
  EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
  // One datagram at the peer shows that the refused second call sent nothing.
  EXPECT_EQ(PeerGot().size(), 1u);
}

TEST_F(Udp4Test, ReceiveQueuesInOrderAndTimesOut) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7);
  C.ReceiveTimeout = 500000;  // half a second
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  UdpFields F;
  // No receive token is posted yet, so the datagrams wait in the child's queue. Port, length and
  // contents all depend on the seed (5000 with 40 bytes, 5001 with 41, 5002 with 42), so a wrong
  // order or mixed up data shows at once.
  for (uint8_t Seed = 0; Seed < 3; Seed++) {
    F.SrcPort = uint16_t(5000 + Seed);
    PeerSendsUdp(F, Pattern(40 + Seed, Seed));
  }
  for (uint8_t Seed = 0; Seed < 3; Seed++) {
    Token Rx;
    ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
    Run(1);
    ASSERT_EQ(Rx.T.Status, EFI_SUCCESS);
    EXPECT_EQ(Rx.Received(), Pattern(40 + Seed, Seed));
    const EFI_UDP4_RECEIVE_DATA *Data = Rx.T.Packet.RxData;
    EXPECT_EQ(Data->DataLength, 40u + Seed);
    EXPECT_EQ(Data->UdpSession.SourcePort, 5000 + Seed);
    EXPECT_EQ(Data->UdpSession.DestinationPort, 7);
    // Addresses in the session data are in network byte order, so they are compared as raw bytes:
    // 0a 00 00 09 is 10.0.0.9.
    EXPECT_EQ(memcmp(&Data->UdpSession.SourceAddress, "\x0a\x00\x00\x09", 4), 0);
    EXPECT_EQ(memcmp(&Data->UdpSession.DestinationAddress, "\x0a\x00\x00\x02", 4), 0);
    Rx.Recycle();
  }
  // Nobody takes this one within the time-out: it is dropped.
  PeerSendsUdp(F, Pattern(10));
  // ReceivedCount is the number of datagrams queued in the child and not yet taken by a token. It
  // is back at 1 because the three before it were handed over.
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 1u);
  // Run counts in milliseconds and ReceiveTimeout in microseconds: 600 ms is safely past the
  // 500000 microseconds configured above.
  Run(600);
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 0u);
  Token Rx;
  // The token finds the queue empty and stays pending. It is not cancelled, because the large
  // datagram below is meant to complete it.
  ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
  Run(10);
  EXPECT_EQ(Rx.T.Status, EFI_NOT_READY);
  // A datagram of 65507 bytes (45 fragments) arrives whole.
  Bytes Whole = BuildUdp(F, Pattern(UDP4_MAX_PAYLOAD));
  // The UDP datagram is 65515 bytes with its header. Steps of 1480 give 44 full pieces up to
  // offset 65120 and a last one of 395 bytes. 1480 is a multiple of 8, which fragment offsets
  // require.
  for (size_t Offset = 0; Offset < Whole.size(); Offset += 1480) {
    Bytes Piece(Whole.begin() + Offset, Whole.begin() + std::min(Whole.size(), Offset + 1480));
    bool More = Offset + 1480 < Whole.size();
    // The shared identification 777 ties the pieces together for reassembly. The offset field
    // counts units of 8 bytes, so the second piece carries 1480 / 8 = 185, and 0x2000 is the
    // more-fragments flag, clear on the last piece alone.
    Peer->SendEthernet(Nic->CurrentMac(), 0x0800,
                       BuildIpv4(kPeer, kLocal, 17, Piece, 777, uint16_t((More ? 0x2000 : 0) | (Offset / 8))));
  }
  Run(50);
  ASSERT_EQ(Rx.T.Status, EFI_SUCCESS);
  EXPECT_EQ(Rx.T.Packet.RxData->DataLength, UDP4_MAX_PAYLOAD);
  EXPECT_EQ(Rx.Received(), Pattern(UDP4_MAX_PAYLOAD));
  Rx.Recycle();
}

// What reaches a child on port 7 tied to no remote end: bad datagrams are
// dropped; the ones for nobody are answered with port unreachable when
// they were unicast and sound.
TEST_F(Udp4Test, ReceiveFilterAndBadInput) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  // The controller has its address already: the service listens for
  // datagrams nobody takes without a default-address child.
  EXPECT_TRUE(Service()->ListenerConfigured);
  struct Case {
    const char *What;
    UdpFields F;
    // Passed on to PeerSendsUdp, and set for the multicast case as well as for the two broadcasts.
    bool Broadcast;
    bool Delivered;
    // Expected just for a sound unicast datagram to a port without a taker. Damaged datagrams,
    // broadcasts and multicasts must stay unanswered, since an error sent for a broadcast could
    // come from every host on the link at once.
    bool Unreachable;
  } Cases[] = {
      {"sound", {}, false, true, false},
      {"no checksum", {.NoChecksum = true}, false, true, false},
      {"wrong checksum", {.BadChecksum = true}, false, false, false},
      {"length says longer", {.LengthDelta = 1}, false, false, false},
      {"length says shorter", {.LengthDelta = -1}, false, false, false},
      {"length below the header", {.LengthDelta = -20}, false, false, false},
      {"other port", {.DstPort = 8}, false, false, true},
      {"broadcast, not accepted", {.Dst = 0xFFFFFFFF}, true, false, false},
      {"subnet broadcast, not accepted", {.Dst = 0x0A0000FF}, true, false, false},
      {"multicast, no group", {.Dst = 0xEF010203}, true, false, false},
  };
  for (Case &K : Cases) {
    K.F.Dst = K.F.Dst == 0 ? kLocal : K.F.Dst;
    Token Rx;
    ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
    PeerSendsUdp(K.F, Pattern(21), K.Broadcast);
    EXPECT_EQ(Rx.T.Status == EFI_SUCCESS, K.Delivered) << K.What;
    if (Rx.T.Status == EFI_SUCCESS) {
      EXPECT_EQ(Rx.Received(), Pattern(21)) << K.What;
      Rx.Recycle();
    } else {
      // EFI_SUCCESS from Cancel also proves that the token was still pending, so the dropped
      // datagram did not end it with an error. It clears the way for the next round's token as
      // well.
      EXPECT_EQ(Udp->Cancel(Udp, &Rx.T), EFI_SUCCESS);
    }
    auto Got = PeerGot();
    bool Unreachable = false;
    for (const PeerDatagram &G : Got) {
      // Protocol 1 is ICMP, and type 3 with code 3 is port unreachable. The size asks for the
      // 8-byte ICMP header, the quoted 20-byte IP header and the first 8 bytes behind it, so the
      // reads below stay inside the payload.
      if (G.Protocol == 1 && G.Payload.size() >= 8 + 20 + 8 && G.Payload[0] == 3 && G.Payload[1] == 3) {
        Unreachable = true;
        // A checksum taken over a message that includes its own correct checksum field comes out
        // as 0.
        EXPECT_EQ(InetChecksum(G.Payload.data(), G.Payload.size()), 0) << K.What;
        EXPECT_EQ(G.Payload[8 + 9], 17) << K.What;  // quotes the datagram's header
        // The quoted UDP header starts at 8 + 20 = 28, and its destination port is the big-endian
        // pair at 30 and 31. For the case sent to port 8 these bytes are 00 08.
        EXPECT_EQ(uint16_t(G.Payload[8 + 20 + 2] << 8 | G.Payload[8 + 20 + 3]), K.F.DstPort) << K.What;
      }
    }
    EXPECT_EQ(Unreachable, K.Unreachable) << K.What;
    // A rejected datagram must not linger in the queue either, or the next case's token would be
    // completed by this one's data.
    EXPECT_EQ(Instance(Udp)->ReceivedCount, 0u) << K.What;
  }

  // Broadcasts reach a child that accepts them; AcceptAnyPort takes any port.
  ASSERT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  // AcceptBroadcast belongs to the access point and cannot change on a configured child, hence the
  // reset just before.
  C.AcceptBroadcast = TRUE;
  C.AcceptAnyPort = TRUE;
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  for (UdpFields F : {UdpFields{.Dst = 0xFFFFFFFF, .DstPort = 7}, UdpFields{.Dst = 0x0A0000FF, .DstPort = 4444},
                      UdpFields{.Dst = kLocal, .DstPort = 4445}}) {
    Token Rx;
    ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
    PeerSendsUdp(F, Pattern(5), F.Dst != kLocal);
    ASSERT_EQ(Rx.T.Status, EFI_SUCCESS) << F.Dst << ":" << F.DstPort;
    // With AcceptAnyPort the configured port 7 no longer says where a datagram was going, so the
    // caller depends on the session data: 4444 and 4445 must come back as sent.
    EXPECT_EQ(Rx.T.Packet.RxData->UdpSession.DestinationPort, F.DstPort);
    Rx.Recycle();
  }
}

TEST_F(Udp4Test, RemoteEndFiltersWhatArrives) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7, "10.0.0.9", 5000);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  UdpFields F;
  // One half of the remote end is wrong at a time: first the port with the right address, then the
  // address with the right port. No token is posted, so whatever passes the filter shows in
  // ReceivedCount.
  F.SrcPort = 5001;
  PeerSendsUdp(F, Pattern(3));
  F.SrcPort = 5000;
  F.Src = Addr("10.0.0.10");
  PeerSendsUdp(F, Pattern(3));
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 0u);
  F.Src = kPeer;
  PeerSendsUdp(F, Pattern(3));
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 1u);
}

TEST_F(Udp4Test, IcmpErrorsReachTheChildTheyConcern) {
  EFI_UDP4_PROTOCOL *A = NewChild(), *B = NewChild();
  // Both children talk to the same remote address and port and differ in their own port alone,
  // 3000 against 3001. The driver therefore has to read the source port in the quoted datagram to
  // find whom an error concerns.
  EFI_UDP4_CONFIG_DATA Ca = Station(3000, "10.0.0.9", 69), Cb = Station(3001, "10.0.0.9", 69);
  ASSERT_EQ(A->Configure(A, &Ca), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &Cb), EFI_SUCCESS);
  Token RxA, RxB;
  ASSERT_EQ(A->Receive(A, &RxA.T), EFI_SUCCESS);
  ASSERT_EQ(B->Receive(B, &RxB.T), EFI_SUCCESS);
  Token Tx;
  Tx.SetTransmit(Pattern(12));
  ASSERT_EQ(A->Transmit(A, &Tx.T), EFI_SUCCESS);
  Run(20);
  auto Got = PeerGot();
  ASSERT_EQ(Got.size(), 1u);

  struct Case {
    uint8_t Type, Code;
    EFI_STATUS Expected;
  } Cases[] = {{3, 3, EFI_PORT_UNREACHABLE}, {3, 1, EFI_HOST_UNREACHABLE}, {3, 0, EFI_NETWORK_UNREACHABLE},
               {3, 2, EFI_PROTOCOL_UNREACHABLE}, {11, 0, EFI_ICMP_ERROR}};
  for (const Case &K : Cases) {
    Bytes Icmp = {K.Type, K.Code, 0, 0, 0, 0, 0, 0};
    // An ICMP error quotes the datagram that caused it. 28 bytes of the one captured from A are
    // its 20-byte IP header and the 8-byte UDP header with the ports.
    Icmp.insert(Icmp.end(), Got[0].Ip.begin(), Got[0].Ip.begin() + 28);
    // The sum is taken while the two checksum bytes are still zero and then stored high byte
    // first. Changing type, code or quote afterwards would spoil it.
    uint16_t Sum = InetChecksum(Icmp.data(), Icmp.size());
    Icmp[2] = uint8_t(Sum >> 8), Icmp[3] = uint8_t(Sum);
    // In the first round the token posted at the top is still waiting. Later rounds find it
    // completed with the previous error and must post it again, since posting a pending token is
    // refused.
    if (RxA.T.Status != EFI_NOT_READY) {
      ASSERT_EQ(A->Receive(A, &RxA.T), EFI_SUCCESS);
    }
    PeerSendsIp(kLocal, 1, Icmp);
    EXPECT_EQ(RxA.T.Status, K.Expected) << int(K.Type) << "/" << int(K.Code);
    // An error brings no datagram, so there is nothing for the caller to recycle.
    EXPECT_EQ(RxA.T.Packet.RxData, nullptr);
  }
  EXPECT_EQ(RxB.T.Status, EFI_NOT_READY);  // about another child's datagram

  // A damaged error is ignored; an error that arrives with no receive
  // waiting ends the next one.
  Bytes Icmp = {3, 3, 0, 0, 0, 0, 0, 0};
  Icmp.insert(Icmp.end(), Got[0].Ip.begin(), Got[0].Ip.begin() + 28);
  uint16_t Sum = InetChecksum(Icmp.data(), Icmp.size());
  // Flipping one bit of the low checksum byte makes the damaged copy; the right byte goes back in
  // before the second send. A's token was completed by the last case, so neither message finds a
  // receive waiting.
  Icmp[2] = uint8_t(Sum >> 8), Icmp[3] = uint8_t(Sum ^ 0x40);
  PeerSendsIp(kLocal, 1, Icmp);
  Icmp[3] = uint8_t(Sum);
  PeerSendsIp(kLocal, 1, Icmp);
  ASSERT_EQ(A->Receive(A, &RxA.T), EFI_SUCCESS);
  Run(1);
  EXPECT_EQ(RxA.T.Status, EFI_PORT_UNREACHABLE);
  // B's receive is still posted: end it while its token is in scope.
  EXPECT_EQ(B->Cancel(B, &RxB.T), EFI_SUCCESS);
  EXPECT_EQ(RxB.T.Status, EFI_ABORTED);
}

TEST_F(Udp4Test, GroupsJoinReceiveAndLeave) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_IPv4_ADDRESS Group = V4("239.1.2.3"), NotGroup = V4("10.0.0.9");
  EXPECT_EQ(Udp->Groups(Udp, TRUE, &Group), EFI_NOT_STARTED);
  EFI_UDP4_CONFIG_DATA C = Station(5353);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  EXPECT_EQ(Udp->Groups(Udp, TRUE, &NotGroup), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Udp->Groups(Udp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Udp->Groups(Udp, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Udp->Groups(Udp, TRUE, &Group), EFI_ALREADY_STARTED);
  static const host::MacAddress kGroupMac = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  UdpFields F;
  F.Dst = Addr("239.1.2.3");
  F.DstPort = 5353;
  Bytes Ip = BuildIpv4(kPeer, F.Dst, 17, BuildUdp(F, Pattern(9)), 55);
  Peer->SendEthernet(kGroupMac, 0x0800, Ip);
  Run(20);
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 1u);
  ASSERT_EQ(Udp->Groups(Udp, FALSE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Udp->Groups(Udp, FALSE, &Group), EFI_NOT_FOUND);
  // A new identification, 56 after 55, keeps this a datagram of its own to the IP layer. The count
  // must stay at 1: the first datagram still sits in the queue and this one must not join it.
  Ip = BuildIpv4(kPeer, F.Dst, 17, BuildUdp(F, Pattern(9)), 56);
  Peer->SendEthernet(kGroupMac, 0x0800, Ip);
  Run(20);
  EXPECT_EQ(Instance(Udp)->ReceivedCount, 1u);
}

// In steady state a configured child receives and sends without a pool
// allocation or an event created or closed anywhere in the stack: its
// wraps, their events and its token entries are kept and reused, also for
// a window of datagrams queued before the tokens come, and for tokens
// that are cancelled. Unconfiguring releases what was kept.
TEST_F(Udp4Test, SteadyTrafficAllocatesNothing) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7, "10.0.0.9", 5000);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  UdpFields F;
  uint8_t Seed = 0;
  Token Rx[16], Tx;
  // The seed moves on with each step, so a kept buffer that still held old data would fail the
  // comparison. 1468 bytes plus 28 of headers make 1496, which fits one Ethernet frame. An ASSERT
  // that fails in here ends the lambda, not the whole test.
  auto ReceiveOne = [&] {
    Rx[0].Signals = 0;
    ASSERT_EQ(Udp->Receive(Udp, &Rx[0].T), EFI_SUCCESS);
    PeerSendsUdp(F, Pattern(1468, ++Seed));
    Run(1);
    ASSERT_EQ(Rx[0].T.Status, EFI_SUCCESS);
    EXPECT_EQ(Rx[0].Received(), Pattern(1468, Seed));
    Rx[0].Recycle();
  };
  // The datagrams come first and the tokens after, so Receive completes a token from the queue
  // before it returns. All 16 are held together until the second loop, which makes the child keep
  // 16 wraps in use at once.
  auto ReceiveWindow = [&] {
    uint8_t Base = ++Seed;
    for (int N = 0; N < 16; N++) PeerSendsUdp(F, Pattern(1468, uint8_t(Base + N)));
    Run(1);
    for (int N = 0; N < 16; N++) {
      ASSERT_EQ(Udp->Receive(Udp, &Rx[N].T), EFI_SUCCESS);
      ASSERT_EQ(Rx[N].T.Status, EFI_SUCCESS);
    }
    for (int N = 0; N < 16; N++) {
      EXPECT_EQ(Rx[N].Received(), Pattern(1468, uint8_t(Base + N)));
      Rx[N].Recycle();
    }
  };
  auto TransmitOne = [&] {
    Tx.SetTransmit(Pattern(4, ++Seed));
    ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
    Run(20);  // the first one waits for the peer's address
    ASSERT_EQ(Tx.T.Status, EFI_SUCCESS);
    EXPECT_EQ(PeerGot().size(), 1u);
  };
  // Posting and cancelling without traffic uses a token entry but no datagram, so this step
  // watches the reuse of entries by itself.
  auto Cancelled = [&] {
    ASSERT_EQ(Udp->Receive(Udp, &Rx[1].T), EFI_SUCCESS);
    ASSERT_EQ(Udp->Cancel(Udp, &Rx[1].T), EFI_SUCCESS);
    Run(1);
  };
  // The warm-up passes MNP's window of recycled frame records (64).
  struct {
    const char *Name;
    std::function<void()> Step;
    // Rounds to run before counting starts. 80 single datagrams pass the 64 records, and so do 6
    // windows of 16, which make 96. Too few would count first-time allocations as steady ones.
    int WarmUp;
  } Cases[] = {{"one datagram", ReceiveOne, 80}, {"a window", ReceiveWindow, 6}, {"transmit", TransmitOne, 80}, {"cancelled", Cancelled, 4}};
  for (auto &K : Cases) {
    for (int N = 0; N < K.WarmUp; N++) K.Step();
    PeerGot();
    // The counters cover the whole platform and keep growing, so they are noted after the warm-up
    // and compared by difference over 20 more rounds. That brings allocations made by the drivers
    // below into the check.
    uint64_t Allocations = P.AllocationCount();
    uint64_t Created = P.ServiceCallCount("CreateEvent"), Closed = P.ServiceCallCount("CloseEvent");
    for (int N = 0; N < 20; N++) K.Step();
    EXPECT_EQ(P.AllocationCount() - Allocations, 0u) << K.Name;
    EXPECT_EQ(P.ServiceCallCount("CreateEvent") - Created, 0u) << K.Name;
    EXPECT_EQ(P.ServiceCallCount("CloseEvent") - Closed, 0u) << K.Name;
  }
  UDP4_INSTANCE *I = Instance(Udp);
  // Wraps must be on the free list now; otherwise the zero counts after the reset would prove
  // nothing. The instance belongs to the child and outlives its configuration, so the pointer
  // stays good across Configure with null.
  EXPECT_GT(I->FreeRxWrapCount, 0u);
  ASSERT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(I->FreeRxWrapCount + I->FreeTxWrapCount + I->FreeTokenEntryCount, 0u);
  EXPECT_TRUE(IsListEmpty(&I->FreeRxWraps) && IsListEmpty(&I->FreeTxWraps) && IsListEmpty(&I->FreeTokenEntries));
  // Configured again, it works as before.
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  ReceiveOne();
  TransmitOne();
}

// Datagrams that wait on the IPv4 child complete the child's IPv4 token
// as soon as it is posted again from its notification; on firmware that
// drops a signal given inside the event's own notification (U-Boot), each
// of a burst still reaches its receive token.
TEST_F(Udp4Test, ABurstArrivesWhereASignalInsideItsNotificationIsLost) {
  // Switched on before Configure, so the events of the IPv4 tokens behave this way from their
  // first use. It is a setting of the platform, not of the child, and is put back at the end.
  P.SetLateSignalReset(true);
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7, "10.0.0.9", 5000);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  UdpFields F;
  Token Rx[8];
  for (Token &T : Rx) ASSERT_EQ(Udp->Receive(Udp, &T.T), EFI_SUCCESS);
  for (uint8_t N = 0; N < 8; N++) {
    Bytes Ip = BuildIpv4(kPeer, kLocal, 17, BuildUdp(F, Pattern(1000, N)), uint16_t(4000 + N));
    // The frames go straight to the wire with no time run between them, so later ones are already
    // waiting when the first is handled. Sending them through PeerSendsUdp would deal with them
    // one by one and miss the case. Separate identifications keep the eight apart.
    Peer->SendEthernet(Nic->CurrentMac(), 0x0800, Ip);
  }
  Run(20);
  for (uint8_t N = 0; N < 8; N++) {
    ASSERT_EQ(Rx[N].T.Status, EFI_SUCCESS) << int(N);
    EXPECT_EQ(Rx[N].Received(), Pattern(1000, N));
    Rx[N].Recycle();
  }
  P.SetLateSignalReset(false);
}

TEST_F(Udp4Test, CancelAndPoll) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7, "10.0.0.9", 7);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  Token Rx1, Rx2, Stray;
  ASSERT_EQ(Udp->Receive(Udp, &Rx1.T), EFI_SUCCESS);
  ASSERT_EQ(Udp->Receive(Udp, &Rx2.T), EFI_SUCCESS);
  // Stray was never posted, and Rx1 is no longer pending when it is cancelled a second time: both
  // give EFI_NOT_FOUND. Cancel with null ends whatever is still pending, here Rx2.
  EXPECT_EQ(Udp->Cancel(Udp, &Stray.T), EFI_NOT_FOUND);
  EXPECT_EQ(Udp->Cancel(Udp, &Rx1.T), EFI_SUCCESS);
  EXPECT_EQ(Rx1.T.Status, EFI_ABORTED);
  EXPECT_EQ(Udp->Cancel(Udp, &Rx1.T), EFI_NOT_FOUND);
  EXPECT_EQ(Udp->Cancel(Udp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Rx2.T.Status, EFI_ABORTED);
  Run(1);
  // Cancel sets the status at once, but the signals are counted after time has run. Two in total
  // means that each token was signalled and the repeated Cancel added nothing.
  EXPECT_EQ(Rx1.Signals + Rx2.Signals, 2);
  EFI_STATUS Status = Udp->Poll(Udp);
  // Nothing was sent to the child, so Poll may report that it found no work; both answers are
  // right here.
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
}

TEST_F(Udp4Test, PromiscuousTakesAnotherHostsDatagrams) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7);
  C.AcceptPromiscuous = TRUE;
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  // To another host's address and MAC, on a port nobody has.
  static const host::MacAddress kOther = {0x02, 0, 0, 0, 0, 0x77};
  UdpFields F;
  F.Dst = Addr("10.0.0.77");
  F.DstPort = 4321;
  // The frame carries neither this NIC's MAC nor its IP address, so it arrives only if the
  // promiscuous setting is passed down through the layers below. It is queued first and the token
  // picks it up afterwards.
  Peer->SendEthernet(kOther, 0x0800, BuildIpv4(kPeer, F.Dst, 17, BuildUdp(F, Pattern(30)), 4242));
  Run(20);
  Token Rx;
  ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
  Run(1);
  ASSERT_EQ(Rx.T.Status, EFI_SUCCESS);
  EXPECT_EQ(Rx.T.Packet.RxData->UdpSession.DestinationPort, 4321);
  EXPECT_EQ(memcmp(&Rx.T.Packet.RxData->UdpSession.DestinationAddress, "\x0a\x00\x00\x4d", 4), 0);
  Rx.Recycle();
}

TEST_F(Udp4Test, RoutesSendOffLinkThroughTheGateway) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_IPv4_ADDRESS Net = V4("192.168.9.0"), Mask = V4("255.255.255.0"), Gateway = V4("10.0.0.9");
  EXPECT_EQ(Udp->Routes(Udp, FALSE, &Net, &Mask, &Gateway), EFI_NOT_STARTED);
  EFI_UDP4_CONFIG_DATA C = Station(1500, "192.168.9.5", 53);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  EXPECT_EQ(Udp->Routes(Udp, FALSE, nullptr, &Mask, &Gateway), EFI_INVALID_PARAMETER);
  // FALSE adds the route and TRUE, further down, deletes it, so the two calls need the same
  // subnet, mask and gateway.
  ASSERT_EQ(Udp->Routes(Udp, FALSE, &Net, &Mask, &Gateway), EFI_SUCCESS);
  Token Tx;
  Tx.SetTransmit(Pattern(10));
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
  Run(30);
  EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
  auto Got = PeerGot();
  ASSERT_EQ(Got.size(), 1u);  // the peer is the gateway: the frame came to its MAC
  EXPECT_EQ(Got[0].Dst, Addr("192.168.9.5"));
  ASSERT_EQ(Udp->Routes(Udp, TRUE, &Net, &Mask, &Gateway), EFI_SUCCESS);
  Token Again;
  Again.SetTransmit(Pattern(10));
  // A missing route may show in two ways: Transmit refuses straight away, or it takes the token
  // and completes it with an error later. Either is accepted, as long as nothing reaches the peer.
  EFI_STATUS Status = Udp->Transmit(Udp, &Again.T);
  if (Status == EFI_SUCCESS) {
    Run(30);
    Status = Again.T.Status;
  }
  EXPECT_TRUE(EFI_ERROR(Status)) << "no route is left for the destination";
  EXPECT_TRUE(PeerGot().empty());
}

class Udp4DhcpTest : public Udp4Test {
 protected:
  void SetUp() override {
    // The choice has to be made before the base SetUp, which builds the network the test runs on.
    UseDhcp = true;
    Udp4Test::SetUp();
  }
};

TEST_F(Udp4DhcpTest, DefaultAddressFollowsALeaseThatArrivesLater) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7, "10.0.0.9", 9);
  C.UseDefaultAddress = TRUE;
  // EFI_NO_MAPPING is not a refusal here: the child counts as configured and waits for the
  // address. Callers that treat it as a plain failure would give up a child that is about to work.
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_NO_MAPPING);
  EXPECT_TRUE(Instance(Udp)->Configured);
  Token Tx, Rx;
  Tx.SetTransmit(Pattern(10));
  // Without an address there is no source to send from. The refused token is not kept, so it can
  // be given again once the lease is there.
  EXPECT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_NO_MAPPING);
  EXPECT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);  // accepted before the address
  EFI_UDP4_CONFIG_DATA Mode;
  // Virtual time moves in steps of one second for at most 30, and the loop ends as soon as the
  // address arrives. If it does not, the number of offers in the message tells whether the DHCP
  // server answered.
  for (int Second = 0; Second < 30 && Instance(Udp)->WaitsForAddress; Second++) {
    Run(1000);
  }
  ASSERT_FALSE(Instance(Udp)->WaitsForAddress) << Server->OffersSent() << " offers";
  ASSERT_EQ(Udp->GetModeData(Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(memcmp(&Mode.StationAddress, "\x0a\x00\x00\x64", 4), 0);  // 10.0.0.100
  EXPECT_EQ(memcmp(&Mode.SubnetMask, "\xff\xff\xff\x00", 4), 0);
  // The same configuration that gave EFI_NO_MAPPING now succeeds in place. It must not disturb the
  // receive posted earlier, which is still expected to complete below.
  EXPECT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);

  PeerGot();
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.T), EFI_SUCCESS);
  Run(50);
  EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
  auto Got = PeerGot();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Src, Addr("10.0.0.100"));
  EXPECT_TRUE(Got[0].UdpChecksumHolds());

  UdpFields F;
  F.Dst = Addr("10.0.0.100");
  // The child is tied to remote port 9, so a datagram from another source port would be filtered
  // out.
  F.SrcPort = 9;
  PeerSendsUdp(F, Pattern(17));
  ASSERT_EQ(Rx.T.Status, EFI_SUCCESS);  // the token given before the lease
  EXPECT_EQ(Rx.Received(), Pattern(17));
  Rx.Recycle();
}

TEST_F(Udp4Test, UnloadWithChildrenOpenLeavesNothing) {
  EFI_UDP4_PROTOCOL *A = NewChild(), *B = NewChild();
  NewChild();  // never configured
  EFI_UDP4_CONFIG_DATA Ca = Station(7), Cb = Station(8, "10.0.0.9", 9);
  Cb.UseDefaultAddress = TRUE;
  ASSERT_EQ(A->Configure(A, &Ca), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &Cb), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Group = V4("239.1.2.3");
  ASSERT_EQ(A->Groups(A, TRUE, &Group), EFI_SUCCESS);
  Token Rx, Tx, Held;
  // A goes through a whole receive and gives the datagram back before the unload, because one
  // still held by a caller makes the driver refuse to unload.
  ASSERT_EQ(A->Receive(A, &Held.T), EFI_SUCCESS);
  UdpFields F;
  PeerSendsUdp(F, Pattern(3));
  ASSERT_EQ(Held.T.Status, EFI_SUCCESS);
  Held.Recycle();
  UdpFields Queued;
  PeerSendsUdp(Queued, Pattern(4));  // queued, never taken
  // This token takes the 4 bytes waiting in A's queue. It is then recycled and posted once more,
  // so that A has a receive pending when the driver goes.
  ASSERT_EQ(A->Receive(A, &Rx.T), EFI_SUCCESS);
  Run(1);
  Rx.Recycle();
  ASSERT_EQ(A->Receive(A, &Rx.T), EFI_SUCCESS);
  Tx.SetTransmit(Pattern(4));
  // No time runs between this transmit and the unload, so the datagram may still be on its way.
  // The check below therefore asks just that the token has ended, be it sent or aborted.
  ASSERT_EQ(B->Transmit(B, &Tx.T), EFI_SUCCESS);
  EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
  Unloaded = true;
  Run(1);
  EXPECT_EQ(Rx.T.Status, EFI_ABORTED);
  EXPECT_NE(Tx.T.Status, EFI_NOT_READY);
  EXPECT_EQ(Binding(), nullptr);
}

TEST_F(Udp4Test, UnloadWaitsForDatagramsCallersHold) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  EFI_UDP4_CONFIG_DATA C = Station(7);
  ASSERT_EQ(Udp->Configure(Udp, &C), EFI_SUCCESS);
  Token Rx;
  ASSERT_EQ(Udp->Receive(Udp, &Rx.T), EFI_SUCCESS);
  UdpFields F;
  PeerSendsUdp(F, Pattern(64));
  ASSERT_EQ(Rx.T.Status, EFI_SUCCESS);
  // The datagram's recycle event runs the driver's code: no unload yet,
  // and the services stay as they were.
  EXPECT_EQ(P.UnloadImage(DriverImage), EFI_ACCESS_DENIED);
  EXPECT_NE(Binding(), nullptr);
  // Held across a reset and the child's destruction, it stays readable.
  ASSERT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  // The reset drops the child's own queue but not a datagram already handed out: its buffer
  // belongs to the caller until Recycle. After that the same UnloadImage call that was refused
  // above succeeds.
  EXPECT_EQ(Rx.Received(), Pattern(64));
  Rx.Recycle();
  Run(1);
  EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
  Unloaded = true;
}

TEST_F(Udp4Test, UnloadStopsTheMtftp4DriverAboveFirst) {
  EFI_HANDLE Mtftp4 = P.LoadImageFile(host::Mtftp4DriverImagePath());
  ASSERT_NE(Mtftp4, nullptr) << P.LastImageError();
  ASSERT_EQ(P.StartImage(Mtftp4), EFI_SUCCESS);
  // The MTFTPv4 driver was started after the controller had been connected, so it has to be
  // connected again for the new driver to bind on top of UDPv4.
  Nic->Connect();
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  EFI_MTFTP4_PROTOCOL *M = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&M)), EFI_SUCCESS);
  EFI_MTFTP4_CONFIG_DATA C = {};
  C.StationIp = V4("10.0.0.2");
  C.SubnetMask = V4("255.255.255.0");
  C.ServerIp = V4("10.0.0.9");
  ASSERT_EQ(M->Configure(M, &C), EFI_SUCCESS);
  // The UDP service goes with its children open: the MTFTPv4 service over
  // it is stopped first, its child with it.
  EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
  Unloaded = true;
  EXPECT_EQ(Binding(), nullptr);
  // Sb and M point into a service that has been stopped, so the test asks the NIC's handle instead
  // of calling through them.
  EXPECT_NE(gBS->HandleProtocol(Nic->Handle(), &gEfiMtftp4ServiceBindingProtocolGuid, &Interface), EFI_SUCCESS);
  // Stopping the MTFTPv4 driver on the controller leaves its image loaded; it is unloaded here by
  // itself.
  EXPECT_EQ(P.UnloadImage(Mtftp4), EFI_SUCCESS);
}

TEST_F(Udp4Test, DisconnectingTheControllerTakesTheServiceAlong) {
  EFI_UDP4_PROTOCOL *A = NewChild();
  EFI_UDP4_CONFIG_DATA Ca = Station(7);
  ASSERT_EQ(A->Configure(A, &Ca), EFI_SUCCESS);
  Token Rx;
  ASSERT_EQ(A->Receive(A, &Rx.T), EFI_SUCCESS);
  // The IPv4 driver going away first stops this one on its children.
  EXPECT_EQ(P.UnloadImage(Quorlin), EFI_SUCCESS);
  // Cleared so that the handle of an unloaded image is not used again. The UDPv4 image itself
  // stays loaded: it has lost its controller, not its code.
  Quorlin = nullptr;
  Run(1);
  EXPECT_EQ(Rx.T.Status, EFI_ABORTED);
  EXPECT_EQ(Binding(), nullptr);
}

}  // namespace
}  // namespace udp4test

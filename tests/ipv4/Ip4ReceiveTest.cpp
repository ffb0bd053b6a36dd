// The receive path: header checks, rejections and delivery filters.
#include <cstring>

#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

// Builds IPv4 frames byte by byte, hands them to the fixture's Receive, and checks what comes out:
// instance queues, drop counters, frames held from the link and the receive posted again.
// Instances are added before the frame arrives, because delivery is decided on arrival. Udp and
// IcmpError build well-formed datagrams that the tests damage or address differently. Queued
// packets keep their link frame, so a test that wants Mnp.Outstanding() at zero has to empty the
// queues first. The last test repeats the idea with thousands of randomly damaged frames.
class Ip4ReceiveTest : public Ip4Test {
 protected:
  // Payload goes straight behind the IP header without a UDP header, since delivery looks at the
  // protocol number and not at ports. Protocol stays at the IpFields default, which instances
  // configured for 17 accept.
  Bytes Udp(const Bytes &Payload, uint32_t Dst = kLocal, uint32_t Src = kPeer) {
    IpFields F;
    F.Src = Src;
    F.Dst = Dst;
    return BuildIp(F, Payload);
  }
  // An ICMP error of Type about a UDP datagram this host sent to Dst.
  Bytes IcmpError(uint8_t Type, uint8_t Code, uint32_t Fourth, uint32_t From, size_t Cut = 0,
                  uint32_t Dst = Addr("8.8.8.8")) {
    IpFields Inner;
    Inner.Src = kLocal;
    Inner.Dst = Dst;
    Bytes Embedded = BuildIp(Inner, Pattern(8));
    // Cut is taken off after BuildIp, so the embedded header still states its full length. Uncut,
    // the embedded datagram has 20 + 8 = 28 bytes; with Cut = 10, 18 remain, and with the 8-byte
    // ICMP header the message has 26, two short of the 28 an error needs.
    Embedded.resize(Embedded.size() - Cut);
    IpFields F;
    F.Src = From;
    F.Dst = kLocal;
    F.Protocol = IP4_PROTO_ICMP;
    return BuildIp(F, BuildIcmp(Type, Code, Fourth, Embedded));
  }
};

// Every frame here is dropped silently: no delivery, no reply, no change
// of state, the frame given back and the receive posted again.
TEST_F(Ip4ReceiveTest, MalformedFramesAreDroppedWithoutTrace) {
  IP4_INSTANCE *I = AddInstance(Config(17, true));
  I->ConfigData.AcceptIcmpErrors = TRUE;
  IP4_INSTANCE *Any = AddInstance(Config(0, true));
  // Between them the two instances take protocol 17, ICMP errors, broadcasts and any other
  // protocol, so a malformed frame that slipped past the checks would show up in a queue.
  Any->ConfigData.AcceptAnyProtocol = TRUE;
  // A cached decision for the redirect cases.
  IP4_RT_CACHE_ENTRY *Cached = Ip4RtLookup(I->RouteTable, Addr("8.8.8.8"), kLocal);
  ASSERT_NE(Cached, nullptr);
  ASSERT_EQ(Cached->NextHop, kRouter);
  // Gives back only the reference the lookup handed out. The table keeps the entry, and the
  // redirect cases need it: a redirect is judged against the cached next hop of the destination it
  // names.
  Ip4RtCacheEntryRelease(Cached);

  auto WithHeader = [&](std::function<void(Bytes &)> Edit, Bytes Payload = Pattern(20), IpFields F = {}) {
    if (F.Src == 0) F.Src = kPeer;
    if (F.Dst == 0) F.Dst = kLocal;
    Bytes B = BuildIp(F, Payload);
    Edit(B);
    return B;
  };
  auto Refresh = [](Bytes &B) {  // recompute the header checksum after an edit
    // The length comes from the edited IHL and is held to the frame size. With 0x4F the header
    // claims 60 bytes, but a frame of 20 + 8 bytes is summed over 28; with 0x40 the sum covers
    // nothing.
    size_t HeadLen = std::min<size_t>((B[0] & 0xF) * 4, B.size());
    // The checksum field lies inside the summed range, so it has to be zero while the sum is
    // taken.
    B[10] = B[11] = 0;
    uint16_t C = Checksum(B.data(), HeadLen);
    B[10] = uint8_t(C >> 8);
    B[11] = uint8_t(C);
  };
  // Options must come in multiples of four bytes, because the header length counts 4-byte words.
  // The result is already a list of one frame, ready to be the Frames of a case.
  auto Opt = [&](Bytes Options) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Options = std::move(Options);
    return std::vector<Bytes>{BuildIp(F, Pattern(16))};
  };
  // Fragmentation is the raw header field: flags combined with an offset in units of 8 bytes.
  // IP4_HEAD_MF_MASK | 2 with Len 16 therefore covers bytes 16 to 31 and promises more. Id keeps
  // the fragments of different cases from joining one datagram.
  auto Frag = [&](uint16_t Fragmentation, size_t Len, uint16_t Id = 3) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Id = Id;
    F.Fragmentation = Fragmentation;
    return BuildIp(F, Pattern(Len));
  };
  // The IP header is always valid here and Payload is passed on untouched, so a wrong length or
  // checksum inside it is first noticed by the ICMP or IGMP code.
  auto Proto = [&](uint8_t Protocol, Bytes Payload, uint32_t Dst = kLocal) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = Dst;
    F.Protocol = Protocol;
    return std::vector<Bytes>{BuildIp(F, Payload)};
  };
  Bytes BadIgmp = BuildIgmp(IGMP_MEMBERSHIP_QUERY, 0, 0);
  // Spoils the IGMP checksum. The six-byte case below is cut from this same message and still has
  // to count as too short, so the length must be judged before the checksum.
  BadIgmp[2] ^= 0x55;
  Bytes ShortEcho = BuildIcmp(ICMP_ECHO_REQUEST, 0, 0, {});
  ShortEcho.resize(6);
  ShortEcho[2] = ShortEcho[3] = 0;  // checksum 0: accepted unverified, then too short

  struct Case {
    const char *Name;
    IP4_DROP_REASON Reason;  // the one counter the case must move
    // Received in order, and together they may move Reason by one and no other counter. In the
    // two-frame cases the first fragment must therefore be held without a drop, and only the
    // second is refused.
    std::vector<Bytes> Frames;
    size_t Pending = 0;      // datagrams left waiting in reassembly (cleared after the check)
  };
  // The fragment cases in numbers: offset 8191 means byte 65528, and 16 more end at 65544, past
  // 65535. For "last fragment shorter than data held", bytes 16 to 31 are waiting when a last
  // fragment claims the datagram ends at 16. For "two different last fragments", the first puts
  // the end at 16 and the second at 24. Each frame should break just the rule its Reason names, or
  // an earlier check would count it under another one.
  const std::vector<Case> Cases = {
      {"empty frame", Ip4DropTooShort, {Bytes{}}},
      {"one byte", Ip4DropTooShort, {Bytes{0x45}}},
      {"three bytes", Ip4DropTooShort, {Bytes{0x45, 0x00, 0x00}}},
      {"19 bytes", Ip4DropTooShort, {[&] { Bytes B = Udp({}); B.resize(19); return B; }()}},
      {"version 6", Ip4DropBadVersion, {WithHeader([&](Bytes &B) { B[0] = 0x65; Refresh(B); })}},
      {"version 0", Ip4DropBadVersion, {WithHeader([&](Bytes &B) { B[0] = 0x05; Refresh(B); })}},
      {"IHL 4", Ip4DropBadHeaderLength, {WithHeader([&](Bytes &B) { B[0] = 0x44; Refresh(B); })}},
      {"IHL 0", Ip4DropBadHeaderLength, {WithHeader([&](Bytes &B) { B[0] = 0x40; Refresh(B); })}},
      {"IHL beyond the frame", Ip4DropBadHeaderLength, {WithHeader([&](Bytes &B) { B[0] = 0x4F; }, {})}},
      {"IHL beyond the total length", Ip4DropBadHeaderLength, {WithHeader([&](Bytes &B) { B[0] = 0x4F; Refresh(B); }, Pattern(8))}},
      {"total length below the header", Ip4DropBadTotalLength, {WithHeader([&](Bytes &B) { B[2] = 0; B[3] = 19; Refresh(B); })}},
      {"total length beyond the frame", Ip4DropBadTotalLength, {WithHeader([&](Bytes &B) { B[2] = 0; B[3] = 100; Refresh(B); })}},
      {"bad checksum", Ip4DropBadChecksum, {WithHeader([&](Bytes &B) { B[10] ^= 0xFF; })}},
      {"for another host", Ip4DropNotForUs, {Udp(Pattern(8), Addr("10.0.0.3"))}},
      {"from a broadcast source to the limited broadcast", Ip4DropBadSource, {Udp(Pattern(8), IP4_ALLONE_ADDRESS, Addr("10.0.0.255"))}},
      {"option length 0", Ip4DropBadOptions, Opt({0x94, 0x00, 0x00, 0x00})},
      {"option length 1", Ip4DropBadOptions, Opt({0x94, 0x01, 0x00, 0x00})},
      {"option past the header", Ip4DropBadOptions, Opt({0x94, 0x08, 0x00, 0x00})},
      {"option type without a length", Ip4DropBadOptions, Opt({0x01, 0x01, 0x01, 0x94})},
      {"record route pointer out of range", Ip4DropBadOptions, Opt({0x07, 0x07, 0x0C, 0, 0, 0, 0, 0})},
      {"record route pointer unaligned", Ip4DropBadOptions, Opt({0x07, 0x07, 0x03, 0, 0, 0, 0, 0})},
      {"source route received incomplete", Ip4DropBadOptions, Opt({0x83, 0x07, 0x04, 0, 0, 0, 0, 0})},
      {"fragment end past 65535", Ip4DropTooLong, {Frag(8191, 16)}},
      {"non-last fragment not a multiple of 8", Ip4DropFragmentUnaligned, {Frag(IP4_HEAD_MF_MASK, 12)}},
      {"don't-fragment on a fragment", Ip4DropFragmentDontFragment, {Frag(IP4_HEAD_DF_MASK | IP4_HEAD_MF_MASK, 16)}},
      {"last fragment shorter than data held", Ip4DropReassemblyBadLength, {Frag(IP4_HEAD_MF_MASK | 2, 16, 4), Frag(1, 8, 4)}, 1},
      {"two different last fragments", Ip4DropReassemblyBadLength, {Frag(1, 8, 5), Frag(2, 8, 5)}, 1},
      {"ICMP shorter than 4", Ip4DropIcmpTooShort, Proto(IP4_PROTO_ICMP, {0x08, 0x00})},
      {"ICMP query shorter than 8", Ip4DropIcmpTooShort, Proto(IP4_PROTO_ICMP, ShortEcho)},
      {"ICMP bad checksum", Ip4DropIcmpBadChecksum, Proto(IP4_PROTO_ICMP, [] { Bytes B = BuildIcmp(0, 0, 1, Pattern(8)); B[9] ^= 1; return B; }())},
      {"ICMP type 17", Ip4DropIcmpBadType, Proto(IP4_PROTO_ICMP, BuildIcmp(17, 0, 0, Pattern(8)))},
      {"ICMP type 14", Ip4DropIcmpBadType, Proto(IP4_PROTO_ICMP, BuildIcmp(14, 0, 0, Pattern(8)))},
      {"ICMP error shorter than 28", Ip4DropIcmpTooShort, {IcmpError(ICMP_DEST_UNREACHABLE, 3, 0, kRouter, 10)}},
      {"IGMP shorter than 8", Ip4DropIgmpTooShort, Proto(IP4_PROTO_IGMP, Bytes(BadIgmp.begin(), BadIgmp.begin() + 6))},
      {"IGMP bad checksum", Ip4DropIgmpBadChecksum, Proto(IP4_PROTO_IGMP, BadIgmp, IP4_ALLSYSTEM_ADDRESS)},
      {"redirect from a router that is not the first hop", Ip4DropIcmpRedirectIgnored, {IcmpError(ICMP_REDIRECT, 1, Addr("10.0.0.5"), Addr("10.0.0.7"))}},
      {"redirect to an off-link gateway", Ip4DropIcmpRedirectRejected, {IcmpError(ICMP_REDIRECT, 1, Addr("192.168.9.9"), kRouter)}},
      {"redirect about a destination never cached", Ip4DropIcmpRedirectIgnored, {IcmpError(ICMP_REDIRECT, 1, Addr("10.0.0.5"), kRouter, 0, Addr("9.9.9.9"))}},
      {"echo request from a broadcast source", Ip4DropBadSource, {[&] {
         // The destination is the host's own address, so only the source is at fault. It is
         // refused by the general source check, before the echo code could count it as a refused
         // request.
         IpFields F;
         F.Src = Addr("10.0.0.255");
         F.Dst = kLocal;
         F.Protocol = IP4_PROTO_ICMP;
         return BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00010001, Pattern(8)));
       }()}},
      {"echo request from 0.0.0.0", Ip4DropIcmpEchoRefused, {[&] {
         IpFields F;
         F.Src = 0;
         F.Dst = kLocal;
         F.Protocol = IP4_PROTO_ICMP;
         return BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00010001, Pattern(8)));
       }()}},
      {"empty non-last fragment", Ip4DropFragmentEmpty, {Frag(IP4_HEAD_MF_MASK | 4, 0)}},
  };

  // Taken once, after the instances and the cached route exist, and compared after every case, so
  // a state change that one case leaves behind also shows in those that follow.
  const std::string Before = StateSnapshot();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    int PostedBefore = Mnp.Posted;
    // A copy, not a reference: the counters keep growing from case to case, and only the
    // difference to this copy belongs to the current one.
    IP4_STATS Counts = Service->Stats;
    for (const Bytes &F : C.Frames) {
      Receive(F);
    }
    for (UINT32 R = 0; R < Ip4DropReasonCount; R++) {
      EXPECT_EQ(Service->Stats.Drops[R] - Counts.Drops[R], R == C.Reason ? 1u : 0u) << mIp4DropReasonText[R];
    }
    // The fragment that disagreed with what was held waits as the start
    // of a new datagram.
    EXPECT_EQ(Service->ReassemblyTable.EntryCount, C.Pending);
    // Has to come before the checks below. A fragment still waiting is state of its own, and in
    // the Pending = 1 cases the snapshot is expected to match only once it has been removed.
    Ip4ReassemblyTableClean(&Service->ReassemblyTable);
    EXPECT_EQ(StateSnapshot(), Before);
    EXPECT_TRUE(IsListEmpty(&I->ReceivedList));
    EXPECT_TRUE(IsListEmpty(&Any->ReceivedList));
    EXPECT_EQ(Mnp.Outstanding(), 0) << "frame not given back";
    EXPECT_NE(Mnp.RxToken, nullptr) << "receive not posted again";
    // Each frame uses up one posted receive and must lead to exactly one new posting, so a
    // two-frame case raises the count by two.
    EXPECT_EQ(Mnp.Posted, PostedBefore + int(C.Frames.size()));
    EXPECT_TRUE(Mnp.Sent.empty());
  }
}

TEST_F(Ip4ReceiveTest, PaddingIsTrimmedAndAZeroChecksumAccepted) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  Bytes Frame = Udp(Pattern(20));
  // Four bytes beyond the stated total length of 20 + 20, as a link that pads short frames would
  // add. The payload delivered must still be 20 bytes long.
  Frame.insert(Frame.end(), {0, 0, 0, 0});
  Receive(Frame);
  IpFields F;
  F.Src = kPeer;
  F.Dst = kLocal;
  F.ZeroChecksum = true;
  Receive(BuildIp(F, Pattern(12, 5)));
  auto Q = Queued(I);
  ASSERT_EQ(Q.size(), 2u);
  EXPECT_EQ(Q[0], Pattern(20));
  EXPECT_EQ(Q[1], Pattern(12, 5));
  NET_BUFFER *First = RecordFromMember(I->ReceivedList.ForwardLink, &NET_BUFFER::Link);
  EXPECT_EQ(Ip4PacketHead(First)->SourceAddress, kPeer);  // header in host order, reachable through Ip
  EXPECT_EQ(Ip4PacketInfo(First)->Cast, CAST_LOCAL_HOST);
  // The queued packets still refer to the link's frames, so nothing is outstanding only after they
  // are dropped.
  DropQueued(I);
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

TEST_F(Ip4ReceiveTest, EachAcceptingInstanceGetsItsOwnReference) {
  IP4_INSTANCE *A = AddInstance(Config(17));
  IP4_INSTANCE *B = AddInstance(Config(17));
  IP4_INSTANCE *Tcp = AddInstance(Config(6));
  Receive(Udp(Pattern(30)));
  ASSERT_EQ(Queued(A).size(), 1u);
  ASSERT_EQ(Queued(B).size(), 1u);
  EXPECT_TRUE(Queued(Tcp).empty());
  NET_BUFFER *Pa = RecordFromMember(A->ReceivedList.ForwardLink, &NET_BUFFER::Link);
  NET_BUFFER *Pb = RecordFromMember(B->ReceivedList.ForwardLink, &NET_BUFFER::Link);
  // A NET_BUFFER has a single Link and can sit in one ReceivedList only, so each instance needs
  // its own. The data is not copied: both point to the same Vector, which holds the frame until
  // its last user is gone.
  EXPECT_NE(Pa, Pb);
  EXPECT_EQ(Pa->Vector, Pb->Vector);
  // The frame goes back only with the last reference.
  DropQueued(A);
  EXPECT_EQ(Mnp.Outstanding(), 1);
  DropQueued(B);
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

TEST_F(Ip4ReceiveTest, ReceiveTimeoutGivesLifetime) {
  EFI_IP4_CONFIG_DATA SendOnly = Config(17);
  // This value makes the instance receive nothing at all, in contrast to 0, which keeps packets
  // without limit.
  SendOnly.ReceiveTimeout = 0xFFFFFFFF;
  IP4_INSTANCE *Quiet = AddInstance(SendOnly);
  EFI_IP4_CONFIG_DATA Timed = Config(17);
  // The timeout is in microseconds and the lifetime in one-second ticks, rounded up: 1.5 seconds
  // give 2. The packet survives the first Tick with 1 left and is removed by the second.
  Timed.ReceiveTimeout = 1500000;
  IP4_INSTANCE *I = AddInstance(Timed);
  IP4_INSTANCE *Forever = AddInstance(Config(17));
  Receive(Udp(Pattern(8)));
  EXPECT_TRUE(Queued(Quiet).empty());
  ASSERT_EQ(Queued(I).size(), 1u);
  EXPECT_EQ(Ip4PacketInfo(RecordFromMember(I->ReceivedList.ForwardLink, &NET_BUFFER::Link))->Lifetime, 2u);
  Tick();
  EXPECT_EQ(Queued(I).size(), 1u);
  Tick();
  EXPECT_TRUE(Queued(I).empty());
  Tick(5);
  EXPECT_EQ(Queued(Forever).size(), 1u);  // 0 never expires
}

TEST_F(Ip4ReceiveTest, IcmpErrorsFollowTheProtocolTheyReportOn) {
  IP4_INSTANCE *Plain = AddInstance(Config(17));
  EFI_IP4_CONFIG_DATA WithErrors = Config(17);
  WithErrors.AcceptIcmpErrors = TRUE;
  IP4_INSTANCE *Errors = AddInstance(WithErrors);
  EFI_IP4_CONFIG_DATA TcpErrors = Config(6);
  TcpErrors.AcceptIcmpErrors = TRUE;
  IP4_INSTANCE *Tcp = AddInstance(TcpErrors);
  IP4_INSTANCE *Icmp = AddInstance(Config(IP4_PROTO_ICMP));
  // The outer protocol is ICMP, but the embedded datagram has protocol 17. Errors matches it and
  // asked for errors; Plain matches without asking, and Tcp asked but for protocol 6. Icmp gets
  // the message as ordinary traffic of its own protocol, without setting AcceptIcmpErrors.
  Receive(IcmpError(ICMP_DEST_UNREACHABLE, 3, 0, kRouter));
  EXPECT_TRUE(Queued(Plain).empty());
  EXPECT_TRUE(Queued(Tcp).empty());
  ASSERT_EQ(Queued(Errors).size(), 1u);
  ASSERT_EQ(Queued(Icmp).size(), 1u);
  NET_BUFFER *Packet = RecordFromMember(Errors->ReceivedList.ForwardLink, &NET_BUFFER::Link);
  EXPECT_EQ(Ip4PacketInfo(Packet)->Status, EFI_ICMP_ERROR);
  EXPECT_EQ(Queued(Errors)[0][0], ICMP_DEST_UNREACHABLE);
}

TEST_F(Ip4ReceiveTest, BroadcastMulticastAndPromiscuousFilters) {
  IP4_INSTANCE *Plain = AddInstance(Config(17));
  IP4_INSTANCE *Bcast = AddInstance(Config(17, true));
  Receive(Udp(Pattern(8), IP4_ALLONE_ADDRESS), true);
  Receive(Udp(Pattern(8), Addr("10.0.0.255")), true);
  EXPECT_TRUE(Queued(Plain).empty());
  EXPECT_EQ(Queued(Bcast).size(), 2u);
  DropQueued(Bcast);

  // Multicast: joined by the service for one instance only.
  ASSERT_EQ(Ip4IgmpJoin(Bcast, Addr("239.1.2.3")), EFI_SUCCESS);
  // Joining makes the service accept the group, while Groups is the instance's own filter, so both
  // are needed for delivery. Groups holds addresses in network order, whereas Ip4IgmpJoin takes
  // host order.
  Bcast->Groups = Ip4GroupArrayAppend(nullptr, 0, HTONL(Addr("239.1.2.3")));
  Bcast->GroupCount = 1;
  Receive(Udp(Pattern(8), Addr("239.1.2.3")));
  EXPECT_TRUE(Queued(Plain).empty());
  EXPECT_EQ(Queued(Bcast).size(), 1u);
  DropQueued(Bcast);
  ASSERT_EQ(Ip4IgmpLeave(Bcast, Addr("239.1.2.3")), EFI_SUCCESS);

  // Another host's unicast: only a promiscuous instance, and only while
  // the link is promiscuous.
  EFI_IP4_CONFIG_DATA PromiscuousConfig = Config(17);
  PromiscuousConfig.AcceptPromiscuous = TRUE;
  IP4_INSTANCE *Promiscuous = AddInstance(PromiscuousConfig);
  Receive(Udp(Pattern(8), Addr("10.0.0.77")));
  EXPECT_TRUE(Queued(Promiscuous).empty());
  // AcceptPromiscuous alone was not enough for the frame above. The flags of the link
  // configuration and of the interface are set directly here, without configuring the link anew.
  Service->MnpConfig.EnablePromiscuousReceive = TRUE;
  Service->DefaultInterface->PromiscuousReceive = TRUE;
  Receive(Udp(Pattern(8), Addr("10.0.0.77")));
  EXPECT_EQ(Queued(Promiscuous).size(), 1u);
  EXPECT_TRUE(Queued(Plain).empty());
  EXPECT_TRUE(Queued(Bcast).empty());
  Service->MnpConfig.EnablePromiscuousReceive = FALSE;
}

TEST_F(Ip4ReceiveTest, InterfacesOnlyOfferTheirOwnDatagrams) {
  IP4_LINK_INTERFACE *Other = AddInterface("192.168.1.1", "255.255.255.0");
  IP4_INSTANCE *OnOther = AddInstance(Config(17), Other);
  IP4_INSTANCE *OnDefault = AddInstance(Config(17));
  // Both instances accept protocol 17, so only the interface they are bound to decides: the
  // destination is the address of Other, and OnDefault must not see the datagram.
  Receive(Udp(Pattern(8), Addr("192.168.1.1"), Addr("192.168.1.9")));
  EXPECT_EQ(Queued(OnOther).size(), 1u);
  EXPECT_TRUE(Queued(OnDefault).empty());
}

TEST_F(Ip4ReceiveTest, RawInstanceGetsTheHeaderOthersDoNot) {
  EFI_IP4_CONFIG_DATA RawConfig = Config(17);
  RawConfig.RawData = TRUE;
  // Raw sits between two ordinary instances on purpose. Exposing the header to it must not change
  // what the others get, whichever of them is served first.
  IP4_INSTANCE *Before = AddInstance(Config(17));
  IP4_INSTANCE *Raw = AddInstance(RawConfig);
  IP4_INSTANCE *After = AddInstance(Config(17));
  IpFields F;
  F.Src = kPeer;
  F.Dst = kLocal;
  F.Id = 0x4242;
  // Lengthens the header to 24 bytes, so the comparison also shows that the options reach the raw
  // instance. The header is kept in host order while it is processed and must be back in network
  // order in the raw copy.
  F.Options = {0x94, 0x04, 0x00, 0x00};
  Bytes Frame = BuildIp(F, Pattern(24));
  Receive(Frame);
  ASSERT_EQ(Queued(Raw).size(), 1u);
  EXPECT_EQ(Queued(Raw)[0], Frame);  // the datagram as it was on the wire
  EXPECT_EQ(Queued(Before)[0], Pattern(24));
  EXPECT_EQ(Queued(After)[0], Pattern(24));

  // A reassembled datagram reaches the raw instance with one header for the whole.
  DropQueued(Raw);
  // A covers bytes 0 to 15 with more to follow; B starts at 2 * 8 = 16 and ends the datagram at
  // 32. B is received first, so the header handed over cannot simply be that of the first arrival.
  // The expected one has no fragment bits and a total length of 20 + 32 = 52.
  IpFields A = F;
  A.Options.clear();
  A.Id = 9;
  A.Fragmentation = IP4_HEAD_MF_MASK;
  IpFields B = A;
  B.Fragmentation = 2;
  Bytes Data = Pattern(32, 1);
  Receive(BuildIp(B, Bytes(Data.begin() + 16, Data.end())));
  Receive(BuildIp(A, Bytes(Data.begin(), Data.begin() + 16)));
  IpFields Whole = A;
  Whole.Fragmentation = 0;
  ASSERT_EQ(Queued(Raw).size(), 1u);
  EXPECT_EQ(Queued(Raw)[0], BuildIp(Whole, Data));
}

TEST_F(Ip4ReceiveTest, DestroyingServiceStopsReceiving) {
  Service->State = IP4_SERVICE_DESTROYING;
  Receive(Udp(Pattern(8)));
  // The frame that was under way is given back, but no new receive is posted once the service is
  // being destroyed.
  EXPECT_EQ(Mnp.RxToken, nullptr);
  EXPECT_EQ(Mnp.Outstanding(), 0);
  Service->State = IP4_SERVICE_CONFIGURED;
}

TEST_F(Ip4ReceiveTest, FrameThatCannotBeWrappedKeepsReceptionGoing) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  P.FailAllocation(1);  // the buffer record of the next frame
  Receive(Udp(Pattern(8)));
  EXPECT_EQ(Mnp.Outstanding(), 0);
  EXPECT_NE(Mnp.RxToken, nullptr);
  Receive(Udp(Pattern(8)));
  // Only the second frame arrives. The first is lost to the failed allocation, but it went back to
  // the link and the receive was posted again.
  EXPECT_EQ(Queued(I).size(), 1u);
}

}  // namespace
}  // namespace ip4test

namespace ip4test {
namespace {

// Valid frames of every kind, randomly damaged: whatever comes in, nothing
// is read out of bounds (under the sanitizers), every frame goes back to the
// link and reception goes on.
TEST_F(Ip4ReceiveTest, RandomlyDamagedFramesLeaveNoTrace) {
  EFI_IP4_CONFIG_DATA RawAny = Config(0, true);
  RawAny.RawData = TRUE;
  RawAny.AcceptAnyProtocol = TRUE;
  RawAny.AcceptIcmpErrors = TRUE;
  AddInstance(RawAny);
  // Hides the fixture's Udp helper inside this test, so the frames below are made with BuildIp
  // directly.
  EFI_IP4_CONFIG_DATA Udp = Config(17, true);
  Udp.AcceptIcmpErrors = TRUE;
  AddInstance(Udp);
  AddInstance(Config(IP4_PROTO_ICMP, true));

  std::vector<Bytes> Seeds;
  // F is reused and changed step by step, so each seed depends on the lines above it. Moving or
  // adding one also changes which seed a given random number picks.
  IpFields F;
  F.Src = kPeer;
  F.Dst = kLocal;
  Seeds.push_back(BuildIp(F, Pattern(40)));
  F.Options = {0x94, 0x04, 0x00, 0x00, 0x07, 0x07, 0x04, 0, 0, 0, 0, 0};
  Seeds.push_back(BuildIp(F, Pattern(24)));
  F.Options.clear();
  F.Fragmentation = IP4_HEAD_MF_MASK;
  Seeds.push_back(BuildIp(F, Pattern(32)));
  // Offset 4 * 8 = 32 continues right behind the 32 bytes of the seed before, so the two can
  // complete a datagram when both arrive intact.
  F.Fragmentation = 4;
  Seeds.push_back(BuildIp(F, Pattern(16)));
  F.Fragmentation = 0;
  F.Protocol = IP4_PROTO_ICMP;
  Seeds.push_back(BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x10001, Pattern(20))));
  IpFields Inner;
  Inner.Src = kLocal;
  Inner.Dst = Addr("8.8.8.8");
  Seeds.push_back(BuildIp(F, BuildIcmp(ICMP_DEST_UNREACHABLE, 3, 0, BuildIp(Inner, Pattern(8)))));
  Seeds.push_back(BuildIp(F, BuildIcmp(ICMP_REDIRECT, 1, kPeer, BuildIp(Inner, Pattern(8)))));
  F.Protocol = IP4_PROTO_IGMP;
  F.Dst = IP4_ALLSYSTEM_ADDRESS;
  Seeds.push_back(BuildIp(F, BuildIgmp(IGMP_MEMBERSHIP_QUERY, 0, 0)));

  uint32_t State = 0x12345678;
  auto Next = [&State] {
    // The fixed start value gives the same frames in each run of a build, so a failure can be
    // repeated. The shift drops the lowest bits, which repeat after very few steps in a generator
    // of this kind.
    State = State * 1103515245 + 12345;
    return State >> 8;
  };
  for (int Round = 0; Round < 20000; Round++) {
    Bytes B = Seeds[Next() % Seeds.size()];
    switch (Next() % 4) {
      case 0:
        // The + 1 lets the length be anything from an empty frame to the uncut one.
        B.resize(Next() % (B.size() + 1));
        break;
      case 1:
        B.insert(B.end(), Next() % 16, uint8_t(Next()));
        break;
      default:
        break;
    }
    // Overwrites up to three bytes among the first 64, where the headers are. An emptied frame is
    // skipped, as the remainder by its size would divide by zero.
    for (uint32_t K = Next() % 4; K > 0 && !B.empty(); K--) {
      B[Next() % std::min<size_t>(B.size(), 64)] = uint8_t(Next());
    }
    // Mostly with a header checksum that fits, so that the damage reaches
    // the checks behind it.
    size_t HeadLen = B.empty() ? 0 : size_t(B[0] & 0xF) * 4;
    // HeadLen of at least 20 that also fits the frame guarantees that bytes 10 and 11 exist. One
    // frame in four keeps whatever checksum the damage left.
    if (Next() % 4 != 0 && HeadLen >= 20 && HeadLen <= B.size()) {
      B[10] = B[11] = 0;
      uint16_t C = Checksum(B.data(), HeadLen);
      B[10] = uint8_t(C >> 8);
      B[11] = uint8_t(C);
    }
    Receive(B);
    // Queued packets hold their frames and replies pile up in Sent, so both are emptied from time
    // to time to limit what 20000 rounds accumulate.
    if (Round % 1000 == 999) {
      for (auto *I : Instances) {
        DropQueued(I);
      }
      Mnp.Sent.clear();
    }
  }
  for (auto *I : Instances) {
    DropQueued(I);
  }
  Tick(121);  // unfinished datagrams expire
  EXPECT_EQ(Mnp.Outstanding(), 0);
  EXPECT_NE(Mnp.RxToken, nullptr);
  // One for each round: reception did not stop at some damaged frame along the way.
  EXPECT_EQ(Mnp.Delivered, 20000);
}

}  // namespace
}  // namespace ip4test

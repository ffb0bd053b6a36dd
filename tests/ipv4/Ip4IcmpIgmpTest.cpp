// ICMP answers, redirects and delivery; IGMP membership.
#include <algorithm>
#include <cstring>

#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

class Ip4IcmpTest : public Ip4Test {
 protected:
  // IdSeq is the word after the checksum, identifier in the high half and sequence number in the
  // low: 0x12340001 is identifier 0x1234, sequence 1.
  Bytes Echo(uint32_t IdSeq, const Bytes &Data, bool ZeroChecksum = false) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Protocol = IP4_PROTO_ICMP;
    return BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, IdSeq, Data, ZeroChecksum));
  }
  // Rebuilds the expected reply from the request's values and compares the whole message, so a
  // wrong type, checksum or data byte shows up. Summing a header together with its own checksum
  // gives 0 when it is intact.
  void ExpectReply(const SentFrame &F, uint32_t IdSeq, const Bytes &Data) {
    EXPECT_EQ(F.Protocol(), IP4_PROTO_ICMP);
    EXPECT_EQ(F.Src(), kLocal);
    EXPECT_EQ(F.DstIp(), kPeer);
    EXPECT_EQ(F.Data[8], 64);
    EXPECT_EQ(Checksum(F.Data.data(), F.HeadLen()), 0);
    Bytes Icmp = F.Payload();
    EXPECT_EQ(Checksum(Icmp.data(), Icmp.size()), 0);
    EXPECT_EQ(Icmp, BuildIcmp(ICMP_ECHO_REPLY, 0, IdSeq, Data));
  }
};

TEST_F(Ip4IcmpTest, EchoRequestsAreAnswered) {
  Receive(Echo(0x12340001, Pattern(32)));
  ASSERT_EQ(Mnp.Sent.size(), 1u);
  ExpectReply(Mnp.Sent[0], 0x12340001, Pattern(32));
  EXPECT_EQ(memcmp(Mnp.Sent[0].Dst.Addr, MacOf(9).Addr, 6), 0);
  Receive(Echo(0x12340002, Pattern(5), true));  // checksum 0 is accepted unverified
  ASSERT_EQ(Mnp.Sent.size(), 2u);
  ExpectReply(Mnp.Sent[1], 0x12340002, Pattern(5));
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

// The reply's checksum is the request's updated for the type word: over
// many request checksums (end-around carries included) it must equal the
// full sum, odd lengths too.
TEST_F(Ip4IcmpTest, EchoReplyChecksumMatchesTheFullSumForEveryRequest) {
  size_t Sent = 0;
  // Makes 200 requests. The bound works with != because 600 is a multiple of the step 3. The odd
  // step also flips the parity of IdSeq each time, so data lengths 12 and 7 alternate.
  for (uint32_t IdSeq = 0xFFFF0000u; IdSeq != 0xFFFF0000u + 600; IdSeq += 3) {
    Bytes Data = Pattern(IdSeq % 2 ? 7 : 12, uint8_t(IdSeq));
    Receive(Echo(IdSeq, Data));
    ASSERT_EQ(Mnp.Sent.size(), ++Sent);
    ExpectReply(Mnp.Sent.back(), IdSeq, Data);
  }
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

// A reply that has to wait for ARP is a copy: the request's receive buffer
// goes back to the link at once.
TEST_F(Ip4IcmpTest, EchoReplyWaitingForArpHoldsNoReceiveBuffer) {
  IpFields F;
  F.Src = Addr("10.0.0.77");  // not in the ARP cache: resolution stays pending
  F.Dst = kLocal;
  F.Protocol = IP4_PROTO_ICMP;
  Receive(BuildIp(F, BuildIcmp(ICMP_ECHO_REQUEST, 0, 1, Pattern(20))));
  // Nothing has gone out yet, so the zero outstanding frames below cannot be explained by a
  // finished send.
  EXPECT_EQ(Mnp.Sent.size(), 0u);
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

TEST_F(Ip4IcmpTest, FragmentedEchoIsReassembledAndTheReplyFragmented) {
  Bytes Data = Pattern(2992, 9);
  Bytes Icmp = BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00070001, Data);  // 3000 bytes
  IpFields F;
  F.Src = kPeer;
  F.Dst = kLocal;
  F.Protocol = IP4_PROTO_ICMP;
  F.Id = 0x777;
  // Start has to be a multiple of 8, as the offset field counts 8-byte units: 2000 is stored as
  // 250 and 800 as 100. A piece that ends before the message does carries the more-fragments flag.
  // Copying F keeps the Id the same, which ties the pieces together.
  auto Piece = [&](size_t Start, size_t End) {
    IpFields G = F;
    G.Fragmentation = uint16_t((End < Icmp.size() ? IP4_HEAD_MF_MASK : 0) | (Start / 8));
    return BuildIp(G, Bytes(Icmp.begin() + Start, Icmp.begin() + End));
  };
  // Out of order and overlapping.
  Receive(Piece(2000, 3000));
  // Overlaps the first piece in bytes 2000 to 2399, and the piece that follows overlaps this one
  // in 800 to 999.
  Receive(Piece(800, 2400));
  Receive(Piece(0, 1000));
  // A 1500-byte frame has room for 1480 bytes after the 20-byte header, so 3000 bytes go out as
  // 1480, 1480 and 40.
  ASSERT_EQ(Mnp.Sent.size(), 3u);
  Bytes Joined(3000);
  for (const SentFrame &S : Mnp.Sent) {
    EXPECT_LE(S.Data.size(), 1500u);
    auto P = S.Payload();
    std::copy(P.begin(), P.end(), Joined.begin() + (S.Fragmentation() & IP4_HEAD_OFFSET_MASK) * 8);
    EXPECT_EQ(S.Id(), Mnp.Sent[0].Id());
  }
  EXPECT_EQ(Joined, BuildIcmp(ICMP_ECHO_REPLY, 0, 0x00070001, Data));
  EXPECT_EQ(Mnp.Outstanding(), 0);
}

TEST_F(Ip4IcmpTest, QueriesAndRepliesReachInstances) {
  IP4_INSTANCE *I = AddInstance(Config(IP4_PROTO_ICMP));
  IpFields F;
  F.Src = kPeer;
  F.Dst = kLocal;
  F.Protocol = IP4_PROTO_ICMP;
  Receive(BuildIp(F, BuildIcmp(ICMP_ECHO_REPLY, 0, 1, Pattern(4))));
  Receive(BuildIp(F, BuildIcmp(16, 0, 1, {})));
  // Both arrive in order, and the queued data begins with the ICMP header: its first byte is the
  // message type.
  ASSERT_EQ(Queued(I).size(), 2u);
  EXPECT_EQ(Queued(I)[1][0], 16);
  EXPECT_TRUE(Mnp.Sent.empty());
}

TEST_F(Ip4IcmpTest, RedirectFromTheFirstHopChangesTheCachedNextHop) {
  IP4_INSTANCE *I = AddInstance(Config(17));
  const uint32_t Far = Addr("8.8.8.8");
  // The lookup puts a route for this destination and source into the cache, which gives the
  // redirect something to change. The reference is dropped at once, but the entry stays cached.
  Ip4RtCacheEntryRelease(Ip4RtLookup(I->RouteTable, Far, kLocal));
  IpFields Inner;
  Inner.Src = kLocal;
  Inner.Dst = Far;
  // A redirect quotes the header and first 8 data bytes of the datagram that caused it; the quoted
  // addresses select the cache entry.
  Bytes Embedded = BuildIp(Inner, Pattern(8));
  IpFields F;
  F.Src = kRouter;
  F.Dst = kLocal;
  F.Protocol = IP4_PROTO_ICMP;
  Receive(BuildIp(F, BuildIcmp(ICMP_REDIRECT, 1, Addr("10.0.0.5"), Embedded)));
  // Finding an entry takes a reference, which is released below.
  IP4_RT_CACHE_ENTRY *E = Ip4RtCacheFind(I->RouteTable, Far, kLocal);
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->NextHop, Addr("10.0.0.5"));
  Ip4RtCacheEntryRelease(E);
  EXPECT_TRUE(Queued(I).empty());  // redirects are consumed
}

// ---- IGMP ----

class Ip4IgmpTest : public Ip4Test {
 protected:
  std::vector<SentFrame> Igmp() {
    std::vector<SentFrame> Out;
    for (auto &F : Mnp.Sent) {
      if (F.Protocol() == IP4_PROTO_IGMP) Out.push_back(F);
    }
    return Out;
  }
  // MaxResp is in tenths of a second; 0 marks a query from a version-1 router. Group 0 makes it a
  // general query.
  void Query(uint8_t MaxResp, uint32_t Group) {
    IpFields F;
    F.Src = kRouter;
    F.Dst = IP4_ALLSYSTEM_ADDRESS;
    F.Protocol = IP4_PROTO_IGMP;
    F.Ttl = 1;
    Receive(BuildIp(F, BuildIgmp(IGMP_MEMBERSHIP_QUERY, MaxResp, Group)));
  }
  void PeerReport(uint32_t Group) {
    IpFields F;
    F.Src = kPeer;
    F.Dst = Group;
    F.Protocol = IP4_PROTO_IGMP;
    Receive(BuildIp(F, BuildIgmp(IGMP_V2_MEMBERSHIP_REPORT, 0, Group)));
  }
  // The tests use the result without a null check, so ask for groups that are joined at that
  // moment.
  IP4_IGMP_GROUP *Group(const char *A) { return Ip4IgmpFindGroup(&Service->IgmpState, Addr(A)); }
};

TEST_F(Ip4IgmpTest, JoinReportsNowAndAgainAfterTenSeconds) {
  IP4_INSTANCE *A = AddInstance(Config(17));
  IP4_INSTANCE *B = AddInstance(Config(17));
  ASSERT_EQ(Ip4IgmpJoin(A, Addr("239.1.1.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4IgmpJoin(B, Addr("239.1.1.1")), EFI_SUCCESS);
  auto Sent = Igmp();
  // The second join found the group already present and sent no report of its own.
  ASSERT_EQ(Sent.size(), 1u);
  const SentFrame &R = Sent[0];
  EXPECT_EQ(R.DstIp(), Addr("239.1.1.1"));
  EXPECT_EQ(R.Src(), kLocal);
  EXPECT_EQ(R.Data[8], 1);  // TTL
  // The header is 24 bytes long: the router alert option follows the 20 fixed ones.
  EXPECT_EQ(Bytes(R.Data.begin() + 20, R.Data.begin() + 24), (Bytes{0x94, 0x04, 0x00, 0x00}));
  EXPECT_EQ(R.Payload(), BuildIgmp(IGMP_V2_MEMBERSHIP_REPORT, 0, Addr("239.1.1.1")));
  EXPECT_EQ(Mnp.Groups.count(0x5E010101), 1u);
  Tick(9);
  EXPECT_EQ(Igmp().size(), 1u);
  Tick();
  EXPECT_EQ(Igmp().size(), 2u);
  Tick(30);
  EXPECT_EQ(Igmp().size(), 2u);
  // The last leave sends a leave message to all routers and drops the filter.
  ASSERT_EQ(Ip4IgmpLeave(A, Addr("239.1.1.1")), EFI_SUCCESS);
  // B is still a member, so the first leave stays silent.
  EXPECT_EQ(Igmp().size(), 2u);
  ASSERT_EQ(Ip4IgmpLeave(B, Addr("239.1.1.1")), EFI_SUCCESS);
  ASSERT_EQ(Igmp().size(), 3u);
  EXPECT_EQ(Igmp()[2].DstIp(), IP4_ALLROUTER_ADDRESS);
  EXPECT_EQ(Igmp()[2].Payload()[0], IGMP_LEAVE_GROUP);
  EXPECT_EQ(Mnp.Groups.count(0x5E010101), 0u);
  EXPECT_EQ(Ip4IgmpLeave(A, Addr("239.1.1.1")), EFI_NOT_FOUND);
}

TEST_F(Ip4IgmpTest, VersionOneRouterMode) {
  IP4_INSTANCE *A = AddInstance(Config(17));
  ASSERT_EQ(Ip4IgmpJoin(A, Addr("239.2.2.2")), EFI_SUCCESS);
  // Lets the repeated report go out first, so that the delays below come from the query alone.
  Tick(10);
  Query(0, 0);
  EXPECT_EQ(Service->IgmpState.V1RouterTicks, 400);
  EXPECT_EQ(Group("239.2.2.2")->DelayTime, 10);
  EXPECT_EQ(Group("224.0.0.1")->DelayTime, 10);  // a general query includes the service's own group
  Tick(10);
  auto Sent = Igmp();
  // Two reports date from the join; at least one more answers the query.
  ASSERT_GE(Sent.size(), 3u);
  EXPECT_EQ(Sent.back().Payload()[0], IGMP_V1_MEMBERSHIP_REPORT);
  size_t Count = Igmp().size();
  ASSERT_EQ(Ip4IgmpLeave(A, Addr("239.2.2.2")), EFI_SUCCESS);
  EXPECT_EQ(Igmp().size(), Count);  // no leave message towards a version-1 router
  // Together with the 10 ticks above this makes 400, the whole version-1 period.
  Tick(390);
  EXPECT_EQ(Service->IgmpState.V1RouterTicks, 0);
}

TEST_F(Ip4IgmpTest, QueryDelaysAndOtherMembersReports) {
  IP4_INSTANCE *A = AddInstance(Config(17));
  ASSERT_EQ(Ip4IgmpJoin(A, Addr("239.3.3.3")), EFI_SUCCESS);
  ASSERT_EQ(Ip4IgmpJoin(A, Addr("239.4.4.4")), EFI_SUCCESS);
  Tick(10);  // both unsolicited reports done
  // 100 tenths are 10 seconds. A query for one group leaves the other's delay at 0.
  Query(100, Addr("239.3.3.3"));
  EXPECT_EQ(Group("239.3.3.3")->DelayTime, 10);
  EXPECT_EQ(Group("239.4.4.4")->DelayTime, 0);
  // Brings the first group's delay from 10 down to 3.
  Tick(7);
  Query(100, 0);  // a group already waiting 3 seconds keeps 3
  EXPECT_EQ(Group("239.3.3.3")->DelayTime, 3);
  EXPECT_EQ(Group("239.4.4.4")->DelayTime, 10);
  // Half a second rounds up to one tick; it also shortens the 10 seconds already running.
  Query(5, Addr("239.4.4.4"));
  EXPECT_EQ(Group("239.4.4.4")->DelayTime, 1);
  Query(100, IP4_ALLSYSTEM_ADDRESS);  // about the all-systems group: ignored
  // The 10 was set by the general query before; the ignored one has not changed it.
  EXPECT_EQ(Group("224.0.0.1")->DelayTime, 10);

  size_t Before = Igmp().size();
  // Another member's report answers for the whole group, so our pending one is cancelled and
  // ReportedByUs is cleared.
  PeerReport(Addr("239.3.3.3"));
  EXPECT_EQ(Group("239.3.3.3")->DelayTime, 0);
  EXPECT_FALSE(Group("239.3.3.3")->ReportedByUs);
  ASSERT_EQ(Ip4IgmpLeave(A, Addr("239.3.3.3")), EFI_SUCCESS);
  EXPECT_EQ(Igmp().size(), Before);  // someone else reported last: no leave message
  ASSERT_EQ(Ip4IgmpLeave(A, Addr("239.4.4.4")), EFI_SUCCESS);
}

TEST_F(Ip4IgmpTest, GroupsSharingALinkAddressKeepTheFilter) {
  IP4_INSTANCE *A = AddInstance(Config(17));
  ASSERT_EQ(Ip4IgmpJoin(A, Addr("224.1.1.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4IgmpJoin(A, Addr("225.1.1.1")), EFI_SUCCESS);  // same link address
  EXPECT_EQ(Mnp.Groups.count(0x5E010101), 1u);
  ASSERT_EQ(Ip4IgmpLeave(A, Addr("224.1.1.1")), EFI_SUCCESS);
  EXPECT_EQ(Mnp.Groups.count(0x5E010101), 1u);
  ASSERT_EQ(Ip4IgmpLeave(A, Addr("225.1.1.1")), EFI_SUCCESS);
  EXPECT_EQ(Mnp.Groups.count(0x5E010101), 0u);
}

TEST(Ip4GroupArrayTest, AppendAndRemove) {
  host::Platform P;
  // There is no fixture here, so the library tables must be set before the array functions can
  // allocate from the pool.
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  UINT32 *One = Ip4GroupArrayAppend(nullptr, 0, 1);
  // Appending returns a new array and leaves the old one to the caller, hence three separate frees
  // at the end.
  UINT32 *Two = Ip4GroupArrayAppend(One, 1, 2);
  UINT32 *Three = Ip4GroupArrayAppend(Two, 2, 3);
  EXPECT_EQ(Three[0], 1u);
  EXPECT_EQ(Three[2], 3u);
  // Removal works in place and returns the new count: 1, 2, 3 becomes 1, 3. A value that is not
  // there, like 9 below, leaves the count as it was.
  EXPECT_EQ(Ip4GroupArrayRemove(Three, 3, 2), 2u);
  EXPECT_EQ(Three[1], 3u);
  EXPECT_EQ(Ip4GroupArrayRemove(Three, 2, 9), 2u);
  FreePool(One);
  FreePool(Two);
  FreePool(Three);
}

}  // namespace
}  // namespace ip4test

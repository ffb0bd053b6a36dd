// The ARP driver on the virtual wire against scripted peers: answers for
// station addresses, requests with and without events, retries and
// time-outs, cancel, the cache members, and malformed frames.
#include <cstring>

#include "platform/drivers/LinkStats.h"
#include "tests/link/LinkFixture.h"

namespace linktest {
namespace {

using host::ArpView;

// Starts the drivers for each test and adds helpers that read back ARP traffic and hand out
// configured children. A test acts through a child or the peer and then moves virtual time in
// milliseconds with P->Advance, because answers, retries and expiry only show as that clock runs.
class ArpTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartDrivers();
  }
  // Filters the wire's whole history, so the result is cumulative from the start of the test: a
  // later count includes earlier frames, and an unchanged count proves that nothing more was sent.
  std::vector<ArpView> ArpFramesFrom(const host::MacAddress &Source) {
    std::vector<ArpView> Found;
    for (const auto &F : Wire->Sent()) {
      auto A = host::ParseArp(F);
      // The sender must match both in the ARP body and in the Ethernet source at bytes 6 to 11, so
      // a frame that merely names this MAC in its body is not counted.
      if (A && A->SenderMac == Source && std::equal(Source.begin(), Source.end(), F.begin() + 6)) {
        Found.push_back(*A);
      }
    }
    return Found;
  }
  // Creates one more child on each call and configures it with the default retry settings.
  // EntryTimeOut is in units of 100 ns. The check is an EXPECT because a gtest ASSERT cannot be
  // used in a function that returns a value.
  EFI_ARP_PROTOCOL *Station(const host::Ipv4Address &Ip = kNicIp, UINT32 EntryTimeOut = 0, EFI_HANDLE *Handle = nullptr) {
    EFI_ARP_PROTOCOL *Arp = NewArpChild(Handle);
    EXPECT_EQ(ConfigureArp(Arp, Ip, EntryTimeOut), EFI_SUCCESS);
    return Arp;
  }
};

TEST_F(ArpTest, AnswersRequestsForEveryConfiguredStation) {
  Peer->SendArpRequest(kNicIp);
  P->Advance(50);
  EXPECT_EQ(Peer->Learned(kNicIp), std::nullopt) << "answered before any station address was configured";

  Station(kNicIp);
  const host::Ipv4Address Second = {10, 0, 0, 3};
  Station(Second);
  Peer->SendArpRequest(kNicIp);
  Peer->SendArpRequest(Second);
  // No child has this address, so it is the control: the peer must not learn it.
  Peer->SendArpRequest({10, 0, 0, 4});
  P->Advance(50);
  EXPECT_EQ(Peer->Learned(kNicIp), kNicMac);
  EXPECT_EQ(Peer->Learned(Second), kNicMac);
  EXPECT_EQ(Peer->Learned({10, 0, 0, 4}), std::nullopt);
  auto Replies = ArpFramesFrom(kNicMac);
  ASSERT_EQ(Replies.size(), 2u);
  EXPECT_EQ(Replies[0].Operation, host::kArpReply);
  EXPECT_EQ(Replies[0].TargetMac, kPeerMac);
  EXPECT_EQ(Replies[0].TargetIp, kPeerIp);
}

// With a null event the caller has to poll: the first call starts the resolution and returns
// EFI_NOT_READY, and a later call reads the result out of the cache.
TEST_F(ArpTest, RequestWithoutEventFillsFromTheCacheOnceResolved) {
  EFI_ARP_PROTOCOL *Arp = Station();
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  std::memset(&Mac, 0xEE, sizeof(Mac));
  ASSERT_EQ(Arp->Request(Arp, Target.data(), nullptr, &Mac), EFI_NOT_READY);
  auto Requests = ArpFramesFrom(kNicMac);
  // Time has not moved yet, so the request must have gone out inside the Request call itself.
  // Tests that count frames or arm a drop depend on this.
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Operation, host::kArpRequest);
  EXPECT_EQ(Requests[0].SenderIp, kNicIp);
  EXPECT_EQ(Requests[0].TargetIp, kPeerIp);
  P->Advance(50);
  // Clearing the buffer makes sure that the address compared below was written by the second call.
  std::memset(&Mac, 0, sizeof(Mac));
  ASSERT_EQ(Arp->Request(Arp, Target.data(), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac.data(), 6), 0);
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 1u) << "a cached address needs no request";
}

// With an event the caller's buffer belongs to the pending request: it is cleared at once, filled
// when the reply arrives, and the event is then signalled. Mac and the event therefore have to
// outlive the wait.
TEST_F(ArpTest, RequestWithEventSignalsOnceWithTheAddress) {
  EFI_ARP_PROTOCOL *Arp = Station();
  Counter Done;
  NewCounter(Done, TPL_NOTIFY);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  std::memset(&Mac, 0xEE, sizeof(Mac));
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Done.Event, &Mac), EFI_NOT_READY);
  // The 0xEE fill shows that Request itself zeroes the address while the answer is outstanding. An
  // all-zero address is also how a failed or cancelled request ends.
  EXPECT_TRUE(std::all_of(Mac.Addr, Mac.Addr + 6, [](UINT8 B) { return B == 0; }));
  P->Advance(100);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac.data(), 6), 0);
  // A cached answer with an event signals it as well.
  Counter Again;
  NewCounter(Again);
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Again.Event, &Mac), EFI_SUCCESS);
  P->Advance(1);
  EXPECT_EQ(Again.Count, 1);
  // Five more seconds would expose a retry timer still running for the finished request, which
  // would signal the first event again.
  P->Advance(5000);
  EXPECT_EQ(Done.Count, 1);
}

// With the default settings the requests go out at 0, 1000 and 2000 ms and the wait ends at about
// 3000 ms. The event is signalled on failure too, so a waiter must look at the address to tell the
// outcomes apart.
TEST_F(ArpTest, UnansweredRequestRetriesThenSignalsWithZeroAddress) {
  EFI_ARP_PROTOCOL *Arp = Station();
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Silent = {10, 0, 0, 200};
  EFI_MAC_ADDRESS Mac;
  std::memset(&Mac, 0xEE, sizeof(Mac));
  ASSERT_EQ(Arp->Request(Arp, Silent.data(), Done.Event, &Mac), EFI_NOT_READY);
  // At 1500 ms the first retry is out but the wait is still open; the next step ends at 3500 ms,
  // past the last time-out.
  P->Advance(1500);
  EXPECT_EQ(Done.Count, 0);
  P->Advance(2000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_TRUE(std::all_of(Mac.Addr, Mac.Addr + 6, [](UINT8 B) { return B == 0; }));
  // The first request and the default two retries, a second apart.
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 3u);
  // Neither the event nor the frame count may change once the request has been given up.
  P->Advance(5000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 3u);
}

TEST_F(ArpTest, RetryCountAndTimeOutAreTheChildsOwn) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  // Four retries of 2000000 units of 100 ns mean requests at 0, 200, 400, 600 and 800 ms and the
  // end at about 1000 ms. With the defaults the wait would still be open at the 2000 ms check
  // below.
  ASSERT_EQ(ConfigureArp(Arp, kNicIp, 0, 4, 2000000 /* 0.2 s */), EFI_SUCCESS);
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Silent = {10, 0, 0, 200};
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Silent.data(), Done.Event, &Mac), EFI_NOT_READY);
  P->Advance(2000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 5u);
}

TEST_F(ArpTest, LostRequestIsRetriedAndStillResolves) {
  EFI_ARP_PROTOCOL *Arp = Station();
  // The drop has to be armed before Request, which sends at once. The filter on the NIC's address
  // keeps a frame from the peer from using up the single drop.
  Wire->DropNext(1, host::VirtualWire::From(kNicMac));
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Done.Event, &Mac), EFI_NOT_READY);
  // At 500 ms the lost request has not been repeated. The retry at 1000 ms gets through, so the
  // answer is there by 1500 ms.
  P->Advance(500);
  EXPECT_EQ(Done.Count, 0);
  P->Advance(1000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac.data(), 6), 0);
}

TEST_F(ArpTest, CancelEndsThePendingRequestAndSignals) {
  EFI_ARP_PROTOCOL *Arp = Station();
  // The peer stays silent, so only the cancel can end the wait.
  Peer->SetAnswerArp(false);
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Done.Event, &Mac), EFI_NOT_READY);
  // The pending request is named by its address and event together, the same pair that was given
  // to Request.
  ASSERT_EQ(Arp->Cancel(Arp, Target.data(), Done.Event), EFI_SUCCESS);
  P->Advance(1);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_TRUE(std::all_of(Mac.Addr, Mac.Addr + 6, [](UINT8 B) { return B == 0; }));
  // The first cancel removed the request, so the same pair is no longer found and the event is not
  // signalled a second time.
  EXPECT_EQ(Arp->Cancel(Arp, Target.data(), Done.Event), EFI_NOT_FOUND);
  P->Advance(5000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 1u) << "no retries after the cancel";
}

// Two children on one NIC wait for the same address. The second joins the resolution already under
// way, yet each keeps its own event and buffer, so one can leave without disturbing the other.
TEST_F(ArpTest, TwoWaitersForOneAddressShareOneRequest) {
  EFI_ARP_PROTOCOL *A = Station(kNicIp);
  EFI_ARP_PROTOCOL *B = Station({10, 0, 0, 3});
  Peer->SetAnswerArp(false);
  Counter Da, Db;
  NewCounter(Da);
  NewCounter(Db);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Ma, Mb;
  ASSERT_EQ(A->Request(A, Target.data(), Da.Event, &Ma), EFI_NOT_READY);
  ASSERT_EQ(B->Request(B, Target.data(), Db.Event, &Mb), EFI_NOT_READY);
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 1u);
  // Resetting one child ends its wait only.
  ASSERT_EQ(A->Configure(A, nullptr), EFI_SUCCESS);
  P->Advance(1);
  EXPECT_EQ(Da.Count, 1);
  // B goes on waiting although A, whose call put the shared request on the wire, has been reset.
  EXPECT_EQ(Db.Count, 0);
  // Automatic answers are off, so the reply is sent by hand, addressed to B's station address
  // because A no longer has one.
  Peer->SendArpReply(kNicMac, {10, 0, 0, 3});
  P->Advance(50);
  EXPECT_EQ(Db.Count, 1);
  EXPECT_EQ(std::memcmp(Mb.Addr, kPeerMac.data(), 6), 0);
}

// Addresses whose hardware address follows from the IP or from the child's own configuration
// succeed in the first call, even without an event.
TEST_F(ArpTest, SpecialAddressesResolveAtOnce) {
  EFI_ARP_PROTOCOL *Arp = Station();
  struct Case {
    host::Ipv4Address Ip;
    host::MacAddress Want;
  };
  const Case Cases[] = {
      {{255, 255, 255, 255}, host::kBroadcastMac},
      {{224, 0, 0, 22}, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x16}},
      {kNicIp, kNicMac},
  };
  for (const Case &C : Cases) {
    EFI_MAC_ADDRESS Mac = {};
    host::Ipv4Address Ip = C.Ip;
    ASSERT_EQ(Arp->Request(Arp, Ip.data(), nullptr, &Mac), EFI_SUCCESS) << host::ToString(C.Ip);
    EXPECT_EQ(std::memcmp(Mac.Addr, C.Want.data(), 6), 0) << host::ToString(C.Ip);
  }
  // Requests are sent inside the call, so the history can be checked without advancing the clock.
  EXPECT_TRUE(ArpFramesFrom(kNicMac).empty());
}

TEST_F(ArpTest, MembersCheckTheirArguments) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  host::Ipv4Address Ip = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  // Before Configure these members answer EFI_NOT_STARTED, even when their other arguments are
  // good.
  EXPECT_EQ(Arp->Request(Arp, Ip.data(), nullptr, &Mac), EFI_NOT_STARTED);
  EXPECT_EQ(Arp->Cancel(Arp, Ip.data(), nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_STARTED);
  EFI_ARP_CONFIG_DATA Bad = {};
  // The two bad configurations differ from a good one in one field each: first the IPv4 address
  // length is 0, then the length is right and the station address is missing.
  Bad.SwAddressType = 0x0800;
  Bad.SwAddressLength = 0;
  Bad.StationAddress = Ip.data();
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_INVALID_PARAMETER);
  Bad.SwAddressLength = 4;
  Bad.StationAddress = nullptr;
  EXPECT_EQ(Arp->Configure(Arp, &Bad), EFI_INVALID_PARAMETER);
  ASSERT_EQ(ConfigureArp(Arp, kNicIp), EFI_SUCCESS);
  // Repeating the same configuration is accepted, while another address on a child already
  // configured is refused and leaves the first in force.
  EXPECT_EQ(ConfigureArp(Arp, kNicIp), EFI_SUCCESS);
  EXPECT_EQ(ConfigureArp(Arp, {10, 0, 0, 3}), EFI_ACCESS_DENIED);
  EXPECT_EQ(Arp->Request(Arp, nullptr, nullptr, &Mac), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Request(Arp, Ip.data(), nullptr, nullptr), EFI_INVALID_PARAMETER);
  // An ordinary entry needs a hardware address as well, and a deny entry needs at least one of the
  // two addresses.
  EXPECT_EQ(Arp->Add(Arp, FALSE, Ip.data(), nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Add(Arp, TRUE, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  // The same call gave EFI_NOT_STARTED above; now the child is configured and simply has nothing
  // pending.
  EXPECT_EQ(Arp->Cancel(Arp, Ip.data(), nullptr), EFI_NOT_FOUND);
}

// Takes three kinds of entry through the cache: static, dynamic and deny. The steps build on each
// other, since later results depend on what expiry, Flush and Delete have already removed.
TEST_F(ArpTest, AddFindDeleteFlush) {
  EFI_ARP_PROTOCOL *Arp = Station();
  host::Ipv4Address StaticIp = {10, 0, 0, 50}, DynamicIp = {10, 0, 0, 51}, DenyIp = {10, 0, 0, 52};
  host::MacAddress StaticMac = {0x02, 0, 0, 0, 0, 0x50}, DynamicMac = {0x02, 0, 0, 0, 0, 0x51};
  // A time-out of 0 makes the entry static, which is why it outlives both the clock and Flush
  // below.
  ASSERT_EQ(Arp->Add(Arp, FALSE, StaticIp.data(), StaticMac.data(), 0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Arp->Add(Arp, FALSE, DynamicIp.data(), DynamicMac.data(), 50000000 /* 5 s */, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Arp->Add(Arp, TRUE, DenyIp.data(), nullptr, 0, FALSE), EFI_SUCCESS);
  // The address is already cached and the overwrite flag is FALSE, so the new MAC is refused and
  // the old one stays.
  EXPECT_EQ(Arp->Add(Arp, FALSE, StaticIp.data(), DynamicMac.data(), 0, FALSE), EFI_ACCESS_DENIED);

  UINT32 Length = 0, Count = 0;
  EFI_ARP_FIND_DATA *Entries = nullptr;
  // A null address matches all entries, the deny entry included, which makes three.
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  // Length is the size of one entry, not of the whole buffer: the fixed part, then 4 bytes of IPv4
  // address and 6 of MAC.
  EXPECT_EQ(Length, sizeof(EFI_ARP_FIND_DATA) + 4 + 6);
  // Find allocates the array from pool and the caller has to free it.
  Bs->FreePool(Entries);

  ASSERT_EQ(Arp->Find(Arp, TRUE, StaticIp.data(), &Length, &Count, &Entries, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_TRUE(Entries->StaticFlag);
  EXPECT_FALSE(Entries->DenyFlag);
  EXPECT_EQ(Entries->SwAddressType, 0x0800);
  // The two addresses lie directly behind the fixed part, protocol address first, so the MAC
  // starts at Tail + 4.
  const UINT8 *Tail = reinterpret_cast<const UINT8 *>(Entries + 1);
  EXPECT_EQ(std::memcmp(Tail, StaticIp.data(), 4), 0);
  EXPECT_EQ(std::memcmp(Tail + 4, StaticMac.data(), 6), 0);
  Bs->FreePool(Entries);
  // FALSE searches by hardware address. With null for the length and the entries, Find only counts
  // and allocates nothing.
  ASSERT_EQ(Arp->Find(Arp, FALSE, DynamicMac.data(), nullptr, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);

  EFI_MAC_ADDRESS Mac;
  EXPECT_EQ(Arp->Request(Arp, DenyIp.data(), nullptr, &Mac), EFI_ACCESS_DENIED);
  ASSERT_EQ(Arp->Request(Arp, StaticIp.data(), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Mac.Addr, StaticMac.data(), 6), 0);

  // The dynamic entry times out; the static one stays.
  P->Advance(6000);
  EXPECT_EQ(Arp->Find(Arp, TRUE, DynamicIp.data(), nullptr, &Count, nullptr, FALSE), EFI_NOT_FOUND);
  // The first dynamic entry has expired, so it is added again to give Flush something to remove.
  // The second Flush finds no dynamic entry left and reports that.
  ASSERT_EQ(Arp->Add(Arp, FALSE, DynamicIp.data(), DynamicMac.data(), 50000000, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Flush(Arp), EFI_SUCCESS);
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Find(Arp, TRUE, StaticIp.data(), nullptr, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, StaticIp.data()), EFI_SUCCESS);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, StaticIp.data()), EFI_NOT_FOUND);
  // The static entry is deleted and the dynamic one flushed, so the deny entry is what this delete
  // of everything still finds.
  EXPECT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, nullptr, &Count, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST_F(ArpTest, AddingAnEntryCompletesAPendingRequest) {
  EFI_ARP_PROTOCOL *Arp = Station();
  Peer->SetAnswerArp(false);
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Done.Event, &Mac), EFI_NOT_READY);
  host::MacAddress Given = {0x02, 0, 0, 0, 0, 0x33};
  // The peer is silent, so this Add alone settles the wait, and the waiter gets the address that
  // was added.
  ASSERT_EQ(Arp->Add(Arp, FALSE, Target.data(), Given.data(), 0, FALSE), EFI_SUCCESS);
  P->Advance(1);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, Given.data(), 6), 0);
}

// The peer's request for our address puts the peer into the cache. The time-out of 10000000 units
// is 1 s, so the entry is there at 50 ms and gone at 1550 ms.
TEST_F(ArpTest, LearntEntriesExpireAfterTheEntryTimeOut) {
  EFI_ARP_PROTOCOL *Arp = Station(kNicIp, 10000000 /* 1 s */);
  Peer->SendArpRequest(kNicIp);
  P->Advance(50);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Target.data(), nullptr, &Mac), EFI_SUCCESS);
  P->Advance(1500);
  EXPECT_EQ(Arp->Request(Arp, Target.data(), nullptr, &Mac), EFI_NOT_READY);
}

// Frames that must be neither learnt from nor answered.
TEST_F(ArpTest, MalformedAndHostileFramesAreIgnored) {
  EFI_ARP_PROTOCOL *Arp = Station();
  // The baseline is a well-formed request for our station; the fields not set here keep the
  // defaults of ArpView. It is sent unchanged at the end to show that it is acceptable.
  ArpView Good;
  Good.SenderMac = kPeerMac;
  Good.SenderIp = kPeerIp;
  Good.TargetIp = kNicIp;
  struct Case {
    const char *Name;
    std::vector<uint8_t> Body;
    ARP_DROP_REASON Reason;
  };
  auto Body = [](ArpView A) { return host::BuildArpBody(A); };
  // Changes one thing in a copy of the baseline, so the drop reason can be traced to that field
  // alone.
  auto With = [&](auto Change) {
    ArpView A = Good;
    Change(A);
    return Body(A);
  };
  std::vector<uint8_t> Truncated = Body(Good);
  Truncated.resize(20);
  // Six bytes keep the types and both lengths, but the operation at bytes 6 and 7 becomes 0.
  std::vector<uint8_t> Short = Body(Good);
  Short.resize(6);
  const Case Cases[] = {
      // The link pads a short frame to its minimum size with zeros: a cut
      // packet reads as one with zero addresses or operation.
      {"truncated", Truncated, ArpDropNotForUs},
      {"shorter than the header", Short, ArpDropBadOperation},
      {"hardware length 8", With([](ArpView &A) { A.HardwareLength = 8; }), ArpDropBadHardware},
      {"protocol length 0", With([](ArpView &A) { A.ProtocolLength = 0; }), ArpDropBadProtocol},
      {"protocol length 200", With([](ArpView &A) { A.ProtocolLength = 200; }), ArpDropBadProtocol},
      {"operation 3", With([](ArpView &A) { A.Operation = 3; }), ArpDropBadOperation},
      {"hardware type 6", With([](ArpView &A) { A.HardwareType = 6; }), ArpDropBadHardware},
      {"sender is broadcast", With([](ArpView &A) { A.SenderMac = host::kBroadcastMac; }), ArpDropOwnOrGroup},
      {"sender claims our address", With([](ArpView &A) { A.SenderIp = kNicIp; }), ArpDropAddressInUse},
      {"sender is us", With([](ArpView &A) { A.SenderMac = kNicMac; }), ArpDropOwnOrGroup},
      {"for another host", With([](ArpView &A) { A.TargetIp = {10, 0, 0, 77}; }), ArpDropNotForUs},
  };
  ARP_STATS_PROTOCOL *Counters = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gArpStatsProtocolGuid, reinterpret_cast<VOID **>(&Counters)),
            EFI_SUCCESS);
  // The counters only add up, so the loop takes a snapshot before and after each frame and
  // compares the difference.
  auto Stats = [&] {
    ARP_STATS S = {};
    UINTN Size = sizeof(S);
    EXPECT_EQ(Counters->GetStats(Counters, &Size, &S), EFI_SUCCESS);
    return S;
  };
  for (const Case &C : Cases) {
    ARP_STATS Before = Stats();
    Peer->SendEthernet(host::kBroadcastMac, host::kEtherTypeArp, C.Body);
    P->Advance(20);
    UINT32 Count = 0;
    // The cache must be empty after each case. An entry learnt from one frame would stay and fail
    // the cases after it too.
    EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, nullptr, &Count, nullptr, FALSE), EFI_NOT_FOUND) << C.Name;
    EXPECT_TRUE(ArpFramesFrom(kNicMac).empty()) << C.Name;
    // Dropped for the reason of its case, and for no other.
    ARP_STATS After = Stats();
    EXPECT_EQ(After.PacketsReceived, Before.PacketsReceived + 1) << C.Name;
    // Going through all the reasons shows that the expected counter rose by one and the others did
    // not move.
    for (UINT32 R = 0; R < ArpDropReasonCount; R++) {
      EXPECT_EQ(After.Drops[R] - Before.Drops[R], R == UINT32(C.Reason) ? 1u : 0u)
          << C.Name << ": " << mArpDropReasonText[R];
    }
  }
  // And a well-formed one still works afterwards.
  Peer->SendEthernet(host::kBroadcastMac, host::kEtherTypeArp, Body(Good));
  P->Advance(20);
  // The history spans the whole test, so this one frame is the answer to the good request.
  EXPECT_EQ(ArpFramesFrom(kNicMac).size(), 1u);
  EXPECT_EQ(Stats().RequestsAnswered, 1u);
  // Too small a buffer is refused, and the size comes back as the number of bytes needed.
  UINTN Small = 8;
  ARP_STATS Out;
  EXPECT_EQ(Counters->GetStats(Counters, &Small, &Out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Small, sizeof(ARP_STATS));
}

TEST_F(ArpTest, AFloodOfSendersKeepsTheCacheBounded) {
  EFI_ARP_PROTOCOL *Arp = Station();
  Peer->SetAnswerArp(false);
  for (int I = 0; I < 600; I++) {
    ArpView A;
    // The sender number is split over two bytes of both addresses, so all 600 differ: 599 gives
    // 02:10:00:00:02:57 and 10.1.2.87.
    A.SenderMac = {0x02, 0x10, 0, 0, uint8_t(I >> 8), uint8_t(I)};
    A.SenderIp = {10, 1, uint8_t(I >> 8), uint8_t(I)};
    A.TargetIp = kNicIp;
    Peer->Send(host::BuildArpFrame(A));
    // Lets the driver take in frames along the way, not all 600 at the end.
    if (I % 32 == 0) {
      P->Advance(10);
    }
  }
  P->Advance(100);
  UINT32 Count = 0;
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, nullptr, &Count, nullptr, FALSE), EFI_SUCCESS);
  // The upper limit shows that old or new senders are turned away; the lower one shows that the
  // test did not pass because hardly anything was learnt.
  EXPECT_LE(Count, 256u);
  EXPECT_GT(Count, 100u);
}

TEST_F(ArpTest, DestroyingChildrenWithPendingRequestsSignalsThem) {
  EFI_HANDLE Child;
  EFI_ARP_PROTOCOL *Arp = Station(kNicIp, 0, &Child);
  Peer->SetAnswerArp(false);
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Done.Event, &Mac), EFI_NOT_READY);
  // Destruction goes by handle, and the protocol pointer must not be used after it. The event and
  // buffer are the test's own and remain valid.
  DestroyArpChild(Child);
  P->Advance(1);
  EXPECT_EQ(Done.Count, 1);
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// The request is left pending on purpose, so the driver has a live child, a waiter and a retry to
// clean up when it is unloaded.
TEST_F(ArpTest, UnloadingTheDriversUnbindsThemCleanly) {
  EFI_ARP_PROTOCOL *Arp = Station();
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Silent = {10, 0, 0, 200};
  EFI_MAC_ADDRESS Mac;
  ASSERT_EQ(Arp->Request(Arp, Silent.data(), Done.Event, &Mac), EFI_NOT_READY);
  ASSERT_EQ(P->UnloadImage(ArpImage), EFI_SUCCESS);
  // The clock has not moved since the unload, so the signal must come before UnloadImage returns.
  EXPECT_EQ(Done.Count, 1) << "the pending request ended with the driver";
  VOID *Any;
  EXPECT_NE(Bs->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Any), EFI_SUCCESS);
  // ARP goes first and MNP is unloaded after it; in between, the lower service must still be
  // offered on the NIC.
  EXPECT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Any), EFI_SUCCESS);
  EXPECT_TRUE(P->LeakReport(ArpImage).empty()) << ::testing::PrintToString(P->LeakReport(ArpImage));
  // The image is gone, so its handle is cleared once the leak report, which is still looked up by
  // it, has been read.
  ArpImage = nullptr;
  ASSERT_EQ(P->UnloadImage(MnpImage), EFI_SUCCESS);
  EXPECT_NE(Bs->HandleProtocol(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Any), EFI_SUCCESS);
  EXPECT_TRUE(P->LeakReport(MnpImage).empty()) << ::testing::PrintToString(P->LeakReport(MnpImage));
  MnpImage = nullptr;
}

}  // namespace
}  // namespace linktest

namespace linktest {
namespace {

// Random ARP bodies of every length up to a frame: nothing read out of
// bounds (the sanitizer build watches), and the service still works.
TEST_F(ArpTest, RandomFramesLeaveTheServiceWorking) {
  EFI_ARP_PROTOCOL *Arp = Station();
  uint64_t Seed = 0x9E3779B97F4A7C15ull;
  // A xorshift generator. It needs a non-zero state, because zero would map to itself, and the
  // fixed seed gives the same frames on each run.
  auto Next = [&Seed] {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 7;
    Seed ^= Seed << 17;
    return Seed;
  };
  for (int I = 0; I < 1500; I++) {
    // Lengths run from 0 to 79, on both sides of the 28 bytes of an IPv4 ARP body.
    std::vector<uint8_t> Body(Next() % 80);
    for (auto &B : Body) {
      B = uint8_t(Next());
    }
    // Only the hardware type, protocol type and hardware length are set to good values. Byte 5,
    // the protocol length, and the operation stay random, so frames that pass the first checks
    // still differ in the later ones.
    if (Body.size() >= 8 && (I & 1)) {
      // Half of them look plausible up to the lengths.
      Body[0] = 0, Body[1] = 1, Body[2] = 8, Body[3] = 0, Body[4] = 6;
    }
    // Every third frame goes to the NIC's own address and the others to broadcast, so both ways in
    // are used.
    Peer->SendEthernet(I % 3 ? host::kBroadcastMac : kNicMac, host::kEtherTypeArp, Body);
    if (I % 16 == 0) {
      P->Advance(10);
    }
  }
  P->Advance(100);
  Counter Done;
  NewCounter(Done);
  host::Ipv4Address Target = kPeerIp;
  EFI_MAC_ADDRESS Mac;
  // A random frame may have left an entry for the peer, which would answer the request at once.
  // The result is not checked, because finding no entry is just as good.
  Arp->Delete(Arp, TRUE, Target.data());
  ASSERT_EQ(Arp->Request(Arp, Target.data(), Done.Event, &Mac), EFI_NOT_READY);
  P->Advance(100);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(std::memcmp(Mac.Addr, kPeerMac.data(), 6), 0);
}

}  // namespace
}  // namespace linktest

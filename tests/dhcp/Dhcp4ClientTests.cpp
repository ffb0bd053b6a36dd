// The DHCPv4 driver against the in-process server on the virtual wire:
// leases, both forms of Start, callback order, retransmission, time-outs,
// refusals, stop and reconfiguration, several children, renewal and
// release, replies that must be ignored, and child destruction mid-way.
#include <cstring>
#include <random>

#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "tests/dhcp/DhcpFixture.h"

namespace dhcptest {
namespace {

// Copies the four bytes into the host library's address type, so that a mismatch in EXPECT_EQ is
// compared as a whole address and not byte by byte.
host::Ipv4Address Addr(const EFI_IPv4_ADDRESS &A) { return {A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]}; }

// Options are raw records of code, length and data, so O[0] is the code and each record must be
// non-empty. Returns the first match, or null when the option is absent. The result points into
// the caller's list, which must outlive it.
const std::vector<UINT8> *FindOption(const std::vector<std::vector<UINT8>> &Options, UINT8 Code) {
  for (const auto &O : Options) {
    if (O[0] == Code) return &O;
  }
  return nullptr;
}

// Walks one child through the blocking form: refused before Configure, bound on return from Start,
// refused again once bound. The second half checks the same exchange from the server's side.
TEST_F(DhcpTest, BlockingStartBindsWithRouterAndDns) {
  StartAll({.Router = host::Ip("10.0.0.1"), .DnsServers = {host::Ip("10.0.0.2"), host::Ip("10.0.0.3")}, .LeaseTime = 7200});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Stopped);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_NOT_STARTED);
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);

  EFI_DHCP4_MODE_DATA M = Mode(Dhcp4);
  EXPECT_EQ(M.State, Dhcp4Bound);
  EXPECT_EQ(Addr(M.ClientAddress), host::Ip("10.0.0.100"));
  EXPECT_EQ(Addr(M.SubnetMask), host::Ip("255.255.255.0"));
  EXPECT_EQ(Addr(M.RouterAddress), host::Ip("10.0.0.1"));
  EXPECT_EQ(Addr(M.ServerAddress), host::Ip("10.0.0.1"));
  EXPECT_EQ(M.LeaseTime, 7200u);
  EXPECT_EQ(std::memcmp(M.ClientMacAddress.Addr, kNicMac.data(), 6), 0);
  ASSERT_NE(M.ReplyPacket, nullptr);
  // The qualifier is needed: the local variable has the fixture method's name and already hides it
  // in its own initializer.
  auto Options = this->Options(Dhcp4, M.ReplyPacket);
  const auto *Dns = FindOption(Options, 6);
  ASSERT_NE(Dns, nullptr);
  EXPECT_EQ(*Dns, (std::vector<UINT8>{6, 8, 10, 0, 0, 2, 10, 0, 0, 3}));
  // The configuration reads back with the defaults filled in.
  EXPECT_EQ(M.ConfigData.OptionCount, 1u);
  EXPECT_GT(M.ConfigData.DiscoverTryCount, 0u);

  // What the server saw: discover then request, same xid, our parameter
  // list, correct checksums, broadcast from 0.0.0.0.
  const auto &Seen = Server->Received();
  ASSERT_EQ(Server->ReceivedTypes(), (std::vector<uint8_t>{host::kDhcpDiscover, host::kDhcpRequest}));
  // The request continues the exchange that the discover opened, so it must carry the same
  // transaction id.
  EXPECT_EQ(Seen[0].Xid, Seen[1].Xid);
  for (const auto &Message : Seen) {
    EXPECT_TRUE(Message.ChecksumsValid);
    EXPECT_TRUE(Message.Broadcast);
    EXPECT_EQ(Message.SourceIp, host::Ip("0.0.0.0"));
    EXPECT_EQ(Message.ClientMac, kNicMac);
    // Codes 1, 3 and 6 ask for the subnet mask, the router and the DNS servers.
    EXPECT_EQ(Message.ParameterList, (std::vector<uint8_t>{1, 3, 6}));
    // 300 bytes is the traditional minimum size of a BOOTP message; a shorter DHCP message has to
    // be padded up to it.
    EXPECT_GE(Message.Message.size(), 300u);
  }
  // The request names both the offered address and the chosen server, which is how other servers
  // learn that their offers were not taken.
  EXPECT_EQ(Seen[1].RequestedIp, host::Ip("10.0.0.100"));
  EXPECT_EQ(Seen[1].ServerId, host::Ip("10.0.0.1"));
  // A bound child does not run the process a second time; a caller has to stop it or renew the
  // lease instead.
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_ALREADY_STARTED);
}

// Absent options must read as absent: a zero router address in the mode data and no entry in the
// reply. The boot file travels in the fixed header, not in the option list.
TEST_F(DhcpTest, LeaseWithoutRouterOrDnsAndWithBootFile) {
  StartAll({.BootFileName = "bootaa64.efi", .NextServer = host::Ip("10.0.0.5")});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA M = Mode(Dhcp4);
  EXPECT_EQ(Addr(M.RouterAddress), host::Ip("0.0.0.0"));
  auto Options = this->Options(Dhcp4, M.ReplyPacket);
  EXPECT_EQ(FindOption(Options, 6), nullptr);
  EXPECT_EQ(FindOption(Options, 3), nullptr);
  // The header field is a byte array, so it is cast and compared as a string up to its terminating
  // zero.
  EXPECT_STREQ(reinterpret_cast<const char *>(M.ReplyPacket->Dhcp4.Header.BootFileName), "bootaa64.efi");
  EXPECT_EQ(Addr(M.ReplyPacket->Dhcp4.Header.ServerAddr), host::Ip("10.0.0.5"));
}

// A mask that is not leading ones is not taken: the lease falls back to
// the address's class mask.
TEST_F(DhcpTest, UnusableMaskFallsBackToTheClassMask) {
  StartAll({.Router = host::Ip("10.0.0.1")});
  // Acks alone are edited, so the offer still carries a good mask and the mask of the final lease
  // has to come from the ack.
  Server->SetReplyEditor([](std::vector<uint8_t> &M, uint8_t Type) {
    if (Type != host::kDhcpAck) return;
    // Options start at byte 240, after 236 bytes of header and the 4-byte magic cookie. Each step
    // skips the code, the length byte and the data; code 255 ends the list, and the bound keeps
    // the length byte inside the message.
    for (size_t I = 240; I + 1 < M.size() && M[I] != 255; I += 2 + M[I + 1]) {
      if (M[I] == 1) M[I + 3] = 0;  // 255.0.255.0
    }
  });
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Addr(Mode(Dhcp4).SubnetMask), host::Ip("255.0.0.0"));
  // The bad mask costs the lease nothing else: the router from the same ack is still taken.
  EXPECT_EQ(Addr(Mode(Dhcp4).RouterAddress), host::Ip("10.0.0.1"));
}

// With an event, Start returns as soon as the process is under way and the event reports its end.
// Until then the child refuses both a second Start and a new configuration.
TEST_F(DhcpTest, StartWithEventReportsEveryStepInOrder) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  CallbackLog Log;
  Dhcp4Config Config = StandardConfig(&Log);
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  Counter Done;
  NewCounter(Done);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Selecting);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_ALREADY_STARTED);
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_ACCESS_DENIED);
  ASSERT_TRUE(AdvanceUntil(2000, [&] { return Done.Count > 0; }));
  // The extra second gives a wrong second signal time to show up before the count is checked.
  P->Advance(1000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  // The complete list is compared, so an extra, missing or swapped callback fails the test, not
  // just a wrong final state.
  EXPECT_EQ(Log.Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SelectOffer, Dhcp4SendRequest,
                                                       Dhcp4RcvdAck, Dhcp4BoundCompleted}));
  // The first callback still reports the state from before the discover goes out, while the last
  // one already reports the bound lease.
  EXPECT_EQ(Log.States.front(), Dhcp4Init);
  EXPECT_EQ(Log.States.back(), Dhcp4Bound);
}

TEST_F(DhcpTest, OffersAwaitedUntilTheTimeoutThenTheFirstIsTaken) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  CallbackLog Log;
  // The callback holds out for further offers, so an offer in hand does not end the selection; the
  // time-out of the discover does.
  Log.WaitForMoreOffers = true;
  Dhcp4Config Config = StandardConfig(&Log);
  Config.DiscoverTimeouts = {3};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  Counter Done;
  NewCounter(Done);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  // At 2.5 s the 3 s time-out is still running and the child must go on selecting. The next wait
  // of up to 2 s crosses the 3 s mark, after which the kept offer is requested.
  P->Advance(2500);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Selecting);
  ASSERT_TRUE(AdvanceUntil(2000, [&] { return Done.Count > 0; }));
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
}

// A retransmission belongs to the same exchange: same transaction id, and a seconds field that
// shows the time already spent.
TEST_F(DhcpTest, DroppedDiscoverIsRetransmittedWithTheSameXid) {
  StartAll();
  Server->DropNext(1, host::kDhcpDiscover);
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  // Time-outs are in seconds, one per try: the second discover goes out after 2 s and would itself
  // be waited on for 4 s.
  Config.DiscoverTimeouts = {2, 4};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  uint64_t Before = P->NowMilliseconds();
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // The lost discover costs its full 2 s time-out, so a shorter run would mean that the driver
  // resent too early.
  EXPECT_GE(P->NowMilliseconds() - Before, 2000u);
  ASSERT_EQ(Server->ReceivedTypes(), (std::vector<uint8_t>{host::kDhcpDiscover, host::kDhcpDiscover, host::kDhcpRequest}));
  EXPECT_EQ(Server->Received()[0].Xid, Server->Received()[1].Xid);
  EXPECT_GE(Server->Received()[1].Seconds, 2);
}

// Both forms must end the same way without a server: a failed process leaves the child configured
// and in the Init state, with no reply packet kept.
TEST_F(DhcpTest, NoServerTimesOutInBothForms) {
  StartAll({}, false);
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  CallbackLog Log;
  Dhcp4Config Config = StandardConfig(&Log);
  Config.DiscoverTimeouts = {1, 2};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  uint64_t Before = P->NowMilliseconds();
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_TIMEOUT);
  uint64_t Took = P->NowMilliseconds() - Before;
  // The two tries wait 1 s and 2 s, so the call takes 3000 ms. The upper bound catches a further
  // try or wait after the last time-out.
  EXPECT_GE(Took, 3000u);
  EXPECT_LT(Took, 3500u);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_EQ(Log.Events.back(), Dhcp4Fail);
  EXPECT_EQ(Mode(Dhcp4).ReplyPacket, nullptr);

  // Again with an event: signalled once at the end; the state allows a new Start.
  Counter Done;
  NewCounter(Done);
  // No Configure comes in between: the time-out kept the configuration, so the same child can
  // start again directly.
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  // 5 s is well past the 3 s the two tries take, so a second signal of the event would be counted
  // too.
  P->Advance(5000);
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
}

// While a blocking Start waits, the caller's level comes back between
// polls: a periodic TPL_CALLBACK timer of someone else keeps running.
TEST_F(DhcpTest, BlockingStartLetsOtherWorkRun) {
  StartAll({}, false);
  Counter Ticks;
  // The event is a timer whose notification counts into Ticks through the context pointer, so it
  // advances just when the task priority level drops below TPL_CALLBACK.
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                            [](EFI_EVENT, VOID *C) { static_cast<Counter *>(C)->Count++; }, &Ticks, &Ticks.Event),
            EFI_SUCCESS);
  Events.push_back(Ticks.Event);
  ASSERT_EQ(Bs->SetTimer(Ticks.Event, TimerPeriodic, 1000000), EFI_SUCCESS);  // 100 ms
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  Config.DiscoverTimeouts = {1, 1};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_TIMEOUT);
  // Two tries of 1 s make 2000 ms, or 20 ticks at 100 ms. The limit of 18 allows for ticks lost at
  // the edges, but a Start that held its level throughout would yield next to none.
  EXPECT_GE(Ticks.Count, 18);
  // The notification writes to the local counter, so the timer must be quiet before this function
  // returns.
  Bs->SetTimer(Ticks.Event, TimerCancel, 0);
}

// A non-zero client address makes Configure choose the reboot path, which asks for that address
// directly without a discover. A refusal must not fail Start but lead into ordinary discovery
// within the same call.
TEST_F(DhcpTest, NakedRebootFallsBackToDiscovery) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  CallbackLog Log;
  Dhcp4Config Config = StandardConfig(&Log);
  Config.Data.ClientAddress = {{10, 0, 0, 77}};  // not the server's to give
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4InitReboot);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Addr(Mode(Dhcp4).ClientAddress), host::Ip("10.0.0.100"));
  // The very first message is the request for the remembered address, 10.0.0.77.
  EXPECT_EQ(Server->Received().front().RequestedIp, host::Ip("10.0.0.77"));
  // One refusal is enough to give up the old address; it is not asked for again.
  EXPECT_EQ(Server->NaksSent(), 1u);
  EXPECT_EQ(Log.Events, (std::vector<EFI_DHCP4_EVENT>{Dhcp4SendRequest, Dhcp4RcvdNak, Dhcp4SendDiscover, Dhcp4RcvdOffer,
                                                       Dhcp4SelectOffer, Dhcp4SendRequest, Dhcp4RcvdAck, Dhcp4BoundCompleted}));
}

// A server that offers and then refuses could keep the driver cycling between discovery and
// request without end. The blocking call must give up with its own status instead.
TEST_F(DhcpTest, ServerThatRefusesEverythingEndsTheProcess) {
  StartAll();
  Server->SetRefuseAll(true);
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_NO_RESPONSE);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  // At least two refusals show that the driver made a fresh attempt after the first one before it
  // gave up.
  EXPECT_GE(Server->NaksSent(), 2u);
}

// An abort from the callback must end the process at four different steps, on sending as well as
// on receiving, and leave the child configured.
TEST_F(DhcpTest, CallbackAbortEndsTheProcess) {
  StartAll();
  for (EFI_DHCP4_EVENT Event : {Dhcp4SendDiscover, Dhcp4RcvdOffer, Dhcp4SendRequest, Dhcp4RcvdAck}) {
    SCOPED_TRACE(int(Event));
    // A new child per event keeps the cases apart: the previous log and configuration are locals
    // of the loop body, and the child using them is destroyed at its end.
    EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
    CallbackLog Log;
    Log.AbortOn = Event;
    Dhcp4Config Config = StandardConfig(&Log);
    ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
    EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_ABORTED);
    EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
    EXPECT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
    // The child made in this round is the last in the list. It has to go before the log that its
    // callback writes to leaves scope.
    EXPECT_EQ(DestroyChild(Children.back()), EFI_SUCCESS);
  }
}

TEST_F(DhcpTest, StopAndReconfigure) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // Reconfiguring a bound child keeps the lease.
  EFI_DHCP4_MODE_DATA M = Mode(Dhcp4);
  // What the mode data returns as configuration is valid input for Configure, and passing it back
  // does not disturb the bound state.
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, &M.ConfigData), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);

  // Stop drops the configuration along with the lease: the state goes to Stopped rather than Init,
  // and Start is refused until the next Configure.
  ASSERT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
  M = Mode(Dhcp4);
  EXPECT_EQ(M.State, Dhcp4Stopped);
  EXPECT_EQ(M.ReplyPacket, nullptr);
  EXPECT_EQ(Addr(M.ClientAddress), host::Ip("0.0.0.0"));
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_NOT_STARTED);
  // Configure with null on a child that is already stopped succeeds, so cleanup code may call it
  // without checking the state.
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, nullptr), EFI_SUCCESS);

  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  // On a bound child, Configure with null has the effect of Stop.
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Stopped);
}

// Each case spoils one thing in an otherwise good configuration and must be refused before the
// child changes state.
TEST_F(DhcpTest, ConfigurationsThatCannotWorkAreRefused) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  using Spoiler = EFI_DHCP4_CONFIG_DATA *(*)(Dhcp4Config &);
  struct Case {
    const char *Name;
    // Returns the built configuration, which is used while the Dhcp4Config is still alive. The
    // first three cases change the built structure, as they need a count and a list that disagree;
    // the others change the input and build afterwards.
    Spoiler Spoil;
  } Cases[] = {
      {"discover tries without time-outs", [](Dhcp4Config &C) { auto *D = C.Build(); D->DiscoverTryCount = 2; return D; }},
      {"request tries without time-outs", [](Dhcp4Config &C) { auto *D = C.Build(); D->RequestTryCount = 1; return D; }},
      {"options without a list", [](Dhcp4Config &C) { auto *D = C.Build(); D->OptionList = nullptr; return D; }},
      {"zero time-out", [](Dhcp4Config &C) { C.DiscoverTimeouts = {0}; return C.Build(); }},
      {"too many tries", [](Dhcp4Config &C) { C.RequestTimeouts.assign(100, 1); return C.Build(); }},
      {"multicast client address", [](Dhcp4Config &C) { C.Data.ClientAddress = {{224, 0, 0, 1}}; return C.Build(); }},
      {"end option in the list", [](Dhcp4Config &C) { C.Options.push_back({255, 0}); return C.Build(); }},
      {"options larger than a frame", [](Dhcp4Config &C) {
         // Each option is well formed by itself: code 224, length 255 and 255 bytes of data, 257
         // in all. Six of them make 1542 bytes, more than the 1500 bytes an Ethernet frame can
         // carry.
         for (int I = 0; I < 6; I++) {
           std::vector<UINT8> Big(257, 0xAB);
           Big[0] = 224;
           Big[1] = 255;
           C.Options.push_back(Big);
         }
         return C.Build();
       }},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A fresh configuration for each case keeps one spoiled value from carrying over into the
    // next.
    Dhcp4Config Config = StandardConfig();
    EXPECT_EQ(Dhcp4->Configure(Dhcp4, Case.Spoil(Config)), EFI_INVALID_PARAMETER);
    // Still Stopped after the refusal, which is also why one child can serve for the whole table.
    EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Stopped);
  }
  EXPECT_EQ(Dhcp4->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->GetModeData(Dhcp4, nullptr), EFI_INVALID_PARAMETER);
}

// A second child (the boot loader's, while the address configuration's
// child holds the service) sees the same lease, cannot take over, and
// learns that the process already ran.
TEST_F(DhcpTest, SecondChildSharesTheLease) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Owner = NewChild();
  EFI_DHCP4_PROTOCOL *Other = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Owner->Configure(Owner, Config.Build()), EFI_SUCCESS);
  // The owner's configuration does not count for the other child: before the process has run, its
  // Start is refused as not started.
  EXPECT_EQ(Other->Start(Other, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(Owner->Start(Owner, nullptr), EFI_SUCCESS);
  Dhcp4Config Loader;
  // A raw option: code 55, length 2, asking for parameters 1 and 3.
  Loader.Options = {{55, 2, 1, 3}};
  EXPECT_EQ(Other->Configure(Other, Loader.Build()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other->Start(Other, nullptr), EFI_ALREADY_STARTED);
  EFI_DHCP4_MODE_DATA M = Mode(Other);
  EXPECT_EQ(M.State, Dhcp4Bound);
  EXPECT_EQ(Addr(M.ClientAddress), host::Ip("10.0.0.100"));
  EXPECT_EQ(M.ConfigData.OptionCount, 0u);  // the configuration is the owner's
  // Stop from the child that does not hold the service reports success but must leave the owner's
  // lease alone.
  EXPECT_EQ(Other->Stop(Other), EFI_SUCCESS);
  EXPECT_EQ(Mode(Owner).State, Dhcp4Bound);
  EXPECT_EQ(Other->RenewRebind(Other, FALSE, nullptr), EFI_ACCESS_DENIED);
  // Once the owner is gone the other child may configure.
  ASSERT_EQ(DestroyChild(Children.front()), EFI_SUCCESS);
  // The same configuration that was denied above is accepted now, and the Start after it obtains a
  // lease under this child's own configuration.
  EXPECT_EQ(Other->Configure(Other, Loader.Build()), EFI_SUCCESS);
  EXPECT_EQ(Other->Start(Other, nullptr), EFI_SUCCESS);
}

// Goes through the lease's later life in order: refused calls, a directed renewal, a broadcast
// rebind, a renewal nobody answers, and the release. The server's record of the last message tells
// the kinds apart.
TEST_F(DhcpTest, RenewRebindAndRelease) {
  StartAll({.Router = host::Ip("10.0.0.1")});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  // Two tries of 1 s keep the unanswered renewal further down short.
  Config.RequestTimeouts = {1, 1};
  EXPECT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  // Configured but without a lease there is nothing to renew or release, hence a different error
  // than for the unconfigured child above.
  EXPECT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(Dhcp4->Release(Dhcp4), EFI_ACCESS_DENIED);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);

  ASSERT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_SUCCESS);
  // This refers into the server's own record, so it is read before any further message is
  // exchanged.
  const auto &Renew = Server->Received().back();
  EXPECT_EQ(Renew.Type, host::kDhcpRequest);
  EXPECT_FALSE(Renew.Broadcast);
  // A renewal already owns its address: it is sent from it, directed at the server, and states it
  // in the client address field. The requested address option belongs to the first request and has
  // to be absent.
  EXPECT_EQ(Renew.ClientIp, host::Ip("10.0.0.100"));
  EXPECT_EQ(Renew.SourceIp, host::Ip("10.0.0.100"));
  EXPECT_FALSE(Renew.RequestedIp.has_value());
  EXPECT_TRUE(Renew.ChecksumsValid);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);

  Counter Done;
  NewCounter(Done);
  // TRUE selects a rebind, which is broadcast so that any server may extend the lease, not just
  // the one that granted it.
  ASSERT_EQ(Dhcp4->RenewRebind(Dhcp4, TRUE, Done.Event), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Rebinding);
  ASSERT_TRUE(AdvanceUntil(1000, [&] { return Done.Count > 0; }));
  EXPECT_TRUE(Server->Received().back().Broadcast);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);

  // A silent server: the renewal times out and the lease stands.
  Server->SetSilent(true);
  EXPECT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_TIMEOUT);
  // The lease has not run out yet, so a failed renewal returns to Bound instead of dropping a
  // usable address.
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  Server->SetSilent(false);

  ASSERT_EQ(Dhcp4->Release(Dhcp4), EFI_SUCCESS);
  // A release has no reply to wait for, so the wire gets a moment to carry the frame to the
  // server.
  P->Advance(10);
  EXPECT_EQ(Server->Received().back().Type, host::kDhcpRelease);
  EXPECT_EQ(Server->Received().back().ServerId, host::Ip("10.0.0.1"));
  EXPECT_FALSE(Server->LeaseOf(kNicMac).has_value());
  // Init and not Stopped: a release gives up the address but keeps the configuration.
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_EQ(Mode(Dhcp4).ReplyPacket, nullptr);
}

// Nobody calls RenewRebind here; the driver's own timers have to renew the lease and, once the
// server falls silent, give it up.
TEST_F(DhcpTest, LeaseTimersRenewThenLoseTheAddress) {
  StartAll({.LeaseTime = 40});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  CallbackLog Log;
  Dhcp4Config Config = StandardConfig(&Log);
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  size_t Before = Server->Received().size();
  P->Advance(21000);  // past T1 (20 s): renewed at once
  ASSERT_GT(Server->Received().size(), Before);
  EXPECT_EQ(Server->Received().back().ClientIp, host::Ip("10.0.0.100"));
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  EXPECT_NE(std::find(Log.Events.begin(), Log.Events.end(), Dhcp4EnterRenewing), Log.Events.end());

  // Now nobody answers: renewing, rebinding, and the address is lost.
  Server->SetSilent(true);
  // The renewal at about 20 s started a new 40 s lease that ends at about 60 s. The clock stood at
  // about 21 s, so 41 s more reaches 62 s, just past the end.
  P->Advance(41000);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_NE(std::find(Log.Events.begin(), Log.Events.end(), Dhcp4EnterRebinding), Log.Events.end());
  // The loss is reported last, after the rebinding phase, so a callback can rely on it as the
  // final word on the address.
  EXPECT_EQ(Log.Events.back(), Dhcp4AddressLost);
  EXPECT_EQ(Mode(Dhcp4).ReplyPacket, nullptr);
}

// The all-ones lease time means infinity, so it must read back unchanged and set off no renewal.
TEST_F(DhcpTest, InfiniteLeaseNeedsNoRenewalAndTheServerAnswersArp) {
  StartAll({.LeaseTime = 0xFFFFFFFF});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).LeaseTime, 0xFFFFFFFFu);
  size_t Seen = Server->Received().size();
  P->Advance(3600 * 1000);
  // The server's count stays the same over a simulated hour: no renewal was sent.
  EXPECT_EQ(Server->Received().size(), Seen);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);

  // A second station with its own addresses joins the wire, to show that the in-process server
  // answers address resolution for others than the driver.
  host::ScriptedPeer Asker(*Wire, host::Mac("02:00:00:00:00:33"), host::Ip("10.0.0.33"));
  Asker.SendArpRequest(Server->Config().Address);
  P->Advance(10);
  EXPECT_EQ(Asker.Learned(Server->Config().Address), Server->Config().Mac);
}

// Replies for someone else, damaged replies and replies that are not
// sound DHCP are ignored; the retransmission then gets a good one.
struct SpoiledOffer {
  // Becomes part of the test's name, where GoogleTest accepts letters and digits but no spaces,
  // and it has to be unique in the table.
  const char *Name;
  // Changes the DHCP message in place, before it is sent. A plain function pointer suffices since
  // the lambdas capture nothing.
  void (*Spoil)(std::vector<uint8_t> &);
};

// Offsets count from the start of the DHCP message: 0 is the operation, 4 to 7 the transaction id,
// 16 to 19 the offered address, 28 to 33 the client's MAC address, 236 the magic cookie and 240
// the first option. Zeroing bytes 240 to 242 turns the message type option into three pad bytes,
// so the rest of the list still parses. A length of 200 ends inside the fixed header.
const SpoiledOffer kSpoiledOffers[] = {
    {"OtherXid", [](std::vector<uint8_t> &M) { M[7] ^= 1; }},
    {"OtherClientHardwareAddress", [](std::vector<uint8_t> &M) { M[33] ^= 1; }},
    {"NotAReply", [](std::vector<uint8_t> &M) { M[0] = 1; }},
    {"BadMagic", [](std::vector<uint8_t> &M) { M[236] = 0; }},
    {"OptionRunningPastTheEnd", [](std::vector<uint8_t> &M) {
       // Replaces the options with a valid message type and server identifier, followed by option
       // 6, which claims 200 bytes although 2 are left. A parser that trusts the length would read
       // past the buffer.
       M.resize(240);
       M.insert(M.end(), {53, 1, 2, 54, 4, 10, 0, 0, 1, 6, 200, 1, 2});
     }},
    {"NoMessageType", [](std::vector<uint8_t> &M) { M[240] = 0; M[241] = 0; M[242] = 0; }},
    {"OfferedAddressIsBroadcast", [](std::vector<uint8_t> &M) { std::memset(&M[16], 0xFF, 4); }},
    {"TruncatedHeader", [](std::vector<uint8_t> &M) { M.resize(200); }},
};

// Joins the fixture with a table parameter, so that each kind of damage runs as a test with its
// own server and driver.
class SpoiledOfferTest : public DhcpTest, public ::testing::WithParamInterface<SpoiledOffer> {};

TEST_P(SpoiledOfferTest, IsIgnored) {
  StartAll();
  int Spoiled = 0;
  Server->SetReplyEditor([&](std::vector<uint8_t> &M, uint8_t Type) {
    // The type is tested first, so the counter moves on offers alone: the first offer is spoiled,
    // later ones and the ack pass untouched.
    if (Type == host::kDhcpOffer && Spoiled++ == 0) GetParam().Spoil(M);
  });
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  Config.DiscoverTimeouts = {1, 1};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // Two offers prove both halves: taking the spoiled one would have left the count at 1, and the
  // good one after the retransmission was enough.
  EXPECT_EQ(Server->OffersSent(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Replies, SpoiledOfferTest, ::testing::ValuesIn(kSpoiledOffers),
                         [](const ::testing::TestParamInfo<SpoiledOffer> &Info) { return Info.param.Name; });

// Replies damaged at random (inside the DHCP payload, with checksums made
// to match, and on the wire below them): every run ends bound or timed out,
// a bound lease's reply always parses, and nothing is left behind.
TEST_F(DhcpTest, RandomlyDamagedRepliesLeaveNoTrace) {
  StartAll({.Router = host::Ip("10.0.0.1"), .DnsServers = {host::Ip("10.0.0.2")}});
  // A fixed seed makes the damage the same on each run, so a failing round can be repeated.
  std::mt19937 Random(7);
  Server->SetReplyEditor([&](std::vector<uint8_t> &M, uint8_t) {
    switch (Random() % 4) {
      case 0:  // flip a few bytes of the options
        // The value XORed in lies between 1 and 255 and is never zero, so each flip does change
        // its byte. The position is taken from byte 240 on, leaving the header and cookie intact.
        for (int I = 0; I < 3; I++) M[240 + Random() % (M.size() - 240)] ^= uint8_t(1 + Random() % 255);
        break;
      case 1:  // cut the message short
        // The new length runs from 0 to one less than the old, so even an empty message occurs.
        M.resize(Random() % M.size());
        break;
      case 2:  // a wild length byte on the first options
        // Hits byte 241, 244 or 247. Byte 241 is the length of the message type option at 240; a
        // large value there points far beyond the message.
        M[241 + 3 * (Random() % 3)] = uint8_t(Random());
        break;
      default:
        break;  // left alone
    }
  });
  // On top of the edits, a fifth of the frames is corrupted on the wire, in both directions and
  // with checksums that no longer match.
  Wire->SetImpairments({.CorruptRate = 0.2});
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  // Taken with the child already there, so the comparison in each round covers what Configure,
  // Start and Stop leave behind.
  size_t Baseline = DhcpPoolCount();
  int Bound = 0;
  for (int Round = 0; Round < 40; Round++) {
    SCOPED_TRACE(Round);
    Dhcp4Config Config = StandardConfig();
    Config.DiscoverTimeouts = {1, 1};
    Config.RequestTimeouts = {1};
    ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
    EFI_STATUS Status = Dhcp4->Start(Dhcp4, nullptr);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_TIMEOUT || Status == EFI_NO_RESPONSE) << Status;
    if (Status == EFI_SUCCESS) {
      Bound++;
      EFI_DHCP4_MODE_DATA M = Mode(Dhcp4);
      UINT32 Count = 0;
      // With no list and a count of zero, this answer means that the packet parsed and holds at
      // least one option; the call would otherwise succeed or report a bad packet.
      EXPECT_EQ(Dhcp4->Parse(Dhcp4, M.ReplyPacket, &Count, nullptr), EFI_BUFFER_TOO_SMALL);
    }
    ASSERT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
    EXPECT_EQ(DhcpPoolCount(), Baseline);
  }
  // Without a single bound round, the checks on the reply packet above would have tested nothing.
  EXPECT_GT(Bound, 0);
}

TEST_F(DhcpTest, CorruptedFramesAreIgnored) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  Config.DiscoverTimeouts = {1, 1, 1};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  // Flip a byte of the first offer's UDP payload, then one of the second
  // offer's IPv4 header: both fail their checksums.
  auto FromServer = host::VirtualWire::From(Server->Config().Mac);
  // 14 bytes of Ethernet header, 28 of IPv4 and UDP headers, then byte 60 of the DHCP message:
  // offset 102 in the frame.
  Wire->CorruptNext(1, FromServer, 14 + 28 + 60);
  Counter Done;
  NewCounter(Done);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  // The second corruption may be armed only once the first offer is out, or both would meet the
  // same frame. 100 ms is far below the 1 s time-out, so no second discover has been sent yet.
  ASSERT_TRUE(AdvanceUntil(100, [&] { return Server->OffersSent() == 1; }));
  // Offset 22 is byte 8 of the IPv4 header, the time to live, which the header checksum covers.
  Wire->CorruptNext(1, FromServer, 14 + 8);
  ASSERT_TRUE(AdvanceUntil(5000, [&] { return Done.Count > 0; }));
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  // Two damaged offers and the good one that led to the lease, one for each of the three tries.
  EXPECT_EQ(Server->OffersSent(), 3u);
}

TEST_F(DhcpTest, SlowServerWithinTheTimeout) {
  StartAll();
  Server->SetReplyDelay(1500);
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  uint64_t Before = P->NowMilliseconds();
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // Both the offer and the ack come 1500 ms late, which adds up to 3000 ms.
  EXPECT_GE(P->NowMilliseconds() - Before, 3000u);
  // One discover and one request: the default time-outs are long enough that a delay of 1.5 s
  // causes no retransmission.
  EXPECT_EQ(Server->ReceivedTypes(), (std::vector<uint8_t>{host::kDhcpDiscover, host::kDhcpRequest}));
}

// The completion event has to be signalled by the destruction itself, for otherwise a caller
// waiting on it would wait for good.
TEST_F(DhcpTest, DestroyingTheChildEndsAPendingStart) {
  StartAll();
  Server->SetSilent(true);
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild(&Handle);
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  Counter Done;
  NewCounter(Done);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  P->Advance(500);
  size_t Pool = DhcpPoolCount();
  ASSERT_EQ(DestroyChild(Handle), EFI_SUCCESS);
  // Checked before the clock moves again, so the signal came from DestroyChild and not from a
  // timer.
  EXPECT_EQ(Done.Count, 1);
  EXPECT_LT(DhcpPoolCount(), Pool);
  // A minute outlasts the time-outs of the pending process. A timer left behind would run on freed
  // memory or signal a second time.
  P->Advance(60000);
  EXPECT_EQ(Done.Count, 1);
  // A new child starts from scratch.
  Server->SetSilent(false);
  EFI_DHCP4_PROTOCOL *Again = NewChild();
  EXPECT_EQ(Mode(Again).State, Dhcp4Stopped);
  ASSERT_EQ(Again->Configure(Again, Config.Build()), EFI_SUCCESS);
  EXPECT_EQ(Again->Start(Again, nullptr), EFI_SUCCESS);
}

// The address configuration's way of using the protocol: take the mode
// data's configuration, replace only the option list, start with an event
// at TPL_CALLBACK, and in its notification read the lease, parse the
// reply twice, stop, and destroy the child.
struct ConfigFlow {
  DhcpTest *Test;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  EFI_HANDLE Child;
  EFI_SERVICE_BINDING_PROTOCOL *Sb;
  // Stays Stopped unless the notification finds a bound lease.
  EFI_DHCP4_STATE State = Dhcp4Stopped;
  host::Ipv4Address Address{}, Mask{}, Router{};
  std::vector<UINT8> Dns;
  // The initial value doubles as the mark that the notification has not finished, since the
  // destruction is its last step.
  EFI_STATUS Destroyed = EFI_NOT_READY;
};

// Runs as the notification of the completion event, whether the process succeeded or not. It
// copies what it needs from the lease first, because the reply packet is gone after Stop, and then
// stops and destroys the child from within the driver's own signal.
VOID EFIAPI OnFlowDone(EFI_EVENT, VOID *Context) {
  auto *F = static_cast<ConfigFlow *>(Context);
  EFI_DHCP4_MODE_DATA M{};
  if (F->Dhcp4->GetModeData(F->Dhcp4, &M) == EFI_SUCCESS && M.State == Dhcp4Bound) {
    F->State = M.State;
    F->Address = Addr(M.ClientAddress);
    F->Mask = Addr(M.SubnetMask);
    F->Router = Addr(M.RouterAddress);
    UINT32 Count = 0;
    // The first pass, with no list, fails on purpose and returns the number of options; the second
    // fills a list of exactly that size.
    if (F->Dhcp4->Parse(F->Dhcp4, M.ReplyPacket, &Count, nullptr) == EFI_BUFFER_TOO_SMALL) {
      std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
      if (F->Dhcp4->Parse(F->Dhcp4, M.ReplyPacket, &Count, List.data()) == EFI_SUCCESS) {
        for (auto *O : List) {
          if (O->OpCode == 6) {
            // The bytes are copied out, not pointed to, as they have to survive the Stop below.
            F->Dns.assign(O->Data, O->Data + O->Length);
            break;
          }
        }
      }
    }
  }
  // Reached without a lease too, so a failed process is cleaned up in the same way. The protocol
  // pointer must not be used after the destruction.
  F->Dhcp4->Stop(F->Dhcp4);
  F->Destroyed = F->Sb->DestroyChild(F->Sb, F->Child);
}

TEST_F(DhcpTest, AddressConfigurationFlow) {
  StartAll({.Router = host::Ip("10.0.0.1"), .DnsServers = {host::Ip("10.0.0.2")}});
  // The members left out start as null, which matters for the child handle: CreateChild makes a
  // new handle when it is given a null one.
  ConfigFlow F{this};
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&F.Sb)), EFI_SUCCESS);
  ASSERT_EQ(F.Sb->CreateChild(F.Sb, &F.Child), EFI_SUCCESS);
  ASSERT_EQ(Bs->HandleProtocol(F.Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&F.Dhcp4)), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA M = Mode(F.Dhcp4);
  // The bytes follow the layout of the option structure: code 55, length 3, then the wanted codes
  // 1, 3 and 6.
  UINT8 Request[] = {55, 3, 1, 3, 6};
  EFI_DHCP4_PACKET_OPTION *List[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Request)};
  M.ConfigData.OptionCount = 1;
  M.ConfigData.OptionList = List;
  ASSERT_EQ(F.Dhcp4->Configure(F.Dhcp4, &M.ConfigData), EFI_SUCCESS);
  EFI_EVENT Done = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFlowDone, &F, &Done), EFI_SUCCESS);
  Events.push_back(Done);
  // At TPL_CALLBACK the notification, which has the same level, cannot run inside Start; it
  // becomes possible once the level is restored.
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  // A failure here must not leave the function, or the level would stay raised, hence EXPECT and
  // not ASSERT.
  EXPECT_EQ(F.Dhcp4->Start(F.Dhcp4, Done), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  // Waits for the last step of the notification, so the results below are complete when they are
  // read.
  ASSERT_TRUE(AdvanceUntil(3000, [&] { return F.Destroyed != EFI_NOT_READY; }));
  EXPECT_EQ(F.Destroyed, EFI_SUCCESS);
  EXPECT_EQ(F.State, Dhcp4Bound);
  EXPECT_EQ(F.Address, host::Ip("10.0.0.100"));
  EXPECT_EQ(F.Mask, host::Ip("255.255.255.0"));
  EXPECT_EQ(F.Router, host::Ip("10.0.0.1"));
  EXPECT_EQ(F.Dns, (std::vector<UINT8>{10, 0, 0, 2}));
}

// Destroying the child while its process runs signals the completion
// event at once; a notification that then releases the child as the
// address configuration does (stop, destroy) finds it already going.
TEST_F(DhcpTest, DestroyWhilePendingWithAReleasingNotification) {
  StartAll();
  Server->SetSilent(true);
  ConfigFlow F{this};
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&F.Sb)), EFI_SUCCESS);
  ASSERT_EQ(F.Sb->CreateChild(F.Sb, &F.Child), EFI_SUCCESS);
  ASSERT_EQ(Bs->HandleProtocol(F.Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&F.Dhcp4)), EFI_SUCCESS);
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(F.Dhcp4->Configure(F.Dhcp4, Config.Build()), EFI_SUCCESS);
  EFI_EVENT Done = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnFlowDone, &F, &Done), EFI_SUCCESS);
  Events.push_back(Done);
  ASSERT_EQ(F.Dhcp4->Start(F.Dhcp4, Done), EFI_SUCCESS);
  P->Advance(1000);
  // The signal runs OnFlowDone inside this call, which stops and destroys the same child again.
  // The nested call and this one must both succeed, and the child must be freed once.
  EXPECT_EQ(F.Sb->DestroyChild(F.Sb, F.Child), EFI_SUCCESS);
  EXPECT_EQ(F.Destroyed, EFI_SUCCESS);  // the nested destruction
  // There was no lease to read, so the notification skipped its reading part and went straight to
  // the cleanup.
  EXPECT_EQ(F.State, Dhcp4Stopped);
  // Gives any timer of the destroyed child time to fire and show itself.
  P->Advance(60000);
}

// A driver above (as the IPv4 driver is) that opened its child BY_DRIVER is
// stopped when the DHCPv4 driver goes, and tears the child down from its
// Stop while the child is being destroyed.
struct UpperDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  int Stops = 0;
  // Not ready until UpperStop has run, so a step that was skipped is told apart from one that
  // failed.
  EFI_STATUS Closed = EFI_NOT_READY, Destroyed = EFI_NOT_READY;
};
// UpperStop is handed the binding and handles but no context, so it finds its driver here. It is
// set before the driver can be stopped and cleared before the local object goes.
UpperDriver *gUpper = nullptr;

// Refuses every controller, so that connecting drivers never starts this one; the test opens the
// child on its behalf.
EFI_STATUS EFIAPI UpperSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UpperStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) { return EFI_UNSUPPORTED; }
// Tears down as a consumer of the protocol would: stop, unconfigure, close, destroy. It runs while
// the DHCPv4 driver is already taking the same child apart, so these calls must all bear being
// nested.
EFI_STATUS EFIAPI UpperStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  UpperDriver *U = gUpper;
  U->Stops++;
  U->Dhcp4->Stop(U->Dhcp4);
  U->Dhcp4->Configure(U->Dhcp4, nullptr);
  // The agent and controller have to be the same pair that opened the protocol, or the open record
  // is not found.
  U->Closed = gBS->CloseProtocol(U->Child, &gEfiDhcp4ProtocolGuid, This->DriverBindingHandle, U->Controller);
  // Destroying a child that is still open by this driver would ask for it to be stopped once more,
  // so the destruction depends on the close.
  if (U->Closed == EFI_SUCCESS) {
    U->Destroyed = U->Sb->DestroyChild(U->Sb, U->Child);
  }
  return U->Closed;
}

TEST_F(DhcpTest, UpperDriverIsStoppedWhenTheDriverGoes) {
  StartAll();
  UpperDriver U;
  gUpper = &U;
  U.Binding = {UpperSupported, UpperStart, UpperStop, 0x10, P->TestImageHandle(), nullptr};
  // The binding's handle is null before this call, which therefore creates a new one and stores
  // it; the open below uses it as its agent.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&U.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &U.Binding, nullptr),
            EFI_SUCCESS);
  U.Controller = Nic->Handle();
  ASSERT_EQ(Bs->HandleProtocol(U.Controller, &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&U.Sb)), EFI_SUCCESS);
  ASSERT_EQ(U.Sb->CreateChild(U.Sb, &U.Child), EFI_SUCCESS);
  // Opening by driver is what ties the two together: removing the protocol makes the firmware
  // disconnect this driver first, and so call UpperStop.
  ASSERT_EQ(Bs->OpenProtocol(U.Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&U.Dhcp4), U.Binding.DriverBindingHandle,
                             U.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(U.Dhcp4->Configure(U.Dhcp4, Config.Build()), EFI_SUCCESS);
  Counter Done;
  NewCounter(Done);
  // The clock is not advanced after this, so the process is still pending when the image is
  // unloaded.
  ASSERT_EQ(U.Dhcp4->Start(U.Dhcp4, Done.Event), EFI_SUCCESS);
  ASSERT_EQ(P->UnloadImage(DhcpImage), EFI_SUCCESS);
  EXPECT_TRUE(P->LeakReport(DhcpImage).empty()) << ::testing::PrintToString(P->LeakReport(DhcpImage));
  DhcpImage = nullptr;
  // One stop, although the child is destroyed both from inside UpperStop and by the driver going
  // away.
  EXPECT_EQ(U.Stops, 1);
  EXPECT_EQ(U.Closed, EFI_SUCCESS);
  EXPECT_EQ(U.Destroyed, EFI_SUCCESS);
  // The pending Start was completed during the unload, and once only.
  EXPECT_EQ(Done.Count, 1);
  // The binding lives on this function's stack, so the firmware must let go of it before the
  // return.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(U.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &U.Binding, nullptr),
            EFI_SUCCESS);
  gUpper = nullptr;
}

// Every allocation Configure and Start make, failed in turn: a clean status,
// and once the child is gone nothing of it is left.
TEST_F(DhcpTest, AllocationFailuresInConfigureAndStart) {
  StartAll();
  // Taken before any child exists, so that a destroyed child has to give back its own allocations
  // as well.
  size_t Baseline = DhcpPoolCount();
  bool SawSuccess = false;
  for (uint64_t Nth = 1; Nth <= 12 && !SawSuccess; Nth++) {
    SCOPED_TRACE(Nth);
    EFI_HANDLE Handle = nullptr;
    EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild(&Handle);
    ASSERT_NE(Dhcp4, nullptr);
    Dhcp4Config Config = StandardConfig();
    Counter Done;
    NewCounter(Done);
    // Armed after the child and the event exist, so the count starts with the first allocation
    // that Configure makes.
    P->FailAllocation(Nth);
    EFI_STATUS Configured = Dhcp4->Configure(Dhcp4, Config.Build());
    EFI_STATUS Started = EFI_NOT_STARTED;
    if (Configured == EFI_SUCCESS) {
      Started = Dhcp4->Start(Dhcp4, Done.Event);
    }
    // Disarmed before the checks and the cleanup, since a fault not yet met would otherwise hit
    // them.
    P->ClearFaults();
    EXPECT_TRUE(Configured == EFI_SUCCESS || Configured == EFI_OUT_OF_RESOURCES) << Configured;
    EXPECT_TRUE(Started == EFI_SUCCESS || Started == EFI_OUT_OF_RESOURCES || Started == EFI_NOT_STARTED) << Started;
    if (Started == EFI_SUCCESS) {
      // A failure after the first message (a received reply's copy) is a
      // lost frame: the retransmission still gets the lease.
      ASSERT_TRUE(AdvanceUntil(10000, [&] { return Done.Count > 0; }));
      EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
      // Success alone does not end the loop, because an early failure may be survived. A lease at
      // 3 goes on to 4, while one at 5 or later stops it.
      SawSuccess = Nth > 4;
    } else {
      // A Start that returned an error must not signal the event as well, nor leave the child in
      // the middle of a process.
      EXPECT_EQ(Done.Count, 0);
      EXPECT_NE(Mode(Dhcp4).State, Dhcp4Selecting);
    }
    ASSERT_EQ(DestroyChild(Handle), EFI_SUCCESS);
    EXPECT_EQ(DhcpPoolCount(), Baseline);
  }
}

// The driver binding's Start with each of its allocations failing in turn:
// either the service comes up or nothing of it is left once the image goes.
TEST_F(DhcpTest, DriverStartWithEachAllocationFailing) {
  StartAll();
  // The fixture's driver has to go first, so that the service on the controller comes from the
  // images loaded below.
  ASSERT_EQ(P->UnloadImage(DhcpImage), EFI_SUCCESS);
  DhcpImage = nullptr;
  // How many allocations a clean start makes.
  uint64_t Clean = 0;
  {
    EFI_HANDLE Image = P->LoadImageFile(host::Dhcp4DriverImagePath());
    ASSERT_NE(Image, nullptr);
    ASSERT_EQ(P->StartImage(Image), EFI_SUCCESS);
    // Counted from after the image has started, so the figure covers the connection alone, as does
    // the fault armed in the loop.
    uint64_t Before = P->AllocationCount();
    P->ConnectAll();
    Clean = P->AllocationCount() - Before;
    ASSERT_EQ(P->UnloadImage(Image), EFI_SUCCESS);
  }
  ASSERT_GT(Clean, 0u);
  bool Up = false;
  uint64_t Tried = 0;
  // Ends at the first round in which the service comes up; 40 is just a stop for a driver that
  // never does.
  for (uint64_t Nth = 1; Nth <= 40 && !Up; Nth++) {
    SCOPED_TRACE(Nth);
    EFI_HANDLE Image = P->LoadImageFile(host::Dhcp4DriverImagePath());
    ASSERT_NE(Image, nullptr);
    ASSERT_EQ(P->StartImage(Image), EFI_SUCCESS);
    P->FailAllocation(Nth);
    P->ConnectAll();
    P->ClearFaults();
    VOID *Sb = nullptr;
    // The service protocol on the controller is the sign that the driver's Start went through.
    Up = Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Sb) == EFI_SUCCESS;
    Tried = Nth;
    if (Up) {
      // A working service after the failures it met on the way.
      EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
      Dhcp4Config Config = StandardConfig();
      ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
      EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
      ASSERT_EQ(DestroyChild(Children.back()), EFI_SUCCESS);
    }
    ASSERT_EQ(P->UnloadImage(Image), EFI_SUCCESS);
    // Asked after the unload, when the driver should have returned everything, whether its start
    // failed halfway or worked.
    EXPECT_TRUE(P->LeakReport(Image).empty()) << ::testing::PrintToString(P->LeakReport(Image));
  }
  EXPECT_TRUE(Up);
  // If a clean start makes 5 allocations, rounds 1 to 5 each lose one and round 6 is the first
  // untouched, so 6 must exceed 5. A smaller value would mean that a failed allocation went
  // unnoticed.
  EXPECT_GT(Tried, Clean);  // each allocation of a clean start was failed once
}

TEST_F(DhcpTest, DisconnectWhileBoundAndNoMedia) {
  StartAll();
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  Dhcp4Config Config = StandardConfig();
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  Nic->SetMediaPresent(false);
  // A missing link is reported at once and leaves the child as it was, so the next Start works
  // without a new Configure.
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_NO_MEDIA);
  Nic->SetMediaPresent(true);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // The controller going away takes the service and its children along.
  Children.clear();
  // The child is still bound and nobody destroyed it: the driver has to do so itself when its
  // controller is disconnected.
  EXPECT_EQ(Nic->Disconnect(), EFI_SUCCESS);
  VOID *Sb = nullptr;
  EXPECT_NE(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);
  // The image stays loaded here, so this checks what the driver gives back on disconnection, not
  // on unload.
  EXPECT_TRUE(P->LeakReport(DhcpImage).empty()) << ::testing::PrintToString(P->LeakReport(DhcpImage));
}

}  // namespace
}  // namespace dhcptest

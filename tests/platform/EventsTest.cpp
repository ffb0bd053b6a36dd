// Events, priority levels, timers on the virtual clock, and deferred calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/uefi/Protocol/Dpc.h"
#include "platform/core/Platform.h"

namespace {

// Drives events, priority levels, timers and deferred calls through an emulated platform and
// checks the order, level and number of notifications. The callbacks append their name and the
// current level to a shared Log, so one comparison of text covers both order and level. The
// fixture builds a new platform for each test and expects no recorded violations at the end, so a
// test that provokes one must clear it. Tests that need another configuration, or look at what
// remains after destruction, build a platform of their own.
struct Log {
  std::vector<std::string> Lines;
};

// Passed by address as the event's context, so it must outlive the event.
struct Probe {
  Log *L;
  std::string Name;
  EFI_BOOT_SERVICES *Bs;
};

VOID EFIAPI Record(EFI_EVENT, VOID *Context) {
  auto *P = static_cast<Probe *>(Context);
  // Writes the level in force during the call, so a TPL_CALLBACK notification of "a" reads "a@8"
  // and a TPL_NOTIFY one ends in "@16".
  P->L->Lines.push_back(P->Name + "@" + std::to_string(host::Platform::Current()->CurrentTpl()));
}

class EventsTest : public ::testing::Test {
 protected:
  // Must be declared before Bs, whose initializer calls into it.
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  Log L;

  EFI_EVENT Make(Probe &Pr, EFI_TPL Tpl, UINT32 Type = EVT_NOTIFY_SIGNAL) {
    EFI_EVENT E = nullptr;
    EXPECT_EQ(Bs->CreateEvent(Type, Tpl, Record, &Pr, &E), EFI_SUCCESS);
    return E;
  }
  // The message is built only when the check fails, so front() is not called on an empty list.
  void TearDown() override { EXPECT_TRUE(P.Violations().empty()) << P.Violations().front(); }
};

TEST_F(EventsTest, SignalRunsAtOnceWhenTheLevelAllows) {
  Probe A{&L, "a", Bs};
  EFI_EVENT E = Make(A, TPL_CALLBACK);
  // The test runs at TPL_APPLICATION, below TPL_CALLBACK, so the notification runs inside this
  // call and the level is back down when it returns.
  EXPECT_EQ(Bs->SignalEvent(E), EFI_SUCCESS);
  EXPECT_EQ(L.Lines, (std::vector<std::string>{"a@8"}));
  EXPECT_EQ(P.CurrentTpl(), TPL_APPLICATION);
  Bs->CloseEvent(E);
}

// Under a raised level, notifications wait; they run highest level first,
// each once however often it was signalled.
TEST_F(EventsTest, DeferredUnderRaisedTplAndRunHighestFirst) {
  Probe A{&L, "callback", Bs}, B{&L, "notify", Bs}, C{&L, "callback2", Bs};
  EFI_EVENT Ea = Make(A, TPL_CALLBACK), Eb = Make(B, TPL_NOTIFY), Ec = Make(C, TPL_CALLBACK);
  // A level also holds back notifications of that same level, so even the TPL_NOTIFY one has to
  // wait.
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Old, TPL_APPLICATION);
  Bs->SignalEvent(Ea);
  Bs->SignalEvent(Ea);
  Bs->SignalEvent(Eb);
  Bs->SignalEvent(Ec);
  EXPECT_TRUE(L.Lines.empty());
  Bs->RestoreTPL(TPL_CALLBACK);  // the TPL_NOTIFY one may run now, not the others
  EXPECT_EQ(L.Lines, (std::vector<std::string>{"notify@16"}));
  // Both remaining events have the same level and run in the order they were first signalled: Ea
  // before Ec.
  Bs->RestoreTPL(Old);
  EXPECT_EQ(L.Lines, (std::vector<std::string>{"notify@16", "callback@8", "callback2@8"}));
  for (EFI_EVENT E : {Ea, Eb, Ec}) Bs->CloseEvent(E);
}

TEST_F(EventsTest, ClosedBeforeItRunsDoesNotRun) {
  Probe A{&L, "a", Bs};
  EFI_EVENT E = Make(A, TPL_CALLBACK);
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  Bs->SignalEvent(E);
  // Closing the event also drops the notification already waiting for the level to fall.
  EXPECT_EQ(Bs->CloseEvent(E), EFI_SUCCESS);
  Bs->RestoreTPL(Old);
  EXPECT_TRUE(L.Lines.empty());
  EXPECT_EQ(Bs->SignalEvent(E), EFI_INVALID_PARAMETER);  // gone
}

TEST_F(EventsTest, CreateEventRefusesBadArguments) {
  // Each call below has one fault: no function, a level too low, a level too high, two notify
  // types at once, an unknown type, and no place for the result. A notify level must lie strictly
  // between TPL_APPLICATION and TPL_HIGH_LEVEL.
  EFI_EVENT E;
  Probe A{&L, "a", Bs};
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, &A, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Record, &A, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &A, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(0x1234, TPL_CALLBACK, Record, &A, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &A, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CheckEventOnPlainAndWaitEvents) {
  EFI_EVENT Plain;
  // Without a notify type there is no function to run, so the level of 0 does not matter.
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);
  Bs->SignalEvent(Plain);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);  // checking clears it
  Probe A{&L, "a", Bs};
  EFI_EVENT Sig = Make(A, TPL_CALLBACK);
  // An event that notifies on signal cannot be polled.
  EXPECT_EQ(Bs->CheckEvent(Sig), EFI_INVALID_PARAMETER);
  // A wait event's notification runs when it is checked and not signalled.
  EFI_EVENT Wait = Make(A, TPL_CALLBACK, EVT_NOTIFY_WAIT);
  // The notification does not signal the event, so the check still reports it as not ready. Sig
  // was never signalled, which leaves this run as the only line in the log.
  EXPECT_EQ(Bs->CheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(L.Lines.size(), 1u);
  for (EFI_EVENT E : {Plain, Sig, Wait}) Bs->CloseEvent(E);
}

struct TimerCase {
  const char *Name;
  EFI_TIMER_DELAY Type;
  // 10000 of these make one millisecond, the unit of AdvanceMs.
  uint64_t Trigger;  // 100 ns units
  uint64_t AdvanceMs;
  size_t Expected;
};

// The test framework picks this up for its messages and shows the name rather than the raw bytes.
void PrintTo(const TimerCase &C, std::ostream *Os) { *Os << C.Name; }

class TimerTest : public EventsTest, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(TimerTest, FiresOnTheVirtualClock) {
  const TimerCase &C = GetParam();
  Probe A{&L, "t", Bs};
  EFI_EVENT E = Make(A, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(Bs->SetTimer(E, C.Type, C.Trigger), EFI_SUCCESS);
  P.Advance(C.AdvanceMs);
  EXPECT_EQ(L.Lines.size(), C.Expected);
  Bs->CloseEvent(E);
}

// A period of 1000000 units is 100 ms, so 1050 ms holds ten firings, at 100 up to 1000, and 99 ms
// holds none. The relative timer is due at 500 ms: it fires once in 5000 ms and not yet at 499.
// Cancelling a timer that was never set succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerTest,
    ::testing::Values(TimerCase{"PeriodicOncePerPeriod", TimerPeriodic, 1000000, 1050, 10},
                      TimerCase{"PeriodicNotYet", TimerPeriodic, 1000000, 99, 0},
                      TimerCase{"RelativeOnce", TimerRelative, 5000000, 5000, 1},
                      TimerCase{"RelativeNotYet", TimerRelative, 5000000, 499, 0},
                      TimerCase{"Cancelled", TimerCancel, 0, 5000, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EventsTest, CancelAndRearmTimer) {
  Probe A{&L, "t", Bs};
  EFI_EVENT E = Make(A, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  // 10 ms, so advancing by 25 ms passes the firings at 10 and 20.
  Bs->SetTimer(E, TimerPeriodic, 10 * 10000);
  P.Advance(25);
  EXPECT_EQ(L.Lines.size(), 2u);
  Bs->SetTimer(E, TimerCancel, 0);
  P.Advance(100);
  EXPECT_EQ(L.Lines.size(), 2u);
  // A cancelled timer can be set again, and with another type: now relative, it adds one firing in
  // 100 ms, not ten.
  Bs->SetTimer(E, TimerRelative, 10 * 10000);
  P.Advance(100);
  EXPECT_EQ(L.Lines.size(), 3u);
  // Made without EVT_TIMER, so it cannot be given a time.
  EFI_EVENT NotTimer = Make(A, TPL_CALLBACK);
  EXPECT_EQ(Bs->SetTimer(NotTimer, TimerRelative, 1), EFI_INVALID_PARAMETER);
  Bs->CloseEvent(E);
  Bs->CloseEvent(NotTimer);
}

// A timer firing while the level is raised is delivered when it drops.
TEST_F(EventsTest, TimerUnderRaisedTplWaits) {
  Probe A{&L, "t", Bs};
  EFI_EVENT E = Make(A, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  Bs->SetTimer(E, TimerRelative, 10000);
  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  // Stall counts in microseconds: 5 ms pass, well beyond the 1 ms timer, while the raised level
  // holds its notification back.
  Bs->Stall(5000);
  EXPECT_TRUE(L.Lines.empty());
  Bs->RestoreTPL(Old);
  EXPECT_EQ(L.Lines.size(), 1u);
  Bs->CloseEvent(E);
}

TEST_F(EventsTest, WaitForEventAdvancesTimeToTheTimer) {
  EFI_EVENT T;
  // A timer event without a notification, since one that notifies on signal cannot be waited for.
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &T), EFI_SUCCESS);
  Bs->SetTimer(T, TimerRelative, 2500 * 10000ull);
  // Starts at a value the call cannot return for a single event, so the 0 below shows that it was
  // written.
  UINTN Index = 9;
  EXPECT_EQ(Bs->WaitForEvent(1, &T, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  // The wait itself moves the clock to the due time; the upper bound allows a small overshoot.
  EXPECT_GE(P.NowMilliseconds(), 2500u);
  EXPECT_LT(P.NowMilliseconds(), 2600u);
  Bs->CloseEvent(T);
}

// On a platform with a coarse timer tick a due time waits for the next
// tick, and a periodic timer shorter than the tick fires once a tick.
TEST(EventsTick, TimersFireOnTheTick) {
  host::PlatformConfig C;
  C.TimerTickMs = 50;
  host::Platform P(C);
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  std::vector<uint64_t> Fast, Once;
  // Captures nothing, so it converts to the plain function pointer that CreateEvent takes; the
  // vector to fill arrives as the context.
  auto Note = [](EFI_EVENT, VOID *Context) {
    static_cast<std::vector<uint64_t> *>(Context)->push_back(host::Platform::Current()->NowMilliseconds());
  };
  EFI_EVENT Poll, Single;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, &Fast, &Poll), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, &Once, &Single), EFI_SUCCESS);
  // Starts off the tick grid, so that 7 + 100 = 107 ms falls between two ticks and is delivered at
  // 150.
  P.Advance(7);
  Bs->SetTimer(Poll, TimerPeriodic, 10 * 10000);     // 10 ms
  Bs->SetTimer(Single, TimerRelative, 100 * 10000);  // due at 107 ms
  P.Advance(1000 - 7);
  // A 10 ms period would fire 99 times in the 993 ms; one firing per 50 ms tick leaves 1000 / 50 =
  // 20.
  EXPECT_EQ(Fast.size(), 20u);  // 50, 100, ... 1000 ms
  EXPECT_EQ(Fast.front(), 50u);
  EXPECT_EQ(Fast.back(), 1000u);
  EXPECT_EQ(Once, std::vector<uint64_t>{150});
  Bs->CloseEvent(Poll);
  Bs->CloseEvent(Single);
}

TEST(EventsLimit, WaitForEventGivesUpAfterItsBound) {
  host::PlatformConfig C;
  C.WaitForEventLimitMs = 50;
  host::Platform P(C);
  EFI_EVENT Never;
  ASSERT_EQ(P.BootServices()->CreateEvent(0, 0, nullptr, nullptr, &Never), EFI_SUCCESS);
  UINTN Index;
  EXPECT_EQ(P.BootServices()->WaitForEvent(1, &Never, &Index), EFI_TIMEOUT);
  // Giving up is also recorded as a violation. This platform is not the fixture's, so nothing has
  // to be cleared.
  EXPECT_EQ(P.Violations().size(), 1u);
}

TEST_F(EventsTest, TplMisuseIsRecorded) {
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  Bs->RaiseTPL(TPL_CALLBACK);  // lower than current
  Bs->RestoreTPL(Old);
  // Only the raise to a lower level counts; returning to the old level is in order.
  EXPECT_EQ(P.Violations().size(), 1u);
  // Without this the check in TearDown would fail on the violation made on purpose.
  P.ClearViolations();
}

// ---- Deferred procedure calls ----

struct DpcProbe {
  Log *L;
  std::string Name;
  EFI_DPC_PROTOCOL *Dpc;
  bool Requeue;
};

VOID EFIAPI DpcRecord(VOID *Context) {
  auto *D = static_cast<DpcProbe *>(Context);
  D->L->Lines.push_back(D->Name + "@" + std::to_string(host::Platform::Current()->CurrentTpl()));
  if (D->Requeue) {
    // Cleared before queueing, so the call queues itself just once; otherwise the dispatch would
    // keep finding new work.
    D->Requeue = false;
    D->Dpc->QueueDpc(D->Dpc, TPL_CALLBACK, DpcRecord, D);
  }
}

TEST_F(EventsTest, DeferredCallsRunOnceAtTheirLevelHighestFirst) {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc)), EFI_SUCCESS);
  // An empty queue is reported as not found, not as success.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  DpcProbe A{&L, "cb", Dpc, true}, B{&L, "notify", Dpc, false};
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, DpcRecord, &A), EFI_SUCCESS);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_NOTIFY, DpcRecord, &B), EFI_SUCCESS);
  // TPL_HIGH_LEVEL is the highest level a call may be queued at.
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, DpcRecord, &B), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, &B), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(L.Lines.empty());
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  // The call queued during the dispatch ran in it as well.
  EXPECT_EQ(L.Lines, (std::vector<std::string>{"notify@16", "cb@8", "cb@8"}));
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  // Queued below the caller's level: waits for a dispatch from lower down.
  Dpc->QueueDpc(Dpc, TPL_CALLBACK, DpcRecord, &B);
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  // The queued call is for level 8 and the caller is at 16, so nothing can run and the call stays
  // in the queue.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  // Three lines from the first dispatch and one from this last one.
  EXPECT_EQ(L.Lines.size(), 4u);
}

TEST(PlatformBasics, ConsoleAndTables) {
  host::Platform P;
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(St->BootServices, P.BootServices());
  St->ConOut->OutputString(St->ConOut, const_cast<CHAR16 *>(u"Hello, \u00e9t\u00e9\r\n"));
  // The console text is kept as UTF-8, so each U+00E9 becomes the two bytes C3 A9, and the line
  // ending is kept.
  EXPECT_EQ(P.ConsoleText(), "Hello, \xc3\xa9t\xc3\xa9\r\n");
  P.ClearConsole();
  EXPECT_EQ(P.ConsoleText(), "");
  // Another platform after this one starts clean.
}

TEST(PlatformBasics, OneAfterAnother) {
  for (int K = 0; K < 3; K++) {
    host::Platform P;
    // The constructor makes the new platform the current one, and its destruction at the end of
    // each round makes room for the next; after the last round there is none.
    EXPECT_EQ(host::Platform::Current(), &P);
    VOID *Buf;
    ASSERT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 16, &Buf), EFI_SUCCESS);
    P.BootServices()->FreePool(Buf);
  }
  EXPECT_EQ(host::Platform::Current(), nullptr);
}

}  // namespace

namespace {

VOID EFIAPI Count(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

TEST(EventGroups, SignallingOneSignalsAll) {
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  EFI_GUID Group = {0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int A = 0, B = 0, Other = 0;
  EFI_EVENT Ea, Eb, Eo;
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &A, &Group, &Ea), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Count, &B, &Group, &Eb), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Other, nullptr, &Eo), EFI_SUCCESS);
  // This event type may not be combined with a group. The refused call must leave Eo as it was,
  // since the event made before is closed through it below.
  EXPECT_EQ(Bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Count, &A, &Group, &Eo),
            EFI_INVALID_PARAMETER);
  // Signalling one member reaches the whole group, including Ea at another level. The event
  // without a group stays untouched.
  Bs->SignalEvent(Eb);
  EXPECT_EQ(A, 1);
  EXPECT_EQ(B, 1);
  EXPECT_EQ(Other, 0);
  // Installing a configuration table signals the group of its GUID.
  int Table;
  Bs->InstallConfigurationTable(&Group, &Table);
  EXPECT_EQ(A, 2);
  for (EFI_EVENT E : {Ea, Eb, Eo}) Bs->CloseEvent(E);
}

TEST(Shutdown, LeftoversAreReportedAfterDestruction) {
  {
    host::Platform P;
    VOID *Buf;
    // Left allocated on purpose: the platform's destruction at the end of this block has to report
    // it.
    P.BootServices()->AllocatePool(EfiBootServicesData, 33, &Buf);
    P.RecordViolation("recycled twice");
  }
  auto R = host::Platform::LastShutdownReport();
  ASSERT_EQ(R.size(), 2u);
  // Only the start is compared, size included, because what follows the @ is not fixed.
  EXPECT_EQ(R[0].rfind("leak: 33@", 0), 0u);
  EXPECT_EQ(R[1], "violation: recycled twice");
  { host::Platform P; }
  // A platform that leaves nothing behind replaces the earlier report with an empty one.
  EXPECT_TRUE(host::Platform::LastShutdownReport().empty());
}

TEST(RealTime, RunForFollowsTheWallClock) {
  host::Platform P;
  int Ticks = 0, Polls = 0;
  EFI_EVENT E;
  P.BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, &Ticks, &E);
  P.BootServices()->SetTimer(E, TimerPeriodic, 5 * 10000);
  P.AddIdleHook([&] { Polls++; });
  P.RunFor(30);
  EXPECT_GE(P.NowMilliseconds(), 30u);
  // A 5 ms period fits six times into 30 ms; five are enough, which leaves room for timing.
  EXPECT_GE(Ticks, 5);
  EXPECT_GT(Polls, 0);
  P.BootServices()->CloseEvent(E);
}

}  // namespace

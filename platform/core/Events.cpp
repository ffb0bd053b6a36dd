// Task priority levels, events, timers on the virtual clock, and the
// deferred procedure call queues.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

// Runs the platform's events, timers and task priority levels on a virtual clock that moves only
// when something advances it. Signalling an event marks it and, for signal-type events, queues its
// notification under its priority level; DispatchAbove then runs whatever lies above the current
// level, and lowering the level with RestoreTpl runs what was held back. AdvanceTicks fires due
// timers through the same path, and WaitForEvent advances the clock itself while it polls. The
// boot service entry points are thin wrappers around the Impl methods. Events are known by the
// address of their record, so closing one has to remove that address from every queue first.
bool ValidEventType(uint32_t Type) {
  uint32_t Base = Type & ~EVT_RUNTIME;
  switch (Base) {
    case 0:
    case EVT_TIMER:
    case EVT_TIMER | EVT_NOTIFY_SIGNAL:
    case EVT_TIMER | EVT_NOTIFY_WAIT:
    case EVT_NOTIFY_SIGNAL:
    case EVT_NOTIFY_WAIT:
    case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      return true;
    default:
      // This type contains the runtime bit that Base has lost, so the whole Type is compared.
      return Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  }
}

// Read from a steady clock, so setting the system time has no effect; only differences between two
// readings mean anything.
uint64_t WallMicroseconds() {
  using namespace std::chrono;
  return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

EFI_STATUS Platform::Impl::CreateEvent(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                                       const EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr || !ValidEventType(Type)) return EFI_INVALID_PARAMETER;
  if ((Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    // A notification has to run strictly between the two levels: at TPL_APPLICATION it could never
    // interrupt normal code, and TPL_HIGH_LEVEL is kept out of dispatching.
    if (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  // These two types already stand for a fixed occasion, so a caller may not name another group for
  // them.
  if (Group != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  auto E = std::make_unique<EventRec>();
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->Notify = Notify;
  E->Context = const_cast<void *>(Context);
  // Remembered so that CloseEventsOf can find what an image left open when it is unloaded.
  E->Owner = CallerImage();
  E->Seq = ++EventSeq;
  // Turned into an ordinary group member, so that one SignalGroup call reaches these events and
  // those created with the group's GUID.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    E->HasGroup = true;
    E->Group = kExitBootServicesGroup;
  } else if (Group != nullptr) {
    E->HasGroup = true;
    E->Group = *Group;
  }
  // The record's address is both the map key and the handle given to the caller; it is taken
  // before ownership moves into the map.
  EventRec *Raw = E.get();
  Events.emplace(Raw, std::move(E));
  *Event = Raw;
  return EFI_SUCCESS;
}

// Looks the handle up by address without dereferencing it, so a handle that is not in the map
// yields null rather than a bad read.
EventRec *Platform::Impl::FindEvent(EFI_EVENT Event) {
  auto It = Events.find(static_cast<EventRec *>(Event));
  return It == Events.end() ? nullptr : It->second.get();
}

// An event is queued at most once. NotifyPending has a bit set for each level whose queue is not
// empty, and whoever changes a queue must keep that bit right.
void Platform::Impl::QueueNotify(EventRec *E) {
  if (E->Queued) return;
  E->Queued = true;
  NotifyQueues[E->NotifyTpl].push_back(E);
  NotifyPending |= 1u << E->NotifyTpl;
}

// Signalling an event that is already signalled does nothing, so several signals before the
// notification runs collapse into one. It only queues; the caller must dispatch afterwards.
void Platform::Impl::SignalOne(EventRec *E) {
  if (E->SignalCount != 0) return;
  E->SignalCount = 1;
  if ((E->Type & EVT_NOTIFY_SIGNAL) != 0) QueueNotify(E);
}

EFI_STATUS Platform::Impl::SignalEvent(EFI_EVENT Event) {
  EventRec *E = FindEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  if (E->HasGroup) {
    EFI_GUID G = E->Group;
    for (auto &[P, R] : Events)
      if (R->HasGroup && SameGuid(R->Group, G)) SignalOne(R.get());
  } else {
    SignalOne(E);
  }
  // Runs only after the loop over Events has ended, because a notification may create or close
  // events and so change the map.
  DispatchAbove(Tpl);
  return EFI_SUCCESS;
}

void Platform::Impl::SignalGroup(const EFI_GUID &Group) {
  bool Any = false;
  for (auto &[P, R] : Events) {
    if (R->HasGroup && SameGuid(R->Group, Group)) {
      SignalOne(R.get());
      Any = true;
    }
  }
  if (Any) DispatchAbove(Tpl);
}

// Runs every queued notification above Level, highest level first, each at
// its own level; ends at Level.
void Platform::Impl::DispatchAbove(EFI_TPL Level) {
  for (;;) {
    // Clears the bits from 0 to Level. At level 8 the mask removes bits 0 to 8, so a notification
    // queued at 8 waits while one at 16 runs. At TPL_HIGH_LEVEL nothing runs.
    uint32_t Above = Level >= TPL_HIGH_LEVEL ? 0 : NotifyPending & ~((2u << Level) - 1);
    if (Above == 0) break;
    EFI_TPL L = 31 - __builtin_clz(Above);
    // While a function runs, its own level is the current one, so anything it signals at a higher
    // level is dispatched inside that call.
    Tpl = L;
    while (!NotifyQueues[L].empty()) {
      EventRec *E = NotifyQueues[L].front();
      NotifyQueues[L].pop_front();
      if (NotifyQueues[L].empty()) NotifyPending &= ~(1u << L);
      // Cleared before the call, so the function can queue its own event again.
      E->Queued = false;
      bool Late = LateSignalReset && (E->Type & EVT_NOTIFY_SIGNAL) != 0;
      // Normally the signal is cleared before the function runs, so signalling the event from
      // inside it queues another run. With LateSignalReset it is cleared afterwards, and such a
      // signal is lost.
      if ((E->Type & EVT_NOTIFY_SIGNAL) != 0 && !Late) E->SignalCount = 0;
      EFI_EVENT_NOTIFY Fn = E->Notify;
      void *Ctx = E->Context;
      Fn(E, Ctx);  // may close E
      if (Late) {
        // The function may have closed the event, so E must not be used until it has been looked
        // up again.
        EventRec *Still = FindEvent(E);
        if (Still != nullptr) {
          Still->SignalCount = 0;
        }
      }
      if (Tpl != L) {
        Self->RecordViolation("a notification function returned at TPL " + std::to_string(Tpl) + " instead of " +
                              std::to_string(L));
        // Repairs the level after recording the violation, so the remaining notifications still
        // run at the level they asked for.
        Tpl = L;
      }
    }
  }
  Tpl = Level;
}

// Takes the raw pointer out of the notification queue, the timer queue, the registrations and the
// watchdog before the record is freed; a reference left in one of them would dangle.
EFI_STATUS Platform::Impl::CloseEvent(EFI_EVENT Event) {
  EventRec *E = FindEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  if (E->Queued) {
    auto &Q = NotifyQueues[E->NotifyTpl];
    Q.erase(std::remove(Q.begin(), Q.end(), E), Q.end());
    if (Q.empty()) NotifyPending &= ~(1u << E->NotifyTpl);
  }
  // The key must equal the tuple that was inserted, which is why Due and TimerSeq may not change
  // while the timer is armed.
  if (E->TimerArmed) TimerQueue.erase({E->Due, E->TimerSeq, E});
  ForgetRegistrationsOf(E);
  if (Event == WatchdogEvent) WatchdogEvent = nullptr;
  Events.erase(E);
  return EFI_SUCCESS;
}

// A successful check consumes the signal, so a second check without a new signal returns
// EFI_NOT_READY.
EFI_STATUS Platform::Impl::CheckEvent(EFI_EVENT Event) {
  EventRec *E = FindEvent(Event);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
  // For a wait-type event the notification is the chance to signal it. It runs here only if its
  // level is above the caller's; otherwise it stays queued.
  if (E->SignalCount == 0 && (E->Type & EVT_NOTIFY_WAIT) != 0) {
    QueueNotify(E);
    DispatchAbove(Tpl);
    E = FindEvent(Event);  // the notification may have closed it
    if (E == nullptr) return EFI_NOT_READY;
  }
  if (E->SignalCount != 0) {
    E->SignalCount = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS Platform::Impl::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t Trigger) {
  EventRec *E = FindEvent(Event);
  if (E == nullptr || (E->Type & EVT_TIMER) == 0 || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  // The old entry has to go before Due and TimerSeq are overwritten, since they are its key.
  if (E->TimerArmed) {
    TimerQueue.erase({E->Due, E->TimerSeq, E});
    E->TimerArmed = false;
  }
  if (Type == TimerCancel) return EFI_SUCCESS;
  // A zero period fires on every tick of the platform's timer (1 ms).
  E->Period = Type == TimerPeriodic ? (Trigger == 0 ? kTicksPerMs : Trigger) : 0;
  uint64_t Delay = Type == TimerPeriodic ? E->Period : Trigger;
  // Stops at UINT64_MAX instead of wrapping into the past. A relative trigger of 0 is due now, and
  // fires when the clock is next advanced.
  E->Due = OnTick(Delay > UINT64_MAX - Now ? UINT64_MAX : Now + Delay);
  // Among timers due at the same tick, the one set first fires first.
  E->TimerSeq = ++TimerSeq;
  E->TimerArmed = true;
  TimerQueue.insert({E->Due, E->TimerSeq, E});
  return EFI_SUCCESS;
}

// Rounds a due time up to the platform's timer tick. With a tick of 100, 250 becomes 250 - 50 +
// 100 = 300, while 300 stays. A tick of 0 turns rounding off.
uint64_t Platform::Impl::OnTick(uint64_t Due) const {
  const uint64_t Tick = Config.TimerTickMs * kTicksPerMs;
  if (Tick == 0 || Due % Tick == 0) return Due;
  return Due > UINT64_MAX - Tick ? UINT64_MAX : Due - Due % Tick + Tick;
}

bool Platform::Impl::NextTimerDue(uint64_t &Due) const {
  if (TimerQueue.empty()) return false;
  Due = std::get<0>(*TimerQueue.begin());
  return true;
}

// Moves the clock forward, firing the timers that fall due in order. A
// nested call (a notification that stalls) keeps the clock monotonic.
void Platform::Impl::AdvanceTicks(uint64_t Ticks) {
  uint64_t Target = Ticks > UINT64_MAX - Now ? UINT64_MAX : Now + Ticks;
  // After ExitBootServices the clock goes on but no boot service timer fires.
  while (!Exited && !TimerQueue.empty()) {
    auto [Due, Seq, E] = *TimerQueue.begin();
    if (Due > Target) break;
    // Removed before it is signalled, so the notification finds consistent state when it sets or
    // closes its own timer.
    TimerQueue.erase(TimerQueue.begin());
    // A nested advance may already have carried the clock past Due.
    if (Due > Now) Now = Due;
    if (E->Period != 0 && Due <= UINT64_MAX - E->Period) {
      // Counted from the due time rather than from Now, so a late firing does not shift later
      // ones. Without rounding, a timer of period 100 first due at 100 fires at 100, 200 and 300
      // during an advance from 0 to 350.
      E->Due = OnTick(Due + E->Period);
      E->TimerSeq = ++TimerSeq;
      TimerQueue.insert({E->Due, E->TimerSeq, E});
    } else {
      E->TimerArmed = false;
    }
    SignalOne(E);
    DispatchAbove(Tpl);
  }
  // A notification that stalled may have moved the clock beyond Target; it is never set back.
  if (Target > Now) Now = Target;
}

EFI_STATUS Platform::Impl::WaitForEvent(UINTN Count, EFI_EVENT *List, UINTN *Index) {
  if (Count == 0 || List == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  // Waiting above TPL_APPLICATION is refused, as the notifications at or below that level could
  // not run.
  if (Tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  uint64_t Waited = 0;
  const uint64_t Limit = Config.WaitForEventLimitMs * kTicksPerMs;
  for (;;) {
    for (UINTN K = 0; K < Count; K++) {
      EventRec *E = FindEvent(List[K]);
      if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL) != 0) {
        *Index = K;
        return EFI_INVALID_PARAMETER;
      }
      EFI_STATUS S = CheckEvent(List[K]);
      // Success has already consumed the signal. When several events are ready, the lowest index
      // wins and the others stay signalled.
      if (S != EFI_NOT_READY) {
        *Index = K;
        return S;
      }
    }
    for (auto &Hook : IdleHooks) Hook();
    // Here the clock follows wall time through Pump, and the time limit below does not apply.
    if (Config.RealTime) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Self->Pump();
      continue;
    }
    // Turns an endless wait into a recorded violation. With a limit of 25 ms and no nearer timers,
    // the steps reach 10, 20 and 30 ms before the wait fails.
    if (Waited >= Limit) {
      Self->RecordViolation("WaitForEvent: nothing was signalled within " + std::to_string(Config.WaitForEventLimitMs) +
                            " ms of virtual time");
      *Index = 0;
      return EFI_TIMEOUT;
    }
    uint64_t Step = 10 * kTicksPerMs, Due;
    // Shortens the step to land on the next timer: one due in 3 ms gives a step of 3 ms. With idle
    // hooks installed the step stays at 10 ms.
    if (IdleHooks.empty() && NextTimerDue(Due) && Due > Now && Due - Now < Step) Step = Due - Now;
    if (Step == 0) Step = 1;
    AdvanceTicks(Step);
    Waited += Step;
  }
}

// Returns the previous level for the matching RestoreTpl. Raising only holds back more
// notifications, so nothing is dispatched; a request below the current level is recorded and
// changes nothing.
EFI_TPL Platform::Impl::RaiseTpl(EFI_TPL New) {
  EFI_TPL Old = Tpl;
  if (New > TPL_HIGH_LEVEL) {
    Self->RecordViolation("RaiseTPL to " + std::to_string(New) + ", above TPL_HIGH_LEVEL");
    New = TPL_HIGH_LEVEL;
  }
  if (New < Old) {
    Self->RecordViolation("RaiseTPL to " + std::to_string(New) + " below the current TPL " + std::to_string(Old));
    return Old;
  }
  Tpl = New;
  return Old;
}

void Platform::Impl::RestoreTpl(EFI_TPL Old) {
  if (Old > Tpl) {
    Self->RecordViolation("RestoreTPL to " + std::to_string(Old) + " above the current TPL " + std::to_string(Tpl));
    return;
  }
  if (Old < TPL_APPLICATION) {
    Self->RecordViolation("RestoreTPL to " + std::to_string(Old) + ", below TPL_APPLICATION");
    Old = TPL_APPLICATION;
  }
  // Sets the level and runs what was held back. Going from 31 to 4 runs notifications queued at 16
  // first, then those at 8.
  DispatchAbove(Old);
}

void Platform::Impl::CloseEventsOf(EFI_HANDLE Image, const std::string &ImageName) {
  // Collected first, because CloseEvent erases from the map that the loop walks.
  std::vector<EventRec *> Mine;
  for (auto &[P, R] : Events)
    if (R->Owner == Image) Mine.push_back(P);
  if (Mine.empty()) return;
  Self->RecordViolation("image " + ImageName + " was unloaded with " + std::to_string(Mine.size()) +
                        " event(s) still open; closed them");
  for (EventRec *E : Mine) CloseEvent(E);
}

// ---- Deferred procedure calls ----

EFI_STATUS Platform::Impl::QueueDpc(EFI_TPL Level, EFI_DPC_PROCEDURE Procedure, void *Context) {
  EFI_STATUS S;
  if (Enter(HOST_SITE("QueueDpc"), S)) return S;
  if (Procedure == nullptr || Level > TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  DpcQueues[Level].push_back({Procedure, Context});
  // Each set bit marks a level with a non-empty queue, as NotifyPending does for events.
  DpcPending |= 1u << Level;
  return EFI_SUCCESS;
}

// Runs queued procedures at or above the caller's level, each at its own
// level, highest first; a procedure queued meanwhile runs in this same
// dispatch when its level allows.
EFI_STATUS Platform::Impl::DispatchDpc() {
  EFI_STATUS S;
  if (Enter(HOST_SITE("DispatchDpc"), S)) return S;
  // Stays EFI_NOT_FOUND unless at least one procedure runs.
  EFI_STATUS Result = EFI_NOT_FOUND;
  // Also yields the caller's level, which decides what may run and is restored at the end.
  EFI_TPL Original = RaiseTpl(TPL_HIGH_LEVEL);
  for (;;) {
    // The highest level at or above the caller's with a procedure queued.
    uint32_t Due = DpcPending & ~((1u << Original) - 1);
    // The mask keeps the caller's own level, unlike DispatchAbove: a caller at 8 runs procedures
    // queued at 8, and those at 4 stay queued.
    if (Due == 0) break;
    EFI_TPL L = 31 - __builtin_clz(Due);
    DpcEntry D = DpcQueues[L].front();
    DpcQueues[L].pop_front();
    if (DpcQueues[L].empty()) DpcPending &= ~(1u << L);
    // Lowering the level also runs event notifications pending above L before the procedure
    // starts.
    RestoreTpl(L);
    D.Procedure(D.Context);
    Result = EFI_SUCCESS;
    if (Tpl != L) {
      Self->RecordViolation("a deferred procedure returned at TPL " + std::to_string(Tpl) + " instead of " +
                            std::to_string(L));
      Tpl = L;
    }
    // Back to the high level, so the queues are examined with notifications held off.
    RaiseTpl(TPL_HIGH_LEVEL);
  }
  RestoreTpl(Original);
  return Result;
}

// ---- Boot services ----

namespace svc {

EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
  auto &I = Cur();
  EFI_STATUS S;
  // The service returns a level and has no way to pass on S, so the caller gets the unchanged
  // current level.
  if (I.Enter(HOST_SITE("RaiseTPL"), S)) return I.Tpl;
  return I.RaiseTpl(NewTpl);
}

VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
  auto &I = Cur();
  EFI_STATUS S;
  if (I.Enter(HOST_SITE("RestoreTPL"), S)) return;
  I.RestoreTpl(OldTpl);
}

EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                              EFI_EVENT *Event) {
  HOST_ENTER("CreateEvent");
  return I.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  HOST_ENTER("CreateEventEx");
  return I.CreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  HOST_ENTER("SetTimer");
  return I.SetTimer(Event, Type, TriggerTime);
}

EFI_STATUS EFIAPI WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  HOST_ENTER("WaitForEvent");
  return I.WaitForEvent(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
  HOST_ENTER("SignalEvent");
  return I.SignalEvent(Event);
}

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
  HOST_ENTER("CloseEvent");
  return I.CloseEvent(Event);
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
  HOST_ENTER("CheckEvent");
  return I.CheckEvent(Event);
}

}  // namespace svc

// ---- Platform: time ----

void Platform::Advance(uint64_t Milliseconds) {
  // A number of milliseconds too large to convert becomes the largest tick count instead of
  // wrapping.
  uint64_t Ticks = Milliseconds > UINT64_MAX / kTicksPerMs ? UINT64_MAX : Milliseconds * kTicksPerMs;
  I->AdvanceTicks(Ticks);
}

void Platform::AdvanceTicks(uint64_t Ticks) { I->AdvanceTicks(Ticks); }
uint64_t Platform::NowMilliseconds() const { return I->Now / kTicksPerMs; }
uint64_t Platform::NowTicks() const { return I->Now; }
EFI_TPL Platform::CurrentTpl() const { return I->Tpl; }

void Platform::Pump() {
  uint64_t Wall = WallMicroseconds();
  // The first call ties the current virtual time to the current wall time; later calls measure
  // from that point.
  if (!I->WallStarted) {
    I->WallStarted = true;
    I->WallStartUs = Wall;
    I->WallStartTicks = I->Now;
  }
  for (auto &Hook : I->IdleHooks) Hook();
  // A microsecond is 10 ticks, so 2500 microseconds after the start the target is 25000 ticks past
  // WallStartTicks. Measuring from the start keeps rounding errors from adding up.
  uint64_t Target = I->WallStartTicks + (Wall - I->WallStartUs) * 10;
  // If the clock was advanced by other means and is ahead, it waits for wall time to catch up.
  if (Target > I->Now) I->AdvanceTicks(Target - I->Now);
}

// Pumps at least once even for 0 milliseconds, and once more at the end to cover the time spent in
// the last sleep.
void Platform::RunFor(uint64_t Milliseconds) {
  uint64_t End = WallMicroseconds() + Milliseconds * 1000;
  do {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (WallMicroseconds() < End);
  Pump();
}

}  // namespace host

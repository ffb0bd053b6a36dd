/*
 * Moves Ethernet frames between ports through one Core, which the wire and its ports share by
 * shared_ptr. Core::Send logs and captures a frame, settles its impairments, queues it by due time
 * and sequence number, then calls Pump, which hands due frames to the receivers. Pump ends by
 * setting a platform timer for the earliest deadline left, and the timer's notification calls Pump
 * again. The wire's destructor clears the Core's platform pointer, which tells ports that outlive
 * it to refuse frames.
 */
#include "platform/devices/VirtualWire.h"

#include <algorithm>
#include <optional>
#include <random>

#include "platform/devices/Pcap.h"

namespace host {

namespace {
constexpr uint64_t kReorderHoldMs = 100;
// When the log reaches this size its oldest half is erased, so one bulk erase makes room for 50000
// more frames.
constexpr size_t kSentLogLimit = 100000;

class WirePort;

// Remaining drops by one for each frame the rule is applied to, and Send erases the rule at zero.
// Offset is used only by Corrupt, DelayMs only by Delay.
struct OneShot {
  enum Kind { Drop, Duplicate, Corrupt, Reorder, Delay } What;
  unsigned Remaining;
  VirtualWire::FrameMatch Match;
  int Offset;
  uint64_t DelayMs;
};

// From is compared with the ports to skip the sender and is never dereferenced for delivery.
struct Scheduled {
  uint64_t DueMs;
  uint64_t Sequence;
  WirePort *From;
  Frame Data;
};
}  // namespace

struct VirtualWire::Core {
  Platform *P = nullptr;
  EFI_EVENT Timer = nullptr;
  // What the timer was last set to, so that it is only set when that changes
  // (frames without delay, the usual case, then call no timer service).
  bool TimerArmed = false;
  // An absolute time, meaningful only while TimerArmed is true.
  uint64_t ArmedDueMs = 0;
  std::mt19937_64 Random;
  std::vector<WirePort *> Ports;
  unsigned NextPortNumber = 0;
  Impairments Rates;
  std::vector<OneShot> Rules;
  std::vector<Scheduled> Queue;  // kept in (DueMs, Sequence) order
  // At most one frame is held back; a second reorder while it is taken queues its frame normally,
  // which releases the held one.
  std::optional<Scheduled> Held;
  uint64_t HeldDeadline = 0;
  uint64_t Sequence = 0;
  bool Pumping = false;
  PcapWriter Capture;
  std::vector<Frame> SentLog;
  uint64_t Delivered = 0;
  uint64_t Dropped = 0;

  uint64_t Now() const { return P != nullptr ? P->NowMilliseconds() : 0; }
  // A rate of zero draws nothing, so an impairment that is off does not shift the seeded sequence
  // the others draw from.
  bool Chance(double Rate) {
    if (Rate <= 0) {
      return false;
    }
    return std::uniform_real_distribution<double>(0, 1)(Random) < Rate;
  }
  // Equal due times fall back to the sequence number: with 5, 5 and 9 queued, a new frame due at 5
  // goes just before the 9.
  void Schedule(Scheduled S) {
    auto Where = std::upper_bound(Queue.begin(), Queue.end(), S, [](const Scheduled &A, const Scheduled &B) {
      return A.DueMs != B.DueMs ? A.DueMs < B.DueMs : A.Sequence < B.Sequence;
    });
    Queue.insert(Where, std::move(S));
  }
  void Send(WirePort *From, const uint8_t *Data, size_t Length);
  void Pump();
  void ArmTimer();
  void Deliver(const Scheduled &S);
};

namespace {
// The Core lists ports by raw pointer, so the destructor must unlink this one. Holding the Core by
// shared_ptr keeps that list valid even after the wire is gone.
class WirePort : public LinkPort {
 public:
  WirePort(std::shared_ptr<VirtualWire::Core> Wire, std::string Name) : Wire(std::move(Wire)), Name(std::move(Name)) {}
  ~WirePort() override {
    auto &Ports = Wire->Ports;
    Ports.erase(std::remove(Ports.begin(), Ports.end(), this), Ports.end());
    // Frames from this port that are still travelling keep a dangling
    // source pointer otherwise; they are delivered to everyone.
    for (auto &S : Wire->Queue) {
      if (S.From == this) {
        S.From = nullptr;
      }
    }
    if (Wire->Held && Wire->Held->From == this) {
      Wire->Held->From = nullptr;
    }
  }
  void SetReceiver(Receiver R) override { Rx = std::move(R); }
  bool Send(const uint8_t *Frame, size_t Length) override {
    if (Wire->P == nullptr) {
      return false;
    }
    Wire->Send(this, Frame, Length);
    return true;
  }
  void Poll() override { Wire->Pump(); }
  std::string Describe() const override { return "wire port " + Name; }

  Receiver Rx;

 private:
  std::shared_ptr<VirtualWire::Core> Wire;
  std::string Name;
};

// Context is a bare Core pointer that holds no reference. The flag is cleared first so that
// ArmTimer, at the end of Pump, does not take the spent timer for one still set.
VOID EFIAPI WireTimerNotify(EFI_EVENT, VOID *Context) {
  auto *Core = static_cast<VirtualWire::Core *>(Context);
  Core->TimerArmed = false;  // a relative timer fires once
  Core->Pump();
}
}  // namespace

// The log and the capture take the frame before its fate is settled, so lost frames appear there
// too. Impairments combine, except that a drop overrides the others.
void VirtualWire::Core::Send(WirePort *From, const uint8_t *Data, size_t Length) {
  Frame F(Data, Data + Length);
  if (SentLog.size() >= kSentLogLimit) {
    SentLog.erase(SentLog.begin(), SentLog.begin() + kSentLogLimit / 2);
  }
  SentLog.push_back(F);
  Capture.Write(Data, Length, P != nullptr ? P->ClockMicroseconds() : 0);

  bool Drop = false, Duplicate = false, Corrupt = false, Reorder = false;
  int CorruptOffset = -1;
  uint64_t Delay = Rates.DelayMs;
  // One frame uses up a count of every rule it matches, not just the first: pending delays of 10
  // and 20 ms together add 30 ms.
  for (auto &Rule : Rules) {
    if (Rule.Remaining == 0 || (Rule.Match && !Rule.Match(F))) {
      continue;
    }
    Rule.Remaining--;
    switch (Rule.What) {
      case OneShot::Drop: Drop = true; break;
      case OneShot::Duplicate: Duplicate = true; break;
      case OneShot::Corrupt: Corrupt = true; CorruptOffset = Rule.Offset; break;
      case OneShot::Reorder: Reorder = true; break;
      case OneShot::Delay: Delay += Rule.DelayMs; break;
    }
  }
  Rules.erase(std::remove_if(Rules.begin(), Rules.end(), [](const OneShot &R) { return R.Remaining == 0; }), Rules.end());
  // A rule that has already decided skips the random draw. The order of these draws matters too:
  // changing it changes what a given seed produces.
  Drop = Drop || Chance(Rates.LossRate);
  Duplicate = Duplicate || Chance(Rates.DuplicateRate);
  Corrupt = Corrupt || Chance(Rates.CorruptRate);
  Reorder = Reorder || Chance(Rates.ReorderRate);
  if (Rates.JitterMs != 0) {
    Delay += std::uniform_int_distribution<uint64_t>(0, Rates.JitterMs)(Random);
  }
  if (Drop) {
    Dropped++;
  } else {
    if (Corrupt && !F.empty()) {
      size_t At;
      // An offset past the end is clamped: 100 in a 60-byte frame flips byte 59.
      if (CorruptOffset >= 0) {
        At = std::min<size_t>(size_t(CorruptOffset), F.size() - 1);
      } else if (F.size() > kEthernetHeaderSize) {
        At = std::uniform_int_distribution<size_t>(kEthernetHeaderSize, F.size() - 1)(Random);
      } else {
        At = std::uniform_int_distribution<size_t>(0, F.size() - 1)(Random);
      }
      F[At] ^= 0xFF;
    }
    uint64_t Due = Now() + Delay;
    if (Reorder && !Held) {
      Held = Scheduled{Due, Sequence++, From, F};
      // The hold is counted from now, not from Due, so a delayed frame can leave the hold before
      // it is due; Pump then keeps its later due time.
      HeldDeadline = Now() + kReorderHoldMs;
      // The copy is not held, and it does not count as the frame that releases the held one.
      if (Duplicate) {
        Schedule(Scheduled{Due, Sequence++, From, F});
      }
    } else {
      Schedule(Scheduled{Due, Sequence++, From, F});
      if (Duplicate) {
        Schedule(Scheduled{Due, Sequence++, From, F});
      }
      // Held due at 30 and a new frame due at 50: the held one moves to 50 with a later sequence
      // number, so it arrives after the new frame and its copy.
      if (Held) {
        // The held frame now follows the one sent after it.
        Held->DueMs = std::max(Held->DueMs, Due);
        Held->Sequence = Sequence++;
        Schedule(std::move(*Held));
        Held.reset();
      }
    }
  }
  Pump();
}

// A null From matches no port, so every port gets the frame. The second test skips ports that a
// receiver removed earlier in this walk.
void VirtualWire::Core::Deliver(const Scheduled &S) {
  Delivered++;
  // Receivers may add frames (and, through a controller's destruction,
  // even remove ports) while this runs: walk a copy.
  std::vector<WirePort *> Targets = Ports;
  for (WirePort *Port : Targets) {
    if (Port == S.From || std::find(Ports.begin(), Ports.end(), Port) == Ports.end()) {
      continue;
    }
    if (Port->Rx) {
      Port->Rx(S.Data.data(), S.Data.size());
    }
  }
}

void VirtualWire::Core::Pump() {
  // A receiver that sends from within Deliver comes back here. Returning leaves its frame in the
  // queue for the outer loop, which keeps the order and avoids recursion.
  if (Pumping || P == nullptr) {
    return;
  }
  Pumping = true;
  for (;;) {
    uint64_t T = Now();
    if (Held && HeldDeadline <= T) {
      Held->DueMs = std::max(Held->DueMs, T);
      Held->Sequence = Sequence++;
      Schedule(std::move(*Held));
      Held.reset();
    }
    if (Queue.empty() || Queue.front().DueMs > T) {
      break;
    }
    // The frame is taken out before delivery because receivers may insert into Queue, which would
    // invalidate a reference to its front.
    Scheduled S = std::move(Queue.front());
    Queue.erase(Queue.begin());
    Deliver(S);
  }
  Pumping = false;
  ArmTimer();
}

// Waits for the front of the queue or the hold deadline, whichever is earlier, and cancels a set
// timer when neither exists.
void VirtualWire::Core::ArmTimer() {
  if (Timer == nullptr || P == nullptr) {
    return;
  }
  std::optional<uint64_t> Next;
  if (!Queue.empty()) {
    Next = Queue.front().DueMs;
  }
  if (Held) {
    Next = Next ? std::min(*Next, HeldDeadline) : HeldDeadline;
  }
  EFI_BOOT_SERVICES *Bs = P->BootServices();
  if (!Next) {
    if (TimerArmed) {
      Bs->SetTimer(Timer, TimerCancel, 0);
      TimerArmed = false;
    }
    return;
  }
  uint64_t T = Now();
  if (TimerArmed && ArmedDueMs == *Next && *Next > T) {
    return;  // already set for that time
  }
  // SetTimer counts in units of 100 ns: a frame due at 250 ms with the clock at 240 waits 10 ms,
  // passed as 100000.
  uint64_t Wait = *Next > T ? *Next - T : 0;
  // A relative timer of 0 fires on the next tick of the clock.
  TimerArmed = !EFI_ERROR(Bs->SetTimer(Timer, TimerRelative, Wait == 0 ? 1 : Wait * 10000));
  ArmedDueMs = *Next;
}

VirtualWire::VirtualWire(Platform &P, uint64_t Seed) : C(std::make_shared<Core>()) {
  C->P = &P;
  C->Random.seed(Seed);
  EFI_STATUS Status = P.BootServices()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WireTimerNotify,
                                                    C.get(), &C->Timer);
  // Without the event ArmTimer does nothing, and delayed frames move only when a Send, Poll or
  // Pump call comes.
  if (EFI_ERROR(Status)) {
    C->Timer = nullptr;
  }
}

// The event is closed while the Core is still owned, since its notification uses the bare pointer.
// Surviving ports keep the Core alive, so the pending frames are discarded here.
VirtualWire::~VirtualWire() {
  if (C->Timer != nullptr && C->P != nullptr) {
    C->P->BootServices()->CloseEvent(C->Timer);
  }
  C->Timer = nullptr;
  C->P = nullptr;
  C->Queue.clear();
  C->Held.reset();
  C->Capture.Close();
}

// The caller's shared_ptr decides how long the port stays on the wire. Named ports use up a number
// too: after one named port, an unnamed one is called "1".
std::shared_ptr<LinkPort> VirtualWire::NewPort(const std::string &Name) {
  std::string PortName = Name.empty() ? std::to_string(C->NextPortNumber) : Name;
  C->NextPortNumber++;
  auto Port = std::make_shared<WirePort>(C, PortName);
  C->Ports.push_back(Port.get());
  return Port;
}

void VirtualWire::SetImpairments(const Impairments &I) { C->Rates = I; }

// The type is big-endian in bytes 12 and 13: 0x08, 0x06 gives 0x0806. Frames shorter than the
// header never match.
VirtualWire::FrameMatch VirtualWire::EtherType(uint16_t Type) {
  return [Type](const Frame &F) { return F.size() >= kEthernetHeaderSize && ((F[12] << 8) | F[13]) == Type; };
}

VirtualWire::FrameMatch VirtualWire::From(const MacAddress &Source) {
  return [Source](const Frame &F) { return F.size() >= kEthernetHeaderSize && std::equal(Source.begin(), Source.end(), F.begin() + 6); };
}

void VirtualWire::DropNext(unsigned Count, FrameMatch Match) { C->Rules.push_back({OneShot::Drop, Count, std::move(Match), -1, 0}); }
void VirtualWire::DuplicateNext(unsigned Count, FrameMatch Match) { C->Rules.push_back({OneShot::Duplicate, Count, std::move(Match), -1, 0}); }
void VirtualWire::CorruptNext(unsigned Count, FrameMatch Match, int Offset) { C->Rules.push_back({OneShot::Corrupt, Count, std::move(Match), Offset, 0}); }
void VirtualWire::ReorderNext(unsigned Count, FrameMatch Match) { C->Rules.push_back({OneShot::Reorder, Count, std::move(Match), -1, 0}); }
void VirtualWire::DelayNext(unsigned Count, uint64_t Milliseconds, FrameMatch Match) {
  C->Rules.push_back({OneShot::Delay, Count, std::move(Match), -1, Milliseconds});
}
// Frames already queued or held keep the delay and corruption they were given.
void VirtualWire::ClearImpairments() {
  C->Rules.clear();
  C->Rates = Impairments{};
}

bool VirtualWire::StartCapture(const std::string &Path) { return C->Capture.Open(Path); }
void VirtualWire::StopCapture() { C->Capture.Close(); }
bool VirtualWire::CaptureFailed() const { return C->Capture.Failed(); }
void VirtualWire::Pump() { C->Pump(); }
// Refers to the live log: a later Send may grow or trim it, which invalidates iterators and shifts
// indexes.
const std::vector<Frame> &VirtualWire::Sent() const { return C->SentLog; }
void VirtualWire::ClearSent() { C->SentLog.clear(); }
size_t VirtualWire::InFlight() const { return C->Queue.size() + (C->Held ? 1 : 0); }
uint64_t VirtualWire::FramesDelivered() const { return C->Delivered; }
uint64_t VirtualWire::FramesDropped() const { return C->Dropped; }

}  // namespace host

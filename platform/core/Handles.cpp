// The handle database: handles, protocol interfaces and their open
// records, protocol notifications, searches, and the driver model
// (ConnectController, DisconnectController, Stop before a protocol goes).
#include <algorithm>
#include <cstring>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

// The combined form is a mode of its own: OpenProtocol switches on exact attribute values, so this
// pair needs its own case label beside the two single flags.
constexpr UINT32 kOpenByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;
// Child links come from opens that drivers make, so nothing rules out a cycle; the depth limit
// ends the recursion in ConnectController.
constexpr int kMaxConnectDepth = 32;
constexpr size_t kMaxPairs = 256;

// Length of the first instance of a well-formed device path (bytes before
// its first end node).
size_t FirstInstanceLength(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // Each node holds its type in byte 0 and its length, little-endian, in bytes 2 and 3. A 12-byte
  // node has 0x0C and 0x00 there, so the walk moves on by 12. A zero length would never advance,
  // which is why callers first reject paths whose DevicePathSize is 0.
  auto *P = reinterpret_cast<const uint8_t *>(Path);
  size_t Off = 0;
  while (P[Off] != END_DEVICE_PATH_TYPE) Off += P[Off + 2] | (size_t(P[Off + 3]) << 8);
  return Off;
}

using GuidPairs = std::vector<std::pair<EFI_GUID *, void *>>;

// The (GUID, interface) pairs of a variadic call, up to the NULL GUID;
// false when there are implausibly many (a missing terminator).
bool ReadPairs(va_list Args, GuidPairs &Pairs) {
  for (;;) {
    // The GUID is read before its interface because the closing NULL stands alone; reading a pair
    // at once would run past the end of the arguments.
    auto *G = va_arg(Args, EFI_GUID *);
    if (G == nullptr) return true;
    void *Iface = va_arg(Args, void *);
    Pairs.push_back({G, Iface});
    // The test comes after the push, so 256 pairs are still accepted and the 257th makes the call
    // fail.
    if (Pairs.size() > kMaxPairs) return false;
  }
}

// Keeps first-seen order, which a set of pointers would lose; the callers stop drivers and connect
// children in the order of this list.
void AddUnique(std::vector<EFI_HANDLE> &List, EFI_HANDLE H) {
  if (std::find(List.begin(), List.end(), H) == List.end()) List.push_back(H);
}

}  // namespace

// Looks the pointer up in LiveHandles before anything reads through it, so a NULL, a made-up value
// or a handle already dropped gives nullptr instead of a bad access. Callers repeat this lookup
// after running driver code, which may have removed the handle.
HandleRec *Platform::Impl::FindHandle(EFI_HANDLE Handle) {
  auto *H = static_cast<HandleRec *>(Handle);
  if (H == nullptr || LiveHandles.count(H) == 0) return nullptr;
  return H;
}

// HandleStore owns the record, LiveHandles answers validity checks, and HandleOrder lists live
// handles under their sequence number for searches. A new handle has no protocol yet, so the
// caller must add one.
HandleRec *Platform::Impl::NewHandle() {
  auto H = std::make_unique<HandleRec>();
  H->Seq = ++HandleSeq;
  HandleRec *Raw = H.get();
  HandleStore.push_back(std::move(H));
  LiveHandles.insert(Raw);
  HandleOrder[Raw->Seq] = Raw;
  return Raw;
}

void Platform::Impl::DropHandleIfEmpty(HandleRec *H) {
  // The Alive test keeps a second call from counting the same handle twice in DeadHandles.
  if (!H->Protocols.empty() || !H->Alive) return;
  H->Alive = false;
  DeadHandles++;
  // Only the lookup tables let go of the handle here. The record stays in HandleStore, so code
  // still holding the pointer, such as FindExact, can read Alive and find it false.
  LiveHandles.erase(H);
  HandleOrder.erase(H->Seq);
}

namespace {

// Pending queues hold raw ProtoRec pointers that LocateProtocol later reads through, so entries
// for a record must go before the record is freed. Reinstalling also calls this, so that the queue
// does not hold the same record twice.
void ForgetPending(Platform::Impl &I, ProtoRec *P) {
  for (auto &R : I.Registrations) {
    auto &Q = R->Pending;
    Q.erase(std::remove_if(Q.begin(), Q.end(), [P](auto &E) { return E.second == P; }), Q.end());
  }
}

void NotifyInstalled(Platform::Impl &I, HandleRec *H, ProtoRec *P) {
  // Events are collected first and signalled after the walk, so whatever a signal sets off cannot
  // change Registrations under the loop. It also means that every matching registration has its
  // entry queued before the first event is signalled.
  std::vector<EFI_EVENT> ToSignal;
  for (auto &R : I.Registrations) {
    if (SameGuid(R->Guid, P->Guid)) {
      R->Pending.push_back({H, P});
      ToSignal.push_back(R->Event);
    }
  }
  for (EFI_EVENT E : ToSignal) I.SignalEvent(E);
}

// Matches both GUID and interface pointer. Callers use it again after a driver's Stop, because the
// protocol may have gone, or been replaced by another interface, in the meantime.
ProtoRec *FindExact(HandleRec *H, const EFI_GUID &G, void *Interface) {
  if (!H->Alive) return nullptr;
  ProtoRec *P = H->Find(G);
  return P != nullptr && P->Interface == Interface ? P : nullptr;
}

// Asks every driver that holds the interface BY_DRIVER to stop on the
// handle. Returns true when some driver was disconnected.
bool DisconnectDriversOf(Platform::Impl &I, HandleRec *H, const EFI_GUID &G, void *Interface) {
  bool Any = false;
  // Each round stops one agent and then looks everything up afresh, since Stop can change the open
  // list or remove the protocol. The limit of 64 rounds ends the loop even if drivers keep opening
  // the interface again.
  for (int Round = 0; Round < 64; Round++) {
    ProtoRec *P = FindExact(H, G, Interface);
    if (P == nullptr) return Any;
    EFI_HANDLE Agent = nullptr;
    for (auto &O : P->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Agent = O.Agent;
        break;
      }
    if (Agent == nullptr) return Any;
    EFI_STATUS S = I.DisconnectController(H, Agent, nullptr);
    // Set before the status is checked: a disconnect that failed may still have stopped something,
    // so callers that reconnect on true do so in that case too.
    Any = true;
    if (EFI_ERROR(S)) return Any;
    // A driver that reported success but kept its open would loop forever.
    P = FindExact(H, G, Interface);
    if (P == nullptr) return Any;
    for (auto &O : P->Opens)
      if (O.Agent == Agent && (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        // The same agent would be picked again next round, so the loop gives up here and leaves a
        // record of the driver's behaviour. The open that remains makes the caller refuse its own
        // request.
        I.Self->RecordViolation("driver " + Hex(uintptr_t(Agent)) + " stopped on handle " + Hex(uintptr_t(H)) +
                                " but kept its BY_DRIVER open of " + GuidText(G));
        return Any;
      }
  }
  return Any;
}

}  // namespace

EFI_STATUS Platform::Impl::InstallProtocol(EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface) {
  // Both pointers are checked before NewHandle runs, so a refused call does not leave an empty
  // handle behind.
  if (Handle == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = nullptr;
  if (*Handle != nullptr) {
    H = FindHandle(*Handle);
    // A handle carries a GUID at most once; H->Find relies on this to have a single answer.
    if (H == nullptr || H->Find(*Guid) != nullptr) return EFI_INVALID_PARAMETER;
  } else {
    H = NewHandle();
  }
  auto P = std::make_unique<ProtoRec>();
  P->Guid = *Guid;
  P->Interface = Interface;
  // ProtoSeq counts installs over all handles, which lets LocateProtocol pick the oldest instance
  // whatever the age of its handle.
  P->Seq = ++ProtoSeq;
  P->Owner = H;
  ProtoRec *Raw = P.get();
  H->Protocols.push_back(std::move(P));
  *Handle = H;
  // Comes last, when the record is in place and *Handle is written, so that a notification
  // function sees a finished install.
  NotifyInstalled(*this, H, Raw);
  return EFI_SUCCESS;
}

// Drivers that hold the interface are stopped first, then opens that do not block removal are
// dropped, and what is left decides. The protocol goes only when no open remains, and the handle
// goes with its last protocol.
EFI_STATUS Platform::Impl::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Interface) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (FindExact(H, *Guid, Interface) == nullptr) return EFI_NOT_FOUND;
  bool Disconnected = DisconnectDriversOf(*this, H, *Guid, Interface);
  // The pointer must be fetched again, because a driver's Stop may have uninstalled this protocol
  // and freed its record.
  ProtoRec *P = FindExact(H, *Guid, Interface);
  if (P == nullptr) return EFI_SUCCESS;  // a Stop took it away itself
  constexpr UINT32 Plain =
      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  auto &O = P->Opens;
  // Opens made only to get or test the interface do not hold it in place. A GET_PROTOCOL open is
  // dropped here, while a BY_CHILD_CONTROLLER or EXCLUSIVE one has a bit outside the mask and
  // stays.
  O.erase(std::remove_if(O.begin(), O.end(), [](const OpenRec &R) { return (R.Attributes & ~Plain) == 0; }), O.end());
  if (!O.empty()) {
    // The protocol stays after all, so the drivers stopped above get a chance to start again on
    // the handle.
    if (Disconnected) ConnectController(H, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  // Must precede the erase below, which frees the record that P and the queue entries point to.
  ForgetPending(*this, P);
  auto &L = H->Protocols;
  L.erase(std::remove_if(L.begin(), L.end(), [P](auto &U) { return U.get() == P; }), L.end());
  DropHandleIfEmpty(H);
  return EFI_SUCCESS;
}

// Swaps the interface pointer on the existing record. Drivers are stopped before the swap and
// connected again after it, so that they do not go on using the old interface.
EFI_STATUS Platform::Impl::ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void *Old, void *New) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (FindExact(H, *Guid, Old) == nullptr) return EFI_NOT_FOUND;
  bool Disconnected = DisconnectDriversOf(*this, H, *Guid, Old);
  ProtoRec *P = FindExact(H, *Guid, Old);
  // A driver's Stop may have removed the protocol; there is then nothing left to swap.
  if (P == nullptr) return EFI_NOT_FOUND;
  // Only BY_DRIVER opens block a reinstall. Others, such as GET_PROTOCOL or a child's open, stay
  // on the record, unlike in UninstallProtocol, where a child's open blocks the removal.
  for (auto &O : P->Opens) {
    if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      if (Disconnected) ConnectController(H, nullptr, nullptr, true);
      return EFI_ACCESS_DENIED;
    }
  }
  // The record keeps its Seq, so the protocol also keeps its place in LocateProtocol's choice of
  // the oldest instance.
  P->Interface = New;
  // Old entries go before new ones are queued, so each matching registration reports this record
  // once, now with the new interface.
  ForgetPending(*this, P);
  NotifyInstalled(*this, H, P);
  // The result is ignored: finding no driver to start does not undo the reinstall.
  ConnectController(H, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

// Installs the pairs as a unit: either each pair goes in, or those already done are taken out
// again and *Handle gets its old value back.
EFI_STATUS Platform::Impl::InstallMultiple(EFI_HANDLE *Handle, va_list Args) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  GuidPairs Pairs;
  if (!ReadPairs(Args, Pairs)) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = Tpl;
  // Raises the level but never lowers it. Under UEFI rules, notification functions at TPL_NOTIFY
  // or below wait until RestoreTpl, so they run when the whole set is in place or rolled back.
  if (Tpl < TPL_NOTIFY) Tpl = TPL_NOTIFY;
  EFI_STATUS Status = EFI_SUCCESS;
  // A device path that already names a handle may not be installed again.
  for (auto &[G, Iface] : Pairs) {
    // These checks run before the first install, so a refusal here leaves Done at 0 and nothing to
    // undo.
    if (!SameGuid(*G, gEfiDevicePathProtocolGuid) || Iface == nullptr) continue;
    auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Iface);
    if (DevicePathSize(Path) == 0) {
      Status = EFI_INVALID_PARAMETER;
      break;
    }
    EFI_DEVICE_PATH_PROTOCOL *Rest = Path;
    EFI_HANDLE Found = nullptr;
    // LocateDevicePath moves Rest past the part it matched. If Rest then stands at an end node,
    // the whole first instance belongs to an existing handle. If a 30-byte path exists, the same
    // 30 bytes are refused, but 30 bytes plus one further node leave Rest at that node and are
    // accepted.
    if (!EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Found)) &&
        reinterpret_cast<uint8_t *>(Rest)[0] == END_DEVICE_PATH_TYPE) {
      Status = EFI_ALREADY_STARTED;
      break;
    }
  }
  EFI_HANDLE Original = *Handle;
  size_t Done = 0;
  if (!EFI_ERROR(Status)) {
    for (; Done < Pairs.size(); Done++) {
      // With *Handle NULL, the first pair creates the handle and writes it back, so later pairs
      // land on the same one.
      Status = InstallProtocol(Handle, Pairs[Done].first, Pairs[Done].second);
      if (EFI_ERROR(Status)) break;
    }
  }
  if (EFI_ERROR(Status)) {
    // Done is the number of pairs installed, so the failing pair is not touched. If pair 2 fails,
    // pairs 1 and 0 are removed in that order, and a handle created by this call disappears with
    // its last protocol.
    while (Done > 0) {
      Done--;
      UninstallProtocol(*Handle, Pairs[Done].first, Pairs[Done].second);
    }
    *Handle = Original;
  }
  RestoreTpl(Old);
  return Status;
}

// Removes the pairs as a unit. If one cannot be removed, the earlier ones are installed again on
// the same handle.
EFI_STATUS Platform::Impl::UninstallMultiple(EFI_HANDLE Handle, va_list Args) {
  GuidPairs Pairs;
  if (!ReadPairs(Args, Pairs)) return EFI_INVALID_PARAMETER;
  HandleRec *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Keep the handle alive while the pairs go, so that a failure can put
  // the earlier ones back on the same handle.
  static const EFI_GUID kHold = {0x5A1D0C3E, 0x0B7E, 0x4C11, {0x9E, 0x40, 0x6B, 0x0D, 0x21, 0x33, 0x7A, 0x01}};
  // A placeholder protocol added straight to the list, without InstallProtocol, so no registration
  // is notified of it. While it is there, DropHandleIfEmpty finds the list non-empty and leaves
  // the handle alive.
  auto Hold = std::make_unique<ProtoRec>();
  Hold->Guid = kHold;
  Hold->Interface = nullptr;
  Hold->Seq = 0;
  Hold->Owner = H;
  ProtoRec *HoldRaw = Hold.get();
  H->Protocols.push_back(std::move(Hold));
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); Done++) {
    Status = UninstallProtocol(H, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    while (Done > 0) {
      Done--;
      EFI_HANDLE Same = H;
      // Puts back a new record: it has a later Seq and no opens, and registrations for its GUID
      // are notified again. A local copy of the handle is passed because InstallProtocol writes
      // through its argument.
      InstallProtocol(&Same, Pairs[Done].first, Pairs[Done].second);
    }
    // Whatever stopped the removal, such as EFI_NOT_FOUND or EFI_ACCESS_DENIED, the caller sees
    // this one code.
    Status = EFI_INVALID_PARAMETER;
  }
  auto &L = H->Protocols;
  // The placeholder is removed by address, after success and failure alike. The empty check has to
  // follow it, as the placeholder would otherwise still count as a protocol.
  L.erase(std::remove_if(L.begin(), L.end(), [HoldRaw](auto &U) { return U.get() == HoldRaw; }), L.end());
  DropHandleIfEmpty(H);
  return Status;
}

EFI_STATUS Platform::Impl::OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Interface, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  // A test open only asks whether the protocol is there, so Interface may be NULL and is never
  // written in that mode.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  HandleRec *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Checks which handles each mode needs. Values are compared whole, so a combination other than
  // BY_DRIVER with EXCLUSIVE falls to the default and is refused. Plain opens do not have their
  // agent checked.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr || Handle == Controller)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case kOpenByDriverExclusive:
      if (FindHandle(Agent) == nullptr || FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (FindHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtoRec *P = H->Find(*Guid);
  if (P == nullptr) return EFI_UNSUPPORTED;
  // The interface is also handed out with EFI_ALREADY_STARTED, so a driver that already holds it
  // still gets the pointer along with the error.
  auto Give = [&](EFI_STATUS S) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && (S == EFI_SUCCESS || S == EFI_ALREADY_STARTED))
      *Interface = P->Interface;
    return S;
  };
  bool ByDriver = false, Exclusive = false;
  for (auto &O : P->Opens) {
    // A repeat means the same agent, controller and mode; a difference in one of them makes it a
    // separate open.
    bool Exact = O.Agent == Agent && O.Attributes == Attributes && O.Controller == Controller;
    if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      ByDriver = true;
      // A repeated BY_DRIVER open, with or without EXCLUSIVE, returns here before the conflict
      // checks, which would otherwise refuse the driver because of its own open.
      if (Exact) return Give(EFI_ALREADY_STARTED);
    }
    if ((O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      Exclusive = true;
    } else if (Exact) {
      // Repeats of a non-exclusive open share one record and raise its count. An EXCLUSIVE open is
      // not shared this way: asking again is refused below, even for the same agent.
      O.OpenCount++;
      return Give(EFI_SUCCESS);
    }
  }
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      // At most one driver manages an interface. Plain and child opens skip these conflict checks,
      // so they succeed even while an exclusive open exists.
      if (Exclusive || ByDriver) return EFI_ACCESS_DENIED;
      break;
    case kOpenByDriverExclusive:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Exclusive) return EFI_ACCESS_DENIED;
      // An exclusive request may push out a driver that holds the interface non-exclusively; an
      // existing exclusive open has already been refused above.
      if (ByDriver) {
        void *Iface = P->Interface;
        // Copied because Guid may point into a protocol record, as the pointers from
        // ProtocolsPerHandle do, and stopping drivers can free that record.
        EFI_GUID G = *Guid;
        DisconnectDriversOf(*this, H, G, Iface);
        P = FindExact(H, G, Iface);
        if (P == nullptr) return EFI_UNSUPPORTED;
        // A driver that failed to stop, or kept its open, still owns the interface, so the request
        // is refused.
        for (auto &O : P->Opens)
          if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) return EFI_ACCESS_DENIED;
      }
      break;
    default:
      break;
  }
  // Test opens leave no record. Others start with a count of 1, which the repeat branch above
  // raises.
  if ((Attributes & EFI_OPEN_PROTOCOL_TEST_PROTOCOL) == 0) P->Opens.push_back({Agent, Controller, Attributes, 1});
  return Give(EFI_SUCCESS);
}

EFI_STATUS Platform::Impl::CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid, EFI_HANDLE Agent,
                                         EFI_HANDLE Controller) {
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = FindHandle(Handle);
  if (H == nullptr || FindHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && FindHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  ProtoRec *P = H->Find(*Guid);
  if (P == nullptr) return EFI_NOT_FOUND;
  auto &O = P->Opens;
  size_t Before = O.size();
  // One close removes each record of this agent and controller, whatever its mode or OpenCount: a
  // record opened three times is gone after a single call.
  O.erase(std::remove_if(O.begin(), O.end(),
                         [&](const OpenRec &R) { return R.Agent == Agent && R.Controller == Controller; }),
          O.end());
  return O.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Guid,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count) {
  if (Guid == nullptr || Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *Entries = nullptr;
  *Count = 0;
  HandleRec *H = FindHandle(Handle);
  ProtoRec *P = H == nullptr ? nullptr : H->Find(*Guid);
  if (P == nullptr) return EFI_NOT_FOUND;
  size_t N = P->Opens.size();
  auto *Buf = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      InternalPool(std::max<size_t>(N, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (Buf == nullptr) return EFI_OUT_OF_RESOURCES;
  for (size_t K = 0; K < N; K++) {
    const OpenRec &O = P->Opens[K];
    Buf[K] = {O.Agent, O.Controller, O.Attributes, O.OpenCount};
  }
  *Entries = Buf;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  if (Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = FindHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  size_t N = H->Protocols.size();
  auto *Buf = static_cast<EFI_GUID **>(InternalPool(std::max<size_t>(N, 1) * sizeof(EFI_GUID *)));
  if (Buf == nullptr) return EFI_OUT_OF_RESOURCES;
  // The array points at the GUIDs inside the protocol records rather than at copies. Records are
  // held by unique_ptr, so the addresses survive growth of the list but not removal of the
  // protocol.
  for (size_t K = 0; K < N; K++) Buf[K] = &H->Protocols[K]->Guid;
  *Buffer = Buf;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::RegisterProtocolNotify(const EFI_GUID *Guid, EFI_EVENT Event, void **Registration) {
  if (Guid == nullptr || Registration == nullptr || FindEvent(Event) == nullptr) return EFI_INVALID_PARAMETER;
  // The record's own address is the key given to the caller; it stays valid as Registrations grows
  // because the list holds pointers. Instances installed before this call are not queued.
  auto R = std::make_unique<NotifyReg>();
  R->Guid = *Guid;
  R->Event = Event;
  *Registration = R.get();
  Registrations.push_back(std::move(R));
  return EFI_SUCCESS;
}

// Frees the registrations of an event along with their queues. Keys handed out for them are
// refused afterwards, because FindRegistration no longer finds them.
void Platform::Impl::ForgetRegistrationsOf(EFI_EVENT Event) {
  auto &R = Registrations;
  R.erase(std::remove_if(R.begin(), R.end(), [Event](auto &U) { return U->Event == Event; }), R.end());
}

namespace {

NotifyReg *FindRegistration(Platform::Impl &I, void *Key) {
  // The key is compared with known addresses and never read through, so a stale or made-up key
  // gives nullptr.
  for (auto &R : I.Registrations)
    if (R.get() == Key) return R.get();
  return nullptr;
}

}  // namespace

// Gathers the handles for both LocateHandle and LocateHandleBuffer. A bad argument is reported
// through Status with an empty list, while an empty list with success means that nothing matched.
std::vector<HandleRec *> Platform::Impl::Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key,
                                                EFI_STATUS &Status, bool TakeNotify) {
  std::vector<HandleRec *> Out;
  Status = EFI_SUCCESS;
  switch (Type) {
    case AllHandles:
      for (auto &[Seq, H] : HandleOrder) Out.push_back(H);
      break;
    case ByProtocol:
      if (Guid == nullptr) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      for (auto &[Seq, H] : HandleOrder)
        if (H->Find(*Guid) != nullptr) Out.push_back(H);
      break;
    case ByRegisterNotify: {
      NotifyReg *R = FindRegistration(*this, Key);
      if (R == nullptr) {
        Status = EFI_INVALID_PARAMETER;
        break;
      }
      if (!R->Pending.empty()) {
        // A notification search gives one handle per call, the oldest entry in the queue. It is
        // removed only when TakeNotify is set, so a caller can look first and take it later.
        Out.push_back(R->Pending.front().first);
        if (TakeNotify) R->Pending.pop_front();
      }
      break;
    }
    default:
      Status = EFI_INVALID_PARAMETER;
  }
  return Out;
}

EFI_STATUS Platform::Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key, UINTN *Size,
                                        EFI_HANDLE *Buffer) {
  if (Size == nullptr || (*Size > 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status;
  auto Found = Search(Type, Guid, Key, Status, false);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) {
    *Size = 0;
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes. With 8-byte handles, three matches need 24; a caller offering 16 gets 24
  // back in *Size and can retry.
  UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*Size < Need) {
    *Size = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The queue entry is taken only now that the result fits. Taking it earlier would lose the
  // notification when the buffer is too small.
  if (Type == ByRegisterNotify) Search(Type, Guid, Key, Status, true);
  for (size_t K = 0; K < Found.size(); K++) Buffer[K] = Found[K];
  *Size = Need;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Guid, void *Key,
                                              UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  EFI_STATUS Status;
  auto Found = Search(Type, Guid, Key, Status, false);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) return EFI_NOT_FOUND;
  auto *Buf = static_cast<EFI_HANDLE *>(InternalPool(Found.size() * sizeof(EFI_HANDLE)));
  if (Buf == nullptr) return EFI_OUT_OF_RESOURCES;
  // Taken only after the allocation succeeded, so running out of memory leaves the notification
  // queued.
  if (Type == ByRegisterNotify) Search(Type, Guid, Key, Status, true);
  for (size_t K = 0; K < Found.size(); K++) Buf[K] = Found[K];
  *Count = Found.size();
  *Buffer = Buf;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Impl::LocateProtocol(const EFI_GUID *Guid, void *Registration, void **Interface) {
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  // With a registration, the answer is the oldest queued install of that registration, and it is
  // used up by this call. Guid must still be non-NULL, but it plays no part in the choice.
  if (Registration != nullptr) {
    NotifyReg *R = FindRegistration(*this, Registration);
    if (R == nullptr) return EFI_INVALID_PARAMETER;
    if (R->Pending.empty()) return EFI_NOT_FOUND;
    *Interface = R->Pending.front().second->Interface;
    R->Pending.pop_front();
    return EFI_SUCCESS;
  }
  ProtoRec *Best = nullptr;
  for (auto &[Seq, H] : HandleOrder) {
    ProtoRec *P = H->Find(*Guid);
    // Chooses the earliest install, not the earliest handle. If an old handle got the protocol as
    // Seq 14 and a newer handle as Seq 10, the one with Seq 10 wins.
    if (P != nullptr && (Best == nullptr || P->Seq < Best->Seq)) Best = P;
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  *Interface = Best->Interface;
  return EFI_SUCCESS;
}

// Finds the handle that has the protocol and whose device path is the longest prefix of *Path,
// then moves *Path on to the unmatched rest. Both outputs are left as they were on failure.
EFI_STATUS Platform::Impl::LocateDevicePath(const EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **Path,
                                            EFI_HANDLE *Device) {
  if (Guid == nullptr || Path == nullptr || *Path == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  if (DevicePathSize(*Path) == 0) return EFI_INVALID_PARAMETER;
  size_t SourceLen = FirstInstanceLength(*Path);
  auto *Source = reinterpret_cast<const uint8_t *>(*Path);
  HandleRec *Best = nullptr;
  size_t BestLen = 0;
  for (auto &[Seq, H] : HandleOrder) {
    if (H->Find(*Guid) == nullptr) continue;
    ProtoRec *Dp = H->Find(gEfiDevicePathProtocolGuid);
    if (Dp == nullptr || Dp->Interface == nullptr) continue;
    auto *HPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Dp->Interface);
    if (DevicePathSize(HPath) == 0) continue;
    size_t Len = FirstInstanceLength(HPath);
    // Nodes carry their own length, so equal bytes mean equal node boundaries, and a match always
    // ends between two nodes of the source.
    if (Len > SourceLen || std::memcmp(HPath, Source, Len) != 0) continue;
    // For a 24-byte source, handles with matching paths of 12 and 18 bytes give the second, and
    // *Path moves on by 18. On equal lengths the first one met stays. The NULL test lets a path of
    // length 0 count as a match.
    if (Best == nullptr || Len > BestLen) {
      Best = H;
      BestLen = Len;
    }
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  *Device = Best;
  *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Source) + BestLen);
  return EFI_SUCCESS;
}

// ---- Driver model ----

namespace {

// A by-value note of a binding found on a handle. Lists of these outlive calls into drivers, so an
// entry has to be checked with StillInstalled before it is used.
struct Binding {
  EFI_HANDLE Handle;
  EFI_DRIVER_BINDING_PROTOCOL *Db;
  uint64_t Order;
};

std::vector<Binding> AllBindings(Platform::Impl &I) {
  std::vector<Binding> Out;
  for (auto &[Seq, H] : I.HandleOrder) {
    // Entries with a NULL interface are left out, so users of the list can read through Db without
    // testing it.
    ProtoRec *P = H->Find(gEfiDriverBindingProtocolGuid);
    if (P != nullptr && P->Interface != nullptr)
      Out.push_back({H, static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(P->Interface), Seq});
  }
  return Out;
}

// An earlier driver's Start may have unloaded or replaced this binding; the check goes by handle
// and interface pointer and does not read through Db.
bool StillInstalled(Platform::Impl &I, const Binding &B) {
  HandleRec *H = I.FindHandle(B.Handle);
  return H != nullptr && FindExact(H, gEfiDriverBindingProtocolGuid, B.Db) != nullptr;
}

// Handles created as children of Controller: the controllers recorded by
// BY_CHILD_CONTROLLER opens of its protocols (of one agent, or of any).
std::vector<EFI_HANDLE> ChildrenOf(Platform::Impl &I, HandleRec *Controller, EFI_HANDLE Agent) {
  std::vector<EFI_HANDLE> Out;
  for (auto &P : Controller->Protocols)
    for (auto &O : P->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 && (Agent == nullptr || O.Agent == Agent) &&
          I.FindHandle(O.Controller) != nullptr)
        AddUnique(Out, O.Controller);
  return Out;
}

EFI_DRIVER_BINDING_PROTOCOL *BindingOn(Platform::Impl &I, EFI_HANDLE Agent) {
  HandleRec *H = I.FindHandle(Agent);
  if (H != nullptr) {
    ProtoRec *P = H->Find(gEfiDriverBindingProtocolGuid);
    // A binding on the agent's own handle settles the matter, even with a NULL interface, which
    // DisconnectController then counts as a failure.
    if (P != nullptr) return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(P->Interface);
  }
  // An agent given as an image handle: its binding installed elsewhere.
  for (auto &B : AllBindings(I))
    if (B.Db->ImageHandle == Agent) return B.Db;
  return nullptr;
}

}  // namespace

// Offers the controller to each binding in turn: the drivers named by the caller first, then the
// rest by falling version. Several drivers may start on one controller, so the loop does not end
// at the first success.
EFI_STATUS Platform::Impl::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *Drivers,
                                             EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive, int Depth) {
  HandleRec *H = FindHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Remaining != nullptr && DevicePathSize(Remaining) == 0) return EFI_INVALID_PARAMETER;
  if (Depth > kMaxConnectDepth) return EFI_SUCCESS;

  std::vector<Binding> All = AllBindings(*this), Ordered;
  if (Drivers != nullptr) {
    // The caller's list ends with NULL, and at most 1024 entries are read. An entry can name a
    // driver by the handle carrying the binding, its image handle or its binding handle, and a
    // binding already listed is not added twice.
    for (size_t K = 0; K < 1024 && Drivers[K] != nullptr; K++)
      for (auto &B : All)
        if ((B.Handle == Drivers[K] || B.Db->ImageHandle == Drivers[K] || B.Db->DriverBindingHandle == Drivers[K]) &&
            std::none_of(Ordered.begin(), Ordered.end(), [&](const Binding &O) { return O.Db == B.Db; }))
          Ordered.push_back(B);
  }
  // Higher versions come first, and a stable sort keeps equal ones in the order found: versions
  // 0x10, 0x20, 0x10 become the second, the first, the third.
  std::stable_sort(All.begin(), All.end(), [](const Binding &A, const Binding &B) { return A.Db->Version > B.Db->Version; });
  for (auto &B : All)
    if (std::none_of(Ordered.begin(), Ordered.end(), [&](const Binding &O) { return O.Db == B.Db; }))
      Ordered.push_back(B);

  bool Started = false;
  for (auto &B : Ordered) {
    // Both sides are checked again for each driver, because the Supported and Start calls before
    // it may have removed this binding or the controller.
    if (!StillInstalled(*this, B) || FindHandle(Controller) == nullptr) continue;
    if (B.Db->Supported == nullptr || B.Db->Start == nullptr) continue;
    if (B.Db->Supported(B.Db, Controller, Remaining) != EFI_SUCCESS) continue;
    if (B.Db->Start(B.Db, Controller, Remaining) == EFI_SUCCESS) Started = true;
  }

  // Children are read from the open records after the drivers have run, so those just created are
  // included. They get neither the caller's driver list nor the remaining path, and their results
  // do not affect the status returned here.
  if (Recursive && FindHandle(Controller) != nullptr) {
    for (EFI_HANDLE Child : ChildrenOf(*this, H, nullptr))
      if (FindHandle(Child) != nullptr) ConnectController(Child, nullptr, nullptr, true, Depth + 1);
  }
  // Nothing started is still success when the caller asked for no child
  // (an end node as the remaining path).
  bool AskedForNone = Remaining != nullptr && reinterpret_cast<const uint8_t *>(Remaining)[0] == END_DEVICE_PATH_TYPE;
  return Started || AskedForNone ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Platform::Impl::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE Driver, EFI_HANDLE Child) {
  HandleRec *H = FindHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (Driver != nullptr && FindHandle(Driver) == nullptr) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && FindHandle(Child) == nullptr) return EFI_INVALID_PARAMETER;

  // The agents are collected before the first Stop, because Stop closes opens and so changes the
  // lists being walked.
  std::vector<EFI_HANDLE> Managing;
  for (auto &P : H->Protocols)
    for (auto &O : P->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 && (Driver == nullptr || O.Agent == Driver))
        AddUnique(Managing, O.Agent);
  // With no driver to stop this is a success, even if a child was named.
  if (Managing.empty()) return EFI_SUCCESS;

  bool ChildSeen = Child == nullptr, Failed = false;
  for (EFI_HANDLE Agent : Managing) {
    // The Stop of an earlier agent may have removed the controller's last protocol and with it the
    // handle; there is then nothing left to stop.
    H = FindHandle(Controller);
    if (H == nullptr) break;
    EFI_DRIVER_BINDING_PROTOCOL *Db = BindingOn(*this, Agent);
    if (Db == nullptr || Db->Stop == nullptr) {
      // One driver that cannot be stopped does not spare the others; the loop goes on and the
      // failure shows in the final status.
      Failed = true;
      continue;
    }
    std::vector<EFI_HANDLE> Children = ChildrenOf(*this, H, Agent), Selected;
    bool StopAll = true;
    if (Child != nullptr) {
      // A driver that did not create this child is left running.
      if (std::find(Children.begin(), Children.end(), Child) == Children.end()) continue;
      ChildSeen = true;
      Selected = {Child};
      // Naming a child stops the driver itself only if that was its last one. With two children,
      // the first request ends just that child; a later one for the second also stops the driver
      // on the controller.
      StopAll = Children.size() == 1;
    } else {
      Selected = Children;
    }
    EFI_STATUS S = EFI_SUCCESS;
    // Children go first, then a call with a count of 0 stops the driver on the controller itself.
    // If the first call fails, the second is skipped, as the driver still has children there.
    if (!Selected.empty()) S = Db->Stop(Db, Controller, Selected.size(), Selected.data());
    if (!EFI_ERROR(S) && StopAll) S = Db->Stop(Db, Controller, 0, nullptr);
    if (EFI_ERROR(S)) Failed = true;
  }
  if (!ChildSeen) return EFI_INVALID_PARAMETER;
  return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// Removes the agent's open records on each live handle without calling any Stop, so its opens no
// longer block others.
void Platform::Impl::CloseOpensBy(EFI_HANDLE Agent) {
  for (auto &[Seq, H] : HandleOrder)
    for (auto &P : H->Protocols) {
      auto &O = P->Opens;
      O.erase(std::remove_if(O.begin(), O.end(), [Agent](const OpenRec &R) { return R.Agent == Agent; }), O.end());
    }
}

// ---- Boot services ----

namespace svc {

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                           VOID *Interface) {
  HOST_ENTER("InstallProtocolInterface");
  // Native is the one interface type accepted; others are refused before the database is touched.
  if (InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return I.InstallProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                             VOID *NewInterface) {
  HOST_ENTER("ReinstallProtocolInterface");
  return I.ReinstallProtocol(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  HOST_ENTER("UninstallProtocolInterface");
  return I.UninstallProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  HOST_ENTER("HandleProtocol");
  // Opens in the name of the core image with no controller, so repeated calls for one interface
  // share a record and raise its count. Such an open does not block UninstallProtocol, which drops
  // it.
  return I.OpenProtocol(Handle, Protocol, Interface, I.CoreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  HOST_ENTER("RegisterProtocolNotify");
  return I.RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  HOST_ENTER("LocateHandle");
  return I.LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  HOST_ENTER("LocateDevicePath");
  return I.LocateDevicePath(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  HOST_ENTER("ConnectController");
  // Recursive arrives as a byte-sized BOOLEAN, and any non-zero value counts as true.
  return I.ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != 0);
}

EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle) {
  HOST_ENTER("DisconnectController");
  return I.DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                               EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  HOST_ENTER("OpenProtocol");
  return I.OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                EFI_HANDLE ControllerHandle) {
  HOST_ENTER("CloseProtocol");
  return I.CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount) {
  HOST_ENTER("OpenProtocolInformation");
  return I.OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  HOST_ENTER("ProtocolsPerHandle");
  return I.ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  HOST_ENTER("LocateHandleBuffer");
  return I.LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  HOST_ENTER("LocateProtocol");
  return I.LocateProtocol(Protocol, Registration, Interface);
}

// Takes arguments already started as a va_list; ReadPairs consumes them, so the caller cannot read
// the pairs from the same list again.
EFI_STATUS InstallMultipleV(EFI_HANDLE *Handle, va_list Args) {
  HOST_ENTER("InstallMultipleProtocolInterfaces");
  return I.InstallMultiple(Handle, Args);
}

EFI_STATUS UninstallMultipleV(EFI_HANDLE Handle, va_list Args) {
  HOST_ENTER("UninstallMultipleProtocolInterfaces");
  return I.UninstallMultiple(Handle, Args);
}

}  // namespace svc

// ---- Platform ----

void Platform::ConnectAll() {
  // A value that no real handle count equals, so the first round always runs.
  size_t Before = SIZE_MAX;
  // Drivers may create handles that other drivers can use, so rounds repeat until one leaves the
  // count unchanged. Going from 10 handles to 14 and then staying at 14 takes two rounds; eight is
  // the limit.
  for (int Round = 0; Round < 8 && I->HandleOrder.size() != Before; Round++) {
    Before = I->HandleOrder.size();
    // Connecting adds and removes handles, which would disturb a walk over HandleOrder itself. The
    // copy may name handles that have since gone, hence the lookup before each connect.
    std::vector<EFI_HANDLE> Snapshot;
    for (auto &[Seq, H] : I->HandleOrder) Snapshot.push_back(H);
    for (EFI_HANDLE H : Snapshot)
      if (I->FindHandle(H) != nullptr) I->ConnectController(H, nullptr, nullptr, true);
  }
}

}  // namespace host

/*
 * Emulates a network card that offers the UEFI Simple Network Protocol on top of a LinkPort.
 * Create builds the object, its events and its device path, then installs the protocols; the
 * destructor undoes this. Protocol calls arrive in SnpMembers, which finds the controller from
 * This and checks the state in SnpMode. Transmit sends straight to the link and queues the
 * caller's buffer for GetStatus to return. Incoming frames come from PollPort through the link to
 * OnFrame, which filters them into RxQueue for Receive.
 */
#include "platform/devices/NetworkController.h"

#include <algorithm>
#include <cstring>

#include "platform/drivers/HostCheck.h"

namespace host {

// Leads from a protocol pointer back to its controller: Of() casts This to Interface and reads
// Owner, which breaks if Protocol is no longer the first member.
struct NetworkController::Interface {
  EFI_SIMPLE_NETWORK_PROTOCOL Protocol;  // first: This points here
  NetworkController *Owner;
};

namespace {
// Advertised as ReceiveFilterMask; ReceiveFilters refuses bits outside it.
constexpr UINT32 kAllFilters = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                               EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                               EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
constexpr UINT32 kEthernetHeader = 14;
// Shared by all controllers in the process, so those without a fixed PCI device number get
// different device paths until the number wraps at 32.
int NextPciDevice = 1;

// Appends one device path node. The length field counts the 4-byte header and is stored low byte
// first: a 33-byte body gives 37, stored as 0x25 0x00. Body may be null when BodyLength is 0.
void AppendNode(std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, const void *Body, size_t BodyLength) {
  uint16_t Length = uint16_t(4 + BodyLength);
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(uint8_t(Length));
  Path.push_back(uint8_t(Length >> 8));
  const uint8_t *Bytes = static_cast<const uint8_t *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + BodyLength);
}

VOID EFIAPI ReportViolation(HOST_CHECK_PROTOCOL *, const CHAR8 *What) {
  // The interface is shared and carries no context, so the report goes to whichever platform is
  // current, and is dropped when there is none.
  if (Platform *Now = Platform::Current()) {
    Now->RecordViolation(What != nullptr ? What : "(no text)");
  }
}
HOST_CHECK_PROTOCOL gHostCheck = {HOST_CHECK_PROTOCOL_REVISION, ReportViolation};
}  // namespace

// Installs the check protocol once per platform: later controllers find it and return early. It is
// not tied to a controller and stays when one is destroyed.
void EnsureHostCheck(Platform &P) {
  VOID *Found = nullptr;
  if (!EFI_ERROR(P.BootServices()->LocateProtocol(&gHostCheckProtocolGuid, nullptr, &Found)) && Found != nullptr) {
    return;
  }
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallProtocolInterface(&Handle, &gHostCheckProtocolGuid, EFI_NATIVE_INTERFACE, &gHostCheck);
}

// The Simple Network members. Each finds its controller from This.
struct SnpMembers {
  static NetworkController *Of(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    return This == nullptr ? nullptr : reinterpret_cast<NetworkController::Interface *>(This)->Owner;
  }
  // Common state checks: EFI_NOT_STARTED when stopped, EFI_DEVICE_ERROR
  // when started but not initialized.
  static EFI_STATUS NeedInitialized(NetworkController *C) {
    // Callers pass the result of Of() unchecked, so null is caught here; they may use C only after
    // this has succeeded.
    if (C == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    switch (C->SnpMode.State) {
      case EfiSimpleNetworkStopped: return EFI_NOT_STARTED;
      case EfiSimpleNetworkStarted: return EFI_DEVICE_ERROR;
      default: return EFI_SUCCESS;
    }
  }

  static EFI_STATUS EFIAPI Start(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    NetworkController *C = Of(This);
    if (C == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (C->SnpMode.State != EfiSimpleNetworkStopped) {
      return EFI_ALREADY_STARTED;
    }
    C->SnpMode.State = EfiSimpleNetworkStarted;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    NetworkController *C = Of(This);
    if (C == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (C->SnpMode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    // Works from both the started and the initialized state. The filter settings stay visible in
    // the mode until the next Initialize clears them.
    C->SnpMode.State = EfiSimpleNetworkStopped;
    C->RxQueue.clear();
    return EFI_SUCCESS;
  }

  // The two extra buffer sizes are ignored, since the queue limits come from Options.
  static EFI_STATUS EFIAPI Initialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN, UINTN) {
    NetworkController *C = Of(This);
    if (C == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (C->SnpMode.State == EfiSimpleNetworkStopped) {
      return EFI_NOT_STARTED;
    }
    // Initializing again is a success that changes nothing: filters and queued frames are kept.
    if (C->SnpMode.State == EfiSimpleNetworkStarted) {
      C->SnpMode.State = EfiSimpleNetworkInitialized;
      // With no filter set, Accepts refuses every frame until ReceiveFilters is called, unless the
      // options say that filters are unsupported.
      C->SnpMode.ReceiveFilterSetting = 0;
      C->SnpMode.MCastFilterCount = 0;
      C->RxQueue.clear();
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Drops only the waiting frames; state, filters, address and counters stay as they are.
    C->RxQueue.clear();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Shutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Goes back one step to started, so Initialize may follow without Start. TxRecycle is kept, so
    // buffers already sent can still be collected after the next Initialize.
    C->SnpMode.State = EfiSimpleNetworkStarted;
    C->SnpMode.ReceiveFilterSetting = 0;
    C->SnpMode.MCastFilterCount = 0;
    C->RxQueue.clear();
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                          BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (C->Options.ReceiveFiltersUnsupported) {
      return EFI_UNSUPPORTED;
    }
    EFI_SIMPLE_NETWORK_MODE &M = C->SnpMode;
    // All arguments are checked before anything is written, so a refused call leaves the filters
    // as they were.
    if (((Enable | Disable) & ~M.ReceiveFilterMask) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // The list is examined only when it will be used; with ResetMCastFilter set, the count and
    // pointer are ignored.
    if (!ResetMCastFilter && MCastFilterCnt != 0) {
      if (MCastFilter == nullptr || MCastFilterCnt > M.MaxMCastFilterCount) {
        return EFI_INVALID_PARAMETER;
      }
      for (UINTN I = 0; I < MCastFilterCnt; I++) {
        // The lowest bit of the first byte marks a group address; a list entry without it is
        // refused.
        if ((MCastFilter[I].Addr[0] & 1) == 0) {
          return EFI_INVALID_PARAMETER;
        }
      }
    }
    // Disable is applied last, so a bit given in both masks ends up off.
    M.ReceiveFilterSetting = (M.ReceiveFilterSetting | Enable) & ~Disable;
    if (ResetMCastFilter) {
      M.MCastFilterCount = 0;
      std::memset(M.MCastFilter, 0, sizeof(M.MCastFilter));
    } else if (MCastFilterCnt != 0) {
      // A new list replaces the old one entirely. A count of zero without ResetMCastFilter keeps
      // the current list.
      M.MCastFilterCount = UINT32(MCastFilterCnt);
      std::memset(M.MCastFilter, 0, sizeof(M.MCastFilter));
      std::memcpy(M.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI StationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ResetAddress, EFI_MAC_ADDRESS *New) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (!C->SnpMode.MacAddressChangeable) {
      return EFI_UNSUPPORTED;
    }
    if (ResetAddress) {
      C->SnpMode.CurrentAddress = C->SnpMode.PermanentAddress;
      return EFI_SUCCESS;
    }
    // A station address must not be a group address.
    if (New == nullptr || (New->Addr[0] & 1) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Clears the whole field first, so the bytes beyond the 6-byte address are zero. The new
    // address takes effect at once, as the unicast match in Accepts and the default source in
    // Transmit.
    C->SnpMode.CurrentAddress = EFI_MAC_ADDRESS{};
    std::memcpy(C->SnpMode.CurrentAddress.Addr, New->Addr, C->SnpMode.HwAddressSize);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Statistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ResetCounters, UINTN *StatisticsSize,
                                      EFI_NETWORK_STATISTICS *StatisticsTable) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (StatisticsSize == nullptr && StatisticsTable != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Status = EFI_SUCCESS;
    // A null size pointer skips the copy, which allows a call that only resets the counters.
    if (StatisticsSize != nullptr) {
      EFI_NETWORK_STATISTICS Copy = C->Stats;
      // Counters this device does not keep read as all ones.
      Copy.RxCrcErrorFrames = Copy.TxCrcErrorFrames = Copy.Collisions = MAX_UINT64;
      Copy.RxDecryptErrorFrames = Copy.TxRetryFrames = MAX_UINT64;
      UINTN Size = *StatisticsSize;
      // A short buffer gets as many bytes as fit, and the needed size is returned with the error.
      // A size of 0 with a null table is thus a way to ask for the size.
      if (Size < sizeof(Copy)) {
        Status = EFI_BUFFER_TOO_SMALL;
      }
      if (StatisticsTable != nullptr) {
        std::memcpy(StatisticsTable, &Copy, std::min<UINTN>(Size, sizeof(Copy)));
      }
      *StatisticsSize = sizeof(Copy);
    }
    // Counters are not reset after a short read, so the caller can repeat the call with a larger
    // buffer and lose nothing.
    if (ResetCounters && !EFI_ERROR(Status)) {
      C->Stats = EFI_NETWORK_STATISTICS{};
    }
    return Status;
  }

  static EFI_STATUS EFIAPI MCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *Ip,
                                        EFI_MAC_ADDRESS *Mac) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Ip == nullptr || Mac == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Mac = EFI_MAC_ADDRESS{};
    if (IPv6) {
      if (Ip->v6.Addr[0] != 0xFF) {
        return EFI_INVALID_PARAMETER;
      }
      // An IPv6 group maps to 33:33 plus the last four address bytes: ff02::1 becomes
      // 33:33:00:00:00:01.
      Mac->Addr[0] = 0x33;
      Mac->Addr[1] = 0x33;
      std::memcpy(&Mac->Addr[2], &Ip->v6.Addr[12], 4);
      return EFI_SUCCESS;
    }
    if ((Ip->v4.Addr[0] & 0xF0) != 0xE0) {
      return EFI_INVALID_PARAMETER;
    }
    Mac->Addr[0] = 0x01;
    Mac->Addr[1] = 0x00;
    Mac->Addr[2] = 0x5E;
    Mac->Addr[3] = Ip->v4.Addr[1] & 0x7F;
    Mac->Addr[4] = Ip->v4.Addr[2];
    Mac->Addr[5] = Ip->v4.Addr[3];
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI NvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    // There is no non-volatile memory to access, but a wrong state is still reported first.
    return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI GetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    // Polls first so that the status includes frames that have just arrived.
    C->PollPort();
    if (InterruptStatus != nullptr) {
      *InterruptStatus = 0;
      // The bits mirror the queues and are not cleared by reading: receive stays set until RxQueue
      // is empty.
      if (!C->RxQueue.empty()) {
        *InterruptStatus |= EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT;
      }
      if (!C->TxRecycle.empty() && !C->HoldRecycle) {
        *InterruptStatus |= EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT;
      }
    }
    if (TxBuf != nullptr) {
      *TxBuf = nullptr;
      // Returns one buffer per call, oldest first, so callers repeat until they get null.
      // HoldRecycle keeps buffers back, and TxRecycle can then fill up to the limit at which
      // Transmit refuses.
      if (!C->TxRecycle.empty() && !C->HoldRecycle) {
        *TxBuf = C->TxRecycle.front();
        C->TxRecycle.pop_front();
      }
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Transmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                                    EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_SIMPLE_NETWORK_MODE &M = C->SnpMode;
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // A HeaderSize of 0 means the caller has already written the Ethernet header into Buffer;
    // otherwise it is filled in here and needs a destination and a protocol.
    if (HeaderSize != 0) {
      if (HeaderSize != M.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (BufferSize < M.MediaHeaderSize) {
      return EFI_BUFFER_TOO_SMALL;
    }
    // BufferSize includes the header: with a MaxPacketSize of 1500 the largest frame is 1514
    // bytes.
    if (BufferSize > M.MaxPacketSize + M.MediaHeaderSize) {
      C->Stats.TxOversizeFrames++;
      return EFI_INVALID_PARAMETER;
    }
    // The limit counts buffers not yet collected through GetStatus, so a caller that never
    // collects them ends up with EFI_NOT_READY for good.
    if (C->TxRecycle.size() >= C->Options.TransmitQueueLimit) {
      return EFI_NOT_READY;
    }
    uint8_t *Bytes = static_cast<uint8_t *>(Buffer);
    if (HeaderSize != 0) {
      std::memcpy(Bytes, DestAddr->Addr, 6);
      std::memcpy(Bytes + 6, (SrcAddr != nullptr ? SrcAddr : &M.CurrentAddress)->Addr, 6);
      // The protocol goes out high byte first: 0x0800 is written as 08 00.
      Bytes[12] = uint8_t(*Protocol >> 8);
      Bytes[13] = uint8_t(*Protocol);
    }
    // From here on the buffer is returned through GetStatus whatever happens to the frame. The
    // refusals above come earlier, so there the caller simply keeps its buffer.
    C->TxRecycle.push_back(Buffer);
    C->Stats.TxTotalFrames++;
    if (!M.MediaPresent) {
      // No carrier: the frame is lost, the buffer still comes back.
      C->Stats.TxDroppedFrames++;
      return EFI_SUCCESS;
    }
    // Padding is added to a copy, because the caller's buffer may end right after BufferSize
    // bytes.
    std::vector<uint8_t> Wire(Bytes, Bytes + BufferSize);
    if (Wire.size() < kEthernetMinFrame) {
      Wire.resize(kEthernetMinFrame, 0);
      C->Stats.TxUndersizeFrames++;
    }
    // A frame the medium refuses counts as dropped, yet the call succeeds, because the buffer is
    // already queued for return.
    if (!C->Link->Send(Wire.data(), Wire.size())) {
      C->Stats.TxDroppedFrames++;
      return EFI_SUCCESS;
    }
    C->Stats.TxGoodFrames++;
    C->Stats.TxTotalBytes += Wire.size();
    // Broadcast is tested first because its address also has the group bit set.
    if (Bytes[0] == 0xFF && std::all_of(Bytes, Bytes + 6, [](uint8_t B) { return B == 0xFF; })) {
      C->Stats.TxBroadcastFrames++;
    } else if (Bytes[0] & 1) {
      C->Stats.TxMulticastFrames++;
    } else {
      C->Stats.TxUnicastFrames++;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Receive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize, UINTN *BufferSize, VOID *Buffer,
                                   EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
    NetworkController *C = Of(This);
    EFI_STATUS Status = NeedInitialized(C);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (BufferSize == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    C->PollPort();
    if (C->RxQueue.empty()) {
      return EFI_NOT_READY;
    }
    const std::vector<uint8_t> &F = C->RxQueue.front();
    // The frame stays at the head of the queue, so the caller can try again with the size returned
    // here.
    if (*BufferSize < F.size()) {
      *BufferSize = F.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    // The copy includes the 14-byte Ethernet header; the optional outputs below repeat parts of it
    // in decoded form.
    std::memcpy(Buffer, F.data(), F.size());
    *BufferSize = F.size();
    if (HeaderSize != nullptr) {
      *HeaderSize = C->SnpMode.MediaHeaderSize;
    }
    if (DestAddr != nullptr) {
      *DestAddr = EFI_MAC_ADDRESS{};
      std::memcpy(DestAddr->Addr, F.data(), 6);
    }
    if (SrcAddr != nullptr) {
      *SrcAddr = EFI_MAC_ADDRESS{};
      std::memcpy(SrcAddr->Addr, F.data() + 6, 6);
    }
    // Reading bytes 12 and 13 is within bounds because OnFrame queues no frame shorter than the
    // Ethernet header.
    if (Protocol != nullptr) {
      *Protocol = uint16_t((F[12] << 8) | F[13]);
    }
    // F refers to the queue's front element, so it may be removed only after the last use of F.
    C->RxQueue.pop_front();
    return EFI_SUCCESS;
  }

  // Runs when WaitForPacket is checked or waited on. It polls the link and signals the event while
  // frames are queued, so one left over from an earlier poll also ends the wait.
  static VOID EFIAPI WaitNotify(EFI_EVENT Event, VOID *Context) {
    auto *C = static_cast<NetworkController *>(Context);
    C->PollPort();
    if (!C->RxQueue.empty()) {
      C->P.BootServices()->SignalEvent(Event);
    }
  }

  static VOID EFIAPI PollNotify(EFI_EVENT, VOID *Context) { static_cast<NetworkController *>(Context)->PollPort(); }
};

// Fills in the mode data, function table and device path only. Steps that can fail, such as
// creating events and installing protocols, are left to Create, which can return null.
NetworkController::NetworkController(Platform &Plat, std::shared_ptr<LinkPort> Port, const MacAddress &Mac,
                                     const NetworkControllerOptions &Opts)
    : P(Plat), Link(std::move(Port)), Options(Opts), Iface(std::make_unique<Interface>()) {
  EFI_SIMPLE_NETWORK_MODE &M = SnpMode;
  M.State = EfiSimpleNetworkStopped;
  M.HwAddressSize = 6;
  M.MediaHeaderSize = kEthernetHeader;
  M.MaxPacketSize = Options.MaxPacketSize;
  M.ReceiveFilterMask = kAllFilters;
  // The option is capped at the size of the fixed filter array in the mode structure.
  M.MaxMCastFilterCount = std::min<uint32_t>(Options.MaxMCastFilterCount, MAX_MCAST_FILTER_CNT);
  std::memcpy(M.CurrentAddress.Addr, Mac.data(), 6);
  M.PermanentAddress = M.CurrentAddress;
  std::memset(M.BroadcastAddress.Addr, 0xFF, 6);
  M.IfType = NET_IFTYPE_ETHERNET;
  M.MacAddressChangeable = Options.MacAddressChangeable;
  M.MultipleTxSupported = Options.MultipleTxSupported;
  M.MediaPresentSupported = Options.MediaPresentSupported;
  M.MediaPresent = Options.MediaPresent;

  EFI_SIMPLE_NETWORK_PROTOCOL &S = Iface->Protocol;
  S.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  S.Start = SnpMembers::Start;
  S.Stop = SnpMembers::Stop;
  S.Initialize = SnpMembers::Initialize;
  S.Reset = SnpMembers::Reset;
  S.Shutdown = SnpMembers::Shutdown;
  S.ReceiveFilters = SnpMembers::ReceiveFilters;
  S.StationAddress = SnpMembers::StationAddress;
  S.Statistics = SnpMembers::Statistics;
  S.MCastIpToMac = SnpMembers::MCastIpToMac;
  S.NvData = SnpMembers::NvData;
  S.GetStatus = SnpMembers::GetStatus;
  S.Transmit = SnpMembers::Transmit;
  S.Receive = SnpMembers::Receive;
  // Callers read the live SnpMode through this pointer, so state changes show at once and the
  // controller must stay at its address.
  S.Mode = &SnpMode;
  Iface->Owner = this;
  BuildDevicePath(Mac);
}

std::unique_ptr<NetworkController> NetworkController::Create(Platform &P, std::shared_ptr<LinkPort> Port, const MacAddress &Mac,
                                                             const NetworkControllerOptions &Options) {
  if (!Port) {
    return nullptr;
  }
  EnsureHostCheck(P);
  std::unique_ptr<NetworkController> C(new NetworkController(P, std::move(Port), Mac, Options));
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, SnpMembers::WaitNotify, C.get(), &C->Iface->Protocol.WaitForPacket))) {
    // From here on a failure returns null and lets the destructor clean up; it closes only the
    // events that were created.
    return nullptr;
  }
  if (Options.PollIntervalMs != 0) {
    // The timer counts in units of 100 ns, so milliseconds are multiplied by 10000: 10 ms becomes
    // 100000. An interval of 0 means no timer, and frames then move only when a protocol call or a
    // wait polls.
    if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SnpMembers::PollNotify, C.get(), &C->PollTimer)) ||
        EFI_ERROR(Bs->SetTimer(C->PollTimer, TimerPeriodic, Options.PollIntervalMs * 10000))) {
      return nullptr;
    }
  }
  NetworkController *Raw = C.get();
  // The lambda holds a plain pointer, which is why the destructor removes the receiver. It is set
  // before the protocols are installed, so drivers find a working receive path.
  C->Link->SetReceiver([Raw](const uint8_t *Data, size_t Length) { Raw->OnFrame(Data, Length); });
  EFI_STATUS Status = Bs->InstallMultipleProtocolInterfaces(&C->ControllerHandle, &gEfiDevicePathProtocolGuid, C->DevicePath(),
                                                            &gEfiSimpleNetworkProtocolGuid, &C->Iface->Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    // A null handle tells the destructor that there are no protocols to disconnect or uninstall.
    C->ControllerHandle = nullptr;
    return nullptr;
  }
  return C;
}

NetworkController::~NetworkController() {
  // The link is shared and may outlive the controller, so its callback into this object goes
  // first.
  Link->SetReceiver(nullptr);
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  if (ControllerHandle != nullptr) {
    // Drivers must let go of the protocols before they can be uninstalled; if one still holds
    // them, the uninstall fails and is recorded as a violation.
    Bs->DisconnectController(ControllerHandle, nullptr, nullptr);
    EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiDevicePathProtocolGuid, DevicePath(),
                                                                &gEfiSimpleNetworkProtocolGuid, &Iface->Protocol, nullptr);
    if (EFI_ERROR(Status)) {
      P.RecordViolation("network controller: protocols still in use when the controller was removed");
    }
  }
  // The events are closed last, once drivers have been disconnected and no longer wait on
  // WaitForPacket.
  if (PollTimer != nullptr) {
    Bs->CloseEvent(PollTimer);
  }
  if (Iface->Protocol.WaitForPacket != nullptr) {
    Bs->CloseEvent(Iface->Protocol.WaitForPacket);
  }
}

EFI_SIMPLE_NETWORK_PROTOCOL *NetworkController::Snp() { return &Iface->Protocol; }

MacAddress NetworkController::CurrentMac() const {
  MacAddress Mac;
  std::memcpy(Mac.data(), SnpMode.CurrentAddress.Addr, 6);
  return Mac;
}

EFI_STATUS NetworkController::Connect(bool Recursive) {
  return P.BootServices()->ConnectController(ControllerHandle, nullptr, nullptr, Recursive ? TRUE : FALSE);
}

EFI_STATUS NetworkController::Disconnect() { return P.BootServices()->DisconnectController(ControllerHandle, nullptr, nullptr); }

// Builds the path from a parent node (PCI root plus device, or a vendor node), the MAC address, an
// optional VLAN and the end node.
void NetworkController::BuildDevicePath(const MacAddress &Mac) {
  PathBytes.clear();
  if (Options.Parent == NetworkControllerOptions::ParentNode::Pci) {
    // PNP0A03 is the ACPI id of a PCI root bridge; the second word is its unique id, 0.
    uint32_t Acpi[2] = {EISA_PNP_ID(0x0A03), 0};
    AppendNode(PathBytes, ACPI_DEVICE_PATH, ACPI_DP, Acpi, sizeof(Acpi));
    // A negative PciDevice asks for the next free number; the remainder keeps it within the 0 to
    // 31 that PCI allows.
    uint8_t Device = uint8_t(Options.PciDevice >= 0 ? Options.PciDevice : (NextPciDevice++ % 32));
    // The PCI node stores the function before the device.
    uint8_t Pci[2] = {Options.PciFunction, Device};
    AppendNode(PathBytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, Pci, sizeof(Pci));
  } else {
    AppendNode(PathBytes, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &Options.VendorGuid, sizeof(EFI_GUID));
  }
  // The node body is a 32-byte address field, zero after the 6 MAC bytes, followed by the
  // interface type at index 32.
  uint8_t MacNode[33] = {};
  std::memcpy(MacNode, Mac.data(), 6);
  MacNode[32] = NET_IFTYPE_ETHERNET;
  AppendNode(PathBytes, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, MacNode, sizeof(MacNode));
  if (Options.VlanId) {
    uint16_t Vlan = *Options.VlanId;
    AppendNode(PathBytes, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, &Vlan, sizeof(Vlan));
  }
  AppendNode(PathBytes, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

// Link->Poll calls OnFrame, and a timer or a protocol call may ask for another poll before it
// returns. The flag turns such a nested call into a no-op, so the link is not re-entered and its
// receive buffer is not overwritten in use.
void NetworkController::PollPort() {
  if (Polling) {
    return;
  }
  Polling = true;
  Link->Poll();
  Polling = false;
}

// Decides by destination address, in order: promiscuous takes everything, then unicast needs its
// bit and the current address, broadcast its bit, and other groups either promiscuous multicast or
// an entry in the filter list.
bool NetworkController::Accepts(const uint8_t *Destination) const {
  const EFI_SIMPLE_NETWORK_MODE &M = SnpMode;
  if (Options.ReceiveFiltersUnsupported) {
    return true;
  }
  UINT32 Setting = M.ReceiveFilterSetting;
  if (Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) {
    return true;
  }
  if ((Destination[0] & 1) == 0) {
    return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) && std::memcmp(Destination, M.CurrentAddress.Addr, 6) == 0;
  }
  if (std::all_of(Destination, Destination + 6, [](uint8_t B) { return B == 0xFF; })) {
    return (Setting & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  }
  if (Setting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) {
    return true;
  }
  if (Setting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) {
    // The second bound keeps the index inside the array whatever count the mode structure holds.
    for (UINT32 I = 0; I < M.MCastFilterCount && I < MAX_MCAST_FILTER_CNT; I++) {
      if (std::memcmp(Destination, M.MCastFilter[I].Addr, 6) == 0) {
        return true;
      }
    }
  }
  return false;
}

void NetworkController::OnFrame(const uint8_t *Data, size_t Length) {
  // Frames that arrive before Initialize or without media vanish without being counted.
  if (SnpMode.State != EfiSimpleNetworkInitialized || !SnpMode.MediaPresent) {
    return;
  }
  Stats.RxTotalFrames++;
  if (Length < kEthernetHeader) {
    Stats.RxUndersizeFrames++;
    return;
  }
  if (Length > SnpMode.MaxPacketSize + kEthernetHeader) {
    Stats.RxOversizeFrames++;
    return;
  }
  // A filtered frame shows up in RxTotalFrames only; it is not counted as dropped.
  if (!Accepts(Data)) {
    return;
  }
  // When the queue is full the new frame is lost and the older ones are kept.
  if (RxQueue.size() >= Options.ReceiveQueueLimit) {
    Stats.RxDroppedFrames++;
    return;
  }
  Stats.RxGoodFrames++;
  Stats.RxTotalBytes += Length;
  if ((Data[0] & 1) == 0) {
    Stats.RxUnicastFrames++;
  } else if (std::all_of(Data, Data + 6, [](uint8_t B) { return B == 0xFF; })) {
    Stats.RxBroadcastFrames++;
  } else {
    Stats.RxMulticastFrames++;
  }
  // The data must be copied, because Data belongs to the link and is valid only during this call.
  RxQueue.emplace_back(Data, Data + Length);
  // Wakes whoever waits for a packet without waiting for the next check of the event.
  P.BootServices()->SignalEvent(Iface->Protocol.WaitForPacket);
}

}  // namespace host

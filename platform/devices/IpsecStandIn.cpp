// IPsec service stand-in.
#include "platform/devices/IpsecStandIn.h"

#include <cstring>

#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace host {

struct IpsecStandIn::Holder {
  IpsecStandIn *Owner;
  std::vector<uint8_t> Data;
  EFI_IPSEC_FRAGMENT_DATA Table[1];
  EFI_EVENT Event = nullptr;
  bool Recycled = false;
};

// Notification of the recycle event: the first signal counts the buffer as given back, a later one
// is recorded as a violation. Nothing is freed here.
static VOID EFIAPI IpsecRecycle(EFI_EVENT, VOID *Context) {
  auto *H = static_cast<IpsecStandIn::Holder *>(Context);
  if (H->Recycled) {
    Platform::Current()->RecordViolation("IPsec data recycled twice");
    return;
  }
  H->Recycled = true;
  H->Owner->Recycled++;
}

EFI_STATUS EFIAPI IpsecProcessExt(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE, UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
                                  VOID **Options, UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                  UINT32 *FragmentCount,
                                  EFI_IPSEC_TRAFFIC_DIR Direction, EFI_EVENT *RecycleSignal) {
  IpsecStandIn *S = IpsecStandIn::From(This);
  // The call is logged before the mode is looked at, so bypassed and failed datagrams appear in
  // Calls too, with their fragments joined into one byte string.
  IpsecStandIn::Call C{Direction, *LastHead, {}};
  for (UINT32 I = 0; I < *FragmentCount; I++) {
    auto *D = static_cast<uint8_t *>((*FragmentTable)[I].FragmentBuffer);
    C.Data.insert(C.Data.end(), D, D + (*FragmentTable)[I].FragmentLength);
  }
  S->Calls.push_back(std::move(C));

  IpsecStandIn::Mode M = Direction == EfiIPsecInBound ? S->Inbound : S->Outbound;
  if (M == IpsecStandIn::Mode::Bypass) {
    return EFI_SUCCESS;
  }
  if (M == IpsecStandIn::Mode::Fail) {
    return S->FailStatus;
  }
  auto H = std::make_unique<IpsecStandIn::Holder>();
  H->Owner = S;
  H->Data = S->Replacement;
  H->Table[0].FragmentLength = UINT32(H->Data.size());
  H->Table[0].FragmentBuffer = H->Data.data();
  // If the event cannot be created, H frees the copy on return, and the header, options and
  // fragment table are still as the caller passed them.
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, IpsecRecycle, H.get(), &H->Event))) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Direction == EfiIPsecInBound && S->ZeroHeaderOnReplace) {
    // 20 bytes is an IPv4 header without options.
    memset(IpHead, 0, 20);
  }
  if (S->ReplaceOptions) {
    *Options = S->ReplacementOptions.empty() ? nullptr : S->ReplacementOptions.data();
    *OptionsLength = UINT32(S->ReplacementOptions.size());
  }
  *FragmentTable = H->Table;
  *FragmentCount = 1;
  *RecycleSignal = H->Event;
  S->Handed++;
  // Moving the unique_ptr leaves the Holder where it is, so the table and event context handed out
  // above remain valid.
  S->Holders.push_back(std::move(H));
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI IpsecProcess(EFI_IPSEC2_PROTOCOL *, EFI_HANDLE, UINT8, VOID *, UINT8 *, VOID **, UINT32 *,
                                      EFI_IPSEC_FRAGMENT_DATA **, UINT32 *, EFI_IPSEC_TRAFFIC_DIR, EFI_EVENT *) {
  // Only ProcessExt is served; the older entry point refuses every call.
  return EFI_UNSUPPORTED;
}

IpsecStandIn::IpsecStandIn() {
  Protocol.ProcessExt = IpsecProcessExt;
  Protocol.Process = IpsecProcess;
  Protocol.DisabledEvent = nullptr;
  Protocol.DisabledFlag = 0;
  gBS->InstallProtocolInterface(&Handle, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol);
}

IpsecStandIn::~IpsecStandIn() {
  // The protocol goes first, then the events, and the Holders they use as context are freed last,
  // as members.
  gBS->UninstallProtocolInterface(Handle, &gEfiIpSec2ProtocolGuid, &Protocol);
  for (auto &H : Holders) {
    gBS->CloseEvent(H->Event);
  }
}

}  // namespace host

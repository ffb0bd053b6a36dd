// Deferred procedure call wrappers.
#include "network/lib/NetDpc.h"

#include "lib/base/Globals.h"

namespace {

// Null until DpcLibInitialize finds the protocol, and null again if a later lookup fails; DpcQueue
// and DpcDispatch test it on each call.
EFI_DPC_PROTOCOL *mDpc = nullptr;

}  // namespace

EFI_STATUS DpcLibInitialize() {
  // Cleared before the lookup, so that a failed repeat call leaves no pointer from an earlier one.
  mDpc = nullptr;
  if (gBS == nullptr) {
    return EFI_NOT_READY;
  }
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dpc));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Dpc == nullptr) {
    return EFI_NOT_FOUND;
  }
  mDpc = Dpc;
  return EFI_SUCCESS;
}

EFI_STATUS DpcQueue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  if (mDpc == nullptr) {
    return EFI_NOT_READY;
  }
  return mDpc->QueueDpc(mDpc, DpcTpl, Procedure, Context);
}

EFI_STATUS DpcDispatch() {
  if (mDpc == nullptr) {
    return EFI_NOT_READY;
  }
  return mDpc->DispatchDpc(mDpc);
}

#include "image/adapter/AdapterDpc.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Globals.h"
#include "lib/base/List.h"

namespace {

struct ADAPTER_DPC_ENTRY {
  LIST_ENTRY Link;
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

// Entries are taken from a free list so that queueing from a notification
// at TPL_NOTIFY does not need the pool at that level; the list grows in
// batches (pool allocation is allowed up to TPL_NOTIFY).
constexpr UINTN ADAPTER_DPC_BATCH = 64;

LIST_ENTRY mQueues[TPL_HIGH_LEVEL + 1];
LIST_ENTRY mFree;
BOOLEAN mReady = FALSE;

VOID InitializeQueues() {
  for (LIST_ENTRY &Queue : mQueues) {
    InitializeListHead(&Queue);
  }
  InitializeListHead(&mFree);
  mReady = TRUE;
}

BOOLEAN GrowFreeList() {
  auto *Batch = static_cast<ADAPTER_DPC_ENTRY *>(AllocateZeroPool(ADAPTER_DPC_BATCH * sizeof(ADAPTER_DPC_ENTRY)));
  if (Batch == nullptr) {
    return FALSE;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  for (UINTN Index = 0; Index < ADAPTER_DPC_BATCH; Index++) {
    InsertTailList(&mFree, &Batch[Index].Link);
  }
  gBS->RestoreTPL(OldTpl);
  return TRUE;
}

EFI_STATUS EFIAPI AdapterQueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure, VOID *DpcContext) {
  if (DpcProcedure == nullptr || DpcTpl > TPL_HIGH_LEVEL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  BOOLEAN Empty = IsListEmpty(&mFree);
  gBS->RestoreTPL(OldTpl);
  // Growing needs the pool, which is not to be used above TPL_NOTIFY.
  if (Empty && (OldTpl > TPL_NOTIFY || !GrowFreeList())) {
    return EFI_OUT_OF_RESOURCES;
  }
  OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  if (IsListEmpty(&mFree)) {
    gBS->RestoreTPL(OldTpl);
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Entry = RecordFromMember(GetFirstNode(&mFree), &ADAPTER_DPC_ENTRY::Link);
  RemoveEntryList(&Entry->Link);
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  InsertTailList(&mQueues[DpcTpl], &Entry->Link);
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AdapterDispatchDpc(EFI_DPC_PROTOCOL *This) {
  EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Current);
  BOOLEAN Ran = FALSE;
  // Each round takes the first call of the highest level queued at or
  // above the dispatcher's, so a call that queues more, at any level, sees
  // it run in this dispatch in level order. The queues are looked at in
  // one pass under one raise: on U-Boot every RestoreTPL checks all timers,
  // so a raise per level and round would cost more than the calls.
  for (;;) {
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    EFI_TPL Level = TPL_HIGH_LEVEL + 1;
    for (EFI_TPL Probe = TPL_HIGH_LEVEL + 1; Probe-- > Current;) {
      if (!IsListEmpty(&mQueues[Probe])) {
        Level = Probe;
        break;
      }
    }
    if (Level > TPL_HIGH_LEVEL) {
      gBS->RestoreTPL(OldTpl);
      break;
    }
    auto *Entry = RecordFromMember(GetFirstNode(&mQueues[Level]), &ADAPTER_DPC_ENTRY::Link);
    RemoveEntryList(&Entry->Link);
    EFI_DPC_PROCEDURE Procedure = Entry->Procedure;
    VOID *Context = Entry->Context;
    InsertTailList(&mFree, &Entry->Link);
    gBS->RestoreTPL(OldTpl);
    EFI_TPL Saved = gBS->RaiseTPL(Level);
    Procedure(Context);
    gBS->RestoreTPL(Saved);
    Ran = TRUE;
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_DPC_PROTOCOL mDpc = {AdapterQueueDpc, AdapterDispatchDpc};

}  // namespace

VOID AdapterDpcForget() { mReady = FALSE; }

EFI_DPC_PROTOCOL *AdapterDpcProtocol() {
  if (!mReady) {
    InitializeQueues();
  }
  return &mDpc;
}

EFI_STATUS AdapterInstallDpc() {
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Existing))) {
    return EFI_ALREADY_STARTED;
  }
  if (!mReady) {
    InitializeQueues();
  }
  if (!GrowFreeList()) {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, &mDpc);
}

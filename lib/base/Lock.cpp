/*
 * Guards data by raising the TPL to the level stored in the lock; each successful acquire must be
 * paired with one release, which restores the saved TPL.
 */
#include "lib/base/Lock.h"

#include "lib/base/Debug.h"
#include "lib/base/Globals.h"

EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority) {
  ASSERT(Lock != nullptr && Priority <= TPL_HIGH_LEVEL);
  Lock->Tpl = Priority;
  Lock->OwnerTpl = TPL_APPLICATION;
  Lock->Lock = EfiLockReleased;
  return Lock;
}

VOID EfiAcquireLock(EFI_LOCK *Lock) {
  ASSERT(Lock != nullptr && Lock->Lock == EfiLockReleased);
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
}

EFI_STATUS EfiAcquireLockOrFail(EFI_LOCK *Lock) {
  ASSERT(Lock != nullptr && Lock->Lock != EfiLockUninitialized);
  if (Lock->Lock != EfiLockReleased) {
    return EFI_ACCESS_DENIED;
  }
  EfiAcquireLock(Lock);
  return EFI_SUCCESS;
}

VOID EfiReleaseLock(EFI_LOCK *Lock) {
  ASSERT(Lock != nullptr && Lock->Lock == EfiLockAcquired);
  EFI_TPL Tpl = Lock->OwnerTpl;
  // Freed before RestoreTPL, since notifications that run as the TPL drops may take this lock
  // themselves.
  Lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(Tpl);
}

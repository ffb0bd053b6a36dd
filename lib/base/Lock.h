// EFI locks: exclusion by raising the TPL to the lock's level.
#pragma once
#include "lib/uefi/UefiTables.h"

enum EFI_LOCK_STATE : UINT32 { EfiLockUninitialized, EfiLockReleased, EfiLockAcquired };

struct EFI_LOCK {
  EFI_TPL Tpl;
  EFI_TPL OwnerTpl;
  EFI_LOCK_STATE Lock;
};

EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority);
// Raises to the lock's TPL and takes the lock; acquiring a held lock is a
// caller's fault (asserted).
VOID EfiAcquireLock(EFI_LOCK *Lock);
// EFI_ACCESS_DENIED when the lock is already held, without changing the TPL.
EFI_STATUS EfiAcquireLockOrFail(EFI_LOCK *Lock);
VOID EfiReleaseLock(EFI_LOCK *Lock);

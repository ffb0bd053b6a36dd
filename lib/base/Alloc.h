// Pool and page allocation over the boot services. Pool memory is boot
// services data; every function returns NULL when the firmware has none.
#pragma once
#include "lib/uefi/UefiTables.h"

VOID *AllocatePool(UINTN AllocationSize);
VOID *AllocateZeroPool(UINTN AllocationSize);
VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);
// Grows or shrinks a pool buffer, keeping Min(OldSize, NewSize) bytes; the
// old buffer is freed only on success.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
VOID FreePool(VOID *Buffer);

VOID *AllocatePages(UINTN Pages);
VOID *AllocateTypedPages(EFI_MEMORY_TYPE MemoryType, UINTN Pages);
// Pages aligned to Alignment (a power of two, at least a page).
VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment);
VOID FreePages(VOID *Buffer, UINTN Pages);
VOID FreeAlignedPages(VOID *Buffer, UINTN Pages);

// Placement construction of a zero-filled record in pool memory.
template <typename T>
inline T *AllocateZeroRecord() { return static_cast<T *>(AllocateZeroPool(sizeof(T))); }

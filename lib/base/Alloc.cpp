/*
 * Turns the firmware's status codes into plain pointers, with null for failure. The zeroing,
 * copying and resizing calls build on AllocatePool, while the page calls pass whole page counts to
 * the firmware. No sizes are recorded here, so the caller must remember them for resizing and for
 * freeing pages. gBS must be set before the first call.
 */
#include "lib/base/Alloc.h"

#include "lib/base/Globals.h"
#include "lib/base/Memory.h"

VOID *AllocatePool(UINTN AllocationSize) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) {
    ZeroMem(Buffer, AllocationSize);
  }
  return Buffer;
}

VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Source) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) {
    CopyMem(Buffer, Source, AllocationSize);
  }
  return Buffer;
}

// Growing from 16 to 24 bytes copies 16 and leaves the last 8 zero, as the new buffer is cleared
// first. A null OldBuffer makes this a plain zeroed allocation.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != nullptr && OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}

VOID *AllocateTypedPages(EFI_MEMORY_TYPE MemoryType, UINTN Pages) {
  if (Pages == 0) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, MemoryType, Pages, &Memory))) {
    return nullptr;
  }
  return reinterpret_cast<VOID *>(UINTN(Memory));
}

VOID *AllocatePages(UINTN Pages) { return AllocateTypedPages(EfiBootServicesData, Pages); }

VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment) {
  // The mask test rejects alignments that are not powers of two, but lets 0 through, which then
  // counts as page alignment.
  if (Pages == 0 || (Alignment & (Alignment - 1)) != 0) {
    return nullptr;
  }
  if (Alignment <= EFI_PAGE_SIZE) {
    return AllocatePages(Pages);
  }
  // Over-allocate, then give back the unaligned head and the unused tail.
  UINTN AlignmentPages = EFI_SIZE_TO_PAGES(Alignment);
  UINTN RealPages = Pages + AlignmentPages;
  // Catches a page count so large that the sum wrapped around.
  if (RealPages <= Pages) {
    return nullptr;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, RealPages, &Memory))) {
    return nullptr;
  }
  // For 2 pages at 0x4000 alignment, 6 are taken. If they start at 0x11000, Aligned is 0x14000,
  // and 3 head pages and 1 tail page go back.
  EFI_PHYSICAL_ADDRESS Aligned = (Memory + Alignment - 1) & ~EFI_PHYSICAL_ADDRESS(Alignment - 1);
  UINTN HeadPages = EFI_SIZE_TO_PAGES(UINTN(Aligned - Memory));
  if (HeadPages != 0) {
    gBS->FreePages(Memory, HeadPages);
  }
  UINTN TailPages = RealPages - Pages - HeadPages;
  if (TailPages != 0) {
    gBS->FreePages(Aligned + EFI_PAGES_TO_SIZE(Pages), TailPages);
  }
  return reinterpret_cast<VOID *>(UINTN(Aligned));
}

VOID FreePages(VOID *Buffer, UINTN Pages) {
  if (Buffer != nullptr && Pages != 0) {
    gBS->FreePages(EFI_PHYSICAL_ADDRESS(UINTN(Buffer)), Pages);
  }
}

// Head and tail were returned at allocation, so Pages is the count first asked for.
VOID FreeAlignedPages(VOID *Buffer, UINTN Pages) { FreePages(Buffer, Pages); }

#include "lib/base/Sort.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"

// Bottom-up merge sort: short runs are put in order by insertion, then
// runs are merged pairwise between the array and a scratch copy. Equal
// elements keep their order.
namespace {

constexpr UINTN RunLength = 8;

struct SORT_CONTEXT {
  UINTN ElementSize;
  SORT_COMPARE Compare;
};

// Insertion sort of Count elements at Base, using Spare (one element) to
// hold the element being moved.
VOID InsertionSort(const SORT_CONTEXT &Context, UINT8 *Base, UINTN Count, UINT8 *Spare) {
  const UINTN Size = Context.ElementSize;
  for (UINTN Index = 1; Index < Count; Index++) {
    UINT8 *Element = Base + Index * Size;
    UINTN Position = Index;
    while (Position > 0 && Context.Compare(Base + (Position - 1) * Size, Element) > 0) {
      Position--;
    }
    if (Position != Index) {
      CopyMem(Spare, Element, Size);
      CopyMem(Base + (Position + 1) * Size, Base + Position * Size, (Index - Position) * Size);
      CopyMem(Base + Position * Size, Spare, Size);
    }
  }
}

// Merges the LeftCount elements at Source and the RightCount elements that
// follow them into Target.
VOID Merge(const SORT_CONTEXT &Context, const UINT8 *Source, UINTN LeftCount, UINTN RightCount, UINT8 *Target) {
  const UINTN Size = Context.ElementSize;
  const UINT8 *Left = Source;
  const UINT8 *LeftEnd = Source + LeftCount * Size;
  const UINT8 *Right = LeftEnd;
  const UINT8 *RightEnd = Right + RightCount * Size;
  while (Left < LeftEnd && Right < RightEnd) {
    if (Context.Compare(Left, Right) <= 0) {
      CopyMem(Target, Left, Size);
      Left += Size;
    } else {
      CopyMem(Target, Right, Size);
      Right += Size;
    }
    Target += Size;
  }
  CopyMem(Target, Left, UINTN(LeftEnd - Left));
  Target += LeftEnd - Left;
  CopyMem(Target, Right, UINTN(RightEnd - Right));
}

}  // namespace

BOOLEAN PerformQuickSort(VOID *BufferToSort, UINTN Count, UINTN ElementSize, SORT_COMPARE CompareFunction) {
  if (CompareFunction == nullptr || ElementSize == 0) {
    return FALSE;
  }
  if (Count < 2) {
    return TRUE;  // nothing to order, nothing to touch
  }
  if (BufferToSort == nullptr) {
    return FALSE;
  }
  UINTN TotalSize = 0;
  if (!SafeMult<UINTN>(Count, ElementSize, &TotalSize)) {
    return FALSE;
  }
  UINT8 *Scratch = static_cast<UINT8 *>(AllocatePool(TotalSize));
  if (Scratch == nullptr) {
    return FALSE;
  }
  SORT_CONTEXT Context = {ElementSize, CompareFunction};
  UINT8 *Array = static_cast<UINT8 *>(BufferToSort);
  for (UINTN Start = 0; Start < Count; Start += RunLength) {
    InsertionSort(Context, Array + Start * ElementSize, Min(RunLength, Count - Start), Scratch);
  }
  UINT8 *Source = Array;
  UINT8 *Target = Scratch;
  for (UINTN Width = RunLength; Width < Count; Width *= 2) {
    for (UINTN Start = 0; Start < Count; Start += 2 * Width) {
      UINTN LeftCount = Min(Width, Count - Start);
      UINTN RightCount = Min(Width, Count - Start - LeftCount);
      Merge(Context, Source + Start * ElementSize, LeftCount, RightCount, Target + Start * ElementSize);
    }
    UINT8 *Swap = Source;
    Source = Target;
    Target = Swap;
  }
  if (Source != Array) {
    CopyMem(Array, Source, TotalSize);
  }
  FreePool(Scratch);
  return TRUE;
}

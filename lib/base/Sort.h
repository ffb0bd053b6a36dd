// In-place sort of an array of fixed-size elements (stable insertion merge).
#pragma once
#include "lib/uefi/UefiBaseType.h"

using SORT_COMPARE = INTN(EFIAPI *)(const VOID *Buffer1, const VOID *Buffer2);

// Sorts Count elements of ElementSize bytes; returns FALSE (array
// unchanged) when no scratch buffer could be allocated.
BOOLEAN PerformQuickSort(VOID *BufferToSort, UINTN Count, UINTN ElementSize, SORT_COMPARE CompareFunction);

// Memory copy, fill, compare and GUID helpers. Overlapping copies are safe.
#pragma once
#include "lib/uefi/UefiBaseType.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);  // Length in bytes
VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
VOID *SetMem64(VOID *Buffer, UINTN Length, UINT64 Value);
VOID *ZeroMem(VOID *Buffer, UINTN Length);
INTN CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
// First byte equal to Value within Length bytes, or NULL.
VOID *ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value);
BOOLEAN IsZeroBuffer(const VOID *Buffer, UINTN Length);

inline BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) { return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0; }
inline EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}
inline BOOLEAN IsZeroGuid(const EFI_GUID *Guid) { return IsZeroBuffer(Guid, sizeof(EFI_GUID)); }

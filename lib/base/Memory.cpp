/*
 * Implements block copy, fill, compare and scan over raw bytes. Copies and byte fills go to
 * compiler builtins, while wide fills, comparisons and searches loop here. Lengths are in bytes
 * throughout, and a zero length touches no memory.
 */
#include "lib/base/Memory.h"

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length != 0 && Destination != Source) {
    __builtin_memmove(Destination, Source, Length);
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) {
    __builtin_memset(Buffer, Value, Length);
  }
  return Buffer;
}

template <typename T>
static VOID *SetMemWide(VOID *Buffer, UINTN Length, T Value) {
  UINT8 *Byte = static_cast<UINT8 *>(Buffer);
  // Only whole elements are written: a Length of 7 with a UINT16 value fills 6 bytes and leaves
  // the last alone.
  for (UINTN Index = 0; Index + sizeof(T) <= Length; Index += sizeof(T)) {
    // Buffer need not be aligned for T.
    __builtin_memcpy(Byte + Index, &Value, sizeof(T));
  }
  return Buffer;
}

VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) { return SetMemWide(Buffer, Length, Value); }
VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) { return SetMemWide(Buffer, Length, Value); }
VOID *SetMem64(VOID *Buffer, UINTN Length, UINT64 Value) { return SetMemWide(Buffer, Length, Value); }

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  const UINT8 *A = static_cast<const UINT8 *>(DestinationBuffer);
  const UINT8 *B = static_cast<const UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (A[Index] != B[Index]) {
      // Bytes are compared as unsigned, so 0x80 orders after 0x7F.
      return INTN(A[Index]) - INTN(B[Index]);
    }
  }
  return 0;
}

VOID *ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *Byte = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Byte[Index] == Value) {
      return const_cast<UINT8 *>(Byte + Index);
    }
  }
  return nullptr;
}

// An empty buffer counts as zero.
BOOLEAN IsZeroBuffer(const VOID *Buffer, UINTN Length) {
  const UINT8 *Byte = static_cast<const UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Byte[Index] != 0) {
      return FALSE;
    }
  }
  return TRUE;
}

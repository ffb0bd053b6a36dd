/*
 * Sums a buffer as native-order words, either 64-bit ones modulo 2^64 or 16-bit ones with the
 * carries folded back in.
 */
#include "bench/netlib/BenchSums.h"

UINT64 BenchSum64(const UINT8 *Data, UINT32 Len) {
  using WORD64 = UINT64 __attribute__((may_alias));
  const WORD64 *Words = reinterpret_cast<const WORD64 *>(Data);
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < Len / 8; Index++) {
    Sum += Words[Index];
  }
  return Sum;
}

UINT16 BenchChecksum16(const UINT8 *Data, UINT32 Len) {
  using WORD16 = UINT16 __attribute__((may_alias));
  UINT32 Sum = 0;
  for (UINT32 Index = 0; Index + 1 < Len; Index += 2) {
    Sum += *reinterpret_cast<const WORD16 *>(Data + Index);
  }
  // A trailing odd byte counts as the low half of a zero-padded little-endian word.
  if ((Len & 1) != 0) {
    Sum += Data[Len - 1];
  }
  // One fold can carry again: 0x1FFFF becomes 0x10000, then 1.
  while (Sum > 0xFFFF) {
    Sum = (Sum >> 16) + (Sum & 0xFFFF);
  }
  return UINT16(Sum);
}

// 64-bit arithmetic, byte swapping and unaligned access.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// C++ leaves a shift by 64 or more undefined; here it yields 0, as if the bits were pushed out one
// at a time.
inline UINT64 LShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand << Count; }
inline UINT64 RShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand >> Count; }
// The count is clamped to 63, which leaves copies of the sign bit: a negative Operand gives all
// ones, a non-negative one 0.
inline UINT64 ARShiftU64(UINT64 Operand, UINTN Count) { return UINT64(INT64(Operand) >> (Count >= 64 ? 63 : Count)); }
inline UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }
// The product wraps modulo 2^64; SafeMult reports the overflow instead.
inline UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }
// Divisor must not be 0, here and in the division helpers below.
inline UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) { return Dividend / Divisor; }
inline UINT32 ModU64x32(UINT64 Dividend, UINT32 Divisor) { return UINT32(Dividend % Divisor); }
inline UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = UINT32(Dividend % Divisor);
  }
  return Dividend / Divisor;
}
inline UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}
// Division truncates toward zero, so -7 by 2 gives -3 with remainder -1. The minimum INT64 divided
// by -1 does not fit and must be avoided.
inline INT64 DivS64x64Remainder(INT64 Dividend, INT64 Divisor, INT64 *Remainder) {
  if (Remainder != nullptr) {
    *Remainder = Dividend % Divisor;
  }
  return Dividend / Divisor;
}

// Index of the highest set bit, or -1 for 0.
inline INTN HighBitSet32(UINT32 Operand) { return Operand == 0 ? -1 : 31 - __builtin_clz(Operand); }
// The builtin is undefined for 0, hence the separate case. For 0x100 it counts 55 leading zeros,
// giving 8.
inline INTN HighBitSet64(UINT64 Operand) { return Operand == 0 ? -1 : 63 - __builtin_clzll(Operand); }
inline INTN LowBitSet32(UINT32 Operand) { return Operand == 0 ? -1 : __builtin_ctz(Operand); }
// Largest power of two not above Operand, or 0.
inline UINT32 GetPowerOfTwo32(UINT32 Operand) { return Operand == 0 ? 0 : 1u << HighBitSet32(Operand); }
// 1ull keeps the shift 64 bits wide for bits above 31; 1000 has highest bit 9 and gives 512.
inline UINT64 GetPowerOfTwo64(UINT64 Operand) { return Operand == 0 ? 0 : 1ull << HighBitSet64(Operand); }
// Masking with Operand - 1 clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8.
inline BOOLEAN IsPowerOfTwo64(UINT64 Operand) { return Operand != 0 && (Operand & (Operand - 1)) == 0; }

inline UINT16 SwapBytes16(UINT16 Value) { return __builtin_bswap16(Value); }
inline UINT32 SwapBytes32(UINT32 Value) { return __builtin_bswap32(Value); }
inline UINT64 SwapBytes64(UINT64 Value) { return __builtin_bswap64(Value); }

// Network (big-endian) order conversions; every target is little-endian.
inline UINT16 HTONS(UINT16 Value) { return SwapBytes16(Value); }
// Swapping is its own inverse, so both directions use the same operation.
inline UINT16 NTOHS(UINT16 Value) { return SwapBytes16(Value); }
inline UINT32 HTONL(UINT32 Value) { return SwapBytes32(Value); }
inline UINT32 NTOHL(UINT32 Value) { return SwapBytes32(Value); }

// An IPv4 address as one host-order number (a.b.c.d is a << 24 | b << 16 |
// c << 8 | d), the form routes, masks and comparisons use, and back.
inline UINT32 Ip4ToHost(const EFI_IPv4_ADDRESS &Address) {
  return UINT32(Address.Addr[0]) << 24 | UINT32(Address.Addr[1]) << 16 | UINT32(Address.Addr[2]) << 8 | Address.Addr[3];
}
inline EFI_IPv4_ADDRESS Ip4FromHost(UINT32 Host) { return {{UINT8(Host >> 24), UINT8(Host >> 16), UINT8(Host >> 8), UINT8(Host)}}; }

inline UINT16 ReadUnaligned16(const VOID *Buffer) {
  UINT16 Value;
  // Copying bytes puts no alignment or type demand on Buffer; the value is in the machine's own
  // byte order.
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
inline UINT32 ReadUnaligned32(const VOID *Buffer) {
  UINT32 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
inline UINT64 ReadUnaligned64(const VOID *Buffer) {
  UINT64 Value;
  __builtin_memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}
inline UINT16 WriteUnaligned16(VOID *Buffer, UINT16 Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(Value));
  return Value;
}
inline UINT32 WriteUnaligned32(VOID *Buffer, UINT32 Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(Value));
  return Value;
}
inline UINT64 WriteUnaligned64(VOID *Buffer, UINT64 Value) {
  __builtin_memcpy(Buffer, &Value, sizeof(Value));
  return Value;
}

// Overflow-checked arithmetic for sizes and offsets from outside input.
// Each returns FALSE (and leaves *Result unspecified) when the result does
// not fit.
template <typename T>
inline BOOLEAN SafeAdd(T A, T B, T *Result) { return !__builtin_add_overflow(A, B, Result); }
template <typename T>
inline BOOLEAN SafeMult(T A, T B, T *Result) { return !__builtin_mul_overflow(A, B, Result); }

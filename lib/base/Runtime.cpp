#include "lib/base/Runtime.h"

// The compiler must not turn these loops back into calls to themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

using SIZE = __SIZE_TYPE__;
// Word access to memory of any type.
using WORD = UINT64 __attribute__((may_alias));

extern "C" {

void *FW_RUNTIME_NAME(memmove)(void *Destination, const void *Source, SIZE Count) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To == From || Count == 0) {
    return Destination;
  }
  if (UINTN(To) - UINTN(From) >= Count) {
    // Forward copy is safe: the destination does not start inside the source.
    if (((UINTN(To) | UINTN(From)) & (sizeof(UINT64) - 1)) == 0) {
      while (Count >= sizeof(UINT64)) {
        *reinterpret_cast<WORD *>(To) = *reinterpret_cast<const WORD *>(From);
        To += sizeof(UINT64);
        From += sizeof(UINT64);
        Count -= sizeof(UINT64);
      }
    }
    while (Count-- != 0) {
      *To++ = *From++;
    }
  } else {
    To += Count;
    From += Count;
    while (Count-- != 0) {
      *--To = *--From;
    }
  }
  return Destination;
}

void *FW_RUNTIME_NAME(memcpy)(void *Destination, const void *Source, SIZE Count) {
  return FW_RUNTIME_NAME(memmove)(Destination, Source, Count);
}

void *FW_RUNTIME_NAME(memset)(void *Destination, int Value, SIZE Count) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  UINT8 Byte = UINT8(Value);
  if ((UINTN(To) & (sizeof(UINT64) - 1)) == 0) {
    UINT64 Word = 0x0101010101010101ull * Byte;
    while (Count >= sizeof(UINT64)) {
      *reinterpret_cast<WORD *>(To) = Word;
      To += sizeof(UINT64);
      Count -= sizeof(UINT64);
    }
  }
  while (Count-- != 0) {
    *To++ = Byte;
  }
  return Destination;
}

int FW_RUNTIME_NAME(memcmp)(const void *First, const void *Second, SIZE Count) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (SIZE Index = 0; Index < Count; Index++) {
    if (A[Index] != B[Index]) {
      return int(A[Index]) - int(B[Index]);
    }
  }
  return 0;
}

void *FW_RUNTIME_NAME(memchr)(const void *Buffer, int Value, SIZE Count) {
  const UINT8 *Byte = static_cast<const UINT8 *>(Buffer);
  for (SIZE Index = 0; Index < Count; Index++) {
    if (Byte[Index] == UINT8(Value)) {
      return const_cast<UINT8 *>(Byte + Index);
    }
  }
  return nullptr;
}

SIZE FW_RUNTIME_NAME(strlen)(const char *String) {
  SIZE Length = 0;
  while (String[Length] != '\0') {
    Length++;
  }
  return Length;
}

SIZE FW_RUNTIME_NAME(strnlen)(const char *String, SIZE MaxLength) {
  SIZE Length = 0;
  while (Length < MaxLength && String[Length] != '\0') {
    Length++;
  }
  return Length;
}

char *FW_RUNTIME_NAME(strchr)(const char *String, int Char) {
  for (;; String++) {
    if (*String == char(Char)) {
      return const_cast<char *>(String);
    }
    if (*String == '\0') {
      return nullptr;
    }
  }
}

char *FW_RUNTIME_NAME(strrchr)(const char *String, int Char) {
  const char *Last = nullptr;
  for (;; String++) {
    if (*String == char(Char)) {
      Last = String;
    }
    if (*String == '\0') {
      return const_cast<char *>(Last);
    }
  }
}

static int DigitOf(char Char) {
  if (Char >= '0' && Char <= '9') {
    return Char - '0';
  }
  if (Char >= 'a' && Char <= 'z') {
    return Char - 'a' + 10;
  }
  if (Char >= 'A' && Char <= 'Z') {
    return Char - 'A' + 10;
  }
  return 99;
}

unsigned long FW_RUNTIME_NAME(strtoul)(const char *String, char **EndPointer, int Base) {
  const char *Cursor = String;
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<char *>(String);
  }
  if (Base < 0 || Base == 1 || Base > 36) {
    return 0;
  }
  while (*Cursor == ' ' || (*Cursor >= '\t' && *Cursor <= '\r')) {
    Cursor++;
  }
  bool Negative = false;
  if (*Cursor == '+' || *Cursor == '-') {
    Negative = *Cursor == '-';
    Cursor++;
  }
  // "0x" counts as a prefix only when a hex digit follows it.
  if ((Base == 0 || Base == 16) && Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X') && DigitOf(Cursor[2]) < 16) {
    Cursor += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = Cursor[0] == '0' ? 8 : 10;
  }
  if (DigitOf(*Cursor) >= Base) {
    return 0;  // no digits: nothing is consumed
  }
  const unsigned long Limit = ~0ul;
  unsigned long Value = 0;
  bool Overflow = false;
  for (int Digit; (Digit = DigitOf(*Cursor)) < Base; Cursor++) {
    if (Value > (Limit - unsigned(Digit)) / unsigned(Base)) {
      Overflow = true;
    } else {
      Value = Value * unsigned(Base) + unsigned(Digit);
    }
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<char *>(Cursor);
  }
  if (Overflow) {
    return Limit;
  }
  return Negative ? 0ul - Value : Value;
}

// The canary the compiler's stack protector checks against. A fixed value
// with a zero byte stops string overruns from copying it.
UINTN FW_RUNTIME_NAME(__stack_chk_guard) = UINTN(0x00E2F59A7C31D46Bull);

[[noreturn]] void FW_RUNTIME_NAME(__stack_chk_fail)(void) { __builtin_trap(); }

}  // extern "C"

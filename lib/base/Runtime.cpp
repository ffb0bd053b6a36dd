#include "lib/base/Runtime.h"

// The compiler must not turn these loops back into calls to themselves.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-loop-distribute-patterns")
#endif

using SIZE = __SIZE_TYPE__;
// Word access to memory of any type.
using WORD = UINT64 __attribute__((may_alias));

namespace {

constexpr SIZE kWord = sizeof(UINT64);
constexpr UINTN kWordMask = kWord - 1;

inline UINT64 Load(const UINT8 *At) { return *reinterpret_cast<const WORD *>(At); }
inline VOID Store(UINT8 *At, UINT64 Value) { *reinterpret_cast<WORD *>(At) = Value; }

// Every access below is either a byte or an aligned 64-bit word: the code
// also runs with the MMU off, where memory is Device memory and an
// unaligned access faults. Words are read only where all eight bytes lie
// inside the source, so nothing outside the buffers is touched. Bytes are
// little-endian (AArch64 as the firmware runs it, and every host we build on).

// Copies upward in address order (safe when To does not start inside the
// source). Returns after the whole count is copied.
VOID CopyForward(UINT8 *To, const UINT8 *From, SIZE Count) {
  while ((UINTN(To) & kWordMask) != 0 && Count != 0) {
    *To++ = *From++;
    Count--;
  }
  const UINTN Skew = UINTN(From) & kWordMask;
  if (Skew == 0) {
    for (; Count >= 4 * kWord; Count -= 4 * kWord, To += 4 * kWord, From += 4 * kWord) {
      UINT64 A = Load(From), B = Load(From + 8), C = Load(From + 16), D = Load(From + 24);
      Store(To, A);
      Store(To + 8, B);
      Store(To + 16, C);
      Store(To + 24, D);
    }
    for (; Count >= kWord; Count -= kWord, To += kWord, From += kWord) {
      Store(To, Load(From));
    }
  } else if (Count >= 2 * kWord) {
    // The source sits Skew bytes past a word boundary: each destination
    // word joins the tail of one aligned source word to the head of the
    // next. Carry holds the source bytes read but not yet stored.
    const unsigned Low = unsigned(Skew) * 8, High = 64 - Low;
    const UINT8 *Aligned = From - Skew + kWord;  // the next aligned source word
    UINT64 Carry = 0;
    for (UINTN Index = 0; Index < kWord - Skew; Index++) {
      Carry |= UINT64(From[Index]) << (8 * Index);
    }
    // A destination word uses kWord - Skew carried bytes and Skew bytes of
    // the next source word, which must lie whole inside the source.
    while (Count >= 2 * kWord - Skew) {
      UINT64 Next = Load(Aligned);
      Store(To, Carry | (Next << High));
      Carry = Next >> Low;
      Aligned += kWord;
      To += kWord;
      From += kWord;
      Count -= kWord;
    }
  }
  while (Count-- != 0) {
    *To++ = *From++;
  }
}

// Copies downward from the end (safe when the destination starts inside
// the source, i.e. an overlapping move to a higher address).
VOID CopyBackward(UINT8 *To, const UINT8 *From, SIZE Count) {
  To += Count;
  From += Count;
  while ((UINTN(To) & kWordMask) != 0 && Count != 0) {
    *--To = *--From;
    Count--;
  }
  const UINTN Skew = UINTN(From) & kWordMask;
  if (Skew == 0) {
    for (; Count >= 4 * kWord; Count -= 4 * kWord) {
      To -= 4 * kWord;
      From -= 4 * kWord;
      UINT64 D = Load(From + 24), C = Load(From + 16), B = Load(From + 8), A = Load(From);
      Store(To + 24, D);
      Store(To + 16, C);
      Store(To + 8, B);
      Store(To, A);
    }
    for (; Count >= kWord; Count -= kWord) {
      To -= kWord;
      From -= kWord;
      Store(To, Load(From));
    }
  } else if (Count >= 2 * kWord) {
    // Mirror of the forward case: Carry holds the Skew source bytes just
    // below From (in its top bytes), the aligned word below them comes next.
    const unsigned Low = unsigned(Skew) * 8, High = 64 - Low;
    const UINT8 *Aligned = From - Skew;  // start of the word holding the carried bytes
    UINT64 Carry = 0;
    for (UINTN Index = 0; Index < Skew; Index++) {
      Carry |= UINT64(Aligned[Index]) << (8 * (Index + kWord - Skew));
    }
    while (Count >= kWord + Skew) {
      Aligned -= kWord;
      UINT64 Next = Load(Aligned);
      To -= kWord;
      From -= kWord;
      Count -= kWord;
      Store(To, Carry | (Next >> Low));
      Carry = Next << High;
    }
  }
  while (Count-- != 0) {
    *--To = *--From;
  }
}

}  // namespace

extern "C" {

void *FW_RUNTIME_NAME(memmove)(void *Destination, const void *Source, SIZE Count) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To == From || Count == 0) {
    return Destination;
  }
  if (UINTN(To) - UINTN(From) >= Count) {
    // The destination does not start inside the source: copy upward.
    CopyForward(To, From, Count);
  } else {
    CopyBackward(To, From, Count);
  }
  return Destination;
}

void *FW_RUNTIME_NAME(memcpy)(void *Destination, const void *Source, SIZE Count) {
  if (Count != 0) {
    CopyForward(static_cast<UINT8 *>(Destination), static_cast<const UINT8 *>(Source), Count);
  }
  return Destination;
}

void *FW_RUNTIME_NAME(memset)(void *Destination, int Value, SIZE Count) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  UINT8 Byte = UINT8(Value);
  while ((UINTN(To) & kWordMask) != 0 && Count != 0) {
    *To++ = Byte;
    Count--;
  }
  const UINT64 Word = 0x0101010101010101ull * Byte;
  for (; Count >= 4 * kWord; Count -= 4 * kWord, To += 4 * kWord) {
    Store(To, Word);
    Store(To + 8, Word);
    Store(To + 16, Word);
    Store(To + 24, Word);
  }
  for (; Count >= kWord; Count -= kWord, To += kWord) {
    Store(To, Word);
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

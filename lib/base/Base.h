// Small language helpers shared by every firmware module.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// Packs four ASCII characters into a record signature, first character in
// the low byte.
constexpr UINT32 SIGNATURE_32(char A, char B, char C, char D) {
  return UINT32(UINT8(A)) | (UINT32(UINT8(B)) << 8) | (UINT32(UINT8(C)) << 16) | (UINT32(UINT8(D)) << 24);
}

// Steps back from an embedded member to the record that holds it:
//   IP4_INSTANCE *Instance = RecordFromMember(Link, &IP4_INSTANCE::Link);
template <typename Record, typename Member>
inline Record *RecordFromMember(Member *Field, Member Record::*Pointer) {
  const Record *Probe = nullptr;
  UINTN Offset = reinterpret_cast<UINTN>(&(Probe->*Pointer));
  return reinterpret_cast<Record *>(reinterpret_cast<UINT8 *>(Field) - Offset);
}

template <typename T, UINTN N>
constexpr UINTN ArrayCount(const T (&)[N]) { return N; }

template <typename T>
constexpr T Min(T A, T B) { return A < B ? A : B; }
template <typename T>
constexpr T Max(T A, T B) { return A > B ? A : B; }

constexpr UINT64 AlignValue(UINT64 Value, UINT64 Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }
constexpr bool IsAligned(UINT64 Value, UINT64 Alignment) { return (Value & (Alignment - 1)) == 0; }

template <typename T>
constexpr T Bit(unsigned N) { return T(1) << N; }

#define OFFSET_OF(TYPE, Field) ((UINTN)__builtin_offsetof(TYPE, Field))

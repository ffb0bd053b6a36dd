// Assertions and the debug log. In the shipped configuration both compile
// to nothing; builds with FW_DEBUG set check assertions and stop on the
// first that fails. Conditions that outside input can reach are never left
// to an assertion: the code checks them and returns a status.
#pragma once
#include "lib/uefi/UefiBaseType.h"

inline constexpr UINTN DEBUG_INIT = 0x00000001;
inline constexpr UINTN DEBUG_WARN = 0x00000002;
inline constexpr UINTN DEBUG_LOAD = 0x00000004;
inline constexpr UINTN DEBUG_INFO = 0x00000040;
inline constexpr UINTN DEBUG_NET = 0x00004000;
inline constexpr UINTN DEBUG_VERBOSE = 0x00400000;
inline constexpr UINTN DEBUG_ERROR = 0x80000000;

// Reports a failed assertion on the console and stops.
[[noreturn]] VOID DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

#if defined(FW_DEBUG) && FW_DEBUG
#define ASSERT(Expression)                                     \
  do {                                                         \
    if (!(Expression)) {                                       \
      DebugAssert(__FILE__, __LINE__, #Expression);            \
    }                                                          \
  } while (false)
#define ASSERT_EFI_ERROR(StatusParameter) ASSERT(!EFI_ERROR(StatusParameter))
#else
#define ASSERT(Expression) \
  do {                     \
  } while (false)
#define ASSERT_EFI_ERROR(StatusParameter) \
  do {                                    \
  } while (false)
#endif

// Debug messages are listed where they matter but are not shown.
#define DEBUG(Expression) \
  do {                    \
  } while (false)

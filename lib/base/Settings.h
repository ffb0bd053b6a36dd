// Build-time settings of the support library.
#pragma once
#include "lib/uefi/UefiBaseType.h"

inline constexpr UINTN PcdMaximumLinkedListLength = 1000000;
inline constexpr UINTN PcdMaximumUnicodeStringLength = 1000000;
inline constexpr UINTN PcdMaximumAsciiStringLength = 1000000;

// Formatted print: the one printf-like engine of the firmware images.
//
// Formats are ASCII (CHAR8) or UCS-2 (CHAR16) text; output goes to a bounded
// ASCII or UCS-2 buffer, or is only counted. Directives:
//   %d %u %x %X %p      numbers ("l"/"L" for 64-bit arguments; hex digits are
//                       always upper case)
//   %a                  ASCII text        %s %S  UCS-2 text
//   %c                  one character     %g     EFI_GUID *
//   %t                  EFI_TIME *        %r     EFI_STATUS text
//   %%, anything else   the character itself
// Flags "-" "+" " " "," "0", width and precision as digits or "*" (a UINTN
// argument). Every line feed of the format becomes "\r\n".
//
// Results are the number of characters written (or needed), without the
// terminating NUL. Output that does not fit is cut off; whenever the buffer
// has room for at least one character the text is NUL-terminated.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// Engine flags. The callers choose PRINT_OUTPUT_UNICODE,
// PRINT_FORMAT_UNICODE and PRINT_COUNT_ONLY; ValueToUnicodeText takes
// PRINT_LEFT_JUSTIFY, PRINT_COMMA, PRINT_ZERO_PAD and PRINT_HEX; the
// directive parser sets the others.
inline constexpr UINTN PRINT_LEFT_JUSTIFY = 0x0001;
inline constexpr UINTN PRINT_SIGN = 0x0002;
inline constexpr UINTN PRINT_BLANK = 0x0004;
inline constexpr UINTN PRINT_COMMA = 0x0008;
inline constexpr UINTN PRINT_LONG = 0x0010;
inline constexpr UINTN PRINT_ZERO_PAD = 0x0020;
inline constexpr UINTN PRINT_OUTPUT_UNICODE = 0x0040;
inline constexpr UINTN PRINT_HEX = 0x0080;
inline constexpr UINTN PRINT_FORMAT_UNICODE = 0x0100;
inline constexpr UINTN PRINT_PAD_TO_WIDTH = 0x0200;
inline constexpr UINTN PRINT_ARGUMENT_UNICODE = 0x0400;
inline constexpr UINTN PRINT_PRECISION = 0x0800;
inline constexpr UINTN PRINT_ARGUMENT_REVERSED = 0x1000;
inline constexpr UINTN PRINT_COUNT_ONLY = 0x2000;
inline constexpr UINTN PRINT_UNSIGNED = 0x4000;

// Characters of the scratch field that holds one number, GUID, time or
// status text.
inline constexpr UINTN PRINT_VALUE_CHARS = 38;

// ---- UCS-2 output -------------------------------------------------------
// BufferSize is in bytes (a CHAR16 buffer of BufferSize / 2 characters).
UINTN PrintUnicode(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN PrintUnicodeList(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Marker);
// UCS-2 output from an ASCII format.
UINTN PrintUnicodeAsciiFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN PrintUnicodeAsciiFormatList(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Marker);
// CHAR16 characters the output of Format needs, without the NUL.
UINTN PrintUnicodeLength(const CHAR16 *Format, VA_LIST Marker);

// ---- ASCII output -------------------------------------------------------
// BufferSize is in bytes (= characters).
UINTN PrintAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN PrintAsciiList(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Marker);
// ASCII output from a UCS-2 format (UCS-2 text keeps its low byte).
UINTN PrintAsciiUnicodeFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN PrintAsciiUnicodeFormatList(CHAR8 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Marker);
// ASCII characters the output of Format needs, without the NUL.
UINTN PrintAsciiLength(const CHAR8 *Format, VA_LIST Marker);

// ---- Pool-allocated results --------------------------------------------
// The formatted text in a new pool buffer (the caller frees it), or NULL
// when the pool is exhausted.
CHAR16 *PoolPrintUnicode(const CHAR16 *Format, ...);
CHAR16 *PoolPrintUnicodeList(const CHAR16 *Format, VA_LIST Marker);
// A new pool text holding String (NULL: empty) followed by the formatted
// text; String itself is left as it is. NULL when the pool is exhausted.
CHAR16 *CatPrintUnicode(const CHAR16 *String, const CHAR16 *Format, ...);
CHAR16 *CatPrintUnicodeList(const CHAR16 *String, const CHAR16 *Format, VA_LIST Marker);

// ---- Single values -------------------------------------------------------
// Writes Value as text into Buffer, which holds at least Width + 1
// characters (PRINT_VALUE_CHARS when Width is 0). Flags: PRINT_HEX (radix
// 16), PRINT_ZERO_PAD (leading zeros up to Width), PRINT_COMMA (groups of
// three decimal digits), PRINT_LEFT_JUSTIFY (no zero padding). At most
// Width characters are written (a value with more digits keeps its leading
// ones); Width 0 means PRINT_VALUE_CHARS - 1. Returns the characters
// written, without the NUL.
UINTN ValueToUnicodeText(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width);
UINTN ValueToAsciiText(CHAR8 *Buffer, UINTN Flags, INT64 Value, UINTN Width);

// The formatting engine behind the PrintLib entry points.
#pragma once
#include "lib/print/PrintLib.h"

// Formats Format (CHAR16 with PRINT_FORMAT_UNICODE, else CHAR8) into
// Buffer, which holds BufferSize output characters (CHAR16 with
// PRINT_OUTPUT_UNICODE, else CHAR8). At most BufferSize - 1 characters are
// written and a NUL follows them; a BufferSize of 0 writes nothing.
// With PRINT_COUNT_ONLY nothing is written (Buffer may be NULL, BufferSize
// is ignored) and the number of characters the whole output needs is
// returned. Other bits of Flags are ignored.
UINTN FormatEngine(VOID *Buffer, UINTN BufferSize, UINTN Flags, const VOID *Format, VA_LIST Marker);

// The "%r" text of Status (ASCII), or NULL when the status has none and is
// printed as its hexadecimal value.
const CHAR8 *PrintStatusText(EFI_STATUS Status);

// Texts printed for NULL arguments.
inline constexpr const CHAR8 *PRINT_NULL_STRING = "<null string>";
inline constexpr const CHAR8 *PRINT_NULL_GUID = "<null guid>";
inline constexpr const CHAR8 *PRINT_NULL_TIME = "<null time>";

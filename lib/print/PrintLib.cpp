// Entry points of the print engine and single-value conversion.
#include "lib/print/PrintLib.h"

#include "lib/base/Alloc.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"
#include "lib/print/PrintLibInternal.h"

namespace {

constexpr UINTN mUnicodeFlags = PRINT_FORMAT_UNICODE | PRINT_OUTPUT_UNICODE;

// Serves both character widths. The flags are settled first, then the sign goes out, then the
// digits, which are produced last one first in Reversed and read back from its end. Room counts
// the characters still allowed and drops with each one written; the NUL comes on top of that,
// which is why Buffer needs Width + 1 characters.
template <typename OUT_CHAR>
UINTN ValueToText(OUT_CHAR *Buffer, UINTN Flags, INT64 Value, UINTN Width) {
  if (Buffer == nullptr) {
    return 0;
  }
  // Hexadecimal digits are never grouped, and left-justified values are
  // never zero-padded.
  if ((Flags & PRINT_HEX) != 0) {
    Flags &= ~PRINT_COMMA;
  }
  if (Width == 0 || (Flags & (PRINT_COMMA | PRINT_LEFT_JUSTIFY)) != 0) {
    Flags &= ~PRINT_ZERO_PAD;
  }
  if (Width == 0 || Width >= PRINT_VALUE_CHARS) {
    Width = PRINT_VALUE_CHARS - 1;
  }

  OUT_CHAR *Cursor = Buffer;
  UINTN Room = Width;
  // Hexadecimal shows the two's complement bits, so -1 gives sixteen F digits. In decimal the
  // negation is done in UINT64, which also holds 2^63, the magnitude of the smallest INT64.
  UINT64 Magnitude = UINT64(Value);
  if ((Flags & PRINT_HEX) == 0 && Value < 0) {
    *Cursor++ = '-';
    Room--;
    Magnitude = 0 - Magnitude;
  }

  CHAR8 Reversed[PRINT_VALUE_CHARS];
  UINTN Count = 0;
  UINT32 Radix = (Flags & PRINT_HEX) != 0 ? 16 : 10;
  // Runs at least once, so that zero still gives one digit.
  do {
    Reversed[Count++] = "0123456789ABCDEF"[Magnitude % Radix];
    Magnitude /= Radix;
  } while (Magnitude != 0);

  // The sign has already used a place: -42 with Width 5 leaves Room 4 for two digits, so two zeros
  // follow the sign and the text is "-0042".
  if ((Flags & PRINT_ZERO_PAD) != 0) {
    for (; Room > Count; Room--) {
      *Cursor++ = '0';
    }
  }
  // Length of the leading group, 1 to 3 digits. For 1234567 Count is 7 and FirstGroup 1, so commas
  // follow the first and fourth digit: "1,234,567". With Width 5 the room ends after "1,234".
  UINTN FirstGroup = Count % 3 == 0 ? 3 : Count % 3;
  for (UINTN Index = 0; Index < Count && Room != 0; Index++) {
    *Cursor++ = OUT_CHAR(Reversed[Count - 1 - Index]);
    Room--;
    UINTN Done = Index + 1;
    if ((Flags & PRINT_COMMA) != 0 && Done < Count && Done >= FirstGroup && (Done - FirstGroup) % 3 == 0 && Room != 0) {
      *Cursor++ = ',';
      Room--;
    }
  }
  *Cursor = 0;
  return UINTN(Cursor - Buffer);
}

}  // namespace

UINTN PrintUnicodeList(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Marker) {
  // The engine counts in characters, so the byte size is divided here; an odd last byte stays
  // unused.
  return FormatEngine(Buffer, BufferSize / sizeof(CHAR16), mUnicodeFlags, Format, Marker);
}

UINTN PrintUnicode(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintUnicodeList(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN PrintUnicodeAsciiFormatList(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Marker) {
  return FormatEngine(Buffer, BufferSize / sizeof(CHAR16), PRINT_OUTPUT_UNICODE, Format, Marker);
}

UINTN PrintUnicodeAsciiFormat(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintUnicodeAsciiFormatList(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN PrintUnicodeLength(const CHAR16 *Format, VA_LIST Marker) {
  return FormatEngine(nullptr, 0, mUnicodeFlags | PRINT_COUNT_ONLY, Format, Marker);
}

UINTN PrintAsciiList(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, VA_LIST Marker) {
  return FormatEngine(Buffer, BufferSize, 0, Format, Marker);
}

UINTN PrintAscii(CHAR8 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintAsciiList(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN PrintAsciiUnicodeFormatList(CHAR8 *Buffer, UINTN BufferSize, const CHAR16 *Format, VA_LIST Marker) {
  return FormatEngine(Buffer, BufferSize, PRINT_FORMAT_UNICODE, Format, Marker);
}

UINTN PrintAsciiUnicodeFormat(CHAR8 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintAsciiUnicodeFormatList(Buffer, BufferSize, Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN PrintAsciiLength(const CHAR8 *Format, VA_LIST Marker) {
  return FormatEngine(nullptr, 0, PRINT_COUNT_ONLY, Format, Marker);
}

CHAR16 *PoolPrintUnicodeList(const CHAR16 *Format, VA_LIST Marker) {
  return CatPrintUnicodeList(nullptr, Format, Marker);
}

CHAR16 *PoolPrintUnicode(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Text = PoolPrintUnicodeList(Format, Marker);
  VA_END(Marker);
  return Text;
}

CHAR16 *CatPrintUnicodeList(const CHAR16 *String, const CHAR16 *Format, VA_LIST Marker) {
  // The counting pass consumes its arguments, so it works on a copy and Marker still stands at the
  // first argument for the formatting pass.
  VA_LIST Counting;
  VA_COPY(Counting, Marker);
  UINTN Added = PrintUnicodeLength(Format, Counting);
  VA_END(Counting);
  UINTN Kept = String != nullptr ? StrLen(String) : 0;
  UINTN Characters;
  UINTN Size;
  // A wrapped sum or product would allocate less than the copy and the formatting below write, so
  // overflow ends like an exhausted pool.
  if (!SafeAdd<UINTN>(Kept, Added, &Characters) || !SafeAdd<UINTN>(Characters, 1, &Characters) ||
      !SafeMult<UINTN>(Characters, sizeof(CHAR16), &Size)) {
    return nullptr;
  }
  CHAR16 *Text = static_cast<CHAR16 *>(AllocatePool(Size));
  if (Text == nullptr) {
    return nullptr;
  }
  if (Kept != 0) {
    CopyMem(Text, String, Kept * sizeof(CHAR16));
  }
  // Starts where the NUL of String would stand. Added + 1 is the measured text plus its NUL, and
  // the engine writes that NUL even when the format adds nothing.
  FormatEngine(Text + Kept, Added + 1, mUnicodeFlags, Format, Marker);
  return Text;
}

CHAR16 *CatPrintUnicode(const CHAR16 *String, const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Text = CatPrintUnicodeList(String, Format, Marker);
  VA_END(Marker);
  return Text;
}

UINTN ValueToUnicodeText(CHAR16 *Buffer, UINTN Flags, INT64 Value, UINTN Width) { return ValueToText(Buffer, Flags, Value, Width); }

UINTN ValueToAsciiText(CHAR8 *Buffer, UINTN Flags, INT64 Value, UINTN Width) { return ValueToText(Buffer, Flags, Value, Width); }

// The formatting engine: directives, flags, status texts, both character
// widths on both sides, truncation at every size, and counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "lib/print/PrintLib.h"
#include "lib/print/PrintLibInternal.h"
#include "lib/base/Alloc.h"
#include "tests/print/TestPool.h"

namespace {

// Drops the high byte, so U+20AC becomes 0xAC. The helpers use it to derive the expected CHAR8
// output and to turn a 16-bit format into an 8-bit one.
std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    Out.push_back(char(C & 0xFF));
  }
  return Out;
}

// Narrowing a format loses nothing only when this returns true, so ExpectPrint asks here before it
// tries the CHAR8 format functions.
bool IsAsciiFormat(const char16_t *Format) {
  for (; *Format != 0; Format++) {
    if (*Format > 0x7F) {
      return false;
    }
  }
  return true;
}

// PrintUnicodeLength takes a VA_LIST, so this wrapper lets a test count with the same argument
// list that it passes to PrintUnicode.
UINTN CountUnicode(const CHAR16 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintUnicodeLength(Format, Marker);
  VA_END(Marker);
  return Length;
}

UINTN CountAscii(const CHAR8 *Format, ...) {
  VA_LIST Marker;
  VA_START(Marker, Format);
  UINTN Length = PrintAsciiLength(Format, Marker);
  VA_END(Marker);
  return Length;
}

template <typename... ARGS>
std::u16string Format16(const char16_t *Format, ARGS... Args) {
  // The size passed on is in bytes, not characters. Text longer than 1023 characters would come
  // back cut, because one place goes to the NUL.
  CHAR16 Buffer[1024];
  UINTN Length = PrintUnicode(Buffer, sizeof(Buffer), Format, Args...);
  return std::u16string(Buffer, Length);
}

// Formats with every pairing of format and output width and checks each
// against Expected (ASCII output keeps the low byte of each character), and
// checks that counting gives the written length.
template <typename... ARGS>
void ExpectPrint(const std::u16string &Expected, const char16_t *Format, ARGS... Args) {
  SCOPED_TRACE("format \"" + Narrow(Format) + "\"");
  CHAR16 Wide[1024];
  CHAR8 Ascii[1024];

  UINTN Length = PrintUnicode(Wide, sizeof(Wide), Format, Args...);
  // Building the string from the returned length, not up to the first NUL, makes a wrong length or
  // a stray NUL inside the text show up as a mismatch.
  EXPECT_EQ(std::u16string(Wide, Length), Expected);
  EXPECT_EQ(Wide[Length], 0);
  EXPECT_EQ(CountUnicode(Format, Args...), Length);

  Length = PrintAsciiUnicodeFormat(Ascii, sizeof(Ascii), Format, Args...);
  EXPECT_EQ(std::string(Ascii, Length), Narrow(Expected));
  EXPECT_EQ(Ascii[Length], 0);

  if (IsAsciiFormat(Format)) {
    std::string Format8 = Narrow(Format);
    Length = PrintAscii(Ascii, sizeof(Ascii), Format8.c_str(), Args...);
    EXPECT_EQ(std::string(Ascii, Length), Narrow(Expected));
    EXPECT_EQ(CountAscii(Format8.c_str(), Args...), Expected.size());
    Length = PrintUnicodeAsciiFormat(Wide, sizeof(Wide), Format8.c_str(), Args...);
    EXPECT_EQ(std::u16string(Wide, Length), Expected);
  }
}

// Formats into every buffer size from 0 to past the full length, in both
// output widths (and odd byte sizes for UCS-2), checking that the output is
// the full text's prefix, NUL-terminated, and that nothing is written
// beyond the size.
template <typename... ARGS>
void ExpectTruncation(const char16_t *Format, ARGS... Args) {
  SCOPED_TRACE("format \"" + Narrow(Format) + "\"");
  // The reference text comes from the formatter itself, so this helper shows that short buffers
  // agree with a large one. Whether the text is right is left to ExpectPrint.
  const std::u16string Full = Format16(Format, Args...);
  const std::string FullAscii = Narrow(Full);
  constexpr CHAR16 Sentinel = 0xBEEF;
  // Size Full.size() + 1 is the first that holds the whole text and its NUL; one size more shows
  // that spare room stays untouched.
  for (size_t Chars = 0; Chars <= Full.size() + 2; Chars++) {
    SCOPED_TRACE("size " + std::to_string(Chars));
    const size_t Kept = Chars == 0 ? 0 : std::min(Full.size(), Chars - 1);
    // An extra odd byte cannot hold a CHAR16, so 2 * Chars + 1 bytes must act like 2 * Chars. With
    // Chars 0 that is a one-byte buffer, too small even for the NUL.
    for (size_t OddByte : {0, 1}) {
      // The four spare characters keep a small overrun inside the vector, where the sentinel loop
      // can see it.
      std::vector<CHAR16> Wide(Chars + 4, Sentinel);
      UINTN Length = PrintUnicode(Wide.data(), Chars * sizeof(CHAR16) + OddByte, Format, Args...);
      EXPECT_EQ(Length, Kept);
      EXPECT_EQ(std::u16string(Wide.data(), Kept), Full.substr(0, Kept));
      // The text fills indexes 0 to Kept - 1 and the NUL sits at Kept, so the sentinels must
      // survive from Kept + 1 on, or from 0 when the size is zero.
      size_t FirstUntouched = Chars == 0 ? 0 : Kept + 1;
      if (Chars != 0) {
        EXPECT_EQ(Wide[Kept], 0);
      }
      for (size_t Index = FirstUntouched; Index < Wide.size(); Index++) {
        ASSERT_EQ(Wide[Index], Sentinel) << "written at " << Index;
      }
    }
    std::vector<CHAR8> Ascii(Chars + 4, '#');
    UINTN Length = PrintAsciiUnicodeFormat(Ascii.data(), Chars, Format, Args...);
    EXPECT_EQ(Length, Kept);
    EXPECT_EQ(std::string(Ascii.data(), Kept), FullAscii.substr(0, Kept));
    for (size_t Index = Chars == 0 ? 0 : Kept + 1; Index < Ascii.size(); Index++) {
      ASSERT_EQ(Ascii[Index], '#') << "written at " << Index;
    }
  }
}

// The text form prints the first three fields as numbers and the last eight bytes in array order,
// giving 5B446ED1-E30B-4FAA-871A-3654ECA36080.
const EFI_GUID mSampleGuid = {0x5B446ED1, 0xE30B, 0x4FAA, {0x87, 0x1A, 0x36, 0x54, 0xEC, 0xA3, 0x60, 0x80}};

TEST(PrintExamples, DocumentedResults) {
  ExpectPrint(u"192.168.1.2", u"%d.%d.%d.%d", 192, 168, 1, 2);
  ExpectPrint(u"0000001F", u"%08X", 0x1F);
  ExpectPrint(u"ABC", u"%x", 0xabc);
  // The sign counts toward the width: "-42" takes three of five places, leaving two for padding.
  // With the zero flag the sign goes before the zeros.
  ExpectPrint(u"  -42", u"%5d", -42);
  ExpectPrint(u"-0042", u"%05d", -42);
  ExpectPrint(u"7    |", u"%-5d|", 7);
  ExpectPrint(u"1,234,567", u"%,d", 1234567);
  ExpectPrint(u"Not Found", u"%r", EFI_NOT_FOUND);
  // A status without a text prints its low 32 bits as eight hex digits, so the error bit at the
  // top does not show.
  ExpectPrint(u"00000040", u"%r", EncodeError(64));
  ExpectPrint(u"00000007", u"%r", EncodeWarning(7));
  ExpectPrint(u"5B446ED1-E30B-4FAA-871A-3654ECA36080", u"%g", &mSampleGuid);
  ExpectPrint(u"<null guid>", u"%g", static_cast<EFI_GUID *>(nullptr));
  ExpectPrint(u"<null string>", u"%a", static_cast<CHAR8 *>(nullptr));
  ExpectPrint(u"abc", u"%.3a", "abcdef");
  // Precision on a string is both a maximum and a minimum: "abcdef" is cut to three characters,
  // while "ab" is padded on the left to five. Standard C printf only cuts.
  ExpectPrint(u"   ab", u"%.5a", "ab");
  // A lone percent sign at the end prints nothing, and an unknown directive such as %q prints its
  // own letter.
  ExpectPrint(u"abc", u"abc%");
  ExpectPrint(u"100%", u"100%%");
  ExpectPrint(u"q", u"%q");
  ExpectPrint(u"a\r\nb", u"a\nb");
  ExpectPrint(u"a\r\nb", u"a\r\nb");
}

// Sixteen CHAR16 are 32 bytes, exactly enough for the 15 characters of the longest dotted address
// and a NUL. In the last call ":8" no longer fits, and the result is the stored length, 15, not
// the 17 characters of the full text.
TEST(PrintExamples, AddressFillsThirtyTwoByteBuffer) {
  CHAR16 Buffer[16];
  EXPECT_EQ(PrintUnicode(Buffer, sizeof(Buffer), u"%d.%d.%d.%d", 255, 255, 255, 255), 15u);
  EXPECT_EQ(std::u16string(Buffer), u"255.255.255.255");
  EXPECT_EQ(PrintUnicode(Buffer, sizeof(Buffer), u"%d.%d.%d.%d", 192, 168, 100, 200), 15u);
  EXPECT_EQ(std::u16string(Buffer), u"192.168.100.200");
  EXPECT_EQ(PrintUnicode(Buffer, sizeof(Buffer), u"%d.%d.%d.%d:%d", 192, 168, 100, 200, 8), 15u);
  EXPECT_EQ(std::u16string(Buffer), u"192.168.100.200");
}

TEST(PrintExamples, SizeOneHoldsOnlyTheNul) {
  CHAR16 Wide[2] = {0xBEEF, 0xBEEF};
  EXPECT_EQ(PrintUnicode(Wide, sizeof(CHAR16), u"abc%d", 5), 0u);
  EXPECT_EQ(Wide[0], 0);
  EXPECT_EQ(Wide[1], 0xBEEF);
  CHAR8 Ascii[2] = {'#', '#'};
  EXPECT_EQ(PrintAscii(Ascii, 1, "abc"), 0u);
  EXPECT_EQ(Ascii[0], 0);
  EXPECT_EQ(Ascii[1], '#');
}

// Width is a minimum, so %02x of 0x123 keeps its three digits. ValueToUnicodeText differs: there a
// width of 2 cuts the same value to "12".
TEST(PrintExamples, CountMatchesWrittenLengthOfTruncatedHex) {
  EXPECT_EQ(CountUnicode(u"%02x", 0x123), 3u);
  EXPECT_EQ(Format16(u"%02x", 0x123), u"123");
}

TEST(PrintNumbers, SignsWidthsAndPrecision) {
  ExpectPrint(u"+5 -5  5 +0  0", u"%+d %+d % d %+d % d", 5, -5, 5, 0, 0);
  ExpectPrint(u"-2147483648 2147483647", u"%d %d", INT32(0x80000000), 0x7FFFFFFF);
  // Without the l modifier an argument is taken as 32 bits, so -1 prints as 4294967295, and the
  // plus flag has no effect on %u.
  ExpectPrint(u"4294967295 4294967295", u"%u %+u", -1, -1);
  ExpectPrint(u"18446744073709551615", u"%lu", MAX_UINT64);
  ExpectPrint(u"-9223372036854775808", u"%ld", INT64(0x8000000000000000ull));
  ExpectPrint(u"9223372036854775807", u"%Ld", MAX_INT64);
  ExpectPrint(u"FFFFFFFF DEADBEEFCAFE FFFFFFFFFFFFFFFF", u"%x %lx %lX", -1, 0xDEADBEEFCAFEull, MAX_UINT64);
  ExpectPrint(u"0 00000000 1F", u"%X %08X %X", 0, 0, 0x1F);
  // Unlike standard C, the plus and space flags also put a sign place in front of hexadecimal
  // values.
  ExpectPrint(u"+5  5", u"%+x % x", 5, 5);
  ExpectPrint(u"007 +007   007 -007", u"%.3d %+.3d %5.3d %+.3d", 7, 7, 7, -7);
  // A precision switches zero padding off, so %08.3d gives five spaces and "007". Left
  // justification does the same, so %-05d pads with spaces on the right.
  ExpectPrint(u"     007|7    |   7", u"%08.3d|%-05d|%4d", 7, 7, 7);
  ExpectPrint(u" 0042|+0042|00042", u"% 05d|%+05d|%05u", 42, 42, 42);
  // Zero with a precision of zero has no digits at all. The width still applies, which leaves one
  // space for %1.0x, and an explicit plus sign still prints.
  ExpectPrint(u"[][ ][0]", u"[%.0d][%1.0x][%.d]", 0, 0, 0);
  ExpectPrint(u"[+]", u"[%+.0d]", 0);
}

TEST(PrintNumbers, CommaGroups) {
  ExpectPrint(u"0 123 1,234 12,345 123,456 -1,234", u"%,d %,d %,d %,d %,d %,d", 0, 123, 1234, 12345, 123456, -1234);
  ExpectPrint(u"1,234,567,890,123 18,446,744,073,709,551,615", u"%,ld %,lu", 1234567890123ll, MAX_UINT64);
  // Grouping turns zero padding and precision off; hexadecimal is never grouped.
  ExpectPrint(u"    1,234|1,234", u"%0,9d|%,.7d", 1234, 1234);
  ExpectPrint(u"12345", u"%,x", 0x12345);
}

TEST(PrintNumbers, PointersAndArgumentWidths) {
  ExpectPrint(u"1234", u"%p", reinterpret_cast<VOID *>(0x1234));
  // A width on %p pads with zeros although the format has no zero flag.
  ExpectPrint(u"0000001234", u"%10p", reinterpret_cast<VOID *>(0x1234));
  ExpectPrint(u"FFFF800012345678", u"%p", reinterpret_cast<VOID *>(0xFFFF800012345678ull));
  // Star widths and precisions are passed as UINTN ahead of the value they apply to. The casts
  // matter because a variadic call does not convert a plain int to the wider type.
  ExpectPrint(u"   42|7   |00042", u"%*d|%-*d|%0*d", UINTN(5), 42, UINTN(4), 7, UINTN(5), 42);
  ExpectPrint(u"ab|    ab", u"%.*a|%*.*a", UINTN(2), "abc", UINTN(6), UINTN(2), "abc");
}

TEST(PrintText, StringsCharactersAndWidths) {
  ExpectPrint(u"wide WIDE", u"%s %S", u"wide", u"WIDE");
  ExpectPrint(u"<null string>|<null string>", u"%s|%S", static_cast<CHAR16 *>(nullptr), static_cast<CHAR16 *>(nullptr));
  // The zero flag does not affect strings: %05a still pads "ab" with spaces.
  ExpectPrint(u"ab      |      ab|   ab", u"%-8s|%8a|%05a", u"ab", "ab", "ab");
  ExpectPrint(u"[]", u"[%a]", "");
  ExpectPrint(u"[     ]", u"[%5s]", u"");
  ExpectPrint(u"A    x|y  |", u"%c%5c|%-3c|", UINTN('A'), UINTN('x'), UINTN('y'));
  // Only the low 16 bits of a character argument are used, so 0x1263A prints U+263A. A zero
  // character prints nothing instead of ending the text.
  ExpectPrint(u"\u263A", u"%c", UINTN(0x1263A));
  ExpectPrint(u"[]", u"[%c]", UINTN(0));
  // Literal percent signs and unknown letters are fields too, so they obey width and left
  // justification.
  ExpectPrint(u"    %|q  |", u"%5%|%-3q|");
  // An ASCII argument is widened without sign extension; a UCS-2 argument
  // on ASCII output keeps its low byte (checked by ExpectPrint).
  ExpectPrint(u"\u00E9\u00FF", u"%a", "\xE9\xFF");
  ExpectPrint(u"\u0141\u20AC", u"%s", u"\u0141\u20AC");
  ExpectPrint(u"\u20ACx", u"\u20ACx");
}

TEST(PrintText, GuidAndTime) {
  // GUID text is handled like a string: 36 characters in a width of 40 get four leading spaces,
  // and a precision of 8 keeps only the first group.
  ExpectPrint(u"    5B446ED1-E30B-4FAA-871A-3654ECA36080|5B446ED1", u"%40g|%.8g", &mSampleGuid, &mSampleGuid);
  // The GUID may sit at any alignment.
  alignas(8) UINT8 Unaligned[sizeof(EFI_GUID) + 1];
  // The array is aligned to 8, so the copy at offset 1 is certain to be misaligned.
  __builtin_memcpy(Unaligned + 1, &mSampleGuid, sizeof(EFI_GUID));
  ExpectPrint(u"5B446ED1-E30B-4FAA-871A-3654ECA36080", u"%g", static_cast<VOID *>(Unaligned + 1));

  EFI_TIME Time = {};
  Time.Year = 2026;
  Time.Month = 12;
  Time.Day = 4;
  Time.Hour = 9;
  Time.Minute = 5;
  ExpectPrint(u"12/04/2026  09:05", u"%t", &Time);
  // These are the largest values the fields can hold. They show that two digits are a minimum for
  // month, day, hour and minute, not a limit.
  Time.Year = 65535;
  Time.Month = 255;
  Time.Day = 255;
  Time.Hour = 255;
  Time.Minute = 255;
  ExpectPrint(u"255/255/65535  255:255", u"%t", &Time);
  ExpectPrint(u"<null time>", u"%t", static_cast<EFI_TIME *>(nullptr));
}

TEST(PrintText, LineEnds) {
  // Both "\n\r" and a lone "\n" become one "\r\n", while a lone "\r" passes through unchanged. An
  // escaped line end, as in "%\n", expands in the same way.
  ExpectPrint(u"a\r\nb\r\nc", u"a\n\rb\nc");
  ExpectPrint(u"a\rb\r", u"a\rb\r");
  ExpectPrint(u"\r\n\r\n\r\n", u"\n\n\r\n");
  ExpectPrint(u"x\r\n|y\r", u"x%\n|y%\r");
}

// When the format stops inside a directive, the directive prints nothing and the text before it is
// kept.
TEST(PrintText, IncompleteDirectiveEndsTheOutput) {
  ExpectPrint(u"ab", u"ab%-5");
  ExpectPrint(u"ab", u"ab%.");
  ExpectPrint(u"ab", u"ab%l");
}

TEST(PrintStatus, EveryTextOfTheTable) {
  static const char *const Texts[] = {
      "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure", "Warning Buffer Too Small", "Warning Stale Data",
      "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size", "Buffer Too Small", "Not Ready", "Device Error", "Write Protected",
      "Out of Resources", "Volume Corrupt", "Volume Full", "No Media", "Media changed", "Not Found", "Access Denied", "No Response",
      "No mapping", "Time out", "Not started", "Already started", "Aborted", "ICMP Error", "TFTP Error", "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error", "End of Media", "Reserved (29)", "Reserved (30)", "End of File",
      "Invalid Language", "Compromised Data"};
  for (UINTN Index = 0; Index < std::size(Texts); Index++) {
    // Indexes 0 to 5 are success and the warnings, and later ones are errors counted from 1. Index
    // 6 is therefore EncodeError(1), "Load Error", and the last, 38, is EncodeError(33),
    // "Compromised Data". A new text must keep this order.
    EFI_STATUS Status = Index <= 5 ? EncodeWarning(Index) : EncodeError(Index - 5);
    std::u16string Expected;
    for (const char *C = Texts[Index]; *C != 0; C++) {
      Expected.push_back(char16_t(*C));
    }
    ExpectPrint(Expected, u"%r", Status);
  }
  // The named constants tie the table to the real status codes, which the loop, working from
  // positions alone, does not.
  ExpectPrint(u"Out of Resources|Time out|Compromised Data", u"%r|%r|%r", EFI_OUT_OF_RESOURCES, EFI_TIMEOUT, EFI_COMPROMISED_DATA);
}

TEST(PrintStatus, ValuesWithoutTextPrintAsHex) {
  // These values sit just outside the table: an error with code 0 is not "Success", and 0x22 and
  // warning 6 each lie one past the last text. Wider values lose their upper half, so 0x123456789
  // prints 23456789.
  ExpectPrint(u"00000000 00000022 00000006 23456789 FFFFFFFF", u"%r %r %r %r %r", EncodeError(0), EFI_IP_ADDRESS_CONFLICT, EncodeWarning(6),
              EFI_STATUS(0x123456789ull), EncodeError(0x7FFFFFFFFFFFFFFFull));
  ExpectPrint(u"  Not Found|Not|0000", u"%11r|%.3r|%.4r", EFI_NOT_FOUND, EFI_NOT_FOUND, EncodeError(99));
}

TEST(PrintTruncation, EverySizeOfEveryKindOfField) {
  ExpectTruncation(u"%d.%d.%d.%d", 192, 168, 1, 2);
  ExpectTruncation(u"[%,d] [%-6d] [%08X] [%+5d]", 1234567, 7, 0x1F, 42);
  // A cut may fall between the two characters of an expanded line end: a size of 6 keeps "line\r"
  // and drops the "\n".
  ExpectTruncation(u"line\nnext\r\nlast");
  ExpectTruncation(u"%.5a|%8s|%a", "ab", u"wide", static_cast<CHAR8 *>(nullptr));
  ExpectTruncation(u"%g %r %r", &mSampleGuid, EFI_NOT_FOUND, EncodeError(64));
  ExpectTruncation(u"%*d!", UINTN(12), 5);
}

TEST(PrintCounting, CountsPaddingThatWouldNotFit) {
  // Counting has no buffer to limit it, so the result includes the whole padding: 99999 spaces and
  // one digit.
  EXPECT_EQ(CountUnicode(u"%*d", UINTN(100000), 1), 100000u);
  EXPECT_EQ(CountAscii("%-*a|", UINTN(70000), "x"), 70001u);
  // A width near the top of UINTN saturates instead of wrapping.
  EXPECT_EQ(CountUnicode(u"ab%*d", MAX_UINTN, 1), MAX_UINTN);
  CHAR16 Buffer[8];
  // The padding comes before the digit, so the seven usable places are all spaces and the digit is
  // never reached.
  EXPECT_EQ(PrintUnicode(Buffer, sizeof(Buffer), u"%*d", MAX_UINTN, 1), 7u);
  EXPECT_EQ(std::u16string(Buffer), u"       ");
}

TEST(PrintSafety, MissingBufferOrFormat) {
  EXPECT_EQ(PrintUnicode(nullptr, 64, u"abc"), 0u);
  EXPECT_EQ(PrintAscii(nullptr, 64, "abc"), 0u);
  CHAR16 Wide[4] = {0xBEEF};
  // A missing format still leaves an empty, terminated string when there is room. With a size of
  // zero, below, not even the NUL is written.
  EXPECT_EQ(PrintUnicode(Wide, sizeof(Wide), nullptr), 0u);
  EXPECT_EQ(Wide[0], 0);
  CHAR8 Ascii[4] = {'#'};
  EXPECT_EQ(PrintAscii(Ascii, 0, "abc"), 0u);
  EXPECT_EQ(Ascii[0], '#');
  EXPECT_EQ(CountUnicode(nullptr), 0u);
}

struct VALUE_CASE {
  UINTN Flags;
  INT64 Value;
  // Zero means no limit. Any other width caps the length, sign and commas included, and pads only
  // when PRINT_ZERO_PAD is set without left justification or grouping.
  UINTN Width;
  const char16_t *Expected;
};

TEST(PrintValueText, Table) {
  // Cutting keeps the leading characters: 987654 at width 3 gives "987", 1234567 with commas at
  // width 5 gives "1,234", and -5 at width 1 leaves just the sign.
  const VALUE_CASE Cases[] = {
      {PRINT_ZERO_PAD | PRINT_HEX, 0x0A, 2, u"0A"},
      {PRINT_ZERO_PAD | PRINT_HEX, 0x123, 2, u"12"},
      {PRINT_ZERO_PAD | PRINT_HEX, 0xAB, 4, u"00AB"},
      {PRINT_HEX, 0xAB, 4, u"AB"},
      {PRINT_HEX, -1, 0, u"FFFFFFFFFFFFFFFF"},
      {0, 1234, 0, u"1234"},
      {0, 0, 0, u"0"},
      {0, -42, 0, u"-42"},
      {PRINT_ZERO_PAD, -42, 5, u"-0042"},
      {PRINT_ZERO_PAD, 5, 0, u"5"},
      {PRINT_ZERO_PAD | PRINT_LEFT_JUSTIFY, 5, 4, u"5"},
      {0, INT64(0x8000000000000000ull), 0, u"-9223372036854775808"},
      {PRINT_COMMA, 1234567, 0, u"1,234,567"},
      {PRINT_COMMA, -1234, 0, u"-1,234"},
      {PRINT_COMMA | PRINT_ZERO_PAD, 1234, 8, u"1,234"},
      {PRINT_COMMA, 1234567, 5, u"1,234"},
      {PRINT_COMMA | PRINT_HEX, 0x12345, 0, u"12345"},
      {0, 987654, 3, u"987"},
      {0, -5, 1, u"-"},
  };
  for (const VALUE_CASE &Case : Cases) {
    SCOPED_TRACE(Narrow(Case.Expected));
    CHAR16 Wide[PRINT_VALUE_CHARS + 4];
    UINTN Length = ValueToUnicodeText(Wide, Case.Flags, Case.Value, Case.Width);
    EXPECT_EQ(std::u16string(Wide, Length), Case.Expected);
    EXPECT_EQ(Wide[Length], 0);
    CHAR8 Ascii[PRINT_VALUE_CHARS + 4];
    Length = ValueToAsciiText(Ascii, Case.Flags, Case.Value, Case.Width);
    EXPECT_EQ(std::string(Ascii, Length), Narrow(Case.Expected));
  }
}

TEST(PrintValueText, WidthIsClampedToTheField) {
  std::vector<CHAR16> Wide(PRINT_VALUE_CHARS + 40, 0xBEEF);
  UINTN Length = ValueToUnicodeText(Wide.data(), PRINT_ZERO_PAD, 7, 60);
  // The requested 60 is reduced to leave room for the NUL. The clamp takes away padding zeros, so
  // the value's digit still ends the text.
  EXPECT_EQ(Length, PRINT_VALUE_CHARS - 1);
  EXPECT_EQ(Wide[Length - 1], u'7');
  EXPECT_EQ(Wide[Length], 0);
  EXPECT_EQ(Wide[Length + 1], 0xBEEF);
}

TEST(PrintPool, FormatsIntoNewPoolStrings) {
  // The pool counts what is outstanding, so each string returned below has to be freed before the
  // last check.
  TestPool Pool;
  CHAR16 *Text = PoolPrintUnicode(u"%d-%s\n", 5, u"x");
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"5-x\r\n");
  // The joined text is a new allocation and the first string is neither changed nor freed, so the
  // caller still owns both. A null first string acts as an empty one.
  CHAR16 *Joined = CatPrintUnicode(Text, u"[%r]", EFI_SUCCESS);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(std::u16string(Joined), u"5-x\r\n[Success]");
  EXPECT_EQ(std::u16string(Text), u"5-x\r\n");
  FreePool(Joined);
  Joined = CatPrintUnicode(nullptr, u"%a", "only");
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(std::u16string(Joined), u"only");
  FreePool(Joined);
  FreePool(Text);
  // With the next allocation made to fail, the result must be null. The zero count afterwards
  // shows that the failed call kept nothing and that the earlier strings were released.
  Pool.FailAllocation(1);
  EXPECT_EQ(PoolPrintUnicode(u"abc"), nullptr);
  EXPECT_EQ(Pool.Outstanding(), 0u);
}

}  // namespace

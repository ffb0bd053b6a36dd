/*
 * Tests the string library: bounded copies and concatenation, lengths, comparison, search, number,
 * IPv4, GUID and hex parsing, narrow and wide conversion, and pool duplicates. Larger groups are
 * driven by tables whose rows hold the input, the expected status and the expected output. Number
 * and IPv4 rows are written once as narrow text and widened in the loop, so the Ascii and the
 * CHAR16 functions must agree. Outputs are filled with marker values beforehand to tell an
 * untouched result from a written one. Only the duplicate test needs the fake firmware, for its
 * pool.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "lib/base/Alloc.h"
#include "lib/base/Settings.h"
#include "lib/base/String.h"
#include "tests/base/FakeFirmware.h"

namespace {

// Turns a CHAR16 string into a value that compares by content and prints on failure. S must be
// non-null and terminated.
std::u16string Text(const CHAR16 *S) { return std::u16string(S); }

// ---- Safe copies --------------------------------------------------------

struct CopyCase {
  const char *What;
  // Counted in characters and including the terminator, so u"abc" needs 4.
  UINTN DestMax;
  const CHAR16 *Source;
  UINTN Length;  // for StrnCpyS; ~0 copies all
  RETURN_STATUS Status;
  const CHAR16 *Result;  // nullptr: destination must be untouched
};

TEST(SafeString, CopyCases) {
  const UINTN All = ~UINTN(0);
  // The last two rows mark the edge for a cut copy: with DestMax 3, taking 3 characters needs 4
  // places and fails, while taking 2 needs 3 and fits. A source that is too long gives an error
  // and an empty string, not a shortened copy.
  const CopyCase Cases[] = {
      {"fits with room", 8, u"abc", All, RETURN_SUCCESS, u"abc"},
      {"exact fit", 4, u"abc", All, RETURN_SUCCESS, u"abc"},
      {"one too long", 3, u"abc", All, RETURN_BUFFER_TOO_SMALL, u""},
      {"empty source", 1, u"", All, RETURN_SUCCESS, u""},
      {"DestMax 0", 0, u"abc", All, RETURN_INVALID_PARAMETER, nullptr},
      {"DestMax above the limit", PcdMaximumUnicodeStringLength + 1, u"abc", All, RETURN_INVALID_PARAMETER, nullptr},
      {"n shorter than source", 8, u"abcdef", 2, RETURN_SUCCESS, u"ab"},
      {"n longer than source", 8, u"abc", 6, RETURN_SUCCESS, u"abc"},
      {"n equal DestMax, source longer", 3, u"abcdef", 3, RETURN_BUFFER_TOO_SMALL, u""},
      {"n below DestMax, source longer", 3, u"abcdef", 2, RETURN_SUCCESS, u"ab"},
  };
  for (const CopyCase &C : Cases) {
    SCOPED_TRACE(C.What);
    CHAR16 Dest[16];
    // The marker fills the whole array, not just DestMax characters, so that both an untouched
    // destination and a write past the limit can be seen.
    std::fill(std::begin(Dest), std::end(Dest), u'#');
    RETURN_STATUS Status = C.Length == All ? StrCpyS(Dest, C.DestMax, C.Source) : StrnCpyS(Dest, C.DestMax, C.Source, C.Length);
    EXPECT_EQ(C.Status, Status);
    if (C.Result != nullptr) {
      EXPECT_EQ(Text(C.Result), Text(Dest));
    } else {
      // Rows without a Result have a DestMax of 0 or above the limit. With the size itself
      // invalid, not even a terminator may be written.
      EXPECT_EQ(u'#', Dest[0]);
    }
    // Never a write past DestMax.
    for (UINTN Index = std::min<UINTN>(C.DestMax, 16); Index < 16; Index++) {
      EXPECT_EQ(u'#', Dest[Index]) << Index;
    }
  }
}

TEST(SafeString, CopyNullArguments) {
  // Starts non-empty, so the terminator found later must have been written by the failing call.
  CHAR16 Dest[4] = {u'x', 0};
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrCpyS(nullptr, 4, u"a"));
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrCpyS(Dest, 4, nullptr));
  EXPECT_EQ(u'\0', Dest[0]);  // emptied
  CHAR8 A[4] = {'x', 0};
  EXPECT_EQ(RETURN_INVALID_PARAMETER, AsciiStrCpyS(A, 4, nullptr));
  EXPECT_EQ('\0', A[0]);
}

TEST(SafeString, OverlapIsRefusedAndLeavesBothIntact) {
  CHAR16 Buffer[16] = u"abcdef";
  // The destination range covers indexes 2 to 11 and the source with its NUL covers 0 to 6, so
  // they share 2 to 6.
  EXPECT_EQ(RETURN_ACCESS_DENIED, StrCpyS(Buffer + 2, 10, Buffer));
  EXPECT_EQ(Text(u"abcdef"), Text(Buffer));
  EXPECT_EQ(RETURN_ACCESS_DENIED, StrCpyS(Buffer, 16, Buffer + 1));
  EXPECT_EQ(RETURN_ACCESS_DENIED, StrCatS(Buffer, 16, Buffer + 3));
  // Unlike other failures, an overlap does not empty the destination, since that write could land
  // inside the source.
  EXPECT_EQ(Text(u"abcdef"), Text(Buffer));
  // Adjacent but disjoint is fine: source ends right before the destination.
  CHAR8 Bytes[16] = "ab";
  // The source with its NUL takes bytes 0 to 2 and the destination starts at 3.
  EXPECT_EQ(RETURN_SUCCESS, AsciiStrCpyS(Bytes + 3, 4, Bytes));
  EXPECT_STREQ("ab", Bytes + 3);
}

TEST(SafeString, Concatenation) {
  CHAR16 Dest[8] = u"ab";
  EXPECT_EQ(RETURN_SUCCESS, StrCatS(Dest, 8, u"cde"));
  EXPECT_EQ(Text(u"abcde"), Text(Dest));
  EXPECT_EQ(RETURN_SUCCESS, StrCatS(Dest, 8, u"fg"));  // exact fit: 7 characters + NUL
  EXPECT_EQ(Text(u"abcdefg"), Text(Dest));
  // Dest already holds 7 characters and a NUL, so one more cannot fit. The failure also discards
  // the text that was there, so a caller must not go on using it.
  EXPECT_EQ(RETURN_BUFFER_TOO_SMALL, StrCatS(Dest, 8, u"h"));
  EXPECT_EQ(u'\0', Dest[0]);

  CHAR16 Partial[8] = u"ab";
  // The count limits what is taken from the source, not the total: 2 characters present, 3
  // appended and a NUL use 6 of 8 places.
  EXPECT_EQ(RETURN_SUCCESS, StrnCatS(Partial, 8, u"cdefghij", 3));
  EXPECT_EQ(Text(u"abcde"), Text(Partial));

  // Four characters fill the array with no NUL. The search for the end of the destination stops at
  // DestMax and reports this with a status of its own.
  CHAR8 Unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(RETURN_BAD_BUFFER_SIZE, AsciiStrCatS(Unterminated, 4, "x"));
  CHAR8 Ascii[6] = "ab";
  EXPECT_EQ(RETURN_SUCCESS, AsciiStrCatS(Ascii, 6, "cde"));
  EXPECT_STREQ("abcde", Ascii);
  // With a size of 0 there is no room even for a terminator, so the arguments are refused.
  EXPECT_EQ(RETURN_INVALID_PARAMETER, AsciiStrCatS(Ascii, 0, "x"));
}

// ---- Lengths, compare, search ------------------------------------------

TEST(String, LengthsAndSizes) {
  EXPECT_EQ(3u, StrLen(u"abc"));
  // Sizes are in bytes and include the terminator: (3 + 1) * 2 = 8.
  EXPECT_EQ(8u, StrSize(u"abc"));
  // A null string counts as empty here, so a length of 0 does not prove that the pointer can be
  // read.
  EXPECT_EQ(0u, StrLen(nullptr));
  EXPECT_EQ(2u, StrnLenS(u"abc", 2));
  EXPECT_EQ(0u, StrnLenS(u"abc", 0));
  EXPECT_EQ(0u, StrnLenS(nullptr, 5));
  EXPECT_EQ(8u, StrnSizeS(u"abc", 4));
  EXPECT_EQ(6u, StrnSizeS(u"abc", 2));  // not terminated within 2: (2 + 1) * 2
  EXPECT_EQ(4u, AsciiStrSize("abc"));
  // The same rule as for the wide form, with one byte per character: (2 + 1) * 1 = 3.
  EXPECT_EQ(3u, AsciiStrnSizeS("abcdef", 2));
}

TEST(String, CompareAndSearch) {
  EXPECT_EQ(0, StrCmp(u"abc", u"abc"));
  EXPECT_LT(StrCmp(u"abc", u"abd"), 0);
  EXPECT_GT(StrCmp(u"abcd", u"abc"), 0);
  EXPECT_GT(StrCmp(u"\x00e9", u"z"), 0);  // unsigned order
  EXPECT_EQ(0, StrnCmp(u"abcX", u"abcY", 3));
  // A count of 0 compares nothing, so different strings are equal.
  EXPECT_EQ(0, StrnCmp(u"a", u"b", 0));
  EXPECT_EQ(0, StriCmp(u"Hello", u"hELLO"));
  EXPECT_NE(0, StriCmp(u"Hello", u"Help"));
  // The byte 0xE9 would be negative as a signed char and sort before 'z'; compared unsigned, it is
  // 233 against 122.
  EXPECT_GT(AsciiStrCmp("\xe9", "z"), 0);
  EXPECT_EQ(0, AsciiStriCmp("NAME", "name"));
  EXPECT_EQ(0, AsciiStrnCmp("x-UEFI-abc", "x-UEFI", 6));

  const CHAR16 *Hay = u"GUID=1&NAME=2&PATH=3";
  EXPECT_EQ(Hay + 6, StrStr(Hay, u"&NAME="));
  // An empty search string matches at the start.
  EXPECT_EQ(Hay, StrStr(Hay, u""));
  EXPECT_EQ(nullptr, StrStr(Hay, u"&OFFSET"));
  EXPECT_EQ(nullptr, StrStr(u"ab", u"abc"));
  const CHAR8 *AHay = "aaab";
  // The match begun at index 0 fails on its second character. The search has to resume one
  // character later to find the pair at index 2.
  EXPECT_EQ(AHay + 2, AsciiStrStr(AHay, "ab"));
  EXPECT_EQ(u'A', CharToUpper(u'a'));
  // Only a to z are mapped, so U+00E9 comes back unchanged although it has an uppercase form.
  EXPECT_EQ(u'\x00e9', CharToUpper(u'\x00e9'));
  EXPECT_EQ('Z', AsciiCharToUpper('z'));
}

// ---- Numbers ------------------------------------------------------------

struct NumberCase {
  const char *Text;
  bool Hex;
  RETURN_STATUS Status;
  UINT64 Value;
  // Characters between the start of Text and the returned end pointer, skipped blanks included; 0
  // when no digit was found.
  size_t Consumed;
};

TEST(StringNumber, ParsesWithEndPointerAndOverflow) {
  // On overflow the value is clamped to UINT64_MAX, yet the end pointer still moves past the whole
  // run of digits: the row with 23 nines stops at the blank after them. When no digit follows,
  // leading blanks are not consumed either, so "  x" reports 0.
  const NumberCase Cases[] = {
      {"0", false, RETURN_SUCCESS, 0, 1},
      {"  \t42abc", false, RETURN_SUCCESS, 42, 5},
      {"007", false, RETURN_SUCCESS, 7, 3},
      {"18446744073709551615", false, RETURN_SUCCESS, UINT64_MAX, 20},
      {"18446744073709551616", false, RETURN_UNSUPPORTED, UINT64_MAX, 20},
      {"99999999999999999999999 x", false, RETURN_UNSUPPORTED, UINT64_MAX, 23},
      {"", false, RETURN_INVALID_PARAMETER, 0, 0},
      {"  x", false, RETURN_INVALID_PARAMETER, 0, 0},
      {"-1", false, RETURN_INVALID_PARAMETER, 0, 0},
      {"0x1F", true, RETURN_SUCCESS, 0x1F, 4},
      {"0XfFz", true, RETURN_SUCCESS, 0xFF, 4},
      {"ffffffffffffffff", true, RETURN_SUCCESS, UINT64_MAX, 16},
      {"10000000000000000", true, RETURN_UNSUPPORTED, UINT64_MAX, 17},
      {"0xg", true, RETURN_SUCCESS, 0, 1},  // "0" then stop at 'x'
      {"0x", true, RETURN_SUCCESS, 0, 1},
      {"g", true, RETURN_INVALID_PARAMETER, 0, 0},
  };
  for (const NumberCase &C : Cases) {
    SCOPED_TRACE(C.Text);
    // A marker that no row expects. The failing rows want 0 or UINT64_MAX, so this proves that the
    // parser writes a value on failure too.
    UINT64 Value = 12345;
    CHAR8 *End = nullptr;
    RETURN_STATUS Status = C.Hex ? AsciiStrHexToUint64S(C.Text, &End, &Value) : AsciiStrDecimalToUint64S(C.Text, &End, &Value);
    EXPECT_EQ(C.Status, Status);
    EXPECT_EQ(C.Value, Value);
    EXPECT_EQ(C.Consumed, size_t(End - C.Text));

    // Copying char by char into char16_t is enough because the texts are plain ASCII. Wide must
    // stay alive while WideEnd points into it.
    std::u16string Wide(C.Text, C.Text + std::strlen(C.Text));
    CHAR16 *WideEnd = nullptr;
    Value = 12345;
    Status = C.Hex ? StrHexToUint64S(Wide.c_str(), &WideEnd, &Value) : StrDecimalToUint64S(Wide.c_str(), &WideEnd, &Value);
    EXPECT_EQ(C.Status, Status);
    EXPECT_EQ(C.Value, Value);
    EXPECT_EQ(C.Consumed, size_t(WideEnd - Wide.c_str()));
  }
}

TEST(StringNumber, UintnLimitAndSimpleForms) {
  UINTN Value = 0;
  EXPECT_EQ(RETURN_UNSUPPORTED, StrDecimalToUintnS(u"18446744073709551616", nullptr, &Value));
  EXPECT_EQ(UINTN(~UINTN(0)), Value);
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrDecimalToUintnS(nullptr, nullptr, &Value));
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrDecimalToUintnS(u"1", nullptr, nullptr));
  EXPECT_EQ(123u, StrDecimalToUintn(u"123"));
  // The forms without a status return 0 for text with no digits, which a caller cannot tell from a
  // real "0"; on overflow they return the largest value.
  EXPECT_EQ(0u, StrDecimalToUintn(u"abc"));
  EXPECT_EQ(UINT64_MAX, StrDecimalToUint64(u"99999999999999999999"));
  EXPECT_EQ(0xABCu, StrHexToUintn(u"abc"));
  EXPECT_EQ(0x10u, AsciiStrHexToUintn("0x10"));
  EXPECT_EQ(77u, AsciiStrDecimalToUintn(" 77"));
}

// ---- IPv4, GUID, hex ----------------------------------------------------

struct Ipv4Case {
  const char *Text;
  // Selects whether a prefix pointer is passed. With a null pointer, a slash in the text is an
  // error.
  bool WithPrefix;
  RETURN_STATUS Status;
  uint8_t Address[4];
  // 0xFF means that a prefix was asked for but the text had none, which keeps it apart from a real
  // "/0".
  UINT8 Prefix;
};

TEST(StringIpv4, Cases) {
  // A field takes one to three digits, so "010" is accepted and "0001" is refused although its
  // value is 1. The prefix is stricter: "/024" fails although 24 is in range. Blanks on either
  // side are refused.
  const Ipv4Case Cases[] = {
      {"192.168.10.12", false, RETURN_SUCCESS, {192, 168, 10, 12}, 0},
      {"0.0.0.0", false, RETURN_SUCCESS, {0, 0, 0, 0}, 0},
      {"255.255.255.255", false, RETURN_SUCCESS, {255, 255, 255, 255}, 0},
      {"010.001.000.009", false, RETURN_SUCCESS, {10, 1, 0, 9}, 0},  // leading zeros are decimal
      {"1.2.3.256", false, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3", false, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3.", false, RETURN_UNSUPPORTED, {}, 0},
      {"1..2.3", false, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3.4.5", false, RETURN_UNSUPPORTED, {}, 0},
      {"0001.2.3.4", false, RETURN_UNSUPPORTED, {}, 0},
      {" 1.2.3.4", false, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3.4 ", false, RETURN_UNSUPPORTED, {}, 0},
      {"", false, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3.4/24", false, RETURN_UNSUPPORTED, {}, 0},  // no prefix wanted
      {"1.2.3.4/24", true, RETURN_SUCCESS, {1, 2, 3, 4}, 24},
      {"1.2.3.4/0", true, RETURN_SUCCESS, {1, 2, 3, 4}, 0},
      {"1.2.3.4/32", true, RETURN_SUCCESS, {1, 2, 3, 4}, 32},
      {"1.2.3.4", true, RETURN_SUCCESS, {1, 2, 3, 4}, 0xFF},
      {"1.2.3.4/33", true, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3.4/", true, RETURN_UNSUPPORTED, {}, 0},
      {"1.2.3.4/024", true, RETURN_UNSUPPORTED, {}, 0},
  };
  for (const Ipv4Case &C : Cases) {
    SCOPED_TRACE(C.Text);
    EFI_IPv4_ADDRESS Address = {{9, 9, 9, 9}};
    UINT8 Prefix = 0x77;
    RETURN_STATUS Status = AsciiStrToIpv4Address(C.Text, nullptr, &Address, C.WithPrefix ? &Prefix : nullptr);
    EXPECT_EQ(C.Status, Status);
    if (Status == RETURN_SUCCESS) {
      EXPECT_EQ(0, std::memcmp(C.Address, Address.Addr, 4));
      if (C.WithPrefix) {
        EXPECT_EQ(C.Prefix, Prefix);
      }
    } else {
      EXPECT_EQ(9, Address.Addr[0]);  // untouched on failure
    }
    std::u16string Wide(C.Text, C.Text + std::strlen(C.Text));
    EFI_IPv4_ADDRESS WideAddress = {};
    EXPECT_EQ(C.Status, StrToIpv4Address(Wide.c_str(), nullptr, &WideAddress, C.WithPrefix ? &Prefix : nullptr));
  }
}

TEST(StringIpv4, EndPointerAllowsTrailingText) {
  const CHAR16 *Text = u"10.0.0.1 10.0.0.2";
  CHAR16 *End = nullptr;
  EFI_IPv4_ADDRESS Address;
  ASSERT_EQ(RETURN_SUCCESS, StrToIpv4Address(Text, &End, &Address, nullptr));
  // The first address is 8 characters long, so End stands on the blank, which is not consumed.
  EXPECT_EQ(Text + 8, End);
  // The blank has to be stepped over by the caller, because the parser does not skip leading ones.
  // End + 1 is evaluated before the call stores the new End.
  ASSERT_EQ(RETURN_SUCCESS, StrToIpv4Address(End + 1, &End, &Address, nullptr));
  EXPECT_EQ(2, Address.Addr[3]);
  EXPECT_EQ(u'\0', *End);
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrToIpv4Address(nullptr, &End, &Address, nullptr));
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrToIpv4Address(Text, &End, nullptr, nullptr));
}

TEST(StringGuid, ParsesAndRejects) {
  EFI_GUID Guid;
  ASSERT_EQ(RETURN_SUCCESS, StrToGuid(u"9B942747-154E-4d29-A436-BF7100C8B53B", &Guid));
  // The first three fields are numbers and are stored in host byte order, while the last eight
  // bytes keep the order of the text. The input also mixes "4d29" with uppercase digits, so both
  // cases must parse.
  EFI_GUID Want = {0x9B942747, 0x154E, 0x4D29, {0xA4, 0x36, 0xBF, 0x71, 0x00, 0xC8, 0xB5, 0x3B}};
  EXPECT_EQ(0, std::memcmp(&Want, &Guid, sizeof(Guid)));
  const CHAR16 *Bad[] = {
      u"9B942747-154E-4D29-A436-BF7100C8B53",   // short last field
      u"9B942747-154E-4D29-A436",               // ends early
      u"9B942747_154E-4D29-A436-BF7100C8B53B",  // wrong separator
      u"9B94274G-154E-4D29-A436-BF7100C8B53B",  // not hex
      u"",
  };
  for (const CHAR16 *Text : Bad) {
    EXPECT_EQ(RETURN_UNSUPPORTED, StrToGuid(Text, &Guid));
  }
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrToGuid(nullptr, &Guid));
}

TEST(StringHex, HexToBytes) {
  UINT8 Buffer[4] = {};
  // Length counts hex digits, so 6 digits fill exactly 3 bytes. The "zz" behind them lies outside
  // Length and must not be judged.
  EXPECT_EQ(RETURN_SUCCESS, StrHexToBytes(u"00a1FFzz", 6, Buffer, 3));
  EXPECT_EQ(0x00, Buffer[0]);
  EXPECT_EQ(0xA1, Buffer[1]);
  EXPECT_EQ(0xFF, Buffer[2]);
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrHexToBytes(u"abc", 3, Buffer, 4));   // odd
  EXPECT_EQ(RETURN_INVALID_PARAMETER, StrHexToBytes(u"ab", 4, Buffer, 4));    // text shorter than Length
  // Six digits need 3 bytes and the buffer has 2.
  EXPECT_EQ(RETURN_BUFFER_TOO_SMALL, StrHexToBytes(u"aabbcc", 6, Buffer, 2));
  EXPECT_EQ(RETURN_UNSUPPORTED, StrHexToBytes(u"aazz", 4, Buffer, 4));
}

// ---- Conversions and duplicates ------------------------------------------

TEST(StringConvert, NarrowAndWiden) {
  CHAR8 Narrow[8];
  // U+00E9 becomes the single byte 0xE9, a plain narrowing and not UTF-8, so four characters and a
  // NUL take 5 bytes.
  EXPECT_EQ(RETURN_SUCCESS, UnicodeStrToAsciiStrS(u"abc\x00e9", Narrow, 8));
  EXPECT_STREQ("abc\xe9", Narrow);
  // 0x100 is the first value that does not fit in a byte. The destination ends up empty instead of
  // keeping the "a" before it.
  EXPECT_EQ(RETURN_INVALID_PARAMETER, UnicodeStrToAsciiStrS(u"a\x0100", Narrow, 8));
  EXPECT_EQ('\0', Narrow[0]);
  EXPECT_EQ(RETURN_BUFFER_TOO_SMALL, UnicodeStrToAsciiStrS(u"abcd", Narrow, 4));
  EXPECT_EQ(RETURN_SUCCESS, UnicodeStrToAsciiStrS(u"abc", Narrow, 4));

  // A marker that shows the call stores the number of converted characters, which leaves out the
  // terminator.
  UINTN Length = 99;
  EXPECT_EQ(RETURN_SUCCESS, UnicodeStrnToAsciiStrS(u"abcdef", 2, Narrow, 8, &Length));
  EXPECT_STREQ("ab", Narrow);
  EXPECT_EQ(2u, Length);

  CHAR16 Wide[8];
  EXPECT_EQ(RETURN_SUCCESS, AsciiStrToUnicodeStrS("x\xe9y", Wide, 8));
  EXPECT_EQ(Text(u"x\x00e9y"), Text(Wide));
  // The count may exceed the text: conversion stops at the NUL, and 5 characters plus a terminator
  // fit exactly in 6. One place less fails on the next call.
  EXPECT_EQ(RETURN_SUCCESS, AsciiStrnToUnicodeStrS("hello", 10, Wide, 6, &Length));
  EXPECT_EQ(5u, Length);
  EXPECT_EQ(RETURN_BUFFER_TOO_SMALL, AsciiStrnToUnicodeStrS("hello", 10, Wide, 5, &Length));
  EXPECT_EQ(RETURN_INVALID_PARAMETER, AsciiStrToUnicodeStrS("a", Wide, 0));
}

TEST(StringDuplicate, PoolCopies) {
  fake::Firmware F;
  CHAR16 *Copy = StrDuplicate(u"text");
  ASSERT_NE(nullptr, Copy);
  EXPECT_EQ(Text(u"text"), Text(Copy));
  // An empty string still gets a block of its own for the terminator, so null is left to mean
  // failure or a null source.
  CHAR8 *Ascii = AsciiStrDuplicate("");
  ASSERT_NE(nullptr, Ascii);
  EXPECT_STREQ("", Ascii);
  EXPECT_EQ(nullptr, StrDuplicate(nullptr));
  // Makes the next allocation fail; the duplicate must then return null and leave nothing behind,
  // as the final block count confirms.
  F.FailAllocation(1);
  EXPECT_EQ(nullptr, StrDuplicate(u"x"));
  FreePool(Copy);
  FreePool(Ascii);
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

}  // namespace

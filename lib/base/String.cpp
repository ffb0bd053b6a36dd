/*
 * Measures, compares, searches, copies, converts and parses null-terminated strings. The public
 * functions are thin wrappers that pick a character type, a number base or a count limit and pass
 * the work to the templates above them. Bounded copies validate their arguments, measure the
 * source, check for overlap and only then write, with Fail deciding what a failed call leaves in
 * the destination. Parsers preset their end pointer before looking at the text, so a failed parse
 * that consumed nothing points back at the start. No state is kept between calls.
 */
#include "lib/base/String.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/Memory.h"
#include "lib/base/Settings.h"

// The UTF-16 and ASCII families share one implementation, instantiated for
// each character type. MaxLength is the longest string either family
// accepts as an argument.
namespace {

template <typename CHAR>
constexpr UINTN MaxLength() {
  return sizeof(CHAR) == 1 ? PcdMaximumAsciiStringLength : PcdMaximumUnicodeStringLength;
}

// The scan has no upper bound, so String must be terminated. Null counts as an empty string.
template <typename CHAR>
UINTN Length(const CHAR *String) {
  if (String == nullptr) {
    return 0;
  }
  UINTN Count = 0;
  while (String[Count] != 0) {
    Count++;
  }
  return Count;
}

// Returns MaxSize when no terminator lies within the first MaxSize characters, and does not read
// beyond them. CopyS, CatS and ConvertS rely on this to detect text that does not fit.
template <typename CHAR>
UINTN LengthS(const CHAR *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Count = 0;
  while (Count < MaxSize && String[Count] != 0) {
    Count++;
  }
  return Count;
}

template <typename CHAR>
UINTN SizeS(const CHAR *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) {
    return 0;
  }
  UINTN Count = LengthS(String, MaxSize);
  // A result above MaxSize * sizeof(CHAR) tells the caller that no terminator was found. UTF-16
  // "abc" with MaxSize 2 gives (2 + 1) * 2 = 6 bytes, more than the 4 that were allowed.
  return (Count >= MaxSize ? MaxSize + 1 : Count + 1) * sizeof(CHAR);
}

template <typename CHAR>
CHAR Upper(CHAR Char) {
  // Folds a to z alone; accented and other letters pass through unchanged, so comparisons that
  // ignore case still tell them apart.
  return (Char >= 'a' && Char <= 'z') ? CHAR(Char - ('a' - 'A')) : Char;
}

// Characters compare as unsigned values so that CHAR8 text above 0x7F
// orders the same way as its UTF-16 form.
template <typename CHAR>
INTN Unsigned(CHAR Char) {
  return sizeof(CHAR) == 1 ? INTN(UINT8(Char)) : INTN(UINT16(Char));
}

// Walks both strings in step for at most Count characters; neither pointer may be null. The sign
// of the result gives the order, as in "abc" against "abd", which yields -1. A Count of 0 compares
// as equal.
template <typename CHAR>
INTN Compare(const CHAR *First, const CHAR *Second, UINTN Count, bool IgnoreCase) {
  for (UINTN Index = 0; Index < Count; Index++) {
    CHAR A = IgnoreCase ? Upper(First[Index]) : First[Index];
    CHAR B = IgnoreCase ? Upper(Second[Index]) : Second[Index];
    // Equal characters that are both 0 end the walk with a difference of 0, which keeps it from
    // running past the terminators.
    if (A != B || A == 0) {
      return Unsigned(A) - Unsigned(B);
    }
  }
  return 0;
}

// Tries a match at each position of String in turn and returns a pointer into String itself, not a
// copy. The cost can reach the product of both lengths.
template <typename CHAR>
CHAR *Search(const CHAR *String, const CHAR *SearchString) {
  if (String == nullptr || SearchString == nullptr) {
    return nullptr;
  }
  // An empty search string matches at the start, even when String is empty too; the loop below
  // would miss that second case.
  if (*SearchString == 0) {
    return const_cast<CHAR *>(String);
  }
  for (; *String != 0; String++) {
    UINTN Index = 0;
    // The terminator of String cannot equal a nonzero search character, so a partial match at the
    // end stops there without reading further.
    while (SearchString[Index] != 0 && String[Index] == SearchString[Index]) {
      Index++;
    }
    if (SearchString[Index] == 0) {
      return const_cast<CHAR *>(String);
    }
  }
  return nullptr;
}

// True when [A, A + ASize) and [B, B + BSize) (in characters) share memory.
template <typename CHAR>
bool Overlap(const CHAR *A, UINTN ASize, const CHAR *B, UINTN BSize) {
  // Addresses are compared as integers because ordering pointers into unrelated objects is not
  // defined by the language. The ends are exclusive, so ranges that merely touch do not overlap.
  UINTN AStart = UINTN(A);
  UINTN BStart = UINTN(B);
  UINTN AEnd = AStart + ASize * sizeof(CHAR);
  UINTN BEnd = BStart + BSize * sizeof(CHAR);
  return AStart < BEnd && BStart < AEnd;
}

// Failure exit of the safe copies: the destination becomes the empty
// string when it can be written at all. A destination that overlaps its
// source is left untouched so that the source is not damaged.
template <typename CHAR>
RETURN_STATUS Fail(CHAR *Destination, UINTN DestMax, RETURN_STATUS Status) {
  // A DestMax beyond the limit is taken as a bad argument, so nothing is written through
  // Destination in that case either.
  if (Destination != nullptr && DestMax != 0 && DestMax <= MaxLength<CHAR>() && Status != RETURN_ACCESS_DENIED) {
    Destination[0] = 0;
  }
  return Status;
}

template <typename CHAR>
RETURN_STATUS CheckDestination(const CHAR *Destination, UINTN DestMax, const CHAR *Source) {
  // DestMax counts characters including the terminator and must lie between 1 and MaxLength.
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > MaxLength<CHAR>()) {
    return RETURN_INVALID_PARAMETER;
  }
  return RETURN_SUCCESS;
}

// Copies at most Count characters of Source (fewer if it ends earlier).
template <typename CHAR>
RETURN_STATUS CopyS(CHAR *Destination, UINTN DestMax, const CHAR *Source, UINTN Count) {
  RETURN_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (RETURN_ERROR(Status)) {
    return Fail(Destination, DestMax, Status);
  }
  // Scanning stops at the smaller bound, so a long or unterminated Source is read no further than
  // the copy could need.
  UINTN SourceLength = LengthS(Source, Min(DestMax, Count));
  // Equality fails too, since the terminator needs a place. With DestMax 4, "abcd" is refused, but
  // the same text with Count 3 is cut to "abc" and fits.
  if (SourceLength >= DestMax) {
    return Fail(Destination, DestMax, RETURN_BUFFER_TOO_SMALL);
  }
  // The whole destination buffer is tested, not just the part to be written, so a Source lying in
  // its unused tail is refused as well.
  if (Overlap(Destination, DestMax, Source, SourceLength + 1)) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[Index] = Source[Index];
  }
  Destination[SourceLength] = 0;
  return RETURN_SUCCESS;
}

// Appends at most Count characters of Source. Errors that go through Fail empty the destination,
// so the text it held before the call is lost as well.
template <typename CHAR>
RETURN_STATUS CatS(CHAR *Destination, UINTN DestMax, const CHAR *Source, UINTN Count) {
  RETURN_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (RETURN_ERROR(Status)) {
    return Fail(Destination, DestMax, Status);
  }
  UINTN DestLength = LengthS(Destination, DestMax);
  // Room includes the place of the terminator: with DestMax 8 and "abc" present it is 5, so up to
  // 4 characters can be added.
  UINTN Room = DestMax - DestLength;
  if (Room == 0) {
    // Destination is not terminated within DestMax.
    return Fail(Destination, DestMax, RETURN_BAD_BUFFER_SIZE);
  }
  UINTN SourceLength = LengthS(Source, Min(Room, Count));
  if (SourceLength >= Room) {
    return Fail(Destination, DestMax, RETURN_BUFFER_TOO_SMALL);
  }
  // The test covers the text already in Destination, so appending a string to itself is denied.
  if (Overlap(Destination, DestMax, Source, SourceLength + 1)) {
    return RETURN_ACCESS_DENIED;
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[DestLength + Index] = Source[Index];
  }
  Destination[DestLength + SourceLength] = 0;
  return RETURN_SUCCESS;
}

template <typename CHAR>
INTN HexValue(CHAR Char) {
  if (Char >= '0' && Char <= '9') {
    return Char - '0';
  }
  if (Char >= 'a' && Char <= 'f') {
    return Char - 'a' + 10;
  }
  if (Char >= 'A' && Char <= 'F') {
    return Char - 'A' + 10;
  }
  return -1;
}

// Narrows HexValue to the base, so 'a' is 10 in base 16 but -1 in base 10. The terminator also
// gives -1, which ends the digit loops.
template <typename CHAR>
INTN DigitValue(CHAR Char, UINT64 Base) {
  INTN Value = HexValue(Char);
  return (Value >= 0 && UINT64(Value) < Base) ? Value : -1;
}

// Unsigned number in Base (10 or 16) with a ceiling of Limit. On overflow
// the remaining digits are consumed, Limit is stored and RETURN_UNSUPPORTED
// returned; with no digit at all *EndPointer is String and the result 0.
template <typename CHAR>
RETURN_STATUS ParseNumber(const CHAR *String, CHAR **EndPointer, UINT64 Base, UINT64 Limit, UINT64 *Data) {
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<CHAR *>(String);
  }
  if (String == nullptr || Data == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  *Data = 0;
  const CHAR *Cursor = String;
  // Blanks and tabs are skipped, but no sign is accepted: "-1" has no digit at its start and is
  // rejected.
  while (*Cursor == ' ' || *Cursor == '\t') {
    Cursor++;
  }
  // The prefix is taken only when a hex digit follows. In "0xg" the 0 is parsed as the number and
  // the end pointer is left at the x.
  if (Base == 16 && Cursor[0] == '0' && (Cursor[1] == 'x' || Cursor[1] == 'X') && HexValue(Cursor[2]) >= 0) {
    Cursor += 2;
  }
  // Returning here keeps the end pointer at String, before any blanks that were skipped.
  if (DigitValue(*Cursor, Base) < 0) {
    return RETURN_INVALID_PARAMETER;
  }
  UINT64 Value = 0;
  bool Overflow = false;
  for (INTN Digit; (Digit = DigitValue(*Cursor, Base)) >= 0; Cursor++) {
    // The test is rearranged so that it cannot overflow itself. With the 64-bit maximum
    // 18446744073709551615 as Limit and Value 1844674407370955161, digit 5 passes, while digit 6
    // lowers the quotient to 1844674407370955160 and sets Overflow.
    if (!Overflow && (Value > (Limit - UINT64(Digit)) / Base)) {
      Overflow = true;
    }
    if (!Overflow) {
      Value = Value * Base + UINT64(Digit);
    }
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<CHAR *>(Cursor);
  }
  *Data = Overflow ? Limit : Value;
  return Overflow ? RETURN_UNSUPPORTED : RETURN_SUCCESS;
}

// Parses into 64 bits with the largest T as the ceiling, so the cast back to T loses nothing. On
// overflow *Data holds that ceiling, and when there is no number it holds 0.
template <typename CHAR, typename T>
RETURN_STATUS ParseAs(const CHAR *String, CHAR **EndPointer, UINT64 Base, T *Data) {
  if (Data == nullptr) {
    // The null is passed on so that ParseNumber presets the end pointer and reports the invalid
    // argument in one place.
    return ParseNumber<CHAR>(String, EndPointer, Base, T(~T(0)), nullptr);
  }
  UINT64 Value = 0;
  RETURN_STATUS Status = ParseNumber<CHAR>(String, EndPointer, Base, T(~T(0)), &Value);
  *Data = T(Value);
  return Status;
}

// Drops the status: null or text without digits gives 0, and overflow gives the largest T. Callers
// that must tell these from real values need the ParseAs form.
template <typename CHAR, typename T>
T ParseSimple(const CHAR *String, UINT64 Base) {
  T Value = 0;
  ParseAs<CHAR, T>(String, nullptr, Base, &Value);
  return Value;
}

// "a.b.c.d" with one to three decimal digits per part (leading zeros are
// taken as decimal), optionally "/n" with n at most 32. Without an
// EndPointer the text must end after the address; with one, parsing stops
// at the first character that cannot continue the address.
template <typename CHAR>
RETURN_STATUS ParseIpv4(const CHAR *String, CHAR **EndPointer, EFI_IPv4_ADDRESS *Address, UINT8 *PrefixLength) {
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<CHAR *>(String);
  }
  if (String == nullptr || Address == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  const CHAR *Cursor = String;
  // Parts are collected here first, so a malformed address leaves *Address unchanged.
  UINT8 Parts[4];
  for (UINTN Part = 0; Part < 4; Part++) {
    if (Part != 0) {
      if (*Cursor != '.') {
        return RETURN_UNSUPPORTED;
      }
      Cursor++;
    }
    UINTN Value = 0;
    UINTN Digits = 0;
    while (*Cursor >= '0' && *Cursor <= '9') {
      // Counting before adding bounds Value at 999, so it cannot overflow; the range test after
      // the loop then turns away numbers such as 256. "010" is read as 10, and "0001" is refused
      // for its length.
      if (++Digits > 3) {
        return RETURN_UNSUPPORTED;
      }
      Value = Value * 10 + UINTN(*Cursor - '0');
      Cursor++;
    }
    if (Digits == 0 || Value > 255) {
      return RETURN_UNSUPPORTED;
    }
    Parts[Part] = UINT8(Value);
  }
  // 0xFF reports that no "/n" was present; it cannot be confused with a parsed prefix, which is 0
  // to 32.
  UINT8 Prefix = 0xFF;
  // Without a PrefixLength the slash is not consumed: it ends the parse when there is an
  // EndPointer, and otherwise makes the text invalid.
  if (PrefixLength != nullptr && *Cursor == '/') {
    Cursor++;
    UINTN Value = 0;
    UINTN Digits = 0;
    while (*Cursor >= '0' && *Cursor <= '9') {
      // Two digits are the most accepted, so "/08" is read as 8 while "/032" fails.
      if (++Digits > 2) {
        return RETURN_UNSUPPORTED;
      }
      Value = Value * 10 + UINTN(*Cursor - '0');
      Cursor++;
    }
    if (Digits == 0 || Value > 32) {
      return RETURN_UNSUPPORTED;
    }
    Prefix = UINT8(Value);
  }
  if (EndPointer == nullptr && *Cursor != 0) {
    return RETURN_UNSUPPORTED;
  }
  // Outputs are written from here on, after the whole text has been accepted.
  CopyMem(Address->Addr, Parts, sizeof(Parts));
  if (PrefixLength != nullptr) {
    *PrefixLength = Prefix;
  }
  if (EndPointer != nullptr) {
    *EndPointer = const_cast<CHAR *>(Cursor);
  }
  return RETURN_SUCCESS;
}

// Reads exactly Count digits, the first being the most significant. Count may be at most 16, or
// the leading digits would be shifted out. *Value is set only when every character is a hex digit.
template <typename CHAR>
bool HexField(const CHAR *Text, UINTN Count, UINT64 *Value) {
  UINT64 Result = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    INTN Digit = HexValue(Text[Index]);
    if (Digit < 0) {
      return false;
    }
    // "1A2" builds up as 0x1, 0x1A, 0x1A2.
    Result = (Result << 4) | UINT64(Digit);
  }
  *Value = Result;
  return true;
}

// Narrowing and widening copies of at most Count characters.
template <typename FROM, typename TO>
RETURN_STATUS ConvertS(const FROM *Source, UINTN Count, TO *Destination, UINTN DestMax, UINTN *DestinationLength) {
  // Cleared first so that the error returns below report a length of 0.
  if (DestinationLength != nullptr) {
    *DestinationLength = 0;
  }
  if (Destination == nullptr || Source == nullptr || DestMax == 0 || DestMax > MaxLength<TO>()) {
    return Fail(Destination, DestMax, RETURN_INVALID_PARAMETER);
  }
  UINTN SourceLength = LengthS(Source, Min(DestMax, Count));
  if (SourceLength >= DestMax) {
    return Fail(Destination, DestMax, RETURN_BUFFER_TOO_SMALL);
  }
  // The two sides have different character sizes, so both ranges are turned into byte counts
  // before they are compared.
  if (Overlap(reinterpret_cast<const UINT8 *>(Destination), DestMax * sizeof(TO), reinterpret_cast<const UINT8 *>(Source),
              (SourceLength + 1) * sizeof(FROM))) {
    return RETURN_ACCESS_DENIED;
  }
  // The full text is checked before anything is written. Character 0xE9 fits in one byte, while
  // 0x20AC does not and makes the whole conversion fail instead of being replaced.
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    UINT16 Char = sizeof(FROM) == 1 ? UINT16(UINT8(Source[Index])) : UINT16(Source[Index]);
    if (sizeof(TO) == 1 && Char > 0xFF) {
      return Fail(Destination, DestMax, RETURN_INVALID_PARAMETER);
    }
  }
  for (UINTN Index = 0; Index < SourceLength; Index++) {
    // Going through UINT8 prevents sign extension: a signed CHAR8 holding 0xE9 would otherwise
    // widen to 0xFFE9.
    UINT16 Char = sizeof(FROM) == 1 ? UINT16(UINT8(Source[Index])) : UINT16(Source[Index]);
    Destination[Index] = TO(Char);
  }
  Destination[SourceLength] = 0;
  // The reported length is in characters and leaves out the terminator.
  if (DestinationLength != nullptr) {
    *DestinationLength = SourceLength;
  }
  return RETURN_SUCCESS;
}

template <typename CHAR>
CHAR *Duplicate(const CHAR *String) {
  if (String == nullptr) {
    return nullptr;
  }
  // The added 1 carries the terminator into the copy. The allocation belongs to the caller.
  return static_cast<CHAR *>(AllocateCopyPool((Length(String) + 1) * sizeof(CHAR), String));
}

}  // namespace

// ---- UTF-16 -------------------------------------------------------------
UINTN StrLen(const CHAR16 *String) { return Length(String); }
// Size in bytes with the terminator; a null String gives 2, as an empty string does.
UINTN StrSize(const CHAR16 *String) { return (Length(String) + 1) * sizeof(CHAR16); }
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize) { return LengthS(String, MaxSize); }
UINTN StrnSizeS(const CHAR16 *String, UINTN MaxSize) { return SizeS(String, MaxSize); }
// The all-ones count in effect removes the limit, so the comparison ends at the first difference
// or at the terminator. Both strings must be terminated.
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) { return Compare(FirstString, SecondString, ~UINTN(0), false); }
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Count) {
  return Compare(FirstString, SecondString, Count, false);
}
INTN StriCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) { return Compare(FirstString, SecondString, ~UINTN(0), true); }
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString) { return Search(String, SearchString); }
CHAR16 CharToUpper(CHAR16 Char) { return Upper(Char); }
// With no limit from Count, DestMax alone bounds the scan of Source, and text that does not fit is
// an error rather than being cut.
RETURN_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) { return CopyS(Destination, DestMax, Source, ~UINTN(0)); }
RETURN_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Count) {
  return CopyS(Destination, DestMax, Source, Count);
}
RETURN_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) { return CatS(Destination, DestMax, Source, ~UINTN(0)); }
RETURN_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Count) {
  return CatS(Destination, DestMax, Source, Count);
}
// The type of Data selects the ceiling in ParseAs, so the UINTN and UINT64 forms differ only in
// that argument.
RETURN_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) { return ParseAs(String, EndPointer, 10, Data); }
RETURN_STATUS StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) { return ParseAs(String, EndPointer, 10, Data); }
RETURN_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) { return ParseAs(String, EndPointer, 16, Data); }
RETURN_STATUS StrHexToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) { return ParseAs(String, EndPointer, 16, Data); }
// A result of 0 can mean a real zero or text without a number; the forms with a status tell them
// apart.
UINTN StrDecimalToUintn(const CHAR16 *String) { return ParseSimple<CHAR16, UINTN>(String, 10); }
UINT64 StrDecimalToUint64(const CHAR16 *String) { return ParseSimple<CHAR16, UINT64>(String, 10); }
UINTN StrHexToUintn(const CHAR16 *String) { return ParseSimple<CHAR16, UINTN>(String, 16); }
UINT64 StrHexToUint64(const CHAR16 *String) { return ParseSimple<CHAR16, UINT64>(String, 16); }
RETURN_STATUS StrToIpv4Address(const CHAR16 *String, CHAR16 **EndPointer, EFI_IPv4_ADDRESS *Address, UINT8 *PrefixLength) {
  return ParseIpv4(String, EndPointer, Address, PrefixLength);
}

// Accepts 32 hex digits in five groups joined by dashes, without braces. Parsing ends after these
// 36 characters and does not look at what follows. *Guid is written only on success.
RETURN_STATUS StrToGuid(const CHAR16 *String, EFI_GUID *Guid) {
  if (String == nullptr || Guid == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  // Field widths of the text form; the dashes sit between them. Each field
  // is checked before the next is read, so a short string stops at its end.
  static constexpr UINT8 Widths[] = {8, 4, 4, 4, 12};
  UINT64 Fields[5];
  const CHAR16 *Cursor = String;
  for (UINTN Field = 0; Field < 5; Field++) {
    if (Field != 0) {
      if (*Cursor != u'-') {
        return RETURN_UNSUPPORTED;
      }
      Cursor++;
    }
    for (UINTN Index = 0; Index < Widths[Field]; Index++) {
      if (HexValue(Cursor[Index]) < 0) {
        return RETURN_UNSUPPORTED;
      }
    }
    // The result can be ignored because the loop above has already accepted each digit of this
    // field.
    HexField(Cursor, Widths[Field], &Fields[Field]);
    Cursor += Widths[Field];
  }
  EFI_GUID Result;
  Result.Data1 = UINT32(Fields[0]);
  Result.Data2 = UINT16(Fields[1]);
  Result.Data3 = UINT16(Fields[2]);
  // The last two groups are stored as bytes in the order they are written, so a fourth group of
  // "ABCD" gives 0xAB, then 0xCD. The first three groups are stored as native integers instead.
  Result.Data4[0] = UINT8(Fields[3] >> 8);
  Result.Data4[1] = UINT8(Fields[3]);
  for (UINTN Index = 0; Index < 6; Index++) {
    // The shift falls from 40 to 0, so "112233445566" is stored as 0x11 first and 0x66 last.
    Result.Data4[2 + Index] = UINT8(Fields[4] >> (8 * (5 - Index)));
  }
  CopyGuid(Guid, &Result);
  return RETURN_SUCCESS;
}

// Count is the number of hex digits, not bytes; it must be even, and String must hold at least
// that many characters. A Count of 0 succeeds and writes nothing.
RETURN_STATUS StrHexToBytes(const CHAR16 *String, UINTN Count, UINT8 *Buffer, UINTN MaxBufferSize) {
  if (String == nullptr || Buffer == nullptr || (Count & 1) != 0 || LengthS(String, Count) < Count) {
    return RETURN_INVALID_PARAMETER;
  }
  if (Count / 2 > MaxBufferSize) {
    return RETURN_BUFFER_TOO_SMALL;
  }
  // All digits are checked before the first store, so a bad one leaves Buffer untouched.
  for (UINTN Index = 0; Index < Count; Index++) {
    if (HexValue(String[Index]) < 0) {
      return RETURN_UNSUPPORTED;
    }
  }
  for (UINTN Index = 0; Index < Count; Index += 2) {
    // The first digit of each pair is the high half: "1F" becomes 1 << 4 | 15, which is 0x1F.
    Buffer[Index / 2] = UINT8((HexValue(String[Index]) << 4) | HexValue(String[Index + 1]));
  }
  return RETURN_SUCCESS;
}

// ---- ASCII --------------------------------------------------------------
UINTN AsciiStrLen(const CHAR8 *String) { return Length(String); }
// Characters are one byte each, so the length plus the terminator is already the size in bytes.
UINTN AsciiStrSize(const CHAR8 *String) { return Length(String) + 1; }
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) { return LengthS(String, MaxSize); }
UINTN AsciiStrnSizeS(const CHAR8 *String, UINTN MaxSize) { return SizeS(String, MaxSize); }
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) { return Compare(FirstString, SecondString, ~UINTN(0), false); }
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Count) {
  return Compare(FirstString, SecondString, Count, false);
}
// Case is folded for the letters a to z only; bytes above 0x7F compare by their unsigned value.
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) { return Compare(FirstString, SecondString, ~UINTN(0), true); }
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString) { return Search(String, SearchString); }
CHAR8 AsciiCharToUpper(CHAR8 Char) { return Upper(Char); }
RETURN_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) { return CopyS(Destination, DestMax, Source, ~UINTN(0)); }
RETURN_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Count) {
  return CopyS(Destination, DestMax, Source, Count);
}
RETURN_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) { return CatS(Destination, DestMax, Source, ~UINTN(0)); }
RETURN_STATUS AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Count) {
  return CatS(Destination, DestMax, Source, Count);
}
RETURN_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) { return ParseAs(String, EndPointer, 10, Data); }
RETURN_STATUS AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) { return ParseAs(String, EndPointer, 10, Data); }
RETURN_STATUS AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) { return ParseAs(String, EndPointer, 16, Data); }
RETURN_STATUS AsciiStrHexToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) { return ParseAs(String, EndPointer, 16, Data); }
UINTN AsciiStrDecimalToUintn(const CHAR8 *String) { return ParseSimple<CHAR8, UINTN>(String, 10); }
UINT64 AsciiStrDecimalToUint64(const CHAR8 *String) { return ParseSimple<CHAR8, UINT64>(String, 10); }
UINTN AsciiStrHexToUintn(const CHAR8 *String) { return ParseSimple<CHAR8, UINTN>(String, 16); }
UINT64 AsciiStrHexToUint64(const CHAR8 *String) { return ParseSimple<CHAR8, UINT64>(String, 16); }
RETURN_STATUS AsciiStrToIpv4Address(const CHAR8 *String, CHAR8 **EndPointer, EFI_IPv4_ADDRESS *Address, UINT8 *PrefixLength) {
  return ParseIpv4(String, EndPointer, Address, PrefixLength);
}

// ---- Conversions --------------------------------------------------------
RETURN_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return ConvertS(Source, ~UINTN(0), Destination, DestMax, nullptr);
}
// At most Count characters of Source are converted, so Source needs no terminator when Count is
// below DestMax and covers only valid text. DestMax counts characters with the terminator.
RETURN_STATUS UnicodeStrnToAsciiStrS(const CHAR16 *Source, UINTN Count, CHAR8 *Destination, UINTN DestMax, UINTN *DestinationLength) {
  return ConvertS(Source, Count, Destination, DestMax, DestinationLength);
}
// Each byte becomes the UTF-16 unit of the same value, so multi-byte encodings such as UTF-8 are
// not decoded.
RETURN_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return ConvertS(Source, ~UINTN(0), Destination, DestMax, nullptr);
}
RETURN_STATUS AsciiStrnToUnicodeStrS(const CHAR8 *Source, UINTN Count, CHAR16 *Destination, UINTN DestMax, UINTN *DestinationLength) {
  return ConvertS(Source, Count, Destination, DestMax, DestinationLength);
}

// Null in gives null out; otherwise the caller owns the returned copy.
CHAR16 *StrDuplicate(const CHAR16 *String) { return Duplicate(String); }
CHAR8 *AsciiStrDuplicate(const CHAR8 *String) { return Duplicate(String); }

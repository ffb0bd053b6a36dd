// UTF-16 (CHAR16) and ASCII (CHAR8) string functions. Lengths are in
// characters, sizes in bytes including the terminator. The *S functions
// follow the UEFI safe-string rules: they check their arguments, never
// write past DestMax characters, and leave Destination empty on failure
// (except RETURN_ACCESS_DENIED for a destination overlapping its source,
// which leaves both untouched). A too long source gives
// RETURN_BUFFER_TOO_SMALL; a StrCatS destination not terminated within
// DestMax gives RETURN_BAD_BUFFER_SIZE.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// ---- UTF-16 -------------------------------------------------------------
UINTN StrLen(const CHAR16 *String);
UINTN StrSize(const CHAR16 *String);
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize);
UINTN StrnSizeS(const CHAR16 *String, UINTN MaxSize);
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);
// Case-insensitive for ASCII letters.
INTN StriCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString);
CHAR16 CharToUpper(CHAR16 Char);
RETURN_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
RETURN_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
RETURN_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
RETURN_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
// Number parsing: leading spaces (and tabs) skipped; for hex an optional
// "0x"/"0X". Stops at the first character that is not a digit. Returns
// RETURN_UNSUPPORTED on overflow with *Data set to the maximum, and
// RETURN_INVALID_PARAMETER when no digit was found.
RETURN_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
RETURN_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
RETURN_STATUS StrHexToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
// Convenience forms that return 0 for no digits and the maximum on overflow.
UINTN StrDecimalToUintn(const CHAR16 *String);
UINT64 StrDecimalToUint64(const CHAR16 *String);
UINTN StrHexToUintn(const CHAR16 *String);
UINT64 StrHexToUint64(const CHAR16 *String);
// "a.b.c.d" (decimal, each 0..255, one to three digits; leading zeros are
// decimal), optionally followed by "/prefix" (0..32) when PrefixLength is
// given (0xFF stored when absent). Without EndPointer the whole text must
// be used; with one, *EndPointer receives the first character after the
// address. Malformed text: RETURN_UNSUPPORTED, *Address unchanged.
RETURN_STATUS StrToIpv4Address(const CHAR16 *String, CHAR16 **EndPointer, EFI_IPv4_ADDRESS *Address, UINT8 *PrefixLength);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex of either case; the text may
// go on after it). RETURN_UNSUPPORTED when malformed.
RETURN_STATUS StrToGuid(const CHAR16 *String, EFI_GUID *Guid);
// Hex text of exactly Length characters (even) to MaxBufferSize bytes:
// RETURN_INVALID_PARAMETER for an odd or too short text,
// RETURN_BUFFER_TOO_SMALL, RETURN_UNSUPPORTED for a non-hex character.
RETURN_STATUS StrHexToBytes(const CHAR16 *String, UINTN Length, UINT8 *Buffer, UINTN MaxBufferSize);

// ---- ASCII --------------------------------------------------------------
UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
UINTN AsciiStrnSizeS(const CHAR8 *String, UINTN MaxSize);
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString);
CHAR8 AsciiCharToUpper(CHAR8 Char);
RETURN_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
RETURN_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
RETURN_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
RETURN_STATUS AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
RETURN_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
RETURN_STATUS AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
RETURN_STATUS AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
RETURN_STATUS AsciiStrHexToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);
UINTN AsciiStrDecimalToUintn(const CHAR8 *String);
UINT64 AsciiStrDecimalToUint64(const CHAR8 *String);
UINTN AsciiStrHexToUintn(const CHAR8 *String);
UINT64 AsciiStrHexToUint64(const CHAR8 *String);
RETURN_STATUS AsciiStrToIpv4Address(const CHAR8 *String, CHAR8 **EndPointer, EFI_IPv4_ADDRESS *Address, UINT8 *PrefixLength);

// ---- Conversions --------------------------------------------------------
// Characters above 0xFF are not representable in ASCII: the conversion
// fails with RETURN_INVALID_PARAMETER.
RETURN_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);
RETURN_STATUS UnicodeStrnToAsciiStrS(const CHAR16 *Source, UINTN Length, CHAR8 *Destination, UINTN DestMax, UINTN *DestinationLength);
RETURN_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
RETURN_STATUS AsciiStrnToUnicodeStrS(const CHAR8 *Source, UINTN Length, CHAR16 *Destination, UINTN DestMax, UINTN *DestinationLength);

// Pool copies (NULL on exhaustion).
CHAR16 *StrDuplicate(const CHAR16 *String);
CHAR8 *AsciiStrDuplicate(const CHAR8 *String);

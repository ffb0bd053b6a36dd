// HII string protocol: strings of registered package lists by id and language.
#pragma once
#include "lib/uefi/Protocol/HiiDatabase.h"

// Describes the table through which strings are added, read, replaced and listed by language in an
// HII package list. A string is addressed by package list handle, string id and language together;
// NewString hands out the id that GetString and SetString later take. Font details travel beside
// the text in a variable-length record.
inline EFI_GUID gEfiHiiStringProtocolGuid = {0x0FD96974, 0x23AA, 0x4CDC, {0xB9, 0xCB, 0x98, 0xD1, 0x77, 0x50, 0x32, 0x2A}};

using EFI_HII_FONT_STYLE = UINT32;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_NORMAL = 0x00000000;
// Styles are bits and combine with OR, so bold italic is 0x1 | 0x2 = 0x3. Normal is zero and has
// to be tested by equality, not with a mask.
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_BOLD = 0x00000001;
inline constexpr EFI_HII_FONT_STYLE EFI_HII_FONT_STYLE_ITALIC = 0x00000002;

struct EFI_FONT_INFO {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  // First element of a NUL-terminated name that runs on past the struct, so sizeof does not give
  // the record's size. A five-character name needs 6 + (5 + 1) * 2 = 18 bytes.
  CHAR16 FontName[1];
};
static_assert(__builtin_offsetof(EFI_FONT_INFO, FontName) == 6);

struct EFI_HII_STRING_PROTOCOL;

using EFI_HII_NEW_STRING = EFI_STATUS(EFIAPI *)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID *StringId,
                                                const CHAR8 *Language, const CHAR16 *LanguageName, const EFI_STRING String,
                                                const EFI_FONT_INFO *StringFontInfo);
// String NULL or *StringSize too small: EFI_BUFFER_TOO_SMALL with the size
// in bytes (terminator included) in *StringSize.
using EFI_HII_GET_STRING = EFI_STATUS(EFIAPI *)(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                                                EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                                                EFI_FONT_INFO **StringFontInfo);
using EFI_HII_SET_STRING = EFI_STATUS(EFIAPI *)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                                const CHAR8 *Language, const EFI_STRING String, const EFI_FONT_INFO *StringFontInfo);
// Languages: ';'-separated ASCII list, NUL-terminated; size in bytes.
using EFI_HII_GET_LANGUAGES = EFI_STATUS(EFIAPI *)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                                   UINTN *LanguagesSize);
using EFI_HII_GET_2ND_LANGUAGES = EFI_STATUS(EFIAPI *)(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                                                       const CHAR8 *PrimaryLanguage, CHAR8 *SecondaryLanguages,
                                                       UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  // Takes Language before PackageList, the reverse of NewString and SetString.
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 5 * sizeof(VOID *));

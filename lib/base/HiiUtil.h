// HII helpers: the HII protocols an image keeps, package-list
// registration, strings by id in the best language, and configuration
// string headers ("GUID=...&NAME=...&PATH=...") with their hex encoding.
#pragma once
#include "lib/uefi/Protocol/FormBrowser2.h"
#include "lib/uefi/Protocol/HiiConfigRouting.h"
#include "lib/uefi/Protocol/HiiDatabase.h"
#include "lib/uefi/Protocol/HiiFont.h"
#include "lib/uefi/Protocol/HiiImage.h"
#include "lib/uefi/Protocol/HiiString.h"

extern EFI_HII_DATABASE_PROTOCOL *gHiiDatabase;
extern EFI_HII_STRING_PROTOCOL *gHiiString;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting;
extern EFI_HII_FONT_PROTOCOL *gHiiFont;    // optional
extern EFI_HII_IMAGE_PROTOCOL *gHiiImage;  // optional

// Locates the HII database, string, configuration routing, font and image
// protocols; a protocol that is missing leaves its pointer NULL. Returns
// EFI_NOT_FOUND when one of the first three is missing. The form browser
// protocol is located on the first HiiReadBrowserData after this call.
EFI_STATUS HiiLibInitialize();

// Registers a package list for DeviceHandle (may be NULL). The packages
// follow as `const VOID *` arguments ended by NULL; each is a byte array led
// by a UINT32 holding the array's length including those 4 bytes, then the
// package itself. The end package is added. NULL on failure.
EFI_HII_HANDLE HiiRegisterPackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
VOID HiiUnregisterPackageList(EFI_HII_HANDLE HiiHandle);

// The ';'-separated languages of a package list (pool), or NULL.
CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle);
// The entry of SupportedLanguages that best matches Language by RFC 4646
// lookup (exact, then with trailing subtags removed; letters compared
// without case), as a pool copy; NULL when none matches.
CHAR8 *HiiGetBestLanguage(const CHAR8 *SupportedLanguages, const CHAR8 *Language);
// The string StringId of a package list (pool), or NULL. The language is
// the best match for Language when given, else for the "PlatformLang"
// variable, else the first supported language.
EFI_STRING HiiFetchString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language = nullptr);
// Sets String for StringId in every supported language of the package
// list except those named "x-UEFI...". Stops at the first failure and
// returns it; EFI_NOT_FOUND when the list has no languages.
EFI_STATUS HiiStoreString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String);

// Writes Count bytes as two lower-case hex digits each (the form
// configuration strings carry), no terminator; returns the position after.
CHAR16 *HiiWriteHexBytes(CHAR16 *Destination, const VOID *Bytes, UINTN Count);
// Writes Value as Digits lower-case hex digits, most significant first.
CHAR16 *HiiWriteHexValue(CHAR16 *Destination, UINT64 Value, UINTN Digits);

// "GUID=" + the 16 GUID bytes in memory order + "&NAME=" + each UTF-16 unit
// of Name as 4 digits + "&PATH=" + each byte of DriverHandle's device path
// (nothing after "&PATH=" for a NULL handle), all hex digits lower-case.
// Pool text; NULL when the handle has no (valid) device path or memory is
// short.
EFI_STRING HiiBuildConfigHeader(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle);
// TRUE when ConfigText holds a "GUID=" part (up to "&NAME=") and a
// "&NAME=" part (up to "&PATH=") equal, as text with case, to those of the
// header built for Guid and Name.
BOOLEAN HiiConfigHeaderMatches(const CHAR16 *ConfigText, const EFI_GUID *Guid, const CHAR16 *Name);
// Fetches the form browser's current values of the named variable store
// into Buffer (BufferSize bytes) through the routing protocol's
// ConfigToBlock. TRUE on success.
BOOLEAN HiiReadBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BufferSize, UINT8 *Buffer);

/*
 * Wraps the HII protocols: it packs package lists, reads and stores strings by language, builds
 * and compares configuration headers, and fetches form browser values. HiiLibInitialize fills the
 * shared protocol pointers and needs gBS, so it runs after the table globals are set and before
 * the functions that use those protocols. Reads of unknown size share one pattern: probe with size
 * 0, allocate room for a terminator as well, read again, and give up if the second read fails or
 * reports more than the first. Returned texts are pool memory that the caller frees.
 */
#include "lib/base/HiiUtil.h"

#include "lib/base/Alloc.h"
#include "lib/base/Base.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/base/String.h"

EFI_HII_DATABASE_PROTOCOL *gHiiDatabase = nullptr;
EFI_HII_STRING_PROTOCOL *gHiiString = nullptr;
EFI_HII_CONFIG_ROUTING_PROTOCOL *gHiiConfigRouting = nullptr;
EFI_HII_FONT_PROTOCOL *gHiiFont = nullptr;
EFI_HII_IMAGE_PROTOCOL *gHiiImage = nullptr;

// Located on first use and kept.
static EFI_FORM_BROWSER2_PROTOCOL *mFormBrowser2 = nullptr;

namespace {

template <typename T>
T *Locate(EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  // Missing boot services and a failed lookup both give NULL, so callers have only the pointer to
  // test.
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return static_cast<T *>(Interface);
}

constexpr CHAR16 kHexDigits[] = u"0123456789abcdef";

// Length of one entry of a ';'-separated language list.
UINTN LanguageLength(const CHAR8 *Language) {
  // For "en-US;fr" this gives 5; an empty entry gives 0.
  UINTN Length = 0;
  while (Language[Length] != '\0' && Language[Length] != ';') {
    Length++;
  }
  return Length;
}

CHAR8 *CopyLanguage(const CHAR8 *Language, UINTN Length) {
  // The entry may end at a ';' instead of a terminator, so the extra zero byte is what ends the
  // copy.
  CHAR8 *Copy = static_cast<CHAR8 *>(AllocateZeroPool(Length + 1));
  if (Copy != nullptr) {
    CopyMem(Copy, Language, Length);
  }
  return Copy;
}

// Reads Length characters from both texts without looking for a terminator, so the caller must
// know that both are that long.
bool SameLanguage(const CHAR8 *A, const CHAR8 *B, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (AsciiCharToUpper(A[Index]) != AsciiCharToUpper(B[Index])) {
      return false;
    }
  }
  return true;
}

// Pool copy of the "PlatformLang" variable, or NULL.
CHAR8 *GetPlatformLanguage() {
  if (gRT == nullptr) {
    return nullptr;
  }
  UINTN Size = 0;
  CHAR8 Probe = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, nullptr, &Size, &Probe);
  // With a size of 0, an existing variable answers EFI_BUFFER_TOO_SMALL and sets Size to what it
  // needs; other answers mean there is no language to use.
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return nullptr;
  }
  // One byte more than the variable holds keeps the text terminated even
  // when the stored value is not.
  CHAR8 *Language = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Language == nullptr) {
    return nullptr;
  }
  UINTN ReadSize = Size;
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, nullptr, &ReadSize, Language)) ||
      ReadSize > Size) {
    FreePool(Language);
    return nullptr;
  }
  return Language;
}

// The part of a header from Marker up to (not including) the NextMarker
// that follows it.
bool HeaderPart(const CHAR16 *Text, const CHAR16 *Marker, const CHAR16 *NextMarker, const CHAR16 **Start, UINTN *Length) {
  const CHAR16 *Begin = StrStr(Text, Marker);
  if (Begin == nullptr) {
    return false;
  }
  // The search starts behind Marker, but the part returned includes it: in "GUID=ab&NAME=" the
  // part from "GUID=" to "&NAME=" is "GUID=ab", 7 characters.
  const CHAR16 *End = StrStr(Begin + StrLen(Marker), NextMarker);
  if (End == nullptr) {
    return false;
  }
  *Start = Begin;
  *Length = UINTN(End - Begin);
  return true;
}

}  // namespace

EFI_STATUS HiiLibInitialize() {
  mFormBrowser2 = nullptr;  // found again on first use
  // Each lookup runs even if an earlier one failed, so the protocols that were found stay usable
  // after EFI_NOT_FOUND.
  gHiiDatabase = Locate<EFI_HII_DATABASE_PROTOCOL>(&gEfiHiiDatabaseProtocolGuid);
  gHiiString = Locate<EFI_HII_STRING_PROTOCOL>(&gEfiHiiStringProtocolGuid);
  gHiiConfigRouting = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(&gEfiHiiConfigRoutingProtocolGuid);
  gHiiFont = Locate<EFI_HII_FONT_PROTOCOL>(&gEfiHiiFontProtocolGuid);
  gHiiImage = Locate<EFI_HII_IMAGE_PROTOCOL>(&gEfiHiiImageProtocolGuid);
  return (gHiiDatabase != nullptr && gHiiString != nullptr && gHiiConfigRouting != nullptr) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// ---- Package lists --------------------------------------------------------

EFI_HII_HANDLE HiiRegisterPackageList(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  if (gHiiDatabase == nullptr || PackageListGuid == nullptr) {
    return nullptr;
  }
  // First pass: the size of the list.
  UINT32 Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER);
  VA_LIST Args;
  VA_START(Args, DeviceHandle);
  bool Sound = true;
  for (const VOID *Package; (Package = VA_ARG(Args, const VOID *)) != nullptr;) {
    UINT32 Length = ReadUnaligned32(Package);
    // The length prefix is not copied into the list, so an array of 104 bytes adds 100. A length
    // below 4 is caught before the subtraction could wrap.
    if (Length < sizeof(UINT32) || !SafeAdd<UINT32>(Total, Length - UINT32(sizeof(UINT32)), &Total)) {
      Sound = false;
    }
  }
  VA_END(Args);
  if (!Sound) {
    return nullptr;
  }
  UINT8 *List = static_cast<UINT8 *>(AllocateZeroPool(Total));
  if (List == nullptr) {
    return nullptr;
  }
  EFI_HII_PACKAGE_LIST_HEADER *Header = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List);
  CopyGuid(&Header->PackageListGuid, PackageListGuid);
  Header->PackageLength = Total;
  UINT8 *Cursor = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // The first pass used up the arguments, so they are started again. The prefixes are also read
  // again and must not change in between, since List was sized from them.
  VA_START(Args, DeviceHandle);
  for (const VOID *Package; (Package = VA_ARG(Args, const VOID *)) != nullptr;) {
    UINT32 Length = ReadUnaligned32(Package) - UINT32(sizeof(UINT32));
    CopyMem(Cursor, static_cast<const UINT8 *>(Package) + sizeof(UINT32), Length);
    Cursor += Length;
  }
  VA_END(Args);
  // The end package is a bare header; its size was counted in Total from the start.
  EFI_HII_PACKAGE_HEADER End = {sizeof(EFI_HII_PACKAGE_HEADER), EFI_HII_PACKAGE_END};
  CopyMem(Cursor, &End, sizeof(End));

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, Header, DeviceHandle, &Handle);
  // The list is only a staging buffer and is released whether or not the registration succeeded.
  FreePool(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

VOID HiiUnregisterPackageList(EFI_HII_HANDLE HiiHandle) {
  if (gHiiDatabase != nullptr && HiiHandle != nullptr) {
    gHiiDatabase->RemovePackageList(gHiiDatabase, HiiHandle);
  }
}

// ---- Strings --------------------------------------------------------------

CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE HiiHandle) {
  if (gHiiString == nullptr || HiiHandle == nullptr) {
    return nullptr;
  }
  CHAR8 Probe = 0;
  UINTN Size = 0;
  if (gHiiString->GetLanguages(gHiiString, HiiHandle, &Probe, &Size) != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return nullptr;
  }
  // The spare zero byte keeps the list terminated, which the loops over its entries depend on.
  CHAR8 *Languages = static_cast<CHAR8 *>(AllocateZeroPool(Size + 1));
  if (Languages == nullptr) {
    return nullptr;
  }
  UINTN ReadSize = Size;
  if (EFI_ERROR(gHiiString->GetLanguages(gHiiString, HiiHandle, Languages, &ReadSize)) || ReadSize > Size) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

CHAR8 *HiiGetBestLanguage(const CHAR8 *SupportedLanguages, const CHAR8 *Language) {
  if (SupportedLanguages == nullptr || Language == nullptr) {
    return nullptr;
  }
  // Lookup: the whole tag first, then the tag with its last subtag cut off,
  // until nothing is left.
  for (UINTN Length = LanguageLength(Language); Length != 0;) {
    // For "fr-CA" and the list "en;fr", no entry has 5 matching characters; the length is then cut
    // to 2 and "fr" matches. Empty entries never match, because Length is not 0 here.
    for (const CHAR8 *Entry = SupportedLanguages; *Entry != '\0';) {
      UINTN EntryLength = LanguageLength(Entry);
      if (EntryLength == Length && SameLanguage(Entry, Language, Length)) {
        // Returns the list's own spelling rather than the caller's, so the tag is one the package
        // list really has.
        return CopyLanguage(Entry, EntryLength);
      }
      Entry += EntryLength;
      if (*Entry == ';') {
        Entry++;
      }
    }
    do {
      // Stops on the '-', which the new length leaves out; without a '-' the length reaches 0 and
      // the search ends.
      Length--;
    } while (Length != 0 && Language[Length] != '-');
  }
  return nullptr;
}

EFI_STRING HiiFetchString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  if (gHiiString == nullptr || HiiHandle == nullptr || StringId == 0) {
    return nullptr;
  }
  CHAR8 *Supported = HiiGetSupportedLanguages(HiiHandle);
  if (Supported == nullptr) {
    return nullptr;
  }
  // A NULL Language gives NULL here, which leads on to the platform language; a NULL platform
  // language leads on to the first supported one in the same way.
  CHAR8 *Best = HiiGetBestLanguage(Supported, Language);
  if (Best == nullptr) {
    CHAR8 *Platform = GetPlatformLanguage();
    Best = HiiGetBestLanguage(Supported, Platform);
    FreePool(Platform);
  }
  if (Best == nullptr) {
    Best = CopyLanguage(Supported, LanguageLength(Supported));
  }
  FreePool(Supported);
  if (Best == nullptr) {
    return nullptr;
  }

  EFI_STRING String = nullptr;
  CHAR16 Probe = 0;
  UINTN Size = 0;
  EFI_STATUS Status = gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, &Probe, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL && Size != 0) {
    // Room for one more character keeps the text terminated.
    UINTN Room = Size + sizeof(CHAR16);
    // False only if adding the terminator wrapped around; String then stays NULL and the second
    // read is skipped.
    if (Room > Size) {
      String = static_cast<EFI_STRING>(AllocateZeroPool(Room));
    }
    UINTN ReadSize = Size;
    if (String != nullptr && (EFI_ERROR(gHiiString->GetString(gHiiString, Best, HiiHandle, StringId, String, &ReadSize, nullptr)) ||
                              ReadSize > Size)) {
      FreePool(String);
      String = nullptr;
    }
  }
  FreePool(Best);
  return String;
}

EFI_STATUS HiiStoreString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR16 *String) {
  if (String == nullptr || HiiHandle == nullptr || StringId == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (gHiiString == nullptr) {
    return EFI_NOT_FOUND;
  }
  CHAR8 *Supported = HiiGetSupportedLanguages(HiiHandle);
  if (Supported == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Stays in place if no entry gets written, so a list holding only "x-UEFI" names also returns
  // EFI_NOT_FOUND.
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (const CHAR8 *Entry = Supported; *Entry != '\0';) {
    UINTN Length = LanguageLength(Entry);
    if (Length != 0 && AsciiStrnCmp(Entry, "x-UEFI", 6) != 0) {
      // Cuts a single terminated tag out of the list for SetString.
      CHAR8 *Language = CopyLanguage(Entry, Length);
      if (Language == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      Status = gHiiString->SetString(gHiiString, HiiHandle, StringId, Language, const_cast<CHAR16 *>(String), nullptr);
      FreePool(Language);
      // Languages written before the failure keep the new text; nothing is rolled back.
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    Entry += Length;
    if (*Entry == ';') {
      Entry++;
    }
  }
  FreePool(Supported);
  return Status;
}

// ---- Configuration strings ----------------------------------------------

CHAR16 *HiiWriteHexValue(CHAR16 *Destination, UINT64 Value, UINTN Digits) {
  for (UINTN Index = 0; Index < Digits; Index++) {
    // Takes the digits from the top down: 0x1a2 with 4 digits uses shifts of 12, 8, 4 and 0 and
    // gives "01a2". Digits may be at most 16, to keep the shift below 64, and higher digits that
    // do not fit are dropped.
    Destination[Index] = kHexDigits[(Value >> (4 * (Digits - 1 - Index))) & 0xF];
  }
  return Destination + Digits;
}

CHAR16 *HiiWriteHexBytes(CHAR16 *Destination, const VOID *Bytes, UINTN Count) {
  const UINT8 *Byte = static_cast<const UINT8 *>(Bytes);
  for (UINTN Index = 0; Index < Count; Index++) {
    // Bytes go out in memory order, so on a little-endian machine a GUID whose first field is
    // 0x12345678 starts with "78563412".
    Destination = HiiWriteHexValue(Destination, Byte[Index], 2);
  }
  return Destination;
}

EFI_STRING HiiBuildConfigHeader(const EFI_GUID *Guid, const CHAR16 *Name, EFI_HANDLE DriverHandle) {
  if (Guid == nullptr) {
    return nullptr;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  UINTN PathSize = 0;
  if (DriverHandle != nullptr) {
    Path = DevicePathFromHandle(DriverHandle);
    // Checked before GetDevicePathSize, whose walk depends on well-formed nodes.
    if (Path == nullptr || !IsDevicePathValid(Path, 0)) {
      return nullptr;
    }
    PathSize = GetDevicePathSize(Path);
  }
  UINTN NameLength = StrLen(Name);
  // "GUID=" 32 "&NAME=" 4n "&PATH=" 2m NUL
  UINTN Count = 0;
  UINTN NameDigits = 0;
  UINTN PathDigits = 0;
  // The fixed parts take 50 characters with the terminator. A two-character name without a path
  // needs 8 + 0 + 50 = 58 characters, or 116 bytes. An overflow in any step returns NULL before
  // anything is allocated.
  if (!SafeMult<UINTN>(NameLength, 4, &NameDigits) || !SafeMult<UINTN>(PathSize, 2, &PathDigits) ||
      !SafeAdd<UINTN>(NameDigits, PathDigits, &Count) || !SafeAdd<UINTN>(Count, 5 + 32 + 6 + 6 + 1, &Count) ||
      !SafeMult<UINTN>(Count, sizeof(CHAR16), &Count)) {
    return nullptr;
  }
  EFI_STRING Header = static_cast<EFI_STRING>(AllocatePool(Count));
  if (Header == nullptr) {
    return nullptr;
  }
  CHAR16 *Cursor = Header;
  // Copies no terminator; the single one is written after the path, once Cursor has passed all the
  // parts.
  auto Append = [&Cursor](const CHAR16 *Text) {
    while (*Text != 0) {
      *Cursor++ = *Text++;
    }
  };
  Append(u"GUID=");
  Cursor = HiiWriteHexBytes(Cursor, Guid, sizeof(EFI_GUID));
  Append(u"&NAME=");
  for (UINTN Index = 0; Index < NameLength; Index++) {
    Cursor = HiiWriteHexValue(Cursor, Name[Index], 4);
  }
  Append(u"&PATH=");
  Cursor = HiiWriteHexBytes(Cursor, Path, PathSize);
  *Cursor = 0;
  return Header;
}

BOOLEAN HiiConfigHeaderMatches(const CHAR16 *ConfigText, const EFI_GUID *Guid, const CHAR16 *Name) {
  if (ConfigText == nullptr || Guid == nullptr) {
    return FALSE;
  }
  // Built without a handle because the path takes no part in the comparison; ConfigText may carry
  // any path after "&PATH=".
  EFI_STRING Expected = HiiBuildConfigHeader(Guid, Name, nullptr);
  if (Expected == nullptr) {
    return FALSE;
  }
  BOOLEAN Match = FALSE;
  const CHAR16 *WantGuid, *WantName, *HaveGuid, *HaveName;
  UINTN WantGuidLength, WantNameLength, HaveGuidLength, HaveNameLength;
  // Both texts are split by the same rule, and a marker missing from ConfigText leaves Match
  // FALSE.
  if (HeaderPart(Expected, u"GUID=", u"&NAME=", &WantGuid, &WantGuidLength) &&
      HeaderPart(Expected, u"&NAME=", u"&PATH=", &WantName, &WantNameLength) &&
      HeaderPart(ConfigText, u"GUID=", u"&NAME=", &HaveGuid, &HaveGuidLength) &&
      HeaderPart(ConfigText, u"&NAME=", u"&PATH=", &HaveName, &HaveNameLength)) {
    // The lengths are compared first so that a name which is only the beginning of the other does
    // not match.
    Match = WantGuidLength == HaveGuidLength && StrnCmp(WantGuid, HaveGuid, WantGuidLength) == 0 &&
            WantNameLength == HaveNameLength && StrnCmp(WantName, HaveName, WantNameLength) == 0;
  }
  FreePool(Expected);
  return Match;
}

BOOLEAN HiiReadBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName, UINTN BufferSize, UINT8 *Buffer) {
  if (VariableGuid == nullptr || VariableName == nullptr || Buffer == nullptr || gHiiConfigRouting == nullptr) {
    return FALSE;
  }
  // Only a successful lookup is kept; after a failure the next call tries again.
  if (mFormBrowser2 == nullptr) {
    mFormBrowser2 = Locate<EFI_FORM_BROWSER2_PROTOCOL>(&gEfiFormBrowser2ProtocolGuid);
    if (mFormBrowser2 == nullptr) {
      return FALSE;
    }
  }
  UINTN Size = 0;
  CHAR16 Probe = 0;
  // TRUE asks the browser to hand out its data; this first call only learns the size.
  EFI_STATUS Status = mFormBrowser2->BrowserCallback(mFormBrowser2, &Size, &Probe, TRUE, VariableGuid, VariableName);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) {
    return FALSE;
  }
  // A header of zeros lets the routing protocol take the values as the
  // response for any store.
  static constexpr CHAR16 Prefix[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=00&";
  // The array count includes the terminator, which must not end up between the prefix and the
  // values.
  constexpr UINTN PrefixLength = ArrayCount(Prefix) - 1;
  UINTN Room = 0;
  // Room for the prefix, the browser's text and one terminator, with the sum checked for overflow.
  if (!SafeAdd<UINTN>(Size, (PrefixLength + 1) * sizeof(CHAR16), &Room)) {
    return FALSE;
  }
  EFI_STRING Config = static_cast<EFI_STRING>(AllocateZeroPool(Room));
  if (Config == nullptr) {
    return FALSE;
  }
  CopyMem(Config, Prefix, PrefixLength * sizeof(CHAR16));
  UINTN ReadSize = Size;
  // The text goes directly behind the prefix, whose closing '&' joins the two into one
  // configuration string.
  Status = mFormBrowser2->BrowserCallback(mFormBrowser2, &ReadSize, Config + PrefixLength, TRUE, VariableGuid, VariableName);
  BOOLEAN Done = FALSE;
  if (!EFI_ERROR(Status) && ReadSize <= Size) {
    // A separate copy, because ConfigToBlock takes the size by pointer and may change it.
    UINTN BlockSize = BufferSize;
    EFI_STRING Progress = nullptr;
    Done = !EFI_ERROR(gHiiConfigRouting->ConfigToBlock(gHiiConfigRouting, Config, Buffer, &BlockSize, &Progress));
  }
  FreePool(Config);
  return Done;
}

// HII database and string protocols for the host platform.
#include "platform/devices/HiiStandIn.h"

#include <cstring>
#include <map>
#include <memory>

namespace host {
namespace {

struct StringPackage {
  std::string Language;
  std::map<uint16_t, std::u16string> Strings;
};

// One registered package list. Its heap address serves as the EFI_HII_HANDLE, so a record must
// neither move nor be replaced while handles to it are in use.
struct PackageList {
  EFI_GUID Guid{};
  EFI_HANDLE Driver = nullptr;
  std::vector<StringPackage> Packages;
  // Cleared on removal in place of deleting the record, so that a later list can't get the same
  // address and make an old handle look valid.
  bool Alive = true;
};

// The single state behind both protocols. The protocol functions ignore their first argument and
// work on this instance, so there is one database per process.
struct HiiState {
  EFI_HII_DATABASE_PROTOCOL Database{};
  EFI_HII_STRING_PROTOCOL String{};
  std::vector<std::unique_ptr<PackageList>> Lists;  // never freed: handles stay unique
};
HiiState mHii;

// Package fields can sit at any byte offset, so they are copied out rather than read through a
// cast pointer. The value is taken in host byte order, which must be little-endian as in the
// package data.
uint32_t Read32(const uint8_t *P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
uint16_t Read16(const uint8_t *P) {
  uint16_t V;
  std::memcpy(&V, P, 2);
  return V;
}

// A NUL-terminated UCS-2 text at Data within End; false when unterminated.
bool ReadUcs2(const uint8_t *&Data, const uint8_t *End, std::u16string &Text) {
  // On success Data ends up just past the terminator, ready for the next block. A single odd byte
  // before End is not read.
  Text.clear();
  while (Data + 2 <= End) {
    char16_t C = char16_t(Read16(Data));
    Data += 2;
    if (C == 0) return true;
    Text.push_back(C);
  }
  return false;
}

// SCSU text limited to its single-byte (Latin-1) form.
bool ReadScsu(const uint8_t *&Data, const uint8_t *End, std::u16string &Text) {
  Text.clear();
  while (Data < End) {
    uint8_t C = *Data++;
    if (C == 0) return true;
    // Each byte becomes the code point of the same value, so 0xE9 turns into U+00E9.
    Text.push_back(char16_t(C));
  }
  return false;
}

// Handle is only compared, not followed, so an unknown or removed one simply gives nullptr.
PackageList *FindList(EFI_HII_HANDLE Handle) {
  for (auto &L : mHii.Lists)
    if (L.get() == Handle && L->Alive) return L.get();
  return nullptr;
}

// Compares whole tags, ignoring ASCII case: "en-US" equals "EN-us" but not "en".
bool SameLanguage(const std::string &A, const char *B) {
  if (A.size() != std::strlen(B)) return false;
  for (size_t I = 0; I < A.size(); I++) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = char(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = char(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

// Checks and copies the list into a private record and publishes it only when all of it is valid;
// an early return frees the record and leaves the database unchanged. A GUID must be unique among
// live lists, so it can be registered again after removal.
EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE Driver,
                                 EFI_HII_HANDLE *Handle) {
  if (List == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &L : mHii.Lists)
    if (L->Alive && std::memcmp(&L->Guid, &List->PackageListGuid, sizeof(EFI_GUID)) == 0) return EFI_INVALID_PARAMETER;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(List);
  uint32_t Length = List->PackageLength;
  if (Length < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_INVALID_PARAMETER;
  auto Record = std::make_unique<PackageList>();
  Record->Guid = List->PackageListGuid;
  Record->Driver = Driver;
  size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  bool Ended = false;
  while (Offset + 4 <= Length) {
    uint32_t Word = Read32(Bytes + Offset);
    // The low 24 bits are the length, header included, and the top 8 the type: 0x04000030 is type
    // 4 with 48 bytes.
    uint32_t PackageLength = Word & 0xFFFFFF;
    uint8_t Type = uint8_t(Word >> 24);
    // A minimum of 4 keeps the walk moving forward, and the upper bound keeps Offset from passing
    // Length, so the subtraction can't wrap.
    if (PackageLength < 4 || PackageLength > Length - Offset) return EFI_INVALID_PARAMETER;
    if (Type == EFI_HII_PACKAGE_END) {
      Ended = true;
      break;
    }
    // Packages of other types are stepped over without being stored.
    if (Type == EFI_HII_PACKAGE_STRINGS) {
      StringPackage Package;
      std::vector<std::pair<uint16_t, std::u16string>> Strings;
      if (!ParseStringPackage(Bytes + Offset, PackageLength, Package.Language, Strings)) return EFI_INVALID_PARAMETER;
      for (auto &[Id, Text] : Strings) Package.Strings[Id] = Text;
      Record->Packages.push_back(std::move(Package));
    }
    Offset += PackageLength;
  }
  if (!Ended) return EFI_INVALID_PARAMETER;
  *Handle = Record.get();
  // The handle is taken before this move because Record is empty afterwards. The record stays
  // where it is on the heap even when Lists grows.
  mHii.Lists.push_back(std::move(Record));
  return EFI_SUCCESS;
}

// A second removal of the same handle finds no live record and gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  L->Alive = false;
  return EFI_SUCCESS;
}

// Callers can ask for the size first by passing a null String with size 0. The first package in
// the matching language decides: if it lacks Id, the result is EFI_NOT_FOUND, without trying later
// packages.
EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING String,
                            UINTN *StringSize, EFI_FONT_INFO **FontInfo) {
  if (Language == nullptr || StringSize == nullptr || Id == 0 || (String == nullptr && *StringSize != 0)) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  for (auto &Package : L->Packages) {
    if (!SameLanguage(Package.Language, Language)) continue;
    auto It = Package.Strings.find(Id);
    if (It == Package.Strings.end()) return EFI_NOT_FOUND;
    // Counts bytes including the terminator: "abc" needs (3 + 1) * 2 = 8.
    UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
    if (*StringSize < Needed) {
      *StringSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    // String can't be null here: null is accepted only with size 0, and Needed is at least 2.
    std::memcpy(String, It->second.c_str(), Needed);
    *StringSize = Needed;
    if (FontInfo != nullptr) *FontInfo = nullptr;
    return EFI_SUCCESS;
  }
  return EFI_INVALID_LANGUAGE;
}

// Joins the languages in package order, so "en-US;fr-FR" needs 12 bytes with its terminator. A
// list without string packages gives an empty text of size 1.
EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, CHAR8 *Languages, UINTN *LanguagesSize) {
  if (LanguagesSize == nullptr || (Languages == nullptr && *LanguagesSize != 0)) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  std::string All;
  for (auto &Package : L->Packages) {
    if (!All.empty()) All += ';';
    All += Package.Language;
  }
  if (*LanguagesSize < All.size() + 1) {
    *LanguagesSize = All.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, All.c_str(), All.size() + 1);
  *LanguagesSize = All.size() + 1;
  return EFI_SUCCESS;
}

// Instantiated with each slot's parameter types, so the function pointer matches the protocol
// member without a cast.
template <typename... A>
EFI_STATUS EFIAPI Unsupported(A...) {
  return EFI_UNSUPPORTED;
}

// Strings can't be added or changed through the protocol; they are fixed once their list is
// registered.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *, const CHAR8 *, const CHAR16 *, const EFI_STRING,
                            const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID, const CHAR8 *, const EFI_STRING, const EFI_FONT_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, const CHAR8 *, CHAR8 *, UINTN *) { return EFI_UNSUPPORTED; }

}  // namespace

// Walks the string blocks in order and numbers the strings as it goes. Language is reset, but
// Strings is appended to, and both may be partly filled when the result is false.
bool ParseStringPackage(const uint8_t *Package, size_t Size, std::string &Language, std::vector<std::pair<uint16_t, std::u16string>> &Strings) {
  if (Size < sizeof(EFI_HII_STRING_PACKAGE_HDR)) return false;
  uint32_t HdrSize = Read32(Package + 4);
  uint32_t InfoOffset = Read32(Package + 8);
  // The language text starts at byte 46 and must end within the header, and the string blocks must
  // start after the header and inside the package.
  if (HdrSize < 46 || HdrSize > Size || InfoOffset < HdrSize || InfoOffset > Size) return false;
  Language.clear();
  for (size_t I = 46; I < HdrSize && Package[I] != 0; I++) Language.push_back(char(Package[I]));
  const uint8_t *Data = Package + InfoOffset;
  const uint8_t *End = Package + Size;
  // Ids start at 1. The counter is wider than an id so that passing 0xFFFF is noticed in Add
  // instead of wrapping to 0.
  uint32_t Id = 1;
  std::u16string Text;
  // Holds the strings so far by id, for duplicate blocks that refer back to one.
  std::map<uint16_t, std::u16string> Seen;
  auto Add = [&](const std::u16string &T) {
    if (Id > 0xFFFF) return false;
    Strings.emplace_back(uint16_t(Id), T);
    Seen[uint16_t(Id)] = T;
    Id++;
    return true;
  };
  while (Data < End) {
    uint8_t Type = *Data++;
    switch (Type) {
      case EFI_HII_SIBT_END:
        return true;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
        if (Data >= End) return false;
        Data++;  // font id
        [[fallthrough]];
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU: {
        // Type still tells the encoding after the fall-through, in which the font variants only
        // skip one more byte.
        bool Ucs2 = Type == EFI_HII_SIBT_STRING_UCS2 || Type == EFI_HII_SIBT_STRING_UCS2_FONT;
        if (!(Ucs2 ? ReadUcs2(Data, End, Text) : ReadScsu(Data, End, Text)) || !Add(Text)) return false;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
        if (Data >= End) return false;
        Data++;
        [[fallthrough]];
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU: {
        if (Data + 2 > End) return false;
        uint16_t Count = Read16(Data);
        Data += 2;
        bool Ucs2 = Type == EFI_HII_SIBT_STRINGS_UCS2 || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
        for (uint16_t I = 0; I < Count; I++)
          if (!(Ucs2 ? ReadUcs2(Data, End, Text) : ReadScsu(Data, End, Text)) || !Add(Text)) return false;
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (Data + 2 > End) return false;
        uint16_t Of = Read16(Data);
        Data += 2;
        auto It = Seen.find(Of);
        // A reference to an id not seen yet adds an empty string rather than failing, so the ids
        // that follow keep their numbers.
        if (!Add(It != Seen.end() ? It->second : std::u16string())) return false;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (Data >= End) return false;
        // Leaves a gap in the ids: after two strings Id is 3, and a skip of 3 makes the next
        // string number 6.
        Id += *Data++;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (Data + 2 > End) return false;
        Id += Read16(Data);
        Data += 2;
        break;
      case EFI_HII_SIBT_EXT1:
        // The length covers the whole block including its type byte, which is already consumed. A
        // length of 10 therefore moves Data by 9, and 3 is the smallest block that holds its own
        // header.
        if (Data + 2 > End || Data[1] < 3 || Data[1] - 1 > End - Data) return false;
        Data += Data[1] - 1;
        break;
      case EFI_HII_SIBT_EXT2: {
        if (Data + 3 > End) return false;
        uint16_t L = Read16(Data + 1);
        // Same rule with a 16-bit length, so the header takes 4 bytes; the 32-bit form below needs
        // 6.
        if (L < 4 || size_t(L - 1) > size_t(End - Data)) return false;
        Data += L - 1;
        break;
      }
      case EFI_HII_SIBT_EXT4: {
        if (Data + 5 > End) return false;
        uint32_t L = Read32(Data + 1);
        if (L < 6 || size_t(L - 1) > size_t(End - Data)) return false;
        Data += L - 1;
        break;
      }
      default:
        // An unknown block has no known length, so the blocks after it can't be found.
        return false;
    }
  }
  return false;  // no end block
}

// Resets the shared state and installs both protocols on one new handle. The installed interfaces
// point into mHii, so a second call also empties the database seen through the first.
EFI_HANDLE InstallHiiStandIn(Platform &P) {
  // Frees the old records, so handles from before this call must no longer be used.
  mHii.Lists.clear();
  // Filled by position, so the entries must keep the order of the protocol's members.
  mHii.Database = {NewPackageList,
                   RemovePackageList,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, const EFI_HII_PACKAGE_LIST_HEADER *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *, EFI_HII_HANDLE *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *, EFI_HII_PACKAGE_LIST_HEADER *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE,
                               EFI_HANDLE *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *, EFI_HII_KEYBOARD_LAYOUT *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *>,
                   Unsupported<const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, EFI_HANDLE *>};
  mHii.String = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiHiiDatabaseProtocolGuid, &mHii.Database, &gEfiHiiStringProtocolGuid,
                                                      &mHii.String, nullptr);
  return Handle;
}

size_t HiiPackageListCount() {
  size_t N = 0;
  for (auto &L : mHii.Lists) N += L->Alive ? 1 : 0;
  return N;
}

std::vector<EFI_GUID> HiiPackageListGuids() {
  std::vector<EFI_GUID> Guids;
  for (auto &L : mHii.Lists)
    if (L->Alive) Guids.push_back(L->Guid);
  return Guids;
}

// Counts removed lists too, back to the last InstallHiiStandIn.
size_t HiiPackageListsEverRegistered() { return mHii.Lists.size(); }

std::optional<std::u16string> HiiLookupString(EFI_HII_HANDLE Handle, uint16_t Id, const std::string &Language) {
  PackageList *L = FindList(Handle);
  if (L == nullptr) return std::nullopt;
  for (auto &Package : L->Packages) {
    // An empty Language accepts the first package, and the search ends there whether or not it has
    // Id.
    if (!Language.empty() && !SameLanguage(Package.Language, Language.c_str())) continue;
    auto It = Package.Strings.find(Id);
    if (It != Package.Strings.end()) return It->second;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace host

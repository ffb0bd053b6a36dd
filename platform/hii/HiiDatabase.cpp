// HII database and HII string protocols of the host platform.
#include <algorithm>
#include <cstring>

#include "platform/hii/Hii.h"
#include "platform/hii/HiiInternal.h"

namespace host {
namespace hii {
namespace {

// The one State behind the functions of this namespace. It is held by pointer because the
// installed protocol structures are members of it and must keep their address. Replacing it also
// ends the lists whose addresses were given out as handles.
std::unique_ptr<State> mState;

void Put16(std::vector<uint8_t> &Out, uint16_t V) {
  Out.push_back(uint8_t(V));
  Out.push_back(uint8_t(V >> 8));
}
void Put32(std::vector<uint8_t> &Out, uint32_t V) {
  for (int I = 0; I < 4; I++) Out.push_back(uint8_t(V >> (8 * I)));
}

// A NUL-terminated UCS-2 text at Data within End; false when unterminated.
bool ReadUcs2(const uint8_t *&Data, const uint8_t *End, std::u16string &Text) {
  Text.clear();
  // Data moves past what was read, the NUL included, so the next block starts right there. A
  // single odd byte at the end cannot hold a character and leaves the text unterminated.
  while (End - Data >= 2) {
    char16_t C = char16_t(Read16(Data));
    Data += 2;
    if (C == 0) return true;
    Text.push_back(C);
  }
  return false;
}

// SCSU text in its initial state: bytes 0x20..0x7F and the controls NUL,
// TAB, LF, CR stand for themselves and 0x80..0xFF for the Latin-1 window.
// Tag bytes (window changes, quotes, Unicode mode) are not understood.
enum class TextResult { Ok, Malformed, Unsupported };
TextResult ReadScsu(const uint8_t *&Data, const uint8_t *End, std::u16string &Text) {
  Text.clear();
  while (Data < End) {
    uint8_t C = *Data++;
    if (C == 0) return TextResult::Ok;
    // Kept apart from Malformed because ParseList turns the two into different status codes,
    // EFI_UNSUPPORTED and EFI_INVALID_PARAMETER.
    if (C < 0x20 && C != 0x09 && C != 0x0A && C != 0x0D) return TextResult::Unsupported;
    Text.push_back(char16_t(C));
  }
  return TextResult::Malformed;
}

// Parses a string package. Unsupported is reported apart from Malformed.
TextResult ParseStrings(const uint8_t *Package, size_t Size, StringPackage &Out) {
  constexpr size_t kLanguageAt = __builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
  // This test comes first because it keeps the fixed-offset reads below inside the package. The
  // next one leaves room for at least the NUL of the language and keeps the string blocks from
  // starting inside the header.
  if (Size < kLanguageAt + 1) return TextResult::Malformed;
  uint32_t HdrSize = Read32(Package + 4);
  uint32_t InfoOffset = Read32(Package + 8);
  if (HdrSize < kLanguageAt + 1 || HdrSize > Size || InfoOffset < HdrSize || InfoOffset > Size) return TextResult::Malformed;
  Out.LanguageWindow.clear();
  for (size_t I = 0; I < 16; I++) Out.LanguageWindow.push_back(char16_t(Read16(Package + 12 + 2 * I)));
  Out.LanguageName = Read16(Package + 44);
  std::string Tags;
  size_t I = kLanguageAt;
  for (; I < HdrSize && Package[I] != 0; I++) Tags.push_back(char(Package[I]));
  if (I == HdrSize || Tags.empty()) return TextResult::Malformed;  // unterminated or no language
  Out.Secondary.clear();
  size_t Cut = Tags.find(';');
  Out.Language = Tags.substr(0, Cut);
  // The first tag is the language and the others are secondary: "en-US;fr;de" gives en-US with fr
  // and de. Empty tags after the first are dropped, but an empty first tag is malformed.
  while (Cut != std::string::npos) {
    size_t Next = Tags.find(';', Cut + 1);
    std::string Tag = Tags.substr(Cut + 1, Next == std::string::npos ? std::string::npos : Next - Cut - 1);
    if (!Tag.empty()) Out.Secondary.push_back(Tag);
    Cut = Next;
  }
  if (Out.Language.empty()) return TextResult::Malformed;

  const uint8_t *Data = Package + InfoOffset;
  const uint8_t *End = Package + Size;
  // Ids are not stored in the blocks; they follow from position, counting from 1, so a block that
  // moves Id wrongly shifts the strings after it. Id is wider than 16 bits so that going past
  // 0xFFFF is noticed in Add and does not wrap to 0.
  uint32_t Id = 1;
  std::u16string Text;
  Out.Strings.clear();
  auto Add = [&](const std::u16string &T) {
    if (Id > 0xFFFF) return false;
    Out.Strings[uint16_t(Id)] = T;
    Id++;
    return true;
  };
  auto ReadText = [&](bool Ucs2) {
    if (Ucs2) return ReadUcs2(Data, End, Text) ? TextResult::Ok : TextResult::Malformed;
    return ReadScsu(Data, End, Text);
  };
  while (Data < End) {
    uint8_t Type = *Data++;
    switch (Type) {
      case EFI_HII_SIBT_END:
        return TextResult::Ok;
      case EFI_HII_SIBT_STRING_UCS2_FONT:
      case EFI_HII_SIBT_STRING_SCSU_FONT:
      case EFI_HII_SIBT_STRING_UCS2:
      case EFI_HII_SIBT_STRING_SCSU: {
        if (Type == EFI_HII_SIBT_STRING_UCS2_FONT || Type == EFI_HII_SIBT_STRING_SCSU_FONT) {
          if (Data >= End) return TextResult::Malformed;
          Data++;  // font identifier
        }
        TextResult R = ReadText(Type == EFI_HII_SIBT_STRING_UCS2 || Type == EFI_HII_SIBT_STRING_UCS2_FONT);
        if (R != TextResult::Ok) return R;
        if (!Add(Text)) return TextResult::Malformed;
        break;
      }
      case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      case EFI_HII_SIBT_STRINGS_SCSU_FONT:
      case EFI_HII_SIBT_STRINGS_UCS2:
      case EFI_HII_SIBT_STRINGS_SCSU: {
        if (Type == EFI_HII_SIBT_STRINGS_UCS2_FONT || Type == EFI_HII_SIBT_STRINGS_SCSU_FONT) {
          if (Data >= End) return TextResult::Malformed;
          Data++;
        }
        if (End - Data < 2) return TextResult::Malformed;
        uint16_t Count = Read16(Data);
        Data += 2;
        for (uint16_t N = 0; N < Count; N++) {
          TextResult R = ReadText(Type == EFI_HII_SIBT_STRINGS_UCS2 || Type == EFI_HII_SIBT_STRINGS_UCS2_FONT);
          if (R != TextResult::Ok) return R;
          if (!Add(Text)) return TextResult::Malformed;
        }
        break;
      }
      case EFI_HII_SIBT_DUPLICATE: {
        if (End - Data < 2) return TextResult::Malformed;
        uint16_t Of = Read16(Data);
        Data += 2;
        // The duplicate takes the next id and its own copy of the text, so a later SetString on
        // one id leaves the other alone.
        auto It = Out.Strings.find(Of);
        if (It == Out.Strings.end()) return TextResult::Malformed;  // only earlier strings can be duplicated
        std::u16string Copy = It->second;
        if (!Add(Copy)) return TextResult::Malformed;
        break;
      }
      case EFI_HII_SIBT_SKIP1:
        if (Data >= End) return TextResult::Malformed;
        // A skip only moves Id: after string 3 a skip of 4 makes the next string 8. Going past
        // 0xFFFF is not an error by itself; the next Add reports it.
        Id += *Data++;
        break;
      case EFI_HII_SIBT_SKIP2:
        if (End - Data < 2) return TextResult::Malformed;
        Id += Read16(Data);
        Data += 2;
        break;
      case EFI_HII_SIBT_EXT1: {
        // BlockType2, Length (of the whole block)
        if (End - Data < 2) return TextResult::Malformed;
        size_t Length = Data[1];
        // Length counts the whole block, and its type byte has already been taken, so Length - 1
        // bytes remain to pass over. The minimum of 3 is type, second type and length byte; the
        // wider length fields below make it 4 and 6.
        if (Length < 3 || Length - 1 > size_t(End - Data)) return TextResult::Malformed;
        Data += Length - 1;
        break;
      }
      case EFI_HII_SIBT_EXT2: {
        if (End - Data < 3) return TextResult::Malformed;
        size_t Length = Read16(Data + 1);
        if (Length < 4 || Length - 1 > size_t(End - Data)) return TextResult::Malformed;
        Data += Length - 1;
        break;
      }
      case EFI_HII_SIBT_EXT4: {
        if (End - Data < 5) return TextResult::Malformed;
        size_t Length = Read32(Data + 1);
        if (Length < 6 || Length - 1 > size_t(End - Data)) return TextResult::Malformed;
        Data += Length - 1;
        break;
      }
      default:
        return TextResult::Malformed;
    }
  }
  return TextResult::Malformed;  // no end block
}

// A string package in its encoded form: UCS-2 blocks, skips over gaps.
std::vector<uint8_t> EncodeStrings(const StringPackage &S) {
  std::vector<uint8_t> Out;
  std::string Tags = S.Language;
  for (auto &T : S.Secondary) Tags += ";" + T;
  // The added 1 is the NUL after the tags. The strings follow the header directly, so the header
  // size and the offset of the string blocks are the same number and it is written twice.
  uint32_t HdrSize = uint32_t(__builtin_offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) + Tags.size() + 1);
  Put32(Out, 0);  // length and type, filled in below
  Put32(Out, HdrSize);
  Put32(Out, HdrSize);
  for (size_t I = 0; I < 16; I++) Put16(Out, I < S.LanguageWindow.size() ? uint16_t(S.LanguageWindow[I]) : 0);
  Put16(Out, S.LanguageName);
  for (char C : Tags) Out.push_back(uint8_t(C));
  Out.push_back(0);
  uint32_t Next = 1;
  for (auto &[Id, Text] : S.Strings) {
    // Needs the strings in ascending id order, or Gap would wrap. Next is the id the reader would
    // assign: with ids 1 and 4, Gap is 4 - 2 = 2 and one skip of 2 goes before the second string.
    for (uint32_t Gap = Id - Next; Gap != 0;) {
      uint16_t Step = uint16_t(std::min<uint32_t>(Gap, 0xFFFF));
      Out.push_back(EFI_HII_SIBT_SKIP2);
      Put16(Out, Step);
      Gap -= Step;
    }
    Out.push_back(EFI_HII_SIBT_STRING_UCS2);
    for (char16_t C : Text) Put16(Out, uint16_t(C));
    Put16(Out, 0);
    Next = uint32_t(Id) + 1;
  }
  Out.push_back(EFI_HII_SIBT_END);
  // The package header is one word, with the length in the low 24 bits and the type in the top 8.
  // It can be filled in only now that the size is known.
  uint32_t Word = uint32_t(Out.size()) | (uint32_t(EFI_HII_PACKAGE_STRINGS) << 24);
  std::memcpy(Out.data(), &Word, 4);
  return Out;
}

// Device path package: header then one whole device path ending in an end node.
bool DevicePathPackageSound(const uint8_t *Package, size_t Size) {
  size_t At = 4;
  while (true) {
    // Size must be at least 4 on entry, which ParseList checks. At grows only by lengths found to
    // fit, so Size - At does not wrap.
    if (Size - At < 4) return false;
    uint16_t Length = Read16(Package + At + 2);
    if (Length < 4 || Length > Size - At) return false;
    if (Package[At] == 0x7F && Package[At + 1] == 0xFF) return true;
    At += Length;
  }
}

// Forms package: a chain of opcodes filling the package exactly.
bool FormPackageSound(const uint8_t *Package, size_t Size) {
  size_t At = 4;
  // A package without opcodes is accepted. As a sound package is filled exactly, ForEachOpcode
  // meets no broken length in form packages that came through ParseList.
  while (At < Size) {
    if (Size - At < 2) return false;
    size_t Length = Package[At + 1] & 0x7F;
    if (Length < 2 || Length > Size - At) return false;
    At += Length;
  }
  return true;
}

// Parses a whole package list into Record. EFI_INVALID_PARAMETER for a
// malformed list, EFI_UNSUPPORTED for a string encoding not understood.
EFI_STATUS ParseList(const EFI_HII_PACKAGE_LIST_HEADER *List, PackageList &Record) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(List);
  // The total length follows the 16-byte GUID and is the only bound there is, so the memory behind
  // List must really be that long. The smallest list accepted is a list header and one end
  // package.
  uint32_t Length = Read32(Bytes + 16);
  if (Length < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + sizeof(EFI_HII_PACKAGE_HEADER)) return EFI_INVALID_PARAMETER;
  std::memcpy(&Record.Guid, Bytes, sizeof(EFI_GUID));
  size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (true) {
    if (Length - Offset < 4) return EFI_INVALID_PARAMETER;  // no end package
    // The low 24 bits are the length, header included, and the top 8 the type: 0x04000120 is a
    // package of type 4 with 0x120 bytes.
    uint32_t Word = Read32(Bytes + Offset);
    uint32_t PackageLength = Word & 0xFFFFFF;
    uint8_t Type = uint8_t(Word >> 24);
    if (PackageLength < 4 || PackageLength > Length - Offset) return EFI_INVALID_PARAMETER;
    const uint8_t *At = Bytes + Offset;
    if (Type == EFI_HII_PACKAGE_END) {
      // The end package closes the list: nothing may follow it.
      return (PackageLength == 4 && Offset + 4 == Length) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    }
    Package P;
    P.Type = Type;
    P.Bytes.assign(At, At + PackageLength);
    switch (Type) {
      case EFI_HII_PACKAGE_TYPE_ALL:
        return EFI_INVALID_PARAMETER;
      case EFI_HII_PACKAGE_TYPE_GUID:
        if (PackageLength < 4 + sizeof(EFI_GUID)) return EFI_INVALID_PARAMETER;
        break;
      case EFI_HII_PACKAGE_STRINGS: {
        StringPackage S;
        TextResult R = ParseStrings(At, PackageLength, S);
        if (R == TextResult::Unsupported) return EFI_UNSUPPORTED;
        if (R != TextResult::Ok) return EFI_INVALID_PARAMETER;
        if (Record.FindLanguage(S.Language) != nullptr) return EFI_INVALID_PARAMETER;  // one package per language
        // Ties the package to its parsed strings, from which CurrentBytes encodes it in place of
        // P.Bytes. Code that reorders Strings must renumber this index, as UpdatePackageList does.
        P.StringIndex = int(Record.Strings.size());
        Record.Strings.push_back(std::move(S));
        break;
      }
      case EFI_HII_PACKAGE_FORMS:
        if (!FormPackageSound(At, PackageLength)) return EFI_INVALID_PARAMETER;
        break;
      case EFI_HII_PACKAGE_DEVICE_PATH:
        if (!DevicePathPackageSound(At, PackageLength)) return EFI_INVALID_PARAMETER;
        break;
      default:
        break;
    }
    Record.Packages.push_back(std::move(P));
    Offset += PackageLength;
  }
}

const EFI_GUID *PackageGuidOf(const Package &P) {
  return P.Type == EFI_HII_PACKAGE_TYPE_GUID ? reinterpret_cast<const EFI_GUID *>(P.Bytes.data() + 4) : nullptr;
}

// Serves both the notification filters and ListPackageLists. The catch-all type is tested first
// and ignores Guid; for GUID packages a null Guid matches nothing.
bool PackageMatches(const Package &P, uint8_t Type, const EFI_GUID *Guid) {
  if (Type == EFI_HII_PACKAGE_TYPE_ALL) return true;
  if (P.Type != Type) return false;
  if (Type == EFI_HII_PACKAGE_TYPE_GUID) {
    EFI_GUID Have;
    std::memcpy(&Have, P.Bytes.data() + 4, sizeof(Have));
    return Guid != nullptr && SameGuid(Have, *Guid);
  }
  return true;
}

std::vector<uint8_t> CurrentBytes(const PackageList &L, const Package &P) {
  // (A package copied before a notification changed the list keeps its bytes.)
  return P.StringIndex >= 0 && size_t(P.StringIndex) < L.Strings.size() ? EncodeStrings(L.Strings[size_t(P.StringIndex)]) : P.Bytes;
}

void RunNotifies(EFI_HII_DATABASE_NOTIFY_TYPE Type, PackageList &L, const Package &P) {
  State *S = Current();
  // Copy first: a notification may register or unregister.
  std::vector<Notify *> Due;
  // The raw pointers stay valid during the calls: registering may grow Notifies but moves only the
  // owning pointers, and unregistering clears Alive without deleting the object.
  for (auto &N : S->Notifies)
    if (N->Alive && N->Type == Type && PackageMatches(P, N->PackageType, N->HasGuid ? &N->PackageGuid : nullptr)) Due.push_back(N.get());
  if (Due.empty()) return;
  // Encoded only when somebody listens, and once for all listeners. The header pointer they get is
  // good only while the callback runs.
  std::vector<uint8_t> Bytes = CurrentBytes(L, P);
  for (Notify *N : Due)
    N->Function(P.Type, PackageGuidOf(P), reinterpret_cast<const EFI_HII_PACKAGE_HEADER *>(Bytes.data()), &L, Type);
}

// ---- Database protocol -------------------------------------------------

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *List, EFI_HANDLE Driver,
                                 EFI_HII_HANDLE *Handle) {
  if (List == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  auto Record = std::make_unique<PackageList>();
  // Parsing into a fresh record means that a malformed list leaves the database as it was.
  EFI_STATUS Status = ParseList(List, *Record);
  if (EFI_ERROR(Status)) return Status;
  Record->Driver = Driver;
  State *S = Current();
  // The same list cannot be registered twice for one driver handle; the
  // same GUID for different handles is normal (one form per controller).
  for (auto &L : S->Lists)
    if (L->Alive && L->Driver == Driver && SameGuid(L->Guid, Record->Guid)) return EFI_INVALID_PARAMETER;
  // Taken before the move empties Record. The address doubles as the handle and stays the same
  // when Lists grows, because Lists owns its records by pointer.
  PackageList *L = Record.get();
  S->Lists.push_back(std::move(Record));
  *Handle = L;
  // A notification may change the database: walk a copy.
  std::vector<Package> Added = L->Packages;
  for (auto &P : Added) RunNotifies(EFI_HII_DATABASE_NOTIFY_NEW_PACK, *L, P);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  L->Alive = false;  // gone for the notifications already
  std::vector<Package> Removed = L->Packages;
  for (auto &P : Removed) RunNotifies(EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, *L, P);
  // Cleared only after the notifications, which still encode from these strings. The record itself
  // stays in Lists, so its address is not reused for another handle and
  // HiiPackageListsEverRegistered still counts it.
  L->Packages.clear();
  L->Strings.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, const EFI_HII_PACKAGE_LIST_HEADER *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  PackageList New;
  EFI_STATUS Status = ParseList(List, New);
  if (EFI_ERROR(Status)) return Status;
  // Packages of a type the new list brings (GUID packages: of the same
  // GUID) are replaced; string packages replace those of their language.
  auto Replaced = [&](const Package &Old) {
    for (auto &P : New.Packages) {
      if (P.Type != Old.Type) continue;
      if (P.Type == EFI_HII_PACKAGE_TYPE_GUID && !PackageMatches(Old, P.Type, PackageGuidOf(P))) continue;
      if (P.Type == EFI_HII_PACKAGE_STRINGS &&
          !SameLanguage(L->Strings[size_t(Old.StringIndex)].Language, New.Strings[size_t(P.StringIndex)].Language))
        continue;
      return true;
    }
    return false;
  };
  // The new content is built aside while L keeps the old, so the REMOVE_PACK notifications still
  // find the strings they encode. L takes it over before the ADD_PACK notifications run. The list
  // keeps its own GUID, whatever GUID the new one carries.
  PackageList Result;
  Result.Guid = L->Guid;
  for (auto &Old : L->Packages) {
    if (Replaced(Old)) {
      RunNotifies(EFI_HII_DATABASE_NOTIFY_REMOVE_PACK, *L, Old);
      continue;
    }
    Package Kept = Old;
    if (Old.StringIndex >= 0) {
      // Indexes are renumbered as strings move: with en at 0, fr at 1 and a new en arriving, fr
      // becomes 0 and the new en 1. The order also matters to LookupString, which takes the first
      // language when none is named.
      Kept.StringIndex = int(Result.Strings.size());
      Result.Strings.push_back(L->Strings[size_t(Old.StringIndex)]);
    }
    Result.Packages.push_back(std::move(Kept));
  }
  // Packages from this index on come from the new list; the added ones are picked out by it after
  // the move.
  size_t FirstNew = Result.Packages.size();
  for (auto &P : New.Packages) {
    Package Added = P;
    if (P.StringIndex >= 0) {
      Added.StringIndex = int(Result.Strings.size());
      Result.Strings.push_back(New.Strings[size_t(P.StringIndex)]);
    }
    Result.Packages.push_back(std::move(Added));
  }
  L->Packages = std::move(Result.Packages);
  L->Strings = std::move(Result.Strings);
  std::vector<Package> Added(L->Packages.begin() + std::ptrdiff_t(FirstNew), L->Packages.end());
  for (auto &P : Added) RunNotifies(EFI_HII_DATABASE_NOTIFY_ADD_PACK, *L, P);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType, const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                   EFI_HII_HANDLE *Handle) {
  if (HandleBufferLength == nullptr || (Handle == nullptr && *HandleBufferLength != 0)) return EFI_INVALID_PARAMETER;
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> Found;
  for (auto &L : Current()->Lists) {
    if (!L->Alive) continue;
    bool Match = PackageType == EFI_HII_PACKAGE_TYPE_ALL;
    for (auto &P : L->Packages) Match = Match || PackageMatches(P, PackageType, PackageGuid);
    if (Match) Found.push_back(L.get());
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Need = Found.size() * sizeof(EFI_HII_HANDLE);
  // Sizes are in bytes and not in handles: three lists on a 64-bit host need 24. The needed size
  // is stored on success as well.
  if (*HandleBufferLength < Need) {
    *HandleBufferLength = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Handle, Found.data(), Need);
  *HandleBufferLength = Need;
  return EFI_SUCCESS;
}

std::vector<uint8_t> ExportOne(PackageList &L) {
  std::vector<uint8_t> Out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
  std::memcpy(Out.data(), &L.Guid, sizeof(EFI_GUID));
  for (auto &P : L.Packages) {
    // Taken before the notification runs, so the export holds the strings as they were before the
    // callback for this package.
    std::vector<uint8_t> Bytes = CurrentBytes(L, P);
    RunNotifies(EFI_HII_DATABASE_NOTIFY_EXPORT_PACK, L, P);
    Out.insert(Out.end(), Bytes.begin(), Bytes.end());
  }
  // ParseList does not keep the end package, so a new one of 4 bytes is written here. The list
  // length at offset 16 is filled in last and covers the list header and all packages.
  Put32(Out, 4u | (uint32_t(EFI_HII_PACKAGE_END) << 24));
  uint32_t Length = uint32_t(Out.size());
  std::memcpy(Out.data() + 16, &Length, 4);
  return Out;
}

EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                     EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> All;
  // A handle exports one list, null exports the live lists one after another. With no live list
  // the null case succeeds with size 0, whereas an unknown handle gives EFI_NOT_FOUND.
  if (Handle != nullptr) {
    PackageList *L = FindList(Handle);
    if (L == nullptr) return EFI_NOT_FOUND;
    All = ExportOne(*L);
  } else {
    for (auto &L : Current()->Lists) {
      if (!L->Alive) continue;
      std::vector<uint8_t> One = ExportOne(*L);
      All.insert(All.end(), One.begin(), One.end());
    }
  }
  if (*BufferSize < All.size()) {
    *BufferSize = All.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!All.empty()) std::memcpy(Buffer, All.data(), All.size());
  *BufferSize = All.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8 PackageType, const EFI_GUID *PackageGuid,
                                        EFI_HII_DATABASE_NOTIFY Function, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType, EFI_HANDLE *NotifyHandle) {
  if (Function == nullptr || NotifyHandle == nullptr) return EFI_INVALID_PARAMETER;
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  if (NotifyType != EFI_HII_DATABASE_NOTIFY_NEW_PACK && NotifyType != EFI_HII_DATABASE_NOTIFY_REMOVE_PACK &&
      NotifyType != EFI_HII_DATABASE_NOTIFY_EXPORT_PACK && NotifyType != EFI_HII_DATABASE_NOTIFY_ADD_PACK)
    return EFI_INVALID_PARAMETER;
  auto N = std::make_unique<Notify>();
  N->PackageType = PackageType;
  N->HasGuid = PackageGuid != nullptr;
  if (PackageGuid != nullptr) N->PackageGuid = *PackageGuid;
  N->Function = Function;
  N->Type = NotifyType;
  *NotifyHandle = N.get();
  Current()->Notifies.push_back(std::move(N));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE NotificationHandle) {
  for (auto &N : Current()->Notifies) {
    if (N.get() == NotificationHandle && N->Alive) {
      // Only marked and not erased, because a callback may unregister while RunNotifies still
      // holds pointers to the entries.
      N->Alive = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The three keyboard functions check one pointer and then answer EFI_NOT_FOUND, as no layouts are
// kept here.
EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *Length, EFI_GUID *) {
  return Length == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *Length, EFI_HII_KEYBOARD_LAYOUT *) {
  return Length == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *Guid) {
  return Guid == nullptr ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_HANDLE *DriverHandle) {
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_INVALID_PARAMETER;
  *DriverHandle = L->Driver;
  return EFI_SUCCESS;
}

// ---- String protocol ----------------------------------------------------

EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_STRING_ID *StringId, const CHAR8 *Language,
                            const CHAR16 *LanguageName, const EFI_STRING String, const EFI_FONT_INFO *) {
  if (StringId == nullptr || Language == nullptr || String == nullptr || Language[0] == 0) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  std::string Lang(reinterpret_cast<const char *>(Language));
  StringPackage *Target = L->FindLanguage(Lang);
  // The languages of a list share their ids, so the new one lies above the highest held in any of
  // them and cannot already stand for another text. A language name takes an id of its own first:
  // with 7 the highest, the name gets 8 and the string 9.
  uint32_t Next = uint32_t(L->MaxStringId()) + 1;
  bool NeedName = Target == nullptr && LanguageName != nullptr;
  if (Next + (NeedName ? 1 : 0) > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (Target == nullptr) {
    StringPackage S;
    S.Language = Lang;
    S.LanguageWindow.assign(16, u'\0');
    L->Strings.push_back(S);
    Package P;
    P.Type = EFI_HII_PACKAGE_STRINGS;
    // The package has no bytes of its own; this index makes CurrentBytes encode it from the
    // strings.
    P.StringIndex = int(L->Strings.size() - 1);
    L->Packages.push_back(P);
    // Fetched from the vector after the push, since Target must point to the stored element and
    // not to the local S.
    Target = &L->Strings.back();
    if (NeedName) {
      Target->LanguageName = uint16_t(Next);
      Target->Strings[uint16_t(Next)] = LanguageName;
      Next++;
    }
  }
  Target->Strings[uint16_t(Next)] = String;
  *StringId = uint16_t(Next);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID Id, EFI_STRING String,
                            UINTN *StringSize, EFI_FONT_INFO **FontInfo) {
  if (Language == nullptr || StringSize == nullptr || Id == 0 || (String == nullptr && *StringSize != 0)) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackage *S = L->FindLanguage(reinterpret_cast<const char *>(Language));
  if (S == nullptr) {
    // The string exists, only not in this language.
    for (auto &Other : L->Strings)
      if (Other.Strings.count(Id) != 0) return EFI_INVALID_LANGUAGE;
    return EFI_NOT_FOUND;
  }
  auto It = S->Strings.find(Id);
  if (It == S->Strings.end()) return EFI_NOT_FOUND;
  // In bytes and with the NUL: "OK" needs (2 + 1) * 2 = 6. A caller may pass a null String with
  // size 0 to learn the size.
  UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, It->second.c_str(), Needed);
  *StringSize = Needed;
  if (FontInfo != nullptr) *FontInfo = nullptr;  // no fonts on this platform
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const CHAR8 *Language,
                            const EFI_STRING String, const EFI_FONT_INFO *) {
  if (Language == nullptr || String == nullptr || Id == 0) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackage *S = L->FindLanguage(reinterpret_cast<const char *>(Language));
  // Ids are shared by the languages of a list: an id another language has
  // (or skipped) may be filled in this one, but no id beyond them.
  if (S == nullptr || Id > L->MaxStringId()) return EFI_NOT_FOUND;
  S->Strings[Id] = String;
  return EFI_SUCCESS;
}

EFI_STATUS CopyAscii(const std::string &Text, CHAR8 *Out, UINTN *Size) {
  // The size counts the NUL, so a list without languages yields an empty string of size 1. Out is
  // touched only when the whole text fits.
  if (*Size < Text.size() + 1) {
    *Size = Text.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Out, Text.c_str(), Text.size() + 1);
  *Size = Text.size() + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, CHAR8 *Languages, UINTN *LanguagesSize) {
  if (LanguagesSize == nullptr || (Languages == nullptr && *LanguagesSize != 0)) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  std::string All;
  for (auto &S : L->Strings) All += (All.empty() ? "" : ";") + S.Language;
  return CopyAscii(All, Languages, LanguagesSize);
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE Handle, const CHAR8 *Primary, CHAR8 *Secondary,
                                        UINTN *SecondarySize) {
  if (Primary == nullptr || SecondarySize == nullptr || (Secondary == nullptr && *SecondarySize != 0)) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(Handle);
  if (L == nullptr) return EFI_NOT_FOUND;
  StringPackage *S = L->FindLanguage(reinterpret_cast<const char *>(Primary));
  if (S == nullptr) return EFI_INVALID_LANGUAGE;
  std::string All;
  for (auto &T : S->Secondary) All += (All.empty() ? "" : ";") + T;
  return CopyAscii(All, Secondary, SecondarySize);
}

}  // namespace

// Uses memcpy because P may have any alignment. The value comes out in host byte order, which
// agrees with Put32 on a little-endian host.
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
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// Highest id held in any language, or 0 when there are no strings, which makes the first id given
// out 1. Taking the last key relies on the strings being ordered by id.
uint16_t PackageList::MaxStringId() const {
  uint16_t Max = 0;
  for (auto &S : Strings)
    if (!S.Strings.empty()) Max = std::max(Max, S.Strings.rbegin()->first);
  return Max;
}

// Ignores case. The pointer leads into the Strings vector, so it must not be used after a language
// is added or the list is updated.
StringPackage *PackageList::FindLanguage(const std::string &Language) {
  for (auto &S : Strings)
    if (SameLanguage(S.Language, Language)) return &S;
  return nullptr;
}

// Creates a State on first use, so the result is not null, but only Reset gives it a platform.
// PoolString, FreePoolBuffer and HandlePath test P for that reason.
State *Current() {
  if (!mState) mState = std::make_unique<State>();
  return mState.get();
}

State &Reset(Platform &P) {
  mState = std::make_unique<State>();
  mState->P = &P;
  return *mState;
}

// Compares the handle with the addresses of live lists and does not read through it, so a removed
// list or a foreign handle gives null.
PackageList *FindList(EFI_HII_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  for (auto &L : Current()->Lists)
    if (L.get() == Handle && L->Alive) return L.get();
  return nullptr;
}

// Ignores case for ASCII letters only and does not depend on the locale: "en-us" equals "EN-US".
// There is no prefix match, so "en" and "en-US" differ.
bool SameLanguage(const std::string &A, const std::string &B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); I++) {
    char X = A[I], Y = B[I];
    if (X >= 'a' && X <= 'z') X = char(X - 32);
    if (Y >= 'a' && Y <= 'z') Y = char(Y - 32);
    if (X != Y) return false;
  }
  return true;
}

// An empty Language means the first language of the list. If the id is missing there, the other
// languages are not tried.
std::optional<std::u16string> LookupString(PackageList *L, uint16_t Id, const std::string &Language) {
  if (L == nullptr || L->Strings.empty()) return std::nullopt;
  StringPackage *S = Language.empty() ? &L->Strings.front() : L->FindLanguage(Language);
  if (S == nullptr) return std::nullopt;
  auto It = S->Strings.find(Id);
  if (It == S->Strings.end()) return std::nullopt;
  return It->second;
}

// Copies Text with its NUL into pool memory, 8 bytes for three characters. The caller owns the
// result and frees it with FreePoolBuffer or hands it on. Null means that there is no platform or
// the allocation failed.
CHAR16 *PoolString(const std::u16string &Text) {
  State *S = Current();
  if (S->P == nullptr) return nullptr;
  void *Buffer = nullptr;
  size_t Size = (Text.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(S->P->BootServices()->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  std::memcpy(Buffer, Text.c_str(), Size);
  return static_cast<CHAR16 *>(Buffer);
}

void FreePoolBuffer(void *Buffer) {
  State *S = Current();
  if (Buffer != nullptr && S->P != nullptr) S->P->BootServices()->FreePool(Buffer);
}

// Both tables are filled by position, so the order must be that of the protocol members.
void InstallDatabase(State &S) {
  S.Database = {NewPackageList,        RemovePackageList,   UpdatePackageList, ListPackageLists,
                ExportPackageLists,    RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts,
                GetKeyboardLayout,     SetKeyboardLayout,   GetPackageListHandle};
  S.String = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
}

}  // namespace hii

EFI_HANDLE InstallHii(Platform &P) {
  // Reset comes first, because the tables are filled inside the new State and their addresses are
  // handed to the platform below. They live as long as that State, which another call replaces.
  hii::State &S = hii::Reset(P);
  hii::InstallDatabase(S);
  hii::InstallRouting(S);
  hii::InstallBrowser(S);
  EFI_HANDLE Handle = nullptr;
  // Handle is null on entry, so a new handle is created that carries all five protocols. The last
  // null ends the argument list.
  P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiHiiDatabaseProtocolGuid, &S.Database, &gEfiHiiStringProtocolGuid, &S.String,
                                                      &gEfiHiiConfigRoutingProtocolGuid, &S.Routing, &gEfiFormBrowser2ProtocolGuid,
                                                      &S.Browser, &gEfiHiiPopupProtocolGuid, &S.Popup, nullptr);
  S.Handle = Handle;
  return Handle;
}

// Checks each entry because removed lists stay in Lists with Alive cleared;
// HiiPackageListsEverRegistered counts those too.
size_t HiiPackageListCount() {
  size_t N = 0;
  for (auto &L : hii::Current()->Lists) N += L->Alive ? 1 : 0;
  return N;
}

std::vector<EFI_GUID> HiiPackageListGuids() {
  std::vector<EFI_GUID> Guids;
  for (auto &L : hii::Current()->Lists)
    if (L->Alive) Guids.push_back(L->Guid);
  return Guids;
}

size_t HiiPackageListsEverRegistered() { return hii::Current()->Lists.size(); }

// A null Guid selects every live list. Several handles may share one GUID, since NewPackageList
// refuses a repeat only for the same driver.
std::vector<EFI_HII_HANDLE> HiiPackageListHandles(const EFI_GUID *Guid) {
  std::vector<EFI_HII_HANDLE> Handles;
  for (auto &L : hii::Current()->Lists)
    if (L->Alive && (Guid == nullptr || hii::SameGuid(L->Guid, *Guid))) Handles.push_back(L.get());
  return Handles;
}

std::optional<std::u16string> HiiLookupString(EFI_HII_HANDLE Handle, uint16_t Id, const std::string &Language) {
  return hii::LookupString(hii::FindList(Handle), Id, Language);
}

// Parses one package, starting at its 4-byte header, without touching the database. The outputs
// are written only on success; a null package, malformed data and an unsupported encoding alike
// give false.
bool ParseStringPackage(const uint8_t *Package, size_t Size, std::string &Language, std::vector<std::pair<uint16_t, std::u16string>> &Strings) {
  hii::StringPackage S;
  if (Package == nullptr || hii::ParseStrings(Package, Size, S) != hii::TextResult::Ok) return false;
  Language = S.Language;
  Strings.assign(S.Strings.begin(), S.Strings.end());
  return true;
}

// The language is kept in the State, so it has to be set after InstallHii, which starts a new one.
void HiiSetBrowserLanguage(const std::string &Language) { hii::Current()->Language = Language; }

}  // namespace host

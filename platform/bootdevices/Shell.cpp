// Shell protocols and Unicode collation for the host platform.
#include "platform/bootdevices/Shell.h"

#include <cstring>
#include <map>

#include "lib/uefi/Protocol/LegacyShell.h"
#include "lib/uefi/Protocol/UnicodeCollation.h"
#include "platform/bootdevices/DevicePathText.h"

namespace host {
namespace {

// Provides the current and the legacy shell protocols and a string collation as static tables of
// functions; the shell ones share the state in mShell. InstallShell resets that state and
// publishes the arguments, so mappings, the current directory and InstallLegacyShell have to come
// after it. Path functions turn a name such as fs0: into a volume handle with VolumeForMapping,
// then use its device path or file system. Open files are plain file protocol pointers, to which
// the wrappers forward. Collation stands apart and shares one case folding between comparison,
// matching and conversion.
struct ArgvStore {
  std::vector<std::u16string> Words;
  // Points into the strings of Words, so it is valid only until Words changes.
  std::vector<CHAR16 *> Pointers;
  // Copies the words first, because the pointers must refer to the stored strings and not to the
  // caller's. The closing null is not part of the count: two words give three pointers and an Argc
  // of 2.
  void Set(const std::vector<std::u16string> &W) {
    Words = W;
    Pointers.clear();
    for (auto &S : Words) Pointers.push_back(const_cast<CHAR16 *>(S.c_str()));
    Pointers.push_back(nullptr);
  }
};

// There is one instance, and its Parameters and Interface members are installed by address.
// Replacing the contents therefore changes what clients see through protocols already installed.
struct ShellState {
  bool PageBreak = false;
  // Count calls rather than changes of state, so enabling twice counts 2.
  unsigned Enables = 0, Disables = 0;
  // Names are without the colon, since lookups pass only the text before it.
  std::map<std::u16string, EFI_HANDLE> Maps;
  std::u16string CurrentDirectory;
  ArgvStore Argv, LegacyArgv;
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  EFI_SHELL_INTERFACE Interface{};
};
ShellState mShell;

std::u16string Upper(std::u16string S) {
  for (auto &C : S)
    if (C >= u'a' && C <= u'z') C = char16_t(C - 32);
  return S;
}

EFI_BOOT_SERVICES *Bs() { return Platform::Current()->BootServices(); }

EFI_HANDLE VolumeForMapping(const std::u16string &Name) {
  std::u16string Key = Upper(Name);
  // Explicit mappings come first, so a mapping named fs0 overrides the automatic numbering below.
  for (auto &[N, H] : mShell.Maps)
    if (Upper(N) == Key) return H;
  // Other names of the form FSn select the nth handle with a file system, from 0, in the order the
  // boot services list them. "FS" alone is too short to qualify.
  if (Key.size() > 2 && Key.compare(0, 2, u"FS") == 0) {
    size_t Index = 0;
    for (size_t I = 2; I < Key.size(); I++) {
      // The limit is tested before the multiplication, so Index cannot pass 1,000,009 however many
      // digits follow.
      if (Key[I] < u'0' || Key[I] > u'9' || Index > 100000) return nullptr;
      // For "FS12" Index goes 0, 1, 12.
      Index = Index * 10 + (Key[I] - u'0');
    }
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles))) return nullptr;
    // The handle is copied out before the list is freed; a number past the last handle gives null.
    EFI_HANDLE Found = Index < Count ? Handles[Index] : nullptr;
    Bs()->FreePool(Handles);
    return Found;
  }
  return nullptr;
}

// Empty when the handle is null or has no device path, which callers treat as an unknown volume.
std::vector<uint8_t> HandlePath(EFI_HANDLE Handle) {
  void *Interface = nullptr;
  if (Handle == nullptr || EFI_ERROR(Bs()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface))) return {};
  return DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface));
}

// "fs0:\dir\file" (or a path relative to the current directory) to the
// volume's device path followed by a file-path node.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(const CHAR16 *Path) {
  if (Path == nullptr) return nullptr;
  std::u16string Text(Path);
  size_t Colon = Text.find(u':');
  if (Colon == std::u16string::npos) {
    if (mShell.CurrentDirectory.empty() || Text.empty()) return nullptr;
    std::u16string Dir = mShell.CurrentDirectory;
    // With the current directory "fs0:\tools", "\a.efi" keeps just "fs0:" and becomes
    // "fs0:\a.efi", while "a.efi" becomes "fs0:\tools\a.efi".
    if (Text[0] == u'\\') Dir = Dir.substr(0, Dir.find(u':') + 1);
    else if (!Dir.empty() && Dir.back() != u'\\') Dir += u'\\';
    Text = Dir + Text;
    Colon = Text.find(u':');
    // Happens when the current directory was set without a volume name.
    if (Colon == std::u16string::npos) return nullptr;
  }
  EFI_HANDLE Volume = VolumeForMapping(Text.substr(0, Colon));
  std::vector<uint8_t> VolumePath = HandlePath(Volume);
  if (VolumePath.empty()) return nullptr;
  std::u16string File = Text.substr(Colon + 1);
  // The colon ends the volume name, so a second one cannot belong to a path.
  if (File.find(u':') != std::u16string::npos) return nullptr;
  if (File.empty() || File[0] != u'\\') File = u"\\" + File;
  // The two length bytes are filled in once the name is in place.
  std::vector<uint8_t> Node = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0};
  const uint8_t *Raw = reinterpret_cast<const uint8_t *>(File.c_str());
  Node.insert(Node.end(), Raw, Raw + (File.size() + 1) * sizeof(char16_t));
  // The length field of a node has 16 bits.
  if (Node.size() > 0xFFFF) return nullptr;
  // Low byte first, counting header and terminator: "\a" takes 4 + 6 = 10 bytes, stored as 0A 00.
  // The end node is added afterwards because it has a length of its own.
  Node[2] = uint8_t(Node.size());
  Node[3] = uint8_t(Node.size() >> 8);
  Node.insert(Node.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return PoolDevicePath(AppendDevicePaths(VolumePath, Node));
}

// Returns the path installed on the volume's handle, not a copy, so the caller must neither free
// nor change it.
const EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromMap(const CHAR16 *Mapping) {
  if (Mapping == nullptr) return nullptr;
  std::u16string Name(Mapping);
  // Accepts "fs0:" as well as "fs0".
  if (!Name.empty() && Name.back() == u':') Name.pop_back();
  EFI_HANDLE Volume = VolumeForMapping(Name);
  void *Interface = nullptr;
  if (Volume == nullptr || EFI_ERROR(Bs()->HandleProtocol(Volume, &gEfiDevicePathProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
}

VOID EFIAPI EnablePageBreak() {
  // The legacy environment ends up here too, so both shells share one flag and one pair of
  // counters.
  mShell.PageBreak = true;
  mShell.Enables++;
}
VOID EFIAPI DisablePageBreak() {
  mShell.PageBreak = false;
  mShell.Disables++;
}
BOOLEAN EFIAPI GetPageBreak() { return mShell.PageBreak; }
BOOLEAN EFIAPI BatchIsActive() { return FALSE; }
BOOLEAN EFIAPI IsRootShell() { return TRUE; }

// Files of the shell are the file protocol of their volume.
EFI_FILE_PROTOCOL *AsFile(SHELL_FILE_HANDLE Handle) { return static_cast<EFI_FILE_PROTOCOL *>(Handle); }

// The returned record is pool memory that the caller has to free, as GetFileSize does.
EFI_FILE_INFO *EFIAPI GetFileInfo(SHELL_FILE_HANDLE Handle) {
  if (Handle == nullptr) return nullptr;
  UINTN Size = 0;
  // Asks with size 0 to learn the size needed; any answer but EFI_BUFFER_TOO_SMALL means there is
  // no record to fetch.
  if (AsFile(Handle)->GetInfo(AsFile(Handle), &gEfiFileInfoGuid, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return nullptr;
  void *Buffer = nullptr;
  if (EFI_ERROR(Bs()->AllocatePool(EfiBootServicesData, Size, &Buffer))) return nullptr;
  if (EFI_ERROR(AsFile(Handle)->GetInfo(AsFile(Handle), &gEfiFileInfoGuid, &Size, Buffer))) {
    Bs()->FreePool(Buffer);
    return nullptr;
  }
  return static_cast<EFI_FILE_INFO *>(Buffer);
}
EFI_STATUS EFIAPI SetFileInfo(SHELL_FILE_HANDLE Handle, const EFI_FILE_INFO *Info) {
  if (Handle == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  // The record's own Size field serves as the buffer size, so the caller must have filled it in.
  // The cast is needed because the file protocol takes a non-const buffer.
  return AsFile(Handle)->SetInfo(AsFile(Handle), &gEfiFileInfoGuid, UINTN(Info->Size), const_cast<EFI_FILE_INFO *>(Info));
}
EFI_STATUS EFIAPI ReadFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  // This and the similar wrappers check the handle because the call goes through it; the other
  // arguments are left to the file protocol.
  return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->Read(AsFile(Handle), Size, Buffer);
}
EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE Handle, UINTN *Size, VOID *Buffer) {
  return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->Write(AsFile(Handle), Size, Buffer);
}
EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE Handle) { return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->Close(AsFile(Handle)); }
// Deleting closes the handle as well, so no CloseFile may follow.
EFI_STATUS EFIAPI DeleteFile(SHELL_FILE_HANDLE Handle) { return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->Delete(AsFile(Handle)); }
EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE Handle, UINT64 *Position) {
  return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->GetPosition(AsFile(Handle), Position);
}
EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE Handle, UINT64 Position) {
  return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->SetPosition(AsFile(Handle), Position);
}
EFI_STATUS EFIAPI FlushFile(SHELL_FILE_HANDLE Handle) { return Handle == nullptr ? EFI_INVALID_PARAMETER : AsFile(Handle)->Flush(AsFile(Handle)); }
EFI_STATUS EFIAPI GetFileSize(SHELL_FILE_HANDLE Handle, UINT64 *Size) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO *Info = GetFileInfo(Handle);
  // A null handle ends here too, as GetFileInfo returns null for it.
  if (Info == nullptr) return EFI_DEVICE_ERROR;
  *Size = Info->FileSize;
  Bs()->FreePool(Info);
  return EFI_SUCCESS;
}

// Opens "fs0:\dir\file" through the volume's file system.
EFI_STATUS EFIAPI OpenFileByName(const CHAR16 *FileName, SHELL_FILE_HANDLE *FileHandle, UINT64 OpenMode) {
  if (FileName == nullptr || FileHandle == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string Text(FileName);
  size_t Colon = Text.find(u':');
  // Needs a volume name: unlike GetDevicePathFromFilePath, this does not fall back on the current
  // directory.
  if (Colon == std::u16string::npos) return EFI_NOT_FOUND;
  EFI_HANDLE Volume = VolumeForMapping(Text.substr(0, Colon));
  void *Interface = nullptr;
  if (Volume == nullptr || EFI_ERROR(Bs()->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, &Interface))) return EFI_NOT_FOUND;
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Fs->OpenVolume(Fs, &Root);
  if (EFI_ERROR(Status)) return Status;
  std::u16string Rest = Text.substr(Colon + 1);
  EFI_FILE_PROTOCOL *File = nullptr;
  // Attributes are 0, so a mode that creates makes a file and not a directory.
  Status = Root->Open(Root, &File, const_cast<CHAR16 *>(Rest.c_str()), OpenMode, 0);
  // The root serves just this one open and is closed whether it worked or not; left open, it would
  // stay in the volume's count of open files.
  Root->Close(Root);
  // The caller's handle is written only on success.
  if (!EFI_ERROR(Status)) *FileHandle = File;
  return Status;
}

// Stands in for table slots without an implementation: naming the result and argument types yields
// a function with exactly the slot's signature.
template <typename R, typename... A>
R EFIAPI Unsupported(A...) {
  // Each kind of result needs its own refusal; EFI_UNSUPPORTED converted to BOOLEAN would be
  // nonzero and read as true.
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else if constexpr (std::is_same_v<R, BOOLEAN>) return FALSE;
  else return EFI_UNSUPPORTED;
}

// Filled by position, so the order must follow EFI_SHELL_PROTOCOL. The compiler rejects a function
// of the wrong type, but not two of the same type swapped, such as EnablePageBreak and
// DisablePageBreak.
EFI_SHELL_PROTOCOL mShellProtocol = {
    Unsupported<EFI_STATUS, EFI_HANDLE *, CHAR16 *, CHAR16 **, EFI_STATUS *>,
    Unsupported<const CHAR16 *, const CHAR16 *>,
    Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *, BOOLEAN>,
    Unsupported<const CHAR16 *, const CHAR16 *, BOOLEAN *>,
    Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *, BOOLEAN, BOOLEAN>,
    Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *, CHAR16 **>,
    GetDevicePathFromMap,
    Unsupported<const CHAR16 *, EFI_DEVICE_PATH_PROTOCOL **>,
    GetDevicePathFromFilePath,
    Unsupported<CHAR16 *, const EFI_DEVICE_PATH_PROTOCOL *>,
    Unsupported<EFI_STATUS, const EFI_DEVICE_PATH_PROTOCOL *, const CHAR16 *>,
    Unsupported<const CHAR16 *, const CHAR16 *>,
    Unsupported<EFI_STATUS, const CHAR16 *, const CHAR16 *>,
    Unsupported<EFI_STATUS, CHAR16 *, UINT64, EFI_SHELL_FILE_INFO **>,
    Unsupported<EFI_STATUS, EFI_SHELL_FILE_INFO **>,
    Unsupported<EFI_STATUS, EFI_SHELL_FILE_INFO **>,
    BatchIsActive,
    IsRootShell,
    EnablePageBreak,
    DisablePageBreak,
    GetPageBreak,
    Unsupported<EFI_STATUS, EFI_HANDLE, EFI_SHELL_DEVICE_NAME_FLAGS, CHAR8 *, CHAR16 **>,
    GetFileInfo,
    SetFileInfo,
    OpenFileByName,
    CloseFile,
    Unsupported<EFI_STATUS, const CHAR16 *, UINT64, SHELL_FILE_HANDLE *>,
    ReadFile,
    WriteFile,
    DeleteFile,
    Unsupported<EFI_STATUS, const CHAR16 *>,
    GetFilePosition,
    SetFilePosition,
    FlushFile,
    Unsupported<EFI_STATUS, const CHAR16 *, EFI_SHELL_FILE_INFO **>,
    Unsupported<EFI_STATUS, SHELL_FILE_HANDLE, EFI_SHELL_FILE_INFO **>,
    GetFileSize,
    Unsupported<EFI_STATUS, EFI_DEVICE_PATH_PROTOCOL *, SHELL_FILE_HANDLE *>,
    Unsupported<EFI_STATUS, EFI_HANDLE, SHELL_FILE_HANDLE *>,
    nullptr,
    2,
    2,
    Unsupported<EFI_STATUS, const EFI_GUID *, const CHAR16 *>,
    Unsupported<EFI_STATUS, const EFI_GUID *, const CHAR16 **>,
    Unsupported<EFI_STATUS, const CHAR16 *, EFI_GUID *>,
    Unsupported<const CHAR16 *, const CHAR16 *, UINT32 *>,
};

// ---- Legacy shell ----------------------------------------------------------
EFI_STATUS EFIAPI LegacyService() { return EFI_UNSUPPORTED; }
// Drops both arguments and uses the same flag as the newer protocol.
VOID EFIAPI LegacyEnablePageBreak(INT32, BOOLEAN) { EnablePageBreak(); }

// The empty braces are SESGuid, which InstallLegacyShell sets before it installs the table.
EFI_SHELL_ENVIRONMENT2 mLegacyEnvironment = {
    LegacyService, LegacyService, LegacyService, LegacyService, LegacyService, LegacyService,
    LegacyService, LegacyService, LegacyService, LegacyService, LegacyService, LegacyService,
    {},            LegacyEnablePageBreak, DisablePageBreak, GetPageBreak,
};

// ---- Unicode collation -------------------------------------------------------
char16_t FoldUpper(char16_t C) {
  if (C >= u'a' && C <= u'z') return char16_t(C - 32);
  // Accented Latin-1 letters also lie 32 apart. 0xF7 is the division sign and has no case; 0xFF is
  // left out because its capital lies outside Latin-1.
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return char16_t(C - 32);
  return C;
}
char16_t FoldLower(char16_t C) {
  if (C >= u'A' && C <= u'Z') return char16_t(C + 32);
  // 0xD7 is the multiplication sign; 0xDF, the sharp s, is beyond the range and stays as it is.
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return char16_t(C + 32);
  return C;
}

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S1, CHAR16 *S2) {
  // Null sorts before any string, and two nulls are equal.
  if (S1 == nullptr || S2 == nullptr) return S1 == S2 ? 0 : (S1 == nullptr ? -1 : 1);
  // Testing the end of S1 is enough: if S2 ends first, its zero differs from the character in S1
  // and stops the loop.
  while (*S1 != 0 && FoldUpper(*S1) == FoldUpper(*S2)) {
    S1++;
    S2++;
  }
  // Only the sign matters to callers. "ab" against "ABC" stops at the third place and gives 0 -
  // 67, so the shorter string sorts first.
  return INTN(FoldUpper(*S1)) - INTN(FoldUpper(*S2));
}

// '*' any run, '?' one character, '[abc]' / '[a-z]' a set; case-insensitive.
bool Match(const CHAR16 *S, const CHAR16 *P, int Depth) {
  // Depth grows by one per '*', which bounds the recursion; a match that has to pass more than 64
  // of them fails.
  if (Depth > 64) return false;
  for (;; S++, P++) {
    switch (*P) {
      case 0:
        return *S == 0;
      case u'*':
        // Tries the rest of the pattern at each remaining position, the terminator included, so a
        // trailing '*' matches nothing as well. For "ab.efi" and "*.efi" it fails at a and b and
        // succeeds at the dot.
        for (const CHAR16 *T = S;; T++) {
          if (Match(T, P + 1, Depth + 1)) return true;
          if (*T == 0) return false;
        }
      case u'?':
        if (*S == 0) return false;
        break;
      case u'[': {
        if (*S == 0) return false;
        bool Found = false;
        P++;
        // The last single character of the set, which may turn out to start a range; 0 when there
        // is none.
        char16_t Prev = 0;
        while (*P != 0 && *P != u']') {
          // A '-' makes a range only between two characters; first or last in the set it stands
          // for itself. For 'B' against "[a-c]", 'a' is noted in Prev, then B lies between A and
          // C.
          if (*P == u'-' && Prev != 0 && P[1] != 0 && P[1] != u']') {
            if (FoldUpper(*S) >= FoldUpper(Prev) && FoldUpper(*S) <= FoldUpper(P[1])) Found = true;
            P += 2;
            // The end of one range cannot start another: in "[a-c-e]" the second '-' is an
            // ordinary character.
            Prev = 0;
            continue;
          }
          if (FoldUpper(*P) == FoldUpper(*S)) Found = true;
          Prev = *P;
          P++;
        }
        // A set without its closing bracket matches nothing. Otherwise P rests on the bracket and
        // the outer loop steps past it.
        if (*P == 0 || !Found) return false;
        break;
      }
      default:
        // Also stops at the end of the string, since *P is not zero here, so S does not run past
        // its terminator.
        if (FoldUpper(*S) != FoldUpper(*P)) return false;
    }
  }
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  if (String == nullptr || Pattern == nullptr) return FALSE;
  return Match(String, Pattern, 0);
}
VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S) {
  // Changes the string in place; a null string is ignored.
  for (; S != nullptr && *S != 0; S++) *S = FoldLower(*S);
}
VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *S) {
  for (; S != nullptr && *S != 0; S++) *S = FoldUpper(*S);
}
VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat, CHAR16 *String) {
  if (String == nullptr) return;
  UINTN I = 0;
  // Ends at FatSize or at a zero byte, so String needs room for up to FatSize + 1 characters.
  // Going through uint8_t keeps byte 0xE9 as 0x00E9 where a signed char would give 0xFFE9.
  for (; Fat != nullptr && I < FatSize && Fat[I] != 0; I++) String[I] = char16_t(uint8_t(Fat[I]));
  String[I] = 0;
}
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize, CHAR8 *Fat) {
  static const char16_t Invalid[] = u"\"*+,/:;<=>?[\\]|";
  BOOLEAN Substituted = FALSE;
  UINTN Out = 0;
  // Out counts the bytes written, so skipped characters take no room: "a b.c+" with FatSize 8
  // gives "ABC_" and TRUE. No terminator is added, and bytes of Fat past the result keep their old
  // values.
  for (UINTN I = 0; String != nullptr && Fat != nullptr && Out < FatSize && String[I] != 0; I++) {
    char16_t C = FoldUpper(String[I]);
    if (C == u'.' || C == u' ') continue;  // not part of a FAT short name
    // Only printable ASCII is kept, so accented letters become '_' even after folding.
    bool Bad = C < 0x20 || C > 0x7E;
    for (const char16_t *B = Invalid; *B != 0 && !Bad; B++) Bad = C == *B;
    Fat[Out++] = Bad ? '_' : char(C);
    Substituted |= Bad;
  }
  return Substituted;
}

// An array rather than a literal because the protocol's field is not const.
char mLanguages[] = "en";
EFI_UNICODE_COLLATION_PROTOCOL mCollation = {StriColl, MetaiMatch, StrLwr, StrUpr, FatToStr, StrToFat, mLanguages};

}  // namespace

void InstallShell(Platform &P, EFI_HANDLE Image, const std::vector<std::u16string> &Words, const ShellOptions &Options) {
  // Clears everything from an earlier run, mappings, counters and legacy arguments included.
  mShell = ShellState{};
  mShell.Argv.Set(Words);
  mShell.Parameters = {};
  // Taken after Set, which rebuilds the pointer list and may move it.
  mShell.Parameters.Argv = mShell.Argv.Pointers.data();
  mShell.Parameters.Argc = Words.size();
  EFI_HANDLE ShellHandle = nullptr;
  P.BootServices()->InstallProtocolInterface(&ShellHandle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &mShellProtocol);
  // The protocol gets a handle of its own in any case; this adds it to the image's handle, for
  // programs that look there.
  if (Options.ShellOnImage) {
    P.BootServices()->InstallProtocolInterface(&Image, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE, &mShellProtocol);
  }
  if (Options.Parameters) {
    P.BootServices()->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid, EFI_NATIVE_INTERFACE, &mShell.Parameters);
  }
}

// Replaces an entry of exactly the same spelling. "FS0" and "fs0" are separate entries, and a
// lookup then finds "FS0", which sorts first.
void ShellMap(const std::u16string &Name, EFI_HANDLE Volume) { mShell.Maps[Name] = Volume; }
// Relative paths are resolved against this text, so it has to start with a volume name, as in
// "fs0:\dir".
void ShellSetCurrentDirectory(const std::u16string &Directory) { mShell.CurrentDirectory = Directory; }
bool ShellPageBreak() { return mShell.PageBreak; }
unsigned ShellPageBreakEnables() { return mShell.Enables; }
unsigned ShellPageBreakDisables() { return mShell.Disables; }

// Call this after InstallShell, whose reset would empty the arguments and the interface set here.
void InstallLegacyShell(Platform &P, EFI_HANDLE Image, const std::vector<std::u16string> &Words, bool EnvironmentOnImage, bool VersionOne) {
  mShell.LegacyArgv.Set(Words);
  mShell.Interface = {};
  mShell.Interface.ImageHandle = Image;
  mShell.Interface.Argv = mShell.LegacyArgv.Pointers.data();
  mShell.Interface.Argc = Words.size();
  // Assigned both ways on each call because the table is shared and keeps its value from the last
  // one.
  mLegacyEnvironment.SESGuid = VersionOne ? EFI_GUID{} : gEfiShellEnvironment2ExtGuid;
  // A null handle makes the boot services create a new one for the environment; the interface with
  // the arguments goes on the image either way.
  EFI_HANDLE EnvironmentHandle = EnvironmentOnImage ? Image : nullptr;
  P.BootServices()->InstallProtocolInterface(&EnvironmentHandle, &gEfiShellEnvironment2Guid, EFI_NATIVE_INTERFACE, &mLegacyEnvironment);
  P.BootServices()->InstallProtocolInterface(&Image, &gEfiShellInterfaceGuid, EFI_NATIVE_INTERFACE, &mShell.Interface);
}

EFI_HANDLE InstallUnicodeCollation(Platform &P) {
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallProtocolInterface(&Handle, &gEfiUnicodeCollation2ProtocolGuid, EFI_NATIVE_INTERFACE, &mCollation);
  return Handle;
}

}  // namespace host

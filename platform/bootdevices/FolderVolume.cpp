// Simple file system over a host folder.
#include "platform/bootdevices/FolderVolume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace host {
namespace {

// Maps the UEFI file protocol onto POSIX calls against a host folder. OpenVolume hands out a root
// File; FileOpen turns a name relative to an open File into host path components with Resolve,
// checks with Confined where links lead, creates the item if asked and has NewFile build the new
// File. The callbacks cast the interface back to its File, whose Volume supplies root and options.
// A File lives until FileClose or FileDelete, while Volumes stay in mVolumes because handles point
// into them.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Fs;  // first: the interface is the record
  fs::path Root;                       // canonical
  FolderVolumeOptions Options;
  // Raised by NewFile and lowered by FileClose, so handles that a client forgot to close show up
  // here.
  size_t OpenFiles = 0;
};

// One open handle. NewFile allocates it and FileClose deletes it, so the interface pointer is dead
// after a close or delete.
struct File {
  EFI_FILE_PROTOCOL Protocol;  // first: the interface is the record
  Volume *Vol = nullptr;
  // Spelled as on the host where Resolve found the name; empty for the root itself.
  std::vector<std::string> Components;  // below the root
  bool Directory = false;
  bool Writable = false;
  // Stays -1 for directories, which are listed by path.
  int Fd = -1;
  // A byte offset for files, but an index into Entries for directories.
  uint64_t Position = 0;
  std::vector<std::string> Entries;  // directory listing, read in order
};

std::vector<std::unique_ptr<Volume>> mVolumes;
// Each path sits in its own heap vector, so the bytes handed to the boot services do not move when
// this list grows.
std::vector<std::unique_ptr<std::vector<uint8_t>>> mDevicePaths;  // of the volumes' handles

File *AsFile(EFI_FILE_PROTOCOL *This) { return reinterpret_cast<File *>(This); }

// Folds ASCII only; bytes of other UTF-8 characters pass unchanged, so those letters must match
// exactly.
std::string Lower(std::string S) {
  for (auto &C : S)
    if (C >= 'A' && C <= 'Z') C = char(C - 'A' + 'a');
  return S;
}

fs::path HostPath(const Volume *V, const std::vector<std::string> &Components) {
  fs::path P = V->Root;
  for (auto &C : Components) P /= C;
  return P;
}

// Inside the volume's folder once links are followed.
bool Confined(const Volume *V, const fs::path &P) {
  std::error_code Ec;
  // The weak form accepts a path whose last parts do not exist yet: it resolves the existing part
  // and normalizes the rest.
  fs::path Real = fs::weakly_canonical(P, Ec);
  if (Ec) return false;
  // Works by whole components: with root /srv/vol, /srv/vol/a gives "a" and passes, the root gives
  // "." and passes, and /srv/vol2 gives "../vol2" and is refused.
  auto Rel = Real.lexically_relative(V->Root);
  return !Rel.empty() && *Rel.begin() != "..";
}

// Resolves Name against Base: '\' and '/' separate, "." stays, ".." goes
// up (never above the root); each component is looked up exactly first,
// then without regard to case. false when the name leaves the volume.
bool Resolve(const Volume *V, std::vector<std::string> Base, const std::u16string &Name, std::vector<std::string> &Out) {
  // A leading separator restarts at the volume's root. Base is a private copy, so the caller's
  // list stays as it was.
  if (!Name.empty() && (Name[0] == u'\\' || Name[0] == u'/')) Base.clear();
  std::string Utf8 = ToUtf8(Name);
  size_t Pos = 0;
  // Pos ends at size + 1, after the last part was handled. From the root, "\dir\.\..\file" pushes
  // dir, skips ".", pops dir and pushes file. An empty name leaves Base unchanged and so means the
  // directory itself.
  while (Pos <= Utf8.size()) {
    size_t End = Utf8.find_first_of("\\/", Pos);
    if (End == std::string::npos) End = Utf8.size();
    std::string Part = Utf8.substr(Pos, End - Pos);
    Pos = End + 1;
    // Doubled and trailing separators produce empty parts.
    if (Part.empty() || Part == ".") continue;
    if (Part == "..") {
      if (Base.empty()) return false;
      Base.pop_back();
      continue;
    }
    if (Part.find('\0') != std::string::npos) return false;
    fs::path Dir = HostPath(V, Base);
    std::error_code Ec;
    // Looking for the exact name first keeps "A" and "a" apart on a case-sensitive host. Failing
    // that, the first entry equal without case is taken, in whatever order the host lists them. A
    // name not found at all stays as typed, which lets FileOpen create it.
    if (!fs::exists(Dir / Part, Ec)) {
      for (auto &Entry : fs::directory_iterator(Dir, Ec)) {
        std::string N = Entry.path().filename().string();
        if (Lower(N) == Lower(Part)) {
          Part = N;
          break;
        }
      }
    }
    Base.push_back(Part);
  }
  Out = Base;
  return true;
}

// The fields are in UTC. The C library counts years from 1900 and months from 0, so tm_year 124
// and tm_mon 0 become 2024 and 1.
EFI_TIME ToEfiTime(time_t T) {
  struct tm Tm {};
  gmtime_r(&T, &Tm);
  EFI_TIME E{};
  E.Year = uint16_t(Tm.tm_year + 1900);
  E.Month = uint8_t(Tm.tm_mon + 1);
  E.Day = uint8_t(Tm.tm_mday);
  E.Hour = uint8_t(Tm.tm_hour);
  E.Minute = uint8_t(Tm.tm_min);
  E.Second = uint8_t(Tm.tm_sec);
  E.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return E;
}

// Builds an EFI_FILE_INFO with the name right behind its fixed part. An empty result means that
// stat failed, for example on a link without a target.
std::vector<uint8_t> FileInfoFor(const fs::path &P, const std::string &Name, bool ReadOnlyVolume) {
  struct stat St {};
  if (stat(P.c_str(), &St) != 0) return {};
  std::u16string N = ToUtf16(Name);
  // One extra character holds the terminator: the name "ab" adds 6 bytes to the fixed size.
  std::vector<uint8_t> Buffer(SIZE_OF_EFI_FILE_INFO + (N.size() + 1) * sizeof(char16_t));
  auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer.data());
  Info->Size = Buffer.size();
  bool Dir = S_ISDIR(St.st_mode);
  Info->FileSize = Dir ? 0 : uint64_t(St.st_size);
  // st_blocks counts units of 512 bytes whatever the host's block size, so a sparse file can have
  // a PhysicalSize below its FileSize.
  Info->PhysicalSize = Dir ? 0 : uint64_t(St.st_blocks) * 512;
  Info->CreateTime = ToEfiTime(St.st_ctime);
  Info->LastAccessTime = ToEfiTime(St.st_atime);
  Info->ModificationTime = ToEfiTime(St.st_mtime);
  // Read-only is reported either for the whole volume or when this process may not write the item.
  Info->Attribute = (Dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) | (ReadOnlyVolume || access(P.c_str(), W_OK) != 0 ? EFI_FILE_READ_ONLY : 0);
  std::memcpy(reinterpret_cast<uint8_t *>(Info) + SIZE_OF_EFI_FILE_INFO, N.c_str(), (N.size() + 1) * sizeof(char16_t));
  return Buffer;
}

// Shared by the calls that return a record whole or not at all.
EFI_STATUS CopyOut(const std::vector<uint8_t> &Data, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Tested before Buffer, so a call with size 0 and a null buffer learns the size needed.
  if (*BufferSize < Data.size()) {
    *BufferSize = Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Data.data(), Data.size());
  *BufferSize = Data.size();
  return EFI_SUCCESS;
}

// Declared early because FileOpen calls it, while its function table names FileOpen.
EFI_FILE_PROTOCOL *NewFile(Volume *V, const std::vector<std::string> &Components, bool Dir, bool Writable, int Fd);

EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes) {
  if (This == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  Volume *V = F->Vol;
  // These three combinations are the accepted modes; creating needs read and write as well.
  if (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE) &&
      OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if ((Attributes & ~EFI_FILE_VALID_ATTR) != 0) return EFI_INVALID_PARAMETER;
  bool Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  if (Write && V->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  std::vector<std::string> Base = F->Components;
  // A handle to a file can serve as the starting point too; names then count from its folder:
  // {"a", "b.txt"} becomes {"a"}.
  if (!F->Directory && !Base.empty()) Base.pop_back();
  std::vector<std::string> Target;
  if (!Resolve(V, Base, std::u16string(FileName), Target)) return EFI_NOT_FOUND;
  fs::path P = HostPath(V, Target);
  std::error_code Ec;
  // symlink_status looks at the link itself, so a link whose target is gone counts as existing and
  // does not reach the creation branch.
  bool Exists = fs::exists(fs::symlink_status(P, Ec)) || fs::exists(P, Ec);
  // Resolve only stops ".." in the name; links are caught here, before anything is opened.
  if (Exists && !Confined(V, P)) return EFI_ACCESS_DENIED;
  if (!Exists) {
    if ((OpenMode & EFI_FILE_MODE_CREATE) == 0) return EFI_NOT_FOUND;
    // A new item has no links of its own to follow, so the check falls on its parent, which must
    // already be a folder.
    if (!Confined(V, P.parent_path()) || !fs::is_directory(P.parent_path(), Ec)) return EFI_NOT_FOUND;
    // The directory attribute matters only for creation; an existing item is opened as what it is.
    if (Attributes & EFI_FILE_DIRECTORY) {
      if (!fs::create_directory(P, Ec)) return EFI_ACCESS_DENIED;
    } else {
      // O_EXCL makes this fail if something has appeared under the name since the check, a link
      // included. The descriptor is closed again because the shared code below opens new and
      // existing files alike.
      int Fd = ::open(P.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
      if (Fd < 0) return EFI_ACCESS_DENIED;
      ::close(Fd);
    }
  }
  bool Dir = fs::is_directory(P, Ec);
  int Fd = -1;
  if (!Dir) {
    Fd = ::open(P.c_str(), Write ? O_RDWR : O_RDONLY);
    if (Fd < 0) return Write ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
  }
  *NewHandle = NewFile(V, Target, Dir, Write, Fd);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  if (F->Fd >= 0) ::close(F->Fd);
  // Must come before the delete, since the volume is reached through the File.
  F->Vol->OpenFiles--;
  delete F;
  return EFI_SUCCESS;
}

// The handle is closed whether or not the removal works, so the caller must not use it again. The
// root and handles opened without write access are left in place and give the warning.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  bool Ok = F->Writable && !F->Components.empty();
  // The path is taken now because FileClose frees F.
  fs::path P = HostPath(F->Vol, F->Components);
  FileClose(This);
  std::error_code Ec;
  // Also false when the item is already gone or is a folder that still has entries.
  if (Ok) Ok = fs::remove(P, Ec);
  return Ok ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  if (F->Directory) {
    // Position 0 takes a fresh snapshot of the names, so a rewind shows later changes, while a
    // listing under way keeps its order. The iterator leaves out "." and "..".
    if (F->Position == 0) {
      F->Entries.clear();
      std::error_code Ec;
      for (auto &Entry : fs::directory_iterator(HostPath(F->Vol, F->Components), Ec)) F->Entries.push_back(Entry.path().filename().string());
    }
    // Success with size 0 marks the end of the listing.
    if (F->Position >= F->Entries.size()) {
      *BufferSize = 0;
      return EFI_SUCCESS;
    }
    const std::string &Name = F->Entries[F->Position];
    auto Info = FileInfoFor(HostPath(F->Vol, F->Components) / Name, Name, F->Vol->Options.ReadOnly);
    if (Info.empty()) return EFI_DEVICE_ERROR;
    EFI_STATUS Status = CopyOut(Info, BufferSize, Buffer);
    // Moves on only after a complete copy, so a caller told EFI_BUFFER_TOO_SMALL can retry and get
    // the same entry.
    if (Status == EFI_SUCCESS) F->Position++;
    return Status;
  }
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  struct stat St {};
  if (fstat(F->Fd, &St) != 0) return EFI_DEVICE_ERROR;
  // Exactly at the end is allowed and reads nothing: in a file of 100 bytes, position 100 returns
  // 0 bytes and 101 is an error.
  if (F->Position > uint64_t(St.st_size)) return EFI_DEVICE_ERROR;
  size_t Done = 0;
  while (Done < *BufferSize) {
    // pread takes its offset from Position and leaves the descriptor's own offset alone. One call
    // may return less than asked, hence the loop, and each request is capped at 1 GiB.
    ssize_t N = ::pread(F->Fd, static_cast<uint8_t *>(Buffer) + Done, std::min<size_t>(*BufferSize - Done, 1u << 30), off_t(F->Position + Done));
    // Position and BufferSize keep their old values on an error, even after earlier rounds have
    // filled part of the buffer.
    if (N < 0) return EFI_DEVICE_ERROR;
    if (N == 0) break;
    Done += size_t(N);
  }
  F->Position += Done;
  *BufferSize = Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  if (F->Directory) return EFI_UNSUPPORTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  size_t Done = 0;
  while (Done < *BufferSize) {
    ssize_t N = ::pwrite(F->Fd, static_cast<const uint8_t *>(Buffer) + Done, *BufferSize - Done, off_t(F->Position + Done));
    // A result of 0 is treated like an error, or the loop would not end. The bytes already written
    // are reported and Position moves past them.
    if (N <= 0) {
      *BufferSize = Done;
      F->Position += Done;
      return EFI_VOLUME_FULL;
    }
    Done += size_t(N);
  }
  F->Position += Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (This == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  if (AsFile(This)->Directory) return EFI_UNSUPPORTED;
  *Position = AsFile(This)->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  // Directories can only be rewound; the next read then lists the folder again.
  if (F->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Position = 0;
    return EFI_SUCCESS;
  }
  // All ones asks for the end of the file, taken as its size at this moment.
  if (Position == ~UINT64(0)) {
    struct stat St {};
    if (fstat(F->Fd, &St) != 0) return EFI_DEVICE_ERROR;
    Position = uint64_t(St.st_size);
  }
  // A position beyond the end is accepted: a later read there fails, while a write extends the
  // file and the gap reads as zeros.
  F->Position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || Type == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  Volume *V = F->Vol;
  if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) == 0) {
    // The root has no component to name it, so its name is empty.
    auto Info = FileInfoFor(HostPath(V, F->Components), F->Components.empty() ? "" : F->Components.back(), V->Options.ReadOnly);
    if (Info.empty()) return EFI_DEVICE_ERROR;
    return CopyOut(Info, BufferSize, Buffer);
  }
  if (std::memcmp(Type, &gEfiFileSystemInfoGuid, sizeof(EFI_GUID)) == 0) {
    struct statvfs Sv {};
    // The figures describe the host file system that holds the folder, not the folder's own
    // contents.
    if (statvfs(V->Root.c_str(), &Sv) != 0) return EFI_DEVICE_ERROR;
    const std::u16string &Label = V->Options.Label;
    std::vector<uint8_t> Data(SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(char16_t));
    auto *Info = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Data.data());
    Info->Size = Data.size();
    Info->ReadOnly = V->Options.ReadOnly;
    // f_blocks and f_bavail count units of f_frsize: 1000 blocks of 4096 bytes make 4,096,000.
    Info->VolumeSize = uint64_t(Sv.f_blocks) * Sv.f_frsize;
    Info->FreeSpace = uint64_t(Sv.f_bavail) * Sv.f_frsize;
    Info->BlockSize = 512;
    std::memcpy(Data.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.c_str(), (Label.size() + 1) * sizeof(char16_t));
    return CopyOut(Data, BufferSize, Buffer);
  }
  if (std::memcmp(Type, &gEfiFileSystemVolumeLabelInfoIdGuid, sizeof(EFI_GUID)) == 0) {
    const std::u16string &Label = V->Options.Label;
    std::vector<uint8_t> Data((Label.size() + 1) * sizeof(char16_t));
    std::memcpy(Data.data(), Label.c_str(), Data.size());
    return CopyOut(Data, BufferSize, Buffer);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr || Type == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  if (F->Vol->Options.ReadOnly) return EFI_WRITE_PROTECTED;
  if (std::memcmp(Type, &gEfiFileInfoGuid, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
  // The smallest valid record is the fixed part plus the terminator of an empty name.
  if (BufferSize < SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16)) return EFI_BAD_BUFFER_SIZE;
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  if (F->Directory) return EFI_SUCCESS;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  // Cuts the file or extends it with zeros. Position is not adjusted, so after a cut below it the
  // next read fails until the caller seeks.
  if (::ftruncate(F->Fd, off_t(Info->FileSize)) != 0) return EFI_VOLUME_FULL;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  File *F = AsFile(This);
  if (F->Fd >= 0 && F->Writable) ::fsync(F->Fd);
  return EFI_SUCCESS;
}

// The token forms complete at once.
EFI_STATUS Complete(EFI_FILE_IO_TOKEN *Token, EFI_STATUS Status) {
  // The result is stored before the event is signalled, so whoever the event wakes finds it in the
  // token. The call itself returns success even when the operation failed; callers must look at
  // Token->Status.
  Token->Status = Status;
  if (Token->Event != nullptr) Platform::Current()->BootServices()->SignalEvent(Token->Event);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes,
                             EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileOpen(This, NewHandle, FileName, OpenMode, Attributes));
}
EFI_STATUS EFIAPI FileReadEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  // BufferSize in the token is request and result at once; FileRead has updated it before Complete
  // runs.
  return Complete(Token, FileRead(This, &Token->BufferSize, Token->Buffer));
}
EFI_STATUS EFIAPI FileWriteEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileWrite(This, &Token->BufferSize, Token->Buffer));
}
EFI_STATUS EFIAPI FileFlushEx(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token) {
  if (Token == nullptr) return EFI_INVALID_PARAMETER;
  return Complete(Token, FileFlush(This));
}

EFI_FILE_PROTOCOL *NewFile(Volume *V, const std::vector<std::string> &Components, bool Dir, bool Writable, int Fd) {
  auto *F = new File;
  // Filled by position, so the order must follow the fields of EFI_FILE_PROTOCOL.
  F->Protocol = {EFI_FILE_PROTOCOL_REVISION2, FileOpen,    FileClose,   FileDelete, FileRead,   FileWrite,  FileGetPosition, FileSetPosition,
                 FileGetInfo,                 FileSetInfo, FileFlush,   FileOpenEx, FileReadEx, FileWriteEx, FileFlushEx};
  F->Vol = V;
  F->Components = Components;
  F->Directory = Dir;
  F->Writable = Writable;
  F->Fd = Fd;
  V->OpenFiles++;
  return &F->Protocol;
}

EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  auto *V = reinterpret_cast<Volume *>(This);
  std::error_code Ec;
  // Checked on each call, so a folder removed after the volume was installed shows up as missing
  // media.
  if (!fs::is_directory(V->Root, Ec)) return EFI_NO_MEDIA;
  *Root = NewFile(V, {}, true, !V->Options.ReadOnly, -1);
  return EFI_SUCCESS;
}

}  // namespace

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *CreateFolderFileSystem(const std::string &Directory, const FolderVolumeOptions &Options) {
  auto V = std::make_unique<Volume>();
  V->Fs = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  std::error_code Ec;
  // Confined compares resolved paths with Root, so Root must be resolved too. If /data links to
  // /srv/data, a file resolves to /srv/data/x and would seem to lie outside an unresolved /data.
  V->Root = fs::weakly_canonical(fs::path(Directory), Ec);
  V->Options = Options;
  mVolumes.push_back(std::move(V));
  return &mVolumes.back()->Fs;
}

size_t FolderFileSystemOpenFiles(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem) {
  return FileSystem == nullptr ? 0 : reinterpret_cast<Volume *>(FileSystem)->OpenFiles;
}

EFI_HANDLE AddFolderVolumeAt(Platform &P, const std::string &Directory, const std::vector<uint8_t> &DevicePath, const FolderVolumeOptions &Options) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = CreateFolderFileSystem(Directory, Options);
  // The device path lives with the volume.
  mDevicePaths.push_back(std::make_unique<std::vector<uint8_t>>(DevicePath));
  // Points at the stored copy; the caller's DevicePath may be a temporary, as in AddFolderVolume.
  std::vector<uint8_t> *Path = mDevicePaths.back().get();
  EFI_HANDLE Handle = nullptr;
  P.BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiSimpleFileSystemProtocolGuid, Fs, &gEfiDevicePathProtocolGuid, Path->data(), nullptr);
  return Handle;
}

EFI_HANDLE AddFolderVolume(Platform &P, const std::string &Directory, const EFI_GUID &VendorGuid, const FolderVolumeOptions &Options) {
  // Length 20 covers the 4-byte header and the 16-byte GUID appended next.
  std::vector<uint8_t> Path = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&VendorGuid);
  Path.insert(Path.end(), G, G + sizeof(EFI_GUID));
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return AddFolderVolumeAt(P, Directory, Path, Options);
}

}  // namespace host

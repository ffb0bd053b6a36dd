// Images: registered entry points and shared objects loaded on their own
// (dlopen), each with its handle, loaded image protocol and table slot;
// StartImage/Exit (setjmp/longjmp), UnloadImage with its leak checks, and
// the harness jump point.
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

// Carries the load address into the dl_iterate_phdr callback and the measured size back out; Size
// stays 0 if no object matches.
struct FindObject {
  uintptr_t Base;
  uintptr_t Size;
};

// The extent is the highest end of a PT_LOAD segment, taken relative to the load address. p_memsz
// is used so that zero-initialised data counts too: segments at 0x0 with 0x1200 bytes and at
// 0x3000 with 0x500 give 0x3500. Returning 0 continues the iteration, 1 ends it.
int FindExtent(struct dl_phdr_info *Info, size_t, void *Data) {
  auto *F = static_cast<FindObject *>(Data);
  if (Info->dlpi_addr != F->Base) return 0;
  uintptr_t End = 0;
  for (int K = 0; K < Info->dlpi_phnum; K++) {
    const auto &Ph = Info->dlpi_phdr[K];
    if (Ph.p_type == PT_LOAD && Ph.p_vaddr + Ph.p_memsz > End) End = Ph.p_vaddr + Ph.p_memsz;
  }
  F->Size = End;
  return 1;
}

// Drops the directory and everything from the last ".so" on: "lib/Foo.so.1" gives "Foo". A file
// named just ".so" keeps its name, since cutting at position 0 would leave nothing.
std::string BaseName(const std::string &Path) {
  size_t Slash = Path.find_last_of('/');
  std::string N = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  size_t Dot = N.rfind(".so");
  if (Dot != std::string::npos && Dot > 0) N = N.substr(0, Dot);
  return N;
}

}  // namespace

ImageRec *Platform::Impl::FindImage(EFI_HANDLE Handle) {
  auto It = Images.find(Handle);
  return It == Images.end() ? nullptr : It->second.get();
}

// DestroyImage leaves ImageNames alone, so reports written after an unload can still name the
// image.
std::string Platform::Impl::ImageName(EFI_HANDLE Image) const {
  auto It = ImageNames.find(Image);
  if (It != ImageNames.end()) return It->second;
  return Image == nullptr ? std::string("nobody") : Hex(uintptr_t(Image));
}

// The loaded image protocol points into the record's own buffers (FilePath, RawOptions), so they
// must not be resized without updating it. The record lives on the heap, and moving its unique_ptr
// into Images does not change those addresses.
ImageRec *Platform::Impl::NewImage(const std::string &Name, EFI_IMAGE_ENTRY_POINT Entry,
                                   const std::u16string &Options, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                   EFI_HANDLE Device, EFI_HANDLE Parent, bool Core) {
  auto R = std::make_unique<ImageRec>();
  R->Name = Name;
  R->Entry = Entry;
  R->Core = Core;
  R->Options = Options;
  if (!Options.empty()) {
    auto *B = reinterpret_cast<const uint8_t *>(Options.c_str());
    // The terminating null is copied as well and counts in LoadOptionsSize: u"ab" becomes 6 bytes.
    R->RawOptions.assign(B, B + (Options.size() + 1) * sizeof(char16_t));
  }
  // A size of 0 means there is no path to copy, and the protocol's FilePath then stays null.
  if (size_t Size = DevicePathSize(FilePath)) {
    auto *B = reinterpret_cast<const uint8_t *>(FilePath);
    R->FilePath.assign(B, B + Size);
  }
  // Slot 0 belongs to the core image; other images get a table slot of their own, given back by
  // DestroyImage.
  R->Slot = Core ? 0 : NewSlot(nullptr);
  EFI_LOADED_IMAGE_PROTOCOL &L = R->Loaded;
  L.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  L.ParentHandle = Parent;
  L.SystemTable = &Slots[R->Slot].St;
  L.DeviceHandle = Device;
  L.FilePath = R->FilePath.empty() ? nullptr : reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(R->FilePath.data());
  L.LoadOptionsSize = UINT32(R->RawOptions.size());
  L.LoadOptions = R->RawOptions.empty() ? nullptr : R->RawOptions.data();
  L.ImageCodeType = Core ? EfiBootServicesCode : EfiLoaderCode;
  L.ImageDataType = Core ? EfiBootServicesData : EfiLoaderData;
  L.Unload = nullptr;
  // The null handle makes the first install create one; the device path protocol then joins it on
  // the same handle.
  EFI_HANDLE H = nullptr;
  InstallProtocol(&H, &gEfiLoadedImageProtocolGuid, &R->Loaded);
  if (L.FilePath != nullptr) InstallProtocol(&H, &gEfiLoadedImageDevicePathProtocolGuid, L.FilePath);
  R->Handle = H;
  // The slot can be tied to its image only now, because the handle does not exist until the
  // install above.
  if (R->Slot != 0) Slots[R->Slot].Image = H;
  ImageNames[H] = Name;
  ImageRec *Raw = R.get();
  Images[H] = std::move(R);
  return Raw;
}

namespace {

// A private copy of a file in memory, so that the dynamic loader sees a
// new object (with its own globals) and not the one already loaded.
int CopyToMemory(const std::string &Path, const void *Bytes = nullptr, size_t Size = 0) {
  std::string Data;
  // Without a buffer the bytes come from the file. Data must outlive the write loop, since Bytes
  // then points into it.
  if (Bytes == nullptr) {
    std::ifstream In(Path, std::ios::binary);
    if (!In) return -1;
    Data.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
    Bytes = Data.data();
    Size = Data.size();
  }
  int Fd = memfd_create("image", MFD_CLOEXEC);
  if (Fd < 0) return -1;
  auto *B = static_cast<const uint8_t *>(Bytes);
  size_t Off = 0;
  // write may take fewer bytes than asked, so the loop resumes at Off until the whole image is in
  // the descriptor.
  while (Off < Size) {
    ssize_t N = write(Fd, B + Off, Size - Off);
    if (N <= 0) {
      close(Fd);
      return -1;
    }
    Off += size_t(N);
  }
  return Fd;
}

}  // namespace

// A negative Fd means load from Path. Otherwise this method owns the descriptor: it closes it on
// failure and hands it to the record on success, where DestroyImage closes it. Failures return
// null with the reason in LastImageError.
ImageRec *Platform::Impl::OpenSharedObject(const std::string &Path, const std::u16string &Options,
                                           EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_HANDLE Device, EFI_HANDLE Parent,
                                           int Fd) {
  struct stat St {};
  if (Fd < 0 && stat(Path.c_str(), &St) != 0) {
    LastImageError = "cannot load " + Path + ": no such file";
    return nullptr;
  }
  if (Fd < 0) {
    // The dynamic loader recognises an object by device and inode, so another path to a loaded
    // file would also yield the existing object with its used globals. A match here switches to a
    // copy in memory.
    for (auto &[H, R] : Images)
      if (R->Dl != nullptr && R->FileDev == St.st_dev && R->FileIno == St.st_ino) {
        Fd = CopyToMemory(Path);
        if (Fd < 0) {
          LastImageError = "cannot copy " + Path + " for a second load";
          return nullptr;
        }
        break;
      }
  }
  // The descriptor stays open while the image is loaded: its /proc name is
  // then never reused for another object.
  std::string Open = Fd < 0 ? Path : "/proc/self/fd/" + std::to_string(Fd);
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a run. RTLD_LOCAL keeps
  // one image's symbols out of the lookup for others.
  void *Dl = dlopen(Open.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (Dl == nullptr) {
    const char *E = dlerror();
    LastImageError = "cannot load " + Path + ": " + (E != nullptr ? E : "unknown error");
    if (Fd >= 0) close(Fd);
    return nullptr;
  }
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(Dl, "EfiMain"));
  if (Entry == nullptr) {
    LastImageError = Path + " has no EfiMain entry point";
    dlclose(Dl);
    if (Fd >= 0) close(Fd);
    return nullptr;
  }
  // The record is made only after the object and its entry point are known to be good, so the
  // failure paths above have no handle or slot to take back.
  ImageRec *R = NewImage(BaseName(Path), Entry, Options, FilePath, Device, Parent, false);
  R->Dl = Dl;
  R->Fd = Fd;
  R->FileDev = St.st_dev;
  R->FileIno = St.st_ino;
  Dl_info Info{};
  // The object is located through its entry point. DestroyImage uses the resulting range to find
  // interfaces that lie inside the image.
  if (dladdr(reinterpret_cast<void *>(Entry), &Info) != 0) {
    FindObject F{reinterpret_cast<uintptr_t>(Info.dli_fbase), 0};
    dl_iterate_phdr(FindExtent, &F);
    R->Base = F.Base;
    R->Size = F.Size;
    R->Loaded.ImageBase = Info.dli_fbase;
    R->Loaded.ImageSize = F.Size;
  }
  return R;
}

// An image can be started once; Started is never reset here. Control comes back either by a return
// from the entry point or by the longjmp in Exit, and both ways share the cleanup at the end.
EFI_STATUS Platform::Impl::StartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
  ImageRec *R = FindImage(Image);
  if (R == nullptr || R->Core || R->Started || R->Entry == nullptr) return EFI_INVALID_PARAMETER;
  R->Started = true;
  R->Running = true;
  R->ExitData = nullptr;
  R->ExitDataSize = 0;
  RunningImages.push_back(R);
  // These values are read after a longjmp, so they are fixed before setjmp and not changed
  // afterwards. The jump skips whatever would have restored the caller slot on a normal return.
  const size_t SavedSlot = gCallerSlot;
  const EFI_TPL SavedTpl = Tpl;
  const size_t Depth = RunningImages.size() - 1;
  EFI_STATUS Status;
  // setjmp gives 0 on the direct pass and 1 when Exit jumps back.
  if (setjmp(R->ExitJump) == 0) {
    Status = R->Entry(Image, &Slots[R->Slot].St);
  } else {
    // Back from Exit: the frames in between had nothing to unwind.
    gCallerSlot = SavedSlot;
    Status = R->ExitStatus;
    // The violation is recorded before the level is put back, so that the text shows the TPL at
    // which Exit was called.
    if (Tpl != SavedTpl) {
      Self->RecordViolation("image " + R->Name + " called Exit at TPL " + std::to_string(Tpl));
      Tpl = SavedTpl;
    }
  }
  // Depth is this image's own index: with two images already running it is 2, and cutting the list
  // to 2 removes this image and anything above it.
  for (size_t K = Depth; K < RunningImages.size(); K++) RunningImages[K]->Running = false;
  RunningImages.resize(Depth);
  if (ExitDataSize != nullptr) *ExitDataSize = R->ExitDataSize;
  if (ExitData != nullptr) *ExitData = R->ExitData;
  return Status;
}

// Does not return for a running image. An image that was never started is simply destroyed, and a
// started one must be the innermost running image, since a jump past another image's StartImage
// would leave that one unfinished.
EFI_STATUS Platform::Impl::Exit(EFI_HANDLE Image, EFI_STATUS Status, UINTN DataSize, CHAR16 *Data) {
  ImageRec *R = FindImage(Image);
  if (R == nullptr || R->Core) return EFI_INVALID_PARAMETER;
  if (!R->Started) {
    DestroyImage(R);
    return EFI_SUCCESS;
  }
  if (RunningImages.empty() || RunningImages.back() != R) return EFI_INVALID_PARAMETER;
  R->ExitStatus = Status;
  // Without data the size is forced to 0, so StartImage never reports a length for a null pointer.
  R->ExitDataSize = Data != nullptr ? DataSize : 0;
  R->ExitData = Data;
  std::longjmp(R->ExitJump, 1);
}

// An image that never ran can go at once. A started one needs an Unload handler, and an error from
// that handler keeps the image loaded.
EFI_STATUS Platform::Impl::UnloadImage(EFI_HANDLE Image) {
  ImageRec *R = FindImage(Image);
  if (R == nullptr || R->Core || R->Running) return EFI_INVALID_PARAMETER;
  if (R->Started) {
    if (R->Loaded.Unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS S = R->Loaded.Unload(Image);
    if (EFI_ERROR(S)) return S;
    // The handler may have removed the image itself, which would leave R dangling, so the handle
    // is looked up again.
    R = FindImage(Image);
    if (R == nullptr) return EFI_SUCCESS;
  }
  DestroyImage(R);
  return EFI_SUCCESS;
}

// Takes an image away, checking that it left nothing behind that could
// still call into it: open events, installed interfaces inside its code or
// data, pool it still owns.
void Platform::Impl::DestroyImage(ImageRec *R) {
  // Copied because Images.erase below frees the record that R points to.
  EFI_HANDLE H = R->Handle;
  std::string Name = R->Name;
  bool KeepCode = false;
  // Only an image that has run can have left events, interfaces or pool behind.
  if (R->Started) {
    CloseEventsOf(H, Name);
    if (R->Base != 0 && R->Size != 0) {
      for (auto &[Seq, Rec] : HandleOrder)
        for (auto &P : Rec->Protocols) {
          auto A = reinterpret_cast<uintptr_t>(P->Interface);
          // The image's own loaded image interface is exempt, as it is removed further down. The
          // range is half open: an address equal to Base + Size is outside.
          if (P->Interface != &R->Loaded && A >= R->Base && A < R->Base + R->Size) {
            Self->RecordViolation("image " + Name + " was unloaded with protocol " + GuidText(P->Guid) +
                                  " still installed on handle " + Hex(uintptr_t(Rec)));
            // The object stays mapped in this case, so the interface still installed does not
            // point into unmapped memory.
            KeepCode = true;
          }
        }
    }
    auto Leaks = Self->LeakReport(H);
    if (!Leaks.empty())
      Self->RecordViolation("image " + Name + " was unloaded with " + std::to_string(Leaks.size()) +
                            " pool allocation(s) outstanding, first " + Leaks.front());
  }
  CloseOpensBy(H);
  if (HandleRec *Rec = FindHandle(H)) {
    // Whatever else sits on the image handle stays; the image's own
    // protocols go.
    auto &L = Rec->Protocols;
    for (auto &P : L) P->Opens.clear();
    for (const EFI_GUID *G : {&gEfiLoadedImageProtocolGuid, &gEfiLoadedImageDevicePathProtocolGuid}) {
      for (auto &P : L)
        if (SameGuid(P->Guid, *G)) {
          UninstallProtocol(H, G, P->Interface);
          // The uninstall may change the list being walked, so the loop must not go on.
          break;
        }
    }
  }
  FreeSlot(R->Slot);
  // Taken out of the record before it is erased. If the code is kept, its descriptor stays open
  // too, which keeps the /proc name from being reused.
  void *Dl = KeepCode ? nullptr : R->Dl;
  int Fd = KeepCode ? -1 : R->Fd;
  Images.erase(H);
  if (Dl != nullptr) dlclose(Dl);
  if (Fd >= 0) close(Fd);
}

// A non-empty buffer wins over the path, which is then only recorded as the image's file path.
// Parent must be a known image, and *Image is null unless the load succeeds.
EFI_STATUS Platform::Impl::LoadImage(BOOLEAN, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, void *Source,
                                     UINTN SourceSize, EFI_HANDLE *Image) {
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  *Image = nullptr;
  if (FindImage(Parent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Path != nullptr && DevicePathSize(Path) == 0) return EFI_INVALID_PARAMETER;
  ImageRec *R = nullptr;
  if (Source != nullptr && SourceSize != 0) {
    auto *B = static_cast<const uint8_t *>(Source);
    if (SourceSize >= 2 && B[0] == 'M' && B[1] == 'Z') {
      LastImageError = "a PE32+ image cannot run on the host platform";
      return EFI_UNSUPPORTED;
    }
    // The literal is split because E is a hex digit and would otherwise become part of the \x7f
    // escape.
    if (SourceSize < 4 || std::memcmp(B, "\x7f" "ELF", 4) != 0) {
      LastImageError = "the image buffer is not a loadable image";
      return EFI_LOAD_ERROR;
    }
    int Fd = CopyToMemory("", Source, SourceSize);
    if (Fd < 0) return EFI_OUT_OF_RESOURCES;
    // The descriptor passes to OpenSharedObject here, so it is not closed in this method even on
    // failure.
    R = OpenSharedObject("image", u"", Path, nullptr, Parent, Fd);
  } else if (Path != nullptr) {
    // With no resolver set the name is empty, which gives the same not-found answer as an unknown
    // path.
    std::string File = ImagePathResolver ? ImagePathResolver(Path) : std::string();
    if (File.empty()) {
      LastImageError = "no image file for the device path";
      return EFI_NOT_FOUND;
    }
    R = OpenSharedObject(File, u"", Path, nullptr, Parent);
  } else {
    return EFI_NOT_FOUND;
  }
  if (R == nullptr) return EFI_LOAD_ERROR;
  *Image = R->Handle;
  return EFI_SUCCESS;
}

// ---- Boot services ----

namespace svc {

EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                            VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  HOST_ENTER("LoadImage");
  return I.LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
}

EFI_STATUS EFIAPI StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  HOST_ENTER("StartImage");
  return I.StartImage(ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData) {
  HOST_ENTER("Exit");
  return I.Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE ImageHandle) {
  HOST_ENTER("UnloadImage");
  return I.UnloadImage(ImageHandle);
}

}  // namespace svc

// ---- Platform ----

EFI_HANDLE Platform::RegisterImage(EFI_IMAGE_ENTRY_POINT Entry, const std::u16string &LoadOptions,
                                   EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_HANDLE DeviceHandle) {
  if (Entry == nullptr) return nullptr;
  std::string Name = "image" + std::to_string(I->Images.size());
  return I->NewImage(Name, Entry, LoadOptions, FilePath, DeviceHandle, I->CoreImage, false)->Handle;
}

EFI_HANDLE Platform::LoadImageFile(const std::string &Path, const std::u16string &LoadOptions,
                                   EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_HANDLE DeviceHandle) {
  ImageRec *R = I->OpenSharedObject(Path, LoadOptions, FilePath, DeviceHandle, I->CoreImage);
  return R == nullptr ? nullptr : R->Handle;
}

EFI_STATUS Platform::StartImage(EFI_HANDLE Image) { return I->StartImage(Image, nullptr, nullptr); }
EFI_STATUS Platform::UnloadImage(EFI_HANDLE Image) { return I->UnloadImage(Image); }
std::string Platform::LastImageError() const { return I->LastImageError; }
std::string Platform::ImageName(EFI_HANDLE Image) const { return I->ImageName(Image); }

// The pointer leads into the image's record and is valid only until the image is destroyed.
EFI_LOADED_IMAGE_PROTOCOL *Platform::LoadedImage(EFI_HANDLE Image) {
  ImageRec *R = I->FindImage(Image);
  return R == nullptr ? nullptr : &R->Loaded;
}

// Takes raw bytes and adds no terminator. Sizes above UINT32_MAX are refused because
// LoadOptionsSize has 32 bits. The assign may move the buffer, so pointer and size are both set
// again.
bool Platform::SetLoadOptions(EFI_HANDLE Image, const void *Data, size_t Size) {
  ImageRec *R = I->FindImage(Image);
  if (R == nullptr || Size > UINT32_MAX) return false;
  auto *B = static_cast<const uint8_t *>(Data);
  R->RawOptions.assign(B, B + Size);
  R->Loaded.LoadOptionsSize = UINT32(Size);
  R->Loaded.LoadOptions = R->RawOptions.empty() ? nullptr : R->RawOptions.data();
  return true;
}

void Platform::SetImagePathResolver(std::function<std::string(EFI_DEVICE_PATH_PROTOCOL *)> Resolver) {
  I->ImagePathResolver = std::move(Resolver);
}

// Returns true if the image left through JumpToHarness, false if StartImage returned by itself.
// The previous jump point is saved and put back on both paths, so calls can nest.
bool Platform::StartImageCatchingJump(EFI_HANDLE Image, EFI_STATUS &Status, uint64_t *JumpCode) {
  std::jmp_buf Here;
  std::jmp_buf *const Saved = I->HarnessJump;
  const size_t SavedSlot = gCallerSlot;
  const size_t Depth = I->RunningImages.size();
  if (setjmp(Here) == 0) {
    I->HarnessJump = &Here;
    Status = I->StartImage(Image, nullptr, nullptr);
    I->HarnessJump = Saved;
    return false;
  }
  // Here dies when this method returns, so HarnessJump must stop pointing at it first.
  I->HarnessJump = Saved;
  gCallerSlot = SavedSlot;
  // The jump skipped the cleanup in StartImage for this image and any it had started: with Depth 1
  // and two more running, the list shrinks from 3 to 1.
  for (size_t K = Depth; K < I->RunningImages.size(); K++) I->RunningImages[K]->Running = false;
  I->RunningImages.resize(Depth);
  Status = EFI_SUCCESS;
  if (JumpCode != nullptr) *JumpCode = I->HarnessJumpCode;
  return true;
}

bool Platform::JumpArmed() const { return I->HarnessJump != nullptr; }

void Platform::JumpToHarness(uint64_t Code) {
  if (I->HarnessJump == nullptr) {
    std::fprintf(stderr, "host platform: JumpToHarness with no jump point (use StartImageCatchingJump)\n");
    std::abort();
  }
  // longjmp carries only an int, so the 64-bit code travels through HarnessJumpCode.
  I->HarnessJumpCode = Code;
  std::longjmp(*I->HarnessJump, 1);
}

}  // namespace host

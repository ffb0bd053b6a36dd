// Loader 1: a file on a simple file system, named by the file-path node
// that follows the volume's handle.
#include "boot/files/FileLoader.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/SimpleFileSystem.h"

namespace {

// Reads a file from a simple file system volume into newly allocated pages. The support test asks
// for a file-path node right after the handle and for the file system protocol on that handle. The
// load then opens the protocol, copies the node's name, opens the file from the volume's root,
// learns its size, allocates pages and reads. The caller's address and size are written only after
// a complete read; on a failed read the pages are given back.
BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node != NULL && DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP;
}

// A terminated pool copy of the node's path name (the node's text need not
// be terminated within the node).
CHAR16 *CopyPathName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // An odd trailing byte is dropped and room for a NUL added: 9 bytes of text give 8 copied into a
  // zeroed 10-byte buffer.
  UINTN Bytes = DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH;
  auto *Name = static_cast<CHAR16 *>(AllocateZeroPool((Bytes & ~UINTN(1)) + sizeof(CHAR16)));
  if (Name != NULL) {
    CopyMem(Name, reinterpret_cast<const UINT8 *>(Node) + SIZE_OF_FILEPATH_DEVICE_PATH, Bytes & ~UINTN(1));
  }
  return Name;
}

// The file's size; a directory is not a file to load.
EFI_STATUS GetFileSize(EFI_FILE_PROTOCOL *File, UINT64 *FileSize) {
  // A query without a buffer must answer EFI_BUFFER_TOO_SMALL and set the size to allocate. Even a
  // success is refused here, since it would give no information to read.
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) {
    return EFI_DEVICE_ERROR;
  }
  auto *Info = static_cast<EFI_FILE_INFO *>(AllocateZeroPool(InfoSize));
  if (Info == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR(Status)) {
    *FileSize = Info->FileSize;
    if ((Info->Attribute & EFI_FILE_DIRECTORY) != 0) {
      Status = EFI_NOT_FOUND;
    }
  }
  FreePool(Info);
  return Status;
}

EFI_STATUS LoadFromVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, CHAR16 *PathName, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                          UINTN *ImageSize) {
  EFI_FILE_PROTOCOL *Root = NULL;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = NULL;
  Status = Root->Open(Root, &File, PathName, EFI_FILE_MODE_READ, 0);
  // The opened file stays usable without the root, so the root is closed at once, whether or not
  // the open succeeded.
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 FileSize = 0;
  Status = GetFileSize(File, &FileSize);
  // Matters where UINTN has 32 bits: a file of 4 GiB or more would be cut by the casts below.
  if (!EFI_ERROR(Status) && FileSize > ~UINTN(0)) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  // Work on a copy, so that a failed load leaves the caller's *Image as it was.
  EFI_PHYSICAL_ADDRESS Address = *Image;
  // A placement wants the file's head before the pages are chosen: it is
  // read, and the file rewound.
  UINT8 Head[FILE_PLACEMENT_HEAD];
  UINTN HeadSize = 0;
  if (!EFI_ERROR(Status) && FileLoaderPlacementWanted()) {
    // A 40-byte file offers 40 bytes, a larger one 64. An empty file offers none, so the
    // allocation gets no head and ends with EFI_BAD_BUFFER_SIZE.
    HeadSize = FileSize < sizeof(Head) ? UINTN(FileSize) : sizeof(Head);
    Status = File->Read(File, &HeadSize, Head);
    if (!EFI_ERROR(Status)) {
      Status = File->SetPosition(File, 0);
    }
  }
  if (!EFI_ERROR(Status)) {
    Status = FileLoaderAllocatePlaced(Type, FileSize, HeadSize != 0 ? Head : NULL, HeadSize, &Address);
  }
  if (!EFI_ERROR(Status)) {
    UINTN ReadSize = UINTN(FileSize);
    Status = File->Read(File, &ReadSize, reinterpret_cast<VOID *>(UINTN(Address)));
    // A file that yields less than its announced size is not loaded cut short.
    if (!EFI_ERROR(Status) && ReadSize != FileSize) {
      Status = EFI_VOLUME_CORRUPTED;
    }
    if (EFI_ERROR(Status)) {
      // Must round as the allocation did: 5000 bytes took two pages, so two are freed.
      gBS->FreePages(Address, EFI_SIZE_TO_PAGES(UINTN(FileSize)));
    } else {
      *Image = Address;
      if (ImageSize != NULL) {
        *ImageSize = UINTN(FileSize);
      }
    }
  }
  File->Close(File);
  return Status;
}

}  // namespace

BOOLEAN FileSystemSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Handle == NULL || !IsFilePathNode(RemainingDevicePath)) {
    return FALSE;
  }
  VOID *Interface = NULL;
  // HandleProtocol only probes here; nothing stays open that would have to be closed.
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &Interface));
}

EFI_STATUS FileSystemLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (Handle == NULL || Image == NULL || !IsFilePathNode(RemainingDevicePath)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Interface = NULL;
  // From here on each way out passes the CloseProtocol at the end, which must name the same agent
  // and controller handles.
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &Interface, gImageHandle, Handle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 *PathName = CopyPathName(RemainingDevicePath);
  if (PathName == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Status = LoadFromVolume(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface), PathName, Type, Image, ImageSize);
    FreePool(PathName);
  }
  gBS->CloseProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, gImageHandle, Handle);
  return Status;
}

// Loader 2: a file in a firmware volume, named by a firmware-file node. A
// PE32 section is preferred; a file without one is read whole.
#include "boot/files/FileLoader.h"

#include "lib/base/Alloc.h"
#include "lib/base/Debug.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/FirmwareVolume2.h"

namespace {

// Finds a file by its GUID in the firmware volumes and puts it into newly allocated pages. The
// device handle plays no part: the load takes the GUID from the node and asks each volume in turn
// until one load succeeds. Within a volume the PE32 section is tried first, and the whole file is
// read only when that section cannot be read. The caller's address and size change only on
// success.
BOOLEAN IsFirmwareFileNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node != NULL && DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_PIWG_FW_FILE_DP;
}

// One volume: the PE32 section copied into new pages, or else the whole
// file read straight into them.
EFI_STATUS LoadFromVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, const EFI_GUID *FileName, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                          UINTN *ImageSize) {
  UINT32 AuthenticationStatus = 0;
  VOID *Section = NULL;
  UINTN SectionSize = 0;
  EFI_PHYSICAL_ADDRESS Address = *Image;
  // With Section NULL on input the volume allocates the buffer itself; it is pool memory that this
  // function must free.
  EFI_STATUS Status = Volume->ReadSection(Volume, FileName, EFI_SECTION_PE32, 0, &Section, &SectionSize, &AuthenticationStatus);
  if (!EFI_ERROR(Status)) {
    // The section is already in memory, so it serves as its own head for the placement. If the
    // allocation fails, that status is returned and the whole file is not tried.
    Status = Section != NULL ? FileLoaderAllocatePlaced(Type, SectionSize, Section, SectionSize, &Address) : EFI_DEVICE_ERROR;
    if (!EFI_ERROR(Status)) {
      CopyMem(reinterpret_cast<VOID *>(UINTN(Address)), Section, SectionSize);
      *Image = Address;
      if (ImageSize != NULL) {
        *ImageSize = SectionSize;
      }
    }
    if (Section != NULL) {
      FreePool(Section);
    }
    return Status;
  }

  UINTN FileSize = 0;
  EFI_FV_FILETYPE FoundType = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  // Without a buffer ReadFile only reports the file's size and type.
  Status = Volume->ReadFile(Volume, FileName, NULL, &FileSize, &FoundType, &Attributes, &AuthenticationStatus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // No bytes of the file have been seen yet, so the pages are chosen without asking the placement.
  Status = FileLoaderAllocatePages(Type, FileSize, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID *Buffer = reinterpret_cast<VOID *>(UINTN(Address));
  UINTN ReadSize = FileSize;
  // A non-NULL Buffer makes the volume write into these pages, with ReadSize as their capacity on
  // input. A warning such as a truncated read does not count as EFI_ERROR, hence the explicit
  // comparison with EFI_SUCCESS below.
  Status = Volume->ReadFile(Volume, FileName, &Buffer, &ReadSize, &FoundType, &Attributes, &AuthenticationStatus);
  // The file must land in the pages, whole.
  if (!EFI_ERROR(Status) && (Status != EFI_SUCCESS || Buffer != reinterpret_cast<VOID *>(UINTN(Address)) || ReadSize != FileSize)) {
    Status = EFI_VOLUME_CORRUPTED;
  }
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Address, EFI_SIZE_TO_PAGES(FileSize));
    return Status;
  }
  *Image = Address;
  if (ImageSize != NULL) {
    *ImageSize = FileSize;
  }
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN FirmwareVolumeSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // The node alone decides. Once it matches, the later loaders of the table are not asked, even if
  // no volume holds the file.
  return IsFirmwareFileNode(RemainingDevicePath);
}

EFI_STATUS FirmwareVolumeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                              EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (Image == NULL || !IsFirmwareFileNode(RemainingDevicePath)) {
    return EFI_INVALID_PARAMETER;
  }
  // The node must hold its 4-byte header and a 16-byte GUID, 20 bytes in all, before the GUID is
  // copied out. The copy also gives an aligned GUID, which a node inside a packed path need not
  // be.
  if (DevicePathNodeLength(RemainingDevicePath) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_GUID FileName;
  CopyMem(&FileName, reinterpret_cast<const UINT8 *>(RemainingDevicePath) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(EFI_GUID));

  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, NULL, &Count, &Handles);
  if (EFI_ERROR(Status) || Count == 0) {
    DEBUG((DEBUG_ERROR, "FAIL to find Firmware Volume\n"));
    // Only a successful call has handed over a handle buffer to free.
    if (!EFI_ERROR(Status)) {
      FreePool(Handles);
      Status = EFI_NOT_FOUND;
    }
    return Status;
  }
  Status = EFI_NOT_FOUND;
  // A volume that fails does not end the search. When none succeeds, the caller gets the status of
  // the last one tried.
  for (UINTN Index = 0; Index < Count; Index++) {
    VOID *Interface = NULL;
    Status = gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) {
      continue;
    }
    Status = LoadFromVolume(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface), &FileName, Type, Image, ImageSize);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  FreePool(Handles);
  return Status;
}

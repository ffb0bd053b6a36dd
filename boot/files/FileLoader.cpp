// Loading a file by device path: the loader table, the shared page
// allocation rule and the entry point that ties connection and loaders.
#include "boot/files/FileLoader.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"

const FILE_LOADER gFileLoaders[] = {
    {FileSystemSupported, FileSystemLoad},
    {FirmwareVolumeSupported, FirmwareVolumeLoad},
    {MemoryMappedSupported, MemoryMappedLoad},
    {PxeSupported, PxeLoad},
    {TftpSupported, TftpLoad},
    {BlockIoSupported, BlockIoLoad},
    {NULL, NULL},
};

namespace {
// The placement of the load in progress. Boot applications run on one
// processor and a load does not nest, so one slot serves.
const FILE_PLACEMENT *mPlacement = NULL;
}  // namespace

BOOLEAN FileLoaderPlacementWanted() { return mPlacement != NULL; }

EFI_STATUS FileLoaderAllocatePlaced(EFI_ALLOCATE_TYPE Type, UINT64 Size, const VOID *Head, UINTN HeadSize, EFI_PHYSICAL_ADDRESS *Image) {
  EFI_PHYSICAL_ADDRESS Address = *Image;
  if (mPlacement != NULL && Head != NULL) {
    mPlacement->Place(mPlacement->Context, static_cast<const UINT8 *>(Head), HeadSize < FILE_PLACEMENT_HEAD ? HeadSize : FILE_PLACEMENT_HEAD,
                      Size, &Type, &Address);
  }
  EFI_STATUS Status = FileLoaderAllocatePages(Type, Size, &Address);
  if (!EFI_ERROR(Status)) {
    *Image = Address;
  }
  return Status;
}

EFI_STATUS FileLoaderAllocatePages(EFI_ALLOCATE_TYPE Type, UINT64 Size, EFI_PHYSICAL_ADDRESS *Image) {
  // Nothing to load: an empty file gets no pages (the caller could not
  // free them by its size).
  if (Size == 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Size > ~UINT64(0) - EFI_PAGE_MASK) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Pages = EFI_SIZE_TO_PAGES(UINTN(Size));
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
  // Firmware reports an exact address that is taken as EFI_NOT_FOUND, and
  // exhaustion below an address as EFI_OUT_OF_RESOURCES: either way the
  // file is loaded anywhere and the caller checks the address it gets.
  BOOLEAN Unavailable = Status == EFI_OUT_OF_RESOURCES || (Type == AllocateAddress && Status == EFI_NOT_FOUND);
  if (Unavailable && Type != AllocateAnyPages) {
    Address = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Address);
  }
  if (!EFI_ERROR(Status)) {
    *Image = Address;
  }
  return Status;
}

EFI_STATUS LoadFileFromDevicePathPlaced(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type, const FILE_PLACEMENT *Placement,
                                        EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  mPlacement = Placement;
  EFI_STATUS Status = LoadFileFromDevicePath(DevicePath, Type, Image, ImageSize);
  mPlacement = NULL;
  return Status;
}

EFI_STATUS LoadFileFromDevicePath(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (DevicePath == NULL || Image == NULL || !IsDevicePathValid(DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = DevicePath;
  EFI_HANDLE Handle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = NULL;
  EFI_STATUS Status = ConnectDevicePathForLoad(&Path, &Handle, &Remaining);
  if (!EFI_ERROR(Status)) {
    Status = EFI_UNSUPPORTED;
    for (const FILE_LOADER *Loader = gFileLoaders; Loader->Supported != NULL; Loader++) {
      if (Loader->Supported(Path, Handle, Remaining)) {
        Status = Loader->Load(&Path, Handle, Remaining, Type, Image, ImageSize);
        break;
      }
    }
  }
  // An expanded short-form path belongs to this call.
  if (Path != DevicePath && Path != NULL) {
    FreePool(Path);
  }
  return Status;
}

// Loader 4: a network boot through the platform's PXE load-file service,
// for a path that ends at a controller carrying the PXE base code.
#include "boot/files/FileLoader.h"

#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/LoadFile.h"
#include "lib/uefi/Protocol/PxeBaseCode.h"

namespace {

// A PXE service that keeps answering EFI_ALREADY_STARTED after being
// stopped would loop for ever: the restarts are bounded.
constexpr UINTN mPxeMaxRestarts = 4;

}  // namespace

BOOLEAN PxeSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (RemainingDevicePath == NULL || !IsDevicePathEnd(RemainingDevicePath)) {
    return FALSE;
  }
  VOID *Interface = NULL;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, &Interface));
}

EFI_STATUS PxeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                   EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  for (UINTN Attempt = 0;; Attempt++) {
    EFI_LOAD_FILE_PROTOCOL *LoadFile = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile));
    if (EFI_ERROR(Status)) {
      return Status;
    }
    UINTN BufferSize = 0;
    Status = LoadFile->LoadFile(LoadFile, RemainingDevicePath, TRUE, &BufferSize, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (BufferSize == 0) {
        return EFI_BAD_BUFFER_SIZE;
      }
      if (BufferSize > ~UINTN(0) - EFI_PAGE_MASK) {
        return EFI_OUT_OF_RESOURCES;
      }
      UINTN Pages = EFI_SIZE_TO_PAGES(BufferSize);
      EFI_PHYSICAL_ADDRESS Address = *Image;
      Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      UINTN Loaded = BufferSize;
      Status = LoadFile->LoadFile(LoadFile, RemainingDevicePath, TRUE, &Loaded, reinterpret_cast<VOID *>(UINTN(Address)));
      // The file must fit the pages that were sized for it.
      if (!EFI_ERROR(Status) && Loaded > BufferSize) {
        Status = EFI_BAD_BUFFER_SIZE;
      }
      if (EFI_ERROR(Status)) {
        gBS->FreePages(Address, Pages);
        return Status;
      }
      // The caller frees the pages by the size it gets: pages the file
      // did not need go back now (an empty file is not a file).
      if (Loaded == 0) {
        gBS->FreePages(Address, Pages);
        return EFI_BAD_BUFFER_SIZE;
      }
      UINTN Used = EFI_SIZE_TO_PAGES(Loaded);
      if (Used < Pages) {
        gBS->FreePages(Address + EFI_PAGES_TO_SIZE(Used), Pages - Used);
      }
      *Image = Address;
      if (ImageSize != NULL) {
        *ImageSize = Loaded;
      }
      return EFI_SUCCESS;
    }
    if (Status != EFI_ALREADY_STARTED) {
      return Status;
    }
    if (Attempt == mPxeMaxRestarts) {
      return EFI_ALREADY_STARTED;
    }
    // Stop the controller's own PXE service (any one when it has none).
    EFI_PXE_BASE_CODE_PROTOCOL *Pxe = NULL;
    Status = gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, reinterpret_cast<VOID **>(&Pxe));
    if (EFI_ERROR(Status)) {
      Status = gBS->LocateProtocol(&gEfiPxeBaseCodeProtocolGuid, NULL, reinterpret_cast<VOID **>(&Pxe));
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Pxe->Stop(Pxe);
  }
}

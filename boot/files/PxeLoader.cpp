// Loader 4: a network boot through the platform's PXE load-file service.
// Not offered in this build: the loader declines every path, so the table
// keeps its order and the later loaders are reached.
#include "boot/files/FileLoader.h"

BOOLEAN PxeSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) { return FALSE; }

EFI_STATUS PxeLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                   EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  return EFI_UNSUPPORTED;
}

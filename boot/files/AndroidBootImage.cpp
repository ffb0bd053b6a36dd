// Loader 6: an Android boot image on a block device, marked by a
// relative-offset-range node after the partition. Not offered in this
// build: the loader declines every path.
#include "boot/files/FileLoader.h"

BOOLEAN BlockIoSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) { return FALSE; }

EFI_STATUS BlockIoLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                       EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  return EFI_UNSUPPORTED;
}

// Loader 5: a TFTP download named by an IPv4 node and a file-path node.
// Not offered in this build: the loader declines every path.
#include "boot/files/FileLoader.h"

BOOLEAN TftpSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) { return FALSE; }

EFI_STATUS TftpLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                    EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  return EFI_UNSUPPORTED;
}

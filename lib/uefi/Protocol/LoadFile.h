// Load file protocol: a device that can hand out a file named by a device
// path (a network boot, for instance) without a file system.
#pragma once
#include "lib/uefi/DevicePath.h"
#include "lib/uefi/UefiBaseType.h"

inline EFI_GUID gEfiLoadFileProtocolGuid = {0x56EC3091, 0x954C, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline EFI_GUID gEfiLoadFile2ProtocolGuid = {0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};

struct EFI_LOAD_FILE_PROTOCOL;

// Loads the file named by FilePath into Buffer. With Buffer NULL (or
// *BufferSize too small) EFI_BUFFER_TOO_SMALL and the size needed in
// *BufferSize. BootPolicy TRUE: the request comes from the boot manager.
using EFI_LOAD_FILE = EFI_STATUS(EFIAPI *)(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize,
                                           VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

// Android boot images (header version 0) on a block device: the sixth
// loader of the file loader table (BlockIoSupported / BlockIoLoad in
// FileLoader.h) and the unpacking of an image held in memory.
#pragma once
#include "lib/uefi/UefiTables.h"

inline constexpr UINTN ANDROID_BOOTIMG_MAGIC_SIZE = 8;
inline constexpr UINTN ANDROID_BOOTIMG_PRODUCT_NAME_SIZE = 16;
inline constexpr UINTN ANDROID_BOOTIMG_KERNEL_ARGS_SIZE = 512;
inline constexpr UINTN ANDROID_BOOTIMG_ID_SIZE = 32;
// Offsets in the kernel of the two words whose sum is the length of the
// kernel proper; its device tree follows it.
inline constexpr UINTN ANDROID_KERNEL_DTB_WORD0 = 300;
inline constexpr UINTN ANDROID_KERNEL_DTB_WORD1 = 304;

#pragma pack(push, 1)
struct ANDROID_BOOTIMG_HEADER {
  CHAR8 BootMagic[ANDROID_BOOTIMG_MAGIC_SIZE];  // "ANDROID!"
  UINT32 KernelSize;
  UINT32 KernelAddress;
  UINT32 RamdiskSize;
  UINT32 RamdiskAddress;
  UINT32 SecondStageBootloaderSize;
  UINT32 SecondStageBootloaderAddress;
  UINT32 KernelTaggsAddress;
  UINT32 PageSize;
  UINT32 Reserved[2];
  CHAR8 ProductName[ANDROID_BOOTIMG_PRODUCT_NAME_SIZE];
  CHAR8 KernelArgs[ANDROID_BOOTIMG_KERNEL_ARGS_SIZE];
  UINT32 Id[ANDROID_BOOTIMG_ID_SIZE / 4];
};
#pragma pack(pop)
static_assert(__builtin_offsetof(ANDROID_BOOTIMG_HEADER, PageSize) == 36);
static_assert(__builtin_offsetof(ANDROID_BOOTIMG_HEADER, KernelArgs) == 64);
static_assert(sizeof(ANDROID_BOOTIMG_HEADER) == 608);

// The "SerialNo" variable: UTF-16 text of at most 16 characters.
inline EFI_GUID gAndroidSerialNoGuid = {0x66B8D063, 0x1DAA, 0x4C60, {0xB9, 0xF2, 0x55, 0x0D, 0x7E, 0xE1, 0x2F, 0x38}};
inline constexpr UINTN ANDROID_SERIAL_NO_SIZE = 34;

// Unpacks the image in Buffer (BufferSize bytes, the partition): the
// kernel is copied to pages at its header address, the RAM disk to pages
// anywhere (its address written back into the header in Buffer), the
// device tree appended to the kernel is published as the FDT
// configuration table, and the kernel arguments are composed. The header
// is checked against the buffer before anything is allocated:
// EFI_INVALID_PARAMETER for a bad magic, page size, a kernel, RAM disk or
// appended device tree beyond their bounds, or unterminated kernel
// arguments; EFI_NOT_FOUND for an empty kernel. OptionalData is the boot
// option's (UTF-16 text, OptionalDataSize bytes, may be NULL).
EFI_STATUS LoadAndroidBootImage(VOID *Buffer, UINTN BufferSize, const VOID *OptionalData, UINTN OptionalDataSize, EFI_PHYSICAL_ADDRESS *Image,
                                UINTN *ImageSize);

// The composed kernel arguments are copied to a buffer of
// ANDROID_BOOTIMG_KERNEL_ARGS_SIZE characters when one is registered
// (NULL: none, the default).
VOID AndroidRegisterKernelArgsBuffer(CHAR16 *Buffer);

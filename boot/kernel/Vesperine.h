// The Linux boot application: what its modules offer one another. The
// entry (VesperineEfiApp) parses a boot request from the shell's words
// (VesperineShellApp) or from the load options, converts it, and calls the
// boot sequence (LinuxStarter), which prepares the device tree
// (VesperineFdt) with the system memory found in the HOB list
// (VesperineHelper).
#pragma once
#include "lib/uefi/Uefi.h"
#include "lib/uefi/Pi/Hob.h"
#include "lib/uefi/Protocol/HiiDatabase.h"

// {D5D16EDC-35C5-4866-BDE5-2B64A226556E}: the package list of the
// application's strings.
inline EFI_GUID gVesperineHiiGuid = {0xD5D16EDC, 0x35C5, 0x4866, {0xBD, 0xE5, 0x2B, 0x64, 0xA2, 0x26, 0x55, 0x6E}};
// {B1B621D5-F19C-41A5-830B-D9152C69AAE0}: the device tree configuration table.
inline EFI_GUID gFdtTableGuid = {0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

// String ids of the application's string package.
enum VESPERINE_STRING_ID : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  MSG_INVALID_PARAMETER = 2,
  MSG_BOOT_ERROR = 3,
  MSG_INVALID_FLAG = 4,
  MSG_NO_KERNEL_PATH = 5,
  MSG_MISSING_VALUE = 6,
  MSG_ATAG_AND_FDT = 7,
  MSG_USAGE = 8,
};

// The string package, led by its 32-bit length (as the package-list
// registration takes it).
extern const UINT8 *const gVesperineStringPackage;

// AtagMachineId of a device-tree boot.
inline constexpr UINTN VESPERINE_NO_ATAG = 0xFFFFFFFF;

// What either parser produces; the texts are pool copies owned by it.
struct BOOT_REQUEST {
  CHAR16 *KernelPath;
  CHAR16 *FdtPath;
  CHAR16 *InitrdPath;
  CHAR16 *CommandLine;
  UINTN AtagMachineId;
};

// ---- Entry and arguments (VesperineEfiApp, VesperineShellApp) ----
// Start-up steps, VesperineMain, shutdown; the status of VesperineMain.
EFI_STATUS VesperineEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS VesperineMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS ParseShellArguments(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine, UINTN *AtagMachineId);
EFI_STATUS ParseLoadOptions(CHAR16 **KernelPath, CHAR16 **FdtPath, CHAR16 **InitrdPath, CHAR16 **CommandLine, UINTN *AtagMachineId);
// The next blank-separated token at *Cursor (quotes group, "^" escapes),
// as a pool text. EFI_NOT_FOUND when there is none (cursor unchanged).
EFI_STATUS GetNextToken(const CHAR16 **Cursor, CHAR16 **Token);
// Decimal value: leading blanks, tabs and zeros skipped, then digits up
// to the first other character (0 without digits; wraps like the kernel
// number it stands for, without an overflow check).
UINTN VesperineDecimalValue(const CHAR16 *Text);

// ---- Messages (VesperineHelper) ----
// The HII handle of the registered string package (NULL when none).
extern EFI_HII_HANDLE gVesperineHiiHandle;
EFI_STATUS PrintHiiMessage(const CHAR8 *Language, EFI_STRING_ID StringId, ...);
VOID PrintUsage(const CHAR8 *Language);
// Console print of a UTF-16 format (at most 320 characters of output).
VOID VesperinePrint(const CHAR16 *Format, ...);

// ---- System memory (VesperineHelper) ----
struct SYSTEM_RAM_RANGE {
  LIST_ENTRY Link;
  UINT64 PhysicalStart;
  UINT64 ResourceLength;
};
EFI_STATUS CollectSystemMemory(LIST_ENTRY *RegionList);
EFI_STATUS AddSystemRamRange(LIST_ENTRY *RegionList, const EFI_HOB_RESOURCE_DESCRIPTOR *Hob);
VOID FreeSystemMemoryList(LIST_ENTRY *RegionList);

// ---- Device tree (VesperineFdt) ----
// Rewrites the device tree for this boot into a copy of its own: the
// command line and the RAM disk (when InitrdSize is not 0) in /chosen, the
// memory node, the firmware's reserved regions in the reserve map and the
// processor nodes. On success *FdtBlobBase and *FdtBlobSize describe the
// copy, and the loaded blob is freed when FdtIsOwned.
// What happens when that cannot be done:
//  - A blob that is not sound (a header outside what was loaded or not
//    valid, a version older than 16, a total size beyond *FdtBlobSize, a
//    broken structure) is refused with EFI_INVALID_PARAMETER and a message,
//    and left as it is.
//  - A sound blob whose copy cannot be made (the memory map cannot be read,
//    no pages for the copy, libfdt cannot open it or add /chosen or a
//    processor node) falls back to the blob as loaded: EFI_SUCCESS with
//    *FdtBlobBase unchanged and *FdtBlobSize set to its total size, so the
//    kernel boots with the tree unedited.
//  - A single property that cannot be set (bootargs, the RAM disk bounds)
//    is logged and the other edits go on.
EFI_STATUS PrepareDeviceTree(UINT64 SystemMemoryBase, const CHAR8 *CommandLine, UINT64 InitrdBase, UINT64 InitrdSize,
                             EFI_PHYSICAL_ADDRESS *FdtBlobBase, UINTN *FdtBlobSize, BOOLEAN FdtIsOwned);

// ---- Compressed kernels (VesperineUnpack) ----
// The compressed stream inside a kernel file and the size it unpacks to.
struct PACKED_KERNEL {
  const UINT8 *Stream;
  UINTN StreamSize;
  UINT64 UnpackedSize;    // from the stream's trailer, within bounds
  const CHAR16 *Format;   // for messages: "gzip", "zboot gzip"
};
// TRUE when the first bytes of a file (HeadSize of them) carry the magic
// of a compression FindPackedKernel recognises.
BOOLEAN IsPackedKernel(const UINT8 *Head, UINTN HeadSize);
// EFI_NOT_FOUND: the file is not compressed (it boots as it is).
// EFI_SUCCESS: *Packed describes the stream to unpack. Any other status: a
// compressed file that cannot be unpacked (message printed).
EFI_STATUS FindPackedKernel(const UINT8 *File, UINTN FileSize, PACKED_KERNEL *Packed);
// Unpacks into Output (Packed->UnpackedSize bytes). EFI_SUCCESS only when
// the whole file is one stream that unpacks to exactly that size and the
// result carries the arm64 Image magic; otherwise a message is printed.
EFI_STATUS UnpackKernel(const PACKED_KERNEL *Packed, VOID *Output);

// ---- Boot sequence (LinuxStarter) ----
EFI_STATUS BootLinuxWithFdt(UINT64 SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath, EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                            EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine);
EFI_STATUS BootLinuxWithAtag(UINT64 SystemMemoryBase, EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath, EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                             const CHAR8 *CommandLine, UINTN AtagMachineId);
EFI_STATUS ExitBootServicesWithRetry();
VOID PrintBootTimes();
// Writes Length bytes to the PL011 UART; the number of bytes written.
UINTN SerialPortWrite(const UINT8 *Buffer, UINTN Length);
// The architectural timer start-up check.
EFI_STATUS TimerCheck();

// The secondary-core holding pen: position-independent AArch64 code with
// the address of the release-slot table in the 8-byte word at offset 0x48.
inline constexpr UINTN VESPERINE_PEN_SIZE = 0x50;
inline constexpr UINTN VESPERINE_PEN_TABLE_WORD = 0x48;
extern const UINT8 *const gVesperineHoldingPen;

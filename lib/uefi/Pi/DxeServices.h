// DXE services table. Only driver dispatch is called by the images; the
// other members keep their places in the table.
#pragma once
#include "lib/uefi/UefiTables.h"

// Describes the table through which code asks the DXE dispatcher to run. The table is found by
// this GUID among the system configuration tables, and Dispatch is then called through its slot.
inline EFI_GUID gEfiDxeServicesTableGuid = {0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
// Stored little-endian, so the lowest byte, 0x44 ('D'), comes first in memory.
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ull;  // "DXE_SERV"

using EFI_DISPATCH = EFI_STATUS(EFIAPI *)(VOID);
using EFI_DXE_SERVICE_UNUSED = EFI_STATUS(EFIAPI *)(VOID);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // The placeholder type only reserves a pointer-sized slot; its empty parameter list is not a
  // usable signature.
  EFI_DXE_SERVICE_UNUSED AddMemorySpace;
  EFI_DXE_SERVICE_UNUSED AllocateMemorySpace;
  EFI_DXE_SERVICE_UNUSED FreeMemorySpace;
  EFI_DXE_SERVICE_UNUSED RemoveMemorySpace;
  EFI_DXE_SERVICE_UNUSED GetMemorySpaceDescriptor;
  EFI_DXE_SERVICE_UNUSED SetMemorySpaceAttributes;
  EFI_DXE_SERVICE_UNUSED GetMemorySpaceMap;
  EFI_DXE_SERVICE_UNUSED AddIoSpace;
  EFI_DXE_SERVICE_UNUSED AllocateIoSpace;
  EFI_DXE_SERVICE_UNUSED FreeIoSpace;
  EFI_DXE_SERVICE_UNUSED RemoveIoSpace;
  EFI_DXE_SERVICE_UNUSED GetIoSpaceDescriptor;
  EFI_DXE_SERVICE_UNUSED GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_DXE_SERVICE_UNUSED Schedule;
  EFI_DXE_SERVICE_UNUSED Trust;
  EFI_DXE_SERVICE_UNUSED ProcessFirmwareVolume;
  EFI_DXE_SERVICE_UNUSED SetMemorySpaceCapabilities;
};
using EFI_DXE_SERVICES = DXE_SERVICES;
// 13 pointers of 8 bytes after the 24-byte header put Dispatch at offset 128.
static_assert(__builtin_offsetof(DXE_SERVICES, Dispatch) == 24 + 13 * 8);
static_assert(sizeof(DXE_SERVICES) == 24 + 18 * 8);

// Table globals of an image, set once by its entry point.
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Pi/DxeServices.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern DXE_SERVICES *gDS;

// Records the image handle and the tables, and finds the DXE services
// table among the configuration tables (gDS stays NULL without one).
EFI_STATUS LibInitializeTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The configuration table registered under Guid, or EFI_NOT_FOUND.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

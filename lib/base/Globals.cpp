/*
 * Holds the UEFI table pointers shared by the image and looks up configuration tables by GUID. The
 * pointers start out NULL, so LibInitializeTables has to run before code that needs them.
 */
#include "lib/base/Globals.h"

#include "lib/base/Hob.h"
#include "lib/base/Memory.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
DXE_SERVICES *gDS = nullptr;

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  *Table = nullptr;
  if (gST == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    // The first entry with a matching GUID wins.
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS LibInitializeTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (ImageHandle == nullptr || SystemTable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = ImageHandle;
  // Must be set before the search for the DXE services table below, which walks gST and finds
  // nothing while it is NULL.
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  VOID *Table = nullptr;
  gDS = EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Table)) ? nullptr : static_cast<DXE_SERVICES *>(Table);
  HobLibInitialize();
  return EFI_SUCCESS;
}

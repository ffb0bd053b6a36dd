#include "image/adapter/AdapterLinkDrivers.h"

EFI_STATUS AdapterStartLinkDrivers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return EFI_SUCCESS;
}

// Entry point of the MTFTPv4 driver built as an image of its own.
#include "lib/base/Globals.h"
#include "platform/drivers/mtftp4/Mtftp4Driver.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Mtftp4DriverEntry(ImageHandle, SystemTable);
}

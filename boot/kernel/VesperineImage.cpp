// The image entry point of the Linux boot application.
#include "boot/kernel/Vesperine.h"

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return VesperineEntry(ImageHandle, SystemTable);
}

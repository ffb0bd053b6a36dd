// The entry of the standalone Linux boot application, for U-Boot-class
// firmware that offers no HOB list, no DXE services and no device path
// from text: it carries those services inside itself (the adapter's code)
// and installs each only when the firmware has none, saying what it fell
// back to. When the boot fails and the application returns to the
// firmware, they are taken away again, as the image is unloaded after.
#include "boot/kernel/Vesperine.h"
#include "image/adapter/AdapterServices.h"
#include "lib/base/Globals.h"

namespace {

VOID Report(const CHAR16 *Missing, const CHAR16 *Replacement) {
  VesperinePrint(u"Vesperine: the firmware has no %s; using %s.\r\n", Missing, Replacement);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ADAPTER_FALLBACKS Installed = {};
  AdapterInstallFallbacks(&Installed, Report);
  Status = VesperineEntry(ImageHandle, SystemTable);
  AdapterRemoveFallbacks(&Installed);
  return Status;
}

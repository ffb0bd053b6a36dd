// A minimal UEFI application that proves an image built by this tree loads
// and runs on a firmware: it prints the firmware's vendor and revision and
// returns. The image checks use it as their smallest real image.
#include "lib/base/Globals.h"

namespace {

VOID Print(const CHAR16 *Text) { gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text)); }

// A pointer table that needs base relocations, so that a loader that does
// not apply them shows at once.
const CHAR16 *const mLines[] = {u"image probe: running\r\n", u"image probe: firmware "};

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LibInitializeTables(ImageHandle, SystemTable);
  Print(mLines[0]);
  Print(mLines[1]);
  if (gST->FirmwareVendor != nullptr) {
    Print(gST->FirmwareVendor);
  }
  Print(u"\r\n");
  return EFI_SUCCESS;
}

// Console messages of the network loaders.
#include "boot/files/LoaderConsole.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/print/PrintLib.h"

// Expands each message into a pool string, hands it to the firmware console, then frees it.
VOID LoaderPrint(const CHAR16 *Format, ...) {
  if (gST == NULL || gST->ConOut == NULL) {
    return;
  }
  VA_LIST Marker;
  VA_START(Marker, Format);
  CHAR16 *Text = PoolPrintUnicodeList(Format, Marker);
  VA_END(Marker);
  // When formatting yields no string the message is dropped; callers get no status.
  if (Text != NULL) {
    gST->ConOut->OutputString(gST->ConOut, Text);
    FreePool(Text);
  }
}

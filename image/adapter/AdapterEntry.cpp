// The firmware adapter: a boot-service driver that supplies, on firmware
// that lacks them, what the two images rely on: a HOB list describing system
// memory, a DXE services table whose dispatcher has nothing left to run,
// the device-path-from-text protocol, deferred procedure calls, a pool
// allocator for small blocks (U-Boot's pool takes whole pages), and
// (linked in from platform/drivers) the Managed Network, ARP, DHCPv4,
// UDPv4 and MTFTPv4 drivers over the firmware's Simple Network (and IPv4,
// once Quorlin.efi is loaded). Each piece is installed only when the
// firmware has none.
#include "image/adapter/AdapterDpc.h"
#include "image/adapter/AdapterHob.h"
#include "image/adapter/AdapterLinkDrivers.h"
#include "image/adapter/AdapterPool.h"
#include "image/adapter/AdapterServices.h"
#include "lib/base/Globals.h"
#include "lib/print/PrintLib.h"

namespace {

VOID Report(const CHAR16 *Missing, const CHAR16 *Replacement) {
  CHAR16 Line[120];
  PrintUnicode(Line, sizeof(Line), u"adapter: the firmware has no %s; installed %s\r\n", Missing, Replacement);
  AdapterSay(Line);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Before anything of the adapter's allocates: the drivers it starts
  // allocate per packet.
  if (AdapterInstallPool() == EFI_SUCCESS) {
    AdapterSay(u"adapter: pool allocator installed\r\n");
  }
  // The driver stays resident: what it installs stays with it.
  ADAPTER_FALLBACKS Installed = {};
  AdapterInstallFallbacks(&Installed, Report);
  if (AdapterInstallDpc() == EFI_SUCCESS) {
    AdapterSay(u"adapter: deferred procedure calls installed\r\n");
  }
  return AdapterStartLinkDrivers(ImageHandle, SystemTable);
}

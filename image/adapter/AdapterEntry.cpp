// The firmware adapter: a boot-service driver that supplies, on firmware
// that lacks them, what the two images rely on: a HOB list describing system
// memory, a DXE services table whose dispatcher has nothing left to run,
// the device-path-from-text protocol, deferred procedure calls, and (linked in from platform/drivers)
// the Managed Network, ARP and DHCPv4 drivers over the firmware's Simple
// Network. Each piece is installed only when the firmware has none.
#include "image/adapter/AdapterDpc.h"
#include "image/adapter/AdapterHob.h"
#include "image/adapter/AdapterLinkDrivers.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "lib/devpath/DevicePathFromText.h"
#include "lib/uefi/Pi/DxeServices.h"

namespace {

EFI_STATUS EFIAPI AdapterDispatch() { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI AdapterUnsupported() { return EFI_UNSUPPORTED; }

DXE_SERVICES mDxeServices = {
    {DXE_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(DXE_SERVICES), 0, 0},
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported,
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported,
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterDispatch, AdapterUnsupported,
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = AdapterInstallHobList();
  if (Status == EFI_SUCCESS) {
    AdapterSay(u"adapter: HOB list built from the memory map\r\n");
  }
  if (gDS == nullptr) {
    gBS->CalculateCrc32(&mDxeServices, sizeof(mDxeServices), &mDxeServices.Hdr.CRC32);
    if (!EFI_ERROR(gBS->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &mDxeServices))) {
      gDS = &mDxeServices;
      AdapterSay(u"adapter: DXE services table installed\r\n");
    }
  }
  if (AdapterInstallDpc() == EFI_SUCCESS) {
    AdapterSay(u"adapter: deferred procedure calls installed\r\n");
  }
  VOID *Existing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Existing))) {
    EFI_HANDLE Handle = nullptr;
    if (!EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE, &gDevicePathFromTextProtocol))) {
      AdapterSay(u"adapter: device path from text installed\r\n");
    }
  }
  return AdapterStartLinkDrivers(ImageHandle, SystemTable);
}

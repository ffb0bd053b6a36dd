// The DXE services and device-path-from-text fallbacks, and the removal of
// every fallback (AdapterServices.h).
#include "image/adapter/AdapterServices.h"

#include "image/adapter/AdapterHob.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/devpath/DevicePathFromText.h"
#include "lib/uefi/Pi/DxeServices.h"
#include "lib/uefi/Pi/Hob.h"

namespace {

// EFI_NOT_FOUND is how Dispatch says that no driver was run, so a caller that repeats the call
// until nothing is dispatched stops after the first one.
EFI_STATUS EFIAPI AdapterDispatch() { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI AdapterUnsupported() { return EFI_UNSUPPORTED; }

// The entries are positional: the fourteenth is Dispatch, and the others refuse with
// EFI_UNSUPPORTED. The table lives in the image, so it must be out of the configuration table
// before the image is unloaded.
DXE_SERVICES mDxeServices = {
    {DXE_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(DXE_SERVICES), 0, 0},
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported,
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterUnsupported,
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported, AdapterDispatch, AdapterUnsupported,
    AdapterUnsupported, AdapterUnsupported, AdapterUnsupported,
};

}  // namespace

EFI_STATUS AdapterInstallDxeServices(ADAPTER_FALLBACKS *Installed) {
  VOID *Existing = nullptr;
  if (gDS != nullptr || !EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Existing))) {
    return EFI_ALREADY_STARTED;
  }
  // The header checksum is defined over the table with this field as zero. A second install after
  // a removal would otherwise sum the old checksum too.
  mDxeServices.Hdr.CRC32 = 0;
  gBS->CalculateCrc32(&mDxeServices, sizeof(mDxeServices), &mDxeServices.Hdr.CRC32);
  EFI_STATUS Status = gBS->InstallConfigurationTable(&gEfiDxeServicesTableGuid, &mDxeServices);
  if (!EFI_ERROR(Status)) {
    // Set only once the firmware has accepted the table, so a failed install leaves both gDS and
    // the record unchanged.
    gDS = &mDxeServices;
    Installed->DxeServices = TRUE;
  }
  return Status;
}

EFI_STATUS AdapterInstallDevicePathFromText(ADAPTER_FALLBACKS *Installed) {
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &Existing))) {
    return EFI_ALREADY_STARTED;
  }
  // A null handle makes the firmware create a new one. It is kept because the removal has to name
  // the handle that carries the protocol.
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathFromTextProtocolGuid, EFI_NATIVE_INTERFACE, &gDevicePathFromTextProtocol);
  if (!EFI_ERROR(Status)) {
    Installed->DevicePathFromText = Handle;
  }
  return Status;
}

EFI_STATUS AdapterInstallHobListFallback(ADAPTER_FALLBACKS *Installed) {
  EFI_STATUS Status = AdapterInstallHobList();
  if (Status == EFI_SUCCESS) {
    // The list's address is read back from the configuration table, since the removal must free
    // that memory as well as drop the entry.
    EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Installed->HobList);
  }
  return Status;
}

VOID AdapterInstallFallbacks(ADAPTER_FALLBACKS *Installed, VOID (*Report)(const CHAR16 *Missing, const CHAR16 *Replacement)) {
  static constexpr struct {
    EFI_STATUS (*Install)(ADAPTER_FALLBACKS *);
    const CHAR16 *Missing;
    const CHAR16 *Replacement;
  } kFallbacks[] = {
      {AdapterInstallHobListFallback, u"HOB list", u"one built from its memory map"},
      {AdapterInstallDxeServices, u"DXE services table", u"one with nothing to dispatch"},
      {AdapterInstallDevicePathFromText, u"device path from text protocol", u"its own"},
  };
  // A fallback that fails or is not needed does not stop the ones after it, and neither case is
  // reported.
  for (const auto &Fallback : kFallbacks) {
    if (Fallback.Install(Installed) == EFI_SUCCESS && Report != nullptr) {
      Report(Fallback.Missing, Fallback.Replacement);
    }
  }
}

// Undoes the installs in reverse order. Each record is cleared once handled, so a second call does
// nothing, and a record that is all null and FALSE is left alone.
VOID AdapterRemoveFallbacks(ADAPTER_FALLBACKS *Installed) {
  if (Installed->DevicePathFromText != nullptr) {
    gBS->UninstallProtocolInterface(Installed->DevicePathFromText, &gEfiDevicePathFromTextProtocolGuid, &gDevicePathFromTextProtocol);
    Installed->DevicePathFromText = nullptr;
  }
  if (Installed->DxeServices) {
    gBS->InstallConfigurationTable(&gEfiDxeServicesTableGuid, nullptr);
    gDS = nullptr;
    Installed->DxeServices = FALSE;
  }
  if (Installed->HobList != nullptr) {
    // Installing a null table deletes the entry for that GUID. This comes before the free so that
    // nobody can look up a list whose memory is already gone.
    gBS->InstallConfigurationTable(&gEfiHobListGuid, nullptr);
    FreePool(Installed->HobList);
    Installed->HobList = nullptr;
  }
}

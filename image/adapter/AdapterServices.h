// The services the two images rely on that U-Boot-class firmware lacks,
// each installed only when the firmware has none: a HOB list describing
// system memory (AdapterHob.h), a DXE services table whose dispatcher has
// nothing left to run, and the device-path-from-text protocol. Used by the
// adapter driver and, inside itself, by the standalone boot application,
// which takes them away again when it returns to the firmware.
#pragma once
#include "lib/uefi/UefiTables.h"

// What was installed (NULL/FALSE: the firmware has its own, or none could
// be installed).
struct ADAPTER_FALLBACKS {
  VOID *HobList;
  BOOLEAN DxeServices;
  EFI_HANDLE DevicePathFromText;
};

// EFI_SUCCESS when installed, EFI_ALREADY_STARTED when the firmware has
// its own, else why it could not be installed.
EFI_STATUS AdapterInstallDxeServices(ADAPTER_FALLBACKS *Installed);
EFI_STATUS AdapterInstallDevicePathFromText(ADAPTER_FALLBACKS *Installed);
EFI_STATUS AdapterInstallHobListFallback(ADAPTER_FALLBACKS *Installed);
// All three, each only where the firmware has none; Report (when given)
// hears of each one installed: what the firmware lacks and what stands in.
VOID AdapterInstallFallbacks(ADAPTER_FALLBACKS *Installed, VOID (*Report)(const CHAR16 *Missing, const CHAR16 *Replacement));
// Takes away what Installed records (for an image that is about to be
// unloaded: its tables and protocol must not outlive it).
VOID AdapterRemoveFallbacks(ADAPTER_FALLBACKS *Installed);

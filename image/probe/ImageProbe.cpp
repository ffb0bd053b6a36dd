// A minimal UEFI application that proves an image built by this tree loads
// and runs on a firmware: it prints the firmware's vendor and revision and
// returns. The image checks use it as their smallest real image.
#include "lib/base/Globals.h"
#include "lib/base/Hob.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/print/DevicePathToText.h"
#include "lib/uefi/Protocol/LoadedImage.h"
#include "lib/uefi/Protocol/Arp.h"
#include "lib/uefi/Protocol/DevicePathFromText.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "lib/uefi/Protocol/SimpleNetwork.h"
#include "lib/uefi/Protocol/Udp4.h"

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
  // The device this image was loaded from, as text: other images on the
  // same volume are named by this path plus their file name.
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)))) {
    CHAR16 *Text = DevicePathToText(DevicePathFromHandle(Loaded->DeviceHandle), FALSE, FALSE);
    if (Text != nullptr) {
      Print(u"image probe: device ");
      Print(Text);
      Print(u"\r\n");
      gBS->FreePool(Text);
    }
  }
  // What the firmware adapter supplies, when it ran before this probe.
  UINTN Ranges = 0;
  for (VOID *Hob = GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != nullptr; Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobEntry(Hob))) {
    if (static_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob)->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY) {
      Ranges++;
    }
  }
  Print(Ranges != 0 ? u"image probe: system memory in the HOB list\r\n" : u"image probe: no HOB list\r\n");
  Print(gDS != nullptr ? u"image probe: DXE services present\r\n" : u"image probe: no DXE services\r\n");
  VOID *FromText = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, &FromText);
  Print(!EFI_ERROR(Status) ? u"image probe: device path from text present\r\n" : u"image probe: no device path from text\r\n");
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // The network services bound so far, by their service bindings.
  struct {
    EFI_GUID *Guid;
    const CHAR16 *Line;
  } const Services[] = {
      {&gEfiManagedNetworkServiceBindingProtocolGuid, u"image probe: managed network bound\r\n"},
      {&gEfiArpServiceBindingProtocolGuid, u"image probe: ARP bound\r\n"},
      {&gEfiDhcp4ServiceBindingProtocolGuid, u"image probe: DHCPv4 bound\r\n"},
      {&gEfiUdp4ServiceBindingProtocolGuid, u"image probe: UDPv4 bound\r\n"},
      {&gEfiMtftp4ServiceBindingProtocolGuid, u"image probe: MTFTPv4 bound\r\n"},
  };
  for (const auto &Service : Services) {
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, Service.Guid, nullptr, &Count, &Handles))) {
      Print(Service.Line);
      gBS->FreePool(Handles);
    }
  }
  // Each network controller by its device path: a network boot path starts
  // with it.
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      CHAR16 *Text = DevicePathToText(DevicePathFromHandle(Handles[Index]), FALSE, FALSE);
      if (Text != nullptr) {
        Print(u"image probe: network ");
        Print(Text);
        Print(u"\r\n");
        gBS->FreePool(Text);
      }
    }
    gBS->FreePool(Handles);
  }
  return EFI_SUCCESS;
}

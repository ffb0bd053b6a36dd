#include "image/adapter/AdapterLinkDrivers.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/SimpleNetwork.h"
#include "platform/drivers/arp/ArpDriver.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"
#include "platform/drivers/mnp/MnpDriver.h"
#include "platform/drivers/mtftp4/Mtftp4Driver.h"
#include "platform/drivers/udp4/Udp4Driver.h"

VOID AdapterSay(const CHAR16 *Text) {
  if (gST->ConOut != nullptr) {
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text));
  }
}

namespace {

// Binds the drivers to every network controller the firmware has, as a
// boot manager's connect-all would; on firmware that connects on its own
// this finds them bound already.
VOID ConnectNetworkControllers() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr, &Count, &Handles))) {
    return;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  }
  FreePool(Handles);
}

// The firmware's own ConnectController, and the one the adapter puts in
// its place. The network drivers bind in layers (MNP, then IPv4 over it,
// then UDPv4 over that, then MTFTPv4), each to a service the layer below
// installs during its Start. U-Boot's ConnectController offers the
// controller to each driver once per call, so a layer whose driver came
// before the one below it in that pass stays unbound; the UEFI core keeps
// offering until no driver starts. The adapter's ConnectController does
// the same: it repeats the firmware's pass while a pass starts a driver.
EFI_CONNECT_CONTROLLER mFirmwareConnectController = nullptr;
constexpr UINTN mMaxConnectPasses = 8;

EFI_STATUS EFIAPI AdapterConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  EFI_STATUS Result = mFirmwareConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
  EFI_STATUS Status = Result;
  for (UINTN Pass = 1; Pass < mMaxConnectPasses && Status == EFI_SUCCESS; Pass++) {
    Status = mFirmwareConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
  }
  return Result;
}

VOID InstallConnectController() {
  if (mFirmwareConnectController != nullptr) {
    return;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  mFirmwareConnectController = gBS->ConnectController;
  gBS->ConnectController = AdapterConnectController;
  gBS->Hdr.CRC32 = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &gBS->Hdr.CRC32);
  gBS->RestoreTPL(OldTpl);
}

}  // namespace

// The drivers the adapter carries, in the order they are installed: the
// link drivers below Quorlin.efi and the transport drivers that bind to it
// once it is loaded.
EFI_IMAGE_ENTRY_POINT const mAdapterDrivers[] = {
    MnpDriverEntry,
    ArpDriverEntry,
    Dhcp4DriverEntry,
    Udp4DriverEntry,
    Mtftp4DriverEntry,
};

EFI_STATUS AdapterStartLinkDrivers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  for (EFI_IMAGE_ENTRY_POINT Entry : mAdapterDrivers) {
    EFI_STATUS Status = Entry(ImageHandle, SystemTable);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  AdapterSay(u"adapter: managed network, ARP, DHCPv4, UDPv4 and MTFTPv4 drivers installed\r\n");
  InstallConnectController();
  ConnectNetworkControllers();
  return EFI_SUCCESS;
}

// Driver connection for a device path: connects the devices along the path
// one step at a time (dispatching drivers when nothing moves), expands a
// short-form path through its finder, and connects everything on demand.
#include "boot/files/FileLoader.h"
#include "boot/files/ShortForm.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"

namespace {

// Each round connects one more device of the path, so a path of N nodes
// needs at most N rounds; the bound stops a platform that never settles.
constexpr UINTN MAX_CONNECT_ROUNDS = 256;
// Expansions of an expanded path (a device whose own path holds another
// short form); a loop between devices ends here.
constexpr UINTN MAX_EXPANSION_DEPTH = 8;
constexpr UINTN MAX_CONNECT_ALL_ROUNDS = 64;

EFI_STATUS DispatchDrivers() { return gDS != NULL && gDS->Dispatch != NULL ? gDS->Dispatch() : EFI_NOT_FOUND; }

BOOLEAN IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_MEMMAP_DP;
}

BOOLEAN HasShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    if (FindShortFormHandler(Node) != NULL) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS ConnectForLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, BOOLEAN PathOwned, UINTN Depth, EFI_HANDLE *Handle,
                          EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  EFI_DEVICE_PATH_PROTOCOL *Remaining = *DevicePath;
  EFI_HANDLE Found = NULL;
  EFI_HANDLE Previous = NULL;
  BOOLEAN Connected = FALSE;
  EFI_STATUS Status = EFI_SUCCESS;

  for (UINTN Round = 0; Round < MAX_CONNECT_ROUNDS; Round++) {
    EFI_DEVICE_PATH_PROTOCOL *Probe = *DevicePath;
    EFI_HANDLE ProbeHandle = NULL;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Probe, &ProbeHandle);
    if (EFI_ERROR(Status)) {
      break;
    }
    Remaining = Probe;
    Found = ProbeHandle;
    if (Round > 0 && Found == Previous) {
      Status = DispatchDrivers();
      if (EFI_ERROR(Status)) {
        break;
      }
    }
    Previous = Found;
    Status = gBS->ConnectController(Found, NULL, Remaining, FALSE);
    if (EFI_ERROR(Status)) {
      break;
    }
    if (IsDevicePathEnd(Remaining)) {
      Connected = TRUE;
      break;
    }
  }

  if (Connected) {
    EFI_DEVICE_PATH_PROTOCOL *Probe = *DevicePath;
    Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Probe, &Found);
    if (!EFI_ERROR(Status)) {
      Remaining = Probe;
      Status = gBS->ConnectController(Found, NULL, Remaining, FALSE);
      if (EFI_ERROR(Status) && IsMemoryMappedNode(Remaining)) {
        Status = EFI_SUCCESS;
      }
    }
    *Handle = Found;
    *RemainingDevicePath = Remaining;
    return Status;
  }

  // Not fully connected: without a short form the loaders decide whether
  // the handle and remaining path found so far serve them.
  if (!IsDevicePathEnd(Remaining) && !HasShortFormNode(Remaining)) {
    *Handle = Found;
    *RemainingDevicePath = Remaining;
    return EFI_SUCCESS;
  }

  const EFI_DEVICE_PATH_PROTOCOL *ShortNode = NULL;
  const SHORT_FORM_HANDLER *Handler = NULL;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = *DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    Handler = FindShortFormHandler(Node);
    if (Handler != NULL) {
      ShortNode = Node;
      break;
    }
  }
  *Handle = Found;
  *RemainingDevicePath = Remaining;
  if (ShortNode == NULL || Depth >= MAX_EXPANSION_DEPTH) {
    return EFI_NOT_FOUND;
  }

  EFI_HANDLE DeviceHandle = NULL;
  EFI_DEVICE_PATH_PROTOCOL *Expanded = NULL;
  Status = Handler->Find(ShortNode, &DeviceHandle, &Expanded);
  if (Status == EFI_NOT_FOUND) {
    ConnectAllControllers();
    Status = Handler->Find(ShortNode, &DeviceHandle, &Expanded);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (DeviceHandle == NULL || Expanded == NULL) {
    if (Expanded != NULL) {
      FreePool(Expanded);
    }
    return EFI_INVALID_PARAMETER;
  }
  Status = ConnectForLoad(&Expanded, TRUE, Depth + 1, Handle, RemainingDevicePath);
  if (PathOwned) {
    FreePool(*DevicePath);
  }
  *DevicePath = Expanded;
  return Status;
}

}  // namespace

EFI_STATUS ConnectDevicePathForLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **RemainingDevicePath) {
  if (DevicePath == NULL || *DevicePath == NULL || Handle == NULL || RemainingDevicePath == NULL || !IsDevicePathValid(*DevicePath, 0)) {
    return EFI_INVALID_PARAMETER;
  }
  return ConnectForLoad(DevicePath, FALSE, 0, Handle, RemainingDevicePath);
}

EFI_STATUS ConnectAllControllers() {
  for (UINTN Round = 0; Round < MAX_CONNECT_ALL_ROUNDS; Round++) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = NULL;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, NULL, NULL, &Count, &Handles))) {
      break;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      gBS->ConnectController(Handles[Index], NULL, NULL, TRUE);
    }
    FreePool(Handles);
    if (EFI_ERROR(DispatchDrivers())) {
      break;
    }
  }
  return EFI_SUCCESS;
}

// Short-form device path finders: USB devices by class or WWID, partitions
// by their hard-drive node.
#include "boot/files/ShortForm.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/BlockIo.h"
#include "lib/uefi/Protocol/DiskIo.h"
#include "lib/uefi/Protocol/UsbIo.h"

const SHORT_FORM_HANDLER gShortFormHandlers[] = {
    {IsUsbShortFormNode, FindUsbDevice},
    {IsHardDriveShortFormNode, FindPartition},
    {NULL, NULL},
};

namespace {

// Byte offsets inside the nodes (the nodes are packed and may be unaligned).
constexpr UINTN USB_CLASS_VENDOR = 4, USB_CLASS_PRODUCT = 6, USB_CLASS_CLASS = 8, USB_CLASS_SUBCLASS = 9, USB_CLASS_PROTOCOL = 10;
constexpr UINTN USB_WWID_VENDOR = 6, USB_WWID_PRODUCT = 8, USB_WWID_SERIAL = 10;
constexpr UINTN HD_PARTITION_NUMBER = 4, HD_SIGNATURE = 24, HD_SIGNATURE_TYPE = 41;
constexpr UINT16 USB_ID_ANY = 0xFFFF;
constexpr UINT8 USB_CLASS_ANY = 0xFF;

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return reinterpret_cast<const UINT8 *>(Node); }

BOOLEAN FieldMatches16(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device, UINTN Offset) {
  UINT16 Wanted = ReadUnaligned16(Bytes(Short) + Offset);
  return Wanted == USB_ID_ANY || Wanted == ReadUnaligned16(Bytes(Device) + Offset);
}
BOOLEAN FieldMatches8(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device, UINTN Offset) {
  UINT8 Wanted = Bytes(Short)[Offset];
  return Wanted == USB_CLASS_ANY || Wanted == Bytes(Device)[Offset];
}

BOOLEAN UsbNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device) {
  if (DevicePathType(Device) != MESSAGING_DEVICE_PATH || DevicePathSubType(Device) != DevicePathSubType(Short)) {
    return FALSE;
  }
  UINTN ShortLength = DevicePathNodeLength(Short);
  UINTN DeviceLength = DevicePathNodeLength(Device);
  if (DevicePathSubType(Short) == MSG_USB_CLASS_DP) {
    if (ShortLength < sizeof(USB_CLASS_DEVICE_PATH) || DeviceLength < sizeof(USB_CLASS_DEVICE_PATH)) {
      return FALSE;
    }
    return FieldMatches16(Short, Device, USB_CLASS_VENDOR) && FieldMatches16(Short, Device, USB_CLASS_PRODUCT) &&
           FieldMatches8(Short, Device, USB_CLASS_CLASS) && FieldMatches8(Short, Device, USB_CLASS_SUBCLASS) &&
           FieldMatches8(Short, Device, USB_CLASS_PROTOCOL);
  }
  // WWID: same ids and the same serial number; the interface is not compared.
  if (ShortLength < sizeof(USB_WWID_DEVICE_PATH) || DeviceLength != ShortLength) {
    return FALSE;
  }
  return ReadUnaligned16(Bytes(Short) + USB_WWID_VENDOR) == ReadUnaligned16(Bytes(Device) + USB_WWID_VENDOR) &&
         ReadUnaligned16(Bytes(Short) + USB_WWID_PRODUCT) == ReadUnaligned16(Bytes(Device) + USB_WWID_PRODUCT) &&
         CompareMem(Bytes(Short) + USB_WWID_SERIAL, Bytes(Device) + USB_WWID_SERIAL, ShortLength - USB_WWID_SERIAL) == 0;
}

BOOLEAN IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_HARDDRIVE_DP;
}

BOOLEAN PartitionNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device) {
  if (DevicePathNodeLength(Device) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return FALSE;
  }
  return Bytes(Short)[HD_SIGNATURE_TYPE] == Bytes(Device)[HD_SIGNATURE_TYPE] &&
         CompareMem(Bytes(Short) + HD_SIGNATURE, Bytes(Device) + HD_SIGNATURE, 16) == 0 &&
         ReadUnaligned32(Bytes(Short) + HD_PARTITION_NUMBER) == ReadUnaligned32(Bytes(Device) + HD_PARTITION_NUMBER);
}

using NODE_MATCH = BOOLEAN (*)(const EFI_DEVICE_PATH_PROTOCOL *Short, const EFI_DEVICE_PATH_PROTOCOL *Device);

// Walks the device paths of every handle with Protocol; the first node of
// the short form's kind for which Matches holds names the device (a USB
// class short form is only compared with class nodes, a WWID one with WWID
// nodes, so no field is read beyond a node). The expanded path is the device's
// path followed by the nodes after the short-form node.
EFI_STATUS FindDevice(EFI_GUID *Protocol, const EFI_DEVICE_PATH_PROTOCOL *Short, NODE_MATCH Matches, EFI_HANDLE *Handle,
                      EFI_DEVICE_PATH_PROTOCOL **ExpandedDevicePath) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = NULL;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Protocol, NULL, &Count, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count && Status == EFI_NOT_FOUND; Index++) {
    VOID *Interface = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDevicePathProtocolGuid, &Interface))) {
      continue;
    }
    auto *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
    if (!IsDevicePathValid(DevicePath, 0)) {
      continue;
    }
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      if (DevicePathType(Node) != DevicePathType(Short) || DevicePathSubType(Node) != DevicePathSubType(Short)) {
        continue;
      }
      if (Matches(Short, Node)) {
        *Handle = Handles[Index];
        *ExpandedDevicePath = AppendDevicePath(DevicePath, NextDevicePathNode(Short));
        Status = *ExpandedDevicePath != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
        break;
      }
    }
  }
  FreePool(Handles);
  return Status;
}

}  // namespace

BOOLEAN IsUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == MESSAGING_DEVICE_PATH && (DevicePathSubType(Node) == MSG_USB_CLASS_DP || DevicePathSubType(Node) == MSG_USB_WWID_DP);
}

BOOLEAN IsHardDriveShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) { return IsHardDriveNode(Node); }

const SHORT_FORM_HANDLER *FindShortFormHandler(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (const SHORT_FORM_HANDLER *Handler = gShortFormHandlers; Handler->IsNode != NULL; Handler++) {
    if (Handler->IsNode(Node)) {
      return Handler;
    }
  }
  return NULL;
}

EFI_STATUS FindUsbDevice(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **ExpandedDevicePath) {
  if (Node == NULL || Handle == NULL || ExpandedDevicePath == NULL || !IsUsbShortFormNode(Node)) {
    return EFI_INVALID_PARAMETER;
  }
  return FindDevice(&gEfiUsbIoProtocolGuid, Node, UsbNodeMatches, Handle, ExpandedDevicePath);
}

EFI_STATUS FindPartition(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **ExpandedDevicePath) {
  if (Node == NULL || Handle == NULL || ExpandedDevicePath == NULL || !IsHardDriveNode(Node)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DevicePathNodeLength(Node) < sizeof(HARDDRIVE_DEVICE_PATH)) {
    return EFI_NOT_FOUND;  // too short to name a partition
  }
  // Partitions offer disk I/O where the firmware layers it over block I/O;
  // firmware without that layer (U-Boot's UEFI) offers block I/O alone.
  EFI_STATUS Status = FindDevice(&gEfiDiskIoProtocolGuid, Node, PartitionNodeMatches, Handle, ExpandedDevicePath);
  if (Status == EFI_NOT_FOUND) {
    Status = FindDevice(&gEfiBlockIoProtocolGuid, Node, PartitionNodeMatches, Handle, ExpandedDevicePath);
  }
  return Status;
}

// Short-form device paths: a path that begins at a USB device (class or
// WWID node) or at a partition (hard-drive node) instead of at the root.
#pragma once
#include "boot/files/FileLoader.h"

// The short-form handlers in the order they are tested on each node.
extern const SHORT_FORM_HANDLER gShortFormHandlers[];

// The first handler whose node test passes on Node, or NULL.
const SHORT_FORM_HANDLER *FindShortFormHandler(const EFI_DEVICE_PATH_PROTOCOL *Node);

BOOLEAN IsUsbShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN IsHardDriveShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
// Finders: the device's handle and its full device path followed by the
// nodes after Node; EFI_NOT_FOUND when no device matches.
EFI_STATUS FindUsbDevice(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **ExpandedDevicePath);
EFI_STATUS FindPartition(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_HANDLE *Handle, EFI_DEVICE_PATH_PROTOCOL **ExpandedDevicePath);

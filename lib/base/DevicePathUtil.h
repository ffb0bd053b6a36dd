// Device path node helpers. Walkers never loop on a malformed node: a node
// whose length is below the 4-byte header is treated as the end of the
// path. Paths that come from outside (variables, files, load options) are
// checked with IsDevicePathValid before they are walked.
#pragma once
#include "lib/uefi/DevicePath.h"

UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
UINTN DevicePathNodeLength(const VOID *Node);
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length);
VOID SetDevicePathEndNode(VOID *Node);
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
// TRUE for an end node of either subtype, and for a node shorter than its header.
BOOLEAN IsDevicePathEndType(const VOID *Node);
BOOLEAN IsDevicePathEnd(const VOID *Node);
BOOLEAN IsDevicePathEndInstance(const VOID *Node);

// Whole path checked within MaxSize bytes (0: no bound beyond the list
// limit): every node at least 4 bytes and inside the bound, ended by an
// end-of-entire-path node of exactly 4 bytes.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);

// Size in bytes including the end node (0 for NULL).
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// New pool paths; NULL arguments stand for an empty path.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath, const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
// A node of Length bytes (at least the header), zero-filled, header set.
EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
// A path of one file-path node followed by the end node.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePathFromText(const CHAR16 *FileName);
// The path of Device (its device path protocol) with FileName appended.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName);
// The device path protocol of Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);

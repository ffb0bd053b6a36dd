// Text device paths to device paths, for the node kinds the boot
// application and its users write: Pci, PciRoot, PcieRoot, VenHw, VenMsg,
// VenMedia, MemoryMapped, Ctrl, MAC, IPv4, Vlan, USB, UsbClass and the
// named USB classes, UsbWwid, Unit, HD, Fv, FvFile, Media, Offset, and file
// path nodes (any other text). Nodes are separated by '/'. Malformed text
// gives NULL; results are pool memory the caller frees.
#pragma once
#include "lib/uefi/Protocol/DevicePathFromText.h"

EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathNodeFromText(const CHAR16 *TextDeviceNode);
EFI_DEVICE_PATH_PROTOCOL *EFIAPI DevicePathFromText(const CHAR16 *TextDevicePath);
// TRUE when Name is the name of a node form this parser knows.
BOOLEAN IsKnownNodeName(const CHAR16 *Name);

// A protocol instance over the two functions, ready to install.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gDevicePathFromTextProtocol;

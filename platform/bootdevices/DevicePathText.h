// Device path from text on the host: the text forms of the node kinds the
// boot application meets (hardware, ACPI roots, messaging, media, file
// paths) turned into device paths, and the protocol that offers this to
// firmware code. Malformed text gives no path, never a crash.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/DevicePathFromText.h"
#include "platform/core/Platform.h"

namespace host {

// The device path (with its end node) for Text, or an empty vector when
// Text is not a device path. Nodes are separated by '/'; a node that is not
// of the form Name(arguments) is a file-path node. Known names: Pci,
// PciRoot, PcieRoot, Ctrl, VenHw, VenMsg, VenMedia, MemoryMapped, USB,
// UsbClass, UsbWwid, Sata, MAC, IPv4, HD, Fv, FvFile, Offset, Path.
std::vector<uint8_t> DevicePathFromText(const std::u16string &Text);
std::vector<uint8_t> DevicePathFromText(const std::string &Text);

// Installs EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a new handle of P.
EFI_HANDLE InstallDevicePathFromText(Platform &P);

// Concatenation helpers for building paths in tests and devices.
std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);  // empty if malformed
std::vector<uint8_t> AppendDevicePaths(const std::vector<uint8_t> &First, const std::vector<uint8_t> &Second);
// A pool copy (the platform's boot services pool) of a path, for firmware callers.
EFI_DEVICE_PATH_PROTOCOL *PoolDevicePath(const std::vector<uint8_t> &Path);

}  // namespace host

// Text form of UEFI device paths ("PciRoot(0x0)/Pci(0x1,0x0)/...").
// Every node kind of the UEFI text representation that the images meet
// has its own form; any other node prints generically as
// "<TypeName>(<subtype>,<data bytes>)", so conversion never fails on an
// unknown node.
#pragma once
#include "lib/uefi/DevicePath.h"

// A UTF-16 text growing in pool memory.
struct POOL_TEXT {
  CHAR16 *Str;      // NUL-terminated once something was written
  UINTN Count;      // characters, without the NUL
  UINTN Capacity;   // bytes allocated
  BOOLEAN Failed;   // the pool could not grow: Str was released, appends do nothing
};

// Formats Format (PrintUnicode rules) at the end of Text, growing it as
// needed. Returns Text->Str, or NULL once growing has failed (the text is
// then released and stays empty).
CHAR16 *AppendText(POOL_TEXT *Text, const CHAR16 *Format, ...);

// The text of DevicePath in a new pool buffer (the caller frees it): the
// nodes up to the end-of-entire-path node, "/" between nodes and ","
// between instances. An empty path gives an empty text. DisplayOnly picks
// the shorter forms meant for display; AllowShortcuts the short names of
// well-known vendor nodes. NULL for a NULL path or when the pool is
// exhausted.
//
// The walk stops at a node whose length is below the 4-byte header. A
// node shorter than its record prints in the generic form, and no node is
// read beyond its own length. The path must end with an end node within
// the memory it occupies; paths from outside are checked first
// (IsDevicePathValid) or converted with DevicePathToTextWithin.
CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// As DevicePathToText, reading no byte beyond the first MaxSize bytes of
// DevicePath: the walk also stops at a node that does not fit within them.
CHAR16 *DevicePathToTextWithin(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

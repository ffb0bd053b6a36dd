// Device path from text protocol: text forms of nodes and whole paths to
// pool-allocated device paths (NULL for text that is not a device path).
#pragma once
#include "lib/uefi/DevicePath.h"

inline EFI_GUID gEfiDevicePathFromTextProtocolGuid = {0x05C99A21, 0xC70F, 0x4AD2, {0x8A, 0x5F, 0x35, 0xDF, 0x33, 0x43, 0xF5, 0x1E}};

using EFI_DEVICE_PATH_FROM_TEXT_NODE = EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *)(const CHAR16 *TextDeviceNode);
using EFI_DEVICE_PATH_FROM_TEXT_PATH = EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *)(const CHAR16 *TextDevicePath);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
  EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16);

// USB I/O protocol. The images only enumerate the handles that carry it
// (and read their device paths), so its members are not declared here.
#pragma once
#include "lib/uefi/UefiBaseType.h"

inline EFI_GUID gEfiUsbIoProtocolGuid = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};

struct EFI_USB_IO_PROTOCOL;

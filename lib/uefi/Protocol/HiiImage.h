// HII image protocol. Only its GUID is used (see HiiFont.h); the member
// table stays opaque.
#pragma once
#include "lib/uefi/UefiBaseType.h"

inline EFI_GUID gEfiHiiImageProtocolGuid = {0x31A6406A, 0x6BDF, 0x4E46, {0xB2, 0xA2, 0xEB, 0xAA, 0x89, 0xC4, 0x09, 0x20}};

struct EFI_HII_IMAGE_PROTOCOL;

// HII font protocol. Only its GUID is used: images locate it at start and
// keep the pointer for a future text renderer; the member table is not
// called by this system and so is left opaque.
#pragma once
#include "lib/uefi/UefiBaseType.h"

inline EFI_GUID gEfiHiiFontProtocolGuid = {0xE9CA4775, 0x8657, 0x47FC, {0x97, 0xE7, 0x7E, 0xD6, 0x5A, 0x08, 0x43, 0x24}};

struct EFI_HII_FONT_PROTOCOL;

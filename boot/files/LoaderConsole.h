// Console messages of the network loaders: formatted (PrintLib rules,
// line feeds become CR LF) and written to the firmware console.
#pragma once
#include "lib/uefi/UefiBaseType.h"

VOID LoaderPrint(const CHAR16 *Format, ...);

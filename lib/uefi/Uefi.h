// Everything of the UEFI ABI that every module needs.
#pragma once
#include "lib/uefi/UefiBaseType.h"
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/LoadedImage.h"

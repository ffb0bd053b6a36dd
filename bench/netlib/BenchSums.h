// Reference loops the checksum is measured against, compiled as firmware
// code (no vector registers).
#pragma once
#include "lib/uefi/UefiBaseType.h"

// Plain sum of the 64-bit words (Len a multiple of 8, Data 8-byte aligned).
UINT64 BenchSum64(const UINT8 *Data, UINT32 Len);
// The plain 16-bit word loop with a 32-bit accumulator, folded at the end.
UINT16 BenchChecksum16(const UINT8 *Data, UINT32 Len);

// A pool allocator in front of the firmware's, for firmware whose pool
// allocations are whole pages (U-Boot's AllocatePool takes pages from the
// memory map and updates the map for every call, and FreePool gives them
// back the same way). The network stack allocates and frees several small
// buffers per packet, so on such firmware the map work sets the transfer
// rate. Small boot-services-data allocations come from free lists of a few
// sizes carved out of page runs; everything else goes to the firmware.
#pragma once
#include "lib/uefi/UefiTables.h"

// Puts the allocator in the boot services table (once), on U-Boot only
// (EFI_UNSUPPORTED elsewhere: a firmware with timer interrupts, or whose
// pool is fine, keeps its own).
EFI_STATUS AdapterInstallPool();
// The same without the firmware check, for tests.
EFI_STATUS AdapterInstallPoolAnyFirmware();
// Puts the firmware's members back and forgets the free lists without
// touching them (their pages belonged to the platform now ending): for
// tests, which make a new platform per case.
VOID AdapterPoolForget();

// A HOB list built from the firmware's memory map, for firmware that hands
// no HOB list to its images: one system-memory resource descriptor per
// maximal run of RAM the map describes (every type but memory-mapped I/O,
// I/O port space and unusable memory), ended by the end HOB.
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Pi/Hob.h"

// Writes the HOB list into Buffer (BufferSize bytes). Returns the bytes
// needed; when that is more than BufferSize nothing useful was written.
// Descriptors need not be sorted; DescriptorSize is the map's stride.
UINTN AdapterBuildHobList(const EFI_MEMORY_DESCRIPTOR *Map, UINTN MapSize, UINTN DescriptorSize, VOID *Buffer, UINTN BufferSize);

// Reads the memory map, builds the list in pool memory and publishes it
// under the HOB list GUID, unless the firmware already has one.
EFI_STATUS AdapterInstallHobList();

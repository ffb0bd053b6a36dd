/*
 * Turns the firmware's memory map into a HOB list and publishes it as a configuration table. The
 * builder runs twice over one snapshot of the map: first without a buffer to learn the size, then
 * into pool memory of exactly that size. Both passes must see the same map and stride, or the
 * second would no longer fit. The snapshot is freed afterwards, while the published list stays
 * allocated.
 */
#include "image/adapter/AdapterHob.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"

namespace {

// The upper bound also drops type values at or past EfiMaxMemoryType, such as the OEM and OS
// loader ranges.
BOOLEAN IsRam(UINT32 Type) {
  return Type != EfiMemoryMappedIO && Type != EfiMemoryMappedIOPortSpace && Type != EfiUnusableMemory && Type < EfiMaxMemoryType;
}

// Steps by the firmware's stride, which may exceed the structure size; plain array indexing would
// then misread every entry after the first.
const EFI_MEMORY_DESCRIPTOR *Descriptor(const EFI_MEMORY_DESCRIPTOR *Map, UINTN DescriptorSize, UINTN Index) {
  return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<const UINT8 *>(Map) + Index * DescriptorSize);
}

}  // namespace

UINTN AdapterBuildHobList(const EFI_MEMORY_DESCRIPTOR *Map, UINTN MapSize, UINTN DescriptorSize, VOID *Buffer, UINTN BufferSize) {
  // A stride too small for a descriptor, zero included, counts as an empty map, which also avoids
  // dividing by zero.
  UINTN Count = DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR) ? MapSize / DescriptorSize : 0;
  UINT8 *Cursor = static_cast<UINT8 *>(Buffer);
  UINTN Used = 0;
  // Used grows even when the HOB does not fit, so a call with a null Buffer and size 0 copies
  // nothing yet returns the full size.
  auto Emit = [&](const VOID *Hob, UINTN Size) {
    if (Used + Size <= BufferSize) {
      CopyMem(Cursor + Used, Hob, Size);
    }
    Used += Size;
  };

  EFI_HOB_HANDOFF_INFO_TABLE Handoff = {};
  Handoff.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Handoff.Header.HobLength = sizeof(Handoff);
  Handoff.Version = 9;
  Emit(&Handoff, sizeof(Handoff));

  // Runs of RAM in address order: repeatedly take the lowest range that
  // starts at or after the end of the previous run, extending it while the
  // next range touches it. Quadratic, but maps are small.
  EFI_PHYSICAL_ADDRESS Floor = 0;
  BOOLEAN Any = TRUE;
  while (Any) {
    Any = FALSE;
    EFI_PHYSICAL_ADDRESS Start = MAX_UINT64;
    for (UINTN Index = 0; Index < Count; Index++) {
      const EFI_MEMORY_DESCRIPTOR *D = Descriptor(Map, DescriptorSize, Index);
      // Empty ranges must be skipped: one chosen as Start would leave End equal to it, so Floor
      // would never advance.
      if (IsRam(D->Type) && D->NumberOfPages != 0 && D->PhysicalStart >= Floor && D->PhysicalStart < Start) {
        Start = D->PhysicalStart;
        Any = TRUE;
      }
    }
    if (!Any) {
      break;
    }
    EFI_PHYSICAL_ADDRESS End = Start;
    BOOLEAN Grew = TRUE;
    // Rescans because the map may be unsorted. With single pages listed at 0x3000, 0x2000, 0x1000,
    // End goes from 0x1000 to 0x2000, 0x3000 and 0x4000 in successive scans, and a fourth finds no
    // growth: one run of 0x3000 bytes.
    while (Grew) {
      Grew = FALSE;
      for (UINTN Index = 0; Index < Count; Index++) {
        const EFI_MEMORY_DESCRIPTOR *D = Descriptor(Map, DescriptorSize, Index);
        if (!IsRam(D->Type) || D->PhysicalStart > End || D->PhysicalStart < Start) {
          continue;
        }
        UINT64 Length = D->NumberOfPages << EFI_PAGE_SHIFT;
        EFI_PHYSICAL_ADDRESS RangeEnd = D->PhysicalStart + Length;
        // Shifting back reveals bits lost from the length; the second test catches a wrapped sum,
        // as for one page at 0xFFFFFFFFFFFFF000, whose end comes out as 0.
        if (Length >> EFI_PAGE_SHIFT != D->NumberOfPages || RangeEnd < D->PhysicalStart) {
          RangeEnd = MAX_UINT64;  // a range that wraps ends the address space
        }
        if (RangeEnd > End) {
          End = RangeEnd;
          Grew = TRUE;
        }
      }
    }
    EFI_HOB_RESOURCE_DESCRIPTOR Resource = {};
    Resource.Header.HobType = EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
    Resource.Header.HobLength = sizeof(Resource);
    Resource.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
    Resource.ResourceAttribute = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED;
    Resource.PhysicalStart = Start;
    Resource.ResourceLength = End - Start;
    Emit(&Resource, sizeof(Resource));
    if (End == MAX_UINT64) {
      break;
    }
    Floor = End;
  }

  EFI_HOB_GENERIC_HEADER EndHob = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  Emit(&EndHob, sizeof(EndHob));
  // The handoff HOB went out first, before the list's length was known, so its end address, that
  // of the end HOB, is filled in here.
  if (Used <= BufferSize) {
    auto *Written = static_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Buffer);
    Written->EfiEndOfHobList = EFI_PHYSICAL_ADDRESS(UINTN(Cursor + Used - sizeof(EndHob)));
  }
  return Used;
}

EFI_STATUS AdapterInstallHobList() {
  VOID *Existing = nullptr;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Existing))) {
    return EFI_ALREADY_STARTED;
  }
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 Version = 0;
  // A zero-sized call should fail as too small while giving the size and stride; even success is
  // unusable here and becomes a device error.
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &Version);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  // A failed try leaves the newly required size in MapSize, so the next one adds its slack to
  // that.
  for (UINTN Attempt = 0; Attempt < 4; Attempt++) {
    // The pool allocation itself may add descriptors: leave room.
    MapSize += 8 * DescriptorSize;
    Map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePool(MapSize));
    if (Map == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &Version);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }
    FreePool(Map);
    Map = nullptr;
  }
  if (Map == nullptr || EFI_ERROR(Status)) {
    FreePool(Map);
    return EFI_ERROR(Status) ? Status : EFI_OUT_OF_RESOURCES;
  }
  UINTN Needed = AdapterBuildHobList(Map, MapSize, DescriptorSize, nullptr, 0);
  VOID *HobList = AllocateZeroPool(Needed);
  if (HobList == nullptr) {
    FreePool(Map);
    return EFI_OUT_OF_RESOURCES;
  }
  AdapterBuildHobList(Map, MapSize, DescriptorSize, HobList, Needed);
  FreePool(Map);
  // The table keeps this pointer, not a copy, so the list is freed only if installing fails.
  Status = gBS->InstallConfigurationTable(&gEfiHobListGuid, HobList);
  if (EFI_ERROR(Status)) {
    FreePool(HobList);
  }
  return Status;
}

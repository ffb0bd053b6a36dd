// Loader 3: a region of memory named by a memory-mapped node (the ending
// address is exclusive), copied into new pages.
#include "boot/files/FileLoader.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"

namespace {

constexpr UINTN MEMMAP_STARTING_ADDRESS = 8;
constexpr UINTN MEMMAP_ENDING_ADDRESS = 16;

BOOLEAN IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node != NULL && DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_MEMMAP_DP;
}

// EFI_SUCCESS when [Start, End) lies inside regions the memory map
// describes as readable (not reserved, not unusable), so that a path from
// outside cannot make the copy read from nowhere.
EFI_STATUS CheckRangeIsMapped(UINT64 Start, UINT64 End) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, NULL, &MapKey, &DescriptorSize, &DescriptorVersion);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_MEMORY_DESCRIPTOR *Map = NULL;
  // The map can grow by the allocation of its own buffer.
  for (UINTN Attempt = 0; Attempt < 4; Attempt++) {
    MapSize += 4 * DescriptorSize + sizeof(EFI_MEMORY_DESCRIPTOR);
    Map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePool(MapSize));
    if (Map == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion);
    if (Status != EFI_BUFFER_TOO_SMALL) {
      break;
    }
    FreePool(Map);
    Map = NULL;
  }
  if (Map == NULL || EFI_ERROR(Status) || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    if (Map != NULL) {
      FreePool(Map);
    }
    return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  }
  UINTN Count = MapSize / DescriptorSize;
  UINT64 Cursor = Start;
  // Each pass moves the cursor past one descriptor, or stops.
  for (UINTN Pass = 0; Pass <= Count && Cursor < End; Pass++) {
    BOOLEAN Moved = FALSE;
    for (UINTN Index = 0; Index < Count; Index++) {
      auto *Descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(Map) + Index * DescriptorSize);
      UINT64 RegionEnd;
      // Reserved and unusable memory is never read: it may be a carve-out
      // of another world where a read aborts. Memory-mapped I/O stays
      // (a kernel in memory-mapped flash is named that way).
      if (Descriptor->Type == EfiReservedMemoryType || Descriptor->Type == EfiUnusableMemory ||
          Descriptor->NumberOfPages > (~UINT64(0) >> EFI_PAGE_SHIFT) ||
          !SafeAdd<UINT64>(Descriptor->PhysicalStart, EFI_PAGES_TO_SIZE(Descriptor->NumberOfPages), &RegionEnd)) {
        continue;
      }
      if (Descriptor->PhysicalStart <= Cursor && Cursor < RegionEnd) {
        Cursor = RegionEnd;
        Moved = TRUE;
        break;
      }
    }
    if (!Moved) {
      break;
    }
  }
  FreePool(Map);
  return Cursor >= End ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

BOOLEAN MemoryMappedSupported(EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  return IsMemoryMappedNode(DevicePath) || IsMemoryMappedNode(RemainingDevicePath);
}

EFI_STATUS MemoryMappedLoad(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE Handle, EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, EFI_ALLOCATE_TYPE Type,
                            EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  if (Image == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL *Node = IsMemoryMappedNode(RemainingDevicePath) ? RemainingDevicePath : (DevicePath != NULL ? *DevicePath : NULL);
  if (!IsMemoryMappedNode(Node) || DevicePathNodeLength(Node) < sizeof(MEMMAP_DEVICE_PATH)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Start = ReadUnaligned64(reinterpret_cast<const UINT8 *>(Node) + MEMMAP_STARTING_ADDRESS);
  UINT64 End = ReadUnaligned64(reinterpret_cast<const UINT8 *>(Node) + MEMMAP_ENDING_ADDRESS);
  // An empty range, or one that ends before it starts, names nothing.
  if (End <= Start || End - Start > ~UINTN(0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = UINTN(End - Start);
  EFI_STATUS Status = CheckRangeIsMapped(Start, End);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Address = *Image;
  Status = FileLoaderAllocatePlaced(Type, Size, reinterpret_cast<const VOID *>(UINTN(Start)), Size, &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CopyMem(reinterpret_cast<VOID *>(UINTN(Address)), reinterpret_cast<const VOID *>(UINTN(Start)), Size);
  *Image = Address;
  if (ImageSize != NULL) {
    *ImageSize = Size;
  }
  return EFI_SUCCESS;
}

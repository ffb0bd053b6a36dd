// Memory-mapped loader faults found by fuzz/loadpath.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot/files/FileLoader.h"
#include "lib/base/Globals.h"
#include "lib/uefi/DevicePath.h"
#include "platform/core/Platform.h"

namespace {

std::vector<uint8_t> MemoryMappedPath(uint32_t Type, uint64_t Start, uint64_t End) {
  std::vector<uint8_t> Path = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, 0};
  Path.resize(24);
  std::memcpy(&Path[4], &Type, 4);
  std::memcpy(&Path[8], &Start, 8);
  std::memcpy(&Path[16], &End, 8);
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// A memory-mapped node over memory the map calls reserved or unusable (a
// secure-world carve-out, say, where a read aborts; on the host, pages
// that are not there at all) is refused like a range the map does not
// describe, before a byte is read. Memory-mapped I/O stays loadable: a
// kernel in memory-mapped flash is named that way.
TEST(MemoryMappedLoadRegression, ReservedAndUnusableMemoryIsNotRead) {
  host::Platform P;
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  constexpr uint64_t kHole = 0x7F000000;  // not backed by host memory
  P.AddMemoryMapRegion(EfiReservedMemoryType, kHole, 4);
  P.AddMemoryMapRegion(EfiUnusableMemory, kHole + 0x10000, 4);
  for (uint64_t Start : {kHole, kHole + 0x10000}) {
    auto Path = MemoryMappedPath(EfiBootServicesData, Start + 16, Start + 4096);
    EFI_PHYSICAL_ADDRESS Image = 0;
    UINTN Size = 0;
    EXPECT_EQ(LoadFileFromDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), AllocateAnyPages, &Image, &Size),
              EFI_NOT_FOUND);
  }
  // RAM of the map still loads.
  EFI_PHYSICAL_ADDRESS Ram = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Ram), EFI_SUCCESS);
  std::memset(reinterpret_cast<void *>(UINTN(Ram)), 0x5A, 4096);
  auto Path = MemoryMappedPath(EfiBootServicesData, Ram, Ram + 100);
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(LoadFileFromDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), AllocateAnyPages, &Image, &Size),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 100u);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(UINTN(Image))[99], 0x5A);
  gBS->FreePages(Image, 1);
  gBS->FreePages(Ram, 1);
}

}  // namespace

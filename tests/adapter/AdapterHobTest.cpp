// The adapter's HOB list: maximal runs of RAM from a memory map in any order.
#include <gtest/gtest.h>

#include <vector>

#include "image/adapter/AdapterHob.h"

namespace {

// A run of RAM in bytes; the equality operator lets EXPECT_EQ compare whole vectors of runs.
struct Range {
  UINT64 Start;
  UINT64 Length;
  bool operator==(const Range &Other) const { return Start == Other.Start && Length == Other.Length; }
};

// Lays the map out at the given stride, builds the HOB list and returns its RAM runs. The first
// call has no buffer and just yields the size; the second must report the same size while filling
// the buffer. Gaps between descriptors hold 0xCC, so a walk with the wrong stride reads garbage.
std::vector<Range> Build(const std::vector<EFI_MEMORY_DESCRIPTOR> &Map, UINTN Stride = sizeof(EFI_MEMORY_DESCRIPTOR)) {
  std::vector<UINT8> Raw(Map.size() * Stride, 0xCC);
  for (size_t Index = 0; Index < Map.size(); Index++) {
    memcpy(Raw.data() + Index * Stride, &Map[Index], sizeof(EFI_MEMORY_DESCRIPTOR));
  }
  auto *Descriptors = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Raw.data());
  UINTN Needed = AdapterBuildHobList(Descriptors, Raw.size(), Stride, nullptr, 0);
  std::vector<UINT8> Hobs(Needed);
  EXPECT_EQ(Needed, AdapterBuildHobList(Descriptors, Raw.size(), Stride, Hobs.data(), Hobs.size()));
  std::vector<Range> Ranges;
  size_t Offset = 0;
  for (;;) {
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hobs.data() + Offset);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      // The end HOB must close the list exactly at the reported size, with no bytes left over.
      EXPECT_EQ(Offset + sizeof(EFI_HOB_GENERIC_HEADER), Hobs.size());
      break;
    }
    if (Header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto *Resource = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(Header);
      EXPECT_EQ(Resource->ResourceType, EFI_RESOURCE_SYSTEM_MEMORY);
      Ranges.push_back({Resource->PhysicalStart, Resource->ResourceLength});
    }
    // HOBs of other types are stepped over by their own length.
    Offset += Header->HobLength;
  }
  return Ranges;
}

// Pages are 4 KiB, so 0x10 pages span 0x10000 bytes.
EFI_MEMORY_DESCRIPTOR D(UINT32 Type, UINT64 Start, UINT64 Pages) { return {Type, Start, 0, Pages, 0}; }

// The four ranges touch end to end: 0x100000 + 0x100000 + 0x10000 + 0x10000 = 0x220000 bytes from
// 0x40000000, whatever their type or order.
TEST(AdapterHob, MergesTouchingRamOfAnyTypeInAddressOrder) {
  EXPECT_EQ(Build({D(EfiBootServicesData, 0x40100000, 0x100), D(EfiConventionalMemory, 0x40000000, 0x100),
                   D(EfiRuntimeServicesCode, 0x40200000, 0x10), D(EfiReservedMemoryType, 0x40210000, 0x10)}),
            (std::vector<Range>{{0x40000000, 0x220000}}));
}

// The device page range at 0x40010000 lies exactly between two RAM ranges and keeps them apart.
TEST(AdapterHob, HolesAndDeviceMemorySplitRuns) {
  EXPECT_EQ(Build({D(EfiConventionalMemory, 0x80000000, 0x10), D(EfiMemoryMappedIO, 0x40010000, 0x10),
                   D(EfiConventionalMemory, 0x40000000, 0x10), D(EfiConventionalMemory, 0x40020000, 0x10)}),
            (std::vector<Range>{{0x40000000, 0x10000}, {0x40020000, 0x10000}, {0x80000000, 0x10000}}));
}

// The first range ends at 0x11000 and contains the second; the third starts at 0x10000 and ends at
// 0x30000, giving 0x30000 - 0x1000 = 0x2F000.
TEST(AdapterHob, OverlappingAndContainedRangesGiveOneRun) {
  EXPECT_EQ(Build({D(EfiConventionalMemory, 0x1000, 0x10), D(EfiLoaderData, 0x2000, 0x2), D(EfiLoaderCode, 0x10000, 0x20)}),
            (std::vector<Range>{{0x1000, 0x2F000}}));
}

TEST(AdapterHob, WiderDescriptorStrideAndEmptyMaps) {
  EXPECT_EQ(Build({D(EfiConventionalMemory, 0x0, 0x1)}, 48), (std::vector<Range>{{0x0, 0x1000}}));
  EXPECT_TRUE(Build({}).empty());
  // Device memory and a range of zero pages give no run.
  EXPECT_TRUE(Build({D(EfiMemoryMappedIO, 0x9000000, 1), D(EfiConventionalMemory, 0x1000, 0)}).empty());
}

// The length of 0x100000 pages would carry the end past 64 bits, so the run is cut at MAX_UINT64
// instead of wrapping to a low address.
TEST(AdapterHob, RangeReachingTheTopOfTheAddressSpaceEndsTheWalk) {
  auto Ranges = Build({D(EfiConventionalMemory, 0xFFFFFFFFFFFF0000ull, 0x100000), D(EfiConventionalMemory, 0x1000, 1)});
  ASSERT_EQ(Ranges.size(), 2u);
  EXPECT_EQ(Ranges[1].Start, 0xFFFFFFFFFFFF0000ull);
  EXPECT_EQ(Ranges[1].Start + Ranges[1].Length, MAX_UINT64);
}

// The buffer is declared as 40 of its 64 bytes. The full size is still returned, and the last 24
// bytes must keep their fill.
TEST(AdapterHob, SmallBufferIsNeverOverrun) {
  EFI_MEMORY_DESCRIPTOR Map[] = {D(EfiConventionalMemory, 0x40000000, 0x100)};
  UINT8 Buffer[64];
  memset(Buffer, 0xAB, sizeof(Buffer));
  UINTN Needed = AdapterBuildHobList(Map, sizeof(Map), sizeof(Map[0]), Buffer, 40);
  EXPECT_GT(Needed, 40u);
  for (size_t Index = 40; Index < sizeof(Buffer); Index++) {
    EXPECT_EQ(Buffer[Index], 0xAB);
  }
}

}  // namespace

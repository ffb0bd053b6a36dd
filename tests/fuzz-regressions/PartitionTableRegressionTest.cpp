// Partition table faults found by fuzz/gpt.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bootdevices/DiskImage.h"

namespace {

void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) { std::memcpy(&B[At], &V, 4); }
void Put64(std::vector<uint8_t> &B, size_t At, uint64_t V) { std::memcpy(&B[At], &V, 8); }

// A GPT whose header claims a usable range starting at block 0 (over the
// protective MBR and the header itself) and an entry for block 0: such a
// header is not believed, so no partition covers the table.
TEST(PartitionTableRegression, UsableRangeOverTheHeaderIsNotBelieved) {
  constexpr uint32_t kBlock = 512;
  constexpr uint64_t kBlocks = 40;
  std::vector<uint8_t> Disk(kBlocks * kBlock, 0);
  Disk[510] = 0x55, Disk[511] = 0xAA;
  Disk[446 + 4] = 0xEE;
  Put32(Disk, 446 + 8, 1);
  Put32(Disk, 446 + 12, uint32_t(kBlocks - 1));
  // Entry array after the usable range: 4 entries of 128 bytes at block 32.
  size_t Entries = 32 * kBlock;
  std::memset(&Disk[Entries], 0xAF, 16);          // type
  std::memset(&Disk[Entries + 16], 0x11, 16);     // unique
  Put64(Disk, Entries + 32, 0);                   // first block
  Put64(Disk, Entries + 40, 0);                   // last block
  size_t H = kBlock;
  std::memcpy(&Disk[H], "EFI PART", 8);
  Put32(Disk, H + 8, 0x10000);
  Put32(Disk, H + 12, 92);
  Put64(Disk, H + 24, 1);            // this header
  Put64(Disk, H + 32, kBlocks - 1);  // backup
  Put64(Disk, H + 40, 0);            // first usable: block 0
  Put64(Disk, H + 48, 30);           // last usable
  Put64(Disk, H + 72, 32);
  Put32(Disk, H + 80, 4);
  Put32(Disk, H + 84, 128);
  Put32(Disk, H + 88, host::Crc32(&Disk[Entries], 4 * 128));
  Put32(Disk, H + 16, host::Crc32(&Disk[H], 92));

  host::DiskImageInfo Info = host::ParsePartitionTable(Disk, kBlock);
  for (const auto &Part : Info.Partitions) {
    EXPECT_GT(Part.Start, 1u) << "partition " << Part.Number << " over the MBR or the GPT header (" << Info.Table << ")";
  }
}

}  // namespace

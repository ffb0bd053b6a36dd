// Disk images from outside: arbitrary bytes as a disk through the
// partition table parser (GPT primary and backup headers, entry arrays,
// MBR with logical partitions). Every partition reported must lie within
// the disk, past block 0, and GPT partitions must not overlap.
//
// Input: [flags][image...]
//   flags bit 0: 4096-byte blocks (else 512)
//   flags bit 1: GPT checksums made right (header and entry array of the
//                primary and, bit 2, of the backup header at the last
//                block), so that the checks behind them are reached
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/bootdevices/DiskImage.h"

namespace {

uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  uint32_t V;
  memcpy(&V, &B[At], 4);
  return V;
}
uint64_t Get64(const std::vector<uint8_t> &B, size_t At) {
  uint64_t V;
  memcpy(&V, &B[At], 8);
  return V;
}
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) { memcpy(&B[At], &V, 4); }

// Recomputes the entry array and header checksums of the header at Lba.
void FixHeader(std::vector<uint8_t> &Image, uint64_t Lba, uint32_t BlockSize) {
  uint64_t Blocks = Image.size() / BlockSize;
  if (Lba >= Blocks) {
    return;
  }
  size_t At = size_t(Lba) * BlockSize;
  if (memcmp(&Image[At], "EFI PART", 8) != 0) {
    return;
  }
  uint64_t EntriesLba = Get64(Image, At + 72);
  uint64_t Count = Get32(Image, At + 80), EntrySize = Get32(Image, At + 84);
  if (EntriesLba < Blocks && Count * EntrySize <= Image.size() - EntriesLba * BlockSize) {
    Put32(Image, At + 88, host::Crc32(&Image[size_t(EntriesLba) * BlockSize], size_t(Count * EntrySize)));
  }
  uint32_t HeaderSize = Get32(Image, At + 12);
  if (HeaderSize >= 92 && HeaderSize <= BlockSize) {
    Put32(Image, At + 16, 0);
    Put32(Image, At + 16, host::Crc32(&Image[At], HeaderSize));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size < 1 || Size > (1 << 22)) {
    return 0;
  }
  const uint32_t BlockSize = (Data[0] & 1) ? 4096 : 512;
  std::vector<uint8_t> Image(Data + 1, Data + Size);
  if (Data[0] & 2) {
    FixHeader(Image, 1, BlockSize);
    if (Data[0] & 4) {
      FixHeader(Image, Image.size() / BlockSize - 1, BlockSize);
    }
  }
  host::DiskImageInfo Info = host::ParsePartitionTable(Image, BlockSize);
  const uint64_t Blocks = Image.size() / BlockSize;
  for (const auto &Part : Info.Partitions) {
    // Block 0 holds the MBR (or the protective MBR): no partition covers it.
    bool AtZero = Part.Start == 0;
    if (Part.Size == 0 || AtZero || Part.Start > Blocks || Part.Size > Blocks - Part.Start) {
      fuzz::Fail("partition " + std::to_string(Part.Number) + " at " + std::to_string(Part.Start) + "+" +
           std::to_string(Part.Size) + " outside a disk of " + std::to_string(Blocks) + " blocks (" + Info.Table + ")");
    }
    for (const auto &Other : Info.Partitions) {
      if (Part.Gpt && &Part != &Other && Part.Start < Other.Start + Other.Size && Other.Start < Part.Start + Part.Size) {
        fuzz::Fail("partitions " + std::to_string(Part.Number) + " and " + std::to_string(Other.Number) + " overlap");
      }
    }
  }
  return 0;
}

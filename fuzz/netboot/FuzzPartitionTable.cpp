// Partition tables from outside: arbitrary disk images (512-byte blocks)
// through the GPT and MBR parser of the host disk devices. Every partition
// found must lie on the disk, and GPT partitions must not overlap.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/bootdevices/DiskImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > 4 << 20) return 0;
  std::vector<uint8_t> Image(Data, Data + Size);
  // Small inputs stand for the first blocks of a larger, blank disk.
  if (Image.size() < 64 * 512) Image.resize(64 * 512);
  host::DiskImageInfo Info = host::ParsePartitionTable(Image);
  uint64_t Blocks = Image.size() / 512;
  for (const auto &P : Info.Partitions) {
    if (P.Size == 0 || P.Start >= Blocks || P.Size > Blocks - P.Start) {
      fprintf(stderr, "partition %u beyond the disk\n", P.Number);
      abort();
    }
    for (const auto &Q : Info.Partitions)
      if (P.Gpt && &P != &Q && P.Start < Q.Start + Q.Size && Q.Start < P.Start + P.Size) {
        fprintf(stderr, "partitions %u and %u overlap\n", P.Number, Q.Number);
        abort();
      }
  }
  return 0;
}

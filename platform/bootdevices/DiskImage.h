// Block devices over disk image files: EFI_BLOCK_IO_PROTOCOL and
// EFI_DISK_IO_PROTOCOL on the disk's handle (read-only), and one child
// handle per partition found in its GPT (headers and entry arrays checked
// with their CRCs, the backup header used when the primary is damaged) or
// its MBR (primary and logical partitions), each with block and disk I/O
// limited to the partition and the path Disk/HD(n,GPT|MBR,...). Host C++.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/UefiTables.h"
#include "platform/core/Crc32.h"
#include "platform/core/Platform.h"

namespace host {

struct DiskPartitionInfo {
  uint32_t Number = 0;
  bool Gpt = false;
  uint64_t Start = 0;  // blocks
  uint64_t Size = 0;
  EFI_HANDLE Handle = nullptr;
  std::vector<uint8_t> DevicePath;
};

struct DiskImageInfo {
  EFI_HANDLE Disk = nullptr;  // null when the file could not be used (Error)
  std::vector<uint8_t> DevicePath;
  std::vector<DiskPartitionInfo> Partitions;
  std::string Table;  // "gpt", "mbr" or "none"
  std::string Error;  // why the file was refused, or why its table was ignored
};

// Adds the disk in File (512-byte blocks) at DevicePath (empty: a SATA
// path of its own per disk).
DiskImageInfo AddDiskImage(Platform &P, const std::string &File, const std::vector<uint8_t> &DevicePath = {});

// The partition table of an image held in memory (for tests of the
// parser): the partitions found, or Error.
DiskImageInfo ParsePartitionTable(const std::vector<uint8_t> &Image, uint32_t BlockSize = 512);


}  // namespace host

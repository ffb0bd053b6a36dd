// Storage devices whose drivers start only when the firmware connects
// them: USB mass storage (a USB I/O handle that gets a file system) and
// partitioned disks (a block device whose partition driver makes one child
// per partition, each with disk I/O and a file system over a host folder).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lib/uefi/UefiTables.h"
#include "platform/core/Platform.h"

namespace host {

// A USB device: EFI_USB_IO_PROTOCOL and the device path Parent + UsbNode
// (a UsbClass or UsbWwid node, as bytes without end node, or a text node
// through DevicePathFromText). Connecting it installs a file system over
// Directory on the same handle.
EFI_HANDLE AddUsbStorage(Platform &P, const std::vector<uint8_t> &DevicePath, const std::string &Directory);

struct PartitionSpec {
  uint32_t Number = 1;
  EFI_GUID Signature{};  // GPT partition GUID
  uint64_t Start = 0x800;
  uint64_t Size = 0x10000;
  std::string Directory;  // the partition's files
  // The partition offers block I/O and no disk I/O, as U-Boot's UEFI
  // partitions do.
  bool BlockIoOnly = false;
};

// A disk with EFI_BLOCK_IO_PROTOCOL (a blank medium of 512-byte blocks)
// and DevicePath. Connecting it creates the partitions' child handles with
// the device path DevicePath/HD(Number,GPT,Signature,Start,Size).
EFI_HANDLE AddPartitionedDisk(Platform &P, const std::vector<uint8_t> &DevicePath, const std::vector<PartitionSpec> &Partitions);

// Child handles the partition driver made for Disk (empty before connect).
std::vector<EFI_HANDLE> DiskPartitions(EFI_HANDLE Disk);

}  // namespace host

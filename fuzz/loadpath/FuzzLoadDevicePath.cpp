// Device paths from outside, loaded: the path a boot option or the load
// options name goes through LoadFileFromDevicePath on a machine with one
// device of each kind the loaders know: a file system over a host folder,
// a firmware volume, a USB mass-storage device (USB class and WWID short
// forms), a GPT disk whose partition has a file system (hard-drive short
// form), and RAM (memory-mapped nodes). Nodes may be of any type, length
// or order, within a path that ends inside its buffer (what the load
// option parser and the command line hand over).
//
// A load that succeeds gives whole pages holding the file, of the size it
// reports (and, for a memory-mapped node, the bytes of that range); one
// that fails keeps no pages. The caller's path is never changed, no file
// is left open and nothing is left in pool memory.
//
// Input (FuzzedDataProvider): a choice of prefix (a device's own path, its
// path with a file node, a short form, a memory-mapped node over a RAM
// buffer, or none), then raw node bytes appended; a flag ends the path
// with an end node.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "boot/files/FileLoader.h"
#include "fuzz/FuzzSupport.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/uefi/DevicePath.h"
#include "platform/bootdevices/DevicePathText.h"
#include "platform/bootdevices/FirmwareVolume.h"
#include "platform/bootdevices/FolderVolume.h"
#include "platform/bootdevices/StorageDevices.h"

namespace {

const EFI_GUID kVolumeGuid = {0x2A7B0C11, 0x3D4E, 0x4F50, {0x81, 0x62, 0x73, 0x84, 0x95, 0xA6, 0xB7, 0xC8}};
const EFI_GUID kFvName = {0x5C1D2E3F, 0x4A5B, 0x4C6D, {0x8E, 0x7F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5}};
const EFI_GUID kFvFile = {0x6D2E3F40, 0x5B6C, 0x4D7E, {0x9F, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6}};
const EFI_GUID kPartition = {0x7E3F4051, 0x6C7D, 0x4E8F, {0xA0, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};

// Path texts of the devices and files, as DevicePathFromText takes them.
const char *const kPrefixes[] = {
    "VenHw(2A7B0C11-3D4E-4F50-8162-738495A6B7C8)",
    "VenHw(2A7B0C11-3D4E-4F50-8162-738495A6B7C8)/\\Image",
    "VenHw(2A7B0C11-3D4E-4F50-8162-738495A6B7C8)/\\boot\\initrd.img",
    "Fv(5C1D2E3F-4A5B-4C6D-8E7F-8091A2B3C4D5)/FvFile(6D2E3F40-5B6C-4D7E-9F80-91A2B3C4D5E6)",
    "UsbClass(0x1234,0x5678,0x8,0x6,0x50)/\\Image",
    "UsbWwid(0x1234,0x5678,0,\"SERIAL1\")/\\Image",
    "HD(1,GPT,7E3F4051-6C7D-4E8F-A091-A2B3C4D5E6F7,0x800,0x10000)/\\Image",
    "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,7E3F4051-6C7D-4E8F-A091-A2B3C4D5E6F7,0x800,0x10000)/\\Image",
    "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/\\Image",
};
constexpr size_t kPrefixCount = sizeof(kPrefixes) / sizeof(kPrefixes[0]);

std::string gFolder;
std::vector<uint8_t> gRam;  // the bytes a memory-mapped node may name
EFI_PHYSICAL_ADDRESS gRamBase = 0;
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *gVolumeFs = nullptr;

void WriteFile(const std::string &Path, size_t Size, uint8_t Seed) {
  std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
  std::ofstream Out(Path, std::ios::binary);
  for (size_t K = 0; K < Size; K++) {
    Out.put(char(uint8_t(K * 7 + Seed)));
  }
}

void Setup(host::Platform &P) {
  gFolder = "/tmp/fuzz-load-device-path-" + std::to_string(getpid());
  WriteFile(gFolder + "/vol/Image", 5000, 1);
  WriteFile(gFolder + "/vol/boot/initrd.img", 100, 2);
  WriteFile(gFolder + "/vol/empty", 0, 0);
  WriteFile(gFolder + "/usb/Image", 4096, 3);
  WriteFile(gFolder + "/part/Image", 70000, 4);
  EFI_HANDLE Volume = host::AddFolderVolume(P, gFolder + "/vol", kVolumeGuid);
  P.BootServices()->HandleProtocol(Volume, const_cast<EFI_GUID *>(&gEfiSimpleFileSystemProtocolGuid),
                                   reinterpret_cast<VOID **>(&gVolumeFs));
  host::FvFile File;
  File.Name = kFvFile;
  File.Sections.push_back({EFI_SECTION_RAW, std::vector<uint8_t>(3000, 0x3C)});
  host::AddFirmwareVolume(P, kFvName, {File});
  host::AddUsbStorage(P, host::DevicePathFromText("PciRoot(0x0)/Pci(0x14,0x0)/USB(0x1,0x0)/UsbClass(0x1234,0x5678,0x8,0x6,0x50)"),
                      gFolder + "/usb");
  host::PartitionSpec Part;
  Part.Signature = kPartition;
  Part.Directory = gFolder + "/part";
  host::AddPartitionedDisk(P, host::DevicePathFromText("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)"), {Part});
  // Every driver connected now, so that no input is the first to connect
  // one (children made then would look like the input's).
  P.ConnectAll();
  gRam.assign(8192, 0);
  for (size_t K = 0; K < gRam.size(); K++) {
    gRam[K] = uint8_t(K * 13);
  }
  P.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &gRamBase);
  memcpy(reinterpret_cast<void *>(UINTN(gRamBase)), gRam.data(), gRam.size());
}

std::vector<uint8_t> MemoryMappedNode(uint64_t Start, uint64_t End) {
  std::vector<uint8_t> Node = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, 0, EfiBootServicesData, 0, 0, 0};
  Node.resize(24);
  memcpy(&Node[8], &Start, 8);
  memcpy(&Node[16], &End, 8);
  return Node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform &P = fuzz::BeginInput(Setup);
  FuzzedDataProvider In(Data, Size);
  const uint8_t Flags = In.ConsumeIntegral<uint8_t>();
  const size_t Choice = In.ConsumeIntegralInRange<size_t>(0, kPrefixCount + 1);
  std::vector<uint8_t> Path;
  bool MemoryMapped = false;
  uint64_t MapStart = 0, MapEnd = 0;
  if (Choice < kPrefixCount) {
    Path = host::DevicePathFromText(std::string(kPrefixes[Choice]));
    if (Path.size() >= 4) {
      Path.resize(Path.size() - 4);  // without its end node
    }
  } else if (Choice == kPrefixCount) {
    uint64_t From = In.ConsumeIntegralInRange<uint64_t>(0, gRam.size());
    uint64_t Length = In.ConsumeIntegralInRange<uint64_t>(0, gRam.size());
    MapStart = gRamBase + From;
    MapEnd = (Flags & 2) ? In.ConsumeIntegral<uint64_t>() : MapStart + Length;
    Path = MemoryMappedNode(MapStart, MapEnd);
    MemoryMapped = (Flags & 2) == 0 && From + Length <= gRam.size();
  }
  std::vector<uint8_t> Tail = In.ConsumeRemainingBytes<uint8_t>();
  Path.insert(Path.end(), Tail.begin(), Tail.end());
  if (Flags & 1) {
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    MemoryMapped = MemoryMapped && Tail.empty();
  } else {
    MemoryMapped = false;
  }
  // The loader takes a path that ends within its buffer: the callers (the
  // load option parser, the command line) check that against the size
  // they know first, as here.
  if (Path.size() < 4 || !IsDevicePathValid(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Path.size())) {
    fuzz::EndInput();
    return 0;
  }
  // The path in pool memory of its exact size, as a load option's would be.
  std::vector<uint8_t> Copy = Path;
  auto *Pool = static_cast<uint8_t *>(Path.empty() ? nullptr : fuzz::PoolCopy(Path));

  auto Before = P.PageReport();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN ImageSize = 0;
  EFI_STATUS Status =
      LoadFileFromDevicePath(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Pool), AllocateAnyPages, &Image, &ImageSize);
  if (Pool != nullptr && memcmp(Pool, Copy.data(), Copy.size()) != 0) {
    fuzz::Fail("the caller's device path was changed");
  }
  auto After = P.PageReport();
  if (Status == EFI_SUCCESS) {
    if (ImageSize == 0 || After.size() != Before.size() + 1) {
      fuzz::Fail("a load of " + std::to_string(ImageSize) + " bytes did not give one page allocation");
    }
    if (MemoryMapped && (ImageSize != MapEnd - MapStart ||
                         memcmp(reinterpret_cast<void *>(UINTN(Image)), gRam.data() + (MapStart - gRamBase), ImageSize) != 0)) {
      fuzz::Fail("a memory-mapped load does not hold the bytes of its range");
    }
    gBS->FreePages(Image, (ImageSize + 4095) / 4096);
  } else if (After != Before) {
    fuzz::Fail("a failed load kept pages");
  }
  if (host::FolderFileSystemOpenFiles(gVolumeFs) != 0) {
    fuzz::Fail("a file of the volume was left open");
  }
  if (Pool != nullptr) {
    gBS->FreePool(Pool);
  }
  fuzz::EndInput();
  return 0;
}

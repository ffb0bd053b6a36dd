// Disks over image files and their partition tables.
#include "platform/bootdevices/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/BlockIo.h"
#include "lib/uefi/Protocol/DiskIo.h"
#include "platform/bootdevices/DevicePathText.h"

namespace host {
namespace {

// Presents an image file as a read-only firmware disk, with a further handle for each partition
// that can be installed. AddDiskImage opens the file, installs a volume over the whole of it,
// parses the partition table and installs a volume per partition on the same descriptor. The
// parser sees the disk only through a Reader callback, so ParsePartitionTable can run it over
// bytes in memory without a platform. Volumes and open files stay in module-wide lists, because
// the installed interfaces point into them, until a disk is added to another platform.
constexpr uint32_t kBlockSize = 512;
constexpr size_t kGptHeaderSize = 92;
constexpr size_t kGptEntryMinSize = 128;
// Bounds the allocation that a header can ask for through its entry count and size: 4 MiB is 32768
// entries of 128 bytes.
constexpr uint64_t kGptEntriesMaxBytes = 4u << 20;
constexpr unsigned kMaxLogicalPartitions = 128;

using Reader = std::function<bool(uint64_t Offset, size_t Length, uint8_t *Out)>;

// Assembles little-endian fields byte by byte, so neither the host's byte order nor the alignment
// of P matters.
uint32_t Get32(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }
uint64_t Get64(const uint8_t *P) { return uint64_t(Get32(P)) | uint64_t(Get32(P + 4)) << 32; }

// A partition as the table describes it, with Start and Size in blocks. Signature holds the
// partition's own GUID for GPT, or the disk's four-byte signature padded with zeros for MBR.
struct Found {
  uint32_t Number;
  bool Gpt;
  uint64_t Start, Size;
  uint8_t Signature[16];
};

// One GPT header and its entries at Lba, every field checked against the
// disk; false (and Why) when anything is off.
bool ReadGpt(const Reader &Read, uint64_t Blocks, uint32_t BlockSize, uint64_t Lba, std::vector<Found> &Out, std::string &Why) {
  std::vector<uint8_t> H(BlockSize);
  // The comma expression sets Why first and then returns false, as do the checks below.
  if (Lba >= Blocks || !Read(Lba * BlockSize, BlockSize, H.data())) return Why = "GPT header beyond the disk", false;
  if (std::memcmp(H.data(), "EFI PART", 8) != 0) return Why = "no GPT signature", false;
  uint32_t HeaderSize = Get32(H.data() + 12);
  if (HeaderSize < kGptHeaderSize || HeaderSize > BlockSize) return Why = "GPT header size out of range", false;
  uint32_t Crc = Get32(H.data() + 16);
  // The header's CRC is defined with its own field as zero, so the stored value is taken out
  // before the sum.
  std::memset(H.data() + 16, 0, 4);
  if (Crc32(H.data(), HeaderSize) != Crc) return Why = "GPT header CRC mismatch", false;
  uint64_t MyLba = Get64(H.data() + 24);
  uint64_t FirstUsable = Get64(H.data() + 40), LastUsable = Get64(H.data() + 48);
  uint64_t EntryLba = Get64(H.data() + 72);
  uint32_t Count = Get32(H.data() + 80), EntrySize = Get32(H.data() + 84), EntriesCrc = Get32(H.data() + 88);
  if (MyLba != Lba) return Why = "GPT header not where it says", false;
  if (FirstUsable > LastUsable || LastUsable >= Blocks) return Why = "GPT usable range beyond the disk", false;
  // Block 0 (the protective MBR) and the header's own block are never
  // usable: a range over them would let a partition cover the table.
  if (FirstUsable == 0 || (Lba >= FirstUsable && Lba <= LastUsable)) return Why = "GPT usable range over the partition table", false;
  // Clearing the lowest set bit leaves zero only for a power of two: 128 passes, while 192 & 191
  // leaves 128 and is refused.
  if (EntrySize < kGptEntryMinSize || (EntrySize & (EntrySize - 1)) != 0) return Why = "GPT entry size invalid", false;
  // Widened to 64 bits so that the product of two 32-bit fields cannot wrap. With 128 entries of
  // 128 bytes this is 16384 bytes, or 32 blocks of 512.
  uint64_t EntryBytes = uint64_t(Count) * EntrySize;
  if (EntryBytes > kGptEntriesMaxBytes) return Why = "GPT entry array too large", false;
  uint64_t EntryBlocks = (EntryBytes + BlockSize - 1) / BlockSize;
  // Comparing with the blocks left after EntryLba avoids a sum that could wrap, and makes the
  // addition in the next check fit.
  if (EntryLba == 0 || EntryLba >= Blocks || EntryBlocks > Blocks - EntryLba) return Why = "GPT entry array beyond the disk", false;
  bool BeforeUsable = EntryLba + EntryBlocks <= FirstUsable, AfterUsable = EntryLba > LastUsable;
  if (!BeforeUsable && !AfterUsable) return Why = "GPT entry array inside the usable range", false;
  std::vector<uint8_t> E(static_cast<size_t>(EntryBytes));
  if (EntryBytes != 0 && !Read(EntryLba * BlockSize, E.size(), E.data())) return Why = "GPT entry array unreadable", false;
  if (Crc32(E.data(), E.size()) != EntriesCrc) return Why = "GPT entry array CRC mismatch", false;
  static const uint8_t Zero[16] = {};
  for (uint32_t I = 0; I < Count; I++) {
    const uint8_t *Entry = E.data() + size_t(I) * EntrySize;
    // An all-zero type GUID marks an unused slot. Numbers come from the slot index, so entries in
    // slots 0 and 2 are partitions 1 and 3.
    if (std::memcmp(Entry, Zero, 16) == 0) continue;
    uint64_t Start = Get64(Entry + 32), End = Get64(Entry + 40);
    // From here on a bad entry is only skipped: the function still returns true, and Why carries
    // the last such note as a warning.
    if (Start > End || Start < FirstUsable || End > LastUsable) {
      Why = "GPT entry " + std::to_string(I + 1) + " outside the usable range (skipped)";
      continue;
    }
    bool Overlaps = false;
    // F.Start + F.Size is the block after F, while End is inclusive. Against a partition at 100 of
    // size 50, an entry starting at 149 overlaps and one starting at 150 does not. The earlier
    // entry is kept.
    for (const Found &F : Out) Overlaps |= Start < F.Start + F.Size && F.Start <= End;
    if (Overlaps) {
      Why = "GPT entry " + std::to_string(I + 1) + " overlaps another (skipped)";
      continue;
    }
    Found F{I + 1, true, Start, End - Start + 1, {}};
    std::memcpy(F.Signature, Entry + 16, 16);
    Out.push_back(F);
  }
  return true;
}

bool IsExtended(uint8_t Type) { return Type == 0x05 || Type == 0x0F || Type == 0x85; }

// Has no failure result: entries that do not fit are left out with a note in Why, and the
// remaining slots are still read.
void ReadMbr(const Reader &Read, uint64_t Blocks, uint32_t BlockSize, const uint8_t *Mbr, std::vector<Found> &Out, std::string &Why) {
  uint8_t Signature[16] = {};
  std::memcpy(Signature, Mbr + 440, 4);
  auto Add = [&](uint32_t Number, uint64_t Start, uint64_t Size) {
    // Start is tested against Blocks before the subtraction, which therefore cannot go below zero.
    if (Start == 0 || Size == 0 || Start >= Blocks || Size > Blocks - Start) {
      Why = "MBR partition " + std::to_string(Number) + " beyond the disk (skipped)";
      return;
    }
    Found F{Number, false, Start, Size, {}};
    std::memcpy(F.Signature, Signature, 16);
    Out.push_back(F);
  };
  for (uint32_t I = 0; I < 4; I++) {
    // The four 16-byte entries start at byte 446 and end at 510, where the 55 AA mark sits. Within
    // an entry the type is at 4, the first block at 8 and the block count at 12.
    const uint8_t *Entry = Mbr + 446 + I * 16;
    uint8_t Type = Entry[4];
    uint64_t Start = Get32(Entry + 8), Size = Get32(Entry + 12);
    if (Type == 0 || Size == 0) continue;
    if (!IsExtended(Type)) {
      Add(I + 1, Start, Size);
      continue;
    }
    // Logical partitions: a chain of extended boot records, each giving
    // one partition (relative to itself) and the next record (relative to
    // the extended partition).
    if (Start == 0 || Start >= Blocks || Size > Blocks - Start) {
      Why = "extended partition beyond the disk";
      continue;
    }
    // Remembers the records visited, so a chain that links back to itself ends instead of looping.
    std::set<uint64_t> Seen;
    uint64_t Ebr = Start;
    // Numbers 1 to 4 belong to the primary slots, so logical partitions count from 5.
    uint32_t Number = 5;
    std::vector<uint8_t> B(BlockSize);
    while (Number < 5 + kMaxLogicalPartitions) {
      // The range and repeat tests come before the read, and the mark is looked at only once the
      // read has filled the buffer.
      if (Ebr < Start || Ebr >= Start + Size || !Seen.insert(Ebr).second || !Read(Ebr * BlockSize, BlockSize, B.data()) || B[510] != 0x55 ||
          B[511] != 0xAA) {
        break;
      }
      const uint8_t *Logical = B.data() + 446;
      const uint8_t *Next = B.data() + 462;
      // A record with an empty first entry uses no number, and its link is still followed.
      if (Logical[4] != 0 && Get32(Logical + 12) != 0) {
        uint64_t LStart = Ebr + Get32(Logical + 8), LSize = Get32(Logical + 12);
        if (LStart + LSize > Start + Size) Why = "logical partition beyond its extended partition (skipped)";
        else Add(Number, LStart, LSize);
        // Counts a partition that was skipped for its range too, so those after it keep their
        // numbers.
        Number++;
      }
      if (Next[4] == 0 || Get32(Next + 8) == 0) break;
      // With the extended partition at 2048, a link of 4096 leads to the record at 6144; a
      // partition at offset 63 there starts at block 6207.
      Ebr = Start + Get32(Next + 8);
    }
  }
}

// Fills only Table and Error of the result; the partitions go to the separate vector, as they have
// no handles or paths yet.
DiskImageInfo Parse(const Reader &Read, uint64_t Blocks, uint32_t BlockSize, std::vector<Found> &Partitions) {
  DiskImageInfo Info;
  Info.Table = "none";
  std::vector<uint8_t> Mbr(BlockSize);
  if (Blocks == 0 || !Read(0, BlockSize, Mbr.data()) || Mbr[510] != 0x55 || Mbr[511] != 0xAA) return Info;
  bool Protective = false;
  for (int I = 0; I < 4; I++) Protective |= Mbr[446 + I * 16 + 4] == 0xEE;
  if (Protective) {
    std::string Why;
    if (ReadGpt(Read, Blocks, BlockSize, 1, Partitions, Why)) {
      Info.Table = "gpt";
      // May be non-empty even though the table was accepted, when single entries were skipped.
      Info.Error = Why;
      return Info;
    }
    Partitions.clear();
    std::string BackupWhy;
    // The backup header is expected in the last block of the disk.
    if (ReadGpt(Read, Blocks, BlockSize, Blocks - 1, Partitions, BackupWhy)) {
      Info.Table = "gpt";
      Info.Error = "primary GPT: " + Why + "; backup used";
      return Info;
    }
    Partitions.clear();
    // Table stays "none" here. The MBR entries are not used instead, since a protective entry
    // stands for the GPT area and not for a real partition.
    Info.Error = "primary GPT: " + Why + "; backup GPT: " + BackupWhy;
    return Info;
  }
  ReadMbr(Read, Blocks, BlockSize, Mbr.data(), Partitions, Info.Error);
  Info.Table = "mbr";
  return Info;
}

std::vector<uint8_t> HardDriveNode(const Found &F) {
  HARDDRIVE_DEVICE_PATH Node{};
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {sizeof(HARDDRIVE_DEVICE_PATH), 0}};
  Node.PartitionNumber = F.Number;
  Node.PartitionStart = F.Start;
  Node.PartitionSize = F.Size;
  std::memcpy(Node.Signature, F.Signature, 16);
  Node.MBRType = F.Gpt ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER : MBR_TYPE_PCAT;
  Node.SignatureType = F.Gpt ? SIGNATURE_TYPE_GUID : SIGNATURE_TYPE_MBR;
  std::vector<uint8_t> R(reinterpret_cast<uint8_t *>(&Node), reinterpret_cast<uint8_t *>(&Node) + sizeof(Node));
  // The end node makes this a complete path by itself and also what AppendDevicePaths needs as its
  // second part.
  R.insert(R.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return R;
}

// A disk or a partition: block and disk I/O over [First, First + Blocks)
// of the image.
struct Volume;
// The installed interfaces, reached back from either member.
struct VolumeInterfaces {
  // Must stay the first member: FromBlockIo casts the protocol pointer straight to the enclosing
  // struct. DiskIo is found by its offset instead.
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_DISK_IO_PROTOCOL DiskIo;
  Volume *Owner;
};

// Must keep its address while installed, because the protocols point at Io, Media and the bytes of
// Path. Fd is borrowed from an ImageFile and not closed here.
struct Volume {
  VolumeInterfaces Io{};
  EFI_BLOCK_IO_MEDIA Media{};
  int Fd = -1;
  uint64_t First = 0;
  std::vector<uint8_t> Path;
  EFI_HANDLE Handle = nullptr;
};

struct ImageFile {
  int Fd = -1;
  ~ImageFile() {
    if (Fd >= 0) close(Fd);
  }
};

std::vector<std::unique_ptr<Volume>> mVolumes;
// Own the descriptors, each shared by a disk and its partitions.
std::vector<std::unique_ptr<ImageFile>> mFiles;
Platform *mPlatform = nullptr;
unsigned mDiskCount = 0;

Volume *FromBlockIo(EFI_BLOCK_IO_PROTOCOL *This) { return reinterpret_cast<VolumeInterfaces *>(This)->Owner; }
Volume *FromDiskIo(EFI_DISK_IO_PROTOCOL *This) {
  return reinterpret_cast<VolumeInterfaces *>(reinterpret_cast<uint8_t *>(This) - offsetof(VolumeInterfaces, DiskIo))->Owner;
}

// Repeats short reads until Length is met; end of file counts as failure. pread leaves the file
// position alone, so volumes sharing a descriptor do not disturb one another.
bool ReadAt(int Fd, uint64_t Offset, size_t Length, uint8_t *Out) {
  while (Length > 0) {
    ssize_t Got = pread(Fd, Out, Length, off_t(Offset));
    if (Got <= 0) return false;
    Out += Got;
    Offset += uint64_t(Got);
    Length -= size_t(Got);
  }
  return true;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  Volume *V = FromBlockIo(This);
  if (MediaId != V->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Size == 0) return EFI_SUCCESS;
  if (Size % V->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Lba is checked first, so the count of remaining blocks cannot wrap: with LastBlock 99 and Lba
  // 98, two blocks may be read and three are refused.
  if (Lba > V->Media.LastBlock || Size / V->Media.BlockSize > V->Media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return ReadAt(V->Fd, (V->First + Lba) * V->Media.BlockSize, Size, static_cast<uint8_t *>(Buffer)) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *, UINT32, EFI_LBA, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset, UINTN Size, VOID *Buffer) {
  if (This == nullptr || (Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  Volume *V = FromDiskIo(This);
  if (MediaId != V->Media.MediaId) return EFI_MEDIA_CHANGED;
  uint64_t Bytes = (V->Media.LastBlock + 1) * V->Media.BlockSize;
  // Offset may equal the volume's size, in which case only an empty read passes.
  if (Offset > Bytes || Size > Bytes - Offset) return EFI_INVALID_PARAMETER;
  if (Size == 0) return EFI_SUCCESS;
  return ReadAt(V->Fd, V->First * V->Media.BlockSize + Offset, Size, static_cast<uint8_t *>(Buffer)) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *, UINT32, UINT64, UINTN, VOID *) { return EFI_WRITE_PROTECTED; }

// Blocks must not be zero, as LastBlock is one less; AddDiskImage refuses an empty image and the
// parser drops empty partitions. On failure the volume is freed and null returned.
Volume *Install(Platform &P, int Fd, uint64_t First, uint64_t Blocks, bool Partition, const std::vector<uint8_t> &Path) {
  auto V = std::make_unique<Volume>();
  V->Fd = Fd;
  V->First = First;
  V->Path = Path;
  V->Media.MediaId = 1;
  V->Media.MediaPresent = TRUE;
  V->Media.LogicalPartition = Partition ? TRUE : FALSE;
  V->Media.ReadOnly = TRUE;
  V->Media.BlockSize = kBlockSize;
  V->Media.LastBlock = Blocks - 1;
  V->Io.BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION, &V->Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  V->Io.DiskIo = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
  V->Io.Owner = V.get();
  if (EFI_ERROR(P.BootServices()->InstallMultipleProtocolInterfaces(&V->Handle, &gEfiDevicePathProtocolGuid, V->Path.data(), &gEfiBlockIoProtocolGuid,
                                                                    &V->Io.BlockIo, &gEfiDiskIoProtocolGuid, &V->Io.DiskIo, nullptr)))
    return nullptr;
  // Moving the unique_ptr leaves the Volume where it is, so the pointers just installed stay
  // valid.
  mVolumes.push_back(std::move(V));
  return mVolumes.back().get();
}

}  // namespace

DiskImageInfo ParsePartitionTable(const std::vector<uint8_t> &Image, uint32_t BlockSize) {
  Reader Read = [&](uint64_t Offset, size_t Length, uint8_t *Out) {
    if (Offset > Image.size() || Length > Image.size() - Offset) return false;
    std::memcpy(Out, Image.data() + Offset, Length);
    return true;
  };
  std::vector<Found> Partitions;
  DiskImageInfo Info = Parse(Read, Image.size() / BlockSize, BlockSize, Partitions);
  // These partitions have no handle, and their path is the hard drive node alone, without a disk
  // in front.
  for (const Found &F : Partitions) Info.Partitions.push_back({F.Number, F.Gpt, F.Start, F.Size, nullptr, HardDriveNode(F)});
  return Info;
}

DiskImageInfo AddDiskImage(Platform &P, const std::string &File, const std::vector<uint8_t> &DevicePath) {
  if (mPlatform != &P) {
    // Devices of an earlier platform went with it.
    mVolumes.clear();
    mFiles.clear();
    mPlatform = &P;
    mDiskCount = 0;
  }
  DiskImageInfo Info;
  auto F = std::make_unique<ImageFile>();
  F->Fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat St{};
  // Only regular files are taken, as the disk's size comes from st_size. Returning here lets
  // ImageFile close whatever was opened.
  if (F->Fd < 0 || fstat(F->Fd, &St) != 0 || !S_ISREG(St.st_mode)) {
    Info.Error = "cannot open " + File;
    return Info;
  }
  // A trailing part of a block is left out: 1300 bytes give two blocks.
  uint64_t Blocks = uint64_t(St.st_size) / kBlockSize;
  if (Blocks == 0) {
    Info.Error = File + " holds no whole block";
    return Info;
  }
  // Copied out before the move, which leaves F empty.
  int Fd = F->Fd;
  mFiles.push_back(std::move(F));
  // The count serves as the SATA port of the default path, 0x0 for the first disk and 0x1 for the
  // second. It also advances for disks that bring their own path.
  Info.DevicePath = !DevicePath.empty() ? DevicePath : DevicePathFromText("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x" + std::to_string(mDiskCount) + ",0xFFFF,0x0)");
  mDiskCount++;
  Volume *Disk = Install(P, Fd, 0, Blocks, false, Info.DevicePath);
  if (Disk == nullptr) {
    Info.Error = "cannot install the disk of " + File;
    return Info;
  }
  Info.Disk = Disk->Handle;
  Reader Read = [Fd](uint64_t Offset, size_t Length, uint8_t *Out) { return ReadAt(Fd, Offset, Length, Out); };
  std::vector<Found> Partitions;
  DiskImageInfo Table = Parse(Read, Blocks, kBlockSize, Partitions);
  Info.Table = Table.Table;
  Info.Error = Table.Error;
  for (const Found &Part : Partitions) {
    std::vector<uint8_t> Path = AppendDevicePaths(Info.DevicePath, HardDriveNode(Part));
    Volume *V = Install(P, Fd, Part.Start, Part.Size, true, Path);
    // A partition that cannot be installed is missing from the result, while the disk and the
    // other partitions remain.
    if (V == nullptr) continue;
    Info.Partitions.push_back({Part.Number, Part.Gpt, Part.Start, Part.Size, V->Handle, Path});
  }
  return Info;
}

}  // namespace host

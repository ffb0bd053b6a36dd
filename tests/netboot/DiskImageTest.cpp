// Partition tables of disk images: GPT with its CRCs and backup header,
// MBR with logical partitions, damaged tables.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/uefi/Protocol/BlockIo.h"
#include "lib/uefi/Protocol/DiskIo.h"
#include "platform/bootdevices/DiskImage.h"
#include "tests/netboot/NetbootFixture.h"

namespace {

// Real tables come from sfdisk and are then damaged byte by byte in memory, so the parser is
// measured against another program's idea of the format.
class DiskImageTest : public NetbootTest {
 protected:
  // An 8 MiB image partitioned by sfdisk with Script.
  std::vector<uint8_t> Sfdisk(const std::string &Script) {
    auto File = Scratch / "disk.img";
    std::error_code Ec;
    // A leftover of an earlier call goes first, so that truncate starts from zeros and no old
    // table shows through. The error code keeps a missing file from throwing.
    std::filesystem::remove(File, Ec);
    // The shell's printf turns the \n sequences of Script into line ends, which is why callers
    // write them with a doubled backslash. A failure gives an empty vector, which callers assert
    // against.
    if (RunCommand("truncate -s 8M " + File.string() + " && printf '" + Script + "' | sfdisk -q " + File.string() + " >/dev/null 2>&1") != 0) return {};
    return ReadHostFile(File);
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the test running.
#define NEED_SFDISK() \
  if (RunCommand("command -v sfdisk >/dev/null") != 0) GTEST_SKIP() << "sfdisk missing (apt-get install fdisk)";

TEST_F(DiskImageTest, GptPartitionsWithTheirPaths) {
  NEED_SFDISK();
  auto Image = Sfdisk("label: gpt\\nstart=2048, size=4096, name=boot\\nstart=6144, size=2048, name=data\\n");
  ASSERT_FALSE(Image.empty());
  auto Info = host::ParsePartitionTable(Image);
  EXPECT_EQ(Info.Table, "gpt");
  ASSERT_EQ(Info.Partitions.size(), 2u) << Info.Error;
  EXPECT_EQ(Info.Partitions[0].Start, 2048u);
  EXPECT_EQ(Info.Partitions[0].Size, 4096u);
  EXPECT_EQ(Info.Partitions[1].Number, 2u);

  // Installed: disk and partitions with block and disk I/O; a partition
  // reads its own blocks.
  auto File = Scratch / "disk.img";
  // First byte of the partition's second block, at LBA 2049 of the disk. Both protocols below must
  // find it relative to the partition.
  Image[(2048 + 1) * 512] = 0x5A;
  WriteFile(File, Image);
  auto Disk = host::AddDiskImage(P, File.string());
  ASSERT_NE(Disk.Disk, nullptr);
  ASSERT_EQ(Disk.Partitions.size(), 2u);
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Disk.Partitions[0].Handle, &gEfiBlockIoProtocolGuid, reinterpret_cast<void **>(&BlockIo)), EFI_SUCCESS);
  // The last block is an inclusive index: 4096 blocks end at 4095.
  EXPECT_EQ(BlockIo->Media->LastBlock, 4095u);
  EXPECT_TRUE(BlockIo->Media->LogicalPartition);
  std::vector<uint8_t> Block(512);
  ASSERT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 1, 512, Block.data()), EFI_SUCCESS);
  EXPECT_EQ(Block[0], 0x5A);
  // Two blocks from the last one would run past the partition into the next, so the read is
  // refused although the disk has the data.
  EXPECT_EQ(BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 4095, 1024, Block.data()), EFI_INVALID_PARAMETER);
  EFI_DISK_IO_PROTOCOL *DiskIo = nullptr;
  ASSERT_EQ(P.BootServices()->HandleProtocol(Disk.Partitions[0].Handle, &gEfiDiskIoProtocolGuid, reinterpret_cast<void **>(&DiskIo)), EFI_SUCCESS);
  uint8_t Byte = 0;
  // The same byte by byte offset: 512 is the start of block 1.
  ASSERT_EQ(DiskIo->ReadDisk(DiskIo, 1, 512, 1, &Byte), EFI_SUCCESS);
  EXPECT_EQ(Byte, 0x5A);
  // 4096 * 512 is the first byte behind the partition.
  EXPECT_EQ(DiskIo->ReadDisk(DiskIo, 1, 4096 * 512, 1, &Byte), EFI_INVALID_PARAMETER);
}

TEST_F(DiskImageTest, DamagedGptTables) {
  NEED_SFDISK();
  const auto Image = Sfdisk("label: gpt\\nstart=2048, size=4096\\n");
  ASSERT_FALSE(Image.empty());
  // The primary header is at LBA 1 and its entries start at LBA 2; the backup header is the disk's
  // last sector.
  const size_t Header = 512, Entries = 1024, Backup = Image.size() - 512;
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Damage;
    size_t Partitions;
    const char *Why;  // in the notes ("" when clean)
  } Cases[] = {
      {"primary header CRC", [&](auto &I) { I[Header + 16] ^= 1; }, 1, "backup used"},
      {"primary entries CRC", [&](auto &I) { I[Entries + 100] ^= 1; }, 1, "backup used"},
      {"both headers", [&](auto &I) { I[Header + 16] ^= 1; I[Backup + 16] ^= 1; }, 0, "backup GPT"},
      {"no signature anywhere", [&](auto &I) { I[Header] = 'X'; I[Backup] = 'X'; }, 0, "no GPT signature"},
  };
  for (const Case &C : Cases) {
    auto Damaged = Image;
    C.Damage(Damaged);
    auto Info = host::ParsePartitionTable(Damaged);
    EXPECT_EQ(Info.Partitions.size(), C.Partitions) << C.Name;
    EXPECT_NE(Info.Error.find(C.Why), std::string::npos) << C.Name << ": " << Info.Error;
  }

  // Fields that would lead outside the disk, with the CRC made right again.
  auto Refix = [](std::vector<uint8_t> &I, size_t At) {
    // The header's CRC is defined over its 92 bytes with the CRC field zero, so the old value is
    // erased before computing.
    std::memset(I.data() + At + 16, 0, 4);
    uint32_t Crc = host::Crc32(I.data() + At, 92);
    std::memcpy(I.data() + At + 16, &Crc, 4);
  };
  struct Field {
    const char *Name;
    size_t Offset;
    uint64_t Value;
    // Number of low bytes of Value to write; copying from its start relies on a little-endian
    // host.
    int Width;
  } Fields[] = {
      {"entry count huge", 80, 0xFFFFFFFF, 4},    {"entry size small", 84, 16, 4},       {"entry array beyond the disk", 72, 0xFFFFFFFFFFF0, 8},
      {"usable end beyond the disk", 48, 1ull << 40, 8}, {"header size huge", 12, 0x10000, 4}, {"header not where it says", 24, 7, 8},
  };
  for (const Field &F : Fields) {
    auto I = Image;
    // Primary and backup get the same bad value, since an intact backup would otherwise be used
    // and hide the refusal.
    std::memcpy(I.data() + Header + F.Offset, &F.Value, F.Width);
    std::memcpy(I.data() + Backup + F.Offset, &F.Value, F.Width);
    Refix(I, Header);
    Refix(I, Backup);
    auto Info = host::ParsePartitionTable(I);
    EXPECT_TRUE(Info.Partitions.empty()) << F.Name;
  }
}

// The extended partition spans sectors 4096 to 12287 and holds two logical ones. It is not listed
// itself, which leaves three partitions, with logical numbers starting at 5.
TEST_F(DiskImageTest, MbrPrimaryAndLogicalPartitions) {
  NEED_SFDISK();
  auto Image = Sfdisk("label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=2048, type=83\\nstart=4096, size=8192, type=5\\nstart=6144, size=1024, type=83\\nstart=10240, size=1024, type=83\\n");
  ASSERT_FALSE(Image.empty());
  auto Info = host::ParsePartitionTable(Image);
  EXPECT_EQ(Info.Table, "mbr");
  ASSERT_EQ(Info.Partitions.size(), 3u) << Info.Error;
  EXPECT_EQ(Info.Partitions[0].Number, 1u);
  EXPECT_EQ(Info.Partitions[1].Number, 5u);
  EXPECT_EQ(Info.Partitions[1].Start, 6144u);
  EXPECT_EQ(Info.Partitions[2].Number, 6u);
  EXPECT_EQ(Info.Partitions[2].Start, 10240u);
  // HD(1,MBR,0x1234ABCD,...): the disk signature in the node.
  const auto &Node = Info.Partitions[0].DevicePath;
  uint32_t Signature;
  // In a hard drive node the signature begins at byte 24 and byte 41 gives its type, 1 for the
  // 32-bit MBR signature.
  std::memcpy(&Signature, Node.data() + 24, 4);
  EXPECT_EQ(Signature, 0x1234abcdu);
  EXPECT_EQ(Node[41], 1);

  // A chain of extended records that points back at itself ends.
  auto Loop = Image;
  size_t SecondEbr = 0;
  // sfdisk chooses where the second extended record goes, so it is searched for by its 0x55 0xAA
  // mark. The first record, at 4096 itself, is passed over.
  for (size_t Lba = 4096; Lba < 12288 && SecondEbr == 0; Lba++)
    if (Lba != 4096 && Loop[Lba * 512 + 510] == 0x55 && Loop[Lba * 512 + 511] == 0xAA) SecondEbr = Lba;
  ASSERT_NE(SecondEbr, 0u);
  uint32_t Back = uint32_t(SecondEbr - 4096);  // itself
  // 462 is the record's second table entry, the link to the next record, whose start counts from
  // the beginning of the extended partition. Type 5 and a nonzero size make it a valid link.
  std::memcpy(Loop.data() + SecondEbr * 512 + 462 + 8, &Back, 4);
  Loop[SecondEbr * 512 + 462 + 4] = 5;
  uint32_t One = 1;
  std::memcpy(Loop.data() + SecondEbr * 512 + 462 + 12, &One, 4);
  // What matters is that parsing ends; a repeated record must not add partitions either.
  EXPECT_LE(host::ParsePartitionTable(Loop).Partitions.size(), 3u);
  // A partition beyond the disk is skipped.
  auto Beyond = Image;
  uint32_t Huge = 0x7FFFFFFF;
  // The sector count of the first primary entry. The disk has only 16384 sectors, so that entry
  // drops out and the two logical ones remain.
  std::memcpy(Beyond.data() + 446 + 12, &Huge, 4);
  auto Info2 = host::ParsePartitionTable(Beyond);
  EXPECT_EQ(Info2.Partitions.size(), 2u);
  EXPECT_NE(Info2.Error.find("beyond the disk"), std::string::npos);
}

}  // namespace

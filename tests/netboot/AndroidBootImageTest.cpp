// Android boot images: a real image built with mkbootimg on a GPT
// partition (made with sfdisk) found through its boot option; malformed
// headers refused case by case; kernel argument composition; boot option
// parsing and search.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "boot/files/AndroidBootImage.h"
#include "boot/files/FileLoader.h"
#include "boot/files/LoadOption.h"
#include "platform/bootdevices/BootOptions.h"
#include "platform/bootdevices/DiskImage.h"
#include "tests/netboot/NetbootFixture.h"

namespace {

// Tests look the device tree up under this GUID in the platform's configuration tables, and clear
// the entry between cases so that a leftover cannot pass for a new result.
EFI_GUID mFdtGuid = {0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};

// Copies in host byte order, which matches the little-endian header fields on a little-endian
// host. Nothing checks the range, so At + 4 must not exceed the size of B.
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) { std::memcpy(B.data() + At, &V, 4); }
uint32_t Get32(const std::vector<uint8_t> &B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}

// A kernel whose proper part is Proper bytes, followed by Dtb.
std::vector<uint8_t> MakeKernel(uint32_t Proper, const std::vector<uint8_t> &Dtb) {
  auto K = Pattern(Proper, 11);
  // The two words add up to the offset of the device tree: for Proper = 6000 they are 5000 and
  // 1000, so Dtb is expected 6000 bytes into the kernel. Proper must be at least 1000, or the
  // subtraction wraps.
  Put32(K, ANDROID_KERNEL_DTB_WORD0, Proper - 1000);
  Put32(K, ANDROID_KERNEL_DTB_WORD1, 1000);
  K.insert(K.end(), Dtb.begin(), Dtb.end());
  return K;
}

// Built once and shared by reference. Only the magic is real, the rest is pattern bytes, so it
// serves where the tree is located and compared but not parsed.
const std::vector<uint8_t> &FakeDtb() {
  static std::vector<uint8_t> Dtb = [] {
    std::vector<uint8_t> D = Pattern(700, 12);
    // The device tree magic 0xD00DFEED, stored big-endian as the format requires.
    D[0] = 0xD0, D[1] = 0x0D, D[2] = 0xFE, D[3] = 0xED;
    return D;
  }();
  return Dtb;
}

// A version 0 image with page size 2048.
std::vector<uint8_t> MakeImage(const std::vector<uint8_t> &Kernel, const std::vector<uint8_t> &Ramdisk, const std::string &Args,
                               uint32_t KernelAddress = 0x40080000, uint32_t RamdiskAddress = 0x42000000) {
  const uint32_t Page = 2048;
  // Each section starts on a page boundary: a 6700-byte kernel takes 8192 bytes and a 3000-byte
  // RAM disk 4096, which with the header page makes an image of 14336 bytes.
  auto Round = [&](size_t N) { return (N + Page - 1) / Page * Page; };
  std::vector<uint8_t> I(Page + Round(Kernel.size()) + Round(Ramdisk.size()), 0);
  std::memcpy(I.data(), "ANDROID!", 8);
  Put32(I, 8, uint32_t(Kernel.size()));
  Put32(I, 12, KernelAddress);
  Put32(I, 16, uint32_t(Ramdisk.size()));
  Put32(I, 20, RamdiskAddress);
  Put32(I, 36, Page);
  // The argument field has 512 bytes. Copying at most 511 into the zeroed buffer leaves a
  // terminator even for longer text.
  std::memcpy(I.data() + 64, Args.data(), std::min<size_t>(Args.size(), 511));
  std::memcpy(I.data() + Page, Kernel.data(), Kernel.size());
  // Without a RAM disk the destination would be the very end of the image and the source pointer
  // may be null, so the copy is skipped.
  if (!Ramdisk.empty()) std::memcpy(I.data() + Page + Round(Kernel.size()), Ramdisk.data(), Ramdisk.size());
  return I;
}

// UTF-16 text without its terminator.
std::vector<uint8_t> Unterminated(const std::u16string &Text) {
  // OptionalText ends its bytes with a two-byte terminator, and dropping exactly that leaves every
  // character whole.
  auto Bytes = host::OptionalText(Text);
  Bytes.resize(Bytes.size() - 2);
  return Bytes;
}

std::string Utf8(const CHAR16 *Text) { return host::ToUtf8(Text); }

// Gives null both when the GUID has no entry and when its entry holds a null pointer, so a test
// may clear the table with null and then expect null here.
void *ConfigTable(host::Platform &P, const EFI_GUID &Guid) {
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  for (UINTN I = 0; I < St->NumberOfTableEntries; I++)
    if (std::memcmp(&St->ConfigurationTable[I].VendorGuid, &Guid, sizeof(Guid)) == 0) return St->ConfigurationTable[I].VendorTable;
  return nullptr;
}

// A GPT disk image with one partition at LBA 2048 holding Content.
std::vector<uint8_t> MakeGptDisk(const std::vector<uint8_t> &Content, uint64_t PartitionBlocks, const EFI_GUID &Unique) {
  // Behind the partition lie one spare usable block, 32 blocks of backup entries and the backup
  // header, 34 in all.
  const uint64_t Blocks = 2048 + PartitionBlocks + 34;
  std::vector<uint8_t> D(Blocks * 512, 0);
  // A protective MBR: one entry of type 0xEE starting at LBA 1 and covering the rest of the disk,
  // its size capped to the 32-bit field.
  D[446 + 4] = 0xEE;
  Put32(D, 446 + 8, 1);
  Put32(D, 446 + 12, uint32_t(std::min<uint64_t>(Blocks - 1, 0xFFFFFFFF)));
  D[510] = 0x55, D[511] = 0xAA;
  // Writes one entry array and the header that describes it. It runs once for the primary and once
  // for the backup copy, with My and Alt exchanged, so that each header points at the other.
  auto Header = [&](uint64_t My, uint64_t Alt, uint64_t Entries) {
    // 128 entries of 128 bytes are 16384 bytes, or 32 blocks. Only the first entry is filled; a
    // zero type marks the others unused.
    std::vector<uint8_t> E(128 * 128, 0);
    static const uint8_t Type[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
    std::memcpy(E.data(), Type, 16);
    std::memcpy(E.data() + 16, &Unique, 16);
    // The last block of a GPT entry is inclusive, hence the - 1.
    uint64_t Start = 2048, End = 2048 + PartitionBlocks - 1;
    std::memcpy(E.data() + 32, &Start, 8);
    std::memcpy(E.data() + 40, &End, 8);
    std::memcpy(D.data() + Entries * 512, E.data(), E.size());
    uint8_t *H = D.data() + My * 512;
    std::memcpy(H, "EFI PART", 8);
    uint32_t Revision = 0x10000, Size = 92, Count = 128, EntrySize = 128;
    uint64_t First = 34, Last = Blocks - 34;
    std::memcpy(H + 8, &Revision, 4);
    std::memcpy(H + 12, &Size, 4);
    std::memcpy(H + 24, &My, 8);
    std::memcpy(H + 32, &Alt, 8);
    std::memcpy(H + 40, &First, 8);
    std::memcpy(H + 48, &Last, 8);
    std::memcpy(H + 72, &Entries, 8);
    std::memcpy(H + 80, &Count, 4);
    std::memcpy(H + 84, &EntrySize, 4);
    // The checksum of the entries lies inside the header's checksummed bytes, so it has to be
    // stored before the header's own is computed.
    uint32_t EntriesCrc = host::Crc32(E.data(), E.size());
    std::memcpy(H + 88, &EntriesCrc, 4);
    // Computed while the header's CRC field is still zero, as GPT demands; the buffer started out
    // zeroed and the field is written only afterwards.
    uint32_t Crc = host::Crc32(H, 92);
    std::memcpy(H + 16, &Crc, 4);
  };
  // Primary header at LBA 1 with entries from LBA 2 to 33, which makes 34 the first usable block.
  // The backup has its entries first and its header in the last block.
  Header(1, Blocks - 1, 2);
  Header(Blocks - 1, 1, Blocks - 33);
  std::memcpy(D.data() + 2048 * 512, Content.data(), std::min<size_t>(Content.size(), PartitionBlocks * 512));
  return D;
}

constexpr EFI_GUID kPartGuid = {0x1B5C0E6A, 0x2F1D, 0x4C8E, {0x9A, 0x11, 0x52, 0x3D, 0x7E, 0x60, 0x0C, 0x42}};

// Hands the loader a buffer for the composed kernel arguments, which the tests then read from
// Args. Each test ends with a leak check, so whatever a test loads successfully it must also
// release, except where the check does not count it.
class AndroidBootImageTest : public NetbootTest {
 protected:
  void SetUp() override {
    NetbootTest::SetUp();
    AndroidRegisterKernelArgsBuffer(Args);
    std::memset(Args, 0, sizeof(Args));
  }
  void TearDown() override {
    // The buffer is a member of the fixture, so the loader has to forget it before the object is
    // destroyed.
    AndroidRegisterKernelArgsBuffer(nullptr);
    EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
    NetbootTest::TearDown();
  }
  // Unpacks Image; on success releases what it allocated again.
  EFI_STATUS Unpack(std::vector<uint8_t> Image, const std::vector<uint8_t> &Optional, std::vector<uint8_t> *After = nullptr) {
    EFI_PHYSICAL_ADDRESS Kernel = 0;
    UINTN Size = 0;
    // Empty optional data is passed as a null pointer with size 0, the form of a boot option that
    // carries none.
    EFI_STATUS Status = LoadAndroidBootImage(Image.data(), Image.size(), Optional.empty() ? nullptr : Optional.data(), Optional.size(), &Kernel, &Size);
    if (!EFI_ERROR(Status)) {
      P.BootServices()->FreePages(Kernel, EFI_SIZE_TO_PAGES(Size));
      // Read after the call from the same copy: the loader leaves the address it really used in
      // the header's RAM disk field. That is why Image is taken by value and can be handed back
      // through After.
      uint32_t Ramdisk = Get32(Image, 20), RamdiskSize = Get32(Image, 16);
      if (RamdiskSize != 0) P.BootServices()->FreePages(Ramdisk, EFI_SIZE_TO_PAGES(RamdiskSize));
    }
    if (After != nullptr) *After = Image;
    return Status;
  }
  // The disk with the image on its partition and the load path.
  std::vector<uint8_t> DiskWith(const std::vector<uint8_t> &Image) {
    auto File = Scratch / "disk.img";
    // The partition gets the image rounded up to whole blocks plus 8 spare ones; 14336 bytes make
    // 28 + 8 = 36 blocks.
    WriteFile(File, MakeGptDisk(Image, (Image.size() + 511) / 512 + 8, kPartGuid));
    Disk = host::AddDiskImage(P, File.string());
    // A fatal assertion cannot be used in a function that returns a value. The empty path returned
    // below lets the caller stop instead.
    EXPECT_EQ(Disk.Partitions.size(), 1u) << Disk.Error;
    if (Disk.Partitions.empty()) return {};
    // The offset node addresses the raw start of the partition instead of a file on it. A boot
    // option has to carry this same path to be found.
    return host::AppendDevicePaths(Disk.Partitions[0].DevicePath, Path("Offset(0x0,0x0)"));
  }

  // UTF-16 text as the loader left it. A refused image may leave the text of an earlier load here,
  // so it means something only after success.
  CHAR16 Args[ANDROID_BOOTIMG_KERNEL_ARGS_SIZE];
  // Filled by DiskWith or by the test itself; its first partition's path is the base for the boot
  // options.
  host::DiskImageInfo Disk;
};

// Runs the whole way from disk to memory: partition lookup, boot option search, unpacking and
// argument composition. The matching option's text differs from the image's own, so the RAM disk
// and the serial number are appended to the image's arguments.
TEST_F(AndroidBootImageTest, MkbootimgImageOnAGptPartitionThroughItsBootOption) {
  if (RunCommand("command -v mkbootimg >/dev/null && command -v sfdisk >/dev/null") != 0) GTEST_SKIP() << "mkbootimg or sfdisk missing (apt-get install mkbootimg fdisk)";
  auto Dir = Scratch / "img";
  std::filesystem::create_directories(Dir);
  std::vector<uint8_t> Dtb = FakeDtb();
  // With dtc at hand a compiled device tree replaces the fake one. Once dtc is found, its failure
  // fails the test instead of falling back.
  if (RunCommand("command -v dtc >/dev/null") == 0) {
    WriteFile(Dir / "board.dts", {});
    std::string Dts = "/dts-v1/; / { model = \"netboot\"; compatible = \"netboot,board\"; chosen { }; };";
    WriteFile(Dir / "board.dts", std::vector<uint8_t>(Dts.begin(), Dts.end()));
    ASSERT_EQ(RunCommand("dtc -I dts -O dtb -o " + (Dir / "board.dtb").string() + " " + (Dir / "board.dts").string() + " 2>/dev/null"), 0);
    Dtb = ReadHostFile(Dir / "board.dtb");
  }
  auto Kernel = MakeKernel(6000, Dtb);
  auto Ramdisk = Pattern(3000, 13);
  WriteFile(Dir / "Image", Kernel);
  WriteFile(Dir / "initrd", Ramdisk);
  // The header addresses are base plus offset: 0x40000000 + 0x00080000 puts the kernel at
  // 0x40080000, and the RAM disk is asked for at 0x42000000.
  ASSERT_EQ(RunCommand("cd " + Dir.string() +
                       " && mkbootimg --kernel Image --ramdisk initrd --cmdline 'console=ttyAMA0 root=/dev/ram0' --base 0x40000000"
                       " --kernel_offset 0x00080000 --ramdisk_offset 0x02000000 --pagesize 2048 --header_version 0 -o boot.img"),
            0);
  // The partition starts at sector 2048, which is where dd seeks in 512-byte blocks. Without
  // notrunc dd would cut the disk off behind the image and lose the backup GPT.
  ASSERT_EQ(RunCommand("cd " + Dir.string() + " && truncate -s 8M disk.img && printf 'label: gpt\\nstart=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=boot\\n' | sfdisk -q disk.img && dd if=boot.img of=disk.img bs=512 seek=2048 conv=notrunc status=none"),
            0);

  Disk = host::AddDiskImage(P, (Dir / "disk.img").string());
  ASSERT_EQ(Disk.Table, "gpt") << Disk.Error;
  ASSERT_EQ(Disk.Partitions.size(), 1u);
  EXPECT_EQ(Disk.Partitions[0].Start, 2048u);
  EXPECT_EQ(Disk.Partitions[0].Size, 8192u);
  auto LoadPath = host::AppendDevicePaths(Disk.Partitions[0].DevicePath, Path("Offset(0x0,0x0)"));
  // Boot0000 names another file; Boot0001 is this partition's.
  ASSERT_EQ(host::SetBootOption(P, 0, host::AppendDevicePaths(Disk.Partitions[0].DevicePath, Path("\\other")), host::OptionalText(u"x")), EFI_SUCCESS);
  ASSERT_EQ(host::SetBootOption(P, 1, LoadPath, host::OptionalText(u"console=ttyS0")), EFI_SUCCESS);
  // Needed because the option's text differs from the image's; without the variable the load would
  // end in EFI_NOT_FOUND.
  ASSERT_EQ(host::SetSerialNumber(P, u"NB0123456789"), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS Image = 0x7000;  // not used: the header decides
  UINTN Size = 0;
  ASSERT_EQ(LoadFileFromDevicePath(AsPath(LoadPath), AllocateAnyPages, &Image, &Size), EFI_SUCCESS);
  EXPECT_EQ(Image, 0x40080000u);
  ASSERT_EQ(Size, Kernel.size());
  EXPECT_EQ(std::memcmp(AtAddress(Image), Kernel.data(), Kernel.size()), 0);
  // The table points into the loaded kernel itself, 5000 + 1000 = 6000 bytes in, and not at a
  // copy.
  EXPECT_EQ(ConfigTable(P, mFdtGuid), AtAddress(Image + 6000));
  EXPECT_EQ(std::memcmp(AtAddress(Image + 6000), Dtb.data(), Dtb.size()), 0);

  std::smatch M;
  std::string Text = Utf8(Args);
  // 0xBB8 is the RAM disk's 3000 bytes. Its address is captured, not compared with the header's,
  // because the loader may place it elsewhere.
  ASSERT_TRUE(std::regex_match(Text, M, std::regex("console=ttyAMA0 root=/dev/ram0 initrd=0x([0-9A-F]+),0xBB8 androidboot\\.serialno=NB0123456789"))) << Text;
  uint64_t Ramdisk_ = std::stoull(M[1].str(), nullptr, 16);
  EXPECT_EQ(std::memcmp(AtAddress(Ramdisk_), Ramdisk.data(), Ramdisk.size()), 0);
  // Both blocks now belong to the caller. They are freed only after the comparisons, and then no
  // pages may remain.
  P.BootServices()->FreePages(Image, EFI_SIZE_TO_PAGES(Size));
  P.BootServices()->FreePages(Ramdisk_, EFI_SIZE_TO_PAGES(Ramdisk.size()));
  // The partition buffer was released once unpacked.
  EXPECT_TRUE(Pages().empty()) << ::testing::PrintToString(Pages());
}

TEST_F(AndroidBootImageTest, MalformedHeadersAreRefusedBeforeAnythingIsPlaced) {
  // The intact image is 14336 bytes long, with a kernel of 6700 bytes at 2048 and a RAM disk of
  // 3000 bytes at 10240. Each case changes a fresh copy of it.
  const auto Good = MakeImage(MakeKernel(6000, FakeDtb()), Pattern(3000, 2), "console=ttyAMA0");
  // Some values aim at 32-bit wraparound. A kernel size of 0xFFFFFF00 rounds up to 2^32 and would
  // wrap to 0, and device tree words 0xFFFFFFFF and 2 add up to 1, which would look like an offset
  // inside the kernel.
  struct Case {
    const char *Name;
    // Edits the image in place. For the tree at the kernel's end the first word becomes 6700 -
    // 1000 = 5700; with the second still 1000 the offset equals the kernel size and leaves no byte
    // for a tree.
    std::function<void(std::vector<uint8_t> &)> Break;
    EFI_STATUS Expected;
  } Cases[] = {
      {"magic", [](auto &I) { I[7] = '?'; }, EFI_INVALID_PARAMETER},
      {"empty kernel", [](auto &I) { Put32(I, 8, 0); }, EFI_NOT_FOUND},
      {"page size 0", [](auto &I) { Put32(I, 36, 0); }, EFI_INVALID_PARAMETER},
      {"page size not a power of two", [](auto &I) { Put32(I, 36, 3000); }, EFI_INVALID_PARAMETER},
      {"page smaller than the header", [](auto &I) { Put32(I, 36, 256); }, EFI_INVALID_PARAMETER},
      {"page size beyond the image", [](auto &I) { Put32(I, 36, 0x80000000u); }, EFI_INVALID_PARAMETER},
      {"kernel beyond the image", [](auto &I) { Put32(I, 8, uint32_t(I.size())); }, EFI_INVALID_PARAMETER},
      {"RAM disk beyond the image", [](auto &I) { Put32(I, 16, 0x10000); }, EFI_INVALID_PARAMETER},
      {"RAM disk offset overflows 32 bits", [](auto &I) { Put32(I, 8, 0xFFFFFF00u); }, EFI_INVALID_PARAMETER},
      {"kernel too short for its device tree words", [](auto &I) { Put32(I, 8, 300); Put32(I, 16, 0); }, EFI_INVALID_PARAMETER},
      {"device tree at the kernel's end", [](auto &I) { Put32(I, 2048 + 300, Get32(I, 8) - 1000); }, EFI_INVALID_PARAMETER},
      {"device tree offset overflows 32 bits", [](auto &I) { Put32(I, 2048 + 300, 0xFFFFFFFFu); Put32(I, 2048 + 304, 2); }, EFI_INVALID_PARAMETER},
      {"arguments without terminator", [](auto &I) { std::memset(I.data() + 64, 'a', 512); }, EFI_INVALID_PARAMETER},
      {"buffer shorter than the header", [](auto &I) { I.resize(600); }, EFI_INVALID_PARAMETER},
  };
  ASSERT_EQ(host::SetSerialNumber(P, u"S"), EFI_SUCCESS);
  // Shows that the unbroken image loads, so each refusal below comes from the one change made.
  ASSERT_EQ(Unpack(Good, {}), EFI_SUCCESS);
  for (const Case &C : Cases) {
    auto Image = Good;
    C.Break(Image);
    // The successful load above published a tree. Clearing the entry first makes sure that a
    // refused image which still published one is noticed.
    P.InstallConfigurationTable(mFdtGuid, nullptr);
    EXPECT_EQ(Unpack(Image, {}), C.Expected) << C.Name;
    EXPECT_TRUE(Pages().empty()) << C.Name << ::testing::PrintToString(Pages());
    EXPECT_EQ(ConfigTable(P, mFdtGuid), nullptr) << C.Name;
  }
  // A platform that cannot take the device tree table still boots.
  P.FailService("InstallConfigurationTable", 1);
  EXPECT_EQ(Unpack(Good, {}), EFI_SUCCESS);
  P.ClearFaults();
}

TEST_F(AndroidBootImageTest, KernelArgumentsAndTheSerialNumber) {
  const auto Kernel = MakeKernel(6000, FakeDtb());
  const auto Image = MakeImage(Kernel, Pattern(3000, 2), "console=ttyAMA0");
  // The option's own text: nothing appended, no serial number needed.
  EXPECT_EQ(Unpack(Image, host::OptionalText(u"console=ttyAMA0")), EFI_SUCCESS);
  EXPECT_EQ(Utf8(Args), "console=ttyAMA0");
  // Optional data without terminator compares the same.
  EXPECT_EQ(Unpack(Image, Unterminated(u"console=ttyAMA0")), EFI_SUCCESS);
  // Different text and no serial number variable.
  EXPECT_EQ(Unpack(Image, host::OptionalText(u"quiet")), EFI_NOT_FOUND);
  // The missing serial number ends the load with an error, and no pages may stay behind with it.
  EXPECT_TRUE(Pages().empty());

  struct Case {
    // Raw bytes of the variable, so that odd lengths and a missing terminator can be stored too.
    std::vector<uint8_t> Serial;
    EFI_STATUS Expected;
    // The serial number expected at the end of the arguments. It is not compared for a case that
    // fails.
    std::string Shown;
  } Cases[] = {
      {host::OptionalText(u"0123456789ABCDEF"), EFI_SUCCESS, "0123456789ABCDEF"},    // 16 characters and the terminator: 34 bytes
      {host::OptionalText(u"0123456789ABCDEFG"), EFI_BUFFER_TOO_SMALL, ""},          // one more does not fit
      {Unterminated(u"0123456789ABCDEF"), EFI_SUCCESS, "0123456789ABCDEF"},        // no terminator: every character kept
      {{'A', 0, 'B'}, EFI_SUCCESS, "A"},                                             // half a character is not one
      {{'A'}, EFI_SUCCESS, ""},
  };
  for (const Case &C : Cases) {
    ASSERT_EQ(host::SetSerialNumberBytes(P, C.Serial), EFI_SUCCESS);
    std::vector<uint8_t> After;
    EXPECT_EQ(Unpack(Image, {}, &After), C.Expected) << C.Shown;
    if (C.Expected == EFI_SUCCESS) {
      char Expect[128];
      // The address comes from the header as the loader left it, so the check holds wherever the
      // RAM disk was placed.
      std::snprintf(Expect, sizeof(Expect), "console=ttyAMA0 initrd=0x%X,0xBB8 androidboot.serialno=%s", Get32(After, 20), C.Shown.c_str());
      EXPECT_EQ(Utf8(Args), Expect);
    }
    EXPECT_TRUE(Pages().empty());
  }

  // No RAM disk: the header's address and 0.
  ASSERT_EQ(host::SetSerialNumber(P, u"SN"), EFI_SUCCESS);
  // With size 0 nothing is allocated for the RAM disk, so the header's 0x43210000 appears in the
  // arguments unchanged and Unpack has only the kernel to free.
  EXPECT_EQ(Unpack(MakeImage(Kernel, {}, "console=ttyAMA0", 0x40080000, 0x43210000), {}), EFI_SUCCESS);
  EXPECT_EQ(Utf8(Args), "console=ttyAMA0 initrd=0x43210000,0x0 androidboot.serialno=SN");

  // Arguments that leave no room for what is appended: refused, never cut
  // or written beyond their buffer.
  std::memset(Args, 0x55, sizeof(Args));
  // 500 characters still fit the header's field, so the image itself is well formed. The RAM disk
  // and serial number parts add 46 more, and the total of 546 is too much.
  EXPECT_EQ(Unpack(MakeImage(Kernel, {}, std::string(500, 'k')), {}), EFI_BUFFER_TOO_SMALL);
  // Two untouched fill bytes make 0x5555: the refusal came before the start of the buffer was
  // written.
  EXPECT_EQ(Args[0], 0x5555);
}

TEST_F(AndroidBootImageTest, BootOptionSearch) {
  ASSERT_EQ(host::SetSerialNumber(P, u"SN"), EFI_SUCCESS);
  auto Image = MakeImage(MakeKernel(6000, FakeDtb()), Pattern(100, 3), "a");
  auto LoadPath = DiskWith(Image);
  ASSERT_FALSE(LoadPath.empty());
  EFI_PHYSICAL_ADDRESS Kernel = 0;
  UINTN Size = 0;
  // Options 0000 to 0002 name other paths, 0003 is missing.
  for (uint16_t N = 0; N < 3; N++)
    ASSERT_EQ(host::SetBootOption(P, N, host::AppendDevicePaths(Disk.Partitions[0].DevicePath, Path("\\f" + std::to_string(N))), {}), EFI_SUCCESS);
  // The image on the partition is good, but no option names its path, and that alone decides.
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(LoadPath), AllocateAnyPages, &Kernel, &Size), EFI_NOT_FOUND);

  // Broken options on the way are skipped: a list longer than the data,
  // a path whose node reaches beyond its list, an option too short.
  auto Long = host::BuildLoadOption(1, u"d", LoadPath, {});
  // Bytes 4 and 5 hold the length of the path list; 0x7FFF = 32767 is far more than the option
  // has.
  Long[4] = 0xFF, Long[5] = 0x7F;
  ASSERT_EQ(host::SetBootOptionBytes(P, 0, Long), EFI_SUCCESS);
  auto Beyond = host::BuildLoadOption(1, u"d", LoadPath, std::vector<uint8_t>(64, 0x11));
  // Eight bytes less cut off the 4-byte end node and the last 4 bytes of the node before it. The
  // 64 bytes of optional data keep the option itself long enough, so only the walk over the nodes
  // can notice.
  uint16_t Cut = uint16_t(LoadPath.size() - 8);
  std::memcpy(Beyond.data() + 4, &Cut, 2);
  ASSERT_EQ(host::SetBootOptionBytes(P, 1, Beyond), EFI_SUCCESS);
  // Six bytes hold the attributes and a list length of 4, but neither description nor path.
  ASSERT_EQ(host::SetBootOptionBytes(P, 2, {1, 0, 0, 0, 4, 0}), EFI_SUCCESS);
  ASSERT_EQ(host::SetBootOption(P, 3, LoadPath, host::OptionalText(u"a")), EFI_SUCCESS);
  ASSERT_EQ(LoadFileFromDevicePath(AsPath(LoadPath), AllocateAnyPages, &Kernel, &Size), EFI_SUCCESS);
  // The option's text equals the image's arguments, so nothing is appended.
  EXPECT_EQ(Utf8(Args), "a");
  P.BootServices()->FreePages(Kernel, EFI_SIZE_TO_PAGES(Size));
  EXPECT_EQ(Pages().size(), 1u);  // the RAM disk, handed over with the kernel
}

// A first undisturbed load counts the allocations; then the load is repeated once for each of them
// with that one failing. Whatever the outcome, nothing may leak.
TEST_F(AndroidBootImageTest, AllocationFailureSweep) {
  ASSERT_EQ(host::SetSerialNumber(P, u"SN"), EFI_SUCCESS);
  auto Image = MakeImage(MakeKernel(6000, FakeDtb()), Pattern(5000, 3), "console=ttyAMA0");
  auto LoadPath = DiskWith(Image);
  ASSERT_FALSE(LoadPath.empty());
  // Text that differs from the image's makes the loader compose the full arguments, so that path
  // is swept too and the RAM disk's address can be read from them.
  ASSERT_EQ(host::SetBootOption(P, 0, LoadPath, host::OptionalText(u"other")), EFI_SUCCESS);
  // Loads once and frees the result on success. Expect tells whether an error is a test failure;
  // with an injected fault either outcome is accepted.
  auto Load = [&](bool Expect) {
    EFI_PHYSICAL_ADDRESS Kernel = 0;
    UINTN Size = 0;
    EFI_STATUS Status = LoadFileFromDevicePath(AsPath(LoadPath), AllocateAnyPages, &Kernel, &Size);
    if (!EFI_ERROR(Status)) {
      P.BootServices()->FreePages(Kernel, EFI_SIZE_TO_PAGES(Size));
      std::smatch M;
      std::string Text = Utf8(Args);
      // The RAM disk of 5000 bytes takes two 4096-byte pages. This count has to follow the size
      // given to Pattern above.
      if (std::regex_search(Text, M, std::regex("initrd=0x([0-9A-F]+),"))) P.BootServices()->FreePages(std::stoull(M[1].str(), nullptr, 16), 2);
    } else if (Expect) {
      ADD_FAILURE() << Status;
    }
    return Status;
  };
  uint64_t Before = P.AllocationCount();
  Load(true);
  // Only what the load itself allocated counts, not the setup before it.
  uint64_t Used = P.AllocationCount() - Before;
  for (uint64_t N = 1; N <= Used; N++) {
    P.FailAllocation(N);
    Load(false);
    // The fault is cleared before the next round, which arms its own.
    P.ClearFaults();
    EXPECT_TRUE(Leaks().empty()) << N << ::testing::PrintToString(Leaks());
    EXPECT_TRUE(Pages().empty()) << N << ::testing::PrintToString(Pages());
  }
}

TEST_F(AndroidBootImageTest, ParseLoadOptionBounds) {
  auto FilePath = Path("VenHw(3C1F4D7A-58E2-4B9B-8D0E-612A7793B405)/\\EFI\\Image");
  struct Case {
    const char *Name;
    std::vector<uint8_t> Data;
    EFI_STATUS Expected;
    // Size of what follows the path list. With 0 the record's pointer is expected to be null.
    size_t OptionalSize;
  } Cases[] = {
      {"smallest", host::BuildLoadOption(1, u"", Path("VenHw(3C1F4D7A-58E2-4B9B-8D0E-612A7793B405)"), {}), EFI_SUCCESS, 0},
      {"with optional data", host::BuildLoadOption(1, u"Linux", FilePath, {1, 2, 3}), EFI_SUCCESS, 3},
      {"without optional data", host::BuildLoadOption(1, u"Linux", FilePath, {}), EFI_SUCCESS, 0},
      {"below 12 bytes", {1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 4}, EFI_BAD_BUFFER_SIZE, 0},
      {"description without terminator", {1, 0, 0, 0, 4, 0, 'a', 0, 'b', 0, 'c', 0}, EFI_INVALID_PARAMETER, 0},
      {"list beyond the data", {1, 0, 0, 0, 8, 0, 0, 0, 0x7F, 0xFF, 4, 0}, EFI_INVALID_PARAMETER, 0},
  };
  for (Case &C : Cases) {
    LOAD_OPTION_RECORD *Record = nullptr;
    EXPECT_EQ(ParseLoadOption(C.Data.data(), C.Data.size(), &Record), C.Expected) << C.Name;
    // Refused data leaves the pointer null, so there is nothing to inspect or free.
    if (Record == nullptr) continue;
    EXPECT_EQ(Record->OptionalDataSize, C.OptionalSize) << C.Name;
    EXPECT_EQ(Record->OptionalData == nullptr, C.OptionalSize == 0) << C.Name;
    EXPECT_TRUE(LoadOptionHasValidFilePath(Record)) << C.Name;
    Record->LoadOption = nullptr;  // the test's data
    FreeLoadOptionRecord(Record);
  }
  EXPECT_EQ(ParseLoadOption(nullptr, 20, nullptr), EFI_INVALID_PARAMETER);

  // By index: the name is upper-case hexadecimal.
  ASSERT_EQ(host::SetBootOption(P, 0x00AB, FilePath, {9}), EFI_SUCCESS);
  LOAD_OPTION_RECORD *Record = nullptr;
  // 0xAB is looked up as Boot00AB, with four digits; a lower-case name would miss the variable.
  ASSERT_EQ(LoadOptionByIndex(0xAB, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record->LoadOptionIndex, 0xAB);
  EXPECT_EQ(Record->FilePathListLength, FilePath.size());
  EXPECT_EQ(Utf8(Record->Description), "Boot option");
  FreeLoadOptionRecord(Record);
  // Reset because the record was just freed and the next call is expected to fail.
  Record = nullptr;
  EXPECT_EQ(LoadOptionByIndex(0xAC, &Record), EFI_NOT_FOUND);
}

}  // namespace

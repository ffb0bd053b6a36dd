// Loading files by device path: loader selection, the file system,
// firmware volume and memory-mapped loaders, allocation types and their
// fallback, and paths that do not resolve.
#include <unistd.h>

#include <cstring>

#include "boot/files/FileLoader.h"
#include "lib/base/Alloc.h"
#include "lib/uefi/Protocol/SimpleFileSystem.h"
#include "platform/bootdevices/FirmwareVolume.h"
#include "platform/bootdevices/FolderVolume.h"
#include "tests/bootfiles/BootFilesFixture.h"

namespace {

constexpr const char *kVolume = "VenHw(6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC)";
constexpr EFI_GUID kVolumeGuid = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
constexpr EFI_GUID kFvName = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr EFI_GUID kKernelFile = {0xB5AE312C, 0xBC8A, 0x43B1, {0x9C, 0x62, 0xEB, 0xB8, 0x26, 0xDD, 0x5D, 0x07}};
constexpr EFI_GUID kRawFile = {0xD1F2E3A4, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr const char *kKernelFileText = "B5AE312C-BC8A-43B1-9C62-EBB826DD5D07";
constexpr const char *kRawFileText = "D1F2E3A4-1111-4222-8333-444455556666";

struct Loaded {
  EFI_STATUS Status;
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Size;
  std::vector<uint8_t> Data;
};

class FileLoaderTest : public BootFilesTest {
 protected:
  void SetUp() override {
    BootFilesTest::SetUp();
    WriteFile("vol/small.bin", Pattern(100, 1));
    WriteFile("vol/empty.bin", {});
    WriteFile("vol/large.bin", Pattern(5 * 1024 * 1024 + 7, 2));
    WriteFile("vol/Sub/Dir/File.TXT", Pattern(4096, 3));
    Volume = host::AddFolderVolume(P, Dir("vol"), kVolumeGuid);
  }

  Loaded Load(std::vector<uint8_t> Path, EFI_ALLOCATE_TYPE Type = AllocateAnyPages, EFI_PHYSICAL_ADDRESS Address = 0) {
    Loaded L{};
    L.Address = Address;
    L.Size = 0xDEAD;
    std::vector<uint8_t> Before = Path;
    L.Status = LoadFileFromDevicePath(AsPath(Path), Type, &L.Address, &L.Size);
    EXPECT_EQ(Path, Before) << "the caller's device path was changed";
    if (!EFI_ERROR(L.Status)) {
      auto *Bytes = reinterpret_cast<const uint8_t *>(uintptr_t(L.Address));
      L.Data.assign(Bytes, Bytes + L.Size);
      EXPECT_EQ(gBS->FreePages(L.Address, EFI_SIZE_TO_PAGES(L.Size)), EFI_SUCCESS);
    }
    return L;
  }
  std::vector<uint8_t> FilePath(const std::string &Name) { return Path(std::string(kVolume) + "/" + Name); }
  size_t OpenFiles() {
    void *Fs = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, &Fs), EFI_SUCCESS);
    return host::FolderFileSystemOpenFiles(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs));
  }
  UINTN FileSystemOpens() {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(gBS->OpenProtocolInformation(Volume, &gEfiSimpleFileSystemProtocolGuid, &Entries, &Count), EFI_SUCCESS);
    UINTN ByDriver = 0;
    for (UINTN I = 0; I < Count; I++) ByDriver += (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    if (Entries) FreePool(Entries);
    return ByDriver;
  }
  // Pages that the test takes so that a request for them must fail.
  EFI_PHYSICAL_ADDRESS TakePages(UINTN Pages) {
    EFI_PHYSICAL_ADDRESS A = 0;
    EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &A), EFI_SUCCESS);
    return A;
  }

  EFI_HANDLE Volume = nullptr;
};

TEST_F(FileLoaderTest, FileSystemFiles) {
  struct Case {
    const char *Name;
    EFI_STATUS Status;
    std::vector<uint8_t> Data;
  } Cases[] = {
      {"\\small.bin", EFI_SUCCESS, Pattern(100, 1)},
      {"\\large.bin", EFI_SUCCESS, Pattern(5 * 1024 * 1024 + 7, 2)},
      {"\\sub\\dir\\file.txt", EFI_SUCCESS, Pattern(4096, 3)},  // names without regard to case
      {"\\Sub\\Dir\\.\\File.TXT", EFI_SUCCESS, Pattern(4096, 3)},
      {"\\Sub\\Dir", EFI_NOT_FOUND, {}},  // a directory is no file
      {"\\empty.bin", EFI_BAD_BUFFER_SIZE, {}},
      {"\\missing.bin", EFI_NOT_FOUND, {}},
      {"\\..\\vol\\small.bin", EFI_NOT_FOUND, {}},  // no way above the volume's root
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Loaded L = Load(FilePath(C.Name));
    EXPECT_EQ(L.Status, C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(L.Size, C.Data.size());
      EXPECT_TRUE(L.Data == C.Data);
      EXPECT_EQ(L.Address % EFI_PAGE_SIZE, 0u);
    }
    EXPECT_EQ(OpenFiles(), 0u);
    EXPECT_EQ(FileSystemOpens(), 0u) << "the file system stays opened by the loader";
  }
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(FileLoaderTest, SymbolicLinksDoNotLeaveTheVolume) {
  WriteFile("outside/secret", Pattern(10));
  ASSERT_EQ(symlink((Scratch / "outside/secret").c_str(), (Scratch / "vol/link").c_str()), 0);
  ASSERT_EQ(symlink((Scratch / "outside").c_str(), (Scratch / "vol/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("small.bin", (Scratch / "vol/inside").c_str()), 0);
  EXPECT_EQ(Load(FilePath("\\link")).Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(FilePath("\\linkdir\\secret")).Status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(FilePath("\\inside")).Data, Pattern(100, 1));
}

TEST_F(FileLoaderTest, FileTooLargeForMemory) {
  // A sparse file far larger than the machine's RAM.
  WriteFile("vol/huge.bin", {});
  ASSERT_EQ(truncate((Scratch / "vol/huge.bin").c_str(), off_t(64) << 30), 0);
  EXPECT_EQ(Load(FilePath("\\huge.bin")).Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(OpenFiles(), 0u);
}

TEST_F(FileLoaderTest, AllocationTypes) {
  // An exact address that is free is used as it is (pool and pages are
  // taken from the top of RAM, so its bottom is free).
  EFI_PHYSICAL_ADDRESS Free = 0x40100000;
  Loaded L = Load(FilePath("\\small.bin"), AllocateAddress, Free);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Address, Free);

  // An exact address that is taken: loaded elsewhere, the new address reported.
  EFI_PHYSICAL_ADDRESS Taken = TakePages(4);
  L = Load(FilePath("\\small.bin"), AllocateAddress, Taken);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_NE(L.Address, Taken);
  EXPECT_EQ(L.Data, Pattern(100, 1));

  // Below an address.
  EFI_PHYSICAL_ADDRESS Limit = Taken + 4 * EFI_PAGE_SIZE - 1;
  L = Load(FilePath("\\small.bin"), AllocateMaxAddress, Limit);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_LE(L.Address + EFI_PAGE_SIZE - 1, Limit);
  gBS->FreePages(Taken, 4);
}

TEST_F(FileLoaderTest, AllocationFailuresLeaveNothingOpen) {
  bool Loaded = false;
  for (uint64_t N = 1; N < 100 && !Loaded; N++) {
    SCOPED_TRACE(N);
    P.FailAllocation(N);
    auto L = Load(FilePath("\\small.bin"));
    P.ClearFaults();
    Loaded = L.Status == EFI_SUCCESS;
    if (!Loaded) EXPECT_EQ(L.Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(OpenFiles(), 0u);
    EXPECT_EQ(FileSystemOpens(), 0u);
    EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
  }
  EXPECT_TRUE(Loaded);
}

TEST_F(FileLoaderTest, FirmwareVolumeFiles) {
  std::vector<uint8_t> Pe32 = Pattern(9000, 4), Raw = Pattern(777, 5), Ui = {'K', 0, 0, 0};
  host::FvFile WithSection{kKernelFile, EFI_FV_FILETYPE_APPLICATION, {{EFI_SECTION_USER_INTERFACE, Ui}, {EFI_SECTION_PE32, Pe32}}, {}};
  host::FvFile WithoutSection{kRawFile, EFI_FV_FILETYPE_RAW, {}, Raw};
  // The first volume lacks the files, so the loader must go on to the second.
  host::AddFirmwareVolume(P, kVolumeGuid, {});
  host::AddFirmwareVolume(P, kFvName, {WithSection, WithoutSection});

  std::string Fv = "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)";
  Loaded L = Load(Path(Fv + "/FvFile(" + kKernelFileText + ")"));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Data, Pe32);  // the PE32 section, not the whole file
  L = Load(Path(Fv + "/FvFile(" + kRawFileText + ")"));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Data, Raw);
  // The file node alone names the file in whichever volume holds it.
  L = Load(Path(std::string("FvFile(") + kRawFileText + ")"));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Data, Raw);
  EXPECT_EQ(Load(Path(Fv + "/FvFile(00000000-1111-2222-3333-444444444444)")).Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

TEST_F(FileLoaderTest, FirmwareVolumeMissing) {
  EXPECT_EQ(Load(Path(std::string("FvFile(") + kRawFileText + ")")).Status, EFI_NOT_FOUND);
}

TEST_F(FileLoaderTest, MemoryMappedRanges) {
  EFI_PHYSICAL_ADDRESS Source = TakePages(3);
  std::vector<uint8_t> Data = Pattern(3 * EFI_PAGE_SIZE, 6);
  std::memcpy(reinterpret_cast<void *>(uintptr_t(Source)), Data.data(), Data.size());
  auto Range = [&](uint64_t From, uint64_t To) {
    char Text[96];
    snprintf(Text, sizeof(Text), "MemoryMapped(0xB,0x%llx,0x%llx)", (unsigned long long)From, (unsigned long long)To);
    return Path(Text);
  };
  Loaded L = Load(Range(Source + 10, Source + 10 + 5000));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Size, 5000u);
  EXPECT_TRUE(std::equal(L.Data.begin(), L.Data.end(), Data.begin() + 10));

  // An exact address that is taken falls back to any address here too.
  L = Load(Range(Source, Source + 100), AllocateAddress, Source);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_NE(L.Address, Source);

  EXPECT_EQ(Load(Range(Source, Source)).Status, EFI_INVALID_PARAMETER);       // empty
  EXPECT_EQ(Load(Range(Source + 100, Source)).Status, EFI_INVALID_PARAMETER); // ends before it starts
  EXPECT_EQ(Load(Range(0x1000, 0x2000)).Status, EFI_NOT_FOUND);              // memory nobody describes
  // A memory-mapped node after a device: the remaining path's first node.
  L = Load(Path(std::string(kVolume) + "/MemoryMapped(0xB,0x" + [&] {
                  char B[32];
                  snprintf(B, sizeof(B), "%llx,0x%llx)", (unsigned long long)Source, (unsigned long long)(Source + 64));
                  return std::string(B);
                }()));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Size, 64u);
  gBS->FreePages(Source, 3);
}

TEST_F(FileLoaderTest, FirstSupportingLoaderWins) {
  // A volume whose own path begins with a memory-mapped node: the file
  // system loader comes first in the table and takes the file.
  WriteFile("mm/kernel", Pattern(300, 7));
  host::AddFolderVolumeAt(P, Dir("mm"), Path("MemoryMapped(0xB,0x40000000,0x40001000)"));
  Loaded L = Load(Path("MemoryMapped(0xB,0x40000000,0x40001000)/\\kernel"));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Data, Pattern(300, 7));
}

TEST_F(FileLoaderTest, PathsThatDoNotResolve) {
  struct Case {
    const char *Text;
    EFI_STATUS Status;
  } Cases[] = {
      {"VenHw(00000000-0000-0000-0000-000000000001)/\\small.bin", EFI_UNSUPPORTED},
      {"PciRoot(0)/Pci(1,0)", EFI_UNSUPPORTED},
      {"\\small.bin", EFI_UNSUPPORTED},  // a file without a volume
      {"VenHw(6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC)", EFI_UNSUPPORTED},  // the volume, no file: connected, but no loader
      {"MAC(525400123456,1)", EFI_UNSUPPORTED},                          // network boots are not offered
      {"MAC(525400123456,1)/IPv4(10.0.0.1)/\\Image", EFI_UNSUPPORTED},
      {"HD(1,GPT,6A1EE763-D47A-43B4-AABE-EF1DE2AB56FC,0x800,0x1000)/Offset(0,0)", EFI_NOT_FOUND},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(Load(Path(C.Text)).Status, C.Status);
  }
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(LoadFileFromDevicePath(nullptr, AllocateAnyPages, &Address, nullptr), EFI_INVALID_PARAMETER);
  // A malformed path from outside: a node shorter than its header, or no end.
  std::vector<uint8_t> Short = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 2, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Short), AllocateAnyPages, &Address, nullptr), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> Overlong = FilePath("\\small.bin");
  Overlong[2] = 0xF0;  // the first node claims more bytes than the path has
  Overlong.resize(Overlong.size() + 300, 0);
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(Overlong), AllocateAnyPages, &Address, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(FileLoaderTest, LoaderTableOrder) {
  const FILE_LOADER_SUPPORTED Expected[] = {FileSystemSupported, FirmwareVolumeSupported, MemoryMappedSupported,
                                            PxeSupported,        TftpSupported,           BlockIoSupported};
  size_t Count = 0;
  while (gFileLoaders[Count].Supported != nullptr) Count++;
  ASSERT_EQ(Count, 6u);
  for (size_t I = 0; I < Count; I++) EXPECT_EQ(gFileLoaders[I].Supported, Expected[I]) << I;
  EXPECT_EQ(gFileLoaders[6].Load, nullptr);
}

}  // namespace

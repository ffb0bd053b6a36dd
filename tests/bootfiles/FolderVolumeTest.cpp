// The folder file system stand-in through EFI_FILE_PROTOCOL: create, write,
// read, positions, information, directory listing, delete, read-only
// volumes and names that try to leave the folder.
#include <cstring>
#include <fstream>

#include "lib/base/Alloc.h"
#include "platform/bootdevices/FolderVolume.h"
#include "tests/bootfiles/BootFilesFixture.h"

namespace {

constexpr EFI_GUID kGuid = {0x0F0F0F0F, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

class FolderVolumeTest : public BootFilesTest {
 protected:
  // Adds another volume over the same folder "fs" on each call, so a test can open the same files
  // again with other options. The first volume's GUID starts with 0x0F0F0F0F, the second's with
  // 0x0F0F0F10. Fs refers to the latest volume only, and the caller must close the returned root.
  EFI_FILE_PROTOCOL *Root(const host::FolderVolumeOptions &Options = {}) {
    EFI_GUID Guid = kGuid;
    Guid.Data1 += Volumes++;  // each volume needs a path of its own
    EFI_HANDLE H = host::AddFolderVolume(P, Dir("fs"), Guid, Options);
    void *I = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(H, &gEfiSimpleFileSystemProtocolGuid, &I), EFI_SUCCESS);
    Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(I);
    EFI_FILE_PROTOCOL *R = nullptr;
    EXPECT_EQ(Fs->OpenVolume(Fs, &R), EFI_SUCCESS);
    return R;
  }
  EFI_STATUS Open(EFI_FILE_PROTOCOL *From, const std::u16string &Name, UINT64 Mode, EFI_FILE_PROTOCOL **F, UINT64 Attributes = 0) {
    // The protocol takes a name that is not const, so it gets a copy.
    std::u16string N = Name;
    return From->Open(From, F, N.data(), Mode, Attributes);
  }
  // Asks twice: with size 0 the call fails but reports the bytes needed, and the second call fills
  // a buffer of that size. The result owns the bytes, so pointers cast from it last only as long
  // as the vector.
  std::vector<uint8_t> Info(EFI_FILE_PROTOCOL *F, EFI_GUID *Type) {
    UINTN Size = 0;
    EXPECT_EQ(F->GetInfo(F, Type, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> B(Size);
    EXPECT_EQ(F->GetInfo(F, Type, &Size, B.data()), EFI_SUCCESS);
    return B;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Fs = nullptr;
  uint32_t Volumes = 0;
};

constexpr UINT64 kRW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
// Create is valid only together with read and write; ModesAndNames checks that read with create
// alone is refused.
constexpr UINT64 kCreate = kRW | EFI_FILE_MODE_CREATE;

TEST_F(FolderVolumeTest, CreateWriteReadDelete) {
  EFI_FILE_PROTOCOL *R = Root();
  EFI_FILE_PROTOCOL *Dir = nullptr, *F = nullptr;
  ASSERT_EQ(Open(R, u"\\Boot", kCreate, &Dir, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  ASSERT_EQ(Open(Dir, u"Image", kCreate, &F), EFI_SUCCESS);  // relative to the directory
  std::vector<uint8_t> Data = Pattern(10000);
  // Size goes in as the bytes offered and comes out as the bytes moved, so it is set again before
  // each read.
  UINTN Size = Data.size();
  ASSERT_EQ(F->Write(F, &Size, Data.data()), EFI_SUCCESS);
  UINT64 Position = 0;
  EXPECT_EQ(F->GetPosition(F, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10000u);
  // Ten bytes remain from 9990 to the end at 10000, so a request for 100 succeeds with 10.
  EXPECT_EQ(F->SetPosition(F, 9990), EFI_SUCCESS);
  std::vector<uint8_t> Back(100);
  Size = Back.size();
  EXPECT_EQ(F->Read(F, &Size, Back.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 10u);
  EXPECT_EQ(std::memcmp(Back.data(), Data.data() + 9990, 10), 0);
  Size = Back.size();
  EXPECT_EQ(F->Read(F, &Size, Back.data()), EFI_SUCCESS);  // at the end: nothing
  EXPECT_EQ(Size, 0u);
  // Seeking past the end succeeds and only the read there fails, whereas the read exactly at the
  // end above succeeded with 0 bytes.
  EXPECT_EQ(F->SetPosition(F, 20000), EFI_SUCCESS);
  Size = 1;
  EXPECT_EQ(F->Read(F, &Size, Back.data()), EFI_DEVICE_ERROR);  // beyond the end
  // All ones is no real offset but asks for the end of the file, so the position reads back as
  // 10000.
  EXPECT_EQ(F->SetPosition(F, ~UINT64(0)), EFI_SUCCESS);
  EXPECT_EQ(F->GetPosition(F, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 10000u);

  auto I = Info(F, &gEfiFileInfoGuid);
  auto *FileInfo = reinterpret_cast<EFI_FILE_INFO *>(I.data());
  EXPECT_EQ(FileInfo->FileSize, 10000u);
  EXPECT_EQ(FileInfo->Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(std::u16string(FileInfo->FileName), u"Image");
  EXPECT_GE(FileInfo->ModificationTime.Year, 2020);
  // A shorter size through SetInfo truncates.
  FileInfo->FileSize = 5;
  // FileInfo points into I, so the buffer passed back is the one just read with only its size
  // changed.
  EXPECT_EQ(F->SetInfo(F, &gEfiFileInfoGuid, I.size(), I.data()), EFI_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(Scratch / "fs/Boot/Image"), 5u);

  // The directory lists its one entry, then ends.
  std::vector<uint8_t> Entry(200);
  Size = Entry.size();
  ASSERT_EQ(Dir->Read(Dir, &Size, Entry.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_INFO *>(Entry.data())->FileName), u"Image");
  Size = Entry.size();
  EXPECT_EQ(Dir->Read(Dir, &Size, Entry.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  // Position 0 restarts the listing, so the next read has an entry to return again.
  EXPECT_EQ(Dir->SetPosition(Dir, 0), EFI_SUCCESS);
  Size = 10;
  EXPECT_EQ(Dir->Read(Dir, &Size, Entry.data()), EFI_BUFFER_TOO_SMALL);
  // A buffer too small for the entry leaves the needed size in Size.
  EXPECT_GT(Size, 10u);
  EXPECT_EQ(Dir->Write(Dir, &Size, Entry.data()), EFI_UNSUPPORTED);

  // Delete also closes the handle, so F gets no Close, and the count of open files at the end must
  // still be 0.
  EXPECT_EQ(F->Delete(F), EFI_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Scratch / "fs/Boot/Image"));
  EXPECT_EQ(Dir->Close(Dir), EFI_SUCCESS);
  auto Volume = Info(R, &gEfiFileSystemInfoGuid);
  EXPECT_EQ(std::u16string(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(Volume.data())->VolumeLabel), u"HOSTFS");
  EXPECT_EQ(R->Close(R), EFI_SUCCESS);
  EXPECT_EQ(host::FolderFileSystemOpenFiles(Fs), 0u);
}

TEST_F(FolderVolumeTest, ModesAndNames) {
  WriteFile("fs/a.txt", Pattern(10));
  // Lies beside "fs", so the target of "\..\secret" does exist and the refusal below cannot come
  // from a missing file.
  WriteFile("secret", Pattern(10));
  EFI_FILE_PROTOCOL *R = Root();
  EFI_FILE_PROTOCOL *F = nullptr;
  EXPECT_EQ(Open(R, u"a.txt", EFI_FILE_MODE_WRITE, &F), EFI_INVALID_PARAMETER);  // write without read
  EXPECT_EQ(Open(R, u"a.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, &F), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Open(R, u"\\..\\secret", EFI_FILE_MODE_READ, &F), EFI_NOT_FOUND);
  EXPECT_EQ(Open(R, u"..\\escape", kCreate, &F), EFI_NOT_FOUND);
  // Creating a file does not create the folders above it.
  EXPECT_EQ(Open(R, u"nodir\\new", kCreate, &F), EFI_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(Scratch / "escape"));
  ASSERT_EQ(Open(R, u"A.TXT", EFI_FILE_MODE_READ, &F), EFI_SUCCESS);
  UINTN Size = 1;
  uint8_t Byte = 0;
  EXPECT_EQ(F->Write(F, &Size, &Byte), EFI_ACCESS_DENIED);  // opened for reading
  F->Close(F);
  R->Close(R);

  host::FolderVolumeOptions ReadOnly;
  ReadOnly.ReadOnly = true;
  R = Root(ReadOnly);
  // A read-only volume refuses write mode already at open, even for a file that exists.
  EXPECT_EQ(Open(R, u"a.txt", kRW, &F), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(R, u"b.txt", kCreate, &F), EFI_WRITE_PROTECTED);
  ASSERT_EQ(Open(R, u"a.txt", EFI_FILE_MODE_READ, &F), EFI_SUCCESS);
  auto I = Info(F, &gEfiFileInfoGuid);
  EXPECT_NE(reinterpret_cast<EFI_FILE_INFO *>(I.data())->Attribute & EFI_FILE_READ_ONLY, 0u);
  EXPECT_EQ(F->Delete(F), EFI_WARN_DELETE_FAILURE);  // closes the handle all the same
  EXPECT_TRUE(std::filesystem::exists(Scratch / "fs/a.txt"));
  R->Close(R);
  // Fs is the read-only volume by now, so this shows that the failed Delete released its handle.
  EXPECT_EQ(host::FolderFileSystemOpenFiles(Fs), 0u);
}

}  // namespace

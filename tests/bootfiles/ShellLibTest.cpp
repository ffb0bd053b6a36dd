// Shell protocol discovery (UEFI Shell, legacy fallback, none), the
// argument source, page break, collation and the file functions.
#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/UnicodeCollation.h"
#include "platform/bootdevices/FolderVolume.h"
#include "platform/bootdevices/Shell.h"
#include "shell/ShellLib.h"
#include "tests/bootfiles/BootFilesFixture.h"

namespace {

// One flag that takes a value, closed by the null entry that ends the table. Words outside the
// table are positional, except -b, which several tests pass to turn on the page break.
const SHELL_PARAM_ITEM kCheckList[] = {{u"-f", PARAM_VALUE}, {nullptr, PARAM_END}};
constexpr EFI_GUID kVolumeGuid = {0x1B4E4A23, 0x0C5D, 0x4C1B, {0x91, 0x2E, 0x5A, 0x2B, 0x6C, 0x11, 0x70, 0x01}};

class ShellLibTest : public BootFilesTest {
 protected:
  // The destructor needs the platform, so it runs before the base class tears down. Both globals
  // must be null afterwards, or the next test would start with a protocol from this one.
  void TearDown() override {
    ShellLibDestructor(P.TestImageHandle(), P.SystemTable());
    EXPECT_EQ(gEfiShellProtocol, nullptr);
    EXPECT_EQ(gEfiShellParametersProtocol, nullptr);
    BootFilesTest::TearDown();
  }
  // Parses the shell's own words; returns the positional words.
  std::vector<std::u16string> ParsedWords() {
    LIST_ENTRY *Package = nullptr;
    std::vector<std::u16string> Words;
    EXPECT_EQ(ArgListParse(kCheckList, &Package, nullptr, TRUE, FALSE), EFI_SUCCESS);
    for (UINTN I = 0; I < ArgListGetCount(Package); I++) Words.push_back(ArgListGetRawValue(Package, I));
    // The flag's value goes last as "-f=value", wherever it stood on the command line, so expected
    // lists name positional words first. A null value means the flag was absent and adds nothing.
    if (const CHAR16 *F = ArgListGetValue(Package, u"-f")) Words.push_back(u"-f=" + std::u16string(F));
    ArgListFree(Package);
    return Words;
  }
};

TEST_F(ShellLibTest, NoShellIsNotFoundAndParsesNothing) {
  EXPECT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(ShellLibEnsureInitialized(), EFI_SUCCESS);
  // A non-null junk pointer, so the null check below proves that the parse itself clears the
  // package.
  LIST_ENTRY *Package = reinterpret_cast<LIST_ENTRY *>(1);
  EXPECT_EQ(ArgListParse(kCheckList, &Package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Package, nullptr);
  SetPageBreakMode(TRUE);  // nothing to do without a shell
  UINT64 Size = 0;
  // With no shell the answer is EFI_NOT_READY even for a null handle; under a legacy shell the
  // same call gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(ShellGetFileSize(nullptr, &Size), EFI_NOT_READY);
}

TEST_F(ShellLibTest, UefiShellOnTheImageHandle) {
  // -F must match the table's -f and take initrd as its value, which leaves Image as the second
  // positional word. -b is not in the table, yet it neither fails the parse nor shows up as a
  // word: it switches the page break on.
  host::InstallShell(P, P.TestImageHandle(), {u"Vesperine", u"-F", u"initrd", u"Image", u"-b"});
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  EXPECT_NE(gEfiShellProtocol, nullptr);
  EXPECT_NE(gEfiShellParametersProtocol, nullptr);
  EXPECT_EQ(ParsedWords(), (std::vector<std::u16string>{u"Vesperine", u"Image", u"-f=initrd"}));
  EXPECT_TRUE(host::ShellPageBreak());
}

TEST_F(ShellLibTest, ShellProtocolFoundAnywhere) {
  // The shell protocol is kept off the image handle, so a lookup on that handle alone would not
  // find it.
  host::InstallShell(P, P.TestImageHandle(), {u"app", u"k"}, {.ShellOnImage = false});
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  EXPECT_NE(gEfiShellProtocol, nullptr);
  EXPECT_EQ(ParsedWords(), (std::vector<std::u16string>{u"app", u"k"}));
}

TEST_F(ShellLibTest, ShellWithoutParametersFallsBackToLegacy) {
  // A shell protocol without the parameters protocol offers no arguments, so start reports
  // EFI_NOT_FOUND instead of running with half an interface.
  host::InstallShell(P, P.TestImageHandle(), {u"ignored"}, {.Parameters = false});
  EXPECT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_NOT_FOUND);
  // Drops the state of the failed start before trying again. TearDown calls the destructor once
  // more, so it has to tolerate repeated calls.
  ShellLibDestructor(P.TestImageHandle(), P.SystemTable());
  host::InstallLegacyShell(P, P.TestImageHandle(), {u"legacy", u"-f", u"x"});
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  // The words come from the legacy shell; "ignored", given to the first one, must not appear.
  EXPECT_EQ(ParsedWords(), (std::vector<std::u16string>{u"legacy", u"-f=x"}));
}

// Shared by the two tests below, which differ only in where the environment is installed. It
// returns void because the ASSERT macros return from the function they stand in; a failure here
// ends the helper, not the calling test.
void ExpectLegacyShellWorks(host::Platform &P, bool EnvironmentOnImage) {
  host::InstallLegacyShell(P, P.TestImageHandle(), {u"old", u"arg", u"-b"}, EnvironmentOnImage);
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  // The null shell protocol after a successful start shows that the legacy route was taken.
  EXPECT_EQ(gEfiShellProtocol, nullptr);
  LIST_ENTRY *Package = nullptr;
  ASSERT_EQ(ArgListParse(kCheckList, &Package, nullptr, TRUE, FALSE), EFI_SUCCESS);
  // "old" and "arg" count; -b is consumed by the page break.
  EXPECT_EQ(ArgListGetCount(Package), 2u);
  EXPECT_EQ(std::u16string(ArgListGetRawValue(Package, 1)), u"arg");
  ArgListFree(Package);
  EXPECT_TRUE(host::ShellPageBreak());  // through the legacy environment
  SetPageBreakMode(FALSE);
  EXPECT_FALSE(host::ShellPageBreak());
}

TEST_F(ShellLibTest, LegacyShellOnItsOwnHandle) { ExpectLegacyShellWorks(P, false); }
TEST_F(ShellLibTest, LegacyShellOnTheImageHandle) { ExpectLegacyShellWorks(P, true); }

TEST_F(ShellLibTest, LegacyEnvironmentOfVersionOneIsRefused) {
  host::InstallLegacyShell(P, P.TestImageHandle(), {u"old"}, false, true);
  EXPECT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_NOT_FOUND);
}

TEST_F(ShellLibTest, CollationComparesWithoutCase) {
  host::InstallUnicodeCollation(P);
  host::InstallShell(P, P.TestImageHandle(), {u"app", u"-F", u"v"});
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(ShellStriColl(u"-F", u"-f"), 0);
  EXPECT_EQ(ShellStriColl(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);  // beyond ASCII through the protocol
  // Plain code order would put B (0x42) before a (0x61) and give a positive result, so a negative
  // one shows that ordering ignores case too, not just equality.
  EXPECT_LT(ShellStriColl(u"-a", u"-B"), 0);
  EXPECT_EQ(ParsedWords(), (std::vector<std::u16string>{u"app", u"-f=v"}));

  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  auto *Collation = static_cast<EFI_UNICODE_COLLATION_PROTOCOL *>(Interface);
  std::u16string S = u"Image.EFI";
  // The protocol takes mutable strings, hence the temporary pattern strings, which live until the
  // call's full expression ends.
  EXPECT_TRUE(Collation->MetaiMatch(Collation, S.data(), std::u16string(u"*.efi").data()));
  // The set h to j has to accept the capital I, and the question mark stands for exactly one
  // character, the E.
  EXPECT_TRUE(Collation->MetaiMatch(Collation, S.data(), std::u16string(u"[h-j]mage.?fi").data()));
  EXPECT_FALSE(Collation->MetaiMatch(Collation, S.data(), std::u16string(u"*.txt").data()));
  Collation->StrLwr(Collation, S.data());
  EXPECT_EQ(S, u"image.efi");
  Collation->StrUpr(Collation, S.data());
  EXPECT_EQ(S, u"IMAGE.EFI");
  char Fat[8] = {};
  std::u16string Long = u"a*b.c";
  // TRUE reports that a character had no FAT form and was replaced: the star becomes an
  // underscore, the dot is dropped and letters are raised, so a*b.c gives A_BC. The zeroed buffer
  // ends the four characters for the string compare.
  EXPECT_TRUE(Collation->StrToFat(Collation, Long.data(), sizeof(Fat), Fat));
  EXPECT_STREQ(Fat, "A_BC");
  CHAR16 Back[9] = {};
  Collation->FatToStr(Collation, 4, Fat, Back);
  EXPECT_EQ(std::u16string(Back), u"A_BC");
}

TEST_F(ShellLibTest, FilePathsBecomeDevicePathsAndFilesAreRead) {
  WriteFile("vol/EFI/Image", Pattern(3000));
  EFI_HANDLE Volume = host::AddFolderVolume(P, Dir("vol"), kVolumeGuid);
  host::InstallShell(P, P.TestImageHandle(), {u"app"});
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);

  // The volume's GUID forms the vendor node, and the part after the mapping name becomes the file
  // path node.
  auto Expect = Path("VenHw(1B4E4A23-0C5D-4C1B-912E-5A2B6C117001)/\\EFI\\Image");
  EFI_DEVICE_PATH_PROTOCOL *Got = gEfiShellProtocol->GetDevicePathFromFilePath(u"FS0:\\EFI\\Image");
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(host::DevicePathBytes(Got), Expect);
  FreePool(Got);
  EXPECT_EQ(gEfiShellProtocol->GetDevicePathFromFilePath(u"fs7:\\EFI\\Image"), nullptr);
  EXPECT_EQ(gEfiShellProtocol->GetDevicePathFromFilePath(u"Image"), nullptr);  // no current directory
  // The same relative name that failed above now resolves against this directory and must give the
  // same bytes as the absolute path.
  host::ShellSetCurrentDirectory(u"fs0:\\EFI");
  Got = gEfiShellProtocol->GetDevicePathFromFilePath(u"Image");
  ASSERT_NE(Got, nullptr);
  EXPECT_EQ(host::DevicePathBytes(Got), Expect);
  FreePool(Got);

  SHELL_FILE_HANDLE File = nullptr;
  // Opening ignores case, while the file information read below still reports the name as stored,
  // Image.
  ASSERT_EQ(gEfiShellProtocol->OpenFileByName(u"fs0:\\efi\\image", &File, EFI_FILE_MODE_READ), EFI_SUCCESS);
  UINT64 Size = 0;
  EXPECT_EQ(ShellGetFileSize(File, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 3000u);
  std::vector<uint8_t> Data(4000);
  UINTN ReadSize = 1000;
  // Reading 1000 bytes from 2500 in a 3000-byte file crosses the end: the call succeeds, ReadSize
  // shrinks to 500 and the position stops at 3000.
  EXPECT_EQ(ShellSetFilePosition(File, 2500), EFI_SUCCESS);
  EXPECT_EQ(ShellReadFile(File, &ReadSize, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(ReadSize, 500u);
  std::vector<uint8_t> Whole = Pattern(3000);
  EXPECT_EQ(std::vector<uint8_t>(Data.begin(), Data.begin() + 500), std::vector<uint8_t>(Whole.begin() + 2500, Whole.end()));
  UINT64 Position = 0;
  EXPECT_EQ(ShellGetFilePosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 3000u);
  EFI_FILE_INFO *Info = ShellGetFileInfo(File);
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(std::u16string(Info->FileName), u"Image");
  FreePool(Info);
  EXPECT_EQ(ShellCloseFile(File), EFI_SUCCESS);
  void *Fs = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, &Fs), EFI_SUCCESS);
  // Counts the handles still open on the volume, so a root directory left open by a path lookup or
  // an open would show here as well.
  EXPECT_EQ(host::FolderFileSystemOpenFiles(static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Fs)), 0u);
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

}  // namespace

namespace {

// Under the legacy shell the file functions wrap the file protocol.
TEST_F(ShellLibTest, LegacyFileFunctions) {
  WriteFile("vol/k", Pattern(5000));
  EFI_HANDLE Volume = host::AddFolderVolume(P, Dir("vol"), kVolumeGuid);
  host::InstallLegacyShell(P, P.TestImageHandle(), {u"old"});
  ASSERT_EQ(ShellLibStart(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  // There is no shell protocol to open files by name here, so the test opens the file through the
  // file system protocol and hands that handle to the library.
  void *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Volume, &gEfiSimpleFileSystemProtocolGuid, &Interface), EFI_SUCCESS);
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  std::u16string Name = u"k";
  ASSERT_EQ(Root->Open(Root, &File, Name.data(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  UINT64 Size = 0;
  EXPECT_EQ(ShellGetFileSize(File, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 5000u);
  EFI_FILE_INFO *Info = ShellGetFileInfo(File);
  ASSERT_NE(Info, nullptr);
  EXPECT_EQ(Info->FileSize, 5000u);
  FreePool(Info);
  std::vector<uint8_t> Data(5000);
  UINTN ReadSize = Data.size();
  EXPECT_EQ(ShellReadFile(File, &ReadSize, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(Data, Pattern(5000));
  UINTN WriteSize = 1;
  // The file was opened for reading only, and the wrapper must pass the refusal on.
  EXPECT_EQ(ShellWriteFile(File, &WriteSize, Data.data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(ShellGetFileSize(nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ShellCloseFile(File), EFI_SUCCESS);
  // The root is a handle of its own; closing the file does not close it, and the count below would
  // not reach zero.
  Root->Close(Root);
  EXPECT_EQ(host::FolderFileSystemOpenFiles(Fs), 0u);
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
}

}  // namespace

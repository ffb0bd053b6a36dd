// Images: shared objects loaded on their own, attribution of their pool,
// Exit, Unload and its checks, and the harness jump point.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "lib/uefi/Protocol/LoadedImage.h"
#include "platform/core/Platform.h"

namespace {

#ifndef PLATFORM_TEST_IMAGE
// Lets the file compile when the build defines no path. The tests that load the image need a real
// one.
#define PLATFORM_TEST_IMAGE ""
#endif

// Unlike the handle tests, this fixture does not check violations at the end, so each test looks
// at them where they matter.
class ImagesTest : public ::testing::Test {
 protected:
  host::Platform P;
  // Options reach the image as its load options and select what it does. The check is an EXPECT
  // because gtest's ASSERT macros need a void function, so a null handle can still reach the
  // caller.
  EFI_HANDLE Load(const std::u16string &Options = u"") {
    EFI_HANDLE H = P.LoadImageFile(PLATFORM_TEST_IMAGE, Options);
    EXPECT_NE(H, nullptr) << P.LastImageError();
    return H;
  }
};

TEST_F(ImagesTest, OwnGlobalsAndAttribution) {
  // Two loads of one file have to yield separate copies. With shared globals the second start
  // would print a count of 2.
  EFI_HANDLE A = Load(), B = Load();
  ASSERT_TRUE(A && B);
  ASSERT_EQ(P.StartImage(A), EFI_SUCCESS);
  ASSERT_EQ(P.StartImage(B), EFI_SUCCESS);
  // Each copy counted its own start.
  EXPECT_EQ(P.ConsoleText(), "test image start 1\r\ntest image start 1\r\n");
  auto LeaksA = P.LeakReport(A);
  ASSERT_EQ(LeaksA.size(), 1u);
  // A report entry gives the size in front of the @ and also names the owning image.
  EXPECT_NE(LeaksA[0].find("100@"), std::string::npos);
  EXPECT_NE(LeaksA[0].find("platform_test_image"), std::string::npos);
  EXPECT_EQ(P.LeakReport(B).size(), 1u);
  EXPECT_TRUE(P.LeakReport(P.TestImageHandle()).empty());
  // The unload leaves no leak and no violation, so the image has given back its pool by then.
  // UnloadChecks covers the case where it has not.
  EXPECT_EQ(P.UnloadImage(A), EFI_SUCCESS);
  EXPECT_EQ(P.UnloadImage(B), EFI_SUCCESS);
  EXPECT_TRUE(P.LeakReport().empty());
  EXPECT_TRUE(P.Violations().empty());
  EXPECT_EQ(P.UnloadImage(A), EFI_INVALID_PARAMETER);
}

TEST_F(ImagesTest, StartedTwiceIsRefused) {
  EFI_HANDLE A = Load();
  ASSERT_EQ(P.StartImage(A), EFI_SUCCESS);
  EXPECT_EQ(P.StartImage(A), EFI_INVALID_PARAMETER);
  P.UnloadImage(A);
}

TEST_F(ImagesTest, ExitReturnsToStartImage) {
  EFI_HANDLE A = Load(u"exit");
  EXPECT_EQ(P.StartImage(A), EFI_ABORTED);
  EXPECT_EQ(P.ConsoleText().find("not reached"), std::string::npos);
  EXPECT_EQ(P.UnloadImage(A), EFI_SUCCESS);
  EXPECT_TRUE(P.Violations().empty());
}

// One row: the load option that makes the image leave something behind, and a piece of the message
// expected for it.
struct UnloadCase {
  const char *Name;
  const char16_t *Options;
  const char *Expect;  // in the violation
};

// gtest finds this by argument lookup and prints the name of a failing case instead of the raw
// bytes of the struct.
void PrintTo(const UnloadCase &C, std::ostream *Os) { *Os << C.Name; }

class UnloadChecks : public ImagesTest, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadChecks, LeftoversAreReported) {
  EFI_HANDLE A = Load(GetParam().Options);
  ASSERT_EQ(P.StartImage(A), EFI_SUCCESS);
  // Leftovers do not make the unload fail. They show up as exactly one violation.
  EXPECT_EQ(P.UnloadImage(A), EFI_SUCCESS);
  auto V = P.Violations();
  ASSERT_EQ(V.size(), 1u);
  EXPECT_NE(V[0].find(GetParam().Expect), std::string::npos) << V[0];
}

// The lambda turns Name into the test's suffix, such as LeftoversAreReported/Pool, so names must
// be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, UnloadChecks,
                         ::testing::Values(UnloadCase{"Pool", u"leak", "pool allocation"},
                                           UnloadCase{"Event", u"event", "event"},
                                           UnloadCase{"Protocol", u"protocol", "still installed"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ImagesTest, LoadFailuresAreClear) {
  EXPECT_EQ(P.LoadImageFile("/nonexistent/image.so"), nullptr);
  EXPECT_NE(P.LastImageError().find("cannot load"), std::string::npos);
  EFI_HANDLE H = nullptr;
  // MZ opens a PE file, which gives UNSUPPORTED. Bytes of no known format give LOAD_ERROR instead.
  char Pe[64] = {'M', 'Z'};
  EXPECT_EQ(P.BootServices()->LoadImage(FALSE, P.TestImageHandle(), nullptr, Pe, sizeof Pe, &H), EFI_UNSUPPORTED);
  char Junk[64] = {1, 2, 3};
  EXPECT_EQ(P.BootServices()->LoadImage(FALSE, P.TestImageHandle(), nullptr, Junk, sizeof Junk, &H), EFI_LOAD_ERROR);
}

TEST_F(ImagesTest, BootServicesLoadFromAPathOrABuffer) {
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // The name takes 5 characters and a terminator, 12 bytes, which with the 4-byte header gives the
  // node length of 16. Packing keeps End exactly there.
  struct {
    EFI_DEVICE_PATH_PROTOCOL File;
    CHAR16 Name[6];
    EFI_DEVICE_PATH_PROTOCOL End;
  } __attribute__((packed)) Path = {{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {4 + 12, 0}}, u"a.efi",
                                    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  EFI_HANDLE H = nullptr;
  EXPECT_EQ(Bs->LoadImage(FALSE, P.TestImageHandle(), &Path.File, nullptr, 0, &H), EFI_NOT_FOUND);
  // Without a resolver the path led nowhere. This one answers every path with the test image, so
  // a.efi need not exist.
  P.SetImagePathResolver([](EFI_DEVICE_PATH_PROTOCOL *) { return std::string(PLATFORM_TEST_IMAGE); });
  ASSERT_EQ(Bs->LoadImage(FALSE, P.TestImageHandle(), &Path.File, nullptr, 0, &H), EFI_SUCCESS);
  // Both start with values that StartImage must overwrite, so the checks prove that it clears them
  // when there is no exit data.
  UINTN ExitSize = 1;
  CHAR16 *ExitData = reinterpret_cast<CHAR16 *>(1);
  EXPECT_EQ(Bs->StartImage(H, &ExitSize, &ExitData), EFI_SUCCESS);
  EXPECT_EQ(ExitSize, 0u);
  EXPECT_EQ(ExitData, nullptr);
  EXPECT_EQ(Bs->UnloadImage(H), EFI_SUCCESS);
  // The same file handed over as bytes: a copy of its own.
  std::ifstream In(PLATFORM_TEST_IMAGE, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  ASSERT_EQ(Bs->LoadImage(FALSE, P.TestImageHandle(), nullptr, Bytes.data(), Bytes.size(), &H), EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(H, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.ConsoleText(), "test image start 1\r\ntest image start 1\r\n");
  EXPECT_EQ(Bs->UnloadImage(H), EFI_SUCCESS);
  EXPECT_TRUE(P.Violations().empty());
}

// ---- In-process images ----

EFI_STATUS EFIAPI NoUnloadEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; }

TEST_F(ImagesTest, RegisteredImageWithLoadOptions) {
  EFI_HANDLE H = P.RegisterImage(NoUnloadEntry, u"-c console=ttyAMA0");
  EFI_LOADED_IMAGE_PROTOCOL *L = P.LoadedImage(H);
  ASSERT_NE(L, nullptr);
  // The size is in bytes and includes the terminator: 18 characters and the null make 19 units, or
  // 38 bytes.
  EXPECT_EQ(L->LoadOptionsSize, sizeof(u"-c console=ttyAMA0"));
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(L->LoadOptions)), u"-c console=ttyAMA0");
  EXPECT_NE(L->SystemTable, P.SystemTable());  // a table copy of its own
  EXPECT_EQ(L->SystemTable->ConOut, P.SystemTable()->ConOut);
  ASSERT_EQ(P.StartImage(H), EFI_SUCCESS);
  EXPECT_EQ(P.UnloadImage(H), EFI_UNSUPPORTED);  // a driver that set no Unload
  // Options may be raw bytes: the zero in the middle does not cut them short. L shows the new size
  // without being fetched again.
  unsigned char Raw[3] = {'a', 0, 'b'};
  EXPECT_TRUE(P.SetLoadOptions(H, Raw, sizeof Raw));
  EXPECT_EQ(L->LoadOptionsSize, 3u);
}

// Control does not come back from JumpToHarness, so there is no return statement. The pool buffer
// is left behind for the test to find.
EFI_STATUS EFIAPI JumpingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
  VOID *Buf;
  St->BootServices->AllocatePool(EfiLoaderData, 8, &Buf);
  host::Platform::Current()->JumpToHarness(42);
}

TEST_F(ImagesTest, JumpBackToTheHarness) {
  EFI_HANDLE H = P.RegisterImage(JumpingEntry);
  EXPECT_FALSE(P.JumpArmed());
  // Starts with a status that neither run yields, so SUCCESS shows that the call wrote it.
  EFI_STATUS Status = EFI_NOT_READY;
  uint64_t Code = 0;
  // True means that the image left by the jump, with its argument in Code. An entry that simply
  // returns, like Plain below, gives false. The jump point is armed only during this call.
  EXPECT_TRUE(P.StartImageCatchingJump(H, Status, &Code));
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Code, 42u);
  EXPECT_FALSE(P.JumpArmed());
  // The platform is intact: its allocation is attributed to the image.
  EXPECT_EQ(P.LeakReport(H).size(), 1u);
  EFI_HANDLE Plain = P.RegisterImage(NoUnloadEntry);
  EXPECT_FALSE(P.StartImageCatchingJump(Plain, Status));
  EXPECT_EQ(Status, EFI_SUCCESS);
}

}  // namespace

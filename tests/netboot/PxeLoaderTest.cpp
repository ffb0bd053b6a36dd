// The PXE loader over the controller's load file and base code.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/files/FileLoader.h"
#include "platform/netboot/NetbootController.h"
#include "tests/netboot/NetbootFixture.h"

namespace {

// Loads a file held in memory through the controller's own device path, with no file node behind
// it, which is what selects a PXE load. Make builds the controller and records its path, and the
// tests pass that path to LoadFileFromDevicePath. TearDown destroys the controller before it looks
// for leaks, so the check covers the controller's allocations as well as the loader's.
class PxeLoaderTest : public NetbootTest {
 protected:
  void Make(std::vector<uint8_t> File) {
    host::NetbootControllerOptions O;
    O.Pxe = true;
    O.PxeFile = std::move(File);
    Nic = host::NetbootController::Create(P, O);
    ASSERT_NE(Nic, nullptr);
    NicPath = Nic->DevicePathBytes();
  }
  void TearDown() override {
    Nic.reset();
    EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
    NetbootTest::TearDown();
  }
  std::unique_ptr<host::NetbootController> Nic;
  std::vector<uint8_t> NicPath;
};

TEST_F(PxeLoaderTest, LoadsTheFileAfterTheSizeQuery) {
  auto Data = Pattern(10000, 9);
  Make(Data);
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(LoadFileFromDevicePath(AsPath(NicPath), AllocateAnyPages, &Image, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size());
  EXPECT_EQ(std::memcmp(AtAddress(Image), Data.data(), Data.size()), 0);
  EXPECT_EQ(Image % EFI_PAGE_SIZE, 0u);
  // The loader hands the pages over to its caller, who frees them by the file size: 10000 bytes
  // are 3 pages.
  P.BootServices()->FreePages(Image, EFI_SIZE_TO_PAGES(Size));
  EXPECT_EQ(Nic->PxeStops(), 0u);
}

TEST_F(PxeLoaderTest, BaseCodeStartedElsewhereIsStoppedAndTheLoadRetried) {
  auto Data = Pattern(5000, 2);
  Make(Data);
  Nic->StartPxeElsewhere();
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(LoadFileFromDevicePath(AsPath(NicPath), AllocateAnyPages, &Image, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size());
  // One stop is enough here: the retry after it finds the base code free.
  EXPECT_EQ(Nic->PxeStops(), 1u);
  P.BootServices()->FreePages(Image, EFI_SIZE_TO_PAGES(Size));
}

TEST_F(PxeLoaderTest, StatusesOfTheLoadFile) {
  // A base code that stays started: the restarts are bounded.
  Make(Pattern(100));
  // With true the base code still reports itself started after a stop, so a loader without a limit
  // would retry for good.
  Nic->StartPxeElsewhere(true);
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(NicPath), AllocateAnyPages, &Image, &Size), EFI_ALREADY_STARTED);
  EXPECT_GE(Nic->PxeStops(), 1u);
  EXPECT_LE(Nic->PxeStops(), 8u);
  // The old controller goes first, so that the next Make does not build a second one beside it.
  Nic.reset();

  // Nothing to serve: the load file's own status.
  Make({});
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(NicPath), AllocateAnyPages, &Image, &Size), EFI_NOT_FOUND);
  // The exact address is taken: no fallback for network loads.
  Nic.reset();
  Make(Pattern(8192));
  EFI_PHYSICAL_ADDRESS Taken = 0;
  // Two pages are exactly the 8192 bytes of the file.
  ASSERT_EQ(P.BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Taken), EFI_SUCCESS);
  Image = Taken;
  EXPECT_TRUE(EFI_ERROR(LoadFileFromDevicePath(AsPath(NicPath), AllocateAddress, &Image, &Size)));
  P.BootServices()->FreePages(Taken, 2);
  EXPECT_TRUE(Pages().empty()) << ::testing::PrintToString(Pages());
}

TEST_F(PxeLoaderTest, PathBeyondTheControllerIsNotPxe) {
  Make(Pattern(100));
  // The extra file node leaves something behind the controller's part of the path.
  auto FilePath = host::AppendDevicePaths(NicPath, Path("\\file"));
  EFI_PHYSICAL_ADDRESS Image = 0;
  EXPECT_EQ(LoadFileFromDevicePath(AsPath(FilePath), AllocateAnyPages, &Image, nullptr), EFI_UNSUPPORTED);
}

}  // namespace

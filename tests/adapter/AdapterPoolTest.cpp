// The adapter's pool allocator in front of the platform's: small
// boot-services-data blocks come from its free lists and are reused, data
// stays intact, other types and sizes and blocks it did not hand out go to
// the platform, and the platform sees no unknown or double free.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/adapter/AdapterPool.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace {

class AdapterPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibInitializeTables(P.TestImageHandle(), P.SystemTable());
    Before = gBS->AllocatePool;
  }
  void TearDown() override {
    AdapterPoolForget();
    EXPECT_EQ(gBS->AllocatePool, Before);
    for (const std::string &V : P.Violations()) ADD_FAILURE() << "violation: " << V;
  }
  host::Platform P;
  EFI_ALLOCATE_POOL Before = nullptr;
};

TEST_F(AdapterPoolTest, SmallBlocksAreReusedAndOthersPassThrough) {
  VOID *Foreign = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 100, &Foreign), EFI_SUCCESS);  // before the allocator
  EXPECT_EQ(AdapterInstallPool(), EFI_UNSUPPORTED);  // not U-Boot
  ASSERT_EQ(AdapterInstallPoolAnyFirmware(), EFI_SUCCESS);
  EXPECT_EQ(AdapterInstallPoolAnyFirmware(), EFI_ALREADY_STARTED);
  uint32_t Crc = gBS->Hdr.CRC32;
  gBS->Hdr.CRC32 = 0;
  uint32_t Want = 0;
  gBS->CalculateCrc32(gBS, gBS->Hdr.HeaderSize, &Want);
  gBS->Hdr.CRC32 = Crc;
  EXPECT_EQ(Crc, Want) << "boot services table checksum";

  // Every size of every class, filled and checked.
  std::vector<std::pair<uint8_t *, size_t>> Blocks;
  for (size_t Size : {1, 16, 48, 49, 100, 240, 500, 1000, 2032, 4080}) {
    for (int I = 0; I < 50; I++) {
      VOID *Data = nullptr;
      ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, Size, &Data), EFI_SUCCESS);
      ASSERT_EQ(UINTN(Data) % 16, 0u);
      std::memset(Data, int(Blocks.size() & 0xFF), Size);
      Blocks.push_back({static_cast<uint8_t *>(Data), Size});
    }
  }
  for (size_t N = 0; N < Blocks.size(); N++) {
    for (size_t I = 0; I < Blocks[N].second; I++) ASSERT_EQ(Blocks[N].first[I], uint8_t(N & 0xFF)) << N;
  }
  uint64_t Allocations = P.AllocationCount();
  VOID *First = Blocks.back().first;
  for (auto &B : Blocks) ASSERT_EQ(gBS->FreePool(B.first), EFI_SUCCESS);
  // A freed block comes back without a new page run from the platform.
  VOID *Again = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 4080, &Again), EFI_SUCCESS);
  EXPECT_EQ(Again, First);
  EXPECT_EQ(P.AllocationCount(), Allocations);
  EXPECT_EQ(gBS->FreePool(Again), EFI_SUCCESS);

  // Larger, other types and foreign blocks are the platform's.
  VOID *Large = nullptr, *Runtime = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 8000, &Large), EFI_SUCCESS);
  ASSERT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 32, &Runtime), EFI_SUCCESS);
  EXPECT_EQ(P.AllocationCount(), Allocations + 2);
  EXPECT_EQ(gBS->FreePool(Large), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(Runtime), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(Foreign), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 10, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace

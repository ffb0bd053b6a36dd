/*
 * Tests the sort and the TPL lock on top of the fake firmware. Sort results are compared with
 * std::stable_sort or checked for order, and the fake's pool shows that scratch memory is given
 * back and can be made to fail. The lock tests set the fake's current TPL directly, acquire and
 * release, then read the level and the log of TPL changes. The fake must exist before a sort or
 * lock call, since it stands behind their pool and TPL services.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "lib/base/Lock.h"
#include "lib/base/Sort.h"
#include "tests/base/FakeFirmware.h"

namespace {

struct Record {
  UINT32 Key;
  UINT32 Order;  // position before sorting
  UINT8 Pad[5];  // odd element size
};

// Order is left out so that equal keys count as ties. Comparing instead of subtracting avoids
// wraparound: as UINT32, 1 - 2 would be a huge positive number.
INTN EFIAPI CompareKeys(const VOID *A, const VOID *B) {
  UINT32 KeyA = static_cast<const Record *>(A)->Key;
  UINT32 KeyB = static_cast<const Record *>(B)->Key;
  return KeyA < KeyB ? -1 : (KeyA > KeyB ? 1 : 0);
}

// Both bytes are widened to INTN before the subtraction, so the result stays between -255 and 255
// with the right sign.
INTN EFIAPI CompareBytes(const VOID *A, const VOID *B) { return INTN(*static_cast<const UINT8 *>(A)) - INTN(*static_cast<const UINT8 *>(B)); }

TEST(Sort, MatchesStableSortOnRandomData) {
  fake::Firmware F;
  std::mt19937 Random(7);
  for (size_t Count : {0, 1, 2, 7, 8, 9, 16, 17, 100, 1000, 4099}) {
    SCOPED_TRACE(Count);
    // A range of 3 forces ties, with 4099 records sharing three keys, and so tests stability; a
    // range of 1000000 makes ties rare and tests ordering.
    for (UINT32 KeyRange : {3u, 1000000u}) {
      std::vector<Record> Data(Count);
      for (size_t Index = 0; Index < Count; Index++) {
        Data[Index] = {UINT32(Random() % KeyRange), UINT32(Index), {}};
      }
      std::vector<Record> Want = Data;
      std::stable_sort(Want.begin(), Want.end(), [](const Record &A, const Record &B) { return A.Key < B.Key; });
      ASSERT_TRUE(PerformQuickSort(Data.data(), Count, sizeof(Record), CompareKeys));
      for (size_t Index = 0; Index < Count; Index++) {
        ASSERT_EQ(Want[Index].Key, Data[Index].Key) << Index;
        ASSERT_EQ(Want[Index].Order, Data[Index].Order) << Index;  // stable
      }
    }
  }
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

TEST(Sort, SortedReversedAndFailures) {
  fake::Firmware F;
  std::vector<UINT8> Up(300), Down(300);
  for (size_t Index = 0; Index < 300; Index++) {
    // The cast wraps at 256, so Up holds 0 to 255 and then 0 to 43: two sorted runs with
    // duplicates. Down mirrors this, falling to 0 and starting again at 255.
    Up[Index] = UINT8(Index);
    Down[Index] = UINT8(255 - Index % 256);
  }
  ASSERT_TRUE(PerformQuickSort(Up.data(), Up.size(), 1, CompareBytes));
  EXPECT_TRUE(std::is_sorted(Up.begin(), Up.end()));
  ASSERT_TRUE(PerformQuickSort(Down.data(), Down.size(), 1, CompareBytes));
  EXPECT_TRUE(std::is_sorted(Down.begin(), Down.end()));

  std::vector<UINT8> Kept = {3, 1, 2};
  F.FailAllocation(1);
  EXPECT_FALSE(PerformQuickSort(Kept.data(), Kept.size(), 1, CompareBytes));
  EXPECT_EQ((std::vector<UINT8>{3, 1, 2}), Kept);  // unchanged when no scratch
  // The element count times 4 does not fit in UINTN. The vector has 3 bytes, so the call must
  // refuse before it touches an element.
  EXPECT_FALSE(PerformQuickSort(Kept.data(), ~UINTN(0) / 2, 4, CompareBytes));  // size overflows
  EXPECT_FALSE(PerformQuickSort(nullptr, 3, 1, CompareBytes));
  EXPECT_FALSE(PerformQuickSort(Kept.data(), 3, 1, nullptr));
}

TEST(Lock, RaisesToLockTplAndRestores) {
  fake::Firmware F;
  EFI_LOCK Lock;
  EXPECT_EQ(&Lock, EfiInitializeLock(&Lock, TPL_NOTIFY));
  EXPECT_EQ(EfiLockReleased, Lock.Lock);

  F.Tpl = TPL_CALLBACK;
  EfiAcquireLock(&Lock);
  EXPECT_EQ(TPL_NOTIFY, F.Tpl);
  EXPECT_EQ(EfiLockAcquired, Lock.Lock);
  EXPECT_EQ(TPL_CALLBACK, Lock.OwnerTpl);

  // Held: refused without touching the TPL.
  size_t LogBefore = F.TplLog.size();
  EXPECT_EQ(EFI_ACCESS_DENIED, EfiAcquireLockOrFail(&Lock));
  EXPECT_EQ(LogBefore, F.TplLog.size());
  EXPECT_EQ(TPL_NOTIFY, F.Tpl);

  EfiReleaseLock(&Lock);
  EXPECT_EQ(TPL_CALLBACK, F.Tpl);
  EXPECT_EQ(EfiLockReleased, Lock.Lock);

  // Starting from another level shows that the release returns to the level of the latest acquire,
  // not to the one saved the first time.
  F.Tpl = TPL_APPLICATION;
  EXPECT_EQ(EFI_SUCCESS, EfiAcquireLockOrFail(&Lock));
  EXPECT_EQ(TPL_NOTIFY, F.Tpl);
  EfiReleaseLock(&Lock);
  EXPECT_EQ(TPL_APPLICATION, F.Tpl);
  // R entries carry the level raised to and L entries the level restored. Two successful acquire
  // and release pairs give four entries; the refused attempt adds none.
  std::vector<std::pair<char, EFI_TPL>> Want = {
      {'R', TPL_NOTIFY}, {'L', TPL_CALLBACK}, {'R', TPL_NOTIFY}, {'L', TPL_APPLICATION}};
  EXPECT_EQ(Want, F.TplLog);
}

#if defined(FW_DEBUG) && FW_DEBUG
TEST(LockDeathTest, AcquiringAHeldLockIsCaught) {
  // The threadsafe style starts the test binary afresh for the child, which avoids forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        fake::Firmware F;
        EFI_LOCK Lock;
        EfiInitializeLock(&Lock, TPL_NOTIFY);
        EfiAcquireLock(&Lock);
        EfiAcquireLock(&Lock);
      },
      "");
}
#endif

}  // namespace

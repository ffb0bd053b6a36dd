// Token map: order, lookup, recycling in batches, walks that remove the
// item they are given, and partial batches when memory runs short.
#include "tests/netlib/NetLibFixture.h"

namespace {

// Each test gets an initialized, empty map on a fresh platform. Tests may end with items still in
// the map, because TearDown releases it before the base class counts leaks.
class NetTokenMapTest : public NetLibTest {
 protected:
  void SetUp() override {
    // The base goes first: it points the library tables at this test's platform, and the map's
    // items are allocated from there.
    NetLibTest::SetUp();
    NetTokenMapInit(&Map);
  }
  void TearDown() override {
    // This must come before the base TearDown, which would count items still held by either list
    // as leaked pool memory.
    NetTokenMapRelease(&Map);
    EXPECT_EQ(Map.Count, 0u);
    EXPECT_TRUE(IsListEmpty(&Map.Used));
    EXPECT_TRUE(IsListEmpty(&Map.Recycled));
    NetLibTest::TearDown();
  }
  // Keys are only compared, never dereferenced: Key(3) is address 0x30, and Key(0) is a null
  // pointer.
  static VOID *Key(uintptr_t N) { return reinterpret_cast<VOID *>(N * 16); }

  NET_TOKEN_MAP Map;
};

// State of one walk, handed to Visit through Arg. FailAt counts visits from 1, and its default is
// never reached.
struct Walk {
  std::vector<VOID *> Seen;
  size_t FailAt = SIZE_MAX;
  bool RemoveSelf = false;
  static EFI_STATUS EFIAPI Visit(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Arg) {
    auto *W = static_cast<Walk *>(Arg);
    // Recorded before the stop check, so the item that aborts the walk is in Seen too: FailAt = 3
    // leaves three keys.
    W->Seen.push_back(Item->Key);
    if (W->Seen.size() == W->FailAt) {
      return EFI_ABORTED;
    }
    if (W->RemoveSelf) {
      // Moves Item to the recycled list in mid-walk, so the walk can't rely on the item's links
      // after the callback returns.
      NetTokenMapRemove(Map, Item, nullptr);
    }
    return EFI_SUCCESS;
  }
};

TEST_F(NetTokenMapTest, WalkOrderRemovalAndErrors) {
  Walk Empty;
  EXPECT_EQ(NetTokenMapForEach(&Map, Walk::Visit, &Empty), EFI_SUCCESS);
  EXPECT_TRUE(Empty.Seen.empty());

  for (uintptr_t N = 1; N <= 5; N++) {
    ASSERT_EQ(NetTokenMapAppend(&Map, Key(N), nullptr), EFI_SUCCESS);
  }
  Walk Stop;
  Stop.FailAt = 3;
  EXPECT_EQ(NetTokenMapForEach(&Map, Walk::Visit, &Stop), EFI_ABORTED);
  EXPECT_EQ(Stop.Seen, (std::vector<VOID *>{Key(1), Key(2), Key(3)}));

  Walk Remove;
  Remove.RemoveSelf = true;
  EXPECT_EQ(NetTokenMapForEach(&Map, Walk::Visit, &Remove), EFI_SUCCESS);
  EXPECT_EQ(Remove.Seen, (std::vector<VOID *>{Key(1), Key(2), Key(3), Key(4), Key(5)}));
  EXPECT_TRUE(NetTokenMapIsEmpty(&Map));
}

TEST_F(NetTokenMapTest, FindRemoveAndReuse) {
  // Left uninitialized because only the addresses matter.
  int Values[3];
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(1), &Values[0]), EFI_SUCCESS);
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(2), &Values[1]), EFI_SUCCESS);
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(1), &Values[2]), EFI_SUCCESS);  // same key again
  EXPECT_EQ(Map.Count, 3u);

  NET_TOKEN_MAP_ITEM *Item = NetTokenMapFind(&Map, Key(1));
  ASSERT_NE(Item, nullptr);
  EXPECT_EQ(Item->Value, &Values[0]);  // the older one
  EXPECT_EQ(NetTokenMapFind(&Map, Key(9)), nullptr);
  EXPECT_TRUE(NetItemInMap(&Map, Item));

  VOID *Value = nullptr;
  EXPECT_EQ(NetTokenMapRemove(&Map, Item, &Value), Key(1));
  EXPECT_EQ(Value, &Values[0]);
  EXPECT_FALSE(NetItemInMap(&Map, Item));
  EXPECT_EQ(Map.Count, 2u);
  EXPECT_EQ(NetTokenMapFind(&Map, Key(1))->Value, &Values[2]);

  // The item just freed is the first to be reused.
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(3), nullptr), EFI_SUCCESS);
  // Comparing with the old pointer works because removal recycles an item instead of freeing it.
  EXPECT_EQ(NetTokenMapFind(&Map, Key(3)), Item);

  // The reused item joins at the tail, so the order is now 2, the newer 1, 3.
  EXPECT_EQ(NetTokenMapTakeFirst(&Map, &Value), Key(2));
  EXPECT_EQ(Value, &Values[1]);
  EXPECT_EQ(NetTokenMapTakeFirst(&Map, nullptr), Key(1));
  EXPECT_EQ(NetTokenMapTakeFirst(&Map, nullptr), Key(3));
  EXPECT_EQ(NetTokenMapTakeFirst(&Map, &Value), nullptr);
  EXPECT_TRUE(NetTokenMapIsEmpty(&Map));
}

TEST_F(NetTokenMapTest, ItemsComeInBatchesOf64) {
  uint64_t Start = P.AllocationCount();
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(0), nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.AllocationCount() - Start, 64u);
  for (uintptr_t N = 1; N < 64; N++) {
    ASSERT_EQ(NetTokenMapAppend(&Map, Key(N), nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(P.AllocationCount() - Start, 64u);
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(64), nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.AllocationCount() - Start, 128u);
  // TakeFirst returns null both for Key(0) and for an empty map, so its result can't end this
  // loop.
  while (!NetTokenMapIsEmpty(&Map)) {
    NetTokenMapTakeFirst(&Map, nullptr);
  }
  // 65 items taken back plus the 63 spares of the second batch.
  EXPECT_EQ(ListLength(&Map.Recycled), 128u);
  // Reuse costs nothing; the release in TearDown frees all 128.
  for (uintptr_t N = 0; N < 128; N++) {
    ASSERT_EQ(NetTokenMapAppend(&Map, Key(N), nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(P.AllocationCount() - Start, 128u);
}

TEST_F(NetTokenMapTest, PartialBatchStillServes) {
  P.FailAllocation(11);  // the batch gets 10 items
  ASSERT_EQ(NetTokenMapAppend(&Map, Key(1), nullptr), EFI_SUCCESS);
  P.ClearFaults();
  // Ten allocated, one in use for Key(1).
  EXPECT_EQ(ListLength(&Map.Recycled), 9u);

  // Nothing at all: the insertion fails and the map is unchanged.
  for (uintptr_t N = 2; N <= 10; N++) {
    // Uses up the nine spares, so the next append has to allocate.
    ASSERT_EQ(NetTokenMapAppend(&Map, Key(N), nullptr), EFI_SUCCESS);
  }
  P.FailAllocation(1);
  EXPECT_EQ(NetTokenMapAppend(&Map, Key(11), nullptr), EFI_OUT_OF_RESOURCES);
  P.ClearFaults();
  EXPECT_EQ(Map.Count, 10u);
  EXPECT_EQ(NetTokenMapFind(&Map, Key(11)), nullptr);
}

}  // namespace

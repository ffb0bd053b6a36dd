// Packet buffers: room at both ends, fragments and their release order,
// external memory and header gathering, views out to external tables,
// trimming and copying, and refusal of out-of-range requests.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <numeric>
#include <ostream>
#include <random>

#include "lib/base/Alloc.h"

#include "tests/netlib/NetLibFixture.h"

namespace {

// A test name from a case's printed form: its letters and digits, '_' for
// the rest.
template <typename CASE>
std::string CaseName(const ::testing::TestParamInfo<CASE> &Info) {
  // The name is made from the PrintTo output, so two cases of a suite must not print alike:
  // googletest demands unique names of letters, digits and underscores.
  std::string Name = ::testing::PrintToString(Info.param);
  for (char &C : Name) {
    // The cast matters for characters above 127, since isalnum is undefined for negative values.
    if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
  }
  return Name;
}

// Wraps the array Bytes in packet buffers without copying it. Each byte's value is its offset, so
// wrong data shows where it came from. The release callback only counts in Freed, which lets a
// test check when and how often the external memory is let go.
class NetBufferTest : public NetLibTest {
 protected:
  // Three external fragments of 10, 20 and 30 bytes holding 0..59.
  void SetUp() override {
    NetLibTest::SetUp();
    std::iota(std::begin(Bytes), std::end(Bytes), 0);
    // The fragments lie one behind the other, so the flattened buffer must equal Range(0, 60).
    Frags[0] = {10, Bytes};
    Frags[1] = {20, Bytes + 10};
    Frags[2] = {30, Bytes + 30};
  }

  // HeadSpace asks for free room before the data, HeadLen for that many leading bytes in one
  // piece. The caller owns the buffer and has to release it.
  NET_BUFFER *ThreeViews(UINT32 HeadSpace = 0, UINT32 HeadLen = 0) {
    NET_BUFFER *Nbuf = NetBufferFromExternal(Frags, 3, HeadSpace, HeadLen, FreeCounter::Callback, &Freed);
    EXPECT_NE(Nbuf, nullptr);
    return Nbuf;
  }

  std::vector<uint8_t> Range(size_t From, size_t Len) { return {Bytes + From, Bytes + From + Len}; }

  // The views point straight into this array, so a buffer must be released before the fixture
  // goes.
  uint8_t Bytes[60];
  NET_EXT_FRAGMENT Frags[3];
  FreeCounter Freed;
};

TEST_F(NetBufferTest, RoomAtHeadAndTail) {
  NET_BUFFER *Nbuf = NetBufferAllocate(100);
  ASSERT_NE(Nbuf, nullptr);
  NET_BLOCK_VIEW *View = &Nbuf->BlockOp[0];
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  EXPECT_EQ(NetViewHeadRoom(View), 0u);
  EXPECT_EQ(NetViewTailRoom(View), 100u);

  // On an empty buffer this moves the data's start forward: 20 of the 100 bytes become head room
  // and 80 stay at the tail.
  NetBufferReserve(Nbuf, 20);
  EXPECT_EQ(NetViewHeadRoom(View), 20u);
  EXPECT_EQ(NetViewTailRoom(View), 80u);

  // Taking all the head room returns the very start of the block.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 20, TRUE), View->BlockHead);
  EXPECT_EQ(Nbuf->TotalSize, 20u);
  // Three refusals that must change nothing: no head room is left, 81 exceeds the tail room of 80,
  // and a length of zero gets null too.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 1, TRUE), nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 81, FALSE), nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 0, FALSE), nullptr);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 80, FALSE), View->BlockHead + 20);
  EXPECT_EQ(Nbuf->TotalSize, 100u);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 1, FALSE), nullptr);
  ExpectConsistent(Nbuf);

  // Reserving is only for a fresh empty buffer, and never past its end.
  NetBufferReserve(Nbuf, 4);
  // The buffer holds data by now, so the call above was ignored.
  EXPECT_EQ(NetViewHeadRoom(View), 0u);
  NET_BUFFER *Small = NetBufferAllocate(8);
  ASSERT_NE(Small, nullptr);
  NetBufferReserve(Small, 9);
  EXPECT_EQ(NetViewHeadRoom(&Small->BlockOp[0]), 0u);
  NetBufferRelease(Small);
  NetBufferRelease(Nbuf);
}

TEST_F(NetBufferTest, ByteAtFindsEveryOffset) {
  NET_BUFFER *Nbuf = ThreeViews();
  for (UINT32 Offset = 0; Offset < 60; Offset++) {
    // A start value that no view has, so that an index left unwritten is noticed.
    UINT32 Index = 99;
    UINT8 *Byte = NetBufferByteAt(Nbuf, Offset, &Index);
    ASSERT_NE(Byte, nullptr);
    EXPECT_EQ(*Byte, Offset);
    // The views start at offsets 0, 10 and 30.
    EXPECT_EQ(Index, Offset < 10 ? 0u : Offset < 30 ? 1u : 2u);
  }
  // Offset 60 equals the size and is the first one out of range; a null index pointer is accepted.
  EXPECT_EQ(NetBufferByteAt(Nbuf, 60, nullptr), nullptr);
  EXPECT_EQ(NetBufferByteAt(Nbuf, 0xFFFFFFFF, nullptr), nullptr);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// One fragment request on the three views of the fixture, with the sizes of the views it must
// produce. Head space adds a leading view of size 0.
struct FragmentCase {
  UINT32 Offset, Len, HeadSpace;
  std::vector<UINT32> ViewSizes;  // expected, head view included
};

// The head space belongs in the text, because two cases differ in nothing else and their test
// names would clash.
void PrintTo(const FragmentCase &C, std::ostream *Os) { *Os << "Offset" << C.Offset << "Len" << C.Len << "Head" << C.HeadSpace; }

class NetBufferFragmentTest : public NetBufferTest, public ::testing::WithParamInterface<FragmentCase> {};

TEST_P(NetBufferFragmentTest, ViewsAndData) {
  const FragmentCase &C = GetParam();
  NET_BUFFER *Nbuf = ThreeViews();
  // A known fill, to see that the fragment takes over the protocol area. The header pointer is not
  // taken over and has to be null.
  std::memset(Nbuf->ProtocolArea, 0x5A, sizeof(Nbuf->ProtocolArea));
  NET_BUFFER *Frag = NetBufferFragment(Nbuf, C.Offset, C.Len, C.HeadSpace);
  ASSERT_NE(Frag, nullptr);
  ASSERT_EQ(Frag->BlockOpNum, C.ViewSizes.size());
  for (UINT32 I = 0; I < Frag->BlockOpNum; I++) {
    EXPECT_EQ(Frag->BlockOp[I].Size, C.ViewSizes[I]) << "view " << I;
  }
  ExpectConsistent(Frag);
  EXPECT_EQ(FlatData(Frag), Range(C.Offset, C.Len));
  EXPECT_EQ(Frag->ProtocolArea[63], 0x5A);
  EXPECT_EQ(Frag->Ip.RawData, nullptr);
  if (C.HeadSpace != 0) {
    EXPECT_EQ(NetViewHeadRoom(&Frag->BlockOp[0]), C.HeadSpace);
    // Data views of a fragment have no room of their own: a header goes
    // into the head view.
    UINT32 HeaderLen = std::min<UINT32>(C.HeadSpace, 20);
    UINT8 *Header = NetBufferAllocateSpace(Frag, HeaderLen, TRUE);
    // The header is placed at the end of the head view, directly before the data.
    EXPECT_EQ(Header, Frag->BlockOp[0].BlockTail - HeaderLen);
    EXPECT_EQ(Frag->TotalSize, C.Len + (Header != nullptr ? HeaderLen : 0));
    // One byte more than is left: of 60 bytes 20 are used, 40 remain and 41 are refused.
    EXPECT_EQ(NetBufferAllocateSpace(Frag, C.HeadSpace - HeaderLen + 1, TRUE), nullptr);
  } else {
    // Bytes of the source may lie before the fragment's first one, but they are not room: a header
    // written there would overwrite the source's data.
    EXPECT_EQ(NetBufferAllocateSpace(Frag, 1, TRUE), nullptr);
  }
  // The fragment shares the source's vector and holds one reference on it.
  EXPECT_EQ(Nbuf->Vector->RefCnt, 2);
  NetBufferRelease(Frag);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// Offset 9 with length 22 shows the cutting: the last byte of view 0, all 20 of view 1 and the
// first byte of view 2.
INSTANTIATE_TEST_SUITE_P(Ranges, NetBufferFragmentTest,
                         ::testing::Values(FragmentCase{12, 5, 60, {0, 5}},  // inside the middle view
                                           FragmentCase{12, 5, 0, {5}},
                                           FragmentCase{5, 40, 0, {5, 20, 15}},
                                           FragmentCase{5, 40, 8, {0, 5, 20, 15}},
                                           FragmentCase{0, 60, 0, {10, 20, 30}},
                                           FragmentCase{10, 20, 0, {20}},  // exactly one view
                                           FragmentCase{9, 22, 0, {1, 20, 1}},
                                           FragmentCase{59, 1, 4, {0, 1}}),
                         CaseName<FragmentCase>);

TEST_F(NetBufferTest, FragmentRefusesEmptyAndOutOfRange) {
  NET_BUFFER *Nbuf = ThreeViews();
  // The pairs with 0xFFFFFFFF wrap: 0xFFFFFFFF + 2 is 1 in 32 bits, so a test of the plain sum
  // against the size would let them pass.
  const struct {
    UINT32 Offset, Len;
  } Bad[] = {{0, 0}, {0, 61}, {60, 1}, {59, 2}, {0xFFFFFFFF, 2}, {2, 0xFFFFFFFF}, {61, 0}};
  for (const auto &B : Bad) {
    EXPECT_EQ(NetBufferFragment(Nbuf, B.Offset, B.Len, 0), nullptr) << B.Offset << "+" << B.Len;
    // Head space is tried as well, since it needs a block that a refused request must not leave
    // behind.
    EXPECT_EQ(NetBufferFragment(Nbuf, B.Offset, B.Len, 16), nullptr) << B.Offset << "+" << B.Len;
  }
  // A refused fragment keeps no reference on the source.
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// Whatever the order of release, the external memory is released exactly
// once, and only when the last view of it goes.
TEST_F(NetBufferTest, SourceLivesUntilLastFragment) {
  for (UINT32 HeadSpace : {0u, 60u}) {
    for (bool SourceFirst : {true, false}) {
      Freed.Calls = 0;
      NET_BUFFER *Nbuf = ThreeViews(HeadSpace);
      NET_BUFFER *Frag = NetBufferFragment(Nbuf, 12, 5, HeadSpace);
      NET_BUFFER *Clone = NetBufferClone(Frag);
      ASSERT_NE(Frag, nullptr);
      ASSERT_NE(Clone, nullptr);
      NET_BUFFER *Order[3] = {Nbuf, Frag, Clone};
      // The order becomes clone, fragment, source, so that the source is once the first to go and
      // once the last.
      if (!SourceFirst) std::swap(Order[0], Order[2]);
      NetBufferRelease(Order[0]);
      NetBufferRelease(Order[1]);
      EXPECT_EQ(Freed.Calls, 0) << "head space " << HeadSpace;
      // The source has 60 bytes; only the fragment and its clone show the range from 12 to 16.
      if (Order[2] != Nbuf) {
        EXPECT_EQ(FlatData(Order[2]), Range(12, 5));
      }
      NetBufferRelease(Order[2]);
      EXPECT_EQ(Freed.Calls, 1) << "head space " << HeadSpace;
    }
  }
}

TEST_F(NetBufferTest, CloneSharesAndDuplicateCopies) {
  NET_BUFFER *Nbuf = ThreeViews();
  // Points into the shared memory, so it holds for the clone too. The duplicate has its data
  // elsewhere and must get null.
  Nbuf->Ip.RawData = Bytes;
  Nbuf->ProtocolArea[0] = 7;
  EXPECT_FALSE(NetBufferIsShared(Nbuf));
  NET_BUFFER *Clone = NetBufferClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  EXPECT_TRUE(NetBufferIsShared(Nbuf));
  EXPECT_EQ(Clone->Vector, Nbuf->Vector);
  EXPECT_EQ(Clone->Ip.RawData, Bytes);
  EXPECT_EQ(Clone->ProtocolArea[0], 7);
  // The clone is a buffer record with a count of its own; what is shared is the vector.
  EXPECT_EQ(Clone->RefCnt, 1);
  EXPECT_TRUE(IsListEmpty(&Clone->Link));

  // Without a target a new buffer is made, which joins the three views in one block with 14 bytes
  // of head room.
  NET_BUFFER *Dup = NetBufferDuplicate(Nbuf, nullptr, 14);
  ASSERT_NE(Dup, nullptr);
  EXPECT_EQ(Dup->BlockOpNum, 1u);
  EXPECT_EQ(NetViewHeadRoom(&Dup->BlockOp[0]), 14u);
  EXPECT_EQ(FlatData(Dup), Range(0, 60));
  EXPECT_EQ(Dup->Ip.RawData, nullptr);
  EXPECT_EQ(Dup->ProtocolArea[0], 7);
  EXPECT_FALSE(NetBufferIsShared(Dup));

  // Into a caller's buffer: refused without change when it lacks the room.
  NET_BUFFER *Target = NetBufferAllocate(70);
  ASSERT_NE(Target, nullptr);
  // 70 bytes less 60 of data leave 10 for head space. As the refusal changes nothing, the same
  // target can be used for the next call.
  EXPECT_EQ(NetBufferDuplicate(Nbuf, Target, 11), nullptr);
  EXPECT_EQ(Target->TotalSize, 0u);
  EXPECT_EQ(NetBufferDuplicate(Nbuf, Target, 10), Target);
  EXPECT_EQ(FlatData(Target), Range(0, 60));

  // An empty buffer duplicates to an empty buffer.
  NET_BUFFER *Empty = NetBufferAllocate(0);
  ASSERT_NE(Empty, nullptr);
  NET_BUFFER *EmptyDup = NetBufferDuplicate(Empty, nullptr, 0);
  ASSERT_NE(EmptyDup, nullptr);
  EXPECT_EQ(EmptyDup->TotalSize, 0u);

  // Of the six buffers only the source and its clone refer to the external memory, so it is
  // released once.
  for (NET_BUFFER *B : {Nbuf, Clone, Dup, Target, Empty, EmptyDup}) NetBufferRelease(B);
  EXPECT_EQ(Freed.Calls, 1);
}

TEST_F(NetBufferTest, HeaderGatheringLeavesCallerArray) {
  uint8_t Data[40];
  std::iota(std::begin(Data), std::end(Data), 100);
  NET_EXT_FRAGMENT Ext[2] = {{10, Data}, {30, Data + 10}};
  // The 20 header bytes span both fragments, 10 from each, so they are copied into a block of
  // their own.
  NET_BUFFER *Nbuf = NetBufferFromExternal(Ext, 2, 0, 20, FreeCounter::Callback, &Freed);
  ASSERT_NE(Nbuf, nullptr);
  ASSERT_EQ(Nbuf->BlockOpNum, 2u);
  EXPECT_EQ(Nbuf->BlockOp[0].Size, 20u);
  EXPECT_TRUE(Nbuf->BlockOp[0].Head < Data || Nbuf->BlockOp[0].Head >= Data + 40) << "header must be a copy";
  // The second view now starts behind the 10 bytes that went into the header.
  EXPECT_EQ(Nbuf->BlockOp[1].Head, Data + 20);
  EXPECT_EQ(Nbuf->BlockOp[1].Size, 20u);
  EXPECT_EQ(Nbuf->TotalSize, 40u);
  // The flag marks the first block as the vector's own, to be freed apart from the external
  // memory.
  EXPECT_EQ(Nbuf->Vector->Flags, VECTOR_OWNS_FIRST);
  EXPECT_EQ(FlatData(Nbuf), std::vector<uint8_t>(Data, Data + 40));
  // The second fragment was shortened for the views, but that must not show in the caller's table.
  EXPECT_EQ(Ext[0].Len, 10u);
  EXPECT_EQ(Ext[0].Data, Data);
  EXPECT_EQ(Ext[1].Len, 30u);
  EXPECT_EQ(Ext[1].Data, Data + 10);
  ExpectConsistent(Nbuf);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// A table of external fragments, given by their lengths, and the layout expected once HeadLen
// leading bytes have been gathered behind HeadSpace free bytes.
struct GatherCase {
  std::vector<UINT32> Lens;
  UINT32 HeadSpace, HeadLen;
  std::vector<UINT32> ViewSizes;
  UINT32 HeadRoom;  // of view 0
};

void PrintTo(const GatherCase &C, std::ostream *Os) {
  *Os << "Lens";
  for (UINT32 L : C.Lens) *Os << "_" << L;
  *Os << "Head" << C.HeadSpace << "Gather" << C.HeadLen;
}

class NetBufferGatherTest : public NetBufferTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(NetBufferGatherTest, Layout) {
  const GatherCase &C = GetParam();
  std::vector<uint8_t> Data(200);
  std::iota(Data.begin(), Data.end(), 0);
  std::vector<NET_EXT_FRAGMENT> Ext;
  UINT32 Pos = 0;
  for (UINT32 L : C.Lens) {
    // Fragments of length 0 get a valid pointer as well, because null data is refused in some
    // tables.
    Ext.push_back({L, Data.data() + Pos});
    Pos += L;
  }
  auto Saved = Ext;
  NET_BUFFER *Nbuf = NetBufferFromExternal(Ext.data(), UINT32(Ext.size()), C.HeadSpace, C.HeadLen,
                                           FreeCounter::Callback, &Freed);
  ASSERT_NE(Nbuf, nullptr);
  ASSERT_EQ(Nbuf->BlockOpNum, C.ViewSizes.size());
  for (UINT32 I = 0; I < Nbuf->BlockOpNum; I++) {
    EXPECT_EQ(Nbuf->BlockOp[I].Size, C.ViewSizes[I]) << "view " << I;
  }
  EXPECT_EQ(NetViewHeadRoom(&Nbuf->BlockOp[0]), C.HeadRoom);
  // The vector's length covers the head space and all the data, wherever the bytes were put.
  EXPECT_EQ(Nbuf->Vector->Len, Pos + C.HeadSpace);
  EXPECT_EQ(FlatData(Nbuf), std::vector<uint8_t>(Data.begin(), Data.begin() + Pos));
  ExpectConsistent(Nbuf);
  for (size_t I = 0; I < Ext.size(); I++) {
    EXPECT_EQ(Ext[I].Len, Saved[I].Len);
    EXPECT_EQ(Ext[I].Data, Saved[I].Data);
  }
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// Gathering happens only when fragment 0 is too short and others follow. With lengths 5, 0, 5, 0,
// 30 and 10 bytes asked, the first three entries melt into one view of 10, while the empty fourth
// stays a view of its own. If fragment 0 is long enough, head space gets an empty leading view
// instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetBufferGatherTest,
    ::testing::Values(GatherCase{{10, 30}, 0, 20, {20, 20}, 0},
                      GatherCase{{10, 30}, 8, 20, {20, 20}, 8},
                      GatherCase{{12}, 0, 20, {12}, 0},           // one fragment: no gathering
                      GatherCase{{30, 10}, 0, 20, {30, 10}, 0},   // fragment 0 long enough
                      GatherCase{{30, 10}, 16, 20, {0, 30, 10}, 16},
                      GatherCase{{4, 4}, 0, 20, {8}, 0},          // asks more than there is
                      GatherCase{{5, 0, 5, 0, 30}, 0, 10, {10, 0, 30}, 0},
                      GatherCase{{5, 15, 10}, 0, 20, {20, 10}, 0}),  // ends on a fragment boundary
    CaseName<GatherCase>);

TEST_F(NetBufferTest, FromExternalRefusesBadTables) {
  uint8_t Byte = 0;
  NET_EXT_FRAGMENT One[1] = {{1, &Byte}};
  NET_EXT_FRAGMENT NoData[2] = {{1, &Byte}, {5, nullptr}};
  // Both totals wrap to 0 in 32 bits: here through the second fragment, in Tight through the head
  // space of 0x10. The lengths are far larger than the one byte behind them, so the tables must be
  // refused before any data is touched.
  NET_EXT_FRAGMENT Huge[2] = {{0xFFFFFFFF, &Byte}, {1, &Byte}};
  NET_EXT_FRAGMENT Tight[1] = {{0xFFFFFFF0, &Byte}};
  EXPECT_EQ(NetBufferFromExternal(nullptr, 1, 0, 0, FreeCounter::Callback, &Freed), nullptr);
  EXPECT_EQ(NetBufferFromExternal(One, 0, 0, 0, FreeCounter::Callback, &Freed), nullptr);
  // A release callback is required, even for a good table.
  EXPECT_EQ(NetBufferFromExternal(One, 1, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(NetBufferFromExternal(NoData, 2, 0, 0, FreeCounter::Callback, &Freed), nullptr);
  EXPECT_EQ(NetBufferFromExternal(Huge, 2, 0, 0, FreeCounter::Callback, &Freed), nullptr);
  EXPECT_EQ(NetBufferFromExternal(Tight, 1, 0x10, 0, FreeCounter::Callback, &Freed), nullptr);
  // After a refusal the memory still belongs to the caller, so the callback must not run.
  EXPECT_EQ(Freed.Calls, 0);
}

TEST_F(NetBufferTest, ToExternalNeedsRoomForEveryNonEmptyView) {
  NET_BUFFER *Nbuf = ThreeViews();
  NET_BUFFER *Frag = NetBufferFragment(Nbuf, 5, 40, 30);  // views of 0, 5, 20 and 15 bytes
  ASSERT_NE(Frag, nullptr);
  NET_EXT_FRAGMENT Out[4] = {};
  // One entry too few for the three views that hold data; the empty head view needs none.
  UINT32 Count = 2;
  EXPECT_EQ(NetBufferToExternal(Frag, Out, &Count), EFI_BUFFER_TOO_SMALL);
  // On failure the count keeps the caller's value and does not tell the number needed.
  EXPECT_EQ(Count, 2u);
  Count = 3;
  EXPECT_EQ(NetBufferToExternal(Frag, Out, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(Out[0].Len, 5u);
  // The table points into the original memory; nothing is copied.
  EXPECT_EQ(Out[0].Data, Bytes + 5);
  EXPECT_EQ(Out[1].Len, 20u);
  EXPECT_EQ(Out[2].Len, 15u);
  EXPECT_EQ(Out[2].Data, Bytes + 30);
  // The count goes in as the room in the table and comes out as the entries used.
  Count = 4;
  EXPECT_EQ(NetBufferToExternal(Frag, Out, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  NetBufferRelease(Frag);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// The joined buffer holds no reference on the listed buffers: its release
// callback is where their owner lets them go.
struct ListOwner {
  LIST_ENTRY List;
  int Calls = 0;
  // Runs when the joined buffer's last reference goes. It empties the list, so the owner can be
  // used again afterwards.
  static VOID EFIAPI ReleaseAll(VOID *Arg) {
    auto *Owner = static_cast<ListOwner *>(Arg);
    Owner->Calls++;
    while (!IsListEmpty(&Owner->List)) {
      // The entry is unlinked before its buffer is released, because the link is part of that
      // buffer.
      LIST_ENTRY *Entry = NetListTakeHead(&Owner->List);
      NetBufferRelease(RecordFromMember(Entry, &NET_BUFFER::Link));
    }
  }
};

TEST_F(NetBufferTest, FromListJoinsBuffers) {
  ListOwner Owner;
  InitializeListHead(&Owner.List);
  NET_BUFFER *Whole = ThreeViews();
  NET_BUFFER *Tail = NetBufferFragment(Whole, 40, 20, 0);
  NET_BUFFER *Head = NetBufferFragment(Whole, 3, 15, 10);
  ASSERT_NE(Tail, nullptr);
  ASSERT_NE(Head, nullptr);
  // The two fragments keep the external memory alive from here on.
  NetBufferRelease(Whole);
  // The order in the list is the order of the data, whatever order the fragments were made in.
  InsertTailList(&Owner.List, &Head->Link);
  InsertTailList(&Owner.List, &Tail->Link);

  NET_BUFFER *Joined = NetBufferFromList(&Owner.List, 8, 20, ListOwner::ReleaseAll, &Owner);
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(Joined->TotalSize, 35u);
  // Made of the 15 bytes of the first buffer and 5 of the second; the other 15 stay where they
  // are.
  EXPECT_EQ(Joined->BlockOp[0].Size, 20u);  // gathered header
  EXPECT_EQ(NetViewHeadRoom(&Joined->BlockOp[0]), 8u);
  auto Expected = Range(3, 15);
  auto Second = Range(40, 20);
  Expected.insert(Expected.end(), Second.begin(), Second.end());
  EXPECT_EQ(FlatData(Joined), Expected);
  EXPECT_EQ(Head->RefCnt, 1);
  EXPECT_EQ(Tail->RefCnt, 1);
  // Sets off the whole chain: the callback releases both fragments, and the second of them
  // releases the external memory.
  NetBufferRelease(Joined);
  EXPECT_EQ(Owner.Calls, 1);
  EXPECT_EQ(Freed.Calls, 1);

  // An empty list, or one holding no data, gives nothing.
  EXPECT_EQ(NetBufferFromList(&Owner.List, 0, 0, ListOwner::ReleaseAll, &Owner), nullptr);
  NET_BUFFER *Empty = NetBufferAllocate(10);
  ASSERT_NE(Empty, nullptr);
  InsertTailList(&Owner.List, &Empty->Link);
  // The buffer has room for 10 bytes but holds none.
  EXPECT_EQ(NetBufferFromList(&Owner.List, 0, 0, ListOwner::ReleaseAll, &Owner), nullptr);
  // The refused call left the list alone, so the owner empties it itself.
  ListOwner::ReleaseAll(&Owner);
}

TEST_F(NetBufferTest, KeepBlocksFreesOnlyTheGatheredBlock) {
  // Head space and gathering make the library allocate the first block itself; the rest is the
  // external memory.
  NET_BUFFER *Nbuf = ThreeViews(16, 20);
  ASSERT_NE(Nbuf, nullptr);
  NET_BUFFER *Clone = NetBufferClone(Nbuf);
  ASSERT_NE(Clone, nullptr);
  NetBufferReleaseKeepBlocks(Nbuf);
  // The clone shares the vector, so only this second release drops the last reference.
  NetBufferReleaseKeepBlocks(Clone);
  EXPECT_EQ(Freed.Calls, 0);  // the fixture checks the gathered block went
}

// One trim of the 60-byte buffer. Removed is less than Len when more is asked than there is.
struct TrimCase {
  UINT32 Len;
  BOOLEAN FromHead;
  UINT32 Removed;
  UINT32 KeepFrom, KeepLen;  // what is left, as a range of 0..59
};

void PrintTo(const TrimCase &C, std::ostream *Os) { *Os << (C.FromHead ? "FromHead" : "FromTail") << C.Len; }

class NetBufferTrimTest : public NetBufferTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(NetBufferTrimTest, RemovesFromOneEnd) {
  const TrimCase &C = GetParam();
  NET_BUFFER *Nbuf = ThreeViews();
  EXPECT_EQ(NetBufferTrim(Nbuf, C.Len, C.FromHead), C.Removed);
  EXPECT_EQ(Nbuf->TotalSize, C.KeepLen);
  EXPECT_EQ(FlatData(Nbuf), Range(C.KeepFrom, C.KeepLen));
  ExpectConsistent(Nbuf);
  // Asking for more than is left empties the buffer and returns what was there; after that nothing
  // can be removed.
  EXPECT_EQ(NetBufferTrim(Nbuf, 100, C.FromHead), C.KeepLen);
  EXPECT_EQ(NetBufferTrim(Nbuf, 1, C.FromHead), 0u);
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Freed.Calls, 1);
}

// Taking 31 from the head uses up views 0 and 1 and one byte of view 2, which leaves 31 to 59.
// Taking 45 from the tail removes view 2 and 15 bytes of view 1.
INSTANTIATE_TEST_SUITE_P(Cases, NetBufferTrimTest,
                         ::testing::Values(TrimCase{0, TRUE, 0, 0, 60}, TrimCase{5, TRUE, 5, 5, 55},
                                           TrimCase{10, TRUE, 10, 10, 50}, TrimCase{31, TRUE, 31, 31, 29},
                                           TrimCase{5, FALSE, 5, 0, 55}, TrimCase{30, FALSE, 30, 0, 30},
                                           TrimCase{45, FALSE, 45, 0, 15}, TrimCase{61, TRUE, 60, 0, 0},
                                           TrimCase{0xFFFFFFFF, FALSE, 60, 0, 0}),
                         CaseName<TrimCase>);

TEST_F(NetBufferTest, CopyOutClipsAtTheEnd) {
  NET_BUFFER *Nbuf = ThreeViews();
  uint8_t Out[80];
  // A value that the data does not contain, to show that nothing is written behind the copied
  // bytes.
  std::memset(Out, 0xEE, sizeof(Out));
  EXPECT_EQ(NetBufferCopyOut(Nbuf, 50, 30, Out), 10u);
  EXPECT_EQ(std::vector<uint8_t>(Out, Out + 10), Range(50, 10));
  EXPECT_EQ(Out[10], 0xEE);
  EXPECT_EQ(NetBufferCopyOut(Nbuf, 8, 25, Out), 25u);
  EXPECT_EQ(std::vector<uint8_t>(Out, Out + 25), Range(8, 25));
  EXPECT_EQ(NetBufferCopyOut(Nbuf, 60, 1, Out), 0u);
  EXPECT_EQ(NetBufferCopyOut(Nbuf, 0xFFFFFFFF, 0xFFFFFFFF, Out), 0u);
  EXPECT_EQ(NetBufferCopyOut(Nbuf, 0, 0, Out), 0u);
  // 59 + 0xFFFFFFFF wraps to 58, so the length has to be clipped to the one byte left and not
  // tested through the sum.
  EXPECT_EQ(NetBufferCopyOut(Nbuf, 59, 0xFFFFFFFF, Out), 1u);
  EXPECT_EQ(Out[0], 59);
  NetBufferRelease(Nbuf);
}

// Growing at the tail past the last data view uses the next (empty) view.
TEST_F(NetBufferTest, AllocateSpaceSpillsIntoNeighbourView) {
  // Room for two blocks and two views but no memory yet; the blocks are put in by hand below.
  NET_BUFFER *Nbuf = NetBufferAllocateRecords(2, 2);
  ASSERT_NE(Nbuf, nullptr);
  // The test does not free these blocks: they go with the buffer.
  uint8_t *Block0 = static_cast<uint8_t *>(AllocatePool(8));
  uint8_t *Block1 = static_cast<uint8_t *>(AllocatePool(16));
  NetBufferSetBlock(Nbuf, Block0, 8, 0);
  NetBufferSetBlock(Nbuf, Block1, 16, 1);
  // The totals are set by hand to fit the views: 24 bytes of memory, of which the 8 in view 0
  // count as data.
  Nbuf->Vector->Len = 24;
  Nbuf->TotalSize = 8;
  Nbuf->BlockOp[1].Tail = Nbuf->BlockOp[1].Head;  // view 1 empty, 16 bytes of tail room
  Nbuf->BlockOp[1].Size = 0;
  // View 0 is full to its end, so the space comes from the start of the next block.
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 4, FALSE), Block1);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 12, FALSE), Block1 + 4);
  EXPECT_EQ(NetBufferAllocateSpace(Nbuf, 1, FALSE), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 24u);
  ExpectConsistent(Nbuf);
  NetBufferRelease(Nbuf);
}

// Every allocation an operation makes may fail: it then returns null,
// leaves nothing allocated and does not change its source.
TEST_F(NetBufferTest, AllocationFailuresLeaveNothingBehind) {
  using Op = std::function<NET_BUFFER *(NET_BUFFER *)>;
  // Each entry runs one operation; the external one ignores the given buffer and wraps the
  // fixture's fragments again.
  const std::pair<const char *, Op> Ops[] = {
      {"fragment", [](NET_BUFFER *B) { return NetBufferFragment(B, 5, 40, 0); }},
      {"fragment+head", [](NET_BUFFER *B) { return NetBufferFragment(B, 5, 40, 60); }},
      {"clone", [](NET_BUFFER *B) { return NetBufferClone(B); }},
      {"duplicate", [](NET_BUFFER *B) { return NetBufferDuplicate(B, nullptr, 20); }},
      {"external+gather", [this](NET_BUFFER *) {
         return NetBufferFromExternal(Frags, 3, 16, 20, FreeCounter::Callback, &Freed);
       }},
      {"allocate", [](NET_BUFFER *) { return NetBufferAllocate(100); }},
  };
  NET_BUFFER *Nbuf = ThreeViews();
  for (const auto &[Name, Run] : Ops) {
    // Fails the first allocation, then the second and so on. The run that succeeds shows that
    // every allocation of the operation has had its turn.
    for (uint64_t Nth = 1;; Nth++) {
      size_t Before = P.LeakReport().size();
      P.FailAllocation(Nth);
      NET_BUFFER *Result = Run(Nbuf);
      P.ClearFaults();
      if (Result != nullptr) {
        NetBufferRelease(Result);
        EXPECT_EQ(P.LeakReport().size(), Before) << Name;
        break;
      }
      EXPECT_EQ(P.LeakReport().size(), Before) << Name << " failing allocation " << Nth;
      EXPECT_EQ(Nbuf->Vector->RefCnt, 1) << Name;
      // Ends the loop for an operation that keeps returning null.
      ASSERT_LT(Nth, 10u) << Name << " never succeeds";
    }
  }
  EXPECT_EQ(FlatData(Nbuf), Range(0, 60));
  EXPECT_EQ(Freed.Calls, 1);  // the wrap that finally succeeded
  NetBufferRelease(Nbuf);
  // One call for the successful wrap and one for the source: each has a vector of its own over the
  // same bytes.
  EXPECT_EQ(Freed.Calls, 2);
}

// Random chains of fragment, clone, trim, grow and copy, checked against a
// flat model of the data.
TEST_F(NetBufferTest, RandomOperationsMatchModel) {
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 Rng(2024);
  for (int Round = 0; Round < 300; Round++) {
    Freed.Calls = 0;
    NET_BUFFER *Nbuf = ThreeViews(Rng() % 2 ? 0 : 24, Rng() % 3 ? 0 : 14);
    std::vector<uint8_t> Model = Range(0, 60);
    // Buffers replaced by a fragment or a clone are kept here, so their references last until the
    // end of the round.
    std::vector<NET_BUFFER *> Held;
    for (int Step = 0; Step < 8; Step++) {
      switch (Rng() % 4) {
        case 0: {  // fragment
          if (Model.empty()) break;
          UINT32 Offset = Rng() % Model.size();
          // Offset and length always lie inside the data, so a null result is an error and no
          // permitted refusal.
          UINT32 Len = 1 + Rng() % (Model.size() - Offset);
          NET_BUFFER *Frag = NetBufferFragment(Nbuf, Offset, Len, Rng() % 2 ? 0 : 12);
          ASSERT_NE(Frag, nullptr);
          Held.push_back(Nbuf);
          Nbuf = Frag;
          Model = std::vector<uint8_t>(Model.begin() + Offset, Model.begin() + Offset + Len);
          break;
        }
        case 1: {  // trim
          UINT32 Len = Rng() % 20;
          BOOLEAN FromHead = Rng() % 2;
          UINT32 Removed = NetBufferTrim(Nbuf, Len, FromHead);
          ASSERT_EQ(Removed, std::min<size_t>(Len, Model.size()));
          if (FromHead) {
            Model.erase(Model.begin(), Model.begin() + Removed);
          } else {
            Model.resize(Model.size() - Removed);
          }
          break;
        }
        case 2: {  // grow at the head when there is room
          UINT8 *Space = NetBufferAllocateSpace(Nbuf, 4, TRUE);
          // Whether there is room depends on the steps before; a refusal leaves the model as it
          // is.
          if (Space != nullptr) {
            std::memset(Space, 0xAB, 4);
            Model.insert(Model.begin(), 4, 0xAB);
          }
          break;
        }
        case 3: {  // clone
          NET_BUFFER *Clone = NetBufferClone(Nbuf);
          ASSERT_NE(Clone, nullptr);
          Held.push_back(Nbuf);
          Nbuf = Clone;
          break;
        }
      }
      ExpectConsistent(Nbuf);
      // Only the newest buffer is compared with the model, not the ones held back, which may share
      // its memory.
      ASSERT_EQ(FlatData(Nbuf), Model) << "round " << Round << " step " << Step;
      for (UINT32 Offset = 0; Offset < Model.size(); Offset += 7) {
        UINT8 *Byte = NetBufferByteAt(Nbuf, Offset, nullptr);
        ASSERT_NE(Byte, nullptr);
        ASSERT_EQ(*Byte, Model[Offset]);
      }
    }
    Held.push_back(Nbuf);
    // Release in random order: no buffer may depend on another one going first.
    std::shuffle(Held.begin(), Held.end(), Rng);
    for (NET_BUFFER *B : Held) {
      // Checked before each release, the last included, so the external memory has to live until
      // the final buffer goes.
      ASSERT_EQ(Freed.Calls, 0);
      NetBufferRelease(B);
    }
    ASSERT_EQ(Freed.Calls, 1);
  }
}

}  // namespace

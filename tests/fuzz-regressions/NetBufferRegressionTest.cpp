// Packet buffer faults found by fuzz/netbuffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/base/Globals.h"
#include "network/lib/NetBuffer.h"
#include "platform/core/Platform.h"

namespace {

class NetBufferRegression : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS); }
  void TearDown() override { EXPECT_TRUE(P.LeakReport().empty()) << P.LeakReport().front(); }
  NET_BUFFER *Filled(UINT32 Len) {
    NET_BUFFER *B = NetBufferAllocate(Len);
    UINT8 *D = NetBufferAllocateSpace(B, Len, FALSE);
    for (UINT32 I = 0; I < Len; I++) {
      D[I] = UINT8(I);
    }
    return B;
  }
  host::Platform P;
};

// A fragment with its own head block has a vector of its own, yet its data
// is the parent's: it must count as shared while the parent lives, or a
// holder writes into the space it grows (here: head room left by a trim)
// and changes the parent's bytes.
TEST_F(NetBufferRegression, FragmentWithHeadSpaceIsSharedWhileItsSourceLives) {
  NET_BUFFER *Parent = Filled(64);
  NET_BUFFER *Child = NetBufferFragment(Parent, 8, 32, 16);
  ASSERT_NE(Child, nullptr);
  EXPECT_TRUE(NetBufferIsShared(Child));
  EXPECT_EQ(NetBufferTrim(Child, 8, TRUE), 8u);
  UINT8 *Space = NetBufferAllocateSpace(Child, 8, TRUE);
  ASSERT_NE(Space, nullptr);
  EXPECT_TRUE(NetBufferIsShared(Child)) << "a write here would change the parent";

  // A fragment of that fragment sees the same data through two vectors.
  NET_BUFFER *Grandchild = NetBufferFragment(Child, 0, 4, 8);
  ASSERT_NE(Grandchild, nullptr);
  NetBufferRelease(Parent);
  EXPECT_TRUE(NetBufferIsShared(Grandchild));
  EXPECT_TRUE(NetBufferIsShared(Child));
  NetBufferRelease(Child);
  EXPECT_FALSE(NetBufferIsShared(Grandchild)) << "the last holder may write in place";
  NetBufferRelease(Grandchild);
}

}  // namespace

// Shared fixture of the network library tests: a fresh host platform per
// test, the library's tables pointed at it, and checks that the test left
// no pool memory behind and no misuse on record.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "network/lib/NetLib.h"
#include "platform/core/Platform.h"

class NetLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
    DpcLibInitialize();
    LeaksBefore = P.LeakReport().size();
  }

  void TearDown() override {
    P.ClearFaults();
    auto Leaks = P.LeakReport();
    EXPECT_EQ(Leaks.size(), LeaksBefore) << "pool memory left behind";
    EXPECT_TRUE(P.Violations().empty()) << (P.Violations().empty() ? "" : P.Violations().front());
  }

  host::Platform P;
  size_t LeaksBefore = 0;
};

// Counts calls of a vector release callback and records their arguments.
struct FreeCounter {
  int Calls = 0;
  static VOID EFIAPI Callback(VOID *Arg) { static_cast<FreeCounter *>(Arg)->Calls++; }
};

// The data of a buffer as one flat byte string.
inline std::vector<uint8_t> FlatData(NET_BUFFER *Nbuf) {
  std::vector<uint8_t> Data(Nbuf->TotalSize);
  if (!Data.empty()) {
    EXPECT_EQ(NetBufferCopyOut(Nbuf, 0, Nbuf->TotalSize, Data.data()), Nbuf->TotalSize);
  }
  return Data;
}

// Views must keep BlockHead <= Head <= Tail <= BlockTail, Size = Tail - Head,
// and the sizes must add up to TotalSize.
inline void ExpectConsistent(const NET_BUFFER *Nbuf) {
  uint64_t Sum = 0;
  for (UINT32 I = 0; I < Nbuf->BlockOpNum; I++) {
    const NET_BLOCK_VIEW &V = Nbuf->BlockOp[I];
    EXPECT_LE(V.BlockHead, V.Head) << "view " << I;
    EXPECT_LE(V.Head, V.Tail) << "view " << I;
    EXPECT_LE(V.Tail, V.BlockTail) << "view " << I;
    EXPECT_EQ(uint64_t(V.Tail - V.Head), V.Size) << "view " << I;
    Sum += V.Size;
  }
  EXPECT_EQ(Sum, Nbuf->TotalSize);
}

/*
 * Checks the HOB walking functions against lists built byte by byte in memory. A small builder
 * appends HOBs with a chosen type, claimed length and optional GUID name, and the tests compare
 * returned pointers with known byte offsets in that buffer. The first test publishes a well-formed
 * list through the fake firmware's configuration table before it calls GetHobList; the second
 * passes pointers into the list straight to the walkers. A list must be complete before pointers
 * into it are taken, since growing it can move the bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/base/Hob.h"
#include "tests/base/FakeFirmware.h"

namespace {

struct HobList {
  std::vector<UINT8> Bytes;
  HobList &Add(UINT16 Type, UINT16 Length, const EFI_GUID *Name = nullptr) {
    // The scratch HOB has room for a header and a GUID (8 + 16 bytes) even when Length is smaller,
    // so neither copy runs out of bounds.
    std::vector<UINT8> Hob(Length < 24 ? 24 : Length, 0);
    EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
    std::memcpy(Hob.data(), &Header, sizeof(Header));
    if (Name != nullptr) {
      std::memcpy(Hob.data() + 8, Name, sizeof(EFI_GUID));
    }
    // Length 0, 1 or 7 still puts a whole 8-byte header into the list, while the header itself
    // keeps the bad length.
    Hob.resize(Length < 8 ? 8 : Length);
    Bytes.insert(Bytes.end(), Hob.begin(), Hob.end());
    return *this;
  }
  HobList &End() { return Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  UINT8 *At(size_t Offset) { return Bytes.data() + Offset; }
};

const EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const EFI_GUID kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(Hob, ListFromConfigurationTableAndTypedWalks) {
  HobList L;
  L.Add(EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE))                              // 0
      .Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR))              // 56
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 32, &kGuidA)                                           // 104
      .Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR))              // 136
      .Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kGuidB)                                           // 184
      .End()                                                                                   // 208
      .Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(EFI_HOB_RESOURCE_DESCRIPTOR));             // beyond the end
  fake::Firmware F;
  F.AddConfigurationTable(gEfiHobListGuid, L.Bytes.data());
  ASSERT_EQ(L.Bytes.data(), GetHobList());

  EXPECT_EQ(L.At(56), GetFirstHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR));
  // The search tests the HOB it is given first, so it has to start at the entry after 56 to reach
  // the one at 136.
  EXPECT_EQ(L.At(136), GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobEntry(L.At(56))));
  EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GetNextHobEntry(L.At(136))));  // stops at the end HOB
  EXPECT_EQ(L.At(0), GetFirstHob(EFI_HOB_TYPE_HANDOFF));
  EXPECT_EQ(nullptr, GetFirstHob(EFI_HOB_TYPE_CPU));
  EXPECT_EQ(nullptr, GetFirstHob(EFI_HOB_TYPE_END_OF_HOB_LIST));

  EXPECT_EQ(L.At(104), GetFirstGuidHob(&kGuidA));
  EXPECT_EQ(L.At(184), GetFirstGuidHob(&kGuidB));
  EXPECT_EQ(nullptr, GetNextGuidHob(&kGuidA, L.At(136)));
  EXPECT_TRUE(IsEndOfHobList(L.At(208)));
  EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_HANDOFF, nullptr));
}

TEST(Hob, MalformedLengthsStopTheWalk) {
  // A length below the 8-byte header cannot lead to a next HOB; a walk that trusted 0 would stay
  // on the same entry forever.
  for (UINT16 Length : {0, 1, 7}) {
    SCOPED_TRACE(Length);
    HobList L;
    L.Add(EFI_HOB_TYPE_HANDOFF, 16).Add(EFI_HOB_TYPE_MEMORY_POOL, Length).Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48).End();
    EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, L.At(0)));
    EXPECT_EQ(nullptr, GetNextHob(EFI_HOB_TYPE_MEMORY_POOL, L.At(0)));
  }
  // A GUID HOB too short to hold its name is skipped, not read past.
  HobList L;
  L.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16).Add(EFI_HOB_TYPE_GUID_EXTENSION, 24, &kGuidA).End();
  // The first half of kGuidA matches here; the other half would have to come from the header of
  // the next HOB at offset 16.
  std::memcpy(L.At(8), &kGuidA, 8);
  EXPECT_EQ(L.At(16), GetNextGuidHob(&kGuidA, L.At(0)));
}

}  // namespace

// Route tables and the route cache.
#include "tests/ipv4/Ip4Fixture.h"

namespace ip4test {
namespace {

class Ip4RouteTest : public Ip4Test {
 protected:
  // Next hop for Dst from Table, or 0 when there is no route.
  uint32_t NextHop(IP4_RT_TABLE *Table, const char *Dst, uint32_t Src = 0) {
    IP4_RT_CACHE_ENTRY *Entry = Ip4RtLookup(Table, Addr(Dst), Src);
    if (Entry == nullptr) {
      return 0;
    }
    uint32_t Hop = Entry->NextHop;
    Ip4RtCacheEntryRelease(Entry);
    return Hop;
  }
  static size_t BucketLength(IP4_RT_TABLE *Table, uint32_t Bucket) { return ListLength(&Table->Cache[Bucket]); }
};

// A large table (the hash grows several times) against a plain reference:
// longest prefix, the most recently added route of a network first,
// duplicates refused, and the same after half the routes are deleted.
TEST_F(Ip4RouteTest, LargeTableMatchesAReferenceLookup) {
  struct Route {
    uint32_t Subnet, Mask, Gateway;
    bool Live;
  };
  std::vector<Route> Routes;
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  uint32_t State = 7;
  auto Next = [&State] { return State = State * 1103515245u + 12345u; };
  for (int K = 0; K < 3000; K++) {
    uint32_t Mask = NetPrefixMasks[8 + Next() % 25];
    uint32_t Subnet = (0x0A000000u | (Next() & 0x00FFFFFFu)) & Mask;
    if (K % 7 == 0 && !Routes.empty()) {
      Subnet = Routes[Next() % Routes.size()].Subnet;  // same net again, maybe another prefix
      Mask = Routes[Next() % Routes.size()].Mask;
      Subnet &= Mask;
    }
    uint32_t Gateway = 0x0A000001u + Next() % 3;
    bool Duplicate = false;
    for (const Route &R : Routes) {
      Duplicate |= R.Live && R.Mask == Mask && R.Subnet == Subnet && R.Gateway == Gateway;
    }
    EXPECT_EQ(Ip4RtAdd(Table, Subnet, Mask, Gateway), Duplicate ? EFI_ACCESS_DENIED : EFI_SUCCESS);
    if (!Duplicate) {
      Routes.push_back({Subnet, Mask, Gateway, true});
    }
  }
  auto Check = [&] {
    for (int K = 0; K < 2000; K++) {
      uint32_t Dst = 0x0A000000u | (Next() & 0x00FFFFFFu);
      if (K % 2 == 0) {
        const Route &R = Routes[Next() % Routes.size()];
        Dst = R.Subnet | (Next() & ~R.Mask);
      }
      const Route *Best = nullptr;
      for (const Route &R : Routes) {  // later added wins at equal prefix
        if (R.Live && (Dst & R.Mask) == R.Subnet && (Best == nullptr || R.Mask >= Best->Mask)) {
          Best = &R;
        }
      }
      IP4_RT_ENTRY *Found = Ip4RtFindEntry(Table, Dst);
      ASSERT_EQ(Found != nullptr, Best != nullptr);
      if (Found != nullptr) {
        EXPECT_EQ(Found->Mask, Best->Mask);
        EXPECT_EQ(Found->Subnet & Found->Mask, Best->Subnet);
        EXPECT_EQ(Found->Gateway, Best->Gateway);
        Ip4RtEntryRelease(Found);
      }
    }
  };
  Check();
  for (size_t K = 0; K < Routes.size(); K += 2) {
    EXPECT_EQ(Ip4RtDelete(Table, Routes[K].Subnet, Routes[K].Mask, Routes[K].Gateway), EFI_SUCCESS);
    Routes[K].Live = false;
  }
  EXPECT_EQ(Ip4RtDelete(Table, Routes[0].Subnet, Routes[0].Mask, Routes[0].Gateway), EFI_NOT_FOUND);
  Check();
  Ip4RtTableRelease(Table);
}

TEST_F(Ip4RouteTest, LongestPrefixAlongTheChain) {
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  ASSERT_EQ(Ip4RtAdd(Table, 0, 0, Addr("10.0.0.1")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Table, Addr("10.1.0.0"), Addr("255.255.0.0"), 0), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, "10.1.2.3"), Addr("10.1.2.3"));
  EXPECT_EQ(NextHop(Table, "8.8.8.8"), Addr("10.0.0.1"));

  // Chained: a /24 of the parent beats a /16 of the child; at equal prefix the child wins.
  IP4_RT_TABLE *Parent = Ip4RtTableCreate();
  Table->Parent = Parent;
  ASSERT_EQ(Ip4RtAdd(Parent, Addr("10.1.2.0"), Addr("255.255.255.0"), Addr("10.1.0.254")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Parent, Addr("10.9.0.0"), Addr("255.255.0.0"), Addr("10.1.0.253")), EFI_SUCCESS);
  ASSERT_EQ(Ip4RtAdd(Table, Addr("10.9.0.0"), Addr("255.255.0.0"), Addr("10.1.0.252")), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, "10.1.2.77", 1), Addr("10.1.0.254"));
  EXPECT_EQ(NextHop(Table, "10.9.1.1", 1), Addr("10.1.0.252"));

  // Mode data export: longest prefix first, child before parent, in network order.
  IP4_INSTANCE *I = AddInstance(Config(17));
  IP4_RT_TABLE *Own = I->RouteTable;
  I->RouteTable = Table;
  ASSERT_EQ(Ip4RtExport(I), EFI_SUCCESS);
  ASSERT_EQ(I->ModeRouteCount, 5u);
  EXPECT_EQ(I->ModeRoutes[0].SubnetAddress.Addr[2], 2);  // 10.1.2.0/24 of the parent
  EXPECT_EQ(I->ModeRoutes[1].GatewayAddress.Addr[3], 252);  // child's 10.9/16 before the parent's
  EXPECT_EQ(I->ModeRoutes[4].SubnetMask.Addr[0], 0);
  I->RouteTable = Own;

  Table->Parent = nullptr;
  Ip4RtTableRelease(Parent);
  Ip4RtTableRelease(Table);
}

TEST_F(Ip4RouteTest, DuplicatesDeletesAndTheCache) {
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  ASSERT_EQ(Ip4RtAdd(Table, Addr("10.1.0.0"), Addr("255.255.0.0"), Addr("10.0.0.1")), EFI_SUCCESS);
  EXPECT_EQ(Ip4RtAdd(Table, Addr("10.1.9.9"), Addr("255.255.0.0"), Addr("10.0.0.1")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Table->RouteCount, 1u);
  ASSERT_EQ(Ip4RtAdd(Table, Addr("10.1.0.0"), Addr("255.255.0.0"), Addr("10.0.0.2")), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, "10.1.5.5"), Addr("10.0.0.2"));  // the later route of a prefix first

  // A more specific route added later does not change a cached decision.
  ASSERT_EQ(Ip4RtAdd(Table, Addr("10.1.5.0"), Addr("255.255.255.0"), Addr("10.0.0.3")), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, "10.1.5.5"), Addr("10.0.0.2"));
  // Deleting the route the decision came from purges it.
  ASSERT_EQ(Ip4RtDelete(Table, Addr("10.1.0.0"), Addr("255.255.0.0"), Addr("10.0.0.2")), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, "10.1.5.5"), Addr("10.0.0.3"));
  EXPECT_EQ(Ip4RtDelete(Table, Addr("10.1.0.0"), Addr("255.255.0.0"), Addr("10.0.0.2")), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4RtDelete(Table, 0, Addr("255.0.255.0"), 0), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4RtAdd(Table, 0, Addr("255.0.255.0"), 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextHop(Table, "192.168.1.1"), 0u);  // no route

  // A caller's reference keeps a purged entry alive.
  IP4_RT_CACHE_ENTRY *Held = Ip4RtLookup(Table, Addr("10.1.5.6"), 0);
  ASSERT_NE(Held, nullptr);
  ASSERT_EQ(Ip4RtDelete(Table, Addr("10.1.5.0"), Addr("255.255.255.0"), Addr("10.0.0.3")), EFI_SUCCESS);
  EXPECT_EQ(Held->NextHop, Addr("10.0.0.3"));
  Ip4RtCacheEntryRelease(Held);
  Ip4RtTableRelease(Table);
}

TEST_F(Ip4RouteTest, BucketKeepsTheMostRecent63) {
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  ASSERT_EQ(Ip4RtAdd(Table, 0, 0, Addr("10.0.0.1")), EFI_SUCCESS);
  // Destinations 31 apart with source 0 share bucket (Dst mod 31).
  const uint32_t Base = Addr("20.0.0.0") - Addr("20.0.0.0") % 31;
  for (uint32_t I = 0; I < 64; I++) {
    IP4_RT_CACHE_ENTRY *E = Ip4RtLookup(Table, Base + I * 31, 0);
    ASSERT_NE(E, nullptr);
    Ip4RtCacheEntryRelease(E);
  }
  EXPECT_EQ(BucketLength(Table, 0), 63u);
  IP4_RT_CACHE_ENTRY *Oldest = Ip4RtCacheFind(Table, Base, 0);
  EXPECT_EQ(Oldest, nullptr);
  IP4_RT_CACHE_ENTRY *Second = Ip4RtCacheFind(Table, Base + 31, 0);
  ASSERT_NE(Second, nullptr);
  Ip4RtCacheEntryRelease(Second);
  // A hit moves an entry to the head, so the next miss evicts another one.
  Ip4RtCacheEntryRelease(Ip4RtLookup(Table, Base + 31, 0));
  Ip4RtCacheEntryRelease(Ip4RtLookup(Table, Base + 64 * 31, 0));
  Second = Ip4RtCacheFind(Table, Base + 31, 0);
  EXPECT_NE(Second, nullptr);
  if (Second != nullptr) {
    Ip4RtCacheEntryRelease(Second);
  }
  EXPECT_EQ(Ip4RtCacheFind(Table, Base + 2 * 31, 0), nullptr);
  EXPECT_EQ(BucketLength(Table, 0), 63u);
  Ip4RtTableRelease(Table);
}

TEST_F(Ip4RouteTest, EmptyTableExportsNothing) {
  IP4_INSTANCE *I = AddInstance(Config(17), AddInterface("192.168.5.1", "255.255.255.0"));
  ASSERT_EQ(Ip4RtExport(I), EFI_SUCCESS);
  EXPECT_EQ(I->ModeRoutes, nullptr);
  EXPECT_EQ(I->ModeRouteCount, 0u);
}

}  // namespace
}  // namespace ip4test

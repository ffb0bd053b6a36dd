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

// Route tables (33 prefix lists, chained to a parent) with a hash cache of
// (destination, source) -> next hop decisions. Every route is also in a
// hash of (network, prefix length) that grows with the table, so that
// adding a route and finding the longest match cost one probe per prefix
// length in use, whatever the number of routes.
#pragma once
#include "lib/base/Base.h"
#include "network/ipv4/Ip4Settings.h"

struct IP4_INSTANCE;

inline constexpr UINT32 IP4_ROUTE_PREFIXES = 33;
inline constexpr UINT32 IP4_RT_DIRECT = 0x1;

// Buckets of a table's route hash to start with; the hash doubles when a
// table holds more than twice as many routes as buckets.
inline constexpr UINT32 IP4_ROUTE_HASH_START = 16;

struct IP4_RT_ENTRY {
  LIST_ENTRY Link;      // on its prefix list, most recently added first
  LIST_ENTRY HashLink;  // on its bucket of the route hash, in the same order
  INTN RefCnt;
  UINT32 Subnet;
  UINT32 Mask;
  UINT32 Gateway;
  UINT32 Flags;
};

struct IP4_RT_CACHE_ENTRY {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Destination;
  UINT32 Source;
  UINT32 NextHop;
  UINTN RouteTag;
};

struct IP4_RT_TABLE {
  INTN RefCnt;
  UINT32 RouteCount;
  LIST_ENTRY RoutesByPrefix[IP4_ROUTE_PREFIXES];
  LIST_ENTRY *RouteHash;  // RouteHashSize buckets (a power of two), or null while empty
  UINT32 RouteHashSize;
  IP4_RT_TABLE *Parent;
  LIST_ENTRY Cache[IP4_ROUTE_CACHE_HASH];
};

constexpr UINT32 Ip4RouteCacheHash(UINT32 Destination, UINT32 Source) { return (Destination ^ Source) % IP4_ROUTE_CACHE_HASH; }

IP4_RT_TABLE *Ip4RtTableCreate();
VOID Ip4RtTableRelease(IP4_RT_TABLE *Table);
EFI_STATUS Ip4RtAdd(IP4_RT_TABLE *Table, UINT32 Subnet, UINT32 Mask, UINT32 Gateway);
EFI_STATUS Ip4RtDelete(IP4_RT_TABLE *Table, UINT32 Subnet, UINT32 Mask, UINT32 Gateway);
IP4_RT_CACHE_ENTRY *Ip4RtLookup(IP4_RT_TABLE *Table, UINT32 Destination, UINT32 Source);
IP4_RT_CACHE_ENTRY *Ip4RtCacheFind(IP4_RT_TABLE *Table, UINT32 Destination, UINT32 Source);
VOID Ip4RtCacheEntryRelease(IP4_RT_CACHE_ENTRY *Entry);
IP4_RT_ENTRY *Ip4RtFindEntry(IP4_RT_TABLE *Table, UINT32 Destination);
VOID Ip4RtEntryRelease(IP4_RT_ENTRY *Entry);
// Rebuilds the instance's route array reported by its mode data.
EFI_STATUS Ip4RtExport(IP4_INSTANCE *Instance);

// Route tables and the route cache.
#include "network/ipv4/Ip4Route.h"

#include "lib/base/Alloc.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "network/ipv4/Ip4Impl.h"

// Keeps routes in reference-counted tables, finds the next hop for a destination and remembers the
// answers. A lookup first asks the cache by destination and source; on a miss it searches the
// table and its parents for the longest matching prefix and caches the result. A route in a table
// sits both on the list of its prefix length, which sets the order, and in a hash bucket, which
// shortens the search. Adding and deleting keep the two in step, and deleting also purges this
// table's cached decisions made with the route. Callers release the references that lookups hand
// them.
static IP4_RT_ENTRY *Ip4RtEntryCreate(UINT32 Subnet, UINT32 Mask, UINT32 Gateway) {
  IP4_RT_ENTRY *Entry = static_cast<IP4_RT_ENTRY *>(AllocatePool(sizeof(IP4_RT_ENTRY)));
  if (Entry == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Entry->Link);
  InitializeListHead(&Entry->HashLink);
  Entry->RefCnt = 1;
  Entry->Subnet = Subnet;
  Entry->Mask = Mask;
  Entry->Gateway = Gateway;
  Entry->Flags = Gateway == IP4_ALLZERO_ADDRESS ? IP4_RT_DIRECT : 0;
  return Entry;
}

// The table holds one reference and Ip4RtFindEntry hands out another, so a route deleted while a
// caller still holds it stays readable until the last release.
VOID Ip4RtEntryRelease(IP4_RT_ENTRY *Entry) {
  ASSERT(Entry->RefCnt > 0);
  if (--Entry->RefCnt == 0) {
    FreePool(Entry);
  }
}

static IP4_RT_CACHE_ENTRY *Ip4RtCacheEntryCreate(UINT32 Dst, UINT32 Src, UINT32 NextHop, UINTN Tag) {
  IP4_RT_CACHE_ENTRY *Entry = static_cast<IP4_RT_CACHE_ENTRY *>(AllocatePool(sizeof(IP4_RT_CACHE_ENTRY)));
  if (Entry == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Destination = Dst;
  Entry->Source = Src;
  Entry->NextHop = NextHop;
  Entry->RouteTag = Tag;
  return Entry;
}

// A decision can be evicted or purged while a caller of Ip4RtLookup still uses it; the record is
// freed when the last holder lets go.
VOID Ip4RtCacheEntryRelease(IP4_RT_CACHE_ENTRY *Entry) {
  ASSERT(Entry->RefCnt > 0);
  if (--Entry->RefCnt == 0) {
    FreePool(Entry);
  }
}

// Drops every cached decision (all of them when Tag is 0, else those made
// with the route Tag names).
static VOID Ip4RtCachePurge(IP4_RT_TABLE *Table, UINTN Tag) {
  for (UINT32 Index = 0; Index < IP4_ROUTE_CACHE_HASH; Index++) {
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Entry, Next, &Table->Cache[Index]) {
      IP4_RT_CACHE_ENTRY *Cache = RecordFromMember(Entry, &IP4_RT_CACHE_ENTRY::Link);
      if (Tag == 0 || Cache->RouteTag == Tag) {
        RemoveEntryList(Entry);
        Ip4RtCacheEntryRelease(Cache);
      }
    }
  }
}

static VOID Ip4RtCacheClean(IP4_RT_TABLE *Table) { Ip4RtCachePurge(Table, 0); }

// The caller owns the one reference. The hash stays null until Ip4RtAdd stores the first route,
// and lookups cope with that because the prefix lists are empty.
IP4_RT_TABLE *Ip4RtTableCreate() {
  IP4_RT_TABLE *Table = static_cast<IP4_RT_TABLE *>(AllocatePool(sizeof(IP4_RT_TABLE)));
  if (Table == nullptr) {
    return nullptr;
  }
  Table->RefCnt = 1;
  Table->RouteCount = 0;
  Table->RouteHash = nullptr;
  Table->RouteHashSize = 0;
  for (LIST_ENTRY &List : Table->RoutesByPrefix) {
    InitializeListHead(&List);
  }
  Table->Parent = nullptr;
  for (LIST_ENTRY &Bucket : Table->Cache) {
    InitializeListHead(&Bucket);
  }
  return Table;
}

VOID Ip4RtTableRelease(IP4_RT_TABLE *Table) {
  ASSERT(Table->RefCnt > 0);
  if (--Table->RefCnt > 0) {
    return;
  }
  // Walking the prefix lists reaches each route once. HashLink is not unlinked, since the whole
  // bucket array is freed below and nothing follows it in between.
  for (LIST_ENTRY &List : Table->RoutesByPrefix) {
    while (!IsListEmpty(&List)) {
      IP4_RT_ENTRY *Route = RecordFromMember(List.ForwardLink, &IP4_RT_ENTRY::Link);
      RemoveEntryList(&Route->Link);
      Ip4RtEntryRelease(Route);
    }
  }
  Ip4RtCacheClean(Table);
  if (Table->RouteHash != nullptr) {
    FreePool(Table->RouteHash);
  }
  FreePool(Table);
}

// The bucket of the routes to the network of Address under prefix length
// Prefix, or null while the table has no hash.
static LIST_ENTRY *Ip4RtBucket(const IP4_RT_TABLE *Table, UINT32 Address, UINTN Prefix) {
  if (Table->RouteHash == nullptr) {
    return nullptr;
  }
  UINT32 Hash = (Address & NetPrefixMasks[Prefix]) ^ (UINT32(Prefix) * 0x9E3779B9u);
  Hash ^= Hash >> 16;
  Hash *= 0x7FEB352Du;
  Hash ^= Hash >> 15;
  return &Table->RouteHash[Hash & (Table->RouteHashSize - 1)];
}

// Makes the hash Size buckets large and puts every route in it again, each
// prefix list walked from its tail so that a bucket keeps the lists' order.
// Without memory the table keeps its hash (lookups stay right, only
// longer); a table without one yet reports the failure.
static EFI_STATUS Ip4RtRehash(IP4_RT_TABLE *Table, UINT32 Size) {
  LIST_ENTRY *Buckets = static_cast<LIST_ENTRY *>(AllocatePool(sizeof(LIST_ENTRY) * Size));
  if (Buckets == nullptr) {
    return Table->RouteHash != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 Index = 0; Index < Size; Index++) {
    InitializeListHead(&Buckets[Index]);
  }
  // The old buckets go only after the new ones exist. The routes' HashLink fields still point into
  // the old array, but InsertHeadList below overwrites them without reading them.
  if (Table->RouteHash != nullptr) {
    FreePool(Table->RouteHash);
  }
  Table->RouteHash = Buckets;
  Table->RouteHashSize = Size;
  for (UINTN Prefix = 0; Prefix < IP4_ROUTE_PREFIXES; Prefix++) {
    LIST_ENTRY *List = &Table->RoutesByPrefix[Prefix];
    for (LIST_ENTRY *Entry = List->BackLink; Entry != List; Entry = Entry->BackLink) {
      IP4_RT_ENTRY *Route = RecordFromMember(Entry, &IP4_RT_ENTRY::Link);
      InsertHeadList(Ip4RtBucket(Table, Route->Subnet, Prefix), &Route->HashLink);
    }
  }
  return EFI_SUCCESS;
}

// The first route (most recently added) to the network of Address under
// prefix length Prefix, through *Gateway when it is given.
static IP4_RT_ENTRY *Ip4RtFindInBucket(const IP4_RT_TABLE *Table, UINT32 Address, UINTN Prefix, const UINT32 *Gateway) {
  // Besides saving a probe, this check keeps the bucket from being null below: Ip4RtAdd makes the
  // hash before it links a route, so a list with routes implies a hash.
  if (IsListEmpty(&Table->RoutesByPrefix[Prefix])) {
    return nullptr;
  }
  LIST_ENTRY *Bucket = Ip4RtBucket(Table, Address, Prefix);
  UINT32 Mask = NetPrefixMasks[Prefix];
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, Bucket) {
    IP4_RT_ENTRY *Route = RecordFromMember(Entry, &IP4_RT_ENTRY::HashLink);
    // A bucket can mix networks and prefix lengths, so both the mask and the network are compared.
    if (Route->Mask == Mask && Ip4OnSameNet(Route->Subnet, Address, Mask) &&
        (Gateway == nullptr || Route->Gateway == *Gateway)) {
      return Route;
    }
  }
  return nullptr;
}

EFI_STATUS Ip4RtAdd(IP4_RT_TABLE *Table, UINT32 Subnet, UINT32 Mask, UINT32 Gateway) {
  // Held unsigned, so a negative length would turn into a huge value and fail the range check as
  // well.
  UINTN Prefix = NetMaskLength(Mask);
  // Callers pass contiguous masks; a non-contiguous one is refused rather
  // than indexing past the prefix lists.
  if (Prefix >= IP4_ROUTE_PREFIXES) {
    return EFI_INVALID_PARAMETER;
  }
  // Only the same network, mask and gateway together count as a duplicate. A second gateway to the
  // same network is accepted and, being newer, is found first.
  if (Ip4RtFindInBucket(Table, Subnet, Prefix, &Gateway) != nullptr) {
    return EFI_ACCESS_DENIED;
  }
  // The hash grows before the new route is linked, since the rehash inserts whatever is on the
  // prefix lists and would otherwise put the new route in its bucket twice. With 16 buckets,
  // adding the 33rd route doubles them to 32. If growing fails for lack of memory, the next add
  // tries again.
  if (Table->RouteHash == nullptr || Table->RouteCount >= 2 * Table->RouteHashSize) {
    UINT32 Size = Table->RouteHash == nullptr ? IP4_ROUTE_HASH_START : Table->RouteHashSize * 2;
    if (EFI_ERROR(Ip4RtRehash(Table, Size))) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  IP4_RT_ENTRY *Route = Ip4RtEntryCreate(Subnet, Mask, Gateway);
  if (Route == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  InsertHeadList(&Table->RoutesByPrefix[Prefix], &Route->Link);
  InsertHeadList(Ip4RtBucket(Table, Subnet, Prefix), &Route->HashLink);
  Table->RouteCount++;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4RtDelete(IP4_RT_TABLE *Table, UINT32 Subnet, UINT32 Mask, UINT32 Gateway) {
  UINTN Prefix = NetMaskLength(Mask);
  if (Prefix >= IP4_ROUTE_PREFIXES) {
    return EFI_NOT_FOUND;
  }
  IP4_RT_ENTRY *Route = Ip4RtFindInBucket(Table, Subnet, Prefix, &Gateway);
  if (Route == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The tag is the route's address, so the purge comes before the route can be freed: afterwards a
  // new route could get the same address, and old decisions would seem to be its own.
  Ip4RtCachePurge(Table, reinterpret_cast<UINTN>(Route));
  RemoveEntryList(&Route->Link);
  RemoveEntryList(&Route->HashLink);
  Ip4RtEntryRelease(Route);
  Table->RouteCount--;
  return EFI_SUCCESS;
}

// Gives the caller a reference of its own, to be dropped with Ip4RtCacheEntryRelease. The order of
// the bucket is left alone; only Ip4RtLookup moves an entry to the front.
IP4_RT_CACHE_ENTRY *Ip4RtCacheFind(IP4_RT_TABLE *Table, UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Table->Cache[Ip4RouteCacheHash(Destination, Source)]) {
    IP4_RT_CACHE_ENTRY *Cache = RecordFromMember(Entry, &IP4_RT_CACHE_ENTRY::Link);
    if (Cache->Destination == Destination && Cache->Source == Source) {
      Cache->RefCnt++;
      return Cache;
    }
  }
  return nullptr;
}

IP4_RT_ENTRY *Ip4RtFindEntry(IP4_RT_TABLE *Table, UINT32 Destination) {
  // Longest prefix first; at each length the table before its parent, and
  // in a table the most recently added route to that network.
  for (INTN Prefix = IP4_ROUTE_PREFIXES - 1; Prefix >= 0; Prefix--) {
    for (IP4_RT_TABLE *Current = Table; Current != nullptr; Current = Current->Parent) {
      IP4_RT_ENTRY *Route = Ip4RtFindInBucket(Current, Destination, UINTN(Prefix), nullptr);
      if (Route != nullptr) {
        Route->RefCnt++;
        return Route;
      }
    }
  }
  return nullptr;
}

// Returns null both when no route matches and when memory runs out. Otherwise the caller gets a
// referenced decision and must release it.
IP4_RT_CACHE_ENTRY *Ip4RtLookup(IP4_RT_TABLE *Table, UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Bucket = &Table->Cache[Ip4RouteCacheHash(Destination, Source)];

  IP4_RT_CACHE_ENTRY *Cache = Ip4RtCacheFind(Table, Destination, Source);
  if (Cache != nullptr) {
    // Most recently used first.
    RemoveEntryList(&Cache->Link);
    InsertHeadList(Bucket, &Cache->Link);
    return Cache;
  }

  IP4_RT_ENTRY *Route = Ip4RtFindEntry(Table, Destination);
  if (Route == nullptr) {
    return nullptr;
  }
  // On a direct route the destination is itself the next hop; otherwise the packet goes to the
  // route's gateway.
  UINT32 NextHop = (Route->Flags & IP4_RT_DIRECT) != 0 ? Destination : Route->Gateway;
  // The tag only identifies the route for a later purge and is not followed as a pointer, so the
  // cache needs no reference on the route.
  UINTN Tag = reinterpret_cast<UINTN>(Route);
  Ip4RtEntryRelease(Route);

  Cache = Ip4RtCacheEntryCreate(Destination, Source, NextHop, Tag);
  if (Cache == nullptr) {
    return nullptr;
  }
  InsertHeadList(Bucket, &Cache->Link);
  // The reference from creation belongs to the bucket, and this one to the caller, so an eviction
  // cannot free the record under the caller.
  Cache->RefCnt++;

  // A bucket holds at most IP4_ROUTE_CACHE_MAX - 1 entries: the least
  // recently used ones at the tail go.
  UINT32 Count = 0;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, Bucket) {
    // With a limit of 64, entries 1 to 63 are passed over and the 64th is dropped. The new entry
    // is first in the bucket, so it stays.
    if (++Count < IP4_ROUTE_CACHE_MAX) {
      continue;
    }
    RemoveEntryList(Entry);
    Ip4RtCacheEntryRelease(RecordFromMember(Entry, &IP4_RT_CACHE_ENTRY::Link));
  }
  return Cache;
}

EFI_STATUS Ip4RtExport(IP4_INSTANCE *Instance) {
  // The old array goes first, so a failed allocation leaves the instance with a null array and a
  // count of zero rather than outdated routes.
  if (Instance->ModeRoutes != nullptr) {
    FreePool(Instance->ModeRoutes);
    Instance->ModeRoutes = nullptr;
  }
  Instance->ModeRouteCount = 0;

  IP4_RT_TABLE *Table = Instance->RouteTable;
  if (Table == nullptr) {
    return EFI_SUCCESS;
  }
  // Counts the table and its direct parent, the same two tables the loop below writes out.
  UINT32 Count = Table->RouteCount + (Table->Parent != nullptr ? Table->Parent->RouteCount : 0);
  if (Count == 0) {
    return EFI_SUCCESS;
  }
  EFI_IP4_ROUTE_TABLE *Routes = static_cast<EFI_IP4_ROUTE_TABLE *>(AllocatePool(sizeof(EFI_IP4_ROUTE_TABLE) * Count));
  if (Routes == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  UINT32 Written = 0;
  for (INTN Prefix = IP4_ROUTE_PREFIXES - 1; Prefix >= 0; Prefix--) {
    IP4_RT_TABLE *Tables[2] = {Table, Table->Parent};
    for (IP4_RT_TABLE *Current : Tables) {
      if (Current == nullptr) {
        continue;
      }
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &Current->RoutesByPrefix[Prefix]) {
        IP4_RT_ENTRY *Route = RecordFromMember(Entry, &IP4_RT_ENTRY::Link);
        if (Written == Count) {
          break;
        }
        WriteUnaligned32(Routes[Written].SubnetAddress.Addr, HTONL(Route->Subnet & Route->Mask));
        WriteUnaligned32(Routes[Written].SubnetMask.Addr, HTONL(Route->Mask));
        WriteUnaligned32(Routes[Written].GatewayAddress.Addr, HTONL(Route->Gateway));
        Written++;
      }
    }
  }
  Instance->ModeRoutes = Routes;
  Instance->ModeRouteCount = Written;
  return EFI_SUCCESS;
}

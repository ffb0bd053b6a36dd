// Token map: a small ordered association from one pointer (the key,
// compared by address) to another (the value). Removed items are kept on a
// spare list and reused; spares are allocated in batches and freed only by
// NetTokenMapRelease. No locking: users work on a map at TPL_CALLBACK.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"

// Items allocated at once when no spare is left.
inline constexpr UINTN NET_TOKEN_MAP_BATCH = 64;

struct NET_TOKEN_MAP {
  LIST_ENTRY Used;      // the items, oldest first
  LIST_ENTRY Recycled;  // spare items, most recently freed first
  UINTN Count;          // items on Used
};

struct NET_TOKEN_MAP_ITEM {
  LIST_ENTRY Link;
  VOID *Key;
  VOID *Value;
};

// Called for each item by NetTokenMapForEach; an error status ends the walk.
// It may remove the item it was given, and no other item of the map.
using NET_MAP_CALLBACK = EFI_STATUS(EFIAPI *)(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Arg);

VOID NetTokenMapInit(NET_TOKEN_MAP *Map);
// Frees every item, used and spare; keys and values are not touched.
VOID NetTokenMapRelease(NET_TOKEN_MAP *Map);
BOOLEAN NetTokenMapIsEmpty(const NET_TOKEN_MAP *Map);
// Adds (Key, Value) at the end; EFI_OUT_OF_RESOURCES when no item can be had.
EFI_STATUS NetTokenMapAppend(NET_TOKEN_MAP *Map, VOID *Key, VOID *Value);
// The oldest item with Key, or null.
NET_TOKEN_MAP_ITEM *NetTokenMapFind(const NET_TOKEN_MAP *Map, const VOID *Key);
// Takes Item (which must be in the map) out; returns its key and, when
// Value is given, stores its value there.
VOID *NetTokenMapRemove(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID **Value);
// As NetTokenMapRemove for the oldest item; null (and no change) when the
// map is empty.
VOID *NetTokenMapTakeFirst(NET_TOKEN_MAP *Map, VOID **Value);
// Calls CallBack for every item, oldest first; the first error is returned.
EFI_STATUS NetTokenMapForEach(NET_TOKEN_MAP *Map, NET_MAP_CALLBACK CallBack, VOID *Arg);
// TRUE when Item is one of the map's items.
BOOLEAN NetItemInMap(const NET_TOKEN_MAP *Map, const NET_TOKEN_MAP_ITEM *Item);
// A spare item (allocating a batch when none is left), unlinked, or null.
NET_TOKEN_MAP_ITEM *NetTokenMapNewItem(NET_TOKEN_MAP *Map);

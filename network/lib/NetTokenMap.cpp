// Token map with recycled items.
#include "network/lib/NetTokenMap.h"

#include "lib/base/Alloc.h"

// Each item sits on Used while it holds a pair and on Recycled while spare; Count follows the
// length of Used alone. The list heads must be set up here before any other call, since the walks
// end on returning to the head.
VOID NetTokenMapInit(NET_TOKEN_MAP *Map) {
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
}

VOID NetTokenMapRelease(NET_TOKEN_MAP *Map) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Used) {
    RemoveEntryList(Entry);
    Map->Count--;
    FreePool(RecordFromMember(Entry, &NET_TOKEN_MAP_ITEM::Link));
  }
  // Spares left Count when they were removed from Used, so only the first loop lowers it.
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Recycled) {
    RemoveEntryList(Entry);
    FreePool(RecordFromMember(Entry, &NET_TOKEN_MAP_ITEM::Link));
  }
  ASSERT(Map->Count == 0 && IsListEmpty(&Map->Used) && IsListEmpty(&Map->Recycled));
}

BOOLEAN NetTokenMapIsEmpty(const NET_TOKEN_MAP *Map) { return Map->Count == 0; }

NET_TOKEN_MAP_ITEM *NetTokenMapNewItem(NET_TOKEN_MAP *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    // A batch cut short still serves: if 10 of 64 allocations succeed, one item is returned and
    // nine stay spare.
    for (UINTN Index = 0; Index < NET_TOKEN_MAP_BATCH; Index++) {
      auto *Item = static_cast<NET_TOKEN_MAP_ITEM *>(AllocatePool(sizeof(NET_TOKEN_MAP_ITEM)));
      if (Item == nullptr) {
        break;
      }
      InsertHeadList(&Map->Recycled, &Item->Link);
    }
    if (IsListEmpty(&Map->Recycled)) {
      return nullptr;
    }
  }
  LIST_ENTRY *First = GetFirstNode(&Map->Recycled);
  RemoveEntryList(First);
  // The item is now on neither list, so NetTokenMapRelease frees it only if the caller links it
  // again.
  return RecordFromMember(First, &NET_TOKEN_MAP_ITEM::Link);
}

EFI_STATUS NetTokenMapAppend(NET_TOKEN_MAP *Map, VOID *Key, VOID *Value) {
  NET_TOKEN_MAP_ITEM *Item = NetTokenMapNewItem(Map);
  if (Item == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

// NetTokenMapAppend accepts a key already present; removing the item found here lets the next
// lookup find the following duplicate.
NET_TOKEN_MAP_ITEM *NetTokenMapFind(const NET_TOKEN_MAP *Map, const VOID *Key) {
  for (LIST_ENTRY *Entry = Map->Used.ForwardLink; Entry != &Map->Used; Entry = Entry->ForwardLink) {
    NET_TOKEN_MAP_ITEM *Item = RecordFromMember(Entry, &NET_TOKEN_MAP_ITEM::Link);
    if (Item->Key == Key) {
      return Item;
    }
  }
  return nullptr;
}

BOOLEAN NetItemInMap(const NET_TOKEN_MAP *Map, const NET_TOKEN_MAP_ITEM *Item) {
  for (const LIST_ENTRY *Entry = Map->Used.ForwardLink; Entry != &Map->Used; Entry = Entry->ForwardLink) {
    if (Entry == &Item->Link) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID *NetTokenMapRemove(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID **Value) {
  ASSERT(NetItemInMap(Map, Item));
  RemoveEntryList(&Item->Link);
  Map->Count--;
  // The item stays allocated, so its fields can still be read below, but the next append may reuse
  // it.
  InsertHeadList(&Map->Recycled, &Item->Link);
  if (Value != nullptr) {
    *Value = Item->Value;
  }
  return Item->Key;
}

// A stored null key returns the same as an empty map; NetTokenMapIsEmpty tells them apart
// beforehand.
VOID *NetTokenMapTakeFirst(NET_TOKEN_MAP *Map, VOID **Value) {
  if (IsListEmpty(&Map->Used)) {
    return nullptr;
  }
  return NetTokenMapRemove(Map, RecordFromMember(GetFirstNode(&Map->Used), &NET_TOKEN_MAP_ITEM::Link), Value);
}

EFI_STATUS NetTokenMapForEach(NET_TOKEN_MAP *Map, NET_MAP_CALLBACK CallBack, VOID *Arg) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // Next is saved before the callback, because a removed item's link then leads into Recycled.
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Used) {
    EFI_STATUS Status = CallBack(Map, RecordFromMember(Entry, &NET_TOKEN_MAP_ITEM::Link), Arg);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Bounded free lists of pool records: what is not inline (see the header
// for how a list stays whole when a recycle notification interrupts).
#include "network/lib/NetFreeList.h"

#include "lib/base/Alloc.h"

VOID NetFreeListDrop(NET_FREE_LIST *List, VOID *Record) {
  if (List->Release != nullptr) {
    List->Release(Record);
  }
  FreePool(Record);
}

VOID NetFreeListStart(NET_FREE_LIST *List) { List->Users++; }

VOID NetFreeListFlush(NET_FREE_LIST *List) {
  for (VOID *Record = NetFreeListTake(List); Record != nullptr; Record = NetFreeListTake(List)) {
    NetFreeListDrop(List, Record);
  }
}

VOID NetFreeListStop(NET_FREE_LIST *List) {
  if (List->Users == 0 || --List->Users > 0) {
    return;
  }
  NetFreeListFlush(List);
}

// Bounded free lists of pool records.
//
// Records come back from recycle notifications at TPL_NOTIFY, which may
// interrupt code taking a record at TPL_CALLBACK; such notifications only
// ever put records back. The list is therefore a stack changed by single
// compare-and-swap steps: a put that interrupts a take makes the take's
// swap fail and retry, and no step leaves the list half changed. (A take
// is never interrupted by another take, so the reuse hazard of such stacks
// cannot arise.)
#include "network/lib/NetFreeList.h"

#include "lib/base/Alloc.h"

VOID *NetFreeListTake(NET_FREE_LIST *List) {
  NET_FREE_RECORD *Record = __atomic_load_n(&List->Head, __ATOMIC_ACQUIRE);
  while (Record != nullptr &&
         !__atomic_compare_exchange_n(&List->Head, &Record, Record->Next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  if (Record != nullptr) {
    __atomic_fetch_sub(&List->Count, 1, __ATOMIC_RELAXED);
  }
  return Record;
}

VOID NetFreeListDrop(NET_FREE_LIST *List, VOID *Record) {
  if (List->Release != nullptr) {
    List->Release(Record);
  }
  FreePool(Record);
}

VOID NetFreeListPut(NET_FREE_LIST *List, VOID *Record) {
  if (List->Users == 0 || __atomic_load_n(&List->Count, __ATOMIC_RELAXED) >= List->Limit) {
    NetFreeListDrop(List, Record);
    return;
  }
  NET_FREE_RECORD *Free = static_cast<NET_FREE_RECORD *>(Record);
  __atomic_fetch_add(&List->Count, 1, __ATOMIC_RELAXED);
  Free->Next = __atomic_load_n(&List->Head, __ATOMIC_ACQUIRE);
  while (!__atomic_compare_exchange_n(&List->Head, &Free->Next, Free, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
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

// Bounded free lists of pool records: what the datapath allocates for each
// datagram (buffer records, small blocks, link tokens, delivery wraps) is
// taken from a list and put back on it, so that steady traffic makes no
// pool allocation. A list holds at most Limit records; what comes back
// beyond that is freed. A record on the list is linked through its first
// pointer-sized bytes; records must be at least that large.
//
// A list is only kept while it is active (NetFreeListStart .. Stop, counted:
// every service that uses it starts it once); a record that comes back to an
// inactive list is freed at once, so nothing stays allocated after the last
// user stopped.
#pragma once
#include "lib/base/Base.h"

struct NET_FREE_RECORD {
  NET_FREE_RECORD *Next;
};

// Called for each record a list frees (to close an event it carries).
using NET_FREE_LIST_RELEASE = VOID (*)(VOID *Record);

struct NET_FREE_LIST {
  NET_FREE_RECORD *Head;
  UINTN Count;
  UINTN Limit;
  UINTN Users;
  NET_FREE_LIST_RELEASE Release;  // null: the record is only freed
};

// Records come back from recycle notifications at TPL_NOTIFY, which may
// interrupt code taking a record at TPL_CALLBACK; such notifications only
// ever put records back. The list is therefore a stack changed by single
// compare-and-swap steps: a put that interrupts a take makes the take's
// swap fail and retry, and no step leaves the list half changed. (A take
// is never interrupted by another take, so the reuse hazard of such stacks
// cannot arise.) Take and put are inline: they run several times for
// every datagram.

// Releases a record without keeping it.
VOID NetFreeListDrop(NET_FREE_LIST *List, VOID *Record);

// A record from the list, or null when it is empty (the caller allocates).
inline VOID *NetFreeListTake(NET_FREE_LIST *List) {
  NET_FREE_RECORD *Record = __atomic_load_n(&List->Head, __ATOMIC_ACQUIRE);
  while (Record != nullptr &&
         !__atomic_compare_exchange_n(&List->Head, &Record, Record->Next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  if (Record != nullptr) {
    __atomic_fetch_sub(&List->Count, 1, __ATOMIC_RELAXED);
  }
  return Record;
}

// Keeps Record for reuse, or releases it when the list is inactive or full.
inline VOID NetFreeListPut(NET_FREE_LIST *List, VOID *Record) {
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
VOID NetFreeListStart(NET_FREE_LIST *List);
// The last user's stop releases every record kept.
VOID NetFreeListStop(NET_FREE_LIST *List);
// Releases every record kept, the list staying active (memory pressure, or
// a count of what is allocated that should not include them).
VOID NetFreeListFlush(NET_FREE_LIST *List);

// The packet buffers' own lists (buffer and vector records with up to
// NET_CACHED_VIEWS entries, owned blocks of up to NET_CACHED_BLOCK bytes):
// started by each service of a driver that moves packets, stopped by its
// clean-up.
VOID NetBufferCacheStart();
VOID NetBufferCacheStop();
VOID NetBufferCacheFlush();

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

// A record from the list, or null when it is empty (the caller allocates).
VOID *NetFreeListTake(NET_FREE_LIST *List);
// Keeps Record for reuse, or releases it when the list is inactive or full.
VOID NetFreeListPut(NET_FREE_LIST *List, VOID *Record);
// Releases a record without keeping it.
VOID NetFreeListDrop(NET_FREE_LIST *List, VOID *Record);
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

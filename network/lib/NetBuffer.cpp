// Packet buffers: allocation, release, views, fragments, external memory.
#include "network/lib/NetBuffer.h"

#include "lib/base/Alloc.h"
#include "lib/base/Memory.h"
#include "network/lib/NetFreeList.h"

namespace {

// Records and blocks up to these sizes are taken from and given back to
// free lists while a service runs: a datagram's buffer, its clones and
// fragments, its vector and a header block then cost no pool allocation.
// Small records are always allocated at the full class size, so that any
// of them may go back on its list whoever allocated it.
constexpr UINT32 NET_CACHED_VIEWS = 4;
constexpr UINT32 NET_CACHED_BLOCK = 128;
// Owned blocks above NET_CACHED_BLOCK and up to this size (a full Ethernet
// datagram with head room: the private copy a second child receives, a
// flat echo reply) come from a list of their own.
constexpr UINT32 NET_CACHED_LARGE_BLOCK = 2048;
// Enough for the datagrams one service has in flight in steady state
// (queued for children, delivered, on the link); more are freed.
constexpr UINTN NET_CACHED_RECORDS = 64;
constexpr UINTN NET_CACHED_LARGE_BLOCKS = 16;

// One list serves one record size, and nothing in a record names its list. The freeing helpers
// below work the class out again from the count or length kept with the record, so allocation and
// release must apply the same size tests.
NET_FREE_LIST mNetBufferRecords = {nullptr, 0, NET_CACHED_RECORDS, 0, nullptr};
NET_FREE_LIST mNetVectorRecords = {nullptr, 0, NET_CACHED_RECORDS, 0, nullptr};
NET_FREE_LIST mNetSmallBlocks = {nullptr, 0, NET_CACHED_RECORDS, 0, nullptr};
NET_FREE_LIST mNetLargeBlocks = {nullptr, 0, NET_CACHED_LARGE_BLOCKS, 0, nullptr};

// The trailing array is declared with one entry, so the size is built from its offset instead of
// sizeof. With 8-byte pointers the fixed part is 136 bytes and a view 40, so a record with 4 views
// takes 296 bytes.
constexpr UINTN NetBufferRecordSize(UINT32 BlockOpNum) {
  return OFFSET_OF(NET_BUFFER, BlockOp) + UINTN(BlockOpNum) * sizeof(NET_BLOCK_VIEW);
}

constexpr UINTN NetVectorRecordSize(UINT32 BlockCount) {
  return OFFSET_OF(NET_DATA_VECTOR, Blocks) + UINTN(BlockCount) * sizeof(NET_DATA_BLOCK);
}

// A record of Size bytes, or of ClassSize from List when it is Small.
VOID *NetRecordAllocate(NET_FREE_LIST *List, BOOLEAN Small, UINTN Size, UINTN ClassSize, BOOLEAN Zero) {
  if (!Small) {
    return Zero ? AllocateZeroPool(Size) : AllocatePool(Size);
  }
  VOID *Record = NetFreeListTake(List);
  if (Record == nullptr) {
    Record = AllocatePool(ClassSize);
  }
  if (Record != nullptr && Zero) {
    // Only the part in use is cleared. A recycled record may hold old bytes past Size, up to
    // ClassSize, which no view or block count reaches.
    ZeroMem(Record, Size);
  }
  return Record;
}

VOID NetRecordFree(NET_FREE_LIST *List, BOOLEAN Small, VOID *Record) {
  // Small must have the value it had at allocation: an exact-size record put on a list could later
  // be handed out as a full class-size one.
  if (Small) {
    NetFreeListPut(List, Record);
  } else {
    FreePool(Record);
  }
}

NET_BUFFER *NetBufferRecordAllocate(UINT32 BlockOpNum, BOOLEAN Zero) {
  return static_cast<NET_BUFFER *>(NetRecordAllocate(&mNetBufferRecords, BlockOpNum <= NET_CACHED_VIEWS,
                                                     NetBufferRecordSize(BlockOpNum),
                                                     NetBufferRecordSize(NET_CACHED_VIEWS), Zero));
}

VOID NetBufferRecordFree(NET_BUFFER *Nbuf) {
  // With the signature gone, a stale pointer fails the signature ASSERTs in the functions below,
  // as long as the memory has not been reused.
  Nbuf->Signature = 0;
  // The class is derived from BlockOpNum, so that field must keep its allocation value for as long
  // as the record lives.
  NetRecordFree(&mNetBufferRecords, Nbuf->BlockOpNum <= NET_CACHED_VIEWS, Nbuf);
}

VOID NetVectorRecordFree(NET_DATA_VECTOR *Vector) {
  Vector->Signature = 0;
  NetRecordFree(&mNetVectorRecords, Vector->BlockCount <= NET_CACHED_VIEWS, Vector);
}

// A data block owned by a vector; Len may be 0 (one byte is allocated).
UINT8 *NetBlockAllocate(UINTN Len) {
  // The bounds are inclusive: 128 bytes come from the small list, 129 and 2048 from the large one,
  // and 2049 from the pool at exactly that size.
  if (Len > NET_CACHED_BLOCK) {
    return static_cast<UINT8 *>(
        NetRecordAllocate(&mNetLargeBlocks, Len <= NET_CACHED_LARGE_BLOCK, Len, NET_CACHED_LARGE_BLOCK, FALSE));
  }
  // Without zeroing, a small request does not use its Size argument: every length from 0 to 128
  // gets a block of the full 128 bytes.
  return static_cast<UINT8 *>(NetRecordAllocate(&mNetSmallBlocks, TRUE, Len == 0 ? 1 : Len, NET_CACHED_BLOCK, FALSE));
}

// Len is the length the vector records for the block: never more than was
// allocated, so a block recorded in a class was allocated at least as large
// as the class.
VOID NetBlockFree(UINT8 *Data, UINTN Len) {
  if (Len > NET_CACHED_BLOCK) {
    NetRecordFree(&mNetLargeBlocks, Len <= NET_CACHED_LARGE_BLOCK, Data);
  } else {
    NetRecordFree(&mNetSmallBlocks, TRUE, Data);
  }
}

// Frees a buffer record and its (unshared, callback-less) vector after a
// failed construction.
VOID NetBufferFreeRecords(NET_BUFFER *Nbuf) {
  // Reference counts and the release callback are bypassed, and block memory is not touched. A
  // caller that already holds a block has to free it separately.
  if (Nbuf->Vector != nullptr) {
    NetVectorRecordFree(Nbuf->Vector);
  }
  NetBufferRecordFree(Nbuf);
}

// Release callback of a fragment with its own head block: the fragment's
// vector holds one reference on the vector it views.
VOID EFIAPI NetBufferFreeSourceVector(VOID *Arg) { NetVectorRelease(static_cast<NET_DATA_VECTOR *>(Arg)); }

VOID NetBlockOpTrim(NET_BLOCK_VIEW *View, UINT32 Len, BOOLEAN FromHead) {
  // Trimming moves one pointer and leaves the bytes in place; they become head or tail room that
  // NetBufferAllocateSpace can claim again. The buffer's TotalSize is left to the caller.
  ASSERT(View->Size >= Len);
  View->Size -= Len;
  if (FromHead) {
    View->Head += Len;
  } else {
    View->Tail -= Len;
  }
}

// The view holding byte Offset (Offset < TotalSize) and the packet offset
// at which that view starts.
UINT32 NetBufferFindView(const NET_BUFFER *Nbuf, UINT32 Offset, UINT32 *Start) {
  // The running sum is 64 bits wide, so adding view sizes cannot wrap. With views of 0, 20 and 100
  // bytes, offset 19 gives view 1 starting at 0, and offset 20 gives view 2 starting at 20.
  UINT64 Cur = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    UINT32 Size = Nbuf->BlockOp[Index].Size;
    if (Size != 0 && Offset < Cur + Size) {
      *Start = UINT32(Cur);
      return Index;
    }
    Cur += Size;
  }
  // Not found is reported as an index one past the last view, and Start is then left unwritten.
  // Callers test for this before using either value.
  return Nbuf->BlockOpNum;
}

}  // namespace

NET_BUFFER *NetBufferAllocateRecords(UINT32 BlockCount, UINT32 BlockOpNum) {
  if (BlockOpNum == 0) {
    return nullptr;
  }
  NET_BUFFER *Nbuf = NetBufferRecordAllocate(BlockOpNum, TRUE);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  Nbuf->Signature = NET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  // The count is set before the vector is allocated because the failure path below frees the
  // record through NetBufferRecordFree, which reads it.
  Nbuf->BlockOpNum = BlockOpNum;
  InitializeListHead(&Nbuf->Link);
  // Vector stays null here. The caller must attach one and count its reference before the buffer
  // is released, as NetBufferFragment does, since NetVectorRelease expects a vector.
  if (BlockCount == 0) {
    return Nbuf;
  }
  auto *Vector = static_cast<NET_DATA_VECTOR *>(NetRecordAllocate(
      &mNetVectorRecords, BlockCount <= NET_CACHED_VIEWS, NetVectorRecordSize(BlockCount),
      NetVectorRecordSize(NET_CACHED_VIEWS), TRUE));
  if (Vector == nullptr) {
    NetBufferRecordFree(Nbuf);
    return nullptr;
  }
  Vector->Signature = NET_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->BlockCount = BlockCount;
  Nbuf->Vector = Vector;
  return Nbuf;
}

NET_BUFFER *NetBufferAllocate(UINT32 Len) {
  NET_BUFFER *Nbuf = NetBufferAllocateRecords(1, 1);
  if (Nbuf == nullptr) {
    return nullptr;
  }
  // A zero-length buffer still gets a (one-byte) block so that every view
  // points at real memory.
  UINT8 *Bulk = NetBlockAllocate(Len);
  if (Bulk == nullptr) {
    NetBufferFreeRecords(Nbuf);
    return nullptr;
  }
  // The requested length is recorded, not the class size, so tail room ends at Len even when the
  // block behind it is larger.
  Nbuf->Vector->Blocks[0].Len = Len;
  Nbuf->Vector->Blocks[0].Data = Bulk;
  Nbuf->Vector->Len = Len;
  NET_BLOCK_VIEW *View = &Nbuf->BlockOp[0];
  View->BlockHead = View->Head = View->Tail = Bulk;
  View->BlockTail = Bulk + Len;
  View->Size = 0;
  return Nbuf;
}

VOID NetVectorRelease(NET_DATA_VECTOR *Vector) {
  ASSERT(Vector != nullptr && Vector->Signature == NET_VECTOR_SIGNATURE);
  ASSERT(Vector->RefCnt > 0);
  if (--Vector->RefCnt > 0) {
    return;
  }
  // A callback means the blocks belong to someone else, except block 0 when VECTOR_OWNS_FIRST is
  // set. Without a callback all blocks were allocated here. The record itself is freed last
  // because Free and FreeArg are read from it.
  if (Vector->Free != nullptr) {
    if ((Vector->Flags & VECTOR_OWNS_FIRST) != 0 && Vector->Blocks[0].Data != nullptr) {
      NetBlockFree(Vector->Blocks[0].Data, Vector->Blocks[0].Len);
    }
    Vector->Free(Vector->FreeArg);
  } else {
    for (UINT32 Index = 0; Index < Vector->BlockCount; Index++) {
      // Blocks start out zeroed, so an entry that was not filled in has null data and is skipped.
      if (Vector->Blocks[Index].Data != nullptr) {
        NetBlockFree(Vector->Blocks[Index].Data, Vector->Blocks[Index].Len);
      }
    }
  }
  NetVectorRecordFree(Vector);
}

VOID NetBufferRelease(NET_BUFFER *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  ASSERT(Nbuf->RefCnt > 0);
  if (--Nbuf->RefCnt > 0) {
    return;
  }
  // A buffer record holds one vector reference however many references it has itself, so that one
  // is dropped only when the record goes. Clones and fragments hold their own.
  NetVectorRelease(Nbuf->Vector);
  NetBufferRecordFree(Nbuf);
}

VOID NetBufferReleaseKeepBlocks(NET_BUFFER *Nbuf) {
  ASSERT(Nbuf != nullptr && Nbuf->Signature == NET_BUF_SIGNATURE);
  ASSERT(Nbuf->RefCnt > 0);
  if (--Nbuf->RefCnt > 0) {
    return;
  }
  NET_DATA_VECTOR *Vector = Nbuf->Vector;
  ASSERT(Vector->RefCnt > 0);
  if (--Vector->RefCnt == 0) {
    // Only the flag decides here. A vector without VECTOR_OWNS_FIRST loses just its record, even
    // if its blocks were allocated by NetBufferAllocate, so the caller must have taken them over.
    // Since the callback is skipped, a fragment with its own head block also keeps its reference
    // on the source vector.
    if ((Vector->Flags & VECTOR_OWNS_FIRST) != 0 && Vector->Blocks[0].Data != nullptr) {
      NetBlockFree(Vector->Blocks[0].Data, Vector->Blocks[0].Len);
    }
    NetVectorRecordFree(Vector);
  }
  NetBufferRecordFree(Nbuf);
}

NET_BUFFER *NetBufferClone(NET_BUFFER *Nbuf) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  UINTN Size = NetBufferRecordSize(Nbuf->BlockOpNum);
  // No zeroing is needed, because the copy below overwrites the whole part in use, BlockOpNum
  // included.
  NET_BUFFER *Clone = NetBufferRecordAllocate(Nbuf->BlockOpNum, FALSE);
  if (Clone == nullptr) {
    return nullptr;
  }
  // Ip, the transport fields, the protocol area, the sizes and all views
  // come along; the identity of the record does not.
  CopyMem(Clone, Nbuf, Size);
  Clone->Signature = NET_BUF_SIGNATURE;
  Clone->RefCnt = 1;
  // The copied links would point into whatever list the source is on, so they are reset.
  InitializeListHead(&Clone->Link);
  // The clone has views of its own, so trimming or growing it does not move those of the source.
  // The bytes behind them are shared, which NetBufferIsShared detects through this count.
  Clone->Vector->RefCnt++;
  return Clone;
}

NET_BUFFER *NetBufferDuplicate(NET_BUFFER *Nbuf, NET_BUFFER *Target, UINT32 HeadSpace) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  UINT32 Total = Nbuf->TotalSize;
  BOOLEAN Allocated = FALSE;
  if (Target == nullptr) {
    // Written as a subtraction so that the sum passed to NetBufferAllocate cannot wrap.
    if (Total > MAX_UINT32 - HeadSpace) {
      return nullptr;
    }
    Target = NetBufferAllocate(Total + HeadSpace);
    if (Target == nullptr) {
      return nullptr;
    }
    Allocated = TRUE;
  } else if (Target->BlockOpNum != 1 || Target->TotalSize != 0 || Target->Vector->Free != nullptr ||
             NetViewTailRoom(&Target->BlockOp[0]) < UINT64(HeadSpace) + Total) {
    return nullptr;
  }
  CopyMem(Target->ProtocolArea, Nbuf->ProtocolArea, NET_PROTOCOL_AREA_SIZE);
  // NetBufferReserve gives no error, so the checks above have to guarantee the room. For 100 bytes
  // with HeadSpace 16, a new block has 116 bytes: Head and Tail move to 16, then the data takes
  // Tail to 116. Ip is not carried over, as it would point into the source's data.
  NetBufferReserve(Target, HeadSpace);
  if (Total != 0) {
    UINT8 *Dest = NetBufferAllocateSpace(Target, Total, FALSE);
    if (Dest == nullptr) {
      // A target supplied by the caller remains the caller's on failure; only one allocated here
      // is released.
      if (Allocated) {
        NetBufferRelease(Target);
      }
      return nullptr;
    }
    NetBufferCopyOut(Nbuf, 0, Total, Dest);
  }
  return Target;
}

UINT8 *NetBufferByteAt(NET_BUFFER *Nbuf, UINT32 Offset, UINT32 *Index) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Offset >= Nbuf->TotalSize) {
    return nullptr;
  }
  UINT32 Start = 0;
  UINT32 View = NetBufferFindView(Nbuf, Offset, &Start);
  if (View >= Nbuf->BlockOpNum) {
    return nullptr;
  }
  if (Index != nullptr) {
    *Index = View;
  }
  // The pointer is good only up to the Tail of this view. The next packet byte may lie in another
  // block, so a longer read needs NetBufferCopyOut or the view number from Index.
  return Nbuf->BlockOp[View].Head + (Offset - Start);
}

VOID NetBufferSetBlock(NET_BUFFER *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  if (Index >= Nbuf->BlockOpNum || Index >= Nbuf->Vector->BlockCount) {
    ASSERT(FALSE);
    return;
  }
  // An earlier Data pointer is overwritten without being freed, and neither TotalSize nor the
  // vector's Len is updated; both are left to the caller.
  Nbuf->Vector->Blocks[Index].Len = Len;
  Nbuf->Vector->Blocks[Index].Data = Data;
  NetBufferSetBlockOp(Nbuf, Data, Len, Index);
}

VOID NetBufferSetBlockOp(NET_BUFFER *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index) {
  if (Index >= Nbuf->BlockOpNum) {
    ASSERT(FALSE);
    return;
  }
  NET_BLOCK_VIEW *View = &Nbuf->BlockOp[Index];
  // The view's limits are the data itself, so it starts with no head or tail room. A fragment
  // therefore cannot grow over neighbouring packet bytes in the block it shares.
  View->BlockHead = View->Head = Data;
  View->BlockTail = View->Tail = Data + Len;
  View->Size = Len;
}

NET_BUFFER *NetBufferFragment(NET_BUFFER *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  // Len is compared with what remains after Offset, which avoids an Offset + Len that could wrap
  // in 32 bits.
  if (Len == 0 || Offset > Nbuf->TotalSize || Len > Nbuf->TotalSize - Offset) {
    return nullptr;
  }
  const UINT64 End = UINT64(Offset) + Len;

  // The first view holding data of the range, and how much of it is used.
  UINT32 Cur = 0;
  UINT32 First = NetBufferFindView(Nbuf, Offset, &Cur);
  if (First >= Nbuf->BlockOpNum) {
    return nullptr;
  }
  UINT32 FirstSkip = Offset - Cur;
  UINT32 FirstLen = Nbuf->BlockOp[First].Size - FirstSkip;
  UINT32 Last = First;
  UINT32 LastLen = 0;
  // With views of 20, 100 and 50 bytes, Offset 30 and Len 120, First is 1, FirstSkip 10 and
  // FirstLen 90. Walk starts at 120 and End is 150, so Last is 2 and LastLen is 30.
  if (Len > FirstLen) {
    UINT64 Walk = UINT64(Cur) + Nbuf->BlockOp[First].Size;
    for (Last = First + 1; Last < Nbuf->BlockOpNum; Last++) {
      if (End <= Walk + Nbuf->BlockOp[Last].Size) {
        break;
      }
      Walk += Nbuf->BlockOp[Last].Size;
    }
    if (Last >= Nbuf->BlockOpNum) {
      return nullptr;  // views disagree with TotalSize
    }
    LastLen = UINT32(End - Walk);
  } else {
    FirstLen = LastLen = Len;
  }

  UINT32 Views = Last - First + 1 + (HeadSpace != 0 ? 1 : 0);
  NET_BUFFER *Child;
  UINT32 Index = 0;
  if (HeadSpace != 0) {
    Child = NetBufferAllocateRecords(1, Views);
    if (Child == nullptr) {
      return nullptr;
    }
    UINT8 *FirstBlock = NetBlockAllocate(HeadSpace);
    if (FirstBlock == nullptr) {
      NetBufferFreeRecords(Child);
      return nullptr;
    }
    NET_DATA_VECTOR *Vector = Child->Vector;
    // The child's own vector covers only the head block. Its callback gives back the reference on
    // the source vector, and VECTOR_VIEWS_SOURCE lets NetBufferIsShared follow FreeArg to that
    // vector.
    Vector->Free = NetBufferFreeSourceVector;
    Vector->FreeArg = Nbuf->Vector;
    Vector->Flags = VECTOR_OWNS_FIRST | VECTOR_VIEWS_SOURCE;
    Vector->Len = HeadSpace;
    NetBufferSetBlock(Child, FirstBlock, HeadSpace, 0);
    // NetBufferSetBlock marked the block as all data. Moving Head to the end turns it into head
    // room for headers prepended later.
    Child->BlockOp[0].Head = Child->BlockOp[0].BlockTail;
    Child->BlockOp[0].Size = 0;
    Index = 1;
  } else {
    Child = NetBufferAllocateRecords(0, Views);
    if (Child == nullptr) {
      return nullptr;
    }
    Child->Vector = Nbuf->Vector;
  }
  // Taken after the last step that can fail, so no error path has to undo it. It is given back by
  // the child's release directly, or by the head block vector's callback.
  Nbuf->Vector->RefCnt++;

  Child->TotalSize = Len;
  NetBufferSetBlockOp(Child, Nbuf->BlockOp[First].Head + FirstSkip, FirstLen, Index++);
  for (UINT32 View = First + 1; View < Last; View++) {
    NetBufferSetBlockOp(Child, Nbuf->BlockOp[View].Head, Nbuf->BlockOp[View].Size, Index++);
  }
  if (Last != First) {
    NetBufferSetBlockOp(Child, Nbuf->BlockOp[Last].Head, LastLen, Index++);
  }
  CopyMem(Child->ProtocolArea, Nbuf->ProtocolArea, NET_PROTOCOL_AREA_SIZE);
  return Child;
}

NET_BUFFER *NetBufferFromExternal(NET_EXT_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
                                  NET_VECTOR_EXT_FREE ExtFree, VOID *Arg) {
  if (ExtFragment == nullptr || ExtNum == 0 || ExtFree == nullptr) {
    return nullptr;
  }
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < ExtNum; Index++) {
    if (ExtFragment[Index].Len != 0 && ExtFragment[Index].Data == nullptr) {
      return nullptr;
    }
    Total += ExtFragment[Index].Len;
  }
  // The vector's length (data and head room) must fit in 32 bits.
  if (Total + HeadSpace > MAX_UINT32) {
    return nullptr;
  }
  // Gathering is pointless when the header already lies in one piece, either because fragment 0
  // covers it or because there is only one fragment.
  if (ExtFragment[0].Len >= HeadLen || ExtNum == 1) {
    HeadLen = 0;
  }
  if (HeadLen > Total) {
    HeadLen = UINT32(Total);
  }

  UINT8 *FirstBlock = nullptr;
  if (HeadSpace != 0 || HeadLen != 0) {
    FirstBlock = NetBlockAllocate(UINTN(HeadSpace) + HeadLen);
    if (FirstBlock == nullptr) {
      return nullptr;
    }
  }

  // Gather the header. The caller's array is only read: the fragment that
  // was gathered in part is represented by Skip, the bytes it gave.
  UINT32 Index = 0;
  UINT32 Copied = 0;
  UINT32 Skip = 0;
  // With fragments of 8, 30 and 100 bytes and HeadLen 20, all 8 bytes of the first are copied,
  // then 12 of the second. Index stays 1 and Skip becomes 12, so the resulting views hold 20, 18
  // and 100 bytes.
  if (HeadLen != 0) {
    UINT8 *Header = FirstBlock + HeadSpace;
    while (Index < ExtNum) {
      UINT32 Wanted = HeadLen - Copied;
      const NET_EXT_FRAGMENT *Frag = &ExtFragment[Index];
      if (Wanted >= Frag->Len) {
        if (Frag->Len != 0) {
          CopyMem(Header + Copied, Frag->Data, Frag->Len);
        }
        Copied += Frag->Len;
        Index++;
        if (Copied == HeadLen) {
          break;
        }
      } else {
        CopyMem(Header + Copied, Frag->Data, Wanted);
        Copied += Wanted;
        Skip = Wanted;
        break;
      }
    }
  }

  UINT32 BlockCount = (FirstBlock != nullptr ? 1 : 0) + (ExtNum - Index);
  NET_BUFFER *Nbuf = NetBufferAllocateRecords(BlockCount, BlockCount);
  if (Nbuf == nullptr) {
    if (FirstBlock != nullptr) {
      NetBlockFree(FirstBlock, UINTN(HeadSpace) + HeadLen);
    }
    // ExtFree is not called on any null return, so the caller still owns its fragments then.
    return nullptr;
  }
  NET_DATA_VECTOR *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->FreeArg = Arg;
  Vector->Flags = FirstBlock != nullptr ? VECTOR_OWNS_FIRST : 0;

  UINT32 Block = 0;
  if (FirstBlock != nullptr) {
    NetBufferSetBlock(Nbuf, FirstBlock, HeadSpace + Copied, 0);
    // The block was set up as all data; Head now steps over the head room and Size drops to the
    // gathered bytes. When nothing was gathered, the view is empty and consists of head room only.
    Nbuf->BlockOp[0].Head += HeadSpace;
    Nbuf->BlockOp[0].Size = Copied;
    Block = 1;
  }
  for (; Index < ExtNum; Index++) {
    NetBufferSetBlock(Nbuf, ExtFragment[Index].Data + Skip, ExtFragment[Index].Len - Skip, Block++);
    // Only the first remaining fragment can have been gathered in part, so the later ones start at
    // their first byte.
    Skip = 0;
  }
  Nbuf->TotalSize = UINT32(Total);
  Vector->Len = UINT32(Total) + HeadSpace;
  return Nbuf;
}

EFI_STATUS NetBufferToExternal(NET_BUFFER *Nbuf, NET_EXT_FRAGMENT *Fragments, UINT32 *Count) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Count == nullptr || (Fragments == nullptr && *Count != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Written = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NET_BLOCK_VIEW *View = &Nbuf->BlockOp[Index];
    if (View->Size == 0) {
      continue;
    }
    // Entries written before the room ran out stay in the array, although Count is unchanged. The
    // entries point into the buffer and hold no reference, so the buffer must outlive their use.
    if (Written == *Count) {
      return EFI_BUFFER_TOO_SMALL;
    }
    Fragments[Written].Len = View->Size;
    Fragments[Written].Data = View->Head;
    Written++;
  }
  *Count = Written;
  return EFI_SUCCESS;
}

NET_BUFFER *NetBufferFromList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeaderLen, NET_VECTOR_EXT_FREE ExtFree,
                              VOID *Arg) {
  if (List == nullptr) {
    return nullptr;
  }
  UINT64 Views = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, List) {
    NET_BUFFER *Nbuf = RecordFromMember(Entry, &NET_BUFFER::Link);
    ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
    // Empty views are counted too, which makes this an upper bound for the array; the second pass
    // stores only views with data.
    Views += Nbuf->BlockOpNum;
  }
  if (Views == 0 || Views > MAX_UINT32) {
    return nullptr;
  }
  auto *Fragments = static_cast<NET_EXT_FRAGMENT *>(AllocatePool(UINTN(Views) * sizeof(NET_EXT_FRAGMENT)));
  if (Fragments == nullptr) {
    return nullptr;
  }
  UINT32 Filled = 0;
  LIST_FOR_EACH(Entry, List) {
    NET_BUFFER *Nbuf = RecordFromMember(Entry, &NET_BUFFER::Link);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
      if (Nbuf->BlockOp[Index].Size != 0) {
        Fragments[Filled].Len = Nbuf->BlockOp[Index].Size;
        Fragments[Filled].Data = Nbuf->BlockOp[Index].Head;
        Filled++;
      }
    }
  }
  NET_BUFFER *Result = nullptr;
  if (Filled != 0) {
    Result = NetBufferFromExternal(Fragments, Filled, HeadSpace, HeaderLen, ExtFree, Arg);
  }
  // The array is only needed during the call, as the new buffer keeps the pointers and lengths in
  // its own vector and views.
  FreePool(Fragments);
  return Result;
}

VOID NetBufferReserve(NET_BUFFER *Nbuf, UINT32 Len) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Nbuf->BlockOpNum != 1 || Nbuf->TotalSize != 0 || Nbuf->Vector->Free != nullptr || Nbuf->Vector->Len < Len ||
      NetViewTailRoom(&Nbuf->BlockOp[0]) < Len) {
    return;
  }
  // Head and Tail move together, so Size and TotalSize stay 0.
  Nbuf->BlockOp[0].Head += Len;
  Nbuf->BlockOp[0].Tail += Len;
}

UINT8 *NetBufferAllocateSpace(NET_BUFFER *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Len == 0 || Nbuf->TotalSize > MAX_UINT32 - Len) {
    return nullptr;
  }
  UINT32 Index = 0;
  NET_BLOCK_VIEW *View;
  if (FromHead) {
    if (Nbuf->TotalSize != 0) {
      NetBufferByteAt(Nbuf, 0, &Index);
      // For a fragment made with head room, the first byte is in view 1, which has no room, so the
      // empty view 0 before it is used. That view holds no data, so packet order is kept. Only
      // this one neighbour is tried, and the space returned is one contiguous piece.
      if (NetViewHeadRoom(&Nbuf->BlockOp[Index]) < Len && Index > 0) {
        Index--;
      }
    }
    View = &Nbuf->BlockOp[Index];
    if (NetViewHeadRoom(View) < Len) {
      return nullptr;
    }
    View->Head -= Len;
    View->Size += Len;
    Nbuf->TotalSize += Len;
    return View->Head;
  }
  if (Nbuf->TotalSize != 0) {
    // This mirrors the head case: the view holding the last byte is tried first, then the one
    // after it, which must be empty.
    NetBufferByteAt(Nbuf, Nbuf->TotalSize - 1, &Index);
    if (NetViewTailRoom(&Nbuf->BlockOp[Index]) < Len && Index < Nbuf->BlockOpNum - 1) {
      Index++;
    }
  }
  View = &Nbuf->BlockOp[Index];
  if (NetViewTailRoom(View) < Len) {
    return nullptr;
  }
  UINT8 *Space = View->Tail;
  View->Tail += Len;
  View->Size += Len;
  Nbuf->TotalSize += Len;
  return Space;
}

UINT32 NetBufferTrim(NET_BUFFER *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  Len = Min(Len, Nbuf->TotalSize);
  Nbuf->TotalSize -= Len;
  if (Len == 0) {
    return 0;
  }
  UINT32 Trimmed = 0;
  UINT32 Index = FromHead ? 0 : Nbuf->BlockOpNum - 1;
  // Index wraps past 0 going backwards, which also ends the walk.
  for (; Index < Nbuf->BlockOpNum; Index = FromHead ? Index + 1 : Index - 1) {
    NET_BLOCK_VIEW *View = &Nbuf->BlockOp[Index];
    if (View->Size == 0) {
      continue;
    }
    // With views of 20 and 100 bytes, trimming 30 from the head empties view 0 and takes 10 from
    // view 1. A length equal to the view's size ends the walk in the last step below.
    if (Len > View->Size) {
      Trimmed += View->Size;
      Len -= View->Size;
      NetBlockOpTrim(View, View->Size, FromHead);
      continue;
    }
    NetBlockOpTrim(View, Len, FromHead);
    Trimmed += Len;
    break;
  }
  return Trimmed;
}

UINT32 NetBufferCopyOut(NET_BUFFER *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Dest == nullptr || Len == 0 || Offset >= Nbuf->TotalSize) {
    return 0;
  }
  Len = Min(Len, Nbuf->TotalSize - Offset);
  UINT32 Start = 0;
  UINT32 Index = NetBufferFindView(Nbuf, Offset, &Start);
  if (Index >= Nbuf->BlockOpNum) {
    return 0;
  }
  const NET_BLOCK_VIEW *View = &Nbuf->BlockOp[Index];
  UINT32 Skip = Offset - Start;
  // Only the first view can start partway in; the following ones are copied from their Head. The
  // count returned is what was really copied.
  UINT32 Copied = Min(View->Size - Skip, Len);
  CopyMem(Dest, View->Head + Skip, Copied);
  for (Index++; Copied < Len && Index < Nbuf->BlockOpNum; Index++) {
    View = &Nbuf->BlockOp[Index];
    UINT32 Count = Min(View->Size, Len - Copied);
    CopyMem(Dest + Copied, View->Head, Count);
    Copied += Count;
  }
  return Copied;
}

VOID NetBufferCacheStart() {
  // A list added to this module needs a line here, in NetBufferCacheStop and in
  // NetBufferCacheFlush.
  NetFreeListStart(&mNetLargeBlocks);
  NetFreeListStart(&mNetBufferRecords);
  NetFreeListStart(&mNetVectorRecords);
  NetFreeListStart(&mNetSmallBlocks);
}

VOID NetBufferCacheStop() {
  NetFreeListStop(&mNetLargeBlocks);
  NetFreeListStop(&mNetBufferRecords);
  NetFreeListStop(&mNetVectorRecords);
  NetFreeListStop(&mNetSmallBlocks);
}

VOID NetBufferCacheFlush() {
  NetFreeListFlush(&mNetLargeBlocks);
  NetFreeListFlush(&mNetBufferRecords);
  NetFreeListFlush(&mNetVectorRecords);
  NetFreeListFlush(&mNetSmallBlocks);
}

// Packet buffers: reference-counted scatter-gather views (NET_BUFFER) over
// memory blocks held by a shared NET_DATA_VECTOR. Views can be cloned, cut
// into fragments, grown at either end, trimmed and copied out without
// copying the packet data. Memory handed in from outside (received frames,
// transmit fragment tables) is wrapped without copying; its owner learns
// through a release callback when the last view of it is gone.
//
// Every operation that takes a length or an offset refuses a request that
// lies outside the buffer (null, 0 or no change, as each function says), so
// that lengths taken from a received frame can be passed straight in.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"

struct EFI_IP4_HEADER;

inline constexpr UINT32 NET_BUF_SIGNATURE = SIGNATURE_32('n', 'b', 'u', 'f');
inline constexpr UINT32 NET_VECTOR_SIGNATURE = SIGNATURE_32('n', 'v', 'e', 'c');

// NET_DATA_VECTOR.Flags: block 0 was allocated here although Free is set.
inline constexpr UINT32 VECTOR_OWNS_FIRST = 0x01;
// NET_DATA_VECTOR.Flags: the other blocks are those of the vector in
// FreeArg (a fragment with its own head block), which may have holders.
inline constexpr UINT32 VECTOR_VIEWS_SOURCE = 0x02;

// Bytes of protocol-private data carried with each buffer.
inline constexpr UINTN NET_PROTOCOL_AREA_SIZE = 64;

// Called once with its argument when the last view of external memory goes.
using NET_VECTOR_EXT_FREE = VOID(EFIAPI *)(VOID *Arg);

struct NET_DATA_BLOCK {
  UINT32 Len;
  UINT8 *Data;
};

struct NET_DATA_VECTOR {
  UINT32 Signature;
  INTN RefCnt;
  NET_VECTOR_EXT_FREE Free;
  VOID *FreeArg;
  UINT32 Flags;
  UINT32 Len;  // bytes of all blocks, head room included
  UINT32 BlockCount;
  NET_DATA_BLOCK Blocks[1];  // BlockCount entries
};

// One view over one block: BlockHead <= Head <= Tail <= BlockTail.
struct NET_BLOCK_VIEW {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;  // Tail - Head
};

// A caller's fragment description; same layout as the fragment tables of
// the IPv4 and Managed Network protocols, which are passed as arrays of it.
struct NET_EXT_FRAGMENT {
  UINT32 Len;
  UINT8 *Data;
};
static_assert(sizeof(NET_EXT_FRAGMENT) == 16 && OFFSET_OF(NET_EXT_FRAGMENT, Data) == 8);

struct NET_BUFFER {
  UINT32 Signature;
  INTN RefCnt;
  LIST_ENTRY Link;  // free for the owner's lists
  union {
    UINT8 *RawData;
    EFI_IP4_HEADER *Ip4;
  } Ip;                    // the IPv4 header inside the data, set by the IPv4 layer
  UINT8 *TransportHead;    // reserved for upper layers
  UINT8 TransportSpare[8]; // reserved for upper layers
  UINT8 ProtocolArea[NET_PROTOCOL_AREA_SIZE];
  NET_DATA_VECTOR *Vector;
  UINT32 BlockOpNum;
  UINT32 TotalSize;
  NET_BLOCK_VIEW BlockOp[1];  // BlockOpNum entries
};

// Head room and tail room of a view.
inline UINTN NetViewHeadRoom(const NET_BLOCK_VIEW *View) { return UINTN(View->Head - View->BlockHead); }
inline UINTN NetViewTailRoom(const NET_BLOCK_VIEW *View) { return UINTN(View->BlockTail - View->Tail); }

// The buffer's data must not be changed in place when another holder sees
// it: another reference on the buffer or its vector, or on the vector whose
// data a fragment with its own head block views.
inline BOOLEAN NetBufferIsShared(const NET_BUFFER *Nbuf) {
  if (Nbuf->RefCnt > 1) {
    return TRUE;
  }
  for (const NET_DATA_VECTOR *Vector = Nbuf->Vector;;
       Vector = static_cast<const NET_DATA_VECTOR *>(Vector->FreeArg)) {
    if (Vector->RefCnt > 1) {
      return TRUE;
    }
    if ((Vector->Flags & VECTOR_VIEWS_SOURCE) == 0) {
      return FALSE;
    }
  }
}

// The protocol area seen as the holder's per-packet record.
template <typename T>
inline T *NetBufferProtocolArea(NET_BUFFER *Nbuf) {
  static_assert(sizeof(T) <= NET_PROTOCOL_AREA_SIZE, "per-packet record too large");
  return reinterpret_cast<T *>(Nbuf->ProtocolArea);
}

// A buffer record with BlockOpNum zeroed views and, when BlockCount is not
// 0, a zeroed vector with BlockCount blocks. Null when memory runs out or
// BlockOpNum is 0.
NET_BUFFER *NetBufferAllocateRecords(UINT32 BlockCount, UINT32 BlockOpNum);

// An empty buffer with one block of Len bytes, all of it tail room.
NET_BUFFER *NetBufferAllocate(UINT32 Len);

// Drops one reference; the last one frees the record and its vector
// reference.
VOID NetBufferRelease(NET_BUFFER *Nbuf);

// As NetBufferRelease, but when the vector goes with it only the block this
// library allocated is freed: the vector's release callback is not called
// and no other block is touched (their data now belongs to someone else).
VOID NetBufferReleaseKeepBlocks(NET_BUFFER *Nbuf);

// A new view of the same data, sharing the vector. Null on no memory.
NET_BUFFER *NetBufferClone(NET_BUFFER *Nbuf);

// A flat copy with HeadSpace bytes of head room, into Target when given
// (which must be a fresh single-view buffer with room for HeadSpace and all
// the data), else into a new buffer. Null on no memory or no room.
NET_BUFFER *NetBufferDuplicate(NET_BUFFER *Nbuf, NET_BUFFER *Target, UINT32 HeadSpace);

// The byte at Offset, or null when Offset is not inside the data. Index,
// when given, receives the number of the view that holds it.
UINT8 *NetBufferByteAt(NET_BUFFER *Nbuf, UINT32 Offset, UINT32 *Index);

// A view of Len bytes from Offset, sharing the data. With HeadSpace, the
// new buffer starts with an empty view of HeadSpace bytes of head room (so
// that headers can be prepended). Null when Len is 0, the range is not
// inside the data, or memory runs out.
NET_BUFFER *NetBufferFragment(NET_BUFFER *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);

// Wraps ExtNum caller fragments without copying, except that the first
// HeadLen bytes are gathered into one block (with HeadSpace bytes of head
// room before them) when fragment 0 is shorter. ExtFree(Arg) is called
// when the last view goes. The caller's array is left as it was. Null on
// no memory, on a missing array or callback, on a fragment without data,
// or when the lengths do not fit in 32 bits.
NET_BUFFER *NetBufferFromExternal(NET_EXT_FRAGMENT *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace, UINT32 HeadLen,
                                  NET_VECTOR_EXT_FREE ExtFree, VOID *Arg);

// Writes (Size, Head) of every non-empty view into Fragments; *Count gives
// the room and receives the number written. EFI_BUFFER_TOO_SMALL, with
// *Count unchanged, when the room is short.
EFI_STATUS NetBufferToExternal(NET_BUFFER *Nbuf, NET_EXT_FRAGMENT *Fragments, UINT32 *Count);

// One buffer over the data of all buffers on List (linked through Link), as
// NetBufferFromExternal. It takes no reference on them: ExtFree(Arg) must
// keep them alive and release them. Null when the list holds no data.
NET_BUFFER *NetBufferFromList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeaderLen, NET_VECTOR_EXT_FREE ExtFree,
                              VOID *Arg);

// Turns Len bytes of tail room of a fresh, empty, single-view buffer that
// owns its block into head room. Does nothing when the buffer is not such a
// buffer or has fewer than Len bytes of tail room.
VOID NetBufferReserve(NET_BUFFER *Nbuf, UINT32 Len);

// Grows the data by Len bytes at the head (FromHead) or at the tail and
// returns the new space, or null (and no change) when the room is short or
// Len is 0.
UINT8 *NetBufferAllocateSpace(NET_BUFFER *Nbuf, UINT32 Len, BOOLEAN FromHead);

// Removes up to Len bytes from the head or the tail; returns the count.
UINT32 NetBufferTrim(NET_BUFFER *Nbuf, UINT32 Len, BOOLEAN FromHead);

// Copies up to Len bytes from Offset into Dest; returns the count (0 when
// Offset is at or past the end).
UINT32 NetBufferCopyOut(NET_BUFFER *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest);

// Internal steps, offered for the IPv4 layer and tests.
VOID NetVectorRelease(NET_DATA_VECTOR *Vector);
VOID NetBufferSetBlock(NET_BUFFER *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index);
VOID NetBufferSetBlockOp(NET_BUFFER *Nbuf, UINT8 *Data, UINT32 Len, UINT32 Index);

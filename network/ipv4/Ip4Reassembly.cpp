// Fragment reassembly (RFC 791 3.2, RFC 815): fragments are collected per
// datagram until every byte is there, then wrapped without a copy into one
// buffer that carries the first fragment's header.
//
// Every fragment is outside input, and reassembly is where a sender can
// make a host hold memory for a long time with little traffic. The table
// is therefore bounded three ways (numbers and reasons in Ip4Settings.h):
//
// - Bytes. Each entry and each piece is charged what it keeps alive (the
//   whole frame, not just the payload). A fragment that would take the
//   table past its budget first evicts other entries, the one that has
//   gone longest without gaining a byte first. A datagram that is arriving
//   grows with every fragment and stays at the back; entries that never
//   complete (a flood of first fragments, a spoofed piece, a datagram that
//   lost a fragment) drift to the front and go first.
// - Pieces. A datagram of more than IP4_REASSEMBLY_MAX_PIECES pieces is
//   dropped whole, so that no insertion walks a long list.
// - Time. An entry lives IP4_REASSEMBLY_LIFETIME ticks from its first
//   fragment, whatever arrives later (RFC 1122 3.3.2), unless its sender
//   moves on: once the same source has completed IP4_REASSEMBLY_MAX_DISORDER
//   datagrams since the entry last grew, the next fragment for it finds a
//   remnant of an earlier datagram and starts afresh.
//
// Overlap policy. Fragments of one datagram may overlap when a sender
// retransmits or refragments; every copy of a byte is then the same, and
// the overlap is trimmed so that every byte is held once (a fragment that
// adds nothing is a duplicate). Overlapping pieces that carry different
// bytes are never merged: either they come from two datagrams that share
// an identification (the ID-reuse hazard of RFC 4963), or someone is
// trying to slip a different datagram past a filter (RFC 1858, RFC 3128).
// Trimming them would deliver a mixture, so the whole datagram is dropped
// instead, as is one whose fragments disagree on where it ends. Both free
// the entry at once, so the sender's next datagram with that
// identification starts afresh.
#include "network/ipv4/Ip4Reassembly.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Input.h"

// A 32-bit finaliser: every input bit reaches every output bit.
static UINT32 Ip4ReassemblyMix(UINT32 Value) {
  Value ^= Value >> 16;
  Value *= 0x85EBCA6B;
  Value ^= Value >> 13;
  Value *= 0xC2B2AE35;
  Value ^= Value >> 16;
  return Value;
}

// Multiplicative hashing: the key enters before the last multiplication,
// so which identities share a bucket changes with the key, and the top
// bits, which depend on every input bit, pick the bucket.
UINT32 Ip4ReassemblyHash(const IP4_REASSEMBLY_TABLE *Table, UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  UINT32 Hash = (Src * 0x9E3779B1u) ^ Dst ^ Table->HashKey ^ ((UINT32(Id) << 16) | (UINT32(Protocol) << 8));
  Hash *= 0x85EBCA6Bu;
  Hash ^= Hash >> 16;
  Hash *= 0xC2B2AE35u;
  return Hash >> (32 - IP4_REASSEMBLY_HASH_BITS);
}

VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table, IP4_STATS *Stats) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    InitializeListHead(&Bucket);
  }
  InitializeListHead(&Table->ByGrowth);
  Table->BytesCharged = 0;
  Table->EntryCount = 0;
  Table->Stats = Stats;
  // The key keeps a sender from choosing identities that share a bucket.
  // The monotonic count differs from boot to boot; the table's address
  // differs between services.
  UINT64 Count = 0;
  if (EFI_ERROR(gBS->GetNextMonotonicCount(&Count))) {
    Count = 0;
  }
  UINT64 Where = UINT64(reinterpret_cast<UINTN>(Table));
  Table->HashKey = Ip4ReassemblyMix(UINT32(Count) ^ UINT32(Count >> 32) ^ UINT32(Where) ^ UINT32(Where >> 32));
}

// What a piece keeps alive: its whole frame and the records around it.
static UINTN Ip4PieceCharge(const NET_BUFFER *Piece) {
  return IP4_REASSEMBLY_PIECE_OVERHEAD + Piece->Vector->Len;
}

static VOID Ip4ReassemblyEntryFree(IP4_REASSEMBLY_ENTRY *Entry) {
  while (!IsListEmpty(&Entry->Pieces)) {
    NET_BUFFER *Piece = RecordFromMember(Entry->Pieces.ForwardLink, &NET_BUFFER::Link);
    RemoveEntryList(&Piece->Link);
    NetBufferRelease(Piece);
  }
  FreePool(Entry);
}

// Release callback of a reassembled datagram: its fragments go with it.
static VOID EFIAPI Ip4OnFreeFragments(VOID *Arg) { Ip4ReassemblyEntryFree(static_cast<IP4_REASSEMBLY_ENTRY *>(Arg)); }

// Takes an entry out of the table (its memory is no longer charged).
static VOID Ip4ReassemblyUnlink(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  RemoveEntryList(&Entry->GrowthLink);
  Table->BytesCharged -= Entry->Charge;
  Table->EntryCount--;
}

// Gives a datagram up with everything it holds.
static VOID Ip4ReassemblyDrop(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY_ENTRY *Entry, IP4_DROP_REASON Reason) {
  Ip4ReassemblyUnlink(Table, Entry);
  Ip4ReassemblyEntryFree(Entry);
  Ip4CountDrop(Table->Stats, Reason);
}

// The packet of a fragment that is not kept.
static NET_BUFFER *Ip4FragmentDrop(IP4_REASSEMBLY_TABLE *Table, NET_BUFFER *Packet, IP4_DROP_REASON Reason) {
  NetBufferRelease(Packet);
  Ip4CountDrop(Table->Stats, Reason);
  return nullptr;
}

VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table) {
  if (Table->ByGrowth.ForwardLink == nullptr) {
    return;  // a zero-filled table that was never initialised
  }
  while (!IsListEmpty(&Table->ByGrowth)) {
    IP4_REASSEMBLY_ENTRY *Entry = RecordFromMember(Table->ByGrowth.ForwardLink, &IP4_REASSEMBLY_ENTRY::GrowthLink);
    Ip4ReassemblyUnlink(Table, Entry);
    Ip4ReassemblyEntryFree(Entry);
  }
}

// Evicts entries other than Keep, longest without growth first, until Need
// more bytes fit the budget. FALSE when they cannot be made to fit.
static BOOLEAN Ip4ReassemblyMakeRoom(IP4_REASSEMBLY_TABLE *Table, UINTN Need, IP4_REASSEMBLY_ENTRY *Keep) {
  LIST_ENTRY *Node = Table->ByGrowth.ForwardLink;
  while (Table->BytesCharged + Need > IP4_REASSEMBLY_BUDGET) {
    if (Node == &Table->ByGrowth) {
      return FALSE;
    }
    IP4_REASSEMBLY_ENTRY *Oldest = RecordFromMember(Node, &IP4_REASSEMBLY_ENTRY::GrowthLink);
    Node = Node->ForwardLink;
    if (Oldest != Keep) {
      Ip4ReassemblyDrop(Table, Oldest, Ip4DropReassemblyEvicted);
    }
  }
  return TRUE;
}

static IP4_REASSEMBLY_ENTRY *Ip4ReassemblyFind(LIST_ENTRY *Bucket, const IP4_HEAD *Head) {
  LIST_ENTRY *Node;
  LIST_FOR_EACH(Node, Bucket) {
    IP4_REASSEMBLY_ENTRY *Entry = RecordFromMember(Node, &IP4_REASSEMBLY_ENTRY::Link);
    if (Entry->Destination == Head->DestinationAddress && Entry->Source == Head->SourceAddress &&
        Entry->Identification == Head->Identification && Entry->Protocol == Head->Protocol) {
      return Entry;
    }
  }
  return nullptr;
}

static IP4_REASSEMBLY_ENTRY *Ip4ReassemblyCreate(IP4_REASSEMBLY_TABLE *Table, LIST_ENTRY *Bucket, const IP4_HEAD *Head);

// The count of datagrams a source has completed (its counter slot).
static UINT32 *Ip4SourceCompleted(IP4_REASSEMBLY_TABLE *Table, UINT32 Source) {
  static_assert(IP4_REASSEMBLY_SOURCE_SLOTS == 256);
  return &Table->SourceCompleted[((Source ^ Table->HashKey) * 0x9E3779B1u) >> 24];
}

// Gives up a datagram whose pieces a new fragment disagrees with and makes
// a fresh entry for that fragment. Dropping only the held pieces, and not
// the fragment, matters when a sender reuses an identification: the pieces
// left from its earlier datagram go, and its new datagram, whose fragments
// follow, completes instead of meeting the same remnant again.
static IP4_REASSEMBLY_ENTRY *Ip4ReassemblyRestart(IP4_REASSEMBLY_TABLE *Table, LIST_ENTRY *Bucket,
                                                  IP4_REASSEMBLY_ENTRY *Entry, const IP4_HEAD *Head,
                                                  IP4_DROP_REASON Reason) {
  Ip4ReassemblyDrop(Table, Entry, Reason);
  return Ip4ReassemblyCreate(Table, Bucket, Head);
}

static IP4_REASSEMBLY_ENTRY *Ip4ReassemblyCreate(IP4_REASSEMBLY_TABLE *Table, LIST_ENTRY *Bucket, const IP4_HEAD *Head) {
  if (!Ip4ReassemblyMakeRoom(Table, sizeof(IP4_REASSEMBLY_ENTRY), nullptr)) {
    return nullptr;
  }
  IP4_REASSEMBLY_ENTRY *Entry = AllocateZeroRecord<IP4_REASSEMBLY_ENTRY>();
  if (Entry == nullptr) {
    return nullptr;
  }
  Entry->Destination = Head->DestinationAddress;
  Entry->Source = Head->SourceAddress;
  Entry->Identification = Head->Identification;
  Entry->Protocol = Head->Protocol;
  InitializeListHead(&Entry->Pieces);
  Entry->Charge = sizeof(IP4_REASSEMBLY_ENTRY);
  Entry->Lifetime = IP4_REASSEMBLY_LIFETIME;
  Entry->SourceMark = *Ip4SourceCompleted(Table, Head->SourceAddress);
  InsertHeadList(Bucket, &Entry->Link);
  InsertTailList(&Table->ByGrowth, &Entry->GrowthLink);
  Table->BytesCharged += Entry->Charge;
  Table->EntryCount++;
  return Entry;
}

// Trims a fragment to [Start, End); it overlaps that range.
static VOID Ip4ClipPiece(NET_BUFFER *Piece, INTN Start, INTN End) {
  IP4_PACKET_INFO *Info = Ip4PacketInfo(Piece);
  ASSERT(Info->Start + Info->Length == Info->End);
  if (Info->Start < Start) {
    UINT32 Len = UINT32(Start - Info->Start);
    NetBufferTrim(Piece, Len, TRUE);
    Info->Start = Start;
    Info->Length -= Len;
  }
  if (End < Info->End) {
    UINT32 Len = UINT32(Info->End - End);
    NetBufferTrim(Piece, Len, FALSE);
    Info->End = End;
    Info->Length -= Len;
  }
}

// Whether two pieces carry the same bytes where they overlap.
static BOOLEAN Ip4PiecesAgree(NET_BUFFER *A, NET_BUFFER *B) {
  IP4_PACKET_INFO *InfoA = Ip4PacketInfo(A);
  IP4_PACKET_INFO *InfoB = Ip4PacketInfo(B);
  INTN From = Max(InfoA->Start, InfoB->Start);
  INTN To = Min(InfoA->End, InfoB->End);
  UINT8 BytesA[64];
  UINT8 BytesB[64];
  for (INTN At = From; At < To;) {
    UINT32 Len = UINT32(Min<INTN>(To - At, sizeof(BytesA)));
    if (NetBufferCopyOut(A, UINT32(At - InfoA->Start), Len, BytesA) != Len ||
        NetBufferCopyOut(B, UINT32(At - InfoB->Start), Len, BytesB) != Len || CompareMem(BytesA, BytesB, Len) != 0) {
      return FALSE;
    }
    At += Len;
  }
  return TRUE;
}

// The end of the data held (pieces are sorted and do not overlap).
static INTN Ip4HeldEnd(IP4_REASSEMBLY_ENTRY *Entry) {
  return IsListEmpty(&Entry->Pieces) ? 0 : Ip4PacketInfo(RecordFromMember(Entry->Pieces.BackLink, &NET_BUFFER::Link))->End;
}

// Whether a fragment agrees with what the entry knows of the datagram's
// end: the last fragment fixes it (RFC 791 3.2), so a second, different
// end, or data past it, means the pieces are not of one datagram.
static BOOLEAN Ip4EndsAgree(IP4_REASSEMBLY_ENTRY *Entry, const IP4_PACKET_INFO *This, BOOLEAN Last) {
  if (Last) {
    return (Entry->DatagramLength == 0 || Entry->DatagramLength == This->End) && Ip4HeldEnd(Entry) <= This->End;
  }
  return Entry->DatagramLength == 0 || This->End <= Entry->DatagramLength;
}

// Hands the datagram out once every byte is held; null while it is not.
static NET_BUFFER *Ip4ReassemblyComplete(IP4_REASSEMBLY_TABLE *Table, IP4_REASSEMBLY_ENTRY *Entry) {
  // Every byte is held once and nothing lies past DatagramLength, so
  // BytesHeld reaching DatagramLength means there is no hole.
  if (Entry->DatagramLength == 0 || Entry->BytesHeld < Entry->DatagramLength) {
    return nullptr;
  }
  if (Entry->Head == nullptr || Ip4HeldEnd(Entry) != Entry->DatagramLength ||
      Entry->DatagramLength > IP4_MAX_PACKET_SIZE) {
    Ip4ReassemblyDrop(Table, Entry, Ip4DropReassemblyBadLength);
    return nullptr;
  }
  Ip4ReassemblyUnlink(Table, Entry);
  NET_BUFFER *Datagram = NetBufferFromList(&Entry->Pieces, 0, 0, Ip4OnFreeFragments, Entry);
  if (Datagram == nullptr) {
    Ip4ReassemblyEntryFree(Entry);
    Ip4CountDrop(Table->Stats, Ip4DropNoMemory);
    return nullptr;
  }
  Ip4SetPacketHead(Datagram, Entry->Head);
  CopyMem(Ip4PacketInfo(Datagram), Entry->Info, sizeof(IP4_PACKET_INFO));
  Table->Stats->DatagramsReassembled++;
  (*Ip4SourceCompleted(Table, Entry->Source))++;
  return Datagram;
}

NET_BUFFER *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_BUFFER *Packet) {
  IP4_HEAD *Head = Ip4PacketHead(Packet);
  IP4_PACKET_INFO *This = Ip4PacketInfo(Packet);
  BOOLEAN Last = Ip4IsLastFragment(Head->Fragmentation);
  Table->Stats->FragmentsReceived++;

  LIST_ENTRY *Bucket = &Table->Bucket[Ip4ReassemblyHash(Table, Head->DestinationAddress, Head->SourceAddress,
                                                        Head->Identification, Head->Protocol)];
  UINT32 *Completed = Ip4SourceCompleted(Table, Head->SourceAddress);
  IP4_REASSEMBLY_ENTRY *Entry = Ip4ReassemblyFind(Bucket, Head);
  if (Entry != nullptr && *Completed - Entry->SourceMark > IP4_REASSEMBLY_MAX_DISORDER) {
    // Its sender has moved on: what is held belongs to an earlier datagram.
    Entry = Ip4ReassemblyRestart(Table, Bucket, Entry, Head, Ip4DropReassemblyStale);
  } else if (Entry == nullptr) {
    Entry = Ip4ReassemblyCreate(Table, Bucket, Head);
  }
  if (Entry == nullptr) {
    return Ip4FragmentDrop(Table, Packet, Ip4DropNoMemory);
  }

  if (This->Length == 0) {
    // Only a last fragment may be empty (the receive checks drop the
    // others): it says where the datagram ends and holds nothing.
    if (!Ip4EndsAgree(Entry, This, Last)) {
      Entry = Ip4ReassemblyRestart(Table, Bucket, Entry, Head, Ip4DropReassemblyBadLength);
      if (Entry == nullptr) {
        return Ip4FragmentDrop(Table, Packet, Ip4DropNoMemory);
      }
    }
    BOOLEAN Known = Entry->DatagramLength != 0;
    Entry->DatagramLength = This->End;
    NetBufferRelease(Packet);
    if (Known) {
      Ip4CountDrop(Table->Stats, Ip4DropFragmentDuplicate);
      return nullptr;
    }
    return Ip4ReassemblyComplete(Table, Entry);
  }

  // The insertion point: the first piece that starts after this one. The
  // search runs from the back, where fragments that arrive in order (as
  // nearly all do) belong, so that taking them costs the same for the
  // first piece and the hundredth.
  LIST_ENTRY *Cur = &Entry->Pieces;
  while (Cur->BackLink != &Entry->Pieces &&
         Ip4PacketInfo(RecordFromMember(Cur->BackLink, &NET_BUFFER::Link))->Start > This->Start) {
    Cur = Cur->BackLink;
  }
  // The fragment must agree with what is held: on the datagram's end, and
  // on the bytes of every piece it overlaps (the previous one when that
  // reaches past this one's start, and those after it that start before
  // this one's end). Where it does not, the held pieces go and the
  // fragment starts the datagram afresh.
  IP4_DROP_REASON Disagreement = Ip4EndsAgree(Entry, This, Last) ? Ip4DropReasonCount : Ip4DropReassemblyBadLength;
  if (Disagreement == Ip4DropReasonCount) {
    LIST_ENTRY *First = Cur;
    if (Cur->BackLink != &Entry->Pieces &&
        Ip4PacketInfo(RecordFromMember(Cur->BackLink, &NET_BUFFER::Link))->End > This->Start) {
      First = Cur->BackLink;
    }
    for (LIST_ENTRY *Node = First; Node != &Entry->Pieces; Node = Node->ForwardLink) {
      NET_BUFFER *Piece = RecordFromMember(Node, &NET_BUFFER::Link);
      if (Ip4PacketInfo(Piece)->Start >= This->End) {
        break;
      }
      if (!Ip4PiecesAgree(Piece, Packet)) {
        Disagreement = Ip4DropReassemblyConflict;
        break;
      }
    }
  }
  if (Disagreement != Ip4DropReasonCount) {
    Entry = Ip4ReassemblyRestart(Table, Bucket, Entry, Head, Disagreement);
    if (Entry == nullptr) {
      return Ip4FragmentDrop(Table, Packet, Ip4DropNoMemory);
    }
    Cur = &Entry->Pieces;
  }

  // Overlap with the previous piece: keep only what lies past its end.
  if (Cur->BackLink != &Entry->Pieces) {
    IP4_PACKET_INFO *Prev = Ip4PacketInfo(RecordFromMember(Cur->BackLink, &NET_BUFFER::Link));
    if (This->Start < Prev->End) {
      if (This->End <= Prev->End) {
        return Ip4FragmentDrop(Table, Packet, Ip4DropFragmentDuplicate);
      }
      Ip4ClipPiece(Packet, Prev->End, This->End);
    }
  }
  // Overlap with the following pieces: a piece this one covers goes, and
  // this one is clipped to end where the first one it does not cover
  // begins. One starting where this one does and reaching further holds
  // all of this one already.
  INTN HeldBefore = Entry->BytesHeld;
  LIST_ENTRY *Next = Cur;
  while (Next != &Entry->Pieces) {
    NET_BUFFER *Piece = RecordFromMember(Next, &NET_BUFFER::Link);
    IP4_PACKET_INFO *Node = Ip4PacketInfo(Piece);
    if (Node->Start >= This->End) {
      break;
    }
    if (Node->End <= This->End) {
      Next = RemoveEntryList(Next);
      Entry->BytesHeld -= Node->Length;
      Entry->Charge -= Ip4PieceCharge(Piece);
      Table->BytesCharged -= Ip4PieceCharge(Piece);
      Entry->PieceCount--;
      NetBufferRelease(Piece);
      continue;
    }
    if (This->Start == Node->Start) {
      return Ip4FragmentDrop(Table, Packet, Ip4DropFragmentDuplicate);
    }
    Ip4ClipPiece(Packet, This->Start, Node->Start);
    break;
  }

  if (Entry->PieceCount >= IP4_REASSEMBLY_MAX_PIECES) {
    Ip4ReassemblyDrop(Table, Entry, Ip4DropReassemblyTooManyPieces);
    NetBufferRelease(Packet);
    return nullptr;
  }
  UINTN Charge = Ip4PieceCharge(Packet);
  if (!Ip4ReassemblyMakeRoom(Table, Charge, Entry)) {
    // Only this datagram is left and it cannot grow: it cannot complete.
    Ip4ReassemblyDrop(Table, Entry, Ip4DropReassemblyEvicted);
    NetBufferRelease(Packet);
    return nullptr;
  }
  InsertTailList(Next, &Packet->Link);  // just in front of Next
  Entry->PieceCount++;
  Entry->Charge += Charge;
  Table->BytesCharged += Charge;
  Entry->BytesHeld += This->Length;
  if (Entry->BytesHeld > HeldBefore) {
    Entry->SourceMark = *Completed;
    if (Table->ByGrowth.BackLink != &Entry->GrowthLink) {
      RemoveEntryList(&Entry->GrowthLink);
      InsertTailList(&Table->ByGrowth, &Entry->GrowthLink);
    }
  }

  if (This->Start == 0) {
    Entry->Head = Head;
    Entry->Info = This;
  }
  if (Last) {
    Entry->DatagramLength = This->End;
  }
  return Ip4ReassemblyComplete(Table, Entry);
}

VOID Ip4ReassemblyTick(IP4_REASSEMBLY_TABLE *Table) {
  LIST_ENTRY *Node;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Node, Next, &Table->ByGrowth) {
    IP4_REASSEMBLY_ENTRY *Entry = RecordFromMember(Node, &IP4_REASSEMBLY_ENTRY::GrowthLink);
    if (Entry->Lifetime > 0 && --Entry->Lifetime == 0) {
      Ip4ReassemblyDrop(Table, Entry, Ip4DropReassemblyTimeout);
    }
  }
}

// Fragment reassembly: fragments are collected per datagram until every
// byte is there, then wrapped without a copy into one buffer that carries
// the first fragment's header.
#include "network/ipv4/Ip4Reassembly.h"

#include "lib/base/Alloc.h"
#include "lib/base/List.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Input.h"

VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    InitializeListHead(&Bucket);
  }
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

VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    if (Bucket.ForwardLink == nullptr) {
      continue;  // a zero-filled table that was never initialised
    }
    while (!IsListEmpty(&Bucket)) {
      IP4_REASSEMBLY_ENTRY *Entry = RecordFromMember(Bucket.ForwardLink, &IP4_REASSEMBLY_ENTRY::Link);
      RemoveEntryList(&Entry->Link);
      Ip4ReassemblyEntryFree(Entry);
    }
  }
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

NET_BUFFER *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_BUFFER *Packet) {
  IP4_HEAD *Head = Ip4PacketHead(Packet);
  IP4_PACKET_INFO *This = Ip4PacketInfo(Packet);
  LIST_ENTRY *Bucket = &Table->Bucket[Ip4ReassemblyHash(Head->DestinationAddress, Head->SourceAddress,
                                                        Head->Identification, Head->Protocol)];

  IP4_REASSEMBLY_ENTRY *Assemble = nullptr;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, Bucket) {
    IP4_REASSEMBLY_ENTRY *Candidate = RecordFromMember(Entry, &IP4_REASSEMBLY_ENTRY::Link);
    if (Candidate->Destination == Head->DestinationAddress && Candidate->Source == Head->SourceAddress &&
        Candidate->Identification == Head->Identification && Candidate->Protocol == Head->Protocol) {
      Assemble = Candidate;
      break;
    }
  }
  if (Assemble == nullptr) {
    Assemble = static_cast<IP4_REASSEMBLY_ENTRY *>(AllocatePool(sizeof(IP4_REASSEMBLY_ENTRY)));
    if (Assemble == nullptr) {
      NetBufferRelease(Packet);
      return nullptr;
    }
    InitializeListHead(&Assemble->Link);
    Assemble->Destination = Head->DestinationAddress;
    Assemble->Source = Head->SourceAddress;
    Assemble->Identification = Head->Identification;
    Assemble->Protocol = Head->Protocol;
    Assemble->DatagramLength = 0;
    Assemble->BytesHeld = 0;
    InitializeListHead(&Assemble->Pieces);
    Assemble->Head = nullptr;
    Assemble->Info = nullptr;
    Assemble->Lifetime = IP4_FRAGMENT_LIFE;
    InsertHeadList(Bucket, &Assemble->Link);
  }

  // The insertion point: the first piece that starts after this one.
  LIST_ENTRY *Cur;
  LIST_FOR_EACH(Cur, &Assemble->Pieces) {
    if (Ip4PacketInfo(RecordFromMember(Cur, &NET_BUFFER::Link))->Start > This->Start) {
      break;
    }
  }

  // Overlap with the previous piece: keep only what lies past its end.
  if (Cur->BackLink != &Assemble->Pieces) {
    IP4_PACKET_INFO *Prev = Ip4PacketInfo(RecordFromMember(Cur->BackLink, &NET_BUFFER::Link));
    if (This->Start < Prev->End) {
      if (This->End <= Prev->End) {
        NetBufferRelease(Packet);
        return nullptr;
      }
      Ip4ClipPiece(Packet, Prev->End, This->End);
    }
  }

  InsertTailList(Cur, &Packet->Link);  // just in front of Cur

  // Overlap with the following pieces: drop those covered, clip this one
  // to end where the first one it does not cover begins.
  while (Cur != &Assemble->Pieces) {
    NET_BUFFER *Piece = RecordFromMember(Cur, &NET_BUFFER::Link);
    IP4_PACKET_INFO *Node = Ip4PacketInfo(Piece);
    if (Node->End <= This->End) {
      Cur = RemoveEntryList(Cur);
      Assemble->BytesHeld -= Node->Length;
      NetBufferRelease(Piece);
      continue;
    }
    if (Node->Start < This->End) {
      if (This->Start == Node->Start) {
        RemoveEntryList(&Packet->Link);
        NetBufferRelease(Packet);
        return nullptr;
      }
      Ip4ClipPiece(Packet, This->Start, Node->Start);
    }
    break;
  }

  Assemble->BytesHeld += This->Length;

  if (This->Start == 0) {
    Assemble->Head = Head;
    Assemble->Info = This;
  }
  if (Ip4IsLastFragment(Head->Fragmentation) && Assemble->DatagramLength == 0) {
    Assemble->DatagramLength = This->End;
  }
  if (Assemble->DatagramLength == 0 || Assemble->BytesHeld < Assemble->DatagramLength) {
    return nullptr;
  }

  // Every byte is held once, so BytesHeld covering DatagramLength with the
  // last piece ending exactly there means there is no hole. Anything else
  // (a last fragment shorter than data held, two different ends) is
  // malformed.
  RemoveEntryList(&Assemble->Link);
  NET_BUFFER *Last = RecordFromMember(Assemble->Pieces.BackLink, &NET_BUFFER::Link);
  if (Ip4PacketInfo(Last)->End != Assemble->DatagramLength || Assemble->Head == nullptr ||
      Assemble->DatagramLength > IP4_MAX_PACKET_SIZE) {
    Ip4ReassemblyEntryFree(Assemble);
    return nullptr;
  }

  NET_BUFFER *Datagram = NetBufferFromList(&Assemble->Pieces, 0, 0, Ip4OnFreeFragments, Assemble);
  if (Datagram == nullptr) {
    Ip4ReassemblyEntryFree(Assemble);
    return nullptr;
  }
  Ip4SetPacketHead(Datagram, Assemble->Head);
  CopyMem(Ip4PacketInfo(Datagram), Assemble->Info, sizeof(IP4_PACKET_INFO));
  return Datagram;
}

VOID Ip4ReassemblyTick(IP4_REASSEMBLY_TABLE *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Entry, Next, &Bucket) {
      IP4_REASSEMBLY_ENTRY *Assemble = RecordFromMember(Entry, &IP4_REASSEMBLY_ENTRY::Link);
      if (Assemble->Lifetime > 0 && --Assemble->Lifetime == 0) {
        RemoveEntryList(Entry);
        Ip4ReassemblyEntryFree(Assemble);
      }
    }
  }
}


// Fragment reassembly: the per-service table of datagrams being collected,
// bounded in bytes, in pieces per datagram and in time.
#pragma once
#include "network/ipv4/Ip4Common.h"
#include "network/ipv4/Ip4Stats.h"
#include "network/lib/NetBuffer.h"

struct IP4_REASSEMBLY_TABLE {
  LIST_ENTRY Bucket[IP4_REASSEMBLY_BUCKETS];
  // Every entry, the one that has gone longest without growing first:
  // eviction takes from the front, growth moves an entry to the back.
  LIST_ENTRY ByGrowth;
  UINTN BytesCharged;  // at most IP4_REASSEMBLY_BUDGET
  UINTN EntryCount;
  UINT32 HashKey;
  IP4_STATS *Stats;    // where fragments and drops are counted
  // Datagrams completed per source (hashed), for the disorder limit.
  UINT32 SourceCompleted[IP4_REASSEMBLY_SOURCE_SLOTS];
};

struct IP4_REASSEMBLY_ENTRY {
  LIST_ENTRY Link;        // on its bucket
  LIST_ENTRY GrowthLink;  // on the table's ByGrowth
  UINT32 Destination;
  UINT32 Source;
  UINT16 Identification;
  UINT8 Protocol;
  INTN DatagramLength;  // 0 until the last fragment fixes it
  INTN BytesHeld;       // payload bytes held, each once
  LIST_ENTRY Pieces;    // sorted by Start, not overlapping
  UINTN PieceCount;
  UINTN Charge;         // bytes charged to the table for this entry
  IP4_HEAD *Head;       // the first fragment's header, null until it arrives
  IP4_PACKET_INFO *Info;
  INTN Lifetime;        // ticks left
  UINT32 SourceMark;    // the source's completed count when the entry last grew
};

// The bucket of a datagram: a keyed mix of its identity (RFC 791 3.2:
// source, destination, protocol and identification name a datagram).
UINT32 Ip4ReassemblyHash(const IP4_REASSEMBLY_TABLE *Table, UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol);

// Stats receives the counts of the table's work; it must outlive the table.
VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table, IP4_STATS *Stats);
VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table);
// Takes a checked fragment (header in host order, trimmed off, Ip pointing
// at it); returns the complete datagram, or null when the fragment was
// kept for later or dropped (the reason counted).
NET_BUFFER *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_BUFFER *Packet);
VOID Ip4ReassemblyTick(IP4_REASSEMBLY_TABLE *Table);

// Fragment reassembly: the per-service table of datagrams being collected.
#pragma once
#include "network/ipv4/Ip4Common.h"
#include "network/lib/NetBuffer.h"

inline constexpr UINT32 IP4_ASSEMLE_HASH_SIZE = 31;
inline constexpr INTN IP4_FRAGMENT_LIFE = 120;  // ticks of the one-second timer

struct IP4_REASSEMBLY_TABLE {
  LIST_ENTRY Bucket[IP4_ASSEMLE_HASH_SIZE];
};

struct IP4_REASSEMBLY_ENTRY {
  LIST_ENTRY Link;
  UINT32 Destination;
  UINT32 Source;
  UINT16 Identification;
  UINT8 Protocol;
  INTN DatagramLength;
  INTN BytesHeld;
  LIST_ENTRY Pieces;
  IP4_HEAD *Head;
  IP4_PACKET_INFO *Info;
  INTN Lifetime;
};

constexpr UINT32 Ip4ReassemblyHash(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  return (Dst + Src + (UINT32(Id) << 16) + Protocol) % IP4_ASSEMLE_HASH_SIZE;
}

VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table);
VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table);
NET_BUFFER *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_BUFFER *Packet);
VOID Ip4ReassemblyTick(IP4_REASSEMBLY_TABLE *Table);

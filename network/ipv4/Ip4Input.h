// The receive path: header checks, reassembly, the IPsec hook, and
// delivery to the instances whose filters accept a datagram.
#pragma once
#include "lib/uefi/Protocol/Ipsec.h"
#include "network/ipv4/Ip4If.h"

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

struct IP4_SECURITY_WRAP {
  EFI_EVENT RecycleEvent;
  NET_BUFFER *Packet;
};

inline IP4_PACKET_INFO *Ip4PacketInfo(NET_BUFFER *Packet) {
  return reinterpret_cast<IP4_PACKET_INFO *>(Packet->ProtocolArea);
}
inline IP4_HEAD *Ip4PacketHead(NET_BUFFER *Packet) { return reinterpret_cast<IP4_HEAD *>(Packet->Ip.Ip4); }
inline VOID Ip4SetPacketHead(NET_BUFFER *Packet, IP4_HEAD *Head) {
  Packet->Ip.Ip4 = reinterpret_cast<decltype(Packet->Ip.Ip4)>(Head);
}

constexpr UINT32 Ip4ReassemblyHash(UINT32 Dst, UINT32 Src, UINT16 Id, UINT8 Protocol) {
  return (Dst + Src + (UINT32(Id) << 16) + Protocol) % IP4_ASSEMLE_HASH_SIZE;
}

// Set once an IPsec driver has been installed; the hook then looks for it.
extern BOOLEAN IpSecPresent;
// The located IPsec protocol, null until found.
extern EFI_IPSEC2_PROTOCOL *mIpSec;

VOID Ip4ReassemblyTableInit(IP4_REASSEMBLY_TABLE *Table);
VOID Ip4ReassemblyTableClean(IP4_REASSEMBLY_TABLE *Table);
NET_BUFFER *Ip4ReassemblyAdd(IP4_REASSEMBLY_TABLE *Table, NET_BUFFER *Packet);
VOID Ip4ReassemblyTick(IP4_REASSEMBLY_TABLE *Table);

VOID Ip4FrameArrived(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32 Flag, VOID *Context);
EFI_STATUS Ip4CheckReceived(IP4_SERVICE_RECORD *Service, NET_BUFFER **Packet, IP4_HEAD *Head, UINT8 *Option,
                            UINT32 OptionLen, UINT32 Flag);
EFI_STATUS Ip4SecurityHook(IP4_SERVICE_RECORD *Service, IP4_HEAD **Head, NET_BUFFER **Packet, UINT8 **Option,
                           UINT32 *OptionLen, EFI_IPSEC_TRAFFIC_DIR Direction, VOID *Context);
EFI_STATUS Ip4DeliverToInstances(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, UINT8 *Option,
                                 UINT32 OptionLen);
INTN Ip4InterfaceAccepts(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, UINT8 *Option,
                         UINT32 OptionLen, IP4_LINK_INTERFACE *Interface);
EFI_STATUS Ip4InstanceQueue(IP4_INSTANCE *IpInstance, IP4_HEAD *Head, NET_BUFFER *Packet);
BOOLEAN Ip4InstanceAccepts(IP4_INSTANCE *IpInstance, IP4_HEAD *Head, NET_BUFFER *Packet);
VOID Ip4AgePackets(IP4_SERVICE_RECORD *Service);
VOID EFIAPI Ip4SecurityRelease(VOID *Arg);

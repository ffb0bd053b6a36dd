// The receive path: header checks, the IPsec hook, and
// delivery to the instances whose filters accept a datagram.
#pragma once
#include "lib/uefi/Protocol/Ipsec.h"
#include "network/ipv4/Ip4If.h"
#include "network/ipv4/Ip4Reassembly.h"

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

// Set once an IPsec driver has been installed; the hook then looks for it.
extern BOOLEAN IpSecPresent;
// The located IPsec protocol, null until found.
extern EFI_IPSEC2_PROTOCOL *mIpSec;

// Posts the service's link receive on its default interface; when it
// cannot be posted, the service tick tries again (Ip4ServiceReceiveTick).
VOID Ip4ServiceReceive(IP4_SERVICE_RECORD *Service);
VOID Ip4ServiceReceiveTick(IP4_SERVICE_RECORD *Service);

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

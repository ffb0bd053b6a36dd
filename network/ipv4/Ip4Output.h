// The send path: interface and next hop, security hook, fragmentation to
// the link MTU and header writing.
#pragma once
#include "network/ipv4/Ip4If.h"

// Driver-wide datagram identifier counter (seeded when a service starts).
extern UINT16 Ip4NextIdentification;

EFI_STATUS Ip4SendDatagram(IP4_SERVICE_RECORD *Service, IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, IP4_HEAD *Head,
                           UINT8 *Option, UINT32 OptLen, UINT32 Gateway, IP4_FRAME_DONE Callback, VOID *Context);
EFI_STATUS Ip4WriteHeader(NET_BUFFER *Packet, const IP4_HEAD *Head, const UINT8 *Option, UINT32 OptLen);
IP4_LINK_INTERFACE *Ip4ChooseInterface(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT32 Src);
VOID Ip4CancelDatagram(IP4_LINK_INTERFACE *Interface, NET_BUFFER *Packet, EFI_STATUS IoStatus);
VOID Ip4OwnPacketDone(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                      VOID *Context);

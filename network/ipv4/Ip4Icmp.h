// ICMP: echo replies, redirects applied to route caches, everything else
// passed up to the instances.
#pragma once
#include "network/ipv4/IcmpWire.h"
#include "network/ipv4/Ip4Common.h"
#include "network/lib/NetLib.h"

inline constexpr UINT8 ICMP_INVALID_MESSAGE = 0;
inline constexpr UINT8 ICMP_ERROR_MESSAGE = 1;
inline constexpr UINT8 ICMP_QUERY_MESSAGE = 2;


// Class of an ICMP type (ICMP_INVALID_MESSAGE for types above 16).
UINT8 Ip4IcmpClass(UINT8 Type);

EFI_STATUS Ip4IcmpInput(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpError(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpRedirect(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, IP4_ICMP_ERROR_HEAD *Icmp);
EFI_STATUS Ip4IcmpQuery(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpEchoReply(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);

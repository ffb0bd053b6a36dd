// ICMP: echo replies, redirects applied to route caches, everything else
// passed up to the instances.
#pragma once
#include "network/ipv4/Ip4Common.h"
#include "network/lib/NetLib.h"

inline constexpr UINT8 ICMP_INVALID_MESSAGE = 0;
inline constexpr UINT8 ICMP_ERROR_MESSAGE = 1;
inline constexpr UINT8 ICMP_QUERY_MESSAGE = 2;

inline constexpr UINT8 ICMP_ECHO_REPLY = 0;
inline constexpr UINT8 ICMP_DEST_UNREACHABLE = 3;
inline constexpr UINT8 ICMP_REDIRECT = 5;
inline constexpr UINT8 ICMP_ECHO_REQUEST = 8;
inline constexpr UINT8 ICMP_TYPE_MAX = 16;

inline constexpr UINT32 ICMP_HEAD_LENGTH = 4;
inline constexpr UINT32 ICMP_QUERY_LENGTH = 8;
inline constexpr UINT32 ICMP_ERROR_LENGTH = 28;

#pragma pack(push, 1)
struct IP4_ICMP_HEAD {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
};
struct IP4_ICMP_ERROR_HEAD {
  IP4_ICMP_HEAD Head;
  UINT32 Fourth;  // the new gateway of a redirect
  IP4_HEAD IpHead;
};
#pragma pack(pop)
static_assert(sizeof(IP4_ICMP_ERROR_HEAD) == 28);

// Class of an ICMP type (ICMP_INVALID_MESSAGE for types above 16).
UINT8 Ip4IcmpClass(UINT8 Type);

EFI_STATUS Ip4IcmpInput(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpError(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpRedirect(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, IP4_ICMP_ERROR_HEAD *Icmp);
EFI_STATUS Ip4IcmpQuery(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
EFI_STATUS Ip4IcmpEchoReply(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);

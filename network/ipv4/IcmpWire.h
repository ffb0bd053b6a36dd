// ICMP messages as they are on the wire (RFC 792): types, the fixed part
// and the least lengths of queries and errors. No logic.
#pragma once
#include "network/ipv4/Ip4Wire.h"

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

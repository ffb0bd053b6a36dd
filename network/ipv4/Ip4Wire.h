// The IPv4 header as it is on the wire (RFC 791 3.1): layout, field masks,
// protocol numbers, option codes and the special addresses. No logic.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// The IPv4 header with the addresses as 32-bit words. Same layout as
// EFI_IP4_HEADER; inside the datapath it is kept in host byte order.
#pragma pack(push, 1)
struct IP4_HEAD {
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  UINT32 SourceAddress;
  UINT32 DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(IP4_HEAD) == 20);
static_assert(__builtin_offsetof(IP4_HEAD, Checksum) == 10);
static_assert(__builtin_offsetof(IP4_HEAD, SourceAddress) == 12);

inline constexpr UINT32 IP4_MIN_HEADLEN = 20;
inline constexpr UINT32 IP4_MAX_HEADLEN = 60;
inline constexpr UINT32 IP4_MAX_OPTIONLEN = 40;
inline constexpr UINT16 IP4_HEAD_DF_MASK = 0x4000;
inline constexpr UINT16 IP4_HEAD_MF_MASK = 0x2000;
inline constexpr UINT16 IP4_HEAD_OFFSET_MASK = 0x1FFF;
inline constexpr UINT16 IP4_ETHER_PROTO = 0x0800;
inline constexpr UINT8 IP4_PROTO_ICMP = 1;
inline constexpr UINT8 IP4_PROTO_IGMP = 2;
inline constexpr UINT32 IP4_ALLZERO_ADDRESS = 0x00000000;
inline constexpr UINT32 IP4_ALLONE_ADDRESS = 0xFFFFFFFF;
inline constexpr UINT32 IP4_ALLSYSTEM_ADDRESS = 0xE0000001;
inline constexpr UINT32 IP4_ALLROUTER_ADDRESS = 0xE0000002;
inline constexpr INTN IP4_MAX_PACKET_SIZE = 65535;

// Option types (RFC 791 3.1). Bit 7 of a type is the copy flag: the option
// belongs in every fragment.
inline constexpr UINT8 IP4_OPTION_EOP = 0x00;
inline constexpr UINT8 IP4_OPTION_NOP = 0x01;
inline constexpr UINT8 IP4_OPTION_RR = 0x07;
inline constexpr UINT8 IP4_OPTION_LSRR = 0x83;
inline constexpr UINT8 IP4_OPTION_SSRR = 0x89;
inline constexpr UINT8 IP4_OPTION_COPY_MASK = 0x80;
// The router-alert option (RFC 2113) IGMP messages carry.
inline constexpr UINT8 IP4_OPTION_ROUTER_ALERT[4] = {0x94, 0x04, 0x00, 0x00};

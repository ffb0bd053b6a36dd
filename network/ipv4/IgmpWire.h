// IGMP messages as they are on the wire (RFC 1112 appendix I, RFC 2236 2):
// types and the 8-byte message. No logic.
#pragma once
#include "lib/uefi/UefiBaseType.h"

inline constexpr UINT8 IGMP_MEMBERSHIP_QUERY = 0x11;
inline constexpr UINT8 IGMP_V1_MEMBERSHIP_REPORT = 0x12;
inline constexpr UINT8 IGMP_V2_MEMBERSHIP_REPORT = 0x16;
inline constexpr UINT8 IGMP_LEAVE_GROUP = 0x17;
inline constexpr UINT32 IGMP_MESSAGE_LENGTH = 8;

#pragma pack(push, 1)
struct IGMP_HEAD {
  UINT8 Type;
  UINT8 MaxRespTime;
  UINT16 Checksum;
  UINT32 Group;
};
#pragma pack(pop)
static_assert(sizeof(IGMP_HEAD) == 8);

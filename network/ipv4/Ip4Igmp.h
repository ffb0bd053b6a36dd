// IGMP (versions 1 and 2): group membership kept once per service.
#pragma once
#include "lib/base/Base.h"
#include "network/ipv4/IgmpWire.h"
#include "network/ipv4/Ip4Common.h"
#include "network/lib/NetLib.h"

struct IP4_IGMP_GROUP {
  LIST_ENTRY Link;
  INTN RefCnt;
  UINT32 Address;
  INTN DelayTime;
  BOOLEAN ReportedByUs;
  EFI_MAC_ADDRESS GroupMac;
};

struct IP4_IGMP_STATE {
  INTN V1RouterTicks;
  LIST_ENTRY JoinedGroups;
};

EFI_STATUS Ip4IgmpInit(IP4_SERVICE_RECORD *Service);
IP4_IGMP_GROUP *Ip4IgmpFindGroup(IP4_IGMP_STATE *IgmpState, UINT32 Address);
EFI_STATUS Ip4IgmpJoin(IP4_INSTANCE *IpInstance, UINT32 Address);
EFI_STATUS Ip4IgmpLeave(IP4_INSTANCE *IpInstance, UINT32 Address);
EFI_STATUS Ip4IgmpInput(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet);
VOID Ip4IgmpTick(IP4_SERVICE_RECORD *Service);
EFI_STATUS Ip4IgmpSend(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT8 Type, UINT32 Group);
EFI_STATUS Ip4IgmpReport(IP4_SERVICE_RECORD *Service, IP4_IGMP_GROUP *Group);
// Frees every group left (service teardown).
VOID Ip4IgmpClean(IP4_SERVICE_RECORD *Service);

// An instance's group array (network order entries): append returns a new
// array (the old one is not freed), remove returns the new count.
UINT32 *Ip4GroupArrayAppend(const UINT32 *Source, UINT32 Count, UINT32 Address);
UINT32 Ip4GroupArrayRemove(UINT32 *Groups, UINT32 Count, UINT32 Address);

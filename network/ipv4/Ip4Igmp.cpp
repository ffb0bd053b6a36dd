// IGMP versions 1 and 2 (RFC 1112, RFC 2236): joins, leaves, reports and
// query answers, for the groups of all instances of one service.
//
// Timers, all counted in ticks of the service's one-second timer:
// - A join reports the group at once and again after the unsolicited
//   report interval (RFC 2236 3: the first report may be lost).
// - A query asks for a report within its maximum response time (tenths of
//   a second; a version-1 query carries 0, meaning 10 s). A group waiting
//   longer than that, or not waiting, takes the query's delay; one
//   already due sooner keeps its time. RFC 2236 3 asks for a random delay
//   up to the maximum so that members do not all answer at once; the
//   one-second tick spreads little, and a boot loader's group rarely has
//   other members, so the delay is the maximum itself, at least one tick.
// - Hearing another member's report for a group cancels ours (one report
//   per group and link is enough) and, since we were not the last to
//   report, we owe no leave message.
// - A version-1 query marks a version-1 router present for 400 s (RFC 2236
//   8.11): reports are then version 1, and leave messages, which a
//   version-1 router does not know, are not sent.
// The all-systems group 224.0.0.1 is joined by the service itself and is
// never reported (RFC 2236 6).
#include "network/ipv4/Ip4Igmp.h"

#include "lib/base/Alloc.h"
#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Impl.h"

static IP4_IGMP_GROUP *Ip4IgmpNewGroup(UINT32 Address, INTN DelayTime, BOOLEAN ReportedByUs) {
  IP4_IGMP_GROUP *Group = AllocateZeroRecord<IP4_IGMP_GROUP>();
  if (Group == nullptr) {
    return nullptr;
  }
  InitializeListHead(&Group->Link);
  Group->RefCnt = 1;
  Group->Address = Address;
  Group->DelayTime = DelayTime;
  Group->ReportedByUs = ReportedByUs;
  return Group;
}

static EFI_STATUS Ip4IgmpJoinLink(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, IP4_IGMP_GROUP *Group) {
  EFI_STATUS Status = Mnp->Groups(Mnp, TRUE, &Group->GroupMac);
  return Status == EFI_ALREADY_STARTED ? EFI_SUCCESS : Status;
}

// Maps a new group to its link address, reports it when asked, programs
// the link filter and lists it; on failure the group is freed.
static EFI_STATUS Ip4IgmpStartGroup(IP4_SERVICE_RECORD *Service, IP4_IGMP_GROUP *Group, BOOLEAN Report) {
  EFI_STATUS Status = Ip4GroupToMac(Service->Mnp, Group->Address, &Group->GroupMac);
  if (!EFI_ERROR(Status) && Report) {
    Status = Ip4IgmpReport(Service, Group);
  }
  if (!EFI_ERROR(Status)) {
    Status = Ip4IgmpJoinLink(Service->Mnp, Group);
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&Service->IgmpState.JoinedGroups, &Group->Link);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IgmpInit(IP4_SERVICE_RECORD *Service) {
  IP4_IGMP_GROUP *Group = Ip4IgmpNewGroup(IP4_ALLSYSTEM_ADDRESS, 0, FALSE);
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return Ip4IgmpStartGroup(Service, Group, FALSE);  // no report for all-systems
}

VOID Ip4IgmpClean(IP4_SERVICE_RECORD *Service) {
  LIST_ENTRY *Groups = &Service->IgmpState.JoinedGroups;
  if (Groups->ForwardLink == nullptr) {
    return;  // never initialised
  }
  while (!IsListEmpty(Groups)) {
    IP4_IGMP_GROUP *Group = RecordFromMember(Groups->ForwardLink, &IP4_IGMP_GROUP::Link);
    RemoveEntryList(&Group->Link);
    FreePool(Group);
  }
}

IP4_IGMP_GROUP *Ip4IgmpFindGroup(IP4_IGMP_STATE *IgmpState, UINT32 Address) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &IgmpState->JoinedGroups) {
    IP4_IGMP_GROUP *Group = RecordFromMember(Entry, &IP4_IGMP_GROUP::Link);
    if (Group->Address == Address) {
      return Group;
    }
  }
  return nullptr;
}

static INTN Ip4IgmpFindMac(IP4_IGMP_STATE *IgmpState, const EFI_MAC_ADDRESS *Mac) {
  INTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &IgmpState->JoinedGroups) {
    IP4_IGMP_GROUP *Group = RecordFromMember(Entry, &IP4_IGMP_GROUP::Link);
    if (CompareMem(&Group->GroupMac, Mac, sizeof(EFI_MAC_ADDRESS)) == 0) {
      Count++;
    }
  }
  return Count;
}

EFI_STATUS Ip4IgmpSend(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT8 Type, UINT32 Group) {
  NET_BUFFER *Packet = NetBufferAllocate(IP4_MAX_HEADLEN + IGMP_MESSAGE_LENGTH);
  if (Packet == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  NetBufferReserve(Packet, IP4_MAX_HEADLEN);
  IGMP_HEAD *Igmp = reinterpret_cast<IGMP_HEAD *>(NetBufferAllocateSpace(Packet, IGMP_MESSAGE_LENGTH, FALSE));
  if (Igmp == nullptr) {
    NetBufferRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  Igmp->Type = Type;
  Igmp->MaxRespTime = 0;
  Igmp->Checksum = 0;
  Igmp->Group = HTONL(Group);
  Igmp->Checksum = UINT16(~NetChecksumBlock(reinterpret_cast<UINT8 *>(Igmp), IGMP_MESSAGE_LENGTH));

  IP4_HEAD Head = {};
  Head.TypeOfService = 0;
  Head.TimeToLive = IGMP_TTL;
  Head.Protocol = IP4_PROTO_IGMP;
  Head.Fragmentation = 0;
  Head.SourceAddress = IP4_ALLZERO_ADDRESS;
  Head.DestinationAddress = Dst;
  UINT8 RouterAlert[sizeof(IP4_OPTION_ROUTER_ALERT)];
  CopyMem(RouterAlert, IP4_OPTION_ROUTER_ALERT, sizeof(RouterAlert));
  EFI_STATUS Status = Ip4SendDatagram(Service, nullptr, Packet, &Head, RouterAlert, sizeof(RouterAlert),
                                      IP4_ALLZERO_ADDRESS, Ip4OwnPacketDone, nullptr);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Packet);
  }
  return Status;
}

EFI_STATUS Ip4IgmpReport(IP4_SERVICE_RECORD *Service, IP4_IGMP_GROUP *Group) {
  UINT8 Type = Service->IgmpState.V1RouterTicks != 0 ? IGMP_V1_MEMBERSHIP_REPORT : IGMP_V2_MEMBERSHIP_REPORT;
  return Ip4IgmpSend(Service, Group->Address, Type, Group->Address);
}

EFI_STATUS Ip4IgmpJoin(IP4_INSTANCE *IpInstance, UINT32 Address) {
  IP4_SERVICE_RECORD *Service = IpInstance->Service;
  IP4_IGMP_GROUP *Group = Ip4IgmpFindGroup(&Service->IgmpState, Address);
  if (Group != nullptr) {
    Group->RefCnt++;
    return EFI_SUCCESS;
  }
  Group = Ip4IgmpNewGroup(Address, IGMP_UNSOLICITED_REPORT_INTERVAL, TRUE);
  if (Group == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  return Ip4IgmpStartGroup(Service, Group, TRUE);
}

EFI_STATUS Ip4IgmpLeave(IP4_INSTANCE *IpInstance, UINT32 Address) {
  IP4_SERVICE_RECORD *Service = IpInstance->Service;
  IP4_IGMP_STATE *IgmpState = &Service->IgmpState;
  IP4_IGMP_GROUP *Group = Ip4IgmpFindGroup(IgmpState, Address);
  if (Group == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (--Group->RefCnt > 0) {
    return EFI_SUCCESS;
  }
  // The link filter stays while another group maps to the same address.
  if (Ip4IgmpFindMac(IgmpState, &Group->GroupMac) == 1) {
    EFI_STATUS Status = Service->Mnp->Groups(Service->Mnp, FALSE, &Group->GroupMac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      Group->RefCnt++;  // the group stays listed, as it was
      return Status;
    }
  }
  if (Group->ReportedByUs && IgmpState->V1RouterTicks == 0) {
    Ip4IgmpSend(Service, IP4_ALLROUTER_ADDRESS, IGMP_LEAVE_GROUP, Group->Address);
  }
  RemoveEntryList(&Group->Link);
  FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IgmpInput(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet) {
  IP4_IGMP_STATE *IgmpState = &Service->IgmpState;
  IGMP_HEAD Igmp;
  if (Packet->TotalSize < IGMP_MESSAGE_LENGTH || NetBufferChecksum(Packet) != 0xFFFF) {
    Ip4CountDrop(&Service->Stats,
                 Packet->TotalSize < IGMP_MESSAGE_LENGTH ? Ip4DropIgmpTooShort : Ip4DropIgmpBadChecksum);
    NetBufferRelease(Packet);
    return EFI_INVALID_PARAMETER;
  }
  NetBufferCopyOut(Packet, 0, sizeof(Igmp), reinterpret_cast<UINT8 *>(&Igmp));

  switch (Igmp.Type) {
    case IGMP_MEMBERSHIP_QUERY: {
      UINT32 MaxRespTime = Igmp.MaxRespTime;
      if (MaxRespTime == 0) {
        IgmpState->V1RouterTicks = IGMP_V1_ROUTER_PRESENT_TIMEOUT;
        MaxRespTime = IGMP_V1_QUERY_RESPONSE_TIME;
      }
      INTN Delay = INTN(MaxRespTime / 10);
      UINT32 Address = NTOHL(Igmp.Group);
      if (Address == IP4_ALLSYSTEM_ADDRESS) {
        break;
      }
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &IgmpState->JoinedGroups) {
        IP4_IGMP_GROUP *Group = RecordFromMember(Entry, &IP4_IGMP_GROUP::Link);
        if (Address != IP4_ALLZERO_ADDRESS && Group->Address != Address) {
          continue;
        }
        if (Group->DelayTime == 0 || Group->DelayTime > Delay) {
          Group->DelayTime = Max<INTN>(Delay, 1);
        }
      }
      break;
    }
    case IGMP_V1_MEMBERSHIP_REPORT:
    case IGMP_V2_MEMBERSHIP_REPORT: {
      // Another member answered: our pending report is not needed.
      IP4_IGMP_GROUP *Group = Ip4IgmpFindGroup(IgmpState, NTOHL(Igmp.Group));
      if (Group != nullptr && Group->DelayTime > 0) {
        Group->DelayTime = 0;
        Group->ReportedByUs = FALSE;
      }
      break;
    }
    default:
      // Leave messages are for routers; later versions' messages are not
      // ours to answer (RFC 2236 2.1).
      Ip4CountDrop(&Service->Stats, Ip4DropIgmpUnknownType);
      break;
  }
  NetBufferRelease(Packet);
  return EFI_SUCCESS;
}

VOID Ip4IgmpTick(IP4_SERVICE_RECORD *Service) {
  IP4_IGMP_STATE *IgmpState = &Service->IgmpState;
  if (IgmpState->V1RouterTicks > 0) {
    IgmpState->V1RouterTicks--;
  }
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &IgmpState->JoinedGroups) {
    IP4_IGMP_GROUP *Group = RecordFromMember(Entry, &IP4_IGMP_GROUP::Link);
    if (Group->DelayTime > 0 && --Group->DelayTime == 0) {
      Ip4IgmpReport(Service, Group);
      Group->ReportedByUs = TRUE;
    }
  }
}

UINT32 *Ip4GroupArrayAppend(const UINT32 *Source, UINT32 Count, UINT32 Address) {
  UINT32 *Groups = static_cast<UINT32 *>(AllocatePool(sizeof(UINT32) * (UINTN(Count) + 1)));
  if (Groups == nullptr) {
    return nullptr;
  }
  if (Count > 0) {
    CopyMem(Groups, Source, sizeof(UINT32) * Count);
  }
  Groups[Count] = Address;
  return Groups;
}

UINT32 Ip4GroupArrayRemove(UINT32 *Groups, UINT32 Count, UINT32 Address) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Groups[Index] == Address) {
      for (UINT32 Next = Index + 1; Next < Count; Next++) {
        Groups[Next - 1] = Groups[Next];
      }
      return Count - 1;
    }
  }
  return Count;
}

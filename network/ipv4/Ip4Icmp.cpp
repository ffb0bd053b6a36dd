// ICMP input: echo replies, redirects, and delivery of the rest.
#include "network/ipv4/Ip4Icmp.h"

#include "lib/base/Math.h"
#include "network/ipv4/Ip4Impl.h"

static constexpr UINT8 mIcmpClass[ICMP_TYPE_MAX + 1] = {
    ICMP_QUERY_MESSAGE,    // 0 echo reply
    ICMP_INVALID_MESSAGE,  // 1
    ICMP_INVALID_MESSAGE,  // 2
    ICMP_ERROR_MESSAGE,    // 3 destination unreachable
    ICMP_ERROR_MESSAGE,    // 4 source quench
    ICMP_ERROR_MESSAGE,    // 5 redirect
    ICMP_INVALID_MESSAGE,  // 6
    ICMP_INVALID_MESSAGE,  // 7
    ICMP_QUERY_MESSAGE,    // 8 echo request
    ICMP_INVALID_MESSAGE,  // 9
    ICMP_INVALID_MESSAGE,  // 10
    ICMP_ERROR_MESSAGE,    // 11 time exceeded
    ICMP_ERROR_MESSAGE,    // 12 parameter problem
    ICMP_QUERY_MESSAGE,    // 13 timestamp
    ICMP_INVALID_MESSAGE,  // 14
    ICMP_QUERY_MESSAGE,    // 15 information request
    ICMP_QUERY_MESSAGE,    // 16 information reply
};

UINT8 Ip4IcmpClass(UINT8 Type) { return Type <= ICMP_TYPE_MAX ? mIcmpClass[Type] : ICMP_INVALID_MESSAGE; }

static EFI_STATUS Ip4IcmpDrop(IP4_SERVICE_RECORD *Service, NET_BUFFER *Packet, IP4_DROP_REASON Reason) {
  NetBufferRelease(Packet);
  Ip4CountDrop(&Service->Stats, Reason);
  return EFI_INVALID_PARAMETER;
}

// A redirect (RFC 792, RFC 1122 3.2.2.2) is believed only as far as it can
// be checked without trusting its sender further:
// - it must be about a datagram this host sent (its embedded source is one
//   of our interface addresses) and name a gateway on that interface's
//   subnet, since a host can only hand frames to a neighbour;
// - it must come from the router the cached decision now goes through, so
//   that a third host on the link cannot divert traffic it does not carry;
// - it changes a cached decision only: no route is added and nothing that
//   is not cached is created, so a flood of redirects costs no memory.
EFI_STATUS Ip4IcmpRedirect(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet, IP4_ICMP_ERROR_HEAD *Icmp) {
  IP4_LINK_INTERFACE *Interface = Ip4InterfaceByAddress(Service, NTOHL(Icmp->IpHead.SourceAddress));
  UINT32 Gateway = NTOHL(Icmp->Fourth);
  if (Interface == nullptr || !Ip4OnSameNet(Interface->Address, Gateway, Interface->SubnetMask)) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpRedirectRejected);
  }
  UINT32 Dst = NTOHL(Icmp->IpHead.DestinationAddress);
  UINT32 Src = NTOHL(Icmp->IpHead.SourceAddress);
  BOOLEAN Applied = FALSE;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Interface->IpInstances) {
    IP4_INSTANCE *IpInstance = RecordFromMember(Entry, &IP4_INSTANCE::InterfaceLink);
    if (IpInstance->RouteTable == nullptr) {
      continue;
    }
    IP4_RT_CACHE_ENTRY *Cache = Ip4RtCacheFind(IpInstance->RouteTable, Dst, Src);
    if (Cache != nullptr) {
      // Only the current first hop may redirect.
      if (Cache->NextHop == Head->SourceAddress) {
        Cache->NextHop = Gateway;
        Applied = TRUE;
      }
      Ip4RtCacheEntryRelease(Cache);
    }
  }
  NetBufferRelease(Packet);
  if (!Applied) {
    Ip4CountDrop(&Service->Stats, Ip4DropIcmpRedirectIgnored);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Ip4IcmpError(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet) {
  IP4_ICMP_ERROR_HEAD Icmp;
  if (Packet->TotalSize < ICMP_ERROR_LENGTH ||
      NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp)) != sizeof(Icmp)) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpTooShort);
  }
  if (Icmp.Head.Type == ICMP_REDIRECT) {
    return Ip4IcmpRedirect(Service, Head, Packet, &Icmp);
  }
  Ip4PacketInfo(Packet)->Status = EFI_ICMP_ERROR;
  return Ip4DeliverToInstances(Service, Head, Packet, nullptr, 0);
}

// An address that may not be answered: it would turn one request into
// traffic to many hosts or to nobody.
// (RFC 1122 3.2.2.6: a reply goes to the request's source, which must
// name one host.)
static BOOLEAN Ip4IcmpUnanswerable(IP4_SERVICE_RECORD *Service, UINT32 Source) {
  if (Source == IP4_ALLZERO_ADDRESS || Ip4IsLocalBroadcast(Source) || Ip4IsMulticast(Source)) {
    return TRUE;
  }
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (Interface->Configured && Ip4IsBroadcastCast(Ip4InterfaceCastOf(Source, Interface))) {
      return TRUE;
    }
  }
  return FALSE;
}

// Whether a reply to Destination leaves at once: a neighbour on one of the
// service's subnets whose link address ARP has. Only such a reply may keep
// the request's receive memory; one that would wait for a resolution must
// not pin the link's buffer meanwhile.
static BOOLEAN Ip4IcmpReplyLeavesAtOnce(IP4_SERVICE_RECORD *Service, UINT32 Destination) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (Interface->Configured && Interface->Arp != nullptr && Interface->Address != IP4_ALLZERO_ADDRESS &&
        ((Interface->Address ^ Destination) & Interface->SubnetMask) == 0) {
      UINT32 Target = HTONL(Destination);
      EFI_MAC_ADDRESS Mac;
      return Interface->Arp->Request(Interface->Arp, &Target, nullptr, &Mac) == EFI_SUCCESS;
    }
  }
  return FALSE;
}

// Turns an echo request into its reply where it lies, when nobody else
// holds the packet and its first view has room in front for the reply's
// header (the request's own header was there): only the type changes, and
// the checksum is updated for that one word (RFC 1624, eqn. 3: HC' = ~(~HC
// + ~m + m')). A request that came with checksum 0 was not verified, so its
// reply is summed in full. Null when the request must be copied instead.
static NET_BUFFER *Ip4IcmpTurnRequest(NET_BUFFER *Packet) {
  UINT32 Index = 0;
  UINT8 *First = NetBufferByteAt(Packet, 0, &Index);
  if (First == nullptr || NetBufferIsShared(Packet)) {
    return nullptr;
  }
  const NET_BLOCK_VIEW *View = &Packet->BlockOp[Index];
  if (View->Size < ICMP_HEAD_LENGTH || NetViewHeadRoom(View) < IP4_MIN_HEADLEN) {
    return nullptr;
  }
  IP4_ICMP_HEAD *Icmp = reinterpret_cast<IP4_ICMP_HEAD *>(First);
  UINT16 Old = ReadUnaligned16(First);  // type and code, as the sum reads them
  Icmp->Type = ICMP_ECHO_REPLY;
  if (Icmp->Checksum != 0) {
    UINT16 Sum = NetChecksumAdd(NetChecksumAdd(UINT16(~Icmp->Checksum), UINT16(~Old)), ReadUnaligned16(First));
    Icmp->Checksum = UINT16(~Sum);
  } else {
    Icmp->Checksum = UINT16(~NetBufferChecksum(Packet));
  }
  return Packet;
}

EFI_STATUS Ip4IcmpEchoReply(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet) {
  if (Ip4IcmpUnanswerable(Service, Head->SourceAddress)) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpEchoRefused);
  }
  NET_BUFFER *Data = Ip4IcmpReplyLeavesAtOnce(Service, Head->SourceAddress) ? Ip4IcmpTurnRequest(Packet) : nullptr;
  BOOLEAN InPlace = Data != nullptr;
  if (!InPlace) {
    // Shared, or no room for a header: a flat copy with room in front.
    Data = NetBufferDuplicate(Packet, nullptr, IP4_MAX_HEADLEN);
    if (Data == nullptr) {
      Ip4IcmpDrop(Service, Packet, Ip4DropNoMemory);
      return EFI_OUT_OF_RESOURCES;
    }
    IP4_ICMP_HEAD *Icmp = reinterpret_cast<IP4_ICMP_HEAD *>(NetBufferByteAt(Data, 0, nullptr));
    Icmp->Type = ICMP_ECHO_REPLY;
    Icmp->Checksum = 0;
    Icmp->Checksum = UINT16(~NetChecksumBlock(reinterpret_cast<UINT8 *>(Icmp), Data->TotalSize));
  }

  // The template is filled before the reply's header is written over the
  // request's (in place, they share the head room).
  IP4_HEAD ReplyHead = {};
  ReplyHead.TypeOfService = 0;
  ReplyHead.Fragmentation = 0;
  ReplyHead.TimeToLive = IP4_ICMP_REPLY_TTL;
  ReplyHead.Protocol = IP4_PROTO_ICMP;
  ReplyHead.SourceAddress = IP4_ALLZERO_ADDRESS;
  ReplyHead.DestinationAddress = Head->SourceAddress;
  EFI_STATUS Status =
      Ip4SendDatagram(Service, nullptr, Data, &ReplyHead, nullptr, 0, IP4_ALLZERO_ADDRESS, Ip4OwnPacketDone, nullptr);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Data);
  } else {
    Service->Stats.EchoRepliesSent++;
  }
  if (!InPlace) {
    NetBufferRelease(Packet);
  }
  return Status;
}

EFI_STATUS Ip4IcmpQuery(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet) {
  IP4_ICMP_HEAD Icmp;
  if (Packet->TotalSize < ICMP_QUERY_LENGTH ||
      NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp)) != sizeof(Icmp)) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpTooShort);
  }
  if (Icmp.Type == ICMP_ECHO_REQUEST) {
    return Ip4IcmpEchoReply(Service, Head, Packet);
  }
  return Ip4DeliverToInstances(Service, Head, Packet, nullptr, 0);
}

EFI_STATUS Ip4IcmpInput(IP4_SERVICE_RECORD *Service, IP4_HEAD *Head, NET_BUFFER *Packet) {
  IP4_ICMP_HEAD Icmp;
  if (Packet->TotalSize < ICMP_HEAD_LENGTH ||
      NetBufferCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp)) != sizeof(Icmp)) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpTooShort);
  }
  if (Icmp.Type > ICMP_TYPE_MAX) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpBadType);
  }
  if (Icmp.Checksum != 0 && NetBufferChecksum(Packet) != 0xFFFF) {
    return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpBadChecksum);
  }
  switch (Ip4IcmpClass(Icmp.Type)) {
    case ICMP_ERROR_MESSAGE:
      return Ip4IcmpError(Service, Head, Packet);
    case ICMP_QUERY_MESSAGE:
      return Ip4IcmpQuery(Service, Head, Packet);
    default:
      return Ip4IcmpDrop(Service, Packet, Ip4DropIcmpBadType);
  }
}

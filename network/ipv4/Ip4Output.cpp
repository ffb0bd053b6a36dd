// The send path of every datagram: interface, next hop, security hook,
// fragmentation and header writing.
#include "network/ipv4/Ip4Output.h"

#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Impl.h"

// Sends IPv4 datagrams. A send picks an interface, runs the security hook, which may replace the
// packet, header or options, then finds the next hop and compares the size with the link MTU. A
// datagram that is too big goes out as fragments, back to front, with the original packet as the
// front one. Headers are kept in host order until they are written in front of the payload.
// Fragments carry the original packet as their context, which is how a failed or cancelled send
// finds them again.
UINT16 Ip4NextIdentification = 0;

// An interface on the destination's subnet wins over one that owns the source address; either
// counts only with a nonzero address. The result is null when no interface is configured, and the
// fallback may return one whose address is still zero.
IP4_LINK_INTERFACE *Ip4ChooseInterface(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT32 Src) {
  IP4_LINK_INTERFACE *Interface = Ip4InterfaceBySubnet(Service, Dst);
  if (Interface != nullptr && Interface->Address != IP4_ALLZERO_ADDRESS) {
    return Interface;
  }
  Interface = Ip4InterfaceByAddress(Service, Src);
  if (Interface != nullptr && Interface->Address != IP4_ALLZERO_ADDRESS) {
    return Interface;
  }
  // The first configured interface with an address, else the last configured one.
  IP4_LINK_INTERFACE *Selected = nullptr;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (!Interface->Configured) {
      continue;
    }
    // A choice with a zero address is replaced by the next configured interface, so the first real
    // address sticks.
    if (Selected == nullptr || Selected->Address == IP4_ALLZERO_ADDRESS) {
      Selected = Interface;
    }
  }
  return Selected;
}

// Puts the header in front of the payload already in Packet. Head->Fragmentation must be set
// beforehand, as it decides which options are copied. Six option bytes copied for a first fragment
// are padded to 8, giving a 28-byte header and a HeaderLength of 7.
EFI_STATUS Ip4WriteHeader(NET_BUFFER *Packet, const IP4_HEAD *Head, const UINT8 *Option, UINT32 OptLen) {
  UINT8 Options[IP4_MAX_OPTIONLEN];
  UINT32 Len = 0;
  if (OptLen > 0) {
    Len = sizeof(Options);
    if (OptLen > IP4_MAX_OPTIONLEN || Option == nullptr ||
        EFI_ERROR(Ip4OptionsCopy(Option, OptLen, Ip4IsFirstFragment(Head->Fragmentation), Options, &Len))) {
      return EFI_BAD_BUFFER_SIZE;
    }
  }
  UINT32 HeadLen = IP4_MIN_HEADLEN + Len;
  UINT8 *Data = NetBufferAllocateSpace(Packet, HeadLen, TRUE);
  // TotalSize now includes the header and must fit the 16-bit TotalLength. On failure the header
  // space is taken off again, so the packet keeps its former size.
  if (Data == nullptr || Packet->TotalSize > 0xFFFF) {
    if (Data != nullptr) {
      NetBufferTrim(Packet, HeadLen, TRUE);
    }
    return EFI_BAD_BUFFER_SIZE;
  }
  CopyMem(Data + IP4_MIN_HEADLEN, Options, Len);

  IP4_HEAD *Out = reinterpret_cast<IP4_HEAD *>(Data);
  Out->HeaderLength = UINT8(HeadLen / 4);
  Out->Version = 4;
  Out->TypeOfService = Head->TypeOfService;
  Out->TotalLength = HTONS(UINT16(Packet->TotalSize));
  Out->Identification = HTONS(Head->Identification);
  Out->Fragmentation = HTONS(Head->Fragmentation);
  Out->TimeToLive = Head->TimeToLive;
  Out->Protocol = Head->Protocol;
  // The sum covers this field too, so it must be zero until the checksum is stored.
  Out->Checksum = 0;
  Out->SourceAddress = HTONL(Head->SourceAddress);
  Out->DestinationAddress = HTONL(Head->DestinationAddress);
  Out->Checksum = UINT16(~NetChecksumBlock(Data, HeadLen));
  Ip4SetPacketHead(Packet, Out);
  return EFI_SUCCESS;
}

static BOOLEAN Ip4CancelPacketFragments(IP4_LINK_SEND_TOKEN *Frame, VOID *Context) {
  // The first test finds the packet's own frame, the second its fragments, which were sent with
  // the packet as Context.
  return Frame->Packet == Context || Frame->Context == Context;
}

VOID Ip4CancelDatagram(IP4_LINK_INTERFACE *Interface, NET_BUFFER *Packet, EFI_STATUS IoStatus) {
  Ip4InterfaceCancel(Interface, IoStatus, Ip4CancelPacketFragments, Packet);
}

VOID Ip4OwnPacketDone(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                      VOID *Context) {
  NetBufferRelease(Packet);
}

EFI_STATUS Ip4SendDatagram(IP4_SERVICE_RECORD *Service, IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, IP4_HEAD *Head,
                           UINT8 *Option, UINT32 OptLen, UINT32 Gateway, IP4_FRAME_DONE Callback, VOID *Context) {
  IP4_LINK_INTERFACE *Interface;
  if (IpInstance != nullptr) {
    Interface = IpInstance->Interface;
    if (Interface == nullptr) {
      return EFI_NO_MAPPING;
    }
  } else {
    Interface = Ip4ChooseInterface(Service, Head->DestinationAddress, Head->SourceAddress);
    if (Interface == nullptr) {
      return EFI_NO_MAPPING;
    }
    if (Head->SourceAddress == IP4_ALLZERO_ADDRESS) {
      Head->SourceAddress = Interface->Address;
    }
  }

  // An interface still waiting for its address cannot send yet.
  if (!Interface->Configured) {
    return EFI_NO_MAPPING;
  }
  if (OptLen > IP4_MAX_OPTIONLEN) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT32 HeadLen = IP4_MIN_HEADLEN + UINT32(AlignValue(OptLen, 4));
  BOOLEAN RawData = IpInstance != nullptr && IpInstance->ConfigData.RawData;
  if (!RawData) {
    Head->HeaderLength = UINT8(HeadLen / 4);
    Head->Version = 4;
    // Set once per datagram, so all its fragments share the value; the counter wraps from 65535 to
    // 0.
    Head->Identification = Ip4NextIdentification++;
  }

  NET_BUFFER *Original = Packet;
  EFI_STATUS Status = Ip4SecurityHook(Service, &Head, &Packet, &Option, &OptLen, EfiIPsecOutBound, Context);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (OptLen > IP4_MAX_OPTIONLEN) {
    Status = EFI_BAD_BUFFER_SIZE;
    goto Failed;
  }
  // The hook was given the address of OptLen, so the limit and the header length are worked out
  // again from what it left.
  HeadLen = IP4_MIN_HEADLEN + UINT32(AlignValue(OptLen, 4));
  if (UINT64(Packet->TotalSize) + HeadLen > 0xFFFF) {
    Status = EFI_BAD_BUFFER_SIZE;
    goto Failed;
  }

  // No initialiser here, and the blocks below keep their locals to themselves: C++ forbids a goto
  // from jumping past an initialised variable into its scope.
  UINT32 NextHop;
  {
    UINT32 Dst = Head->DestinationAddress;
    // Broadcast and multicast are settled first, so Gateway and the route tables matter only for
    // unicast.
    if (Ip4IsBroadcastCast(Ip4InterfaceCastOf(Dst, Interface)) || Ip4IsLocalBroadcast(Dst)) {
      NextHop = IP4_ALLONE_ADDRESS;
    } else if (Ip4IsMulticast(Dst)) {
      NextHop = Dst;
    } else if (Gateway == IP4_ALLZERO_ADDRESS) {
      IP4_RT_CACHE_ENTRY *Cache = nullptr;
      if (IpInstance != nullptr && IpInstance->RouteTable != nullptr) {
        Cache = Ip4RtLookup(IpInstance->RouteTable, Dst, Head->SourceAddress);
      }
      if (Cache == nullptr && Service->DefaultRouteTable != nullptr) {
        Cache = Ip4RtLookup(Service->DefaultRouteTable, Dst, Head->SourceAddress);
      }
      if (Cache != nullptr) {
        // The next hop is copied out before the reference to the cache entry is given back.
        NextHop = Cache->NextHop;
        Ip4RtCacheEntryRelease(Cache);
      } else if (Interface->Address != IP4_ALLZERO_ADDRESS &&
                 Ip4OnSameNet(Dst, Interface->Address, Interface->SubnetMask)) {
        // The service's own packets (echo replies) from an interface whose
        // connected route lives in its instances' tables only.
        NextHop = Dst;
      } else {
        Status = EFI_NOT_FOUND;
        goto Failed;
      }
    } else {
      NextHop = Gateway;
    }
  }

  {
    UINT32 Mtu = Service->MaxPacketSize + IP4_MIN_HEADLEN;
    if (Packet->TotalSize + HeadLen > Mtu) {
      // Raw data is sent as the caller built it, never cut.
      if (RawData || Mtu < HeadLen + 8) {
        Status = EFI_BAD_BUFFER_SIZE;
        goto Failed;
      }
      // Fragment offsets count units of 8 bytes, so every fragment but the last needs a multiple
      // of 8. With an MTU of 1500, no options and 4000 bytes of payload, Size is 1480, Num 3,
      // Offset 2960 and Len 1040.
      UINT32 Size = (Mtu - HeadLen) & ~7u;
      UINT32 Num = (Packet->TotalSize + Size - 1) / Size;
      UINT32 Offset = Size * (Num - 1);
      UINT32 Len = Packet->TotalSize - Offset;

      // The last fragment first, moving towards the front.
      for (UINT32 Index = 0; Index + 1 < Num; Index++) {
        NET_BUFFER *Fragment = NetBufferFragment(Packet, Offset, Len, IP4_MAX_HEADLEN);
        if (Fragment == nullptr) {
          Status = EFI_OUT_OF_RESOURCES;
          goto Cancel;
        }
        // Only the tail, at index 0, goes without the more-fragments flag. In the example the
        // offset fields are 370, then 185 with the flag.
        Head->Fragmentation = UINT16((Index > 0 ? IP4_HEAD_MF_MASK : 0) | (Offset / 8));
        Status = Ip4WriteHeader(Fragment, Head, Option, OptLen);
        if (!EFI_ERROR(Status)) {
          Status = Ip4InterfaceSend(Interface, IpInstance, Fragment, NextHop, Ip4OwnPacketDone, Packet);
        }
        if (EFI_ERROR(Status)) {
          NetBufferRelease(Fragment);
          goto Cancel;
        }
        Offset -= Size;
        Len = Size;
      }
      // Cut only after the loop, since the fragments are taken from this packet. The front Size
      // bytes stay and go out below with the caller's Callback.
      NetBufferTrim(Packet, Packet->TotalSize - Size, FALSE);
      Head->Fragmentation = IP4_HEAD_MF_MASK;
    }
  }

  Status = Ip4WriteHeader(Packet, Head, Option, OptLen);
  if (!EFI_ERROR(Status)) {
    Status = Ip4InterfaceSend(Interface, IpInstance, Packet, NextHop, Callback, Context);
  }
  if (!EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }

Cancel:
  // Must come before the cleanup below, which may release Packet, the key by which queued
  // fragments are found.
  Ip4CancelDatagram(Interface, Packet, Status);
Failed:
  // The caller still owns the packet it gave. When the security hook put
  // its own packet in its place (service packets), that one goes now and
  // gives back the caller's, which keeps the caller's reference.
  if (Packet != Original && Context == nullptr) {
    Original->RefCnt++;
    NetBufferRelease(Packet);
  }
  return Status;
}

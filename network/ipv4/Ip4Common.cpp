// IPv4 header conversion and address classification.
#include "network/ipv4/Ip4Common.h"

#include "lib/base/List.h"
#include "lib/base/Math.h"
#include "network/ipv4/Ip4Impl.h"

IP4_HEAD *Ip4HeaderToHost(IP4_HEAD *Head) {
  Head->TotalLength = NTOHS(Head->TotalLength);
  Head->Identification = NTOHS(Head->Identification);
  Head->Fragmentation = NTOHS(Head->Fragmentation);
  Head->SourceAddress = NTOHL(Head->SourceAddress);
  Head->DestinationAddress = NTOHL(Head->DestinationAddress);
  return Head;
}

INTN Ip4InterfaceCastOf(UINT32 Address, const IP4_LINK_INTERFACE *Interface) {
  if (Address == Interface->Address) {
    return CAST_LOCAL_HOST;
  }
  if (Address == Interface->SubnetBroadcast) {
    return CAST_SUBNET_BROADCAST;
  }
  if (Address == Interface->NetBroadcast) {
    return CAST_NET_BROADCAST;
  }
  return CAST_NONE;
}

// How a received datagram is addressed to this host, with the source rules
// of RFC 1122 3.2.1.3 and 3.3.6:
// - A source is never a broadcast address: an interface on whose subnet
//   the source is a broadcast does not take the datagram at all, and a
//   limited broadcast is taken only from a source inside one of our
//   subnets that is not its broadcast (a directed broadcast, RFC 919 and
//   RFC 922, names the subnet it is for).
// - The best match over the interfaces wins, in the order of the cast
//   types: a unicast to one of our addresses before a subnet broadcast
//   before a classful network broadcast; the first interface of a class
//   decides.
// - A multicast is ours only when the group was joined (RFC 1112 6.2).
// - Anything else is seen only in promiscuous reception, and only
//   promiscuous instances get it.
INTN Ip4ServiceCastOf(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT32 Src) {
  INTN Type = Service->MnpConfig.EnablePromiscuousReceive ? CAST_PROMISCUOUS : CAST_NONE;

  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    // A source can never be a broadcast address.
    if (!Interface->Configured || Ip4IsBroadcastCast(Ip4InterfaceCastOf(Src, Interface))) {
      continue;
    }
    INTN Class = Ip4InterfaceCastOf(Dst, Interface);
    if (Class > Type) {
      return Class;
    }
  }

  if (Ip4IsLocalBroadcast(Dst)) {
    IP4_LINK_INTERFACE *Interface = Ip4InterfaceBySubnet(Service, Src);
    if (Interface != nullptr && !Ip4IsBroadcastCast(Ip4InterfaceCastOf(Src, Interface))) {
      return CAST_LOCAL_BROADCAST;
    }
  } else if (Ip4IsMulticast(Dst) && Ip4IgmpFindGroup(&Service->IgmpState, Dst) != nullptr) {
    return CAST_MULTICAST;
  }
  return Type;
}

// The first configured interface for which Match holds.
template <typename MATCH>
static IP4_LINK_INTERFACE *Ip4FindInterface(IP4_SERVICE_RECORD *Service, MATCH Match) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->InterfaceList) {
    IP4_LINK_INTERFACE *Interface = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    if (Interface->Configured && Match(Interface)) {
      return Interface;
    }
  }
  return nullptr;
}

IP4_LINK_INTERFACE *Ip4InterfaceByAddress(IP4_SERVICE_RECORD *Service, UINT32 Address) {
  return Ip4FindInterface(Service, [Address](IP4_LINK_INTERFACE *If) { return If->Address == Address; });
}

IP4_LINK_INTERFACE *Ip4InterfaceBySubnet(IP4_SERVICE_RECORD *Service, UINT32 Address) {
  return Ip4FindInterface(Service,
                          [Address](IP4_LINK_INTERFACE *If) { return Ip4OnSameNet(If->Address, Address, If->SubnetMask); });
}

IP4_LINK_INTERFACE *Ip4InterfaceByStation(IP4_SERVICE_RECORD *Service, UINT32 Address, UINT32 Netmask) {
  return Ip4FindInterface(Service, [Address, Netmask](IP4_LINK_INTERFACE *If) {
    return If->Address == Address && If->SubnetMask == Netmask;
  });
}

EFI_STATUS Ip4GroupToMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Group, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Address = {};
  Address.Addr[0] = HTONL(Group);
  return Mnp->McastIpToMac(Mnp, FALSE, &Address, Mac);
}

// IPv4 header record, datapath constants, cast types and the address
// helpers that classify a destination against the service's interfaces.
#pragma once
#include "lib/base/Base.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "network/ipv4/Ip4Settings.h"
#include "network/ipv4/Ip4Wire.h"

struct IP4_SERVICE_RECORD;
struct IP4_LINK_INTERFACE;
struct IP4_INSTANCE;


// Cast types of a destination; the order matters (comparisons use it).
inline constexpr INTN CAST_NONE = 0;
inline constexpr INTN CAST_PROMISCUOUS = 1;
inline constexpr INTN CAST_LOCAL_HOST = 2;
inline constexpr INTN CAST_MULTICAST = 3;
inline constexpr INTN CAST_LOCAL_BROADCAST = 4;
inline constexpr INTN CAST_SUBNET_BROADCAST = 5;
inline constexpr INTN CAST_NET_BROADCAST = 6;

constexpr BOOLEAN Ip4IsBroadcastCast(INTN Cast) { return Cast >= CAST_LOCAL_BROADCAST; }
constexpr BOOLEAN Ip4IsMulticast(UINT32 Address) { return (Address & 0xF0000000) == 0xE0000000; }
constexpr BOOLEAN Ip4IsLocalBroadcast(UINT32 Address) { return Address == IP4_ALLONE_ADDRESS; }
constexpr BOOLEAN Ip4OnSameNet(UINT32 A, UINT32 B, UINT32 Mask) { return ((A ^ B) & Mask) == 0; }
constexpr UINT16 Ip4FragmentOffset(UINT16 Fragmentation) { return Fragmentation & IP4_HEAD_OFFSET_MASK; }
constexpr BOOLEAN Ip4IsFirstFragment(UINT16 Fragmentation) { return Ip4FragmentOffset(Fragmentation) == 0; }
constexpr BOOLEAN Ip4IsLastFragment(UINT16 Fragmentation) { return (Fragmentation & IP4_HEAD_MF_MASK) == 0; }
constexpr BOOLEAN Ip4IsFragment(UINT16 Fragmentation) {
  return (Fragmentation & IP4_HEAD_MF_MASK) != 0 || Ip4FragmentOffset(Fragmentation) != 0;
}

// Link flags of a received frame.
inline constexpr UINT32 LINK_FLAG_BROADCAST = 0x1;
inline constexpr UINT32 LINK_FLAG_MULTICAST = 0x2;
inline constexpr UINT32 LINK_FLAG_PROMISCUOUS = 0x4;

// Per-packet information kept in the ProtocolArea of every received buffer.
// Start + Length = End always.
struct IP4_PACKET_INFO {
  UINTN LinkFlags;
  INTN Cast;
  INTN Start;
  INTN End;
  INTN Length;
  UINT32 Lifetime;
  EFI_STATUS Status;
};
static_assert(sizeof(IP4_PACKET_INFO) <= 64);

// Converts a received header from network to host order in place and
// returns it; Ip4HeaderToNetwork is the way back (the same swap).
IP4_HEAD *Ip4HeaderToHost(IP4_HEAD *Head);
inline IP4_HEAD *Ip4HeaderToNetwork(IP4_HEAD *Head) { return Ip4HeaderToHost(Head); }

INTN Ip4InterfaceCastOf(UINT32 Address, const IP4_LINK_INTERFACE *Interface);
INTN Ip4ServiceCastOf(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT32 Src);
IP4_LINK_INTERFACE *Ip4InterfaceByAddress(IP4_SERVICE_RECORD *Service, UINT32 Address);
IP4_LINK_INTERFACE *Ip4InterfaceBySubnet(IP4_SERVICE_RECORD *Service, UINT32 Address);
IP4_LINK_INTERFACE *Ip4InterfaceByStation(IP4_SERVICE_RECORD *Service, UINT32 Address, UINT32 Netmask);
EFI_STATUS Ip4GroupToMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Group, EFI_MAC_ADDRESS *Mac);

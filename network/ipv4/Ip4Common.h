// IPv4 header record, datapath constants, cast types and the address
// helpers that classify a destination against the service's interfaces.
#pragma once
#include "lib/base/Base.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"

struct IP4_SERVICE_RECORD;
struct IP4_LINK_INTERFACE;
struct IP4_INSTANCE;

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
// Room the IPsec headers need; the payload size shrinks by this while IPsec is active.
inline constexpr UINT32 IP4_MAX_IPSEC_HEADLEN = 54;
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

// Converts a header between network and host order in place (the same swap
// goes both ways) and returns it.
IP4_HEAD *Ip4HeaderToHost(IP4_HEAD *Head);

INTN Ip4InterfaceCastOf(UINT32 Address, const IP4_LINK_INTERFACE *Interface);
INTN Ip4ServiceCastOf(IP4_SERVICE_RECORD *Service, UINT32 Dst, UINT32 Src);
IP4_LINK_INTERFACE *Ip4InterfaceByAddress(IP4_SERVICE_RECORD *Service, UINT32 Address);
IP4_LINK_INTERFACE *Ip4InterfaceBySubnet(IP4_SERVICE_RECORD *Service, UINT32 Address);
IP4_LINK_INTERFACE *Ip4InterfaceByStation(IP4_SERVICE_RECORD *Service, UINT32 Address, UINT32 Netmask);
EFI_STATUS Ip4GroupToMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Group, EFI_MAC_ADDRESS *Mac);

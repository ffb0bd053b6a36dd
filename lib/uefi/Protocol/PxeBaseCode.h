// PXE base code protocol: the network boot services of a controller
// (DHCP, discovery, TFTP, UDP, ARP) and their mode record.
#pragma once
#include "lib/uefi/UefiTables.h"

// Describes the table a network boot program uses to drive a controller's PXE services, and the
// large state record behind it. Calls go through the function pointers, and their results show up
// in the record reached through Mode: addresses, cached DHCP and PXE packets, filters, ARP and
// route entries and the last errors. Start comes before the network operations and Stop ends the
// session. The structs are shared with firmware, so their layout is fixed, and the asserts guard
// sizes and offsets.
inline EFI_GUID gEfiPxeBaseCodeProtocolGuid = {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

inline constexpr UINT64 EFI_PXE_BASE_CODE_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINTN EFI_PXE_BASE_CODE_MAX_IPCNT = 8;
inline constexpr UINTN EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES = 8;
inline constexpr UINTN EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES = 8;

using EFI_PXE_BASE_CODE_UDP_PORT = UINT16;

struct EFI_PXE_BASE_CODE_DHCPV4_PACKET {
  UINT8 BootpOpcode;
  UINT8 BootpHwType;
  UINT8 BootpHwAddrLen;
  UINT8 BootpGateHops;
  UINT32 BootpIdent;
  UINT16 BootpSeconds;
  UINT16 BootpFlags;
  UINT8 BootpCiAddr[4];
  UINT8 BootpYiAddr[4];
  UINT8 BootpSiAddr[4];
  UINT8 BootpGiAddr[4];
  UINT8 BootpHwAddr[16];
  UINT8 BootpSrvName[64];
  UINT8 BootpBootFile[128];
  UINT32 DhcpMagik;
  // Starts at offset 240. The 56 bytes are not the limit for received options: inside
  // EFI_PXE_BASE_CODE_PACKET they can run on to the end of Raw, 1472 - 240 = 1232 bytes, so a
  // parser should be bounded by the union and not by this array.
  UINT8 DhcpOptions[56];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV4_PACKET) == 296);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpMagik) == 236);

struct EFI_PXE_BASE_CODE_DHCPV6_PACKET {
  // On a little-endian target the low 8 bits are the first byte of the message, as on the wire.
  // TransactionId then holds the next three bytes in reversed significance: wire bytes 12 34 56
  // read as 0x563412.
  UINT32 MessageType : 8;
  UINT32 TransactionId : 24;
  UINT8 DhcpOptions[1024];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV6_PACKET) == 1028);

// Raw is the largest member and sets the size, leaving room beyond both structured views (296 and
// 1028 bytes). Nothing in the union tells which view applies; the mode record's UsingIpv6 does.
union EFI_PXE_BASE_CODE_PACKET {
  UINT8 Raw[1472];
  EFI_PXE_BASE_CODE_DHCPV4_PACKET Dhcpv4;
  EFI_PXE_BASE_CODE_DHCPV6_PACKET Dhcpv6;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472);

// Filter values are bits that combine with OR: station address plus broadcast is 0x01 | 0x02 =
// 0x03.
inline constexpr UINT8 EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP = 0x01;
inline constexpr UINT8 EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST = 0x02;
inline constexpr UINT8 EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS = 0x04;
inline constexpr UINT8 EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS_MULTICAST = 0x08;

struct EFI_PXE_BASE_CODE_IP_FILTER {
  UINT8 Filters;
  // Number of entries in use in IpList, so it must not exceed EFI_PXE_BASE_CODE_MAX_IPCNT (8).
  UINT8 IpCnt;
  UINT16 Reserved;
  EFI_IP_ADDRESS IpList[EFI_PXE_BASE_CODE_MAX_IPCNT];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_IP_FILTER) == 132);

struct EFI_PXE_BASE_CODE_ARP_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_MAC_ADDRESS MacAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ARP_ENTRY) == 48);

struct EFI_PXE_BASE_CODE_ROUTE_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_IP_ADDRESS SubnetMask;
  EFI_IP_ADDRESS GwAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ROUTE_ENTRY) == 48);

struct EFI_PXE_BASE_CODE_ICMP_ERROR {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  // Which member applies depends on the ICMP Type and Code; the members overlay the same 4 bytes
  // of the header.
  union {
    UINT32 reserved;
    UINT32 Mtu;
    UINT32 Pointer;
    struct {
      UINT16 Identifier;
      UINT16 Sequence;
    } Echo;
  } u;
  // Ends at offset 8 + 494 = 502; the compiler adds 2 bytes of tail padding to keep 4-byte
  // alignment, hence the size of 504.
  UINT8 Data[494];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ICMP_ERROR) == 504);

struct EFI_PXE_BASE_CODE_TFTP_ERROR {
  UINT8 ErrorCode;
  CHAR8 ErrorString[127];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_TFTP_ERROR) == 128);

// Owned by the protocol and reached through its Mode pointer; callers read it and make changes
// through the Set functions. The Valid and Received flags tell which packet and error records
// below hold data, so test the flag before using the record.
struct EFI_PXE_BASE_CODE_MODE {
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  UINT8 ToS;
  // The 19 one-byte fields before this end at offset 19, and one byte of padding brings the
  // address to 20.
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  // Six packets of 1472 bytes start at offset 52, so IpFilter follows at 52 + 6 * 1472 = 8884.
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  EFI_PXE_BASE_CODE_IP_FILTER IpFilter;
  // Count of entries in use in ArpCache, at most 8; loops should stop here and not at the array's
  // end. RouteTableEntries plays the same part for RouteTable.
  UINT32 ArpCacheEntries;
  EFI_PXE_BASE_CODE_ARP_ENTRY ArpCache[EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES];
  UINT32 RouteTableEntries;
  EFI_PXE_BASE_CODE_ROUTE_ENTRY RouteTable[EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES];
  EFI_PXE_BASE_CODE_ICMP_ERROR IcmpError;
  EFI_PXE_BASE_CODE_TFTP_ERROR TftpError;
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, DhcpDiscover) == 52);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, IpFilter) == 8884);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, ArpCache) == 9020);
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_MODE, RouteTable) == 9408);
static_assert(sizeof(EFI_PXE_BASE_CODE_MODE) == 10424);

// The first and last names are bounds: real operations run from 1 to 7. Values 1 to 4 are unicast
// TFTP and 5 to 7 are the multicast forms, for which Mtftp takes an EFI_PXE_BASE_CODE_MTFTP_INFO.
enum EFI_PXE_BASE_CODE_TFTP_OPCODE : INT32 {
  EFI_PXE_BASE_CODE_TFTP_FIRST,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY,
  EFI_PXE_BASE_CODE_MTFTP_LAST
};

struct EFI_PXE_BASE_CODE_SRVLIST {
  UINT16 Type;
  BOOLEAN AcceptAnyResponse;
  UINT8 Reserved;
  EFI_IP_ADDRESS IpAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_SRVLIST) == 20);

struct EFI_PXE_BASE_CODE_DISCOVER_INFO {
  BOOLEAN UseMCast;
  BOOLEAN UseBCast;
  BOOLEAN UseUCast;
  BOOLEAN MustUseList;
  EFI_IP_ADDRESS ServerMCastIp;
  UINT16 IpCnt;
  // First of IpCnt entries, so a longer list needs a larger allocation. The array starts at offset
  // 24 after 2 bytes of padding, and three servers take 24 + 3 * 20 = 84 bytes.
  EFI_PXE_BASE_CODE_SRVLIST SrvList[1];
};

// Both ports are plain UINT16 values beside a 16-byte address, which gives 16 + 4 * 2 = 24 bytes
// without padding.
struct EFI_PXE_BASE_CODE_MTFTP_INFO {
  EFI_IP_ADDRESS MCastIp;
  EFI_PXE_BASE_CODE_UDP_PORT CPort;
  EFI_PXE_BASE_CODE_UDP_PORT SPort;
  UINT16 ListenTimeout;
  UINT16 TransmitTimeout;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_MTFTP_INFO) == 24);

struct EFI_PXE_BASE_CODE_PROTOCOL;

using EFI_PXE_BASE_CODE_START = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6);
using EFI_PXE_BASE_CODE_STOP = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This);
using EFI_PXE_BASE_CODE_DHCP = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN SortOffers);
using EFI_PXE_BASE_CODE_DISCOVER = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 Type, UINT16 *Layer, BOOLEAN UseBis,
                                                        EFI_PXE_BASE_CODE_DISCOVER_INFO *Info);
using EFI_PXE_BASE_CODE_MTFTP = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_PXE_BASE_CODE_TFTP_OPCODE Operation, VOID *BufferPtr,
                                                     BOOLEAN Overwrite, UINT64 *BufferSize, UINTN *BlockSize, EFI_IP_ADDRESS *ServerIp,
                                                     UINT8 *Filename, EFI_PXE_BASE_CODE_MTFTP_INFO *Info, BOOLEAN DontUseBuffer);
using EFI_PXE_BASE_CODE_UDP_WRITE = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags, EFI_IP_ADDRESS *DestIp,
                                                         EFI_PXE_BASE_CODE_UDP_PORT *DestPort, EFI_IP_ADDRESS *GatewayIp, EFI_IP_ADDRESS *SrcIp,
                                                         EFI_PXE_BASE_CODE_UDP_PORT *SrcPort, UINTN *HeaderSize, VOID *HeaderPtr,
                                                         UINTN *BufferSize, VOID *BufferPtr);
using EFI_PXE_BASE_CODE_UDP_READ = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags, EFI_IP_ADDRESS *DestIp,
                                                        EFI_PXE_BASE_CODE_UDP_PORT *DestPort, EFI_IP_ADDRESS *SrcIp,
                                                        EFI_PXE_BASE_CODE_UDP_PORT *SrcPort, UINTN *HeaderSize, VOID *HeaderPtr,
                                                        UINTN *BufferSize, VOID *BufferPtr);
using EFI_PXE_BASE_CODE_SET_IP_FILTER = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_PXE_BASE_CODE_IP_FILTER *NewFilter);
using EFI_PXE_BASE_CODE_ARP = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_IP_ADDRESS *IpAddr, EFI_MAC_ADDRESS *MacAddr);
using EFI_PXE_BASE_CODE_SET_PARAMETERS = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN *NewAutoArp, BOOLEAN *NewSendGUID,
                                                              UINT8 *NewTTL, UINT8 *NewToS, BOOLEAN *NewMakeCallback);
using EFI_PXE_BASE_CODE_SET_STATION_IP = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, EFI_IP_ADDRESS *NewStationIp,
                                                              EFI_IP_ADDRESS *NewSubnetMask);
using EFI_PXE_BASE_CODE_SET_PACKETS = EFI_STATUS(EFIAPI *)(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN *NewDhcpDiscoverValid,
                                                           BOOLEAN *NewDhcpAckReceived, BOOLEAN *NewProxyOfferReceived,
                                                           BOOLEAN *NewPxeDiscoverValid, BOOLEAN *NewPxeReplyReceived,
                                                           BOOLEAN *NewPxeBisReplyReceived, EFI_PXE_BASE_CODE_PACKET *NewDhcpDiscover,
                                                           EFI_PXE_BASE_CODE_PACKET *NewDhcpAck, EFI_PXE_BASE_CODE_PACKET *NewProxyOffer,
                                                           EFI_PXE_BASE_CODE_PACKET *NewPxeDiscover, EFI_PXE_BASE_CODE_PACKET *NewPxeReply,
                                                           EFI_PXE_BASE_CODE_PACKET *NewPxeBisReply);

// Member order is the calling contract: moving or dropping an entry would send calls to the wrong
// function. With 8-byte pointers the 14 members take 112 bytes.
struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_DHCP Dhcp;
  EFI_PXE_BASE_CODE_DISCOVER Discover;
  EFI_PXE_BASE_CODE_MTFTP Mtftp;
  EFI_PXE_BASE_CODE_UDP_WRITE UdpWrite;
  EFI_PXE_BASE_CODE_UDP_READ UdpRead;
  EFI_PXE_BASE_CODE_SET_IP_FILTER SetIpFilter;
  EFI_PXE_BASE_CODE_ARP Arp;
  // New values are passed by pointer so that a NULL argument can mean "leave this setting as it
  // is"; SetStationIp and SetPackets follow the same pattern.
  EFI_PXE_BASE_CODE_SET_PARAMETERS SetParameters;
  EFI_PXE_BASE_CODE_SET_STATION_IP SetStationIp;
  EFI_PXE_BASE_CODE_SET_PACKETS SetPackets;
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(__builtin_offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Stop) == 16);
static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 112);

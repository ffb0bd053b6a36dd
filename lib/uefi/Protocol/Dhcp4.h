// DHCPv4 protocol and its service binding: a DHCP client per controller,
// with the packet, option, configuration and mode records it exchanges.
// Packets are kept as they are on the wire (multi-byte header fields in
// network order) behind a size/length prefix.
#pragma once
#include "lib/uefi/UefiTables.h"

inline EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = {0x9D9A39D8, 0xBD42, 0x4A73, {0xA4, 0xD5, 0x8E, 0xE9, 0x4B, 0xE1, 0x13, 0x80}};
inline EFI_GUID gEfiDhcp4ProtocolGuid = {0x8A219718, 0x4EF5, 0x4761, {0x91, 0xC8, 0xC0, 0xF0, 0x4B, 0xDA, 0x9E, 0x56}};

struct EFI_DHCP4_PROTOCOL;

#pragma pack(push, 1)
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];  // Length bytes
};

struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};

// Size is the size of the whole buffer (these two fields included);
// Length the bytes of Dhcp4 in use (header, magic cookie and options).
struct EFI_DHCP4_PACKET {
  UINT32 Size;
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;
    UINT8 Option[1];
  } Dhcp4;
};
#pragma pack(pop)
static_assert(sizeof(EFI_DHCP4_PACKET_OPTION) == 3);
static_assert(sizeof(EFI_DHCP4_HEADER) == 236);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, Xid) == 4);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, ClientAddr) == 12);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, ClientHwAddr) == 28);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, ServerName) == 44);
static_assert(__builtin_offsetof(EFI_DHCP4_HEADER, BootFileName) == 108);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 8 + 236);
static_assert(__builtin_offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 8 + 240);
static_assert(sizeof(EFI_DHCP4_PACKET) == 249);

enum EFI_DHCP4_STATE : INT32 {
  Dhcp4Stopped = 0x0,
  Dhcp4Init = 0x1,
  Dhcp4Selecting = 0x2,
  Dhcp4Requesting = 0x3,
  Dhcp4Bound = 0x4,
  Dhcp4Renewing = 0x5,
  Dhcp4Rebinding = 0x6,
  Dhcp4InitReboot = 0x7,
  Dhcp4Rebooting = 0x8
};
static_assert(sizeof(EFI_DHCP4_STATE) == 4);

enum EFI_DHCP4_EVENT : INT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer,
  Dhcp4SelectOffer,
  Dhcp4SendRequest,
  Dhcp4RcvdAck,
  Dhcp4RcvdNak,
  Dhcp4SendDecline,
  Dhcp4BoundCompleted,
  Dhcp4EnterRenewing,
  Dhcp4EnterRebinding,
  Dhcp4AddressLost,
  Dhcp4Fail
};
static_assert(sizeof(EFI_DHCP4_EVENT) == 4 && Dhcp4Fail == 12);

// Called at each step of the process. For the send events NewPacket may
// return a replacement for Packet; EFI_ABORTED ends the process, and
// EFI_NOT_READY after Dhcp4RcvdOffer asks to wait for more offers.
using EFI_DHCP4_CALLBACK = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, VOID *Context, EFI_DHCP4_STATE CurrentState,
                                                EFI_DHCP4_EVENT Dhcp4Event, EFI_DHCP4_PACKET *Packet,
                                                EFI_DHCP4_PACKET **NewPacket);

struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  UINT32 *DiscoverTimeout;  // DiscoverTryCount entries, seconds
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;   // RequestTryCount entries, seconds
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION **OptionList;
};
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, RequestTimeout) == 24);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, OptionCount) == 56);
static_assert(__builtin_offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);

struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;  // seconds, 0xFFFFFFFF for an infinite lease
  EFI_DHCP4_PACKET *ReplyPacket;
};
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ClientMacAddress) == 84);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ServerAddress) == 116);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, LeaseTime) == 128);
static_assert(__builtin_offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};
static_assert(sizeof(EFI_DHCP4_LISTEN_POINT) == 10);

struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *ResponseList;
};
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemoteAddress) == 16);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort) == 20);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress) == 22);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount) == 28);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPoints) == 32);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, TimeoutValue) == 40);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet) == 48);
static_assert(__builtin_offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseCount) == 56);
static_assert(sizeof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN) == 72);

using EFI_DHCP4_GET_MODE_DATA = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
using EFI_DHCP4_CONFIGURE = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData);
using EFI_DHCP4_START = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
using EFI_DHCP4_RENEW_REBIND = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest, EFI_EVENT CompletionEvent);
using EFI_DHCP4_RELEASE = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This);
using EFI_DHCP4_STOP = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This);
using EFI_DHCP4_BUILD = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket, UINT32 DeleteCount,
                                             UINT8 *DeleteList, UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *AppendList[],
                                             EFI_DHCP4_PACKET **NewPacket);
using EFI_DHCP4_TRANSMIT_RECEIVE = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
using EFI_DHCP4_PARSE = EFI_STATUS(EFIAPI *)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                                             EFI_DHCP4_PACKET_OPTION *PacketOptionList[]);

struct EFI_DHCP4_PROTOCOL {
  EFI_DHCP4_GET_MODE_DATA GetModeData;
  EFI_DHCP4_CONFIGURE Configure;
  EFI_DHCP4_START Start;
  EFI_DHCP4_RENEW_REBIND RenewRebind;
  EFI_DHCP4_RELEASE Release;
  EFI_DHCP4_STOP Stop;
  EFI_DHCP4_BUILD Build;
  EFI_DHCP4_TRANSMIT_RECEIVE TransmitReceive;
  EFI_DHCP4_PARSE Parse;
};
static_assert(__builtin_offsetof(EFI_DHCP4_PROTOCOL, Build) == 48);
static_assert(__builtin_offsetof(EFI_DHCP4_PROTOCOL, Parse) == 64);
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);

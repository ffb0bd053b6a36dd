// UDPv4 protocol and its service binding: the interface a UDP driver gives
// each child, with the configuration, session, token and data records it
// exchanges. Addresses and ports in these records are in host order (ports)
// and as on the wire (addresses); the UDP header itself never reaches a
// caller.
#pragma once
#include "lib/uefi/UefiTables.h"

inline EFI_GUID gEfiUdp4ServiceBindingProtocolGuid = {0x83F01464, 0x99BD, 0x45E5, {0xB3, 0x83, 0xAF, 0x63, 0x05, 0xD8, 0xE9, 0xE6}};
inline EFI_GUID gEfiUdp4ProtocolGuid = {0x3AD9DF29, 0x4501, 0x478D, {0xB1, 0xF8, 0x7F, 0x7F, 0xE7, 0x0E, 0x50, 0xF3}};

// Completion statuses a UDP or TCP token may carry when an ICMP error (or a
// connection event) ends it.
inline constexpr EFI_STATUS EFI_NETWORK_UNREACHABLE = EncodeError(100);
inline constexpr EFI_STATUS EFI_HOST_UNREACHABLE = EncodeError(101);
inline constexpr EFI_STATUS EFI_PROTOCOL_UNREACHABLE = EncodeError(102);
inline constexpr EFI_STATUS EFI_PORT_UNREACHABLE = EncodeError(103);
inline constexpr EFI_STATUS EFI_CONNECTION_FIN = EncodeError(104);
inline constexpr EFI_STATUS EFI_CONNECTION_RESET = EncodeError(105);
inline constexpr EFI_STATUS EFI_CONNECTION_REFUSED = EncodeError(106);

// Defined with the IPv4, Managed Network and Simple Network protocols.
struct EFI_IP4_MODE_DATA;
struct EFI_MANAGED_NETWORK_CONFIG_DATA;
struct EFI_SIMPLE_NETWORK_MODE;

// One endpoint pair a child serves, as published by a UDP driver.
struct EFI_UDP4_SERVICE_POINT {
  EFI_HANDLE InstanceHandle;
  EFI_IPv4_ADDRESS LocalAddress;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
static_assert(__builtin_offsetof(EFI_UDP4_SERVICE_POINT, LocalAddress) == 8);
static_assert(__builtin_offsetof(EFI_UDP4_SERVICE_POINT, LocalPort) == 12);
static_assert(__builtin_offsetof(EFI_UDP4_SERVICE_POINT, RemoteAddress) == 14);
static_assert(__builtin_offsetof(EFI_UDP4_SERVICE_POINT, RemotePort) == 18);
static_assert(sizeof(EFI_UDP4_SERVICE_POINT) == 24);

struct EFI_UDP4_VARIABLE_DATA {
  EFI_HANDLE DriverHandle;
  UINT32 ServiceCount;
  EFI_UDP4_SERVICE_POINT Services[1];
};
static_assert(__builtin_offsetof(EFI_UDP4_VARIABLE_DATA, Services) == 16);

struct EFI_UDP4_CONFIG_DATA {
  // Receiving.
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  // I/O parameters.
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  UINT32 ReceiveTimeout;   // microseconds; 0 waits for ever
  UINT32 TransmitTimeout;  // microseconds; 0 waits for ever
  // Access point.
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;      // 0 picks an ephemeral port
  EFI_IPv4_ADDRESS RemoteAddress;  // 0.0.0.0 accepts any remote
  UINT16 RemotePort;       // 0 accepts any remote port
};
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, DoNotFragment) == 6);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, ReceiveTimeout) == 8);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, TransmitTimeout) == 12);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, UseDefaultAddress) == 16);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, StationAddress) == 17);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, SubnetMask) == 21);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, StationPort) == 26);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, RemoteAddress) == 28);
static_assert(__builtin_offsetof(EFI_UDP4_CONFIG_DATA, RemotePort) == 32);
static_assert(sizeof(EFI_UDP4_CONFIG_DATA) == 36);

struct EFI_UDP4_SESSION_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
};
static_assert(__builtin_offsetof(EFI_UDP4_SESSION_DATA, SourcePort) == 4);
static_assert(__builtin_offsetof(EFI_UDP4_SESSION_DATA, DestinationAddress) == 6);
static_assert(__builtin_offsetof(EFI_UDP4_SESSION_DATA, DestinationPort) == 10);
static_assert(sizeof(EFI_UDP4_SESSION_DATA) == 12);

struct EFI_UDP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_UDP4_FRAGMENT_DATA) == 16);
static_assert(__builtin_offsetof(EFI_UDP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// A received datagram: the payload in FragmentTable (the driver's memory,
// read-only to the caller), handed back by signalling RecycleSignal.
struct EFI_UDP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(__builtin_offsetof(EFI_UDP4_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(__builtin_offsetof(EFI_UDP4_RECEIVE_DATA, UdpSession) == 24);
static_assert(__builtin_offsetof(EFI_UDP4_RECEIVE_DATA, DataLength) == 36);
static_assert(__builtin_offsetof(EFI_UDP4_RECEIVE_DATA, FragmentCount) == 40);
static_assert(__builtin_offsetof(EFI_UDP4_RECEIVE_DATA, FragmentTable) == 48);
static_assert(sizeof(EFI_UDP4_RECEIVE_DATA) == 64);

// A datagram to send: UdpSessionData overrides the configured endpoints
// (zero fields keep the configured ones), GatewayAddress the route's next
// hop. DataLength is the sum of the fragment lengths.
struct EFI_UDP4_TRANSMIT_DATA {
  EFI_UDP4_SESSION_DATA *UdpSessionData;
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(__builtin_offsetof(EFI_UDP4_TRANSMIT_DATA, GatewayAddress) == 8);
static_assert(__builtin_offsetof(EFI_UDP4_TRANSMIT_DATA, DataLength) == 16);
static_assert(__builtin_offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentCount) == 20);
static_assert(__builtin_offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) == 24);
static_assert(sizeof(EFI_UDP4_TRANSMIT_DATA) == 40);

struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(__builtin_offsetof(EFI_UDP4_COMPLETION_TOKEN, Status) == 8);
static_assert(__builtin_offsetof(EFI_UDP4_COMPLETION_TOKEN, Packet) == 16);
static_assert(sizeof(EFI_UDP4_COMPLETION_TOKEN) == 24);

struct EFI_UDP4_PROTOCOL;

using EFI_UDP4_GET_MODE_DATA = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                                                    EFI_IP4_MODE_DATA *Ip4ModeData,
                                                    EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                    EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// A NULL UdpConfigData resets the child: every token ends with EFI_ABORTED
// and the child leaves its groups.
using EFI_UDP4_CONFIGURE = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *UdpConfigData);
// JoinFlag FALSE with a NULL MulticastAddress leaves every group.
using EFI_UDP4_GROUPS = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *MulticastAddress);
using EFI_UDP4_ROUTES = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                                             EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress);
using EFI_UDP4_TRANSMIT = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
using EFI_UDP4_RECEIVE = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
// A NULL Token cancels every pending token of the child.
using EFI_UDP4_CANCEL = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token);
using EFI_UDP4_POLL = EFI_STATUS(EFIAPI *)(EFI_UDP4_PROTOCOL *This);

struct EFI_UDP4_PROTOCOL {
  EFI_UDP4_GET_MODE_DATA GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  EFI_UDP4_GROUPS Groups;
  EFI_UDP4_ROUTES Routes;
  EFI_UDP4_TRANSMIT Transmit;
  EFI_UDP4_RECEIVE Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
static_assert(sizeof(EFI_UDP4_PROTOCOL) == 64);
static_assert(__builtin_offsetof(EFI_UDP4_PROTOCOL, Poll) == 56);

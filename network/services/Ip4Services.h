// Upper-layer services over EFI_IP4_PROTOCOL children: a station child
// that carries an address (and the groups it joins), a UDP echo service
// and an ICMP echo client. Firmware code: the IPv4 driver is reached only
// through its service binding, EFI_IP4_PROTOCOL and the boot services, so
// the same code runs as part of an EFI application.
#pragma once
#include "lib/uefi/Protocol/Ip4.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "network/lib/NetLib.h"

inline constexpr UINT8 IP4_SERVICES_PROTO_ICMP = 1;
inline constexpr UINT8 IP4_SERVICES_PROTO_UDP = 17;
// The station child only holds the address: it takes a protocol number kept
// for experiments and lets whatever still reaches it age out in a second.
inline constexpr UINT8 IP4_SERVICES_PROTO_STATION = 253;
inline constexpr UINT32 IP4_STATION_RECEIVE_TIMEOUT = 1000000;
inline constexpr UINT32 UDP_HEADER_LENGTH = 8;
inline constexpr UINT32 UDP_MAX_PAYLOAD = 65507;
inline constexpr UINT32 ICMP_ECHO_HEADER_LENGTH = 8;
// How long the ping client waits for replies after its last request.
inline constexpr UINT32 PING_REPLY_WAIT_MS = 2000;

// What the services report; every member may be null.
struct IP4_SERVICE_EVENTS {
  VOID *Context;
  // A child's interface has its address (host order).
  VOID (*AddressReady)(VOID *Context, UINT32 Address, UINT32 PrefixLength);
  // An echo reply arrived (Bytes: ICMP data after the 8-byte echo header).
  VOID (*EchoReply)(VOID *Context, UINT32 From, UINT32 Bytes, UINT16 Sequence);
  // The ping run ended.
  VOID (*PingDone)(VOID *Context, UINT32 Sent, UINT32 Received);
  // Something went wrong (What names the step: "... transmit" when the
  // driver refused a datagram, "... delivery" when one it took could not
  // go out, e.g. for want of an ARP reply).
  VOID (*Failed)(VOID *Context, const CHAR8 *What, EFI_STATUS Status);
};

// Where a child sits: its own station address and mask (both 0: the
// controller's default address) and an optional gateway, host order.
struct IP4_STATION {
  UINT32 Address;
  UINT32 SubnetMask;
  UINT32 Gateway;
};

// One EFI_IP4_PROTOCOL child of a controller.
struct IP4_SERVICE_CHILD {
  EFI_HANDLE Controller;
  EFI_HANDLE Image;
  EFI_HANDLE Handle;
  EFI_IP4_PROTOCOL *Ip4;
  UINT32 StationAddress;  // host order, known once configured
};

EFI_STATUS Ip4ChildOpen(EFI_HANDLE Controller, EFI_HANDLE Image, IP4_SERVICE_CHILD *Child);
// Configures the child for Protocol at Station and adds the route to the
// gateway. EFI_NO_MAPPING: configured, waiting for the default address.
EFI_STATUS Ip4ChildConfigure(IP4_SERVICE_CHILD *Child, const IP4_STATION *Station, UINT8 Protocol,
                             BOOLEAN AcceptBroadcast, UINT32 ReceiveTimeout);
VOID Ip4ChildClose(IP4_SERVICE_CHILD *Child);

// ---- Station: the child that carries an address and joins groups ----
struct IP4_STATION_SERVICE;
// A default-address station (Address and SubnetMask 0) may start before the
// address is there; it then asks for it (under DHCP: starts DHCP).
EFI_STATUS StationStart(EFI_HANDLE Controller, EFI_HANDLE Image, const IP4_STATION *Station,
                        const IP4_SERVICE_EVENTS *Events, IP4_STATION_SERVICE **Service);
// Joins a group (network order bytes in Group).
EFI_STATUS StationJoin(IP4_STATION_SERVICE *Service, const EFI_IPv4_ADDRESS *Group);
VOID StationStop(IP4_STATION_SERVICE *Service);
// The station's child, for reading its mode data (routes, groups).
EFI_IP4_PROTOCOL *StationProtocol(const IP4_STATION_SERVICE *Service);

// ---- UDP echo: every datagram to Port goes back to its sender ----
struct UDP_ECHO_SERVICE;
EFI_STATUS UdpEchoStart(EFI_HANDLE Controller, EFI_HANDLE Image, const IP4_STATION *Station, UINT16 Port,
                        const IP4_SERVICE_EVENTS *Events, UDP_ECHO_SERVICE **Service);
// Datagrams echoed and dropped (bad length, checksum or port) so far.
UINT64 UdpEchoCount(const UDP_ECHO_SERVICE *Service);
UINT64 UdpEchoDropped(const UDP_ECHO_SERVICE *Service);
VOID UdpEchoStop(UDP_ECHO_SERVICE *Service);

// ---- ICMP echo client ----
struct PING_SERVICE;
struct PING_OPTIONS {
  UINT32 Target;  // host order
  UINT32 Count;
  UINT32 Size;  // data bytes after the echo header
  UINT32 IntervalMs;
};
EFI_STATUS PingStart(EFI_HANDLE Controller, EFI_HANDLE Image, const IP4_STATION *Station,
                     const PING_OPTIONS *Options, const IP4_SERVICE_EVENTS *Events, PING_SERVICE **Service);
// TRUE once every request was sent and answered, or the wait after the last ran out.
BOOLEAN PingFinished(const PING_SERVICE *Service);
// Round-trip times of the replies so far, in microseconds by the firmware
// clock (GetTime); Count stays 0 on a firmware without one. LastUs is that
// of the latest reply, PING_NO_ROUND_TRIP when it could not be timed.
inline constexpr UINT64 PING_NO_ROUND_TRIP = ~UINT64(0);
struct PING_ROUND_TRIPS {
  UINT32 Count;
  UINT64 MinUs;
  UINT64 MaxUs;
  UINT64 TotalUs;
  UINT64 LastUs;
};
VOID PingRoundTrips(const PING_SERVICE *Service, PING_ROUND_TRIPS *Trips);
// Requests sent and replies taken so far (for a run stopped before the end).
VOID PingProgress(const PING_SERVICE *Service, UINT32 *Sent, UINT32 *Received);
VOID PingStop(PING_SERVICE *Service);

// The one's-complement partial sum of a fragment table (any fragment
// lengths), over at most Limit bytes.
UINT16 Ip4ServicesChecksum(const EFI_IP4_FRAGMENT_DATA *Fragments, UINT32 Count, UINT32 Limit);

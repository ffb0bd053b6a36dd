// UDPv4 driver: binds to every controller with the IPv4 service binding,
// installs the UDPv4 service binding and hands out EFI_UDP4_PROTOCOL
// children.
//
// Each configured child has an IPv4 child of its own, configured from the
// child's access point (address, broadcast, promiscuous, type of service,
// time to live), so that the IPv4 layer does the address filtering, group
// membership and routing per child; the child keeps one IPv4 receive
// token posted and checks, filters and queues what arrives (ports, remote
// end, length, checksum, ICMP errors about its own datagrams). The
// service has one more IPv4 child on the default address, configured once
// a default-address child is: it sees every unicast datagram to the
// default address and answers ICMP port unreachable when no child would
// take it. Received payload is handed out in place (the IPv4 layer's
// buffers, without the UDP header) and goes back when the caller signals
// the recycle event; transmitted payload is sent from the caller's
// fragments behind an 8-byte header of the driver's.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/Ip4.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "lib/uefi/Protocol/Udp4.h"

// ---- Settings -------------------------------------------------------------
inline constexpr UINT64 PcdUdp4TimerPeriod = 500000;        // 50 ms, in 100 ns units
inline constexpr UINT32 PcdUdp4TickUs = 50000;
inline constexpr UINT16 PcdUdp4EphemeralFirst = 49152;      // IANA dynamic port range
inline constexpr UINT16 PcdUdp4EphemeralLast = 65535;
inline constexpr UINT32 PcdUdp4MaxQueuedDatagrams = 1024;   // per child, received and not yet taken
inline constexpr UINT32 PcdUdp4IcmpErrorsPerTick = 8;       // port unreachable answers per tick
inline constexpr UINT32 PcdUdp4AddressRefreshTicks = 2;     // default address re-read every 100 ms
inline constexpr UINT32 PcdUdp4ListenerRetryTicks = 20;     // the listener's address looked for every second
// Records a configured child keeps for reuse, so that steady traffic makes
// no pool allocation and creates no event: receive and transmit wraps (with
// their events) and receive token entries, each list up to this many (a
// window of 32 blocks in flight, with room to spare). Released when the
// child is unconfigured.
inline constexpr UINT32 PcdUdp4CachedRecords = 64;
// Fragments a kept wrap has room for (a datagram in one frame has one; a
// transmit has the header and the caller's fragments). Larger ones are
// allocated for the datagram and freed after it.
inline constexpr UINT32 PcdUdp4CachedFragments = 4;

inline constexpr UINT32 UDP4_SERVICE_SIGNATURE = SIGNATURE_32('U', 'D', 'P', 'S');
inline constexpr UINT32 UDP4_INSTANCE_SIGNATURE = SIGNATURE_32('U', 'D', 'P', 'I');

// Wire constants.
inline constexpr UINT8 UDP4_PROTOCOL = 17;
inline constexpr UINT8 UDP4_ICMP_PROTOCOL = 1;
inline constexpr UINT32 UDP4_HEADER_SIZE = 8;
inline constexpr UINT32 UDP4_MAX_PAYLOAD = 65535 - 20 - UDP4_HEADER_SIZE;  // 65507

#pragma pack(push, 1)
struct UDP4_HEADER {
  UINT16 SourcePort;       // network order
  UINT16 DestinationPort;
  UINT16 Length;
  UINT16 Checksum;
};
#pragma pack(pop)
static_assert(sizeof(UDP4_HEADER) == UDP4_HEADER_SIZE);

struct UDP4_SERVICE;

// A datagram received by a child and not yet recycled: queued (Link on
// the child's Received list) until a receive token takes it, then handed
// out (Link on the child's Delivered list) until the caller recycles it.
struct UDP4_RX_WRAP {
  LIST_ENTRY Link;
  struct UDP4_INSTANCE *Instance;   // NULL once the child is gone
  EFI_IP4_RECEIVE_DATA *IpRxData;   // given back to the IPv4 layer on recycle
  UINT32 AgeUs;                     // time queued, against the receive timeout
  UINT32 Capacity;                  // fragment entries the record has room for
  EFI_UDP4_RECEIVE_DATA RxData;     // fragment table extends past the record
};

// A datagram being sent: the caller's token, the IPv4 token and transmit
// data (the header fragment first, then the caller's fragments).
struct UDP4_TX_WRAP {
  LIST_ENTRY Link;                  // on the child's Transmitting list
  struct UDP4_INSTANCE *Instance;
  EFI_UDP4_COMPLETION_TOKEN *Token; // NULL for the service's own ICMP
  EFI_IP4_PROTOCOL *Ip4;            // the child the datagram went to
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  EFI_IPv4_ADDRESS Gateway;
  UDP4_HEADER Header;
  UINT8 Icmp[8 + 60 + 8];           // the service's port unreachable message
  UINT32 Capacity;                  // fragment entries the record has room for
  EFI_IP4_TRANSMIT_DATA IpTxData;   // fragment table extends past the record
};

struct UDP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;                  // on the service's Children
  UDP4_SERVICE *Service;
  EFI_UDP4_PROTOCOL Udp4;
  EFI_HANDLE Handle;
  BOOLEAN Destroyed;
  BOOLEAN Configured;
  BOOLEAN WaitsForAddress;          // configured on the default address before it came
  EFI_UDP4_CONFIG_DATA Config;      // StationPort is the port in use
  UINT32 StationAddress;            // host order; the default address once known
  UINT32 SubnetMask;

  // The child's IPv4 child.
  EFI_HANDLE IpChildHandle;
  EFI_IP4_PROTOCOL *Ip4;
  EFI_IP4_COMPLETION_TOKEN IpRxToken;
  BOOLEAN IpRxPosted;

  LIST_ENTRY RxTokens;              // EFI_UDP4 receive tokens waiting (UDP4_TOKEN_ENTRY)
  LIST_ENTRY Received;              // UDP4_RX_WRAP queued
  UINT32 ReceivedCount;
  LIST_ENTRY Delivered;             // UDP4_RX_WRAP handed out
  LIST_ENTRY Transmitting;          // UDP4_TX_WRAP
  EFI_STATUS IcmpError;             // an ICMP error no receive token took yet
  UINT32 RefreshTicks;

  // Records kept for reuse while configured (PcdUdp4CachedRecords each).
  LIST_ENTRY FreeRxWraps;           // UDP4_RX_WRAP, recycle event kept
  UINT32 FreeRxWrapCount;
  LIST_ENTRY FreeTxWraps;           // UDP4_TX_WRAP, IPv4 token event kept
  UINT32 FreeTxWrapCount;
  LIST_ENTRY FreeTokenEntries;      // UDP4_TOKEN_ENTRY
  UINT32 FreeTokenEntryCount;
};

// A receive token waiting, in a small record of its own so that the
// caller's token needs no room of ours.
struct UDP4_TOKEN_ENTRY {
  LIST_ENTRY Link;
  EFI_UDP4_COMPLETION_TOKEN *Token;
};

struct UDP4_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverHandle;
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Sb;
  // The service's IPv4 child: the one the driver holds BY_DRIVER for the
  // controller, and the port unreachable listener on the default address.
  EFI_HANDLE IpChildHandle;
  EFI_IP4_PROTOCOL *Ip4;
  BOOLEAN ListenerConfigured;
  EFI_IP4_COMPLETION_TOKEN IpRxToken;
  BOOLEAN IpRxPosted;
  LIST_ENTRY IcmpSending;           // UDP4_TX_WRAP of port unreachable answers
  UINT32 IcmpBudget;
  UINT32 ListenerTicks;
  EFI_EVENT Timer;                  // TPL_CALLBACK: receive time-outs, address refresh
  LIST_ENTRY Children;
  UINTN ChildCount;
  UINT16 NextEphemeral;
  BOOLEAN Stopping;
};

EFI_STATUS EFIAPI Udp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Inside the driver ----------------------------------------------------
extern EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding;
// Received datagrams handed to callers and not recycled yet: their recycle
// events run this image's code, so the image cannot be unloaded before.
extern UINTN mUdp4DatagramsHeld;

VOID Udp4InitializeInstance(UDP4_SERVICE *Service, UDP4_INSTANCE *Instance);

// Everything below runs at TPL_CALLBACK.
// Unconfigures a child: tokens end with EFI_ABORTED, queued datagrams go
// back, the IPv4 child is reset; the port is free again.
VOID Udp4ResetInstance(UDP4_INSTANCE *Instance);
// Posts the child's IPv4 receive token when it is not posted; a failure
// (no address yet) is retried on the next tick.
VOID Udp4PostReceive(UDP4_INSTANCE *Instance);
VOID Udp4ServicePostReceive(UDP4_SERVICE *Service);
// Configures the port unreachable listener on the default address: for a
// child on that address, or (ForDefaultChild FALSE) once the controller
// has its default address, so that the listener starts no DHCP.
VOID Udp4ConfigureListener(UDP4_SERVICE *Service, BOOLEAN ForDefaultChild);
// Takes a queued datagram off the child's queue and gives it back to the
// IPv4 child.
VOID Udp4DropQueued(UDP4_INSTANCE *Instance, UDP4_RX_WRAP *Wrap);
// Hands queued datagrams and a kept ICMP error to waiting tokens.
VOID Udp4DeliverQueued(UDP4_INSTANCE *Instance);
// Re-reads the child's address from its IPv4 child (default address).
VOID Udp4RefreshAddress(UDP4_INSTANCE *Instance);
// TRUE when the child would take a datagram to port DstPort from
// Src:SrcPort (addresses host order).
BOOLEAN Udp4InstanceAccepts(const UDP4_INSTANCE *Instance, UINT32 Src, UINT16 SrcPort, UINT32 Dst, UINT16 DstPort);
EFI_STATUS Udp4Transmit(UDP4_INSTANCE *Instance, EFI_UDP4_COMPLETION_TOKEN *Token);
// Ends a transmit wrap's caller token with Status and frees the wrap, or
// keeps it for the next transmit when its event has run (FromNotify: no
// signal of it can be pending).
VOID Udp4FinishTransmit(UDP4_TX_WRAP *Wrap, EFI_STATUS Status, BOOLEAN FromNotify = FALSE);
// A receive token entry, from the child's kept ones or the pool; and back.
UDP4_TOKEN_ENTRY *Udp4TakeTokenEntry(UDP4_INSTANCE *Instance);
VOID Udp4PutTokenEntry(UDP4_INSTANCE *Instance, UDP4_TOKEN_ENTRY *Entry);
// Frees every record the child keeps for reuse (unconfigure).
VOID Udp4ReleaseCached(UDP4_INSTANCE *Instance);
VOID EFIAPI Udp4InstanceRxNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Udp4ServiceRxNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Udp4TimerNotify(EFI_EVENT Event, VOID *Context);
// Takes a posted IPv4 receive token back; a datagram it got meanwhile
// goes back to the IPv4 child. The token's event stays.
VOID Udp4TakeBackReceive(EFI_IP4_PROTOCOL *Ip4, EFI_IP4_COMPLETION_TOKEN *Token, BOOLEAN *Posted);
// Drops the service's ICMP answers in flight (tear-down).
VOID Udp4CancelServiceSends(UDP4_SERVICE *Service);

// The one's-complement partial sum of Length bytes that start Offset bytes
// into a run of data (an odd offset swaps the bytes of the sum).
UINT16 Udp4ChecksumPiece(const UINT8 *Data, UINT32 Length, UINT32 Offset);

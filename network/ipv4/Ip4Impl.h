// The per-controller IPv4 service record and the per-child instance
// record, with what the datapath needs of the instance members.
#pragma once
#include "lib/base/Lock.h"
#include "lib/uefi/Protocol/Ip4.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "lib/uefi/Protocol/SimpleNetwork.h"
#include "network/ipv4/Ip4Common.h"
#include "network/ipv4/Ip4Icmp.h"
#include "network/ipv4/Ip4If.h"
#include "network/ipv4/Ip4Igmp.h"
#include "network/ipv4/Ip4Input.h"
#include "network/ipv4/Ip4Option.h"
#include "network/ipv4/Ip4Output.h"
#include "network/ipv4/Ip4Route.h"
#include "network/ipv4/Ip4Stats.h"
#include "network/lib/NetLib.h"

#if __has_include("network/ipv4/config/Ip4Config2Impl.h")
#include "network/ipv4/config/Ip4Config2Impl.h"
#else
#include "lib/uefi/Protocol/Ip4Config2.h"
// Address configuration state; the configuration module defines the full
// record. Until it is built in, the service carries the members the driver
// binding uses.
struct IP4_CONFIG2_STATE {
  UINT32 Signature;
  BOOLEAN Initialized;
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_EVENT Dhcp4DoneEvent;
};
#endif

inline constexpr UINT32 IP4_SERVICE_SIGNATURE = SIGNATURE_32('I', 'P', '4', 'S');
inline constexpr UINT32 IP4_PROTOCOL_SIGNATURE = SIGNATURE_32('I', 'P', '4', 'P');
static_assert(IP4_SERVICE_SIGNATURE == 0x53345049 && IP4_PROTOCOL_SIGNATURE == 0x50345049);

inline constexpr INTN IP4_SERVICE_UNCONFIGURED = 0;
inline constexpr INTN IP4_SERVICE_CONFIGURING = 1;
inline constexpr INTN IP4_SERVICE_CONFIGURED = 2;
inline constexpr INTN IP4_SERVICE_DESTROYING = 3;

inline constexpr UINTN IP4_INSTANCE_UNCONFIGURED = 0;
inline constexpr UINTN IP4_INSTANCE_CONFIGURED = 1;
inline constexpr UINTN IP4_INSTANCE_DESTROYING = 2;

struct IP4_SERVICE_RECORD {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  INTN State;
  UINTN ChildCount;
  LIST_ENTRY ChildList;
  LIST_ENTRY InterfaceList;
  IP4_LINK_INTERFACE *DefaultInterface;
  IP4_RT_TABLE *DefaultRouteTable;
  IP4_REASSEMBLY_TABLE ReassemblyTable;
  IP4_IGMP_STATE IgmpState;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE MnpHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig;
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigureEvent;
  BOOLEAN Reconfiguring;
  BOOLEAN MediaPresent;
  IP4_CONFIG2_STATE Config2Instance;
  CHAR16 *MacString;
  UINT32 MaxPacketSize;
  UINT32 BaseMaxPacketSize;
  IP4_STATS Stats;                    // receive counters, drops by reason
  IP4_STATS_PROTOCOL StatsProtocol;   // installed on the controller
  BOOLEAN FreeListsStarted;  // this service keeps the datapath's free lists (Ip4FreeListsStart)
  UINT32 ReceiveBackoff;     // ticks between tries to post the link receive again (0: posted)
  UINT32 ReceiveRetryIn;     // ticks until the next try (0: none due)
};

struct IP4_INSTANCE {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4Protocol;
  EFI_HANDLE ChildHandle;
  UINTN State;
  IP4_SERVICE_RECORD *Service;
  LIST_ENTRY ChildLink;
  NET_TOKEN_MAP ReceiveTokens;
  NET_TOKEN_MAP TransmitTokens;
  LIST_ENTRY ReceivedList;
  LIST_ENTRY DeliveredList;
  EFI_LOCK DeliveredLock;
  IP4_LINK_INTERFACE *Interface;
  LIST_ENTRY InterfaceLink;
  IP4_RT_TABLE *RouteTable;
  EFI_IP4_ROUTE_TABLE *ModeRoutes;
  UINT32 ModeRouteCount;
  UINT32 *Groups;
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

// One accepted transmit: the caller's token and the packet built over its
// fragments.
struct IP4_TX_WRAP {
  IP4_INSTANCE *Instance;
  EFI_IP4_COMPLETION_TOKEN *Token;
  EFI_EVENT IpSecRecycleEvent;
  NET_BUFFER *Packet;
  BOOLEAN Sent;
  INTN Life;
  BOOLEAN Cancelling;  // a cancel of this transmit is under way
};

inline IP4_SERVICE_RECORD *Ip4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
  return RecordFromMember(Binding, &IP4_SERVICE_RECORD::ServiceBinding);
}
inline IP4_SERVICE_RECORD *Ip4ServiceFromStats(IP4_STATS_PROTOCOL *Protocol) {
  return RecordFromMember(Protocol, &IP4_SERVICE_RECORD::StatsProtocol);
}
inline IP4_INSTANCE *Ip4InstanceFromProtocol(EFI_IP4_PROTOCOL *Protocol) {
  return RecordFromMember(Protocol, &IP4_INSTANCE::Ip4Protocol);
}

// Provided by the instance members (receive delivery and transmit):
// hands queued packets to pending receive tokens.
EFI_STATUS Ip4DeliverReceived(IP4_INSTANCE *IpInstance);
// Ages one pending transmit token (NetTokenMapForEach callback).
EFI_STATUS EFIAPI Ip4TransmitAge(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context);
// Release callback of a transmit packet's external data.
VOID EFIAPI Ip4ReleaseTxWrap(VOID *Arg);

// ---------------------------------------------------------------------------
// Instance members and service operations (Ip4Impl.cpp, Ip4Driver.cpp).

// One delivered datagram: what the caller's receive token points at, until
// the caller signals RxData.RecycleSignal. Instance is cleared when the
// instance goes first, so that a late recycle does not touch it.
struct IP4_RX_WRAP {
  LIST_ENTRY Link;
  IP4_INSTANCE *Instance;
  NET_BUFFER *Packet;
  UINT32 FragmentRoom;  // fragment table entries the record has room for
  BOOLEAN Delivered;    // with a caller: its recycle signal is expected
  EFI_IP4_RECEIVE_DATA RxData;  // must stay last: the fragment table grows past it
};

// Transmit wraps, and delivery wraps with their events, are recycled
// (Ip4FreeListsStart).
VOID Ip4WrapListsStart();
VOID Ip4WrapListsStop();
VOID Ip4WrapListsFlush();

// The protocol members every child starts with.
extern const EFI_IP4_PROTOCOL mIp4ProtocolTemplate;

VOID Ip4InstanceInit(IP4_SERVICE_RECORD *IpSb, IP4_INSTANCE *IpInstance);
// Cancels the tokens, leaves the groups, detaches from the interface and
// frees the route table and the mode arrays.
EFI_STATUS Ip4InstanceClean(IP4_INSTANCE *IpInstance);
// The last step of a destroyed instance: packets still queued are released
// and delivered wraps are detached from the instance.
VOID Ip4InstanceDropDelivery(IP4_INSTANCE *IpInstance);
// Token null: every pending token.
EFI_STATUS Ip4InstanceCancel(IP4_INSTANCE *IpInstance, EFI_IP4_COMPLETION_TOKEN *Token);
// Join or leave (GroupAddress null with JoinFlag FALSE: leave all).
EFI_STATUS Ip4InstanceGroups(IP4_INSTANCE *IpInstance, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress);
BOOLEAN Ip4CheckStationAddress(UINT32 Ip, UINT32 Netmask);

// Pushes MnpConfig to MNP (Force), or recomputes promiscuous reception
// from the configured instances and pushes it when it changed.
EFI_STATUS Ip4ServiceApplyMnpConfig(IP4_SERVICE_RECORD *IpSb, BOOLEAN Force);
VOID EFIAPI Ip4ReconfigureNotify(EFI_EVENT Event, VOID *Context);

// Address configuration entry points the service calls.
EFI_STATUS Config2StateInit(IP4_CONFIG2_STATE *Instance);
VOID Config2StateClean(IP4_CONFIG2_STATE *Instance);
EFI_STATUS Config2BeginDhcp(IP4_CONFIG2_STATE *Instance);
EFI_STATUS Config2TearDownDhcp4(IP4_CONFIG2_STATE *Instance);

inline IP4_SERVICE_RECORD *Ip4ServiceFromConfig2(IP4_CONFIG2_STATE *Instance) {
  return RecordFromMember(Instance, &IP4_SERVICE_RECORD::Config2Instance);
}

// Address configuration of one IPv4 service: the configuration protocol
// with its five data items (interface information, policy, manual address,
// gateways, DNS servers), the static and DHCP policies that turn them into
// the service's default interface and route table, the stored record kept
// in a variable named after the controller's MAC address, and the setup
// form that edits them.
//
// The state record lives inside the service record; the functions that need
// the service reach it with Ip4ServiceFromConfig2 (network/ipv4/Ip4Impl.h).
#pragma once
#include "lib/base/Globals.h"
#include "lib/uefi/DevicePath.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "lib/uefi/Protocol/HiiConfigAccess.h"
#include "lib/uefi/Protocol/HiiDatabase.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "network/lib/NetTokenMap.h"

struct IP4_SERVICE_RECORD;
struct IP4_CONFIG2_STATE;

inline constexpr UINT32 IP4_CONFIG2_STATE_SIGNATURE = SIGNATURE_32('I', 'P', 'C', '2');
inline constexpr UINT32 IP4_FORM_CALLBACK_SIGNATURE = SIGNATURE_32('I', 'F', 'C', 'I');
static_assert(IP4_CONFIG2_STATE_SIGNATURE == 0x32435049);

// Item attributes.
inline constexpr UINT8 ITEM_FIXED_SIZE = 0x01;  // Data points into the state record
inline constexpr UINT8 ITEM_VOLATILE = 0x02;    // never stored

inline constexpr UINTN IP4_CONFIG2_ITEM_COUNT = Ip4Config2DataTypeMaximum;
inline constexpr UINTN IP4_CONFIG2_INTERFACE_INFO_SIZE = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);

using IP4_CONFIG2_SET_HANDLER = EFI_STATUS (*)(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
using IP4_CONFIG2_GET_HANDLER = EFI_STATUS (*)(IP4_CONFIG2_STATE *Instance, UINTN *DataSize, VOID *Data);

struct IP4_CONFIG2_ITEM {
  IP4_CONFIG2_SET_HANDLER SetHandler;  // null: read-only
  IP4_CONFIG2_GET_HANDLER GetHandler;  // null: plain copy of Data
  EFI_STATUS Status;                   // EFI_SUCCESS, EFI_NOT_FOUND (no data), EFI_NOT_READY (being applied)
  UINT8 Attributes;
  NET_TOKEN_MAP NotifyMap;             // registered events (key), value null
  VOID *Data;
  UINTN DataSize;
};

// The setup form's registration.
struct IP4_FORM_CALLBACK {
  UINT32 Signature;
  EFI_HANDLE ChildHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_DEVICE_PATH_PROTOCOL *VendorDevicePath;
  EFI_HII_HANDLE HiiHandle;
};

// The values last submitted by the form, in the shapes SetData takes
// (addresses in network order).
struct IP4_CONFIG2_FORM_DATA {
  EFI_IP4_CONFIG2_POLICY Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *ManualAddress;
  UINT32 ManualAddressCount;
  EFI_IPv4_ADDRESS *Gateway;
  UINT32 GatewayCount;
  EFI_IPv4_ADDRESS *DnsServers;
  UINT32 DnsServerCount;
};

struct IP4_CONFIG2_STATE {
  UINT32 Signature;
  BOOLEAN Initialized;
  LIST_ENTRY InstanceLink;
  UINT16 InterfaceIndex;
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  EFI_IP4_CONFIG2_POLICY Policy;
  IP4_CONFIG2_ITEM DataItem[IP4_CONFIG2_ITEM_COUNT];
  EFI_EVENT Dhcp4ServiceNotifyEvent;
  VOID *Dhcp4ServiceRegistration;
  EFI_HANDLE Dhcp4ChildHandle;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  EFI_EVENT Dhcp4DoneEvent;
  IP4_FORM_CALLBACK FormCallback;
  IP4_CONFIG2_FORM_DATA FormData;
};

inline IP4_CONFIG2_STATE *Config2StateFromProtocol(EFI_IP4_CONFIG2_PROTOCOL *Protocol) {
  return RecordFromMember(Protocol, &IP4_CONFIG2_STATE::Config2Protocol);
}

// ---------------------------------------------------------------------------
// Service lifecycle (called by the driver binding and the instances).

// Initialises the zero-filled state of a service whose MacString, SnpMode,
// default interface and route table are set: picks the interface index,
// reads (or writes) the stored record, replays it and loads the form.
EFI_STATUS Config2StateInit(IP4_CONFIG2_STATE *Instance);
// Undoes Config2StateInit (nothing when it never ran).
VOID Config2StateClean(IP4_CONFIG2_STATE *Instance);

// ---------------------------------------------------------------------------
// Items and policy.

// Rebuilds (when the service is reconfiguring) and addresses the default
// interface; host-order values.
EFI_STATUS Config2RebuildDefaultInterface(IP4_SERVICE_RECORD *IpSb, UINT32 StationAddress, UINT32 SubnetMask);
// The same, then a default route through Gateway when it is not 0.
EFI_STATUS Config2InstallDefaultAddress(IP4_CONFIG2_STATE *Instance, UINT32 StationAddress, UINT32 SubnetMask,
                                        UINT32 Gateway);
// Replaces the DNS server list (network order); EFI_ABORTED when the same
// servers are held already.
EFI_STATUS Config2SetDnsList(IP4_CONFIG2_STATE *Instance, UINTN DataSize, const VOID *Data);
// Gives the service a fresh default interface and route table for Policy.
EFI_STATUS Config2PolicySwitch(IP4_SERVICE_RECORD *IpSb, EFI_IP4_CONFIG2_POLICY Policy);

// The item handlers.
EFI_STATUS Config2ApplyPolicy(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Config2ApplyManualAddress(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Config2ApplyGateways(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Config2ApplyDnsServers(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data);
EFI_STATUS Config2ReadInterfaceInfo(IP4_CONFIG2_STATE *Instance, UINTN *DataSize, VOID *Data);

// Signals the event of one notify-map entry (NetTokenMapForEach callback).
EFI_STATUS EFIAPI Config2NotifyEvent(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Arg);

// ---------------------------------------------------------------------------
// DHCP-driven configuration.

// Starts one DHCP process on a child of the controller's DHCPv4 service
// (waiting for the service when there is none yet).
EFI_STATUS Config2BeginDhcp(IP4_CONFIG2_STATE *Instance);
VOID EFIAPI Config2OnDhcp4Done(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Config2OnDhcp4ServiceInstalled(EFI_EVENT Event, VOID *Context);
// Stops the process and gives the child back.
VOID Config2ReleaseDhcp4(IP4_CONFIG2_STATE *Instance);
// Stops and resets the process and destroys the child; Dhcp4DoneEvent is
// left to the caller.
EFI_STATUS Config2TearDownDhcp4(IP4_CONFIG2_STATE *Instance);

// ---------------------------------------------------------------------------
// Stored record (the variable named by the controller's MAC text, vendor
// GUID of the configuration protocol).

inline constexpr UINT32 IP4_CONFIG2_VARIABLE_ATTRIBUTES = 0x00000003;  // non-volatile, boot-service access

#pragma pack(push, 1)
struct IP4_CONFIG2_STORE_ENTRY {
  UINT16 Offset;
  UINT16 Reserved;
  UINT32 DataSize;
  UINT32 DataType;
};
struct IP4_CONFIG2_STORE {
  UINT16 Checksum;
  UINT16 EntryCount;
};
#pragma pack(pop)
static_assert(sizeof(IP4_CONFIG2_STORE_ENTRY) == 12 && sizeof(IP4_CONFIG2_STORE) == 4);

EFI_STATUS Config2ReadStore(const CHAR16 *VarName, IP4_CONFIG2_STATE *Instance);
EFI_STATUS Config2WriteStore(const CHAR16 *VarName, IP4_CONFIG2_STATE *Instance);
// The list of the driver's configuration instances, in index order.
LIST_ENTRY *Config2Instances();

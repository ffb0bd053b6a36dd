// ARP driver: binds to a controller's Managed Network service binding,
// installs the ARP service binding and hands out EFI_ARP_PROTOCOL
// children. One service per controller owns an MNP child (EtherType
// 0x0806), the cache, and the pending requests; each child adds the
// station address it is configured with, and the service answers requests
// for the station addresses of every configured child.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/uefi/Protocol/Arp.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/Dpc.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "platform/drivers/LinkStats.h"

// ---- Settings -------------------------------------------------------------
inline constexpr UINT64 PcdArpTimerPeriod = 1000000;            // 100 ms, in 100 ns units
inline constexpr UINT32 PcdArpDefaultEntryTimeOut = 1200000000u;  // 120 s, in 100 ns units
inline constexpr UINT32 PcdArpDefaultRetryCount = 2;             // requests after the first
inline constexpr UINT32 PcdArpDefaultRetryTimeOut = 10000000;    // 1 s, in 100 ns units
inline constexpr UINTN PcdArpMaxDynamicEntries = 256;
inline constexpr UINTN PcdArpMaxPendingRequests = 64;
// Buckets of the cache's lookup by protocol address (a power of two): with
// the cache full of dynamic entries (256) a lookup compares about one
// entry, whatever the cache holds.
inline constexpr UINTN PcdArpCacheBuckets = 256;
static_assert((PcdArpCacheBuckets & (PcdArpCacheBuckets - 1)) == 0);
inline constexpr UINT8 ARP_MAX_SW_ADDRESS = 16;
inline constexpr UINT8 ARP_MAX_HW_ADDRESS = 32;
inline constexpr UINT16 ARP_ETHER_TYPE = 0x0806;
inline constexpr UINT16 ARP_OPCODE_REQUEST = 1;
inline constexpr UINT16 ARP_OPCODE_REPLY = 2;

inline constexpr UINT32 ARP_SERVICE_SIGNATURE = SIGNATURE_32('A', 'r', 'p', 'S');
inline constexpr UINT32 ARP_INSTANCE_SIGNATURE = SIGNATURE_32('A', 'r', 'p', 'I');

struct ARP_SERVICE;

struct ARP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Instances
  ARP_SERVICE *Service;
  EFI_ARP_PROTOCOL Arp;
  EFI_HANDLE Handle;
  BOOLEAN Configured;
  BOOLEAN Destroyed;
  EFI_ARP_CONFIG_DATA Config;  // StationAddress points at Station
  UINT8 Station[ARP_MAX_SW_ADDRESS];
};

// A cache entry: resolved (dynamic with an expiry, or static), or a deny
// entry matching a protocol or a hardware address.
struct ARP_CACHE_ENTRY {
  LIST_ENTRY Link;      // on the service's Cache, oldest first
  LIST_ENTRY HashLink;  // on its bucket, when it has a protocol address
  UINT16 SwType;
  UINT8 SwLength;  // 0 for a deny entry by hardware address
  UINT8 HwLength;  // 0 for a deny entry by protocol address
  UINT8 SwAddress[ARP_MAX_SW_ADDRESS];
  UINT8 HwAddress[ARP_MAX_HW_ADDRESS];
  BOOLEAN Deny;
  BOOLEAN Static;
  UINT64 Expires;   // service clock, 100 ns units
  UINT64 TimeOut;   // lifetime given at creation, for refreshes
};

// One caller waiting for a resolution.
struct ARP_WAITER {
  LIST_ENTRY Link;
  ARP_INSTANCE *Instance;
  EFI_EVENT Event;
  UINT8 *HwBuffer;
};

// A resolution in progress.
struct ARP_PENDING {
  LIST_ENTRY Link;
  UINT16 SwType;
  UINT8 SwLength;
  UINT8 SwAddress[ARP_MAX_SW_ADDRESS];
  ARP_INSTANCE *Asker;  // whose station address the requests carry
  UINT32 RetriesLeft;
  UINT64 RetryTimeOut;
  UINT64 NextTry;
  LIST_ENTRY Waiters;   // ARP_WAITER
};

struct ARP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverHandle;
  EFI_HANDLE MnpChildHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  BOOLEAN RxDirect;  // no deferred calls: frames are handled in the notify
  BOOLEAN Stopping;
  EFI_EVENT Timer;
  UINT64 Clock;  // 100 ns units, advanced by the timer
  LIST_ENTRY Instances;
  LIST_ENTRY Cache;    // ARP_CACHE_ENTRY
  LIST_ENTRY CacheBuckets[PcdArpCacheBuckets];  // the entries with a protocol address, by its hash
  UINTN DynamicCount;
  LIST_ENTRY Pending;  // ARP_PENDING
  UINTN PendingCount;
  ARP_STATS Stats;
  ARP_STATS_PROTOCOL StatsProtocol;
};

// Driver entry; see MnpDriverEntry for the ways it is started.
EFI_STATUS EFIAPI ArpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Inside the driver ----------------------------------------------------
extern EFI_DRIVER_BINDING_PROTOCOL gArpDriverBinding;

VOID ArpInitializeInstance(ARP_SERVICE *Service, ARP_INSTANCE *Instance);
// Ends the child's pending requests (events signalled) and its station address.
VOID ArpResetInstance(ARP_INSTANCE *Instance);
// Starts receiving; the notify queues the frame handling as a deferred call.
EFI_STATUS ArpStartReceiving(ARP_SERVICE *Service);
VOID EFIAPI ArpRxNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ArpTimerNotify(EFI_EVENT Event, VOID *Context);
// Ends every pending request and empties the cache.
VOID ArpCleanService(ARP_SERVICE *Service);
EFI_STATUS ArpQueueDpc(EFI_DPC_PROCEDURE Procedure, VOID *Context);
EFI_STATUS EFIAPI ArpGetStats(ARP_STATS_PROTOCOL *This, UINTN *Size, ARP_STATS *Stats);
VOID ArpDispatchDpc();

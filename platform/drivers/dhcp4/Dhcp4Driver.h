// DHCPv4 driver: binds to a controller's Managed Network service binding,
// installs the DHCPv4 service binding and hands out EFI_DHCP4_PROTOCOL
// children. One service per controller runs one DHCP client (discover,
// offer, request, acknowledge; init-reboot; renew, rebind and release)
// over an MNP child of its own (EtherType 0x0800), building its own
// IPv4/UDP frames. One child at a time owns the configuration and the
// process; every child reads the same state and lease.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"

// ---- Settings -------------------------------------------------------------
inline constexpr UINT64 PcdDhcp4TimerPeriod = 1000000;  // 100 ms, in 100 ns units
inline constexpr UINT64 PcdDhcp4TickMs = 100;
inline constexpr UINT32 PcdDhcp4BlockingPollUs = 1000;  // blocking Start/RenewRebind: poll step
inline constexpr UINT32 PcdDhcp4DefaultDiscoverTimeouts[] = {4, 8, 16, 32};  // seconds
inline constexpr UINT32 PcdDhcp4DefaultRequestTimeouts[] = {4, 8, 16, 32};
inline constexpr UINT32 PcdDhcp4MaxTryCount = 16;        // larger counts are refused
inline constexpr UINT32 PcdDhcp4MaxTimeoutSeconds = 3600;
inline constexpr UINT32 PcdDhcp4MaxNakRestarts = 4;      // NAKs before the process gives up
inline constexpr UINT32 PcdDhcp4MaxMessageSize = 1472;   // DHCP message in a 1500-byte frame
inline constexpr UINT32 PcdDhcp4MinMessageSize = 300;    // BOOTP minimum; shorter messages are padded
inline constexpr UINT64 PcdDhcp4MinRetransmitMs = 60000; // renewing/rebinding: at least a minute apart

inline constexpr UINT32 DHCP4_SERVICE_SIGNATURE = SIGNATURE_32('D', '4', 'S', 'V');
inline constexpr UINT32 DHCP4_INSTANCE_SIGNATURE = SIGNATURE_32('D', '4', 'I', 'N');

// Wire constants.
inline constexpr UINT16 DHCP4_CLIENT_PORT = 68;
inline constexpr UINT16 DHCP4_SERVER_PORT = 67;
inline constexpr UINT32 DHCP4_HEADER_SIZE = 236;
inline constexpr UINT32 DHCP4_FIXED_SIZE = 240;  // header and magic cookie
inline constexpr UINT8 DHCP4_MAGIC[4] = {0x63, 0x82, 0x53, 0x63};
inline constexpr UINT8 DHCP4_BOOT_REQUEST = 1;
inline constexpr UINT8 DHCP4_BOOT_REPLY = 2;

enum : UINT8 {
  DHCP4_TAG_PAD = 0,
  DHCP4_TAG_NETMASK = 1,
  DHCP4_TAG_ROUTER = 3,
  DHCP4_TAG_DNS = 6,
  DHCP4_TAG_REQUEST_IP = 50,
  DHCP4_TAG_LEASE = 51,
  DHCP4_TAG_OVERLOAD = 52,
  DHCP4_TAG_MSG_TYPE = 53,
  DHCP4_TAG_SERVER_ID = 54,
  DHCP4_TAG_PARA_LIST = 55,
  DHCP4_TAG_MAXMSG = 57,
  DHCP4_TAG_T1 = 58,
  DHCP4_TAG_T2 = 59,
  DHCP4_TAG_END = 255,
};

enum : UINT8 {
  DHCP4_MSG_DISCOVER = 1,
  DHCP4_MSG_OFFER = 2,
  DHCP4_MSG_REQUEST = 3,
  DHCP4_MSG_DECLINE = 4,
  DHCP4_MSG_ACK = 5,
  DHCP4_MSG_NAK = 6,
  DHCP4_MSG_RELEASE = 7,
};

struct DHCP4_SERVICE;

struct DHCP4_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Children
  DHCP4_SERVICE *Service;
  EFI_DHCP4_PROTOCOL Dhcp4;
  EFI_HANDLE Handle;
  BOOLEAN Destroyed;
};

// What a running operation is: a Start, a RenewRebind call, or nothing
// (the lease timers renew on their own without a caller waiting).
enum DHCP4_OPERATION : UINT8 { Dhcp4OpNone, Dhcp4OpStart, Dhcp4OpRenew };

struct DHCP4_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverHandle;
  EFI_HANDLE MnpChildHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  BOOLEAN RxDone;       // the posted token completed; work not done yet
  BOOLEAN Stopping;
  UINT32 CallbackDepth; // inside the owner's callback
  UINT32 BlockingDepth; // inside a blocking Start or RenewRebind
  EFI_EVENT Timer;      // TPL_NOTIFY: counts ticks, signals WorkEvent
  EFI_EVENT WorkEvent;  // TPL_CALLBACK: receive handling and time-outs
  UINT32 PendingTicks;
  UINT64 ClockMs;
  LIST_ENTRY Children;
  UINTN ChildCount;
  DHCP4_INSTANCE *ActiveChild;  // the child that configured the service

  // Configuration (a deep copy in one pool buffer).
  EFI_DHCP4_CONFIG_DATA Config;
  VOID *ConfigBuffer;

  // The process.
  EFI_DHCP4_STATE State;
  DHCP4_OPERATION Operation;
  EFI_EVENT DoneEvent;      // the caller's completion event, or NULL
  EFI_STATUS OperationStatus;
  UINT32 Serial;            // changes whenever a process starts or is cut short
  UINT32 Xid;
  UINT32 XidCounter;
  UINT16 IpId;
  UINT64 ProcessStartMs;
  UINT32 Tries;             // sends of the message in LastSent
  UINT64 FirstSentMs;       // when LastSent went out the first time
  UINT64 NextTimeoutMs;
  EFI_DHCP4_PACKET *LastSent;
  BOOLEAN LastSentBroadcast;
  EFI_DHCP4_PACKET *Offer;  // an offer kept while more are awaited, or the selected one
  BOOLEAN CollectingOffers;
  UINT32 NakCount;

  // The lease.
  EFI_DHCP4_PACKET *Reply;  // the acknowledgement, given out as ReplyPacket
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_IPv4_ADDRESS ServerAddress;  // server identifier
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  UINT32 T1;
  UINT32 T2;
  UINT64 LeaseStartMs;
  UINT8 ServerMac[32];      // link address the acknowledgement came from
};

EFI_STATUS EFIAPI Dhcp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Inside the driver ----------------------------------------------------
extern EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding;

VOID Dhcp4InitializeInstance(DHCP4_SERVICE *Service, DHCP4_INSTANCE *Instance);

// Options (Dhcp4Option.cpp). A message is the DHCP payload (header, magic
// cookie, options) of Length bytes.
// Checks the fixed part and the magic cookie.
BOOLEAN Dhcp4MessageLooksValid(const UINT8 *Message, UINT32 Length);
// Visits every option (pad and end excluded) in the options field and, if
// the overload option says so, in the file and server name fields. Every
// option lies wholly inside its field; EFI_INVALID_PARAMETER for a
// malformed list (nothing past the bad option is visited).
using DHCP4_OPTION_VISITOR = BOOLEAN (*)(const UINT8 *Option, VOID *Context);  // FALSE stops the walk
EFI_STATUS Dhcp4WalkOptions(const UINT8 *Message, UINT32 Length, DHCP4_OPTION_VISITOR Visit, VOID *Context);
// The first option with Code, or NULL.
const UINT8 *Dhcp4FindOption(const UINT8 *Message, UINT32 Length, UINT8 Code);
// The packet's message, or NULL when the packet's sizes are inconsistent.
const UINT8 *Dhcp4PacketMessage(const EFI_DHCP4_PACKET *Packet);
EFI_DHCP4_PACKET *Dhcp4AllocatePacket(UINT32 MessageSize);
EFI_STATUS EFIAPI Dhcp4Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                             EFI_DHCP4_PACKET_OPTION *PacketOptionList[]);
EFI_STATUS EFIAPI Dhcp4Build(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *SeedPacket, UINT32 DeleteCount, UINT8 *DeleteList,
                             UINT32 AppendCount, EFI_DHCP4_PACKET_OPTION *AppendList[], EFI_DHCP4_PACKET **NewPacket);

// The client (Dhcp4Io.cpp); all at TPL_CALLBACK.
EFI_STATUS Dhcp4StartReceiving(DHCP4_SERVICE *Service);
VOID EFIAPI Dhcp4RxNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Dhcp4TimerNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Dhcp4WorkNotify(EFI_EVENT Event, VOID *Context);
// Handles a completed receive and the ticks counted so far.
VOID Dhcp4DoWork(DHCP4_SERVICE *Service);
// Starts the process in the Init or InitReboot state.
EFI_STATUS Dhcp4BeginProcess(DHCP4_SERVICE *Service);
// Starts a renewal (unicast) or a rebinding (broadcast) of the lease.
EFI_STATUS Dhcp4BeginRenew(DHCP4_SERVICE *Service, BOOLEAN Rebind);
// Sends a release for the lease (when there is one) and forgets it.
VOID Dhcp4ReleaseLease(DHCP4_SERVICE *Service, BOOLEAN SendRelease);
// Ends the running operation with Status (completion event signalled).
VOID Dhcp4EndOperation(DHCP4_SERVICE *Service, EFI_STATUS Status);
// Stops everything: operation ended with EFI_ABORTED, lease forgotten,
// state Stopped.
VOID Dhcp4StopProcess(DHCP4_SERVICE *Service);
// Drops the configuration copy.
VOID Dhcp4FreeConfig(DHCP4_SERVICE *Service);

// Managed Network driver: binds to a controller's Simple Network protocol,
// installs the Managed Network service binding on the controller and hands
// out EFI_MANAGED_NETWORK_PROTOCOL children. Each child has its own receive
// filter (protocol type; unicast, multicast, broadcast, promiscuous); every
// received frame is given to each child whose filter accepts it, each with
// its own receive data and recycle event. Transmission is synchronous: the
// token completes before Transmit returns.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/Dpc.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "platform/drivers/LinkStats.h"

// ---- Settings -------------------------------------------------------------
inline constexpr UINT64 PcdMnpPollPeriod = 100000;            // 10 ms, in 100 ns units
inline constexpr UINT32 PcdMnpPollPeriodUs = 10000;
inline constexpr UINT32 PcdMnpDefaultReceivedQueueTimeoutUs = 10000000;  // 10 s
inline constexpr UINTN PcdMnpMaxQueuedFramesPerChild = 128;
inline constexpr UINTN PcdMnpMaxFramesPerPoll = 64;
inline constexpr UINTN PcdMnpTxBufferCount = 16;
inline constexpr UINTN PcdMnpTxRecycleAttempts = 64;
// Recycled receive records kept, each with its event: a second recycle of
// one of them is caught, and a full window is reused for the next frame.
inline constexpr UINTN PcdMnpRecycledWrapsKept = 64;
// Frame buffers kept for the next receive once their data was recycled.
inline constexpr UINTN PcdMnpFreeFramesKept = 32;
// Spare records for posted receive tokens.
inline constexpr UINTN PcdMnpSpareTokenItems = 16;
inline constexpr UINT32 PcdMnpMaxOversizeDrain = 65536;

inline constexpr UINT32 MNP_SERVICE_SIGNATURE = SIGNATURE_32('M', 'n', 'p', 'S');
inline constexpr UINT32 MNP_INSTANCE_SIGNATURE = SIGNATURE_32('M', 'n', 'p', 'I');
inline constexpr UINT32 MNP_RXWRAP_SIGNATURE = SIGNATURE_32('M', 'n', 'p', 'R');

struct MNP_SERVICE;

// One received frame: a buffer of the link's largest frame, received into
// directly. The first child that takes the frame gets this buffer; a
// second or later child gets a copy of its own, so that no child ever sees
// another's changes.
struct MNP_FRAME {
  MNP_FRAME *NextFree;  // on the service's FreeFrames
  MNP_SERVICE *Service;
  UINT32 RefCnt;
  UINT32 Length;
  UINT8 Data[1];  // RxBufferSize bytes
};

// A transmit buffer; Data is what is handed to Simple Network.
struct MNP_TX_BUFFER {
  LIST_ENTRY Link;
  BOOLEAN AtDevice;
  UINT8 Data[1];
};

struct MNP_INSTANCE;

enum MNP_RXWRAP_STATE : UINT8 { MnpWrapQueued, MnpWrapDelivered, MnpWrapRecycled };

// The receive data of one frame for one child, with its recycle event.
struct MNP_RXDATA_WRAP {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the child's Queued or Delivered list, the service's Orphans or Recycled list
  MNP_SERVICE *Service;
  MNP_INSTANCE *Instance;  // null once the child is reset or gone
  MNP_FRAME *Frame;
  UINT64 QueuedAt;  // service clock, microseconds
  MNP_RXWRAP_STATE State;
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
};

// A posted receive token.
struct MNP_TOKEN_ITEM {
  LIST_ENTRY Link;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
};

// A multicast address joined by a child (on the child's list) or by any
// child (on the service's list, with a count of the children).
struct MNP_GROUP {
  LIST_ENTRY Link;
  EFI_MAC_ADDRESS Address;
  UINTN RefCnt;
};

struct MNP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // on the service's Instances
  MNP_SERVICE *Service;
  EFI_MANAGED_NETWORK_PROTOCOL Mnp;
  EFI_HANDLE Handle;
  BOOLEAN Configured;
  BOOLEAN Destroyed;
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  LIST_ENTRY RxTokens;   // MNP_TOKEN_ITEM
  LIST_ENTRY Queued;     // MNP_RXDATA_WRAP waiting for a token
  UINTN QueuedCount;
  LIST_ENTRY Delivered;  // MNP_RXDATA_WRAP handed out, not yet recycled
  LIST_ENTRY Groups;     // MNP_GROUP
};

struct MNP_SERVICE {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE ControllerHandle;
  EFI_HANDLE DriverHandle;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  BOOLEAN StartedSnp;
  BOOLEAN InitializedSnp;
  LIST_ENTRY Instances;
  EFI_EVENT PollTimer;
  BOOLEAN PollTimerOn;
  BOOLEAN Polling;
  UINT64 ClockUs;
  UINT8 *RxBuffer;
  // The link's broadcast address: the mode's, or all ones for a link whose
  // mode leaves it zero (some firmware's Simple Network does).
  EFI_MAC_ADDRESS BroadcastAddress;
  UINT32 RxBufferSize;
  UINT32 TxBufferSize;
  LIST_ENTRY TxBuffers;  // MNP_TX_BUFFER
  LIST_ENTRY Groups;     // MNP_GROUP, union of the children's
  UINTN GroupCount;
  LIST_ENTRY Orphans;    // wraps still out with a caller whose child was reset
  LIST_ENTRY Recycled;   // recycled wraps kept to catch a second recycle, reused oldest first
  UINTN RecycledCount;
  MNP_FRAME *NextFrame;   // the buffer the next frame from the device goes into
  MNP_FRAME *FreeFrames;  // frame buffers ready for the next receive
  UINTN FreeFrameCount;
  LIST_ENTRY SpareItems;  // MNP_TOKEN_ITEM records ready for the next Receive
  UINTN SpareItemCount;
  MNP_STATS Stats;
  MNP_STATS_PROTOCOL StatsProtocol;
};

// The mode as the children see it: Simple Network's, with the broadcast
// address filled in where the device left it zero.
VOID MnpFillMode(MNP_SERVICE *Service, EFI_SIMPLE_NETWORK_MODE *Mode);

// Driver entry, for an image of its own (its EfiMain calls it), for a
// test that links the driver in, or for an image that carries several
// drivers: the binding then goes on a handle of its own when the image
// handle already has one, and such an image provides its own unload.
EFI_STATUS EFIAPI MnpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Inside the driver ----------------------------------------------------
extern EFI_DRIVER_BINDING_PROTOCOL gMnpDriverBinding;

VOID MnpInitializeInstance(MNP_SERVICE *Service, MNP_INSTANCE *Instance);
// Cancels tokens, drops queued frames, leaves groups and clears the
// configuration; frames still out with the caller stay valid until recycled.
VOID MnpResetInstance(MNP_INSTANCE *Instance);
// Reports and releases frames a gone child never recycled.
VOID MnpReleaseOrphans(MNP_SERVICE *Service, BOOLEAN Report);
VOID MnpReleaseTxBuffers(MNP_SERVICE *Service);
// Frees the kept frame buffers and token records.
VOID MnpReleaseSpares(MNP_SERVICE *Service);
EFI_STATUS EFIAPI MnpGetStats(MNP_STATS_PROTOCOL *This, UINTN *Size, MNP_STATS *Stats);
VOID MnpUpdatePolling(MNP_SERVICE *Service);
EFI_STATUS MnpConfigureReceiveFilters(MNP_SERVICE *Service);
VOID EFIAPI MnpPollTimerNotify(EFI_EVENT Event, VOID *Context);
VOID MnpDispatchDpc();

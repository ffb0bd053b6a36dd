// Counters of our link drivers (Managed Network and ARP): what each
// service received and every frame it let go of, counted under the reason
// it was dropped for. Plain integers in the service record (counting never
// allocates), read through a small protocol installed on the controller
// next to the driver's service binding, in the shape of the IPv4 service's
// statistics protocol: a revision and a member that copies the counters out.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// ---- Managed Network ------------------------------------------------------

// Why MNP let go of a frame. Runt, oversize, unknown and no-receiver count
// once per frame from the device; the others once per child's copy.
enum MNP_DROP_REASON : UINT32 {
  MnpDropRunt,          // shorter than the media header
  MnpDropOversize,      // longer than the link's largest frame (taken off the device and dropped)
  MnpDropNoReceiver,    // no configured child's filter takes it
  MnpDropNoMemory,      // no buffer, copy or receive record could be had
  MnpDropQueueFull,     // a child's queue was full: its oldest frame gave way
  MnpDropQueueTimeout,  // queued for a child longer than its receive time-out
  MnpDropFlushed,       // queued for a child that was reset or reconfigured with a flush
  MnpDropReasonCount
};

inline constexpr const char *mMnpDropReasonText[MnpDropReasonCount] = {
    "shorter than a media header",
    "longer than the link allows",
    "no receiver",
    "no memory",
    "receive queue full",
    "not collected in time",
    "flushed by a reset",
};

struct MNP_STATS {
  UINT64 FramesReceived;   // frames taken off the device
  UINT64 FramesDelivered;  // receive tokens completed with a frame
  UINT64 FramesCopied;     // extra copies made for a second or later child
  UINT64 FramesSent;       // frames the device accepted
  UINT64 Drops[MnpDropReasonCount];
};

inline constexpr UINT64 MNP_STATS_PROTOCOL_REVISION = 1;
inline EFI_GUID gMnpStatsProtocolGuid = {0x6B1E0C52, 0x9D4A, 0x4F17, {0x8E, 0x31, 0x2C, 0x5A, 0x70, 0xD4, 0x19, 0xB8}};

struct MNP_STATS_PROTOCOL;
// Copies the counters into *Stats. *Size in: the room at Stats; out: the
// size of MNP_STATS. EFI_BUFFER_TOO_SMALL when the room is less.
using MNP_STATS_GET = EFI_STATUS(EFIAPI *)(MNP_STATS_PROTOCOL *This, UINTN *Size, MNP_STATS *Stats);
struct MNP_STATS_PROTOCOL {
  UINT64 Revision;
  MNP_STATS_GET GetStats;
};

// ---- ARP ------------------------------------------------------------------

// Why ARP let go of a received packet (RFC 826: a packet that fails a check
// is dropped without a reply).
enum ARP_DROP_REASON : UINT32 {
  ArpDropTooShort,       // shorter than the fixed header, or than its addresses need
  ArpDropBadHardware,    // hardware type or length not the link's
  ArpDropBadProtocol,    // protocol address length 0 or too long
  ArpDropBadOperation,   // neither request nor reply
  ArpDropOwnOrGroup,     // sent from our own or a group link address
  ArpDropDenied,         // the sender's link address is on the deny list
  ArpDropAddressInUse,   // the sender claims one of our station addresses
  ArpDropNotForUs,       // neither for a station address of ours nor answering a request of ours
  ArpDropNoMemory,       // no record for a cache entry or a reply
  ArpDropReasonCount
};

inline constexpr const char *mArpDropReasonText[ArpDropReasonCount] = {
    "too short",
    "wrong hardware type or length",
    "bad protocol address length",
    "unknown operation",
    "from our own or a group address",
    "sender denied",
    "sender uses our address",
    "not for this host",
    "no memory",
};

struct ARP_STATS {
  UINT64 PacketsReceived;  // ARP packets handed to the service
  UINT64 RequestsAnswered; // replies sent for our station addresses
  UINT64 RequestsSent;     // requests (first tries and retries) sent
  UINT64 Resolved;         // pending resolutions completed
  UINT64 ResolutionsFailed;  // pending resolutions that ran out of retries
  UINT64 Drops[ArpDropReasonCount];
};

inline constexpr UINT64 ARP_STATS_PROTOCOL_REVISION = 1;
inline EFI_GUID gArpStatsProtocolGuid = {0xC43A7E19, 0x5B02, 0x4D6C, {0x9A, 0x47, 0x1F, 0xE8, 0x23, 0x6B, 0x90, 0x5D}};

struct ARP_STATS_PROTOCOL;
using ARP_STATS_GET = EFI_STATUS(EFIAPI *)(ARP_STATS_PROTOCOL *This, UINTN *Size, ARP_STATS *Stats);
struct ARP_STATS_PROTOCOL {
  UINT64 Revision;
  ARP_STATS_GET GetStats;
};

// Shared body of both GetStats members.
inline EFI_STATUS LinkStatsCopy(const VOID *Stats, UINTN StatsSize, UINTN *Size, VOID *Out) {
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Room = *Size;
  *Size = StatsSize;
  if (Room < StatsSize || Out == nullptr) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const UINT8 *From = static_cast<const UINT8 *>(Stats);
  UINT8 *To = static_cast<UINT8 *>(Out);
  for (UINTN Index = 0; Index < StatsSize; Index++) {
    To[Index] = From[Index];
  }
  return EFI_SUCCESS;
}

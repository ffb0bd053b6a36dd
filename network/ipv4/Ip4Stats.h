// Receive-side statistics of one IPv4 service: what arrived, what was
// delivered, and every datagram or fragment dropped, counted under the
// reason it was dropped for. The counters are plain integers inside the
// service record (counting never allocates); a host or a shell reads them
// through IP4_STATS_PROTOCOL, installed on the controller next to the IPv4
// service binding.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// Why the receive path let go of a frame, a fragment or a datagram. One
// count per frame, except the reassembly's whole-datagram drops (conflict,
// too many pieces, inconsistent length, eviction, time-out), which count
// once per datagram given up.
enum IP4_DROP_REASON : UINT32 {
  // Link and header checks (RFC 791 3.1, RFC 1122 3.2.1).
  Ip4DropNoMemory,              // a buffer or record could not be had
  Ip4DropTooShort,              // fewer bytes than a fixed header
  Ip4DropBadVersion,            // version field not 4
  Ip4DropBadHeaderLength,       // IHL below 5, or beyond the total length or the frame
  Ip4DropBadTotalLength,        // total length below the header or beyond the frame
  Ip4DropBadChecksum,           // header checksum wrong
  Ip4DropNotForUs,              // no interface address, broadcast or joined group matches
  Ip4DropBadSource,             // broadcast source to the limited broadcast
  Ip4DropTooLong,               // datagram end beyond 65535
  Ip4DropBadOptions,            // option list malformed (RFC 791 3.1, RFC 1122 3.2.1.8)
  Ip4DropIpsec,                 // the IPsec hook refused the datagram
  Ip4DropNoReceiver,            // no instance's filter took the datagram
  // Fragments and reassembly (RFC 791 3.2, RFC 815, RFC 4963).
  Ip4DropFragmentDontFragment,  // a fragment with don't-fragment set
  Ip4DropFragmentUnaligned,     // a non-last fragment whose length is not a multiple of 8
  Ip4DropFragmentEmpty,         // a non-last fragment that carries no data
  Ip4DropFragmentDuplicate,     // every byte of the fragment was held already, the same
  Ip4DropReassemblyConflict,    // pieces overlap with different bytes: datagram dropped
  Ip4DropReassemblyTooManyPieces,  // more pieces than a datagram may take: datagram dropped
  Ip4DropReassemblyBadLength,   // two ends, or data past the end: datagram dropped
  Ip4DropReassemblyEvicted,     // given up to make room (longest without growth first)
  Ip4DropReassemblyStale,       // left behind by its sender (disorder limit)
  Ip4DropReassemblyTimeout,     // not complete within the reassembly lifetime
  // ICMP (RFC 792, RFC 1122 3.2.2).
  Ip4DropIcmpTooShort,          // shorter than its type needs
  Ip4DropIcmpBadType,           // type unknown or of no class
  Ip4DropIcmpBadChecksum,       // message checksum wrong
  Ip4DropIcmpRedirectRejected,  // redirect to a gateway off the receiving subnet
  Ip4DropIcmpRedirectIgnored,   // redirect not from the current first hop, or about nothing cached
  Ip4DropIcmpEchoRefused,       // echo request from an address that may not be answered
  // IGMP (RFC 1112, RFC 2236).
  Ip4DropIgmpTooShort,          // shorter than 8 bytes
  Ip4DropIgmpBadChecksum,       // message checksum wrong
  Ip4DropIgmpUnknownType,       // a type this host has no use for
  Ip4DropReasonCount
};

// Text of each reason, in enum order, for reports like `netstat -s`.
inline constexpr const char *mIp4DropReasonText[] = {
    "no memory",
    "shorter than a header",
    "bad version",
    "bad header length",
    "bad total length",
    "bad header checksum",
    "not for this host",
    "broadcast source",
    "longer than 65535 bytes",
    "bad options",
    "refused by IPsec",
    "no receiver",
    "fragment with don't-fragment",
    "fragment length not a multiple of 8",
    "empty fragment",
    "duplicate fragment",
    "overlapping fragments disagree",
    "too many fragments",
    "inconsistent fragment ends",
    "evicted from reassembly",
    "left behind by its sender",
    "reassembly timed out",
    "ICMP too short",
    "ICMP bad type",
    "ICMP bad checksum",
    "ICMP redirect to an off-link gateway",
    "ICMP redirect ignored",
    "ICMP echo not answered",
    "IGMP too short",
    "IGMP bad checksum",
    "IGMP unknown type",
};
static_assert(sizeof(mIp4DropReasonText) / sizeof(mIp4DropReasonText[0]) == Ip4DropReasonCount,
              "one text per drop reason");

struct IP4_STATS {
  UINT64 FramesReceived;       // frames the link handed to the receive path
  UINT64 DatagramsDelivered;   // datagrams queued on at least one instance
  UINT64 FragmentsReceived;    // fragments taken into reassembly
  UINT64 DatagramsReassembled; // datagrams made whole from fragments
  UINT64 EchoRepliesSent;      // echo requests answered
  UINT64 ConfigFailures;       // address configuration attempts that ended in an error
  UINT64 ReassemblyBytes;      // bytes reassembly holds now (budget charge)
  UINT64 ReassemblyEntries;    // datagrams being collected now
  UINT64 Drops[Ip4DropReasonCount];
};

// Read-only view of a service's counters. Revision 1.
inline constexpr UINT64 IP4_STATS_PROTOCOL_REVISION = 1;
inline EFI_GUID gIp4StatsProtocolGuid = {0x3F445B80, 0x1ACF, 0x4077, {0xB1, 0x6E, 0x6C, 0xBC, 0x5C, 0xA5, 0xFB, 0xB0}};

struct IP4_STATS_PROTOCOL;
// Copies the counters into *Stats. *Size in: the room at Stats; out: the
// size of IP4_STATS. EFI_BUFFER_TOO_SMALL when the room is less.
using IP4_STATS_GET = EFI_STATUS(EFIAPI *)(IP4_STATS_PROTOCOL *This, UINTN *Size, IP4_STATS *Stats);
struct IP4_STATS_PROTOCOL {
  UINT64 Revision;
  IP4_STATS_GET GetStats;
};

inline VOID Ip4CountDrop(IP4_STATS *Stats, IP4_DROP_REASON Reason) { Stats->Drops[Reason]++; }

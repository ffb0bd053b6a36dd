// Every tunable of the IPv4 driver (service tick, receive retry, route
// cache, reassembly, ICMP, IGMP, IPsec allowance), with the reason for its
// value. Change a value here and nowhere else.
#pragma once
#include "lib/uefi/UefiBaseType.h"

// ---- Service ----

// Period of the service tick in 100 ns units: one second, the unit every
// timer below counts in (reassembly lifetime, receive queue ageing, IGMP
// report delays, transmit time-outs).
inline constexpr UINT64 IP4_TIMER_INTERVAL_IN_100NS = 10000000;

// The longest wait, in service ticks (seconds), between two tries to post
// the link receive after it could not be posted: the wait starts at one
// tick and doubles, so a passing shortage costs a second of deafness and a
// lasting one a try every 8 s.
inline constexpr UINT32 IP4_RECEIVE_RETRY_MAX_TICKS = 8;

// ---- Route cache ----

// Buckets of a route table's lookup cache (by destination and source), and
// the position in a bucket from which older entries are evicted: a boot
// loader talks to a handful of hosts, so 31 x 64 decisions kept is ample,
// and the bound keeps a scan of many destinations from growing the cache.
inline constexpr UINT32 IP4_ROUTE_CACHE_HASH = 31;
inline constexpr UINT32 IP4_ROUTE_CACHE_MAX = 64;

// ---- Reassembly ----

// Seconds an incomplete datagram is kept from its first fragment. RFC 791
// 3.2 leaves the timer to the host with an upper bound of the time to live
// (255 s); RFC 1122 3.3.2 asks for a fixed value between 60 and 120 s. 120
// keeps datagrams from slow, lossy links; the byte budget below, not the
// lifetime, bounds what a flood can hold.
inline constexpr INTN IP4_REASSEMBLY_LIFETIME = 120;

// Bytes all incomplete datagrams of one service may hold, charged as the
// memory they really keep: each piece's frame, its buffer records and the
// link's receive records, and each entry. 4 MiB is the high-water mark
// trusted stacks use (the Linux default for IPv4 fragments): it holds 64
// largest datagrams in full, far more than a boot loader has in flight, and
// is small next to the RAM of any machine that boots over a network. Past
// it, entries are evicted, the one that has gone longest without growing
// first, so a flood of fragments that never complete costs the host this
// much and no more, while datagrams that are arriving keep their place.
inline constexpr UINTN IP4_REASSEMBLY_BUDGET = 4 * 1024 * 1024;

// Pieces one datagram may be made of. The largest datagram (65535 bytes)
// over the smallest link every host must accept whole (576 bytes, RFC 791
// 3.1; 552 data bytes a fragment) is 119 fragments; 128 takes that with
// room, while a datagram of 8-byte pieces (8192 of them) that would make
// each insertion walk a long list is refused and dropped whole.
inline constexpr UINTN IP4_REASSEMBLY_MAX_PIECES = 128;

// Datagrams a sender may complete while one of its datagrams gains
// nothing, before that one counts as left behind. A sender that has
// completed this many others will not complete it (it gave up, or a
// fragment was lost), and its remnant must not wait for the sender's next
// datagram that reuses the identification (RFC 4963 2.1: a remnant that
// fills the new datagram's hole delivers a mixture no overlap check can
// see): the next fragment for it drops the remnant and starts afresh.
// Counting completed datagrams rather than fragments (as the disorder limit
// of trusted stacks does) keeps a flood of spoofed fragments from the
// sender's address, which never completes anything, from ageing the
// sender's real datagrams. 16 is far more than a boot loader interleaves;
// IDs drawn at random can repeat after a few datagrams, so the limit is
// kept small. Counts are kept per source in IP4_REASSEMBLY_SOURCE_SLOTS
// counters (sources that share one only make the rule stricter). A sender
// that completes nothing else keeps its datagram for the whole lifetime.
inline constexpr UINT32 IP4_REASSEMBLY_MAX_DISORDER = 16;
inline constexpr UINT32 IP4_REASSEMBLY_SOURCE_SLOTS = 256;

// Bytes charged per piece on top of its frame: the packet buffer, its
// vector and the link's receive token and frame record it keeps alive
// (about 400 bytes on the host build; rounded up so the charge is never
// below what is held).
inline constexpr UINTN IP4_REASSEMBLY_PIECE_OVERHEAD = 512;

// Buckets of the reassembly lookup (a power of two). The budget bounds the
// entries to about 4 MiB / (entry + smallest piece), some 6,000 with the
// charges above; 1024 buckets keep a lookup to a few compares even then.
// The bucket comes from a keyed hash of the datagram's identity (RFC 791:
// source, destination, protocol, identification) with a key drawn at start,
// so a sender cannot aim its datagrams at one bucket.
inline constexpr UINT32 IP4_REASSEMBLY_HASH_BITS = 10;
inline constexpr UINT32 IP4_REASSEMBLY_BUCKETS = 1u << IP4_REASSEMBLY_HASH_BITS;

// ---- ICMP ----

// Time to live of an echo reply: the default RFC 1700 gives for IP (64).
inline constexpr UINT8 IP4_ICMP_REPLY_TTL = 64;

// ---- IGMP ----

// Seconds after a query with maximum response time 0 during which a
// version-1 router is assumed present (RFC 2236 8.11: Version 1 Router
// Present Timeout, 400 s).
inline constexpr INTN IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400;
// Seconds between the first and the repeated unsolicited report of a join
// (RFC 2236 8.10: Unsolicited Report Interval, 10 s).
inline constexpr INTN IGMP_UNSOLICITED_REPORT_INTERVAL = 10;
// Maximum response time in tenths of a second assumed for a version-1
// query, which carries none (RFC 2236 4: 100, that is 10 s).
inline constexpr UINT32 IGMP_V1_QUERY_RESPONSE_TIME = 100;
// Time to live of every IGMP message: they never leave the link (RFC 2236 2).
inline constexpr UINT8 IGMP_TTL = 1;

// ---- IPsec ----

// Bytes the IPsec headers and trailers may add to a datagram while IPsec
// is active: the most that ESP in tunnel mode adds with the largest
// cipher blocks (a 20-byte outer header, 8 of ESP, 16 of IV, up to 2 + 7
// of trailer and padding, 12 of ICV, rounded up: 54). The payload per
// frame shrinks by it so that protected datagrams still fit the link.
inline constexpr UINT32 IP4_MAX_IPSEC_HEADLEN = 54;

// The statistics of one IPv4 service as text, in the manner of `netstat -s`:
// one counter a line, then the drops by reason (reasons never seen are
// left out). For a host runner or a shell command that read the counters
// through IP4_STATS_PROTOCOL.
#pragma once
#include "network/ipv4/Ip4Stats.h"

// Writes the report (lines ending in CR LF, as the print engine writes a
// line feed for the console; NUL-terminated) into Buffer of
// Size bytes, cut short when it does not fit; returns the characters
// written, without the NUL.
UINTN Ip4StatsFormat(const IP4_STATS *Stats, CHAR8 *Buffer, UINTN Size);

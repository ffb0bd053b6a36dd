// The 16-bit one's-complement Internet checksum. A partial sum is the
// folded sum, not yet complemented, of 16-bit words read in the
// processor's (little-endian) byte order; storing its complement back in
// the same order gives the right checksum field, and covered data that
// carries a correct checksum sums to 0xFFFF.
#pragma once
#include "network/lib/NetBuffer.h"

// The partial sum of Len bytes; an odd last byte counts as the first byte
// of a word whose second byte is 0. Returns 0 only for all-zero data.
UINT16 NetChecksumBlock(const UINT8 *Bulk, UINT32 Len);

// One's-complement sum of two partial sums.
UINT16 NetChecksumAdd(UINT16 Checksum1, UINT16 Checksum2);

// The partial sum over all data of a buffer, whatever its views' lengths.
UINT16 NetBufferChecksum(NET_BUFFER *Nbuf);

// The partial sum of the IPv4 pseudo-header of a transport message:
// source and destination addresses (host order), protocol and message
// length (host order).
UINT16 NetPseudoHeadChecksum(UINT32 Src, UINT32 Dst, UINT8 Proto, UINT16 Len);

// The partial sum of the IPv6 pseudo-header (addresses in network order,
// upper-layer length in host order).
UINT16 NetIp6PseudoHeadChecksum(const EFI_IPv6_ADDRESS *Src, const EFI_IPv6_ADDRESS *Dst, UINT8 NextHeader,
                                UINT32 Len);

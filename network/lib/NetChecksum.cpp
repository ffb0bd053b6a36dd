// Internet checksum primitives.
//
// NetChecksumBlock sums eight bytes per step into a 128-bit accumulator
// (the upper half only counts carries), then folds. Summing 64-bit words
// modulo 2^64 - 1 equals summing their 16-bit lanes modulo 0xFFFF, so the
// result is that of the plain 16-bit word loop. Loads are aligned: bytes
// before the first 8-byte boundary are taken as 16-bit words (after one
// single byte when the start address is odd), and a sum formed from an odd
// start is byte-swapped at the end, which is the same as having read the
// words from the start of the data.
#include "network/lib/NetChecksum.h"

#include "lib/base/Math.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the checksum reads words in little-endian order");

namespace {

using NET_WORD64 = UINT64 __attribute__((may_alias));
using NET_WORD16 = UINT16 __attribute__((may_alias));
using NET_SUM128 = unsigned __int128;

// One's-complement addition in 64 bits (end-around carry).
inline UINT64 NetAdd64(UINT64 A, UINT64 B) {
  UINT64 Sum = A + B;
  return Sum + (Sum < A ? 1 : 0);
}

inline UINT64 NetFold128(NET_SUM128 Sum) { return NetAdd64(UINT64(Sum), UINT64(Sum >> 64)); }

// Folds a 64-bit one's-complement sum to 16 bits; non-zero stays non-zero.
inline UINT16 NetFold64(UINT64 Sum) {
  Sum = (Sum & 0xFFFFFFFFu) + (Sum >> 32);
  Sum = (Sum & 0xFFFFFFFFu) + (Sum >> 32);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return UINT16(Sum);
}

}  // namespace

UINT16 NetChecksumBlock(const UINT8 *Bulk, UINT32 Len) {
  if (Len == 0) {
    return 0;
  }
  const UINT8 *Data = Bulk;
  UINTN Left = Len;
  UINT64 Small = 0;  // edges: at most a few words, cannot overflow
  const BOOLEAN OddStart = (UINTN(Data) & 1) != 0;
  if (OddStart) {
    // The byte at an odd address is the high half of its aligned word.
    Small = UINT64(*Data) << 8;
    Data++;
    Left--;
  }
  while ((UINTN(Data) & 7) != 0 && Left >= 2) {
    Small += *reinterpret_cast<const NET_WORD16 *>(Data);
    Data += 2;
    Left -= 2;
  }

  NET_SUM128 Sum0 = 0;
  NET_SUM128 Sum1 = 0;
  while (Left >= 32) {
    const NET_WORD64 *Words = reinterpret_cast<const NET_WORD64 *>(Data);
    Sum0 += Words[0];
    Sum1 += Words[1];
    Sum0 += Words[2];
    Sum1 += Words[3];
    Data += 32;
    Left -= 32;
  }
  while (Left >= 8) {
    Sum0 += *reinterpret_cast<const NET_WORD64 *>(Data);
    Data += 8;
    Left -= 8;
  }
  while (Left >= 2) {
    Small += *reinterpret_cast<const NET_WORD16 *>(Data);
    Data += 2;
    Left -= 2;
  }
  if (Left != 0) {
    Small += *Data;  // at an even address: the low half of its word
  }

  UINT16 Folded = NetFold64(NetAdd64(NetAdd64(NetFold128(Sum0), NetFold128(Sum1)), Small));
  return OddStart ? SwapBytes16(Folded) : Folded;
}

UINT16 NetChecksumAdd(UINT16 Checksum1, UINT16 Checksum2) {
  UINT32 Sum = UINT32(Checksum1) + Checksum2;
  if (Sum > 0xFFFF) {
    return UINT16((Sum & 0xFFFF) + 1);
  }
  return UINT16(Sum);
}

UINT16 NetBufferChecksum(NET_BUFFER *Nbuf) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  UINT16 Total = 0;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; Index++) {
    const NET_BLOCK_VIEW *View = &Nbuf->BlockOp[Index];
    if (View->Size == 0) {
      continue;
    }
    UINT16 BlockSum = NetChecksumBlock(View->Head, View->Size);
    if ((Offset & 1) != 0) {
      // The view starts at an odd packet offset: its words straddle the
      // packet's word boundaries.
      BlockSum = SwapBytes16(BlockSum);
    }
    Total = NetChecksumAdd(BlockSum, Total);
    Offset += View->Size;
  }
  return Total;
}

UINT16 NetPseudoHeadChecksum(UINT32 Src, UINT32 Dst, UINT8 Proto, UINT16 Len) {
  UINT8 Header[12];
  WriteUnaligned32(&Header[0], HTONL(Src));
  WriteUnaligned32(&Header[4], HTONL(Dst));
  Header[8] = 0;
  Header[9] = Proto;
  WriteUnaligned16(&Header[10], HTONS(Len));
  return NetChecksumBlock(Header, sizeof(Header));
}

UINT16 NetIp6PseudoHeadChecksum(const EFI_IPv6_ADDRESS *Src, const EFI_IPv6_ADDRESS *Dst, UINT8 NextHeader,
                                UINT32 Len) {
  UINT8 Header[40] = {};
  for (UINTN Index = 0; Index < 16; Index++) {
    Header[Index] = Src->Addr[Index];
    Header[16 + Index] = Dst->Addr[Index];
  }
  WriteUnaligned32(&Header[32], HTONL(Len));
  Header[39] = NextHeader;
  return NetChecksumBlock(Header, sizeof(Header));
}

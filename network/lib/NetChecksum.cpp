// Internet checksum primitives.
//
// NetChecksumBlock sums eight bytes per step into 64-bit accumulators that
// count their carries separately, then folds. Summing 64-bit words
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

// One's-complement addition in 64 bits (end-around carry).
inline UINT64 NetAdd64(UINT64 A, UINT64 B) {
  UINT64 Sum = A + B;
  return Sum + (Sum < A ? 1 : 0);
}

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

  // Two independent sums of 64-bit words, each with its own carry count
  // (a carry out of bit 63 is worth 1 in one's-complement arithmetic).
  UINT64 Sum0 = 0, Carry0 = 0;
  UINT64 Sum1 = 0, Carry1 = 0;
  while (Left >= 32) {
    const NET_WORD64 *Words = reinterpret_cast<const NET_WORD64 *>(Data);
    UINT64 W0 = Words[0], W1 = Words[1], W2 = Words[2], W3 = Words[3];
    Sum0 += W0;
    Carry0 += Sum0 < W0;
    Sum1 += W1;
    Carry1 += Sum1 < W1;
    Sum0 += W2;
    Carry0 += Sum0 < W2;
    Sum1 += W3;
    Carry1 += Sum1 < W3;
    Data += 32;
    Left -= 32;
  }
  while (Left >= 8) {
    UINT64 W0 = *reinterpret_cast<const NET_WORD64 *>(Data);
    Sum0 += W0;
    Carry0 += Sum0 < W0;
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

  UINT64 Total = NetAdd64(NetAdd64(Sum0, Sum1), NetAdd64(Carry0 + Carry1, Small));
  UINT16 Folded = NetFold64(Total);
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

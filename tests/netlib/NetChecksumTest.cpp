// Internet checksum: the fast block sum against the plain 16-bit word
// loop, partial-sum addition, buffers split over views, pseudo-headers.
#include <cstring>
#include <random>

#include "tests/netlib/NetLibFixture.h"

namespace {

// The plain algorithm: native-order 16-bit words into a 32-bit
// accumulator, an odd last byte as a plain 8-bit value, folded at the end.
UINT16 ReferenceChecksum(const uint8_t *Data, uint32_t Len) {
  uint32_t Sum = 0;
  uint32_t Even = Len & ~1u;
  for (uint32_t I = 0; I < Even; I += 2) {
    uint16_t Word;
    std::memcpy(&Word, Data + I, 2);
    Sum += Word;
  }
  if (Len & 1) {
    Sum += Data[Len - 1];
  }
  while (Sum > 0xFFFF) {
    Sum = (Sum >> 16) + (Sum & 0xFFFF);
  }
  return UINT16(Sum);
}

// The same with a 64-bit accumulator: equal to the above while a 32-bit
// accumulator cannot overflow (up to 131074 bytes), and exact beyond.
UINT16 WideReferenceChecksum(const uint8_t *Data, uint32_t Len) {
  uint64_t Sum = 0;
  for (uint32_t I = 0; I + 1 < Len; I += 2) {
    Sum += uint32_t(Data[I]) | (uint32_t(Data[I + 1]) << 8);
  }
  if (Len & 1) {
    Sum += Data[Len - 1];
  }
  while (Sum > 0xFFFF) {
    Sum = (Sum >> 16) + (Sum & 0xFFFF);
  }
  return UINT16(Sum);
}

// RFC 1071 arithmetic in network byte order, independent of the above.
uint16_t BigEndianSum(const std::vector<uint8_t> &Data) {
  uint32_t Sum = 0;
  for (size_t I = 0; I < Data.size(); I += 2) {
    Sum += (uint32_t(Data[I]) << 8) | (I + 1 < Data.size() ? Data[I + 1] : 0);
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(Sum);
}

TEST(NetChecksum, KnownValues) {
  struct Case {
    std::vector<uint8_t> Bytes;
    UINT16 Sum;
  };
  const Case Cases[] = {
      {{}, 0x0000},
      {{0x01}, 0x0001},
      {{0x01, 0x02, 0x03}, 0x0204},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF},  // the fold keeps 0xFFFF, never 0
      {{0x00, 0x00, 0x00}, 0x0000},
      {{0x01, 0x00, 0xFE, 0xFF}, 0xFFFF},  // 0x0001 + 0xFFFE
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(NetChecksumBlock(C.Bytes.data(), UINT32(C.Bytes.size())), C.Sum) << C.Bytes.size() << " bytes";
  }
}

TEST(NetChecksum, AddIsOnesComplement) {
  EXPECT_EQ(NetChecksumAdd(0xFFFF, 0x0001), 0x0001);
  EXPECT_EQ(NetChecksumAdd(0xFFFF, 0xFFFF), 0xFFFF);
  EXPECT_EQ(NetChecksumAdd(0x1234, 0x0000), 0x1234);
  EXPECT_EQ(NetChecksumAdd(0x8000, 0x8000), 0x0001);
}

TEST(NetChecksum, CorrectIpv4HeaderSumsToFfff) {
  // 45 00 00 73 00 00 40 00 40 11 [b8 61] c0 a8 00 01 c0 a8 00 c7
  const uint8_t Header[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                              0xB8, 0x61, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(NetChecksumBlock(Header, sizeof(Header)), 0xFFFF);

  // Computing the field: the complement of the sum with the field zeroed,
  // stored in native order.
  uint8_t Copy[20];
  std::memcpy(Copy, Header, sizeof(Copy));
  Copy[10] = Copy[11] = 0;
  UINT16 Field = UINT16(~NetChecksumBlock(Copy, sizeof(Copy)));
  std::memcpy(&Copy[10], &Field, 2);
  EXPECT_EQ(std::memcmp(Copy, Header, sizeof(Copy)), 0);
}

// Every length from 0 to 300 at every start alignment 0..15, then random
// lengths up to 70000, over random, all-ones and sparse contents.
TEST(NetChecksum, FastSumEqualsPlainLoop) {
  std::mt19937 Rng(1234);
  std::vector<uint8_t> Pool(70000 + 64);
  auto Fill = [&](int Kind) {
    for (auto &B : Pool) {
      B = Kind == 0 ? uint8_t(Rng()) : Kind == 1 ? 0xFF : (Rng() % 97 == 0 ? uint8_t(Rng()) : 0);
    }
  };
  for (int Kind = 0; Kind < 3; Kind++) {
    Fill(Kind);
    for (uint32_t Align = 0; Align < 16; Align++) {
      for (uint32_t Len = 0; Len <= 300; Len++) {
        ASSERT_EQ(NetChecksumBlock(Pool.data() + Align, Len), ReferenceChecksum(Pool.data() + Align, Len))
            << "kind " << Kind << " align " << Align << " len " << Len;
      }
    }
    for (int Round = 0; Round < 300; Round++) {
      uint32_t Align = Rng() % 64;
      uint32_t Len = Rng() % 70000;
      ASSERT_EQ(NetChecksumBlock(Pool.data() + Align, Len), ReferenceChecksum(Pool.data() + Align, Len))
          << "kind " << Kind << " align " << Align << " len " << Len;
    }
  }
}

// Beyond 131074 bytes a 32-bit accumulator would drop carries; the block
// sum stays exact.
TEST(NetChecksum, LongBlocksKeepEveryCarry) {
  std::mt19937 Rng(7);
  std::vector<uint8_t> Data(300001);
  for (auto &B : Data) B = uint8_t(0xC0 | Rng());  // large words: many carries
  for (uint32_t Len : {131074u, 131075u, 131076u, 200000u, 300001u}) {
    for (uint32_t Align : {0u, 1u, 3u}) {
      EXPECT_EQ(NetChecksumBlock(Data.data() + Align, Len - Align),
                WideReferenceChecksum(Data.data() + Align, Len - Align))
          << Len;
    }
  }
  std::vector<uint8_t> Ones(300000, 0xFF);
  EXPECT_EQ(NetChecksumBlock(Ones.data(), 300000), 0xFFFF);
}

class NetBufferChecksumTest : public NetLibTest {};

TEST_F(NetBufferChecksumTest, SplitOneAndThreeEqualsFlat) {
  uint8_t Bytes[4] = {0x12, 0x34, 0x56, 0x78};
  NET_EXT_FRAGMENT Frags[2] = {{1, Bytes}, {3, Bytes + 1}};
  FreeCounter Counter;
  NET_BUFFER *Nbuf = NetBufferFromExternal(Frags, 2, 0, 0, FreeCounter::Callback, &Counter);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(NetBufferChecksum(Nbuf), NetChecksumBlock(Bytes, 4));
  NetBufferRelease(Nbuf);
  EXPECT_EQ(Counter.Calls, 1);
}

// Random data cut into random fragments (odd lengths, empty ones, odd
// addresses), optionally viewed through a fragment of the buffer: the
// buffer checksum always equals the flat block sum.
TEST_F(NetBufferChecksumTest, RandomSplitsEqualFlat) {
  std::mt19937 Rng(99);
  for (int Round = 0; Round < 200; Round++) {
    std::vector<uint8_t> Data(1 + Rng() % 3000 + 16);
    for (auto &B : Data) B = uint8_t(Rng());
    uint32_t Start = Rng() % 8;
    uint32_t Len = uint32_t(Data.size()) - Start - Rng() % 8;
    std::vector<NET_EXT_FRAGMENT> Frags;
    for (uint32_t Pos = 0; Pos < Len;) {
      uint32_t Piece = std::min<uint32_t>(Len - Pos, Rng() % 5 == 0 ? 0 : 1 + Rng() % 200);
      Frags.push_back({Piece, Data.data() + Start + Pos});
      Pos += Piece;
    }
    FreeCounter Counter;
    NET_BUFFER *Nbuf = NetBufferFromExternal(Frags.data(), UINT32(Frags.size()), 0, 0, FreeCounter::Callback, &Counter);
    ASSERT_NE(Nbuf, nullptr);
    ASSERT_EQ(NetBufferChecksum(Nbuf), ReferenceChecksum(Data.data() + Start, Len)) << "round " << Round;

    uint32_t Offset = Rng() % Len;
    uint32_t Part = 1 + Rng() % (Len - Offset);
    NET_BUFFER *Frag = NetBufferFragment(Nbuf, Offset, Part, Rng() % 2 ? 0 : 20);
    ASSERT_NE(Frag, nullptr);
    ASSERT_EQ(NetBufferChecksum(Frag), ReferenceChecksum(Data.data() + Start + Offset, Part)) << "round " << Round;
    NetBufferRelease(Nbuf);
    NetBufferRelease(Frag);
    ASSERT_EQ(Counter.Calls, 1);
  }
}

// A UDP message whose checksum field was computed in network byte order
// (independently of the library) verifies with the pseudo-header sum.
TEST(NetChecksum, PseudoHeaderVerifiesUdp) {
  const uint32_t Src = 0xC0A80001, Dst = 0xC0A800C7;  // 192.168.0.1 -> 192.168.0.199
  std::vector<uint8_t> Udp = {0x04, 0x00, 0x00, 0x35, 0x00, 0x0D, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
  std::vector<uint8_t> Pseudo = {0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7, 0x00, 17, 0x00, 0x0D};
  std::vector<uint8_t> All = Pseudo;
  All.insert(All.end(), Udp.begin(), Udp.end());
  uint16_t Field = uint16_t(~BigEndianSum(All));
  Udp[6] = uint8_t(Field >> 8);
  Udp[7] = uint8_t(Field);

  UINT16 Sum = NetChecksumAdd(NetPseudoHeadChecksum(Src, Dst, 17, UINT16(Udp.size())),
                              NetChecksumBlock(Udp.data(), UINT32(Udp.size())));
  EXPECT_EQ(Sum, 0xFFFF);

  EFI_IPv6_ADDRESS S6 = {}, D6 = {};
  S6.Addr[0] = 0xFE;
  S6.Addr[1] = 0x80;
  S6.Addr[15] = 1;
  D6.Addr[0] = 0xFE;
  D6.Addr[1] = 0x80;
  D6.Addr[15] = 2;
  std::vector<uint8_t> Pseudo6(S6.Addr, S6.Addr + 16);
  Pseudo6.insert(Pseudo6.end(), D6.Addr, D6.Addr + 16);
  Pseudo6.insert(Pseudo6.end(), {0, 0, 0, 0x0D, 0, 0, 0, 17});
  Udp[6] = Udp[7] = 0;
  All = Pseudo6;
  All.insert(All.end(), Udp.begin(), Udp.end());
  Field = uint16_t(~BigEndianSum(All));
  Udp[6] = uint8_t(Field >> 8);
  Udp[7] = uint8_t(Field);
  Sum = NetChecksumAdd(NetIp6PseudoHeadChecksum(&S6, &D6, 17, UINT32(Udp.size())),
                       NetChecksumBlock(Udp.data(), UINT32(Udp.size())));
  EXPECT_EQ(Sum, 0xFFFF);
}

}  // namespace

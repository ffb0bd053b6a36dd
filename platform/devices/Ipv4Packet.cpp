/*
 * Builds, splits and checks IPv4 packets that carry UDP. The checksum helpers work in two stages:
 * ChecksumSum adds words into a 32-bit accumulator that can be passed on to the next range, and
 * ChecksumFold reduces it to 16 bits. Builders store the complement of the folded sum; the parser
 * sums the data with the stored checksum included and expects 0xFFFF.
 */
#include "platform/devices/Ipv4Packet.h"

#include <algorithm>
#include <cstring>

namespace host {

uint32_t ChecksumSum(const uint8_t *P, size_t Length, uint32_t Acc) {
  for (size_t I = 0; I + 1 < Length; I += 2) Acc += uint32_t(P[I] << 8 | P[I + 1]);
  // An odd last byte is the high half of a word padded with zero, so when ranges are chained only
  // the last may have odd length.
  if (Length & 1) Acc += uint32_t(P[Length - 1] << 8);
  return Acc;
}

// Adds the carries back in until none is left: 0x2FFFF becomes 0x10001, then 0x0002.
uint16_t ChecksumFold(uint32_t Acc) {
  while (Acc >> 16) Acc = (Acc & 0xFFFF) + (Acc >> 16);
  return uint16_t(Acc);
}

uint32_t UdpPseudoSum(const uint8_t *Src, const uint8_t *Dst, size_t UdpLength) {
  uint8_t Pseudo[12] = {};
  std::memcpy(Pseudo, Src, 4);
  std::memcpy(Pseudo + 4, Dst, 4);
  // Protocol 17 is UDP; the byte before it stays zero.
  Pseudo[9] = 17;
  PutBe16(Pseudo + 10, uint16_t(UdpLength));
  return ChecksumSum(Pseudo, 12);
}

std::vector<uint8_t> BuildUdpPacket(const Ipv4Address &Src, const Ipv4Address &Dst, uint16_t SrcPort, uint16_t DstPort,
                                    const std::vector<uint8_t> &Payload, uint16_t Id) {
  size_t UdpLength = 8 + Payload.size();
  std::vector<uint8_t> P(20 + UdpLength, 0);
  P[0] = 0x45;
  PutBe16(&P[2], uint16_t(P.size()));
  PutBe16(&P[4], Id);
  P[8] = 64;
  P[9] = 17;
  std::memcpy(&P[12], Src.data(), 4);
  std::memcpy(&P[16], Dst.data(), 4);
  // The checksum field is still zero here, as the sum requires.
  PutBe16(&P[10], uint16_t(~ChecksumFold(ChecksumSum(P.data(), 20))));
  uint8_t *Udp = &P[20];
  PutBe16(Udp, SrcPort);
  PutBe16(Udp + 2, DstPort);
  PutBe16(Udp + 4, uint16_t(UdpLength));
  if (!Payload.empty()) std::memcpy(Udp + 8, Payload.data(), Payload.size());
  uint16_t Checksum = uint16_t(~ChecksumFold(ChecksumSum(Udp, UdpLength, UdpPseudoSum(&P[12], &P[16], UdpLength))));
  // A UDP checksum of zero means "none", so a computed zero is sent as its equivalent 0xFFFF.
  PutBe16(Udp + 6, Checksum == 0 ? 0xFFFF : Checksum);
  return P;
}

std::vector<std::vector<uint8_t>> FragmentIpv4(const std::vector<uint8_t> &Packet, size_t Mtu) {
  if (Packet.size() <= Mtu) return {Packet};
  size_t HeadLength = size_t(Packet[0] & 0x0F) * 4;
  // Offsets are stored in units of 8 bytes, so the data per fragment is rounded down to a multiple
  // of 8: MTU 1500 with a 20-byte header gives 1480. Mtu must exceed the header by at least 8, or
  // the loop would not advance.
  size_t Step = (Mtu - HeadLength) & ~size_t(7);
  std::vector<std::vector<uint8_t>> Out;
  for (size_t Offset = 0; HeadLength + Offset < Packet.size(); Offset += Step) {
    size_t Length = std::min(Step, Packet.size() - HeadLength - Offset);
    bool More = HeadLength + Offset + Length < Packet.size();
    std::vector<uint8_t> F(Packet.begin(), Packet.begin() + HeadLength);
    F.insert(F.end(), Packet.begin() + HeadLength + Offset, Packet.begin() + HeadLength + Offset + Length);
    PutBe16(&F[2], uint16_t(F.size()));
    // 0x2000 is "more fragments". The second fragment of the example has offset 1480 / 8 = 185.
    // The packet's own flags are overwritten.
    PutBe16(&F[6], uint16_t((More ? 0x2000 : 0) | (Offset / 8)));
    F[10] = F[11] = 0;
    PutBe16(&F[10], uint16_t(~ChecksumFold(ChecksumSum(F.data(), HeadLength))));
    Out.push_back(std::move(F));
  }
  return Out;
}

std::optional<UdpView> ParseUdpPacket(const std::vector<uint8_t> &P) {
  // 28 is the smallest IPv4 header (20) plus the UDP header (8).
  if (P.size() < 28 || (P[0] >> 4) != 4) return std::nullopt;
  size_t Ihl = size_t(P[0] & 0x0F) * 4;
  size_t Total = Be16(&P[2]);
  // The mask 0x3FFF covers "more fragments" and the offset but lets "don't fragment" pass. Total
  // may be less than the buffer, so link padding is tolerated.
  if (Ihl < 20 || Total < Ihl + 8 || Total > P.size() || P[9] != 17 || (Be16(&P[6]) & 0x3FFF) != 0) return std::nullopt;
  if (ChecksumFold(ChecksumSum(P.data(), Ihl)) != 0xFFFF) return std::nullopt;
  const uint8_t *Udp = P.data() + Ihl;
  size_t UdpLength = Be16(Udp + 4);
  if (UdpLength < 8 || UdpLength != Total - Ihl) return std::nullopt;
  // A zero checksum field means the sender computed none, so only a nonzero one is verified.
  if (Be16(Udp + 6) != 0 && ChecksumFold(ChecksumSum(Udp, UdpLength, UdpPseudoSum(&P[12], &P[16], UdpLength))) != 0xFFFF) {
    return std::nullopt;
  }
  UdpView V;
  std::memcpy(V.Src.data(), &P[12], 4);
  std::memcpy(V.Dst.data(), &P[16], 4);
  V.SrcPort = Be16(Udp);
  V.DstPort = Be16(Udp + 2);
  V.Payload.assign(Udp + 8, Udp + UdpLength);
  return V;
}

}  // namespace host

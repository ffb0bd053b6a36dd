// IPv4 and UDP packets for the in-process peers (DHCP and TFTP servers):
// big-endian fields, the Internet checksum, building a UDP datagram,
// splitting an IPv4 packet into fragments, and reading a UDP datagram out
// of a received IPv4 packet. Host C++.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/devices/Ethernet.h"

namespace host {

inline uint16_t Be16(const uint8_t *P) { return uint16_t((P[0] << 8) | P[1]); }
inline void PutBe16(uint8_t *P, uint16_t V) {
  P[0] = uint8_t(V >> 8);
  P[1] = uint8_t(V);
}

// One's-complement sum of 16-bit big-endian words, not yet complemented.
uint32_t ChecksumSum(const uint8_t *P, size_t Length, uint32_t Acc = 0);
uint16_t ChecksumFold(uint32_t Acc);
// The sum of the UDP pseudo-header (addresses as on the wire).
uint32_t UdpPseudoSum(const uint8_t *Src, const uint8_t *Dst, size_t UdpLength);

// An IPv4 packet holding a UDP datagram, both checksums set.
std::vector<uint8_t> BuildUdpPacket(const Ipv4Address &Src, const Ipv4Address &Dst, uint16_t SrcPort, uint16_t DstPort,
                                    const std::vector<uint8_t> &Payload, uint16_t Id);
// The packet as it goes on a link with this MTU: itself, or fragments.
std::vector<std::vector<uint8_t>> FragmentIpv4(const std::vector<uint8_t> &Packet, size_t Mtu = 1500);

// A UDP datagram in an unfragmented IPv4 packet whose checksums hold.
struct UdpView {
  Ipv4Address Src{}, Dst{};
  uint16_t SrcPort = 0, DstPort = 0;
  std::vector<uint8_t> Payload;
};
std::optional<UdpView> ParseUdpPacket(const std::vector<uint8_t> &Packet);

}  // namespace host

// Ethernet and ARP frame helpers for host code (tests, peers, runners):
// address types, text conversion, frame building and parsing. Host C++.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

using MacAddress = std::array<uint8_t, 6>;
using Ipv4Address = std::array<uint8_t, 4>;
using Frame = std::vector<uint8_t>;

inline constexpr MacAddress kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;
inline constexpr uint16_t kEtherTypeVlan = 0x8100;
inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr size_t kEthernetMinFrame = 60;  // without the FCS
inline constexpr size_t kArpPacketSize = 28;     // Ethernet/IPv4 ARP body

// "02:00:00:00:00:01" and "10.0.0.1"; nullopt for malformed text.
std::optional<MacAddress> ParseMac(const std::string &Text);
std::optional<Ipv4Address> ParseIpv4(const std::string &Text);
// Like the parsers, but fail a test loudly (throw) on bad text.
MacAddress Mac(const std::string &Text);
Ipv4Address Ip(const std::string &Text);
std::string ToString(const MacAddress &Mac);
std::string ToString(const Ipv4Address &Ip);

inline bool IsMulticast(const MacAddress &Mac) { return (Mac[0] & 1) != 0; }
inline bool IsBroadcast(const MacAddress &Mac) { return Mac == kBroadcastMac; }

// A parsed Ethernet II frame (a VLAN tag, if any, is left in Payload with
// EtherType 0x8100).
struct EthernetView {
  MacAddress Destination;
  MacAddress Source;
  uint16_t EtherType;
  std::vector<uint8_t> Payload;
};
std::optional<EthernetView> ParseEthernet(const Frame &F);
// Builds an Ethernet II frame; Pad fills it up to the 60-byte minimum.
Frame BuildEthernet(const MacAddress &Destination, const MacAddress &Source, uint16_t EtherType,
                    const std::vector<uint8_t> &Payload, bool Pad = true);

inline constexpr uint16_t kArpRequest = 1;
inline constexpr uint16_t kArpReply = 2;

// An Ethernet/IPv4 ARP packet.
struct ArpView {
  uint16_t HardwareType = 1;
  uint16_t ProtocolType = kEtherTypeIpv4;
  uint8_t HardwareLength = 6;
  uint8_t ProtocolLength = 4;
  uint16_t Operation = kArpRequest;
  MacAddress SenderMac{};
  Ipv4Address SenderIp{};
  MacAddress TargetMac{};
  Ipv4Address TargetIp{};
};
// Parses the ARP body of a frame; nullopt unless it is Ethernet/IPv4 ARP
// with consistent lengths.
std::optional<ArpView> ParseArp(const Frame &F);
std::vector<uint8_t> BuildArpBody(const ArpView &Arp);
// A whole frame: broadcast for requests, to TargetMac for replies.
Frame BuildArpFrame(const ArpView &Arp);

}  // namespace host

// A scripted host on the virtual wire for quorlin-host's demo mode: once
// the driver has its address, it resolves it with ARP, sends a number of
// ICMP echo requests (one of them large enough to be fragmented), then one
// UDP datagram to the echo port, and checks every answer (reassembling
// fragmented replies, checking checksums and data). Host C++.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"

namespace qhost {

struct WirePeerOptions {
  host::Ipv4Address Address{};
  host::MacAddress Mac = {0x02, 0x51, 0x52, 0x50, 0x00, 0x01};
  unsigned Pings = 0;
  unsigned BigBytes = 0;  // ICMP data bytes of one of the pings (0: none)
  uint16_t UdpPort = 0;   // 0: no UDP datagram
  unsigned UdpBytes = 100;
};

class WirePeer {
 public:
  using Printer = std::function<void(const std::string &Line)>;
  WirePeer(host::VirtualWire &Wire, const WirePeerOptions &Options, Printer Print);
  WirePeer(const WirePeer &) = delete;
  WirePeer &operator=(const WirePeer &) = delete;

  // Starts the script against Target (host order address of the driver).
  void Begin(const host::Ipv4Address &Target, uint64_t NowMs);
  // Moves the script on; call it as virtual time advances.
  void Step(uint64_t NowMs);
  // Every request answered correctly.
  bool Succeeded() const;
  bool Started() const { return Target.has_value(); }
  // What is still missing, for the final error message.
  std::string Missing() const;

 private:
  struct Reassembly {
    std::map<uint16_t, std::vector<uint8_t>> Pieces;  // by offset
    size_t Total = 0;                                 // known once the last fragment is there
  };
  bool OnFrame(const host::Frame &F);
  void OnDatagram(const host::Ipv4Address &Source, uint8_t Protocol, const std::vector<uint8_t> &Payload);
  void SendIpv4(uint8_t Protocol, const std::vector<uint8_t> &Payload);
  void SendPing(unsigned Sequence);
  void SendUdp();
  unsigned PingSize(unsigned Sequence) const;

  host::ScriptedPeer Host;
  WirePeerOptions Options;
  Printer Print;
  std::optional<host::Ipv4Address> Target;
  std::optional<host::MacAddress> TargetMac;
  uint64_t NextArpMs = 0;
  uint64_t NextSendMs = 0;
  unsigned NextPing = 1;
  bool UdpSent = false;
  unsigned Replies = 0;
  bool UdpOk = false;
  unsigned Bad = 0;
  uint16_t IpId = 0x4000;
  uint16_t Identifier = 0x5150;
  std::map<std::pair<uint32_t, uint16_t>, Reassembly> Pending;
  std::vector<uint8_t> UdpData;
};

// The one's-complement sum over Data (folded, not inverted), added to Start.
uint16_t Checksum(const uint8_t *Data, size_t Length, uint32_t Start = 0);

}  // namespace qhost

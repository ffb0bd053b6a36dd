// An in-process DHCP server on a virtual wire: a scripted peer (it answers
// ARP for its own address) that hands out addresses from a pool. DISCOVER
// gets an OFFER, REQUEST an ACK for the client's address or a NAK for any
// other; RELEASE frees the address. For time-out and fault tests it can be
// silent, ignore the next N client messages, answer late, refuse every
// request, or let a test rewrite each reply before it goes out. Host C++.
//
//   host::DhcpServer Server(Wire, {.Router = host::Ip("10.0.0.1"), .DnsServers = {host::Ip("10.0.0.2")}});
//   ... the client runs ...
//   EXPECT_EQ(Server.AcksSent(), 1u);
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"

namespace host {

struct DhcpServerConfig {
  MacAddress Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0xFE};
  Ipv4Address Address = {10, 0, 0, 1};
  Ipv4Address PoolStart = {10, 0, 0, 100};
  unsigned PoolSize = 16;
  Ipv4Address SubnetMask = {255, 255, 255, 0};
  std::optional<Ipv4Address> Router;
  std::vector<Ipv4Address> DnsServers;
  uint32_t LeaseTime = 3600;  // seconds
  std::optional<uint32_t> RenewalTime;
  std::optional<uint32_t> RebindingTime;
  std::string BootFileName;              // the header's file field
  std::optional<Ipv4Address> NextServer; // siaddr
};

// The DHCP message types.
inline constexpr uint8_t kDhcpDiscover = 1, kDhcpOffer = 2, kDhcpRequest = 3, kDhcpDecline = 4, kDhcpAck = 5, kDhcpNak = 6,
                         kDhcpRelease = 7;

// One client message as the server saw it.
struct DhcpClientMessage {
  uint8_t Type = 0;
  uint32_t Xid = 0;
  uint16_t Seconds = 0;
  MacAddress ClientMac{};
  Ipv4Address ClientIp{};       // ciaddr
  Ipv4Address SourceIp{};       // of the IPv4 header
  bool Broadcast = false;       // sent to the broadcast MAC
  std::optional<Ipv4Address> RequestedIp;  // option 50
  std::optional<Ipv4Address> ServerId;     // option 54
  std::vector<uint8_t> ParameterList;      // option 55
  bool ChecksumsValid = false;  // IPv4 header and UDP checksums
  std::vector<uint8_t> Message; // the DHCP payload
};

class DhcpServer {
 public:
  DhcpServer(VirtualWire &Wire, const DhcpServerConfig &Config = {});
  DhcpServer(const DhcpServer &) = delete;
  DhcpServer &operator=(const DhcpServer &) = delete;

  const DhcpServerConfig &Config() const { return Settings; }
  ScriptedPeer &Peer() { return Host; }

  // Ignore every client message (ARP is still answered).
  void SetSilent(bool On) { Silent = On; }
  // Ignore the next Count client messages (of Type, or of any type when 0).
  void DropNext(unsigned Count, uint8_t Type = 0) {
    DropCount = Count;
    DropType = Type;
  }
  // Replies leave Milliseconds after the message that caused them.
  void SetReplyDelay(uint64_t Milliseconds) { DelayMs = Milliseconds; }
  // Answer every REQUEST with a NAK.
  void SetRefuseAll(bool On) { RefuseAll = On; }
  // Sees each reply's DHCP payload (and type) before it is sent; may change it.
  using ReplyEditor = std::function<void(std::vector<uint8_t> &Message, uint8_t Type)>;
  void SetReplyEditor(ReplyEditor Editor) { Edit = std::move(Editor); }

  const std::vector<DhcpClientMessage> &Received() const { return Messages; }
  std::vector<uint8_t> ReceivedTypes() const;
  unsigned OffersSent() const { return Offers; }
  unsigned AcksSent() const { return Acks; }
  unsigned NaksSent() const { return Naks; }
  // The address the server has bound to a client, if any.
  std::optional<Ipv4Address> LeaseOf(const MacAddress &Client) const;

 private:
  bool OnFrame(const Frame &F);
  void Handle(const DhcpClientMessage &M);
  std::optional<Ipv4Address> AddressFor(const MacAddress &Client);
  bool InPool(const Ipv4Address &A) const;
  void Reply(const DhcpClientMessage &To, uint8_t Type, const Ipv4Address &Yours);

  VirtualWire &Wire;
  DhcpServerConfig Settings;
  ScriptedPeer Host;
  bool Silent = false;
  unsigned DropCount = 0;
  uint8_t DropType = 0;
  uint64_t DelayMs = 0;
  bool RefuseAll = false;
  ReplyEditor Edit;
  std::vector<DhcpClientMessage> Messages;
  std::map<MacAddress, Ipv4Address> Leases;
  unsigned Offers = 0, Acks = 0, Naks = 0;
  uint16_t IpId = 0;
};

// The DHCPv4 driver image of this tree (Dhcp4Dxe.so; the environment
// variable HOST_LINK_DRIVER_DIR names another folder holding it), and a
// way to load and start it. Start it after the MNP driver
// (StartLinkDrivers) and connect the controllers afterwards.
std::string Dhcp4DriverImagePath();
// EFI_NOT_FOUND when the image is missing; nothing stays loaded on failure.
EFI_STATUS StartDhcp4Driver(Platform &P, EFI_HANDLE *Image = nullptr);

}  // namespace host

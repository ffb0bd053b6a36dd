// Fixture for the UDPv4 driver: a host platform with HII, a virtual wire
// with a controller and a scripted peer, the MNP, ARP and Quorlin images
// (and, for default-address cases, the DHCPv4 image and the wire's DHCP
// server), and the UDPv4 driver linked into the test and started as an
// image of its own, so that the tests can look at its records.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "platform/core/Platform.h"
#include "platform/devices/DhcpServer.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "platform/drivers/udp4/Udp4Driver.h"

namespace udp4test {

using Bytes = std::vector<uint8_t>;

uint32_t Addr(const char *Text);  // host order
EFI_IPv4_ADDRESS V4(const char *Text);
Bytes Pattern(size_t Length, uint8_t Seed = 0);
// The Internet checksum over Data, starting from a partial sum.
uint16_t InetChecksum(const uint8_t *Data, size_t Length, uint32_t Sum = 0);

// A UDP datagram in an IPv4 packet, with ways to make it lie.
struct UdpFields {
  uint32_t Src = 0x0A000009;  // 10.0.0.9
  uint32_t Dst = 0x0A000002;  // 10.0.0.2
  uint16_t SrcPort = 5000;
  uint16_t DstPort = 7;
  uint8_t Protocol = 17;
  uint16_t Id = 1;
  int LengthDelta = 0;        // added to the UDP length field
  bool BadChecksum = false;
  bool NoChecksum = false;    // checksum field zero
};
Bytes BuildUdp(const UdpFields &F, const Bytes &Payload);      // the UDP message
Bytes BuildIpv4(uint32_t Src, uint32_t Dst, uint8_t Protocol, const Bytes &Payload, uint16_t Id = 1,
                uint16_t Fragmentation = 0);

// A datagram the peer received (IPv4 packets reassembled by identification).
struct PeerDatagram {
  uint32_t Src = 0, Dst = 0;
  uint8_t Protocol = 0, Ttl = 0, Tos = 0;
  bool DontFragment = false;
  Bytes Ip;             // header and payload of the whole datagram
  Bytes Payload;        // the IPv4 payload
  size_t Frames = 0;    // fragments it came in
  // UDP view.
  uint16_t SrcPort() const { return uint16_t(Payload[0] << 8 | Payload[1]); }
  uint16_t DstPort() const { return uint16_t(Payload[2] << 8 | Payload[3]); }
  uint16_t Checksum() const { return uint16_t(Payload[6] << 8 | Payload[7]); }
  bool UdpChecksumHolds() const;
  Bytes UdpData() const { return Bytes(Payload.begin() + 8, Payload.end()); }
};

// A completion token with its own event (counting signals) and data.
struct Token {
  Token();
  ~Token();
  EFI_UDP4_COMPLETION_TOKEN T = {};
  int Signals = 0;
  // Transmit of Payload in Pieces fragments, with an optional session.
  void SetTransmit(const Bytes &Payload, size_t Pieces = 1, const EFI_UDP4_SESSION_DATA *Session = nullptr,
                   const EFI_IPv4_ADDRESS *Gateway = nullptr);
  Bytes Data;
  EFI_UDP4_SESSION_DATA SessionData = {};
  EFI_IPv4_ADDRESS GatewayData = {};
  std::vector<uint8_t> TxStorage;
  EFI_UDP4_TRANSMIT_DATA *Tx() { return reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(TxStorage.data()); }
  // Receive: the delivered payload joined, and its recycle.
  Bytes Received() const;
  void Recycle();
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context);
};

class Udp4Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  EFI_SERVICE_BINDING_PROTOCOL *Binding();
  UDP4_SERVICE *Service();
  EFI_UDP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr);
  UDP4_INSTANCE *Instance(EFI_UDP4_PROTOCOL *Udp4) { return RecordFromMember(Udp4, &UDP4_INSTANCE::Udp4); }
  // A child on 10.0.0.2/24 port Port, tied to Remote:RemotePort when given.
  static EFI_UDP4_CONFIG_DATA Station(uint16_t Port, const char *Remote = "0.0.0.0", uint16_t RemotePort = 0);
  // The peer sends a UDP datagram (or any IPv4 payload).
  void PeerSendsUdp(const UdpFields &F, const Bytes &Payload, bool Broadcast = false);
  void PeerSendsIp(uint32_t Dst, uint8_t Protocol, const Bytes &Payload, const host::MacAddress *Mac = nullptr);
  // Datagrams the peer received since the last call.
  std::vector<PeerDatagram> PeerGot();
  void Run(uint64_t Ms) { P.Advance(Ms); }
  size_t Leaks() { return P.LeakReport().size(); }
  void StartUdp4Driver();

  host::Platform P;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::NetworkController> Nic;
  std::unique_ptr<host::ScriptedPeer> Peer;
  std::unique_ptr<host::DhcpServer> Server;
  host::LinkDriverImages Drivers;
  EFI_HANDLE Quorlin = nullptr;
  EFI_HANDLE Dhcp4Image = nullptr;
  EFI_HANDLE DriverImage = nullptr;
  bool UseDhcp = false;      // set before SetUp: the address comes by DHCP
  std::shared_ptr<host::LinkPort> NicPort;  // set before SetUp: the controller's link (else the wire)
  bool StartUdp4 = true;     // set before SetUp: the UDPv4 driver starts in SetUp
  bool Unloaded = false;
  std::vector<Bytes> Fragments;  // peer frames kept for reassembly

  static constexpr uint32_t kLocal = 0x0A000002;  // 10.0.0.2
  static constexpr uint32_t kPeer = 0x0A000009;   // 10.0.0.9
};

}  // namespace udp4test

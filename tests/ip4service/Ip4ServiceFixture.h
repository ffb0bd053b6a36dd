// Fixture for the IPv4 driver binding, service and instances: a host
// platform with HII, a virtual wire with a controller (and optionally a
// second one) and a scripted peer, the MNP and ARP driver images, and the
// IPv4 driver linked into the test and started as an image of its own, so
// that the tests can look at its records.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "network/ipv4/Ip4Driver.h"
#include "platform/core/Platform.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "tests/ipv4/Ip4Fixture.h"

namespace ip4svc {

using ip4test::Bytes;

EFI_IPv4_ADDRESS V4(const char *Text);

// A completion token with its own event (counting signals) and data.
struct Token {
  Token();
  ~Token();
  EFI_IP4_COMPLETION_TOKEN T = {};
  int Signals = 0;
  // Transmit: the data and its fragment table (one fragment unless split).
  void SetTransmit(const char *Destination, const Bytes &Payload, size_t Pieces = 1);
  Bytes Data;
  std::vector<uint8_t> TxStorage;
  EFI_IP4_TRANSMIT_DATA *Tx() { return reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(TxStorage.data()); }
  // Receive: the delivered data joined, and its recycle.
  Bytes Received() const;
  void Recycle();
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context);
};

class Ip4ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the IPv4 driver (linked into the test) and connects the NIC.
  void StartDriver();
  EFI_SERVICE_BINDING_PROTOCOL *Binding(EFI_HANDLE Controller = nullptr);
  IP4_SERVICE_RECORD *Service(EFI_HANDLE Controller = nullptr);
  EFI_HANDLE MnpChild(EFI_HANDLE Controller = nullptr) { return Service(Controller)->MnpHandle; }
  // A new child and its protocol.
  EFI_IP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr, EFI_HANDLE Controller = nullptr);
  IP4_INSTANCE *Instance(EFI_IP4_PROTOCOL *Ip4) { return Ip4InstanceFromProtocol(Ip4); }
  static EFI_IP4_CONFIG_DATA Station(const char *Address, const char *Mask = "255.255.255.0", UINT8 Protocol = 17);
  // Static default address through the configuration protocol.
  void SetDefaultAddress(const char *Address, const char *Mask);
  UINTN InterfaceCount(IP4_SERVICE_RECORD *IpSb = nullptr);
  // Datagrams the peer received (IPv4, no Ethernet header).
  std::vector<ip4test::SentFrame> PeerDatagrams();
  void PeerSends(uint8_t Protocol, const Bytes &Payload, uint32_t Dst = 0x0A000002);
  void Run(uint64_t Ms) { P.Advance(Ms); }
  size_t Leaks() { return P.LeakReport().size(); }

  host::Platform P;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::NetworkController> Nic;
  std::unique_ptr<host::NetworkController> Nic2;
  std::unique_ptr<host::ScriptedPeer> Peer;
  host::LinkDriverImages Drivers;
  EFI_HANDLE DriverImage = nullptr;
  EFI_DRIVER_BINDING_PROTOCOL *DriverBinding = nullptr;
  bool SecondNic = false;
  bool Unloaded = false;
  host::NetworkControllerOptions NicOptions;

  static constexpr uint32_t kLocal = 0x0A000002;  // 10.0.0.2
  static constexpr uint32_t kPeer = 0x0A000009;   // 10.0.0.9
};

}  // namespace ip4svc

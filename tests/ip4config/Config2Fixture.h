// Test set-up of the address configuration: a platform with the HII
// services, a virtual wire with a network controller, the in-process DHCP
// server, the MNP, ARP and DHCPv4 drivers as images of their own, and an
// IPv4 service record built over a real MNP child as the driver builds it,
// whose configuration state is initialised and cleaned by the code under
// test.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "network/ipv4/Ip4Impl.h"
#include "network/ipv4/config/Ip4Config2Impl.h"
#include "network/ipv4/config/Ip4Config2Nv.h"
#include "platform/core/Platform.h"
#include "platform/devices/DhcpServer.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/VirtualWire.h"

namespace config2test {

using Bytes = std::vector<uint8_t>;

inline const host::MacAddress kNicMac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
inline const char16_t *kVarName = u"001122AABBCC";

// Network-order address bytes of "a.b.c.d".
EFI_IPv4_ADDRESS Ip(const char *Text);
std::string Text(const EFI_IPv4_ADDRESS &A);
uint32_t HostIp(const char *Text);

struct Options {
  bool WithServer = true;
  bool WithDhcpDriver = true;
  host::DhcpServerConfig Server = {};
  std::string VariableFile;
};

class Config2Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Platform, wire, controller and drivers; called by SetUp with the
  // defaults unless the test calls it first (Started stays false).
  void StartPlatform(const Options &O = {});
  void StopPlatform();
  // The DHCPv4 driver, when the platform was started without it.
  void StartDhcpDriver();

  // A service record on the controller with Config2StateInit run on it
  // (its status in InitStatus).
  IP4_SERVICE_RECORD *StartService();
  void StopService();

  EFI_IP4_CONFIG2_PROTOCOL *Config() { return &Service->Config2Instance.Config2Protocol; }
  IP4_CONFIG2_STATE *State() { return &Service->Config2Instance; }

  // The stored variable (nullopt when there is none).
  std::optional<Bytes> Variable();
  void WriteVariable(const Bytes &Record);
  uint64_t Writes() const { return P->ServiceCallCount("SetVariable"); }

  EFI_STATUS SetPolicy(EFI_IP4_CONFIG2_POLICY Policy);
  EFI_STATUS SetManual(const std::vector<std::pair<const char *, const char *>> &Entries);
  EFI_STATUS SetList(EFI_IP4_CONFIG2_DATA_TYPE Type, const std::vector<const char *> &Addresses);
  // Reads an item: status, and the data when it succeeded.
  EFI_STATUS Get(EFI_IP4_CONFIG2_DATA_TYPE Type, Bytes &Data);
  // The interface information with its routes, as "a.b.c.d/m via g".
  struct Info {
    std::u16string Name;
    std::string Station, Mask;
    std::vector<std::string> Routes;
    UINTN Size = 0;
  };
  Info ReadInfo();
  std::vector<std::string> Addresses(const Bytes &Data);

  // Runs virtual time until Done or Milliseconds passed.
  template <typename Until>
  bool AdvanceUntil(uint64_t Milliseconds, Until Done) {
    for (uint64_t T = 0; T < Milliseconds; T += 10) {
      if (Done()) return true;
      P->Advance(10);
    }
    return Done();
  }
  bool WaitConfigured(uint64_t Milliseconds = 20000) {
    return AdvanceUntil(Milliseconds, [&] { return Service->State == IP4_SERVICE_CONFIGURED; });
  }

 public:
  // Events that count their signals.
  struct Counter {
    EFI_EVENT Event = nullptr;
    int Count = 0;
  };

 protected:
  EFI_EVENT NewCounter(Counter &C);

  std::unique_ptr<host::Platform> P;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::DhcpServer> Server;
  std::unique_ptr<host::NetworkController> Nic;
  EFI_HANDLE MnpImage = nullptr, ArpImage = nullptr, DhcpImage = nullptr;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE MnpChild = nullptr;
  IP4_SERVICE_RECORD *Service = nullptr;
  EFI_STATUS InitStatus = EFI_SUCCESS;
  uint64_t FailAtInit = 0;  // the Nth allocation of Config2StateInit fails (0: none)
  std::vector<EFI_EVENT> Events;
  bool Started = false;
  size_t LeaksBefore = 0;
};

}  // namespace config2test

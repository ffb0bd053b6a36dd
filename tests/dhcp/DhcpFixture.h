// Shared set-up of the DHCP tests: a platform, a virtual wire with one
// network controller and the in-process DHCP server, the MNP, ARP and
// DHCPv4 drivers loaded as images of their own, and helpers for children,
// configurations, callbacks and options.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "platform/core/Platform.h"
#include "platform/devices/DhcpServer.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/VirtualWire.h"

namespace dhcptest {

inline const host::MacAddress kNicMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// What a callback saw: the events in order, with the state at each.
struct CallbackLog {
  std::vector<EFI_DHCP4_EVENT> Events;
  std::vector<EFI_DHCP4_STATE> States;
  // Answer given for an event (default EFI_SUCCESS).
  std::optional<EFI_DHCP4_EVENT> AbortOn;
  bool WaitForMoreOffers = false;
};

struct Counter {
  EFI_EVENT Event = nullptr;
  int Count = 0;
};

// A configuration the caller's buffers stay valid for.
struct Dhcp4Config {
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  std::vector<std::vector<UINT8>> Options;  // whole options: code, length, data
  std::vector<EFI_DHCP4_PACKET_OPTION *> OptionList;
  EFI_DHCP4_CONFIG_DATA Data{};
  EFI_DHCP4_CONFIG_DATA *Build();
};

// The parameter request list the address configuration asks for.
Dhcp4Config StandardConfig(CallbackLog *Log = nullptr);

class DhcpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The server (optional), the controller and the drivers.
  void StartAll(const host::DhcpServerConfig &Server = {}, bool WithServer = true);
  void StartDrivers();

  EFI_EVENT NewCounter(Counter &C, EFI_TPL Tpl = TPL_CALLBACK);
  EFI_DHCP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr);
  EFI_STATUS DestroyChild(EFI_HANDLE Handle);
  // Advances virtual time in small steps until Done or Milliseconds passed.
  template <typename Until>
  bool AdvanceUntil(uint64_t Milliseconds, Until Done) {
    for (uint64_t T = 0; T < Milliseconds; T += 10) {
      if (Done()) return true;
      P->Advance(10);
    }
    return Done();
  }
  EFI_DHCP4_MODE_DATA Mode(EFI_DHCP4_PROTOCOL *Dhcp4);
  // The options of a packet, parsed through the protocol.
  std::vector<std::vector<UINT8>> Options(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_PACKET *Packet);
  // Pool allocations of the DHCPv4 image now outstanding.
  size_t DhcpPoolCount() const { return P->LeakReport(DhcpImage).size(); }

  std::unique_ptr<host::Platform> P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::DhcpServer> Server;
  std::unique_ptr<host::NetworkController> Nic;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE DhcpImage = nullptr;
  std::vector<EFI_EVENT> Events;
  std::vector<EFI_HANDLE> Children;
};

}  // namespace dhcptest

// Shared set-up of the link tests: a platform, a virtual wire with one
// network controller and one scripted peer, the MNP and ARP drivers loaded
// as images of their own (or linked in), and small helpers for events and
// children.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Arp.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "platform/core/Platform.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"

namespace linktest {

inline const host::MacAddress kNicMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline const host::MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
inline const host::Ipv4Address kNicIp = {10, 0, 0, 2};
inline const host::Ipv4Address kPeerIp = {10, 0, 0, 9};

// An event that counts its notifications.
struct Counter {
  EFI_EVENT Event = nullptr;
  int Count = 0;
};

enum class DriverRoute { Images, Linked };

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads and starts the MNP and ARP drivers and connects the controller.
  void StartDrivers(DriverRoute Route = DriverRoute::Images);
  void MakeController(const host::NetworkControllerOptions &Options = {});

  EFI_EVENT NewCounter(Counter &C, EFI_TPL Tpl = TPL_CALLBACK);
  EFI_MANAGED_NETWORK_PROTOCOL *NewMnpChild(EFI_HANDLE *Handle = nullptr);
  void DestroyMnpChild(EFI_HANDLE Handle);
  EFI_ARP_PROTOCOL *NewArpChild(EFI_HANDLE *Handle = nullptr);
  void DestroyArpChild(EFI_HANDLE Handle);
  // A child of the controller's service binding and its Protocol interface.
  VOID *NewChild(EFI_GUID *ServiceBinding, EFI_GUID *Protocol, EFI_HANDLE *Handle);
  void DestroyChild(EFI_GUID *ServiceBinding, EFI_HANDLE Handle);
  // Configures an ARP child for an IPv4 station address with defaults.
  EFI_STATUS ConfigureArp(EFI_ARP_PROTOCOL *Arp, const host::Ipv4Address &Station, UINT32 EntryTimeOut = 0,
                          UINT32 RetryCount = 0, UINT32 RetryTimeOut = 0);

  static EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfig(UINT16 Type, bool Unicast = true, bool Multicast = false,
                                                   bool Broadcast = true, bool Promiscuous = false);
  // A violation the test provokes on purpose (matched by substring).
  void ExpectViolation(const std::string &Text) { Expected.push_back(Text); }
  std::vector<std::string> ViolationsMatching(const std::string &Text) const;

  std::unique_ptr<host::Platform> P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::NetworkController> Nic;
  std::unique_ptr<host::ScriptedPeer> Peer;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  std::vector<EFI_EVENT> Events;
  std::vector<std::string> Expected;
};

}  // namespace linktest

// quorlin-host's client of the address configuration: --static and --dhcp
// through EFI_IP4_CONFIG2_PROTOCOL.SetData, the interface as GetData
// reports it, and the --show block (interface, routes, DNS servers, each
// station's routes and the controller's ARP cache). Host code over the
// UEFI protocols the driver installs.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apps/quorlin-host/Options.h"
#include "lib/uefi/Protocol/Ip4Config2.h"

namespace qhost {

EFI_IP4_CONFIG2_PROTOCOL *Config2Of(EFI_HANDLE Controller);

// The interface as GetData reports it.
struct InterfaceView {
  std::string Name;
  std::string Mac;
  uint32_t Address = 0, SubnetMask = 0, Gateway = 0;
  std::vector<EFI_IP4_ROUTE_TABLE> Routes;
};
std::optional<InterfaceView> ReadInterface(EFI_IP4_CONFIG2_PROTOCOL *Config);

// --static / --dhcp: policy, manual address, gateways, DNS servers. Step
// names the item that failed.
EFI_STATUS ApplyAddress(EFI_IP4_CONFIG2_PROTOCOL *Config, const AddressOption &A, std::string *Step);

// One station child to show: its address and its protocol.
struct StationView {
  uint32_t Address, SubnetMask;
  EFI_IP4_PROTOCOL *Ip4;
};

// The --show block of one controller: the default interface, then its
// stations' routes, then the ARP cache (the controller's one cache, read
// through an ARP child of its own). Image owns the children it opens.
std::string ShowText(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_IP4_CONFIG2_PROTOCOL *Config,
                     const std::vector<StationView> &Stations);

// The controller's ARP cache ("  arp 10.0.0.1 at 02:00:00:00:00:fe dynamic"
// lines, "  arp none"), read through an ARP child of its own configured for
// Station (Find needs a configured child; the cache is the service's).
std::string ArpCacheText(EFI_HANDLE Controller, EFI_HANDLE Image, uint32_t Station);

}  // namespace qhost

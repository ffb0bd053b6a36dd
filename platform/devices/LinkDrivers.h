// The network driver images of this tree, for tests and runners that want
// the services on their controllers: the link drivers (MNP and ARP) below
// the IPv4 driver, and the transport drivers (UDP4, then whatever is built
// over it) above it.
//
//   host::LinkDriverImages Drivers;
//   ASSERT_EQ(host::StartLinkDrivers(P, &Drivers), EFI_SUCCESS);
//   ... load and start Quorlin ...
//   std::vector<EFI_HANDLE> Transport;
//   ASSERT_EQ(host::StartTransportDrivers(P, &Transport), EFI_SUCCESS);
//   Nic->Connect();
//
// The images are the build's MnpDxe.so, ArpDxe.so, Udp4Dxe.so, Mtftp4Dxe.so; the
// environment variable HOST_LINK_DRIVER_DIR names another folder holding
// them. Host C++.
#pragma once
#include <string>
#include <vector>

#include "platform/core/Platform.h"

namespace host {

std::string MnpDriverImagePath();
std::string ArpDriverImagePath();

struct LinkDriverImages {
  EFI_HANDLE Mnp = nullptr;
  EFI_HANDLE Arp = nullptr;
};

// Loads and starts both drivers (MNP first). On failure nothing stays
// loaded and the status says why (EFI_NOT_FOUND when an image is missing).
EFI_STATUS StartLinkDrivers(Platform &P, LinkDriverImages *Images = nullptr);

std::string Udp4DriverImagePath();
std::string Mtftp4DriverImagePath();

// Loads and starts the transport drivers in order (UDP4 first); Images
// gets their handles (UDP4, then MTFTP4 over it). On failure nothing stays loaded.
EFI_STATUS StartTransportDrivers(Platform &P, std::vector<EFI_HANDLE> *Images = nullptr);
// Unloads images in the reverse of their order; the first failure is the
// result (the others are still tried).
EFI_STATUS UnloadDrivers(Platform &P, std::vector<EFI_HANDLE> &Images);

}  // namespace host

// The MNP and ARP driver images of this tree, for tests and runners that
// want the link services on their controllers:
//
//   host::LinkDriverImages Drivers;
//   ASSERT_EQ(host::StartLinkDrivers(P, &Drivers), EFI_SUCCESS);
//   Nic->Connect();
//
// The images are the build's MnpDxe.so and ArpDxe.so; the environment
// variable HOST_LINK_DRIVER_DIR names another folder holding them. Host C++.
#pragma once
#include <string>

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

}  // namespace host

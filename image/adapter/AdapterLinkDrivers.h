// Starts the network drivers the adapter carries (Managed Network, ARP,
// DHCPv4, UDPv4, MTFTPv4), each installing its driver binding on the
// adapter's image, so that connecting a network controller binds them as on
// any firmware; ConnectController is made to offer a controller to the
// drivers until none starts, so that the layers bind in one call.
#pragma once
#include "lib/uefi/UefiTables.h"

EFI_STATUS AdapterStartLinkDrivers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Prints Text on the firmware's console, when it has one.
VOID AdapterSay(const CHAR16 *Text);

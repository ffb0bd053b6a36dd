// The network stack of vesperine-host for --nic tap:NAME and --nic wire: a
// controller on a TAP device or on the in-process virtual wire, with the
// MNP, ARP, DHCPv4, Quorlin, UDPv4 and MTFTPv4 driver images over it, so
// that the TFTP loader's DHCP step leases from the DHCPv4 driver and its
// file comes through MTFTPv4, UDPv4 and Quorlin. On the wire an in-process
// DHCP server (10.0.0.1, addresses from 10.0.0.100, next server 10.0.0.3)
// and a TFTP server at 10.0.0.3 serving the --tftp-root folder answer it,
// so no root is needed; a TAP device is for real servers (dnsmasq,
// tftpd-hpa) on the Linux side. Host C++.
//
//   --tftp-root DIR   the folder the wire's TFTP server serves
#pragma once
#include <string>

#include "apps/vesperine-host/NetbootOptions.h"
#include "platform/core/Platform.h"

namespace host {

// When Argv[I] is --tftp-root: true, with I moved to its value; Error
// tells what is wrong with a missing value.
bool ParseNetStackOption(int Argc, char **Argv, int &I, std::string &Error);
// The NetbootSettings::LinkStack of vesperine-host: builds the controllers
// of Settings.Links and starts the drivers over them. It prints one
// "nic ..." line per controller (its device path, for load options).
bool SetUpNetStack(Platform &P, const NetbootSettings &Settings, std::string &Error);
// A TAP link talks to real servers: the platform must follow the wall clock.
bool NetStackNeedsRealTime(const NetbootSettings &Settings);

}  // namespace host

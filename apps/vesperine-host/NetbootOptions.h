// Runner options of vesperine-host for network boot devices, disks over
// image files, boot options and the serial number:
//
//   --nic host                            a network controller whose DHCPv4,
//                                         MTFTPv4 and PXE services are the
//                                         host's own sockets (TFTP servers
//                                         reached at port 69)
//   --nic tap:NAME[,mac=MAC] | wire[,mac=MAC]
//                                         a controller on a TAP device or the
//                                         virtual wire, as quorlin-host names
//                                         them, under the runner's own stack
//                                         (MNP, ARP, DHCPv4, Quorlin, ...):
//                                         set up by NetbootSettings::LinkStack
//   --pxe-file FILE                       what the controller's PXE load file serves
//   --disk FILE                           a disk image (repeatable); its GPT or
//                                         MBR partitions become partition handles
//   --boot-option NUM,DEVICEPATH[,DATA]   Boot#### (NUM hexadecimal) with the
//                                         text device path and optional data
//                                         (stored as UTF-16 text)
//   --serial-no TEXT                      the "SerialNo" variable
//
// Parse with ParseNetbootOption, then call SetUpNetbootDevices inside the
// platform (the run's Prepare hook) and add ListNetbootDevices' lines to
// --list. Keep NetbootDevices alive for the run. Host C++.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bootdevices/DiskImage.h"
#include "platform/core/Platform.h"
#include "platform/netboot/NetbootController.h"

namespace host {

struct NetbootBootOption {
  uint16_t Number = 0;
  std::string DevicePath;
  bool HasOptionalData = false;
  std::string OptionalData;
};

// --nic tap:NAME / wire, with the controller's MAC address when given.
struct NetbootLink {
  enum class Kind { Tap, Wire } Type = Kind::Wire;
  std::string Name;  // the TAP device
  bool HasMac = false;
  uint8_t Mac[6] = {};
};

struct NetbootSettings;
// Sets up a --nic tap:/wire controller with the network stack over it.
using NetbootLinkStack = bool (*)(Platform &P, const NetbootSettings &Settings, std::string &Error);

struct NetbootSettings {
  bool Nic = false;  // --nic host (or --pxe-file)
  std::vector<NetbootLink> Links;
  // Builds the stack for Links; none in a runner without it (SetUpNetbootDevices
  // then refuses --nic tap:/wire with a message).
  NetbootLinkStack LinkStack = nullptr;
  std::string PxeFile;
  std::vector<std::string> Disks;
  std::vector<NetbootBootOption> BootOptions;
  bool HasSerialNo = false;
  std::string SerialNo;
};

// When Argv[I] is one of the options above: true, with I moved to its
// value (the caller's loop moves past it). Error tells what is wrong with
// a missing or malformed value (still true: the option was ours).
bool ParseNetbootOption(int Argc, char **Argv, int &I, NetbootSettings &Settings, std::string &Error);
// The usage lines of the options.
const char *NetbootOptionsUsage();

struct NetbootDevices {
  std::unique_ptr<NetbootController> Nic;
  std::vector<DiskImageInfo> Disks;
};

// Creates the devices and variables in P. False with Error when a file
// cannot be read or a device path text is not one.
bool SetUpNetbootDevices(Platform &P, const NetbootSettings &Settings, NetbootDevices &Devices, std::string &Error);
// "nic <path>", "disk <path>", "partition <path>" lines.
std::vector<std::string> ListNetbootDevices(const NetbootDevices &Devices);

// The text form of a device path (as the firmware writes it).
std::string DevicePathText(const std::vector<uint8_t> &Path);

}  // namespace host

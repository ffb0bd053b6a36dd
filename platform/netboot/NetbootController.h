// A network boot controller of the host platform: a handle with a device
// path (PciRoot/Pci/MAC by default) carrying
//   - the DHCPv4 service binding, whose children hand out a configured
//     lease (a stand-in: no frames are exchanged),
//   - the MTFTPv4 service binding, whose children speak TFTP (RFC 1350,
//     with the tsize, blksize and timeout options of RFC 2347-2349) to a
//     real server over host UDP sockets,
//   - optionally EFI_LOAD_FILE_PROTOCOL with EFI_PXE_BASE_CODE_PROTOCOL,
//     serving one file.
// Destroy the controller before its platform. Host C++.
//
//   host::NetbootControllerOptions O;
//   O.TftpPort = 6969;                       // a test server on loopback
//   auto Nic = host::NetbootController::Create(P, O);
//   path: Nic->DevicePathBytes() + IPv4(127.0.0.1,UDP,Static,127.0.0.1) + \file
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/uefi/UefiTables.h"
#include "platform/core/Platform.h"

namespace host {

struct NetbootControllerOptions {
  std::vector<uint8_t> DevicePath;  // empty: PciRoot(0x0)/Pci(N,0x0)/MAC(...)
  std::array<uint8_t, 6> Mac = {0x02, 0x00, 0x00, 0x00, 0x4E, 0x01};
  // The DHCP lease; DhcpAnswers false: Start times out.
  bool DhcpAnswers = true;
  std::array<uint8_t, 4> ClientAddress = {10, 0, 2, 15};
  std::array<uint8_t, 4> SubnetMask = {255, 255, 255, 0};
  std::array<uint8_t, 4> RouterAddress = {10, 0, 2, 2};
  std::array<uint8_t, 4> ServerAddress = {10, 0, 2, 2};
  // The TFTP server's port when the caller names none (69 is the
  // protocol's; tests on loopback give their server's).
  uint16_t TftpPort = 69;
  // PXE: load file and base code, serving PxeFile.
  bool Pxe = false;
  std::vector<uint8_t> PxeFile;
};

struct TftpErrorRecord {
  uint16_t Code = 0;
  std::string Message;
};

class NetbootController {
 public:
  static std::unique_ptr<NetbootController> Create(Platform &P, const NetbootControllerOptions &Options = {});
  // The MTFTPv4 service binding (and PXE when asked) added to an existing
  // controller, such as a network controller whose DHCPv4 service comes
  // from the DHCPv4 driver over its Managed Network; the DHCP options of
  // Options are then unused.
  static std::unique_ptr<NetbootController> Attach(Platform &P, EFI_HANDLE Controller, const NetbootControllerOptions &Options = {});
  ~NetbootController();
  NetbootController(const NetbootController &) = delete;
  NetbootController &operator=(const NetbootController &) = delete;

  EFI_HANDLE Handle() const { return ControllerHandle; }
  const std::vector<uint8_t> &DevicePathBytes() const { return PathBytes; }
  NetbootControllerOptions &Options() { return Opts; }

  // PXE: as if another user had started the base code (LoadFile answers
  // EFI_ALREADY_STARTED until Stop); Sticky keeps it so after Stop.
  void StartPxeElsewhere(bool Sticky = false);
  unsigned PxeStops() const { return PxeStopCount; }

  // What the children saw, for tests.
  unsigned DhcpStarts() const { return DhcpStartCount; }
  unsigned DhcpStops() const { return DhcpStopCount; }
  std::vector<uint8_t> LastDhcpOptions() const { return DhcpOptionBytes; }  // the options of the last Configure, concatenated
  size_t LiveChildren() const;
  std::vector<uint8_t> LastMtftpConfig() const { return MtftpConfigBytes; }  // EFI_MTFTP4_CONFIG_DATA bytes
  TftpErrorRecord LastTftpError() const { return LastError; }
  unsigned PacketsChecked() const { return CheckedPackets; }

  struct Impl;

 private:
  NetbootController(Platform &P, const NetbootControllerOptions &Options);
  bool InstallPxe();
  friend struct Impl;
  Platform &P;
  NetbootControllerOptions Opts;
  std::unique_ptr<Impl> I;
  std::vector<uint8_t> PathBytes;
  EFI_HANDLE ControllerHandle = nullptr;
  bool Attached = false;  // on a handle of another device: no path or DHCPv4 of its own
  unsigned PxeStopCount = 0;
  unsigned DhcpStartCount = 0;
  unsigned DhcpStopCount = 0;
  unsigned CheckedPackets = 0;
  std::vector<uint8_t> DhcpOptionBytes;
  std::vector<uint8_t> MtftpConfigBytes;
  TftpErrorRecord LastError;
};

}  // namespace host

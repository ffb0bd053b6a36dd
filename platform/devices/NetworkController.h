// A network controller of the host platform: a handle with a device path
// (PciRoot/Pci or a vendor node, then a MAC node, optionally a VLAN node)
// and EFI_SIMPLE_NETWORK_PROTOCOL over a link backend (a port of a
// VirtualWire, a TAP device, a packet socket). The Simple Network members
// keep their UEFI semantics (states, receive filters, station address,
// statistics, recycled transmit buffers, WaitForPacket); frames arrive from
// the port as virtual time advances (the controller polls its port every
// PollIntervalMs) and whenever Receive or GetStatus is called.
//
//   host::VirtualWire Wire(P);
//   auto Nic = host::NetworkController::Create(P, Wire.NewPort(), host::Mac("02:00:00:00:00:01"));
//   P.BootServices()->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE);
//   Nic->SetMediaPresent(false);  // cable pulled
//
// Creating a controller also makes sure the platform offers the host
// check protocol (platform/drivers/HostCheck.h), so that the link drivers'
// misuse reports reach Platform::Violations(). Destroy controllers before
// the platform: the destructor disconnects the drivers and uninstalls the
// protocols. Host C++.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "lib/uefi/Protocol/SimpleNetwork.h"
#include "platform/core/Platform.h"
#include "platform/devices/Ethernet.h"
#include "platform/devices/LinkPort.h"

namespace host {

struct NetworkControllerOptions {
  enum class ParentNode { Pci, Vendor };
  ParentNode Parent = ParentNode::Pci;
  int PciDevice = -1;  // -1: a number of its own per controller
  uint8_t PciFunction = 0;
  EFI_GUID VendorGuid = {0x3C1F4D7A, 0x58E2, 0x4B9B, {0x8D, 0x0E, 0x61, 0x2A, 0x77, 0x93, 0xB4, 0x05}};
  std::optional<uint16_t> VlanId;
  uint32_t MaxPacketSize = 1500;
  // ReceiveFilters answers EFI_UNSUPPORTED (as some firmware does) and the
  // controller then receives every frame, as if promiscuous.
  bool ReceiveFiltersUnsupported = false;
  bool MacAddressChangeable = true;
  bool MultipleTxSupported = true;
  bool MediaPresentSupported = true;
  bool MediaPresent = true;
  uint32_t MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  size_t ReceiveQueueLimit = 256;   // frames; more are dropped
  size_t TransmitQueueLimit = 64;   // unrecycled buffers before EFI_NOT_READY
  uint64_t PollIntervalMs = 1;      // 0: no poll timer
};

class NetworkController {
 public:
  static std::unique_ptr<NetworkController> Create(Platform &P, std::shared_ptr<LinkPort> Port, const MacAddress &Mac,
                                                   const NetworkControllerOptions &Options = {});
  ~NetworkController();
  NetworkController(const NetworkController &) = delete;
  NetworkController &operator=(const NetworkController &) = delete;

  EFI_HANDLE Handle() const { return ControllerHandle; }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp();
  EFI_SIMPLE_NETWORK_MODE &Mode() { return SnpMode; }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(PathBytes.data()); }
  MacAddress CurrentMac() const;
  LinkPort &Port() { return *Link; }

  // ConnectController / DisconnectController on the controller handle.
  EFI_STATUS Connect(bool Recursive = true);
  EFI_STATUS Disconnect();

  // Test switches.
  void SetMediaPresent(bool Present) { SnpMode.MediaPresent = Present ? TRUE : FALSE; }
  void SetReceiveFiltersUnsupported(bool On) { Options.ReceiveFiltersUnsupported = On; }
  // Transmit keeps recycled buffers back until released (a busy device).
  void HoldTransmitRecycle(bool Hold) { HoldRecycle = Hold; }

  // Counters for tests.
  uint64_t FramesSent() const { return Stats.TxGoodFrames; }
  uint64_t FramesReceived() const { return Stats.RxGoodFrames; }
  uint64_t FramesDropped() const { return Stats.RxDroppedFrames + Stats.TxDroppedFrames; }
  size_t ReceiveQueueDepth() const { return RxQueue.size(); }
  size_t UnrecycledTransmits() const { return TxRecycle.size(); }

  struct Interface;  // the installed protocol and its way back here

 private:
  NetworkController(Platform &P, std::shared_ptr<LinkPort> Port, const MacAddress &Mac, const NetworkControllerOptions &Options);
  void BuildDevicePath(const MacAddress &Mac);
  void OnFrame(const uint8_t *Data, size_t Length);
  bool Accepts(const uint8_t *Destination) const;
  void PollPort();

  // Member implementations (called through Interface).
  friend struct SnpMembers;

  Platform &P;
  std::shared_ptr<LinkPort> Link;
  NetworkControllerOptions Options;
  std::unique_ptr<Interface> Iface;
  EFI_SIMPLE_NETWORK_MODE SnpMode{};
  EFI_NETWORK_STATISTICS Stats{};
  std::vector<uint8_t> PathBytes;
  EFI_HANDLE ControllerHandle = nullptr;
  EFI_EVENT PollTimer = nullptr;
  std::deque<std::vector<uint8_t>> RxQueue;
  std::deque<VOID *> TxRecycle;
  bool HoldRecycle = false;
  bool Polling = false;
};

// Installs the host check protocol on the platform if it is not there yet;
// its reports go to Platform::RecordViolation.
void EnsureHostCheck(Platform &P);

}  // namespace host

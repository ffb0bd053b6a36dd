// Link backends on real Linux interfaces: a TAP device (/dev/net/tun,
// IFF_TAP | IFF_NO_PI) and a packet socket (AF_PACKET) bound to a host
// interface. Both are non-blocking and are read when polled (the
// controller's poll timer, its Receive and GetStatus), so no thread runs
// beside the platform. Both need root (CAP_NET_ADMIN / CAP_NET_RAW).
//
//   std::string Error;
//   auto Tap = host::TapLink::Open("qtap0", &Error);   // nullptr + Error when it cannot
//   auto Nic = host::NetworkController::Create(P, Tap, Mac);
//   // then e.g. "ip link set qtap0 netns NS" and configure the Linux side.
//
// Host C++.
#pragma once
#include <memory>
#include <string>

#include "platform/devices/LinkPort.h"
#include "platform/devices/Pcap.h"

namespace host {

class FdLink : public LinkPort {
 public:
  ~FdLink() override;
  void SetReceiver(Receiver R) override { Rx = std::move(R); }
  bool Send(const uint8_t *Frame, size_t Length) override;
  void Poll() override;
  std::string Describe() const override { return Kind + " " + Name; }
  const std::string &InterfaceName() const { return Name; }
  // Captures the frames sent and received here (wall-clock stamps).
  bool StartCapture(const std::string &Path) { return Capture.Open(Path); }
  void StopCapture() { Capture.Close(); }
  bool CaptureFailed() const { return Capture.Failed(); }
  uint64_t FramesSent() const { return Sent; }
  uint64_t FramesReceived() const { return Received; }

 protected:
  FdLink(int Fd, std::string Kind, std::string Name) : Fd(Fd), Kind(std::move(Kind)), Name(std::move(Name)) {}
  // Reads one frame; returns its length, 0 when none is waiting.
  virtual size_t ReadOne(uint8_t *Buffer, size_t Size) = 0;
  int Fd;

 private:
  std::string Kind;
  std::string Name;
  Receiver Rx;
  PcapWriter Capture;
  uint64_t Sent = 0;
  uint64_t Received = 0;
};

class TapLink : public FdLink {
 public:
  // Attaches to (or creates) the TAP device Name ("" lets the kernel pick
  // a name, see InterfaceName()). Null with the reason in *Error when the
  // machine cannot provide one.
  static std::shared_ptr<TapLink> Open(const std::string &Name, std::string *Error = nullptr);

 private:
  using FdLink::FdLink;
  size_t ReadOne(uint8_t *Buffer, size_t Size) override;
};

class PacketSocketLink : public FdLink {
 public:
  // Binds a raw packet socket to the host interface Interface and puts it
  // in promiscuous mode (the controller's MAC is not the interface's).
  static std::shared_ptr<PacketSocketLink> Open(const std::string &Interface, std::string *Error = nullptr);

 private:
  using FdLink::FdLink;
  size_t ReadOne(uint8_t *Buffer, size_t Size) override;
};

}  // namespace host

// A link backend as a network controller sees it: one port on some medium
// (the in-process virtual wire, a Linux TAP device, a packet socket). Frames
// are whole Ethernet frames without the FCS. Host C++.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace host {

class LinkPort {
 public:
  // Called for every frame that arrives on the port (whatever its
  // destination: the controller does the address filtering).
  using Receiver = std::function<void(const uint8_t *Frame, size_t Length)>;

  virtual ~LinkPort() = default;
  virtual void SetReceiver(Receiver R) = 0;
  // Puts a frame on the medium; false when the medium refused it.
  virtual bool Send(const uint8_t *Frame, size_t Length) = 0;
  // Moves frames that have arrived into the receiver. Called from the
  // controller's poll timer and from its Receive and GetStatus.
  virtual void Poll() {}
  // Human-readable name ("wire port 2", "tap q0", "packet eth1").
  virtual std::string Describe() const = 0;
};

}  // namespace host

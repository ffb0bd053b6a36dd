// An in-process Ethernet segment (a hub) joining any number of network
// controllers and scripted peers. Deterministic: frames travel in the order
// they were sent and arrive when the platform's virtual time reaches their
// delivery time (at once when there is no delay: a frame sent with no delay
// reaches every other port before Send returns, unless a delivery is
// already running, in which case it follows in order). Loss, duplication,
// reordering, delay and corruption are applied on demand, either to the
// next frames matching a predicate or at random rates from a seeded
// generator. Every frame put on the wire can be captured to a pcap file.
//
//   host::VirtualWire Wire(P);
//   auto Nic = host::NetworkController::Create(P, Wire.NewPort("nic0"), Mac, {});
//   host::ScriptedPeer Peer(Wire, host::Mac("02:00:00:00:00:99"), host::Ip("10.0.0.9"));
//   Wire.StartCapture("/tmp/link.pcap");
//   Wire.DropNext(1, host::VirtualWire::EtherType(0x0806));  // lose the next ARP frame
//
// Host C++. The wire must be destroyed before the platform; ports may
// outlive it (they then drop what they are given).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Platform.h"
#include "platform/devices/Ethernet.h"
#include "platform/devices/LinkPort.h"

namespace host {

class VirtualWire {
 public:
  explicit VirtualWire(Platform &P, uint64_t Seed = 1);
  ~VirtualWire();
  VirtualWire(const VirtualWire &) = delete;
  VirtualWire &operator=(const VirtualWire &) = delete;

  // A new port on the wire; give it to NetworkController::Create.
  std::shared_ptr<LinkPort> NewPort(const std::string &Name = "");

  // ---- Impairments ----
  // Random impairments applied to every frame (rates from 0 to 1).
  struct Impairments {
    double LossRate = 0;
    double DuplicateRate = 0;
    double ReorderRate = 0;
    double CorruptRate = 0;
    uint64_t DelayMs = 0;   // added to every frame
    uint64_t JitterMs = 0;  // plus 0..JitterMs, drawn per frame
  };
  void SetImpairments(const Impairments &I);

  // Selects frames for the one-shot impairments below (empty: every frame).
  using FrameMatch = std::function<bool(const Frame &)>;
  static FrameMatch EtherType(uint16_t Type);
  static FrameMatch From(const MacAddress &Source);

  // The next Count frames that match are lost / sent twice / corrupted
  // (one byte flipped at Offset, or at a drawn offset past the Ethernet
  // header when Offset is negative) / held back and delivered after the
  // frame that follows them (or after 100 ms if none follows) / delayed.
  void DropNext(unsigned Count = 1, FrameMatch Match = {});
  void DuplicateNext(unsigned Count = 1, FrameMatch Match = {});
  void CorruptNext(unsigned Count = 1, FrameMatch Match = {}, int Offset = -1);
  void ReorderNext(unsigned Count = 1, FrameMatch Match = {});
  void DelayNext(unsigned Count, uint64_t Milliseconds, FrameMatch Match = {});
  void ClearImpairments();

  // ---- Capture ----
  // Writes every frame put on the wire (as sent, before impairments) to a
  // classic pcap file stamped with the platform clock (ClockMicroseconds:
  // GetTime's time, moving with virtual time). False when the file
  // cannot be created.
  bool StartCapture(const std::string &Path);
  void StopCapture();
  // True once a frame could not be written to the capture (it stopped then).
  bool CaptureFailed() const;

  // ---- Observation ----
  // Delivers every frame that is due; the wire's timer does this by
  // itself as virtual time advances.
  void Pump();
  // Frames put on the wire so far (as sent), oldest first.
  const std::vector<Frame> &Sent() const;
  void ClearSent();
  // Frames scheduled but not yet delivered (including one held back).
  size_t InFlight() const;
  uint64_t FramesDelivered() const;
  uint64_t FramesDropped() const;

  struct Core;

 private:
  std::shared_ptr<Core> C;
};

}  // namespace host

// A small in-process host on a virtual wire: it has a MAC and an IPv4
// address, answers ARP requests for its address, learns the senders of ARP
// frames, sends any frame a test builds and records every frame addressed
// to it (its unicast address, broadcast, or multicast; every frame when
// promiscuous). Host C++.
//
//   host::ScriptedPeer Peer(Wire, host::Mac("02:00:00:00:00:09"), host::Ip("10.0.0.9"));
//   Peer.SendArpRequest(host::Ip("10.0.0.2"));
//   P.Advance(10);
//   auto Mac = Peer.Learned(host::Ip("10.0.0.2"));
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/devices/Ethernet.h"
#include "platform/devices/VirtualWire.h"

namespace host {

class ScriptedPeer {
 public:
  ScriptedPeer(VirtualWire &Wire, const MacAddress &Mac, const Ipv4Address &Ip);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer &) = delete;
  ScriptedPeer &operator=(const ScriptedPeer &) = delete;

  const MacAddress &Mac() const { return OwnMac; }
  const Ipv4Address &Ip() const { return OwnIp; }

  // Puts a frame on the wire as it stands.
  void Send(const Frame &F);
  // Builds and sends a frame from this peer's MAC.
  void SendEthernet(const MacAddress &Destination, uint16_t EtherType, const std::vector<uint8_t> &Payload);
  // A broadcast ARP request for Target from this peer's addresses.
  void SendArpRequest(const Ipv4Address &Target);
  // An ARP reply telling Destination that Ip is at Mac (both default to
  // this peer's own), sent to DestinationMac.
  void SendArpReply(const MacAddress &DestinationMac, const Ipv4Address &DestinationIp);

  // Answer ARP requests for the peer's address (on by default).
  void SetAnswerArp(bool On) { AnswerArp = On; }
  // Record frames whatever their destination.
  void SetPromiscuous(bool On) { Promiscuous = On; }
  // A handler that sees every recorded frame first; returning true stops
  // the peer's own handling (the frame is still recorded).
  using Handler = std::function<bool(ScriptedPeer &Self, const Frame &F)>;
  void SetHandler(Handler H) { OnFrame = std::move(H); }

  // Frames received so far, oldest first.
  const std::vector<Frame> &Received() const { return Inbox; }
  std::vector<Frame> TakeReceived();
  // Received frames of one EtherType.
  std::vector<Frame> ReceivedOfType(uint16_t EtherType) const;
  // ARP requests answered so far.
  unsigned ArpRepliesSent() const { return RepliesSent; }
  // Addresses learnt from ARP frames seen.
  std::optional<MacAddress> Learned(const Ipv4Address &Address) const;

 private:
  void OnWireFrame(const uint8_t *Data, size_t Length);

  std::shared_ptr<LinkPort> Port;
  MacAddress OwnMac;
  Ipv4Address OwnIp;
  bool AnswerArp = true;
  bool Promiscuous = false;
  Handler OnFrame;
  std::vector<Frame> Inbox;
  std::map<Ipv4Address, MacAddress> Neighbours;
  unsigned RepliesSent = 0;
};

}  // namespace host

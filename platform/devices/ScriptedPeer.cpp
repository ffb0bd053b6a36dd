/*
 * Plays one host on a virtual wire. Outgoing frames leave through its port; incoming ones take a
 * single path that parses them, filters by destination, records them in the inbox, offers them to
 * the installed handler and only then does the ARP learning and answering. Only that path fills
 * the inbox and the neighbour table, which the query methods read.
 */
#include "platform/devices/ScriptedPeer.h"

#include <algorithm>

namespace host {

ScriptedPeer::ScriptedPeer(VirtualWire &Wire, const MacAddress &Mac, const Ipv4Address &Ip)
    : Port(Wire.NewPort("peer " + ToString(Ip))), OwnMac(Mac), OwnIp(Ip) {
  Port->SetReceiver([this](const uint8_t *Data, size_t Length) { OnWireFrame(Data, Length); });
}

// The port is shared and may outlive the peer, so the callback holding this has to be removed
// first.
ScriptedPeer::~ScriptedPeer() { Port->SetReceiver(nullptr); }

void ScriptedPeer::Send(const Frame &F) { Port->Send(F.data(), F.size()); }

void ScriptedPeer::SendEthernet(const MacAddress &Destination, uint16_t EtherType, const std::vector<uint8_t> &Payload) {
  Send(BuildEthernet(Destination, OwnMac, EtherType, Payload));
}

void ScriptedPeer::SendArpRequest(const Ipv4Address &Target) {
  ArpView A;
  A.Operation = kArpRequest;
  A.SenderMac = OwnMac;
  A.SenderIp = OwnIp;
  A.TargetIp = Target;
  Send(BuildArpFrame(A));
}

void ScriptedPeer::SendArpReply(const MacAddress &DestinationMac, const Ipv4Address &DestinationIp) {
  ArpView A;
  A.Operation = kArpReply;
  A.SenderMac = OwnMac;
  A.SenderIp = OwnIp;
  A.TargetMac = DestinationMac;
  A.TargetIp = DestinationIp;
  Send(BuildArpFrame(A));
}

std::vector<Frame> ScriptedPeer::TakeReceived() {
  std::vector<Frame> All;
  All.swap(Inbox);
  return All;
}

std::vector<Frame> ScriptedPeer::ReceivedOfType(uint16_t EtherType) const {
  std::vector<Frame> Of;
  for (const auto &F : Inbox) {
    // The type is big-endian at bytes 12 and 13: 0x08, 0x06 compares as 0x0806. The size test must
    // come first, as handlers and tests see raw frames.
    if (F.size() >= kEthernetHeaderSize && ((F[12] << 8) | F[13]) == EtherType) {
      Of.push_back(F);
    }
  }
  return Of;
}

std::optional<MacAddress> ScriptedPeer::Learned(const Ipv4Address &Address) const {
  auto It = Neighbours.find(Address);
  if (It == Neighbours.end()) {
    return std::nullopt;
  }
  return It->second;
}

void ScriptedPeer::OnWireFrame(const uint8_t *Data, size_t Length) {
  Frame F(Data, Data + Length);
  auto Eth = ParseEthernet(F);
  if (!Eth) {
    return;
  }
  if (!Promiscuous && Eth->Destination != OwnMac && !IsMulticast(Eth->Destination)) {
    return;
  }
  Inbox.push_back(F);
  if (OnFrame && OnFrame(*this, F)) {
    return;
  }
  auto Arp = ParseArp(F);
  if (!Arp || Arp->HardwareType != 1 || Arp->ProtocolType != kEtherTypeIpv4) {
    return;
  }
  if (Arp->SenderIp != Ipv4Address{0, 0, 0, 0} && !IsMulticast(Arp->SenderMac)) {
    Neighbours[Arp->SenderIp] = Arp->SenderMac;
  }
  if (AnswerArp && Arp->Operation == kArpRequest && Arp->TargetIp == OwnIp) {
    RepliesSent++;
    SendArpReply(Arp->SenderMac, Arp->SenderIp);
  }
}

}  // namespace host

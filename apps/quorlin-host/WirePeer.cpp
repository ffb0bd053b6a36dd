// The demo peer: raw IPv4 over the scripted host, with its own small
// reassembly of fragmented answers (the driver fragments the reply to a
// large echo request just as it fragments anything over the MTU).
#include "apps/quorlin-host/WirePeer.h"

#include <algorithm>
#include <cstdio>

namespace qhost {

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoUdp = 17;
constexpr size_t kIpHeader = 20;
constexpr size_t kMtu = 1500;
constexpr uint64_t kSendIntervalMs = 100;
constexpr uint64_t kArpRetryMs = 1000;
constexpr unsigned kSmallPing = 56;
constexpr uint16_t kPeerUdpPort = 40007;
// Reassembly keeps at most this many datagrams and this many bytes each.
constexpr size_t kMaxPending = 16;
constexpr size_t kMaxDatagram = 65535;

uint16_t Read16(const uint8_t *P) { return uint16_t((P[0] << 8) | P[1]); }
void Put16(std::vector<uint8_t> &V, size_t At, uint16_t X) {
  V[At] = uint8_t(X >> 8);
  V[At + 1] = uint8_t(X);
}
uint32_t Host32(const host::Ipv4Address &A) {
  return (uint32_t(A[0]) << 24) | (uint32_t(A[1]) << 16) | (uint32_t(A[2]) << 8) | A[3];
}
// Adds both addresses, the protocol and the length as 16-bit words. The result is not folded:
// Checksum takes it as Start and folds it there.
uint32_t PseudoSum(const host::Ipv4Address &S, const host::Ipv4Address &D, uint8_t Protocol, size_t Length) {
  uint32_t Sum = 0;
  Sum += Read16(&S[0]) + Read16(&S[2]) + Read16(&D[0]) + Read16(&D[2]);
  Sum += Protocol + uint32_t(Length);
  return Sum;
}

}  // namespace

// Sums big-endian 16-bit words, with an odd last byte taken as the high half of a word: 45 00 03
// gives 0x4500 + 0x0300 = 0x4800. Senders store the inverted sum, so a block that includes its
// correct checksum sums to 0xFFFF, which is what the receive checks look for.
uint16_t Checksum(const uint8_t *Data, size_t Length, uint32_t Start) {
  uint64_t Sum = Start;
  for (size_t I = 0; I + 1 < Length; I += 2) {
    Sum += Read16(Data + I);
  }
  if ((Length & 1) != 0) {
    Sum += uint32_t(Data[Length - 1]) << 8;
  }
  while ((Sum >> 16) != 0) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(Sum);
}

WirePeer::WirePeer(host::VirtualWire &Wire, const WirePeerOptions &O, Printer P)
    : Host(Wire, O.Mac, O.Address), Options(O), Print(std::move(P)) {
  Host.SetHandler([this](host::ScriptedPeer &, const host::Frame &F) { return OnFrame(F); });
  UdpData.resize(Options.UdpBytes);
  for (size_t I = 0; I < UdpData.size(); I++) {
    // A fixed pattern, 3, 10, 17 and so on modulo 256, which OnDatagram compares with the echoed
    // bytes.
    UdpData[I] = uint8_t(I * 7 + 3);
  }
}

void WirePeer::Begin(const host::Ipv4Address &T, uint64_t NowMs) {
  if (Target) {
    return;
  }
  Target = T;
  NextArpMs = NowMs;
}

// With Pings = 3 and BigBytes = 3000, sequences 1 and 2 carry 56 bytes and 3 carries 3000.
// SendPing and the reply check both ask here, so they agree on the size.
unsigned WirePeer::PingSize(unsigned Sequence) const {
  // The big one goes last, so the small ones show the plain path first.
  return Options.BigBytes != 0 && Sequence == Options.Pings ? Options.BigBytes : kSmallPing;
}

// Sends at most one thing per call: ARP requests a second apart until the target's MAC is known,
// then the pings at least 100 ms apart, then the UDP datagram. It does not wait for replies
// between sends; they are counted in OnDatagram as they come.
void WirePeer::Step(uint64_t NowMs) {
  if (!Target) {
    return;
  }
  if (!TargetMac) {
    TargetMac = Host.Learned(*Target);
  }
  if (!TargetMac) {
    if (NowMs >= NextArpMs) {
      Host.SendArpRequest(*Target);
      NextArpMs = NowMs + kArpRetryMs;
    }
    return;
  }
  if (NowMs < NextSendMs) {
    return;
  }
  if (NextPing <= Options.Pings) {
    SendPing(NextPing++);
    NextSendMs = NowMs + kSendIntervalMs;
  } else if (Options.UdpPort != 0 && !UdpSent) {
    SendUdp();
    UdpSent = true;
  }
}

bool WirePeer::Succeeded() const {
  return Target && Bad == 0 && Replies == Options.Pings && (Options.UdpPort == 0 || UdpOk);
}

std::string WirePeer::Missing() const {
  // The checks follow the order of the script, so the text names the first stage that got stuck.
  if (!Target) {
    return "the driver never had an address";
  }
  if (!TargetMac) {
    return "no ARP answer from " + host::ToString(*Target);
  }
  std::string Text = std::to_string(Replies) + " of " + std::to_string(Options.Pings) + " ping replies";
  if (Options.UdpPort != 0) {
    Text += UdpOk ? ", udp echo ok" : ", no udp echo";
  }
  if (Bad != 0) {
    Text += ", " + std::to_string(Bad) + " bad answers";
  }
  return Text;
}

// Needs Target and TargetMac, which Step has set before it sends. The fragments of one payload
// share one Id: 3008 bytes (a 3000-byte ping with its ICMP header) go out as 1480, 1480 and 48
// bytes with offset fields 0, 185 and 370.
void WirePeer::SendIpv4(uint8_t Protocol, const std::vector<uint8_t> &Payload) {
  uint16_t Id = IpId++;
  // Fragments carry multiples of 8 bytes, except the last.
  const size_t PerFragment = ((kMtu - kIpHeader) / 8) * 8;
  size_t Offset = 0;
  do {
    size_t Take = std::min(PerFragment, Payload.size() - Offset);
    bool More = Offset + Take < Payload.size();
    std::vector<uint8_t> Packet(kIpHeader + Take);
    Packet[0] = 0x45;
    Put16(Packet, 2, uint16_t(kIpHeader + Take));
    Put16(Packet, 4, Id);
    Put16(Packet, 6, uint16_t((More ? 0x2000 : 0) | (Offset / 8)));
    Packet[8] = 64;
    Packet[9] = Protocol;
    std::copy(Options.Address.begin(), Options.Address.end(), Packet.begin() + 12);
    std::copy(Target->begin(), Target->end(), Packet.begin() + 16);
    // Computed after the other header fields, while the checksum field itself is still zero.
    Put16(Packet, 10, uint16_t(~Checksum(Packet.data(), kIpHeader)));
    std::copy(Payload.begin() + Offset, Payload.begin() + Offset + Take, Packet.begin() + kIpHeader);
    Host.SendEthernet(*TargetMac, host::kEtherTypeIpv4, Packet);
    Offset += Take;
  } while (Offset < Payload.size());
}

void WirePeer::SendPing(unsigned Sequence) {
  unsigned Size = PingSize(Sequence);
  std::vector<uint8_t> Icmp(8 + Size);
  Icmp[0] = 8;  // echo request
  Put16(Icmp, 4, Identifier);
  Put16(Icmp, 6, uint16_t(Sequence));
  for (unsigned I = 0; I < Size; I++) {
    Icmp[8 + I] = uint8_t(I + Sequence);
  }
  Put16(Icmp, 2, uint16_t(~Checksum(Icmp.data(), Icmp.size())));
  SendIpv4(kProtoIcmp, Icmp);
}

void WirePeer::SendUdp() {
  std::vector<uint8_t> Udp(8 + UdpData.size());
  Put16(Udp, 0, kPeerUdpPort);
  Put16(Udp, 2, Options.UdpPort);
  Put16(Udp, 4, uint16_t(Udp.size()));
  std::copy(UdpData.begin(), UdpData.end(), Udp.begin() + 8);
  uint16_t Sum = uint16_t(~Checksum(Udp.data(), Udp.size(), PseudoSum(Options.Address, *Target, kProtoUdp, Udp.size())));
  // In UDP a zero checksum means that none was computed, so a computed zero goes out as its
  // equivalent 0xFFFF.
  Put16(Udp, 6, Sum == 0 ? 0xFFFF : Sum);
  SendIpv4(kProtoUdp, Udp);
}

bool WirePeer::OnFrame(const host::Frame &F) {
  auto E = host::ParseEthernet(F);
  if (!E || E->EtherType != host::kEtherTypeIpv4 || !Target) {
    return false;
  }
  const std::vector<uint8_t> &P = E->Payload;
  if (P.size() < kIpHeader || (P[0] >> 4) != 4) {
    return false;
  }
  size_t HeaderLength = size_t(P[0] & 0x0F) * 4;
  size_t TotalLength = Read16(&P[2]);
  // The Ethernet payload may be longer than the datagram, since short frames are padded, so only a
  // TotalLength beyond it is refused. Data is later cut at TotalLength.
  if (HeaderLength < kIpHeader || TotalLength < HeaderLength || TotalLength > P.size() ||
      Checksum(P.data(), HeaderLength) != 0xFFFF) {
    return false;
  }
  host::Ipv4Address Source, Destination;
  std::copy(P.begin() + 12, P.begin() + 16, Source.begin());
  std::copy(P.begin() + 16, P.begin() + 20, Destination.begin());
  if (Destination != Options.Address) {
    return false;
  }
  uint16_t Flags = Read16(&P[6]);
  // The low 13 bits count units of 8 bytes: 185 means byte 1480.
  size_t Offset = size_t(Flags & 0x1FFF) * 8;
  bool More = (Flags & 0x2000) != 0;
  std::vector<uint8_t> Data(P.begin() + HeaderLength, P.begin() + TotalLength);
  if (Offset == 0 && !More) {
    OnDatagram(Source, P[9], Data);
    return true;
  }
  // A fragment: keep it until the datagram is whole.
  if (Offset + Data.size() > kMaxDatagram || (More && (Data.size() % 8) != 0)) {
    // A fragment with more to follow must hold a multiple of 8 bytes, or the next one could not
    // state its offset.
    Bad++;
    return true;
  }
  auto Key = std::make_pair(Host32(Source), Read16(&P[4]));
  // A full table gives up the entry with the lowest source and Id, but only when this fragment
  // would start a new entry.
  if (Pending.size() >= kMaxPending && Pending.find(Key) == Pending.end()) {
    Pending.erase(Pending.begin());
  }
  Reassembly &R = Pending[Key];
  R.Pieces[uint16_t(Offset / 8)] = std::move(Data);
  if (!More) {
    // Data has been moved from, so the size is read from the stored piece. Offset is above zero
    // here, so a Total of 0 can stand for "last fragment not seen".
    R.Total = Offset + R.Pieces[uint16_t(Offset / 8)].size();
  }
  if (R.Total == 0) {
    return true;
  }
  std::vector<uint8_t> Whole;
  for (auto &[Slot, Piece] : R.Pieces) {
    // Pieces come in offset order, so each must start where the bytes so far end. After 1480 bytes
    // slot 185 fits (185 * 8 = 1480), while slot 370 shows that a piece is still missing.
    if (size_t(Slot) * 8 != Whole.size()) {
      return true;  // a hole (or an overlap): not complete yet
    }
    Whole.insert(Whole.end(), Piece.begin(), Piece.end());
  }
  if (Whole.size() != R.Total) {
    return true;
  }
  uint8_t Protocol = P[9];
  Pending.erase(Key);
  OnDatagram(Source, Protocol, Whole);
  return true;
}

void WirePeer::OnDatagram(const host::Ipv4Address &Source, uint8_t Protocol, const std::vector<uint8_t> &D) {
  if (Source != *Target) {
    return;
  }
  char Line[128];
  if (Protocol == kProtoIcmp) {
    if (D.size() < 8 || D[0] != 0) {
      return;  // not an echo reply
    }
    unsigned Sequence = Read16(&D[6]);
    // A sequence below NextPing is one that has already been sent; the size and the data must also
    // match what SendPing built for it.
    bool Ok = Checksum(D.data(), D.size()) == 0xFFFF && Read16(&D[4]) == Identifier && Sequence >= 1 &&
              Sequence < NextPing && D.size() - 8 == PingSize(Sequence);
    for (size_t I = 8; Ok && I < D.size(); I++) {
      Ok = D[I] == uint8_t(I - 8 + Sequence);
    }
    if (!Ok) {
      Bad++;
      snprintf(Line, sizeof(Line), "peer bad ping reply from %s seq=%u", host::ToString(Source).c_str(), Sequence);
    } else {
      Replies++;
      snprintf(Line, sizeof(Line), "peer ping reply from %s bytes=%zu seq=%u", host::ToString(Source).c_str(),
               D.size() - 8, Sequence);
    }
    Print(Line);
  } else if (Protocol == kProtoUdp) {
    if (D.size() < 8 || Read16(&D[2]) != kPeerUdpPort) {
      return;
    }
    size_t Length = Read16(&D[4]);
    uint16_t Port = Read16(&D[0]);
    // The echo comes back with the ports swapped, so its source port must be the one SendUdp aimed
    // at. A zero checksum field is accepted as "not computed".
    bool Ok = Length == D.size() && Port == Options.UdpPort &&
              (Read16(&D[6]) == 0 ||
               Checksum(D.data(), D.size(), PseudoSum(Source, Options.Address, kProtoUdp, D.size())) == 0xFFFF) &&
              std::vector<uint8_t>(D.begin() + 8, D.end()) == UdpData;
    if (Ok) {
      UdpOk = true;
    } else {
      Bad++;
    }
    snprintf(Line, sizeof(Line), "peer udp echo from %s:%u bytes=%zu %s", host::ToString(Source).c_str(), Port,
             D.size() - 8, Ok ? "ok" : "WRONG");
    Print(Line);
  }
}

}  // namespace qhost

/*
 * Converts MAC and IPv4 addresses to and from text, and builds and parses Ethernet and ARP frames.
 * Both text parsers share ParseFields and differ only in separator, base and digit limit. ARP is
 * layered on Ethernet: ParseArp first runs ParseEthernet, and BuildArpFrame wraps BuildArpBody
 * with BuildEthernet. Multi-byte fields are put together byte by byte in network order, so the
 * host's byte order doesn't matter.
 */
#include "platform/devices/Ethernet.h"

#include <cstdio>
#include <stdexcept>

namespace host {

namespace {

// Count fields of 1..MaxDigits digits in Base, separated by Separator and
// nothing else (no blanks, signs or prefixes), each at most 255.
bool ParseFields(const std::string &Text, char Separator, size_t Count, int Base, size_t MaxDigits, uint8_t *Out) {
  size_t At = 0;
  for (size_t Field = 0; Field < Count; Field++) {
    if (Field != 0) {
      if (At >= Text.size() || Text[At] != Separator) return false;
      At++;
    }
    unsigned Value = 0;
    size_t Digits = 0;
    // Stops at MaxDigits, so a surplus digit is then met where a separator or the end is expected:
    // "1000.0.0.1" reads 100 and fails on the next 0.
    for (; At < Text.size() && Digits < MaxDigits; At++, Digits++) {
      char C = Text[At];
      // Letters give 10 to 15 and other characters 99, so the one test against Base ends the field
      // in decimal and in hex.
      int Digit = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : 99;
      if (Digit >= Base) break;
      Value = Value * unsigned(Base) + unsigned(Digit);
    }
    if (Digits == 0 || Value > 255) return false;
    Out[Field] = uint8_t(Value);
  }
  // Text left over after the last field makes the whole input invalid. Out may be partly written
  // by then, so callers must discard it on failure.
  return At == Text.size();
}

}  // namespace

std::optional<MacAddress> ParseMac(const std::string &Text) {
  MacAddress Mac{};
  if (!ParseFields(Text, ':', Mac.size(), 16, 2, Mac.data())) {
    return std::nullopt;
  }
  return Mac;
}

std::optional<Ipv4Address> ParseIpv4(const std::string &Text) {
  Ipv4Address Ip{};
  if (!ParseFields(Text, '.', Ip.size(), 10, 3, Ip.data())) {
    return std::nullopt;
  }
  return Ip;
}

MacAddress Mac(const std::string &Text) {
  auto Value = ParseMac(Text);
  if (!Value) {
    throw std::invalid_argument("bad MAC address text: " + Text);
  }
  return *Value;
}

Ipv4Address Ip(const std::string &Text) {
  auto Value = ParseIpv4(Text);
  if (!Value) {
    throw std::invalid_argument("bad IPv4 address text: " + Text);
  }
  return *Value;
}

std::string ToString(const MacAddress &Mac) {
  // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
  return Text;
}

std::string ToString(const Ipv4Address &Ip) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Ip[0], Ip[1], Ip[2], Ip[3]);
  return Text;
}

// Payload keeps any padding, so it can be longer than the packet inside: a 28-byte ARP body in a
// 60-byte frame comes back as 46 bytes.
std::optional<EthernetView> ParseEthernet(const Frame &F) {
  if (F.size() < kEthernetHeaderSize) {
    return std::nullopt;
  }
  EthernetView View;
  std::copy(F.begin(), F.begin() + 6, View.Destination.begin());
  std::copy(F.begin() + 6, F.begin() + 12, View.Source.begin());
  View.EtherType = uint16_t((F[12] << 8) | F[13]);
  View.Payload.assign(F.begin() + kEthernetHeaderSize, F.end());
  return View;
}

Frame BuildEthernet(const MacAddress &Destination, const MacAddress &Source, uint16_t EtherType,
                    const std::vector<uint8_t> &Payload, bool Pad) {
  Frame F;
  F.reserve(kEthernetHeaderSize + Payload.size());
  F.insert(F.end(), Destination.begin(), Destination.end());
  F.insert(F.end(), Source.begin(), Source.end());
  F.push_back(uint8_t(EtherType >> 8));
  F.push_back(uint8_t(EtherType));
  F.insert(F.end(), Payload.begin(), Payload.end());
  // A 28-byte ARP body makes a 42-byte frame, which gets 18 zero bytes here.
  if (Pad && F.size() < kEthernetMinFrame) {
    F.resize(kEthernetMinFrame, 0);
  }
  return F;
}

std::optional<ArpView> ParseArp(const Frame &F) {
  auto Eth = ParseEthernet(F);
  if (!Eth || Eth->EtherType != kEtherTypeArp || Eth->Payload.size() < kArpPacketSize) {
    return std::nullopt;
  }
  const auto &P = Eth->Payload;
  ArpView A;
  A.HardwareType = uint16_t((P[0] << 8) | P[1]);
  A.ProtocolType = uint16_t((P[2] << 8) | P[3]);
  A.HardwareLength = P[4];
  A.ProtocolLength = P[5];
  A.Operation = uint16_t((P[6] << 8) | P[7]);
  // The fixed offsets below hold only for 6-byte and 4-byte addresses. HardwareType and
  // ProtocolType are handed on as received.
  if (A.HardwareLength != 6 || A.ProtocolLength != 4) {
    return std::nullopt;
  }
  std::copy(P.begin() + 8, P.begin() + 14, A.SenderMac.begin());
  std::copy(P.begin() + 14, P.begin() + 18, A.SenderIp.begin());
  std::copy(P.begin() + 18, P.begin() + 24, A.TargetMac.begin());
  std::copy(P.begin() + 24, P.begin() + 28, A.TargetIp.begin());
  return A;
}

// Gives 28 bytes whatever the length fields in A say, as those are written out but don't steer the
// copying.
std::vector<uint8_t> BuildArpBody(const ArpView &A) {
  std::vector<uint8_t> P;
  P.push_back(uint8_t(A.HardwareType >> 8));
  P.push_back(uint8_t(A.HardwareType));
  P.push_back(uint8_t(A.ProtocolType >> 8));
  P.push_back(uint8_t(A.ProtocolType));
  P.push_back(A.HardwareLength);
  P.push_back(A.ProtocolLength);
  P.push_back(uint8_t(A.Operation >> 8));
  P.push_back(uint8_t(A.Operation));
  P.insert(P.end(), A.SenderMac.begin(), A.SenderMac.end());
  P.insert(P.end(), A.SenderIp.begin(), A.SenderIp.end());
  P.insert(P.end(), A.TargetMac.begin(), A.TargetMac.end());
  P.insert(P.end(), A.TargetIp.begin(), A.TargetIp.end());
  return P;
}

Frame BuildArpFrame(const ArpView &A) {
  // Any operation other than a request, even an unknown one, goes to TargetMac.
  MacAddress Destination = A.Operation == kArpRequest ? kBroadcastMac : A.TargetMac;
  return BuildEthernet(Destination, A.SenderMac, kEtherTypeArp, BuildArpBody(A));
}

}  // namespace host

/*
 * Answers DHCPv4 clients on a virtual wire and, separately, locates and starts the DHCPv4 driver
 * image. Frames handed over by the peer go to OnFrame, which parses a client message, records it
 * in Messages and passes it to Handle. Handle applies the fault settings, consults or changes
 * Leases and calls Reply, which builds the payload and sends it through Host. Leases alone says
 * who holds which address: an OFFER reserves nothing there, and only a granted REQUEST adds an
 * entry.
 */
#include "platform/devices/DhcpServer.h"

#include "platform/devices/Ipv4Packet.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

constexpr uint8_t kMagic[4] = {0x63, 0x82, 0x53, 0x63};

void PutBe32(uint8_t *P, uint32_t V) {
  P[0] = uint8_t(V >> 24);
  P[1] = uint8_t(V >> 16);
  P[2] = uint8_t(V >> 8);
  P[3] = uint8_t(V);
}

Ipv4Address AddressAt(const Ipv4Address &Start, unsigned Offset) {
  uint32_t V = (uint32_t(Start[0]) << 24 | uint32_t(Start[1]) << 16 | uint32_t(Start[2]) << 8 | Start[3]) + Offset;
  return {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)};
}

// The length is a single byte that leaves out the code and length bytes themselves, so Data must
// not exceed 255 bytes.
void AddOption(std::vector<uint8_t> &M, uint8_t Code, const std::vector<uint8_t> &Data) {
  M.push_back(Code);
  M.push_back(uint8_t(Data.size()));
  M.insert(M.end(), Data.begin(), Data.end());
}

std::vector<uint8_t> Be32Bytes(uint32_t V) { return {uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}; }

}  // namespace

std::string Dhcp4DriverImagePath() {
  const char *Dir = std::getenv("HOST_LINK_DRIVER_DIR");
  // A variable that is set but empty counts as unset; otherwise the path would point into the root
  // folder.
  if (Dir != nullptr && *Dir != '\0') {
    return std::string(Dir) + "/Dhcp4Dxe.so";
  }
  return HOST_DHCP4_IMAGE_PATH;
}

EFI_STATUS StartDhcp4Driver(Platform &P, EFI_HANDLE *Image) {
  EFI_HANDLE Loaded = P.LoadImageFile(Dhcp4DriverImagePath());
  if (Loaded == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = P.StartImage(Loaded);
  if (EFI_ERROR(Status)) {
    // The image is still loaded when its start fails, and the caller gets no handle to unload it
    // with.
    P.UnloadImage(Loaded);
    return Status;
  }
  if (Image != nullptr) {
    *Image = Loaded;
  }
  return EFI_SUCCESS;
}

DhcpServer::DhcpServer(VirtualWire &W, const DhcpServerConfig &Config)
    : Wire(W), Settings(Config), Host(W, Config.Mac, Config.Address) {
  // The handler keeps a pointer to this object, which is why the class must not be copied.
  Host.SetHandler([this](ScriptedPeer &, const Frame &F) { return OnFrame(F); });
}

std::vector<uint8_t> DhcpServer::ReceivedTypes() const {
  std::vector<uint8_t> Types;
  for (const auto &M : Messages) Types.push_back(M.Type);
  return Types;
}

std::optional<Ipv4Address> DhcpServer::LeaseOf(const MacAddress &Client) const {
  auto It = Leases.find(Client);
  if (It == Leases.end()) return std::nullopt;
  return It->second;
}

bool DhcpServer::InPool(const Ipv4Address &A) const {
  for (unsigned I = 0; I < Settings.PoolSize; I++)
    if (AddressAt(Settings.PoolStart, I) == A) return true;
  return false;
}

// A client with a lease is offered the same address again; others get the lowest pool address not
// leased. Nothing is stored, so two clients that both send DISCOVER before either sends REQUEST
// are offered the same address.
std::optional<Ipv4Address> DhcpServer::AddressFor(const MacAddress &Client) {
  auto It = Leases.find(Client);
  if (It != Leases.end()) return It->second;
  for (unsigned I = 0; I < Settings.PoolSize; I++) {
    Ipv4Address A = AddressAt(Settings.PoolStart, I);
    bool Taken = std::any_of(Leases.begin(), Leases.end(), [&](const auto &L) { return L.second == A; });
    if (!Taken) return A;
  }
  return std::nullopt;
}

// Client messages: IPv4/UDP to port 67 carrying a BOOTREQUEST. Anything
// else goes on to the peer's own handling (ARP).
bool DhcpServer::OnFrame(const Frame &F) {
  auto Eth = ParseEthernet(F);
  if (!Eth || Eth->EtherType != kEtherTypeIpv4) return false;
  const std::vector<uint8_t> &P = Eth->Payload;
  // Only unparsable or non-IPv4 frames return false; from here on each path returns true, also for
  // packets that are dropped.
  if (P.size() < 28 || (P[0] >> 4) != 4) return true;
  size_t Ihl = size_t(P[0] & 0x0F) * 4;
  size_t Total = Be16(&P[2]);
  // Total may be smaller than the payload because short Ethernet frames are padded; the UDP length
  // is then checked against Total, not against the padded size.
  if (Ihl < 20 || Total < Ihl + 8 || Total > P.size() || P[9] != 17) return true;
  const uint8_t *Udp = P.data() + Ihl;
  size_t UdpLength = Be16(Udp + 4);
  if (Be16(Udp + 2) != 67 || UdpLength < 8 || UdpLength > Total - Ihl) return true;
  DhcpClientMessage M;
  // Summing data together with its own checksum field folds to 0xFFFF when intact, and a UDP
  // checksum of 0 means none was sent. The result is only recorded: a message with a bad checksum
  // is still answered.
  bool IpOk = ChecksumFold(ChecksumSum(P.data(), Ihl)) == 0xFFFF;
  bool UdpOk = Be16(Udp + 6) == 0 || ChecksumFold(ChecksumSum(Udp, UdpLength, UdpPseudoSum(&P[12], &P[16], UdpLength))) == 0xFFFF;
  M.ChecksumsValid = IpOk && UdpOk;
  std::memcpy(M.SourceIp.data(), &P[12], 4);
  M.Broadcast = IsBroadcast(Eth->Destination);
  M.Message.assign(Udp + 8, Udp + UdpLength);
  const std::vector<uint8_t> &D = M.Message;
  if (D.size() < 240 || D[0] != 1 || std::memcmp(&D[236], kMagic, 4) != 0) return true;
  M.Xid = uint32_t(D[4]) << 24 | uint32_t(D[5]) << 16 | uint32_t(D[6]) << 8 | D[7];
  M.Seconds = Be16(&D[8]);
  std::memcpy(M.ClientIp.data(), &D[12], 4);
  std::memcpy(M.ClientMac.data(), &D[28], 6);
  for (size_t I = 240; I < D.size();) {
    uint8_t Code = D[I];
    if (Code == 0) {
      I++;
      continue;
    }
    // The tests run left to right, so the length byte is read only once it is known to exist. A
    // truncated option ends the scan, but the options before it and the message itself are kept.
    if (Code == 255 || I + 1 >= D.size() || I + 2 + D[I + 1] > D.size()) break;
    const uint8_t *V = &D[I + 2];
    uint8_t L = D[I + 1];
    if (Code == 53 && L == 1) M.Type = V[0];
    if (Code == 50 && L == 4) M.RequestedIp = Ipv4Address{V[0], V[1], V[2], V[3]};
    if (Code == 54 && L == 4) M.ServerId = Ipv4Address{V[0], V[1], V[2], V[3]};
    if (Code == 55) M.ParameterList.assign(V, V + L);
    I += 2 + L;
  }
  // Recorded before Handle decides, so silenced and dropped messages show up in Received() too.
  Messages.push_back(M);
  Handle(M);
  return true;
}

void DhcpServer::Handle(const DhcpClientMessage &M) {
  if (Silent) return;
  // Only messages of the chosen type use up the count; others are answered meanwhile.
  if (DropCount > 0 && (DropType == 0 || DropType == M.Type)) {
    DropCount--;
    return;
  }
  switch (M.Type) {
    case kDhcpDiscover: {
      auto A = AddressFor(M.ClientMac);
      if (A) Reply(M, kDhcpOffer, *A);
      break;
    }
    case kDhcpRequest: {
      if (M.ServerId && *M.ServerId != Settings.Address) {
        Leases.erase(M.ClientMac);  // the client took another server's offer
        break;
      }
      Ipv4Address Wanted = M.RequestedIp ? *M.RequestedIp : M.ClientIp;
      auto Bound = LeaseOf(M.ClientMac);
      bool Free = InPool(Wanted) && std::none_of(Leases.begin(), Leases.end(), [&](const auto &L) {
                    return L.second == Wanted && L.first != M.ClientMac;
                  });
      bool Grant = !RefuseAll && Free && (!Bound || *Bound == Wanted);
      if (Grant) {
        Leases[M.ClientMac] = Wanted;
        Reply(M, kDhcpAck, Wanted);
      } else {
        Reply(M, kDhcpNak, {0, 0, 0, 0});
      }
      break;
    }
    case kDhcpRelease:
    case kDhcpDecline:
      Leases.erase(M.ClientMac);
      break;
    default:
      break;
  }
}

void DhcpServer::Reply(const DhcpClientMessage &To, uint8_t Type, const Ipv4Address &Yours) {
  std::vector<uint8_t> D(240, 0);
  D[0] = 2;
  D[1] = 1;
  D[2] = 6;
  PutBe32(&D[4], To.Xid);
  std::memcpy(&D[12], To.ClientIp.data(), 4);
  if (Type != kDhcpNak) {
    std::memcpy(&D[16], Yours.data(), 4);
    if (Settings.NextServer) std::memcpy(&D[20], Settings.NextServer->data(), 4);
    // The field spans bytes 108 to 235; copying at most 127 bytes leaves the last one zero as
    // terminator.
    size_t N = std::min<size_t>(Settings.BootFileName.size(), 127);
    std::memcpy(&D[108], Settings.BootFileName.data(), N);
  }
  std::memcpy(&D[28], To.ClientMac.data(), 6);
  std::memcpy(&D[236], kMagic, 4);
  AddOption(D, 53, {Type});
  AddOption(D, 54, std::vector<uint8_t>(Settings.Address.begin(), Settings.Address.end()));
  if (Type != kDhcpNak) {
    AddOption(D, 51, Be32Bytes(Settings.LeaseTime));
    if (Settings.RenewalTime) AddOption(D, 58, Be32Bytes(*Settings.RenewalTime));
    if (Settings.RebindingTime) AddOption(D, 59, Be32Bytes(*Settings.RebindingTime));
    AddOption(D, 1, std::vector<uint8_t>(Settings.SubnetMask.begin(), Settings.SubnetMask.end()));
    if (Settings.Router) AddOption(D, 3, std::vector<uint8_t>(Settings.Router->begin(), Settings.Router->end()));
    if (!Settings.DnsServers.empty()) {
      std::vector<uint8_t> Dns;
      for (const auto &S : Settings.DnsServers) Dns.insert(Dns.end(), S.begin(), S.end());
      AddOption(D, 6, Dns);
    }
  }
  D.push_back(255);
  while (D.size() < 300) D.push_back(0);
  // Runs after the end option and padding, so the editor sees the full payload. The counters and
  // the addressing below follow Type, not what the editor wrote.
  if (Edit) Edit(D, Type);
  if (Type == kDhcpOffer) Offers++;
  if (Type == kDhcpAck) Acks++;
  if (Type == kDhcpNak) Naks++;

  // Renewals go back to the client's address; NAKs are broadcast; offers
  // and acknowledgements go to the client's MAC and offered address.
  bool Broadcast = Type == kDhcpNak;
  Ipv4Address DestinationIp = Broadcast ? Ipv4Address{255, 255, 255, 255}
                                        : (To.ClientIp != Ipv4Address{0, 0, 0, 0} ? To.ClientIp : Yours);
  MacAddress DestinationMac = Broadcast ? kBroadcastMac : To.ClientMac;
  std::vector<uint8_t> P = BuildUdpPacket(Settings.Address, DestinationIp, 67, 68, D, ++IpId);
  // Requested for one frame at a time, so it has to be repeated for each reply, ahead of the send.
  if (DelayMs != 0) Wire.DelayNext(1, DelayMs, VirtualWire::From(Settings.Mac));
  Host.SendEthernet(DestinationMac, kEtherTypeIpv4, P);
}

}  // namespace host

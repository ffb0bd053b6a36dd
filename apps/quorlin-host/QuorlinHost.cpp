// quorlin-host: the IPv4 driver image on the host platform, bound to one or
// more network controllers (TAP devices, host interfaces through packet
// sockets, or a virtual wire), with upper-layer services over its
// EFI_IP4_PROTOCOL children: a UDP echo and an ICMP echo client. The
// services are firmware code (services/); this file parses the options,
// runs the platform from the wall clock and prints what happens.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/quorlin-host/WirePeer.h"
#include "apps/quorlin-host/services/Ip4Services.h"
#include "lib/base/Globals.h"
#include "lib/print/PrintLib.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "network/ipv4/config/Ip4Config2Nv.h"
#include "platform/core/Platform.h"
#include "platform/hii/Hii.h"
#include "platform/devices/DhcpServer.h"
#include "platform/devices/Ethernet.h"
#include "platform/devices/HostLinks.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/VirtualWire.h"

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

std::string StatusText(EFI_STATUS Status) {
  char Buffer[64];
  PrintAscii(Buffer, sizeof(Buffer), "%r", Status);
  return Buffer;
}

std::string IpText(uint32_t Address) {
  char Buffer[20];
  snprintf(Buffer, sizeof(Buffer), "%u.%u.%u.%u", Address >> 24, (Address >> 16) & 0xFF, (Address >> 8) & 0xFF,
           Address & 0xFF);
  return Buffer;
}

std::optional<uint32_t> ParseIp(const std::string &Text) {
  unsigned A, B, C, D;
  char Tail;
  if (sscanf(Text.c_str(), "%u.%u.%u.%u%c", &A, &B, &C, &D, &Tail) != 4 || A > 255 || B > 255 || C > 255 ||
      D > 255) {
    return std::nullopt;
  }
  return (A << 24) | (B << 16) | (C << 8) | D;
}

std::optional<uint64_t> ParseNumber(const std::string &Text, uint64_t Max) {
  if (Text.empty() || Text.size() > 12) {
    return std::nullopt;
  }
  for (char C : Text) {
    if (C < '0' || C > '9') {
      return std::nullopt;
    }
  }
  uint64_t Value = std::stoull(Text);
  if (Value > Max) {
    return std::nullopt;
  }
  return Value;
}

// "head,key=value,key=value" -> head and the pairs.
struct OptionText {
  std::string Head;
  std::vector<std::pair<std::string, std::string>> Pairs;
};
OptionText Split(const std::string &Text) {
  OptionText S;
  size_t Start = 0;
  bool First = true;
  while (true) {
    size_t Comma = Text.find(',', Start);
    std::string Part = Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    if (First) {
      S.Head = Part;
      First = false;
    } else {
      size_t Eq = Part.find('=');
      S.Pairs.emplace_back(Part.substr(0, Eq), Eq == std::string::npos ? "" : Part.substr(Eq + 1));
    }
    if (Comma == std::string::npos) {
      break;
    }
    Start = Comma + 1;
  }
  return S;
}

struct NicOption {
  enum class Kind { Tap, Packet, Wire } Type;
  std::string Name;
  host::MacAddress Mac;
};

struct StationOption {
  size_t Nic;
  IP4_STATION Station;
};

struct PingOption {
  PING_OPTIONS Options;
};

// --static or --dhcp for one controller.
struct AddressOption {
  size_t Nic;
  bool Dhcp;
  uint32_t Address, SubnetMask;
  std::vector<uint32_t> Gateways;
  std::vector<uint32_t> Dns;
};

struct DhcpServerOption {
  uint32_t Address, SubnetMask;
  std::optional<uint32_t> Router;
  std::vector<uint32_t> Dns;
};

struct Options {
  std::vector<NicOption> Nics;
  std::vector<StationOption> Stations;
  std::vector<uint16_t> UdpEcho;
  std::optional<PingOption> Ping;
  std::vector<uint32_t> Groups;
  std::string Pcap;
  std::optional<uint64_t> ForSeconds;
  std::vector<AddressOption> Addresses;
  std::string Vars;
  bool Show = false;
  bool Form = false;
  std::vector<std::pair<std::string, std::string>> FormSets;
  bool FormSave = false;
  std::optional<DhcpServerOption> DhcpServer;
  std::optional<qhost::WirePeerOptions> Peer;
  // --dhcp or the demo's server need the DHCPv4 driver; otherwise it is
  // loaded when there (a stored DHCP policy then gets its lease).
  bool NeedDhcp() const {
    if (DhcpServer) {
      return true;
    }
    for (const AddressOption &A : Addresses) {
      if (A.Dhcp) {
        return true;
      }
    }
    return false;
  }
  // The demo mode runs on virtual time: everything is in this process.
  bool Virtual() const { return DhcpServer.has_value() || Peer.has_value(); }
};

uint32_t MaskOf(uint64_t Prefix) { return Prefix == 0 ? 0 : uint32_t(0xFFFFFFFFull << (32 - Prefix)); }

// "A" or "A+B+..." (addresses joined with '+').
std::optional<std::vector<uint32_t>> ParseIpList(const std::string &Text) {
  std::vector<uint32_t> List;
  size_t Start = 0;
  while (true) {
    size_t Plus = Text.find('+', Start);
    auto Address = ParseIp(Text.substr(Start, Plus == std::string::npos ? std::string::npos : Plus - Start));
    if (!Address) {
      return std::nullopt;
    }
    List.push_back(*Address);
    if (Plus == std::string::npos) {
      return List;
    }
    Start = Plus + 1;
  }
}

// "ADDR/PREFIX" -> address and mask.
std::optional<std::pair<uint32_t, uint32_t>> ParseCidr(const std::string &Text) {
  size_t Slash = Text.find('/');
  if (Slash == std::string::npos) {
    return std::nullopt;
  }
  auto Address = ParseIp(Text.substr(0, Slash));
  auto Prefix = ParseNumber(Text.substr(Slash + 1), 32);
  if (!Address || !Prefix) {
    return std::nullopt;
  }
  return std::make_pair(*Address, MaskOf(*Prefix));
}

// A host address of its subnet: unicast, and (for subnets of more than two
// addresses) neither the subnet's own address nor its broadcast address.
bool IsHostOf(uint32_t Address, uint32_t Mask) {
  if (Address == 0 || (Address >> 28) >= 0xE || (Address >> 24) == 127) {
    return false;
  }
  uint32_t Host = Address & ~Mask;
  return (~Mask) <= 1 || (Host != 0 && Host != ~Mask);
}

[[noreturn]] void Usage(const std::string &Why) {
  fprintf(stderr,
          "quorlin-host: %s\n"
          "usage: quorlin-host --nic tap:NAME[,mac=MAC] | --nic packet:IFNAME[,mac=MAC] | --nic wire[,mac=MAC] ...\n"
          "                    [--station ADDR/PREFIX[,gw=GATEWAY]] ... [--udp-echo PORT] ...\n"
          "                    [--ping ADDR[,count=N][,size=BYTES][,interval=MS]] [--join GROUP] ...\n"
          "                    [--static ADDR/PREFIX[,gw=GATEWAY][,dns=A+B]] [--dhcp] [--vars FILE] [--show]\n"
          "                    [--form [--form-set QUESTION=VALUE]... [--form-save]]\n"
          "                    [--dhcp-server ADDR/PREFIX[,router=R][,dns=A+B]]\n"
          "                    [--wire-peer ADDR[,pings=N][,big=BYTES][,udp=PORT]]\n"
          "                    [--pcap FILE] [--for SECONDS]\n",
          Why.c_str());
  exit(2);
}

Options Parse(int Argc, char **Argv) {
  Options O;
  for (int Index = 1; Index < Argc; Index++) {
    std::string Arg = Argv[Index];
    auto Value = [&]() -> std::string {
      if (Index + 1 >= Argc) {
        Usage(Arg + " needs a value");
      }
      return Argv[++Index];
    };
    if (Arg == "--nic") {
      OptionText S = Split(Value());
      NicOption Nic;
      if (S.Head.rfind("tap:", 0) == 0) {
        Nic.Type = NicOption::Kind::Tap;
        Nic.Name = S.Head.substr(4);
      } else if (S.Head.rfind("packet:", 0) == 0) {
        Nic.Type = NicOption::Kind::Packet;
        Nic.Name = S.Head.substr(7);
      } else if (S.Head == "wire") {
        Nic.Type = NicOption::Kind::Wire;
        Nic.Name = "wire" + std::to_string(O.Nics.size());
      } else {
        Usage("unknown controller kind: " + S.Head);
      }
      if (Nic.Type != NicOption::Kind::Wire && (Nic.Name.empty() || Nic.Name.size() > 15)) {
        Usage("bad interface name in --nic " + S.Head);
      }
      Nic.Mac = {0x02, 0x51, 0x52, 0x4C, 0x00, uint8_t(O.Nics.size() + 1)};
      for (auto &[Key, Val] : S.Pairs) {
        if (Key != "mac") {
          Usage("unknown --nic setting: " + Key);
        }
        auto Mac = host::ParseMac(Val);
        if (!Mac || host::IsMulticast(*Mac)) {
          Usage("bad MAC address: " + Val);
        }
        Nic.Mac = *Mac;
      }
      O.Nics.push_back(Nic);
    } else if (Arg == "--station") {
      OptionText S = Split(Value());
      size_t Slash = S.Head.find('/');
      auto Address = ParseIp(S.Head.substr(0, Slash));
      auto Prefix = Slash == std::string::npos ? std::nullopt : ParseNumber(S.Head.substr(Slash + 1), 32);
      if (!Address || !Prefix) {
        Usage("bad station address: " + S.Head);
      }
      StationOption St = {};
      St.Nic = O.Nics.empty() ? 0 : O.Nics.size() - 1;
      St.Station.Address = *Address;
      St.Station.SubnetMask = *Prefix == 0 ? 0 : uint32_t(0xFFFFFFFFull << (32 - *Prefix));
      for (auto &[Key, Val] : S.Pairs) {
        auto Gateway = ParseIp(Val);
        if (Key != "gw" || !Gateway) {
          Usage("bad --station setting: " + Key + "=" + Val);
        }
        St.Station.Gateway = *Gateway;
      }
      O.Stations.push_back(St);
    } else if (Arg == "--udp-echo") {
      auto Port = ParseNumber(Value(), 65535);
      if (!Port || *Port == 0) {
        Usage("bad UDP port");
      }
      O.UdpEcho.push_back(uint16_t(*Port));
    } else if (Arg == "--ping") {
      OptionText S = Split(Value());
      auto Target = ParseIp(S.Head);
      if (!Target) {
        Usage("bad ping target: " + S.Head);
      }
      PingOption P = {};
      P.Options = {*Target, 4, 56, 1000};
      for (auto &[Key, Val] : S.Pairs) {
        std::optional<uint64_t> N;
        if (Key == "count" && (N = ParseNumber(Val, 65535)) && *N > 0) {
          P.Options.Count = uint32_t(*N);
        } else if (Key == "size" && (N = ParseNumber(Val, 65507))) {
          P.Options.Size = uint32_t(*N);
        } else if (Key == "interval" && (N = ParseNumber(Val, 3600000))) {
          P.Options.IntervalMs = uint32_t(*N);
        } else {
          Usage("bad --ping setting: " + Key + "=" + Val);
        }
      }
      O.Ping = P;
    } else if (Arg == "--join") {
      auto Group = ParseIp(Value());
      if (!Group || (*Group >> 28) != 0xE) {
        Usage("--join needs a multicast group address");
      }
      O.Groups.push_back(*Group);
    } else if (Arg == "--static") {
      OptionText S = Split(Value());
      auto Cidr = ParseCidr(S.Head);
      if (!Cidr || Cidr->second == 0 || !IsHostOf(Cidr->first, Cidr->second)) {
        Usage("bad --static address: " + S.Head);
      }
      AddressOption A = {O.Nics.empty() ? 0 : O.Nics.size() - 1, false, Cidr->first, Cidr->second, {}, {}};
      for (auto &[Key, Val] : S.Pairs) {
        auto List = ParseIpList(Val);
        if (Key == "gw" && List) {
          // A gateway is a neighbour: another host of the same subnet.
          for (uint32_t G : *List) {
            if (!IsHostOf(G, A.SubnetMask) || ((G ^ A.Address) & A.SubnetMask) != 0 || G == A.Address) {
              Usage("bad --static gateway: " + IpText(G));
            }
          }
          A.Gateways.insert(A.Gateways.end(), List->begin(), List->end());
        } else if (Key == "dns" && List) {
          A.Dns.insert(A.Dns.end(), List->begin(), List->end());
        } else {
          Usage("bad --static setting: " + Key + "=" + Val);
        }
      }
      O.Addresses.push_back(A);
    } else if (Arg == "--dhcp") {
      O.Addresses.push_back({O.Nics.empty() ? 0 : O.Nics.size() - 1, true, 0, 0, {}, {}});
    } else if (Arg == "--vars") {
      O.Vars = Value();
      if (O.Vars.empty()) {
        Usage("--vars needs a file name");
      }
    } else if (Arg == "--show") {
      O.Show = true;
    } else if (Arg == "--form") {
      O.Form = true;
    } else if (Arg == "--form-set") {
      std::string Text = Value();
      size_t Eq = Text.find('=');
      if (Eq == std::string::npos || Eq == 0) {
        Usage("--form-set needs QUESTION=VALUE");
      }
      O.FormSets.emplace_back(Text.substr(0, Eq), Text.substr(Eq + 1));
    } else if (Arg == "--form-save") {
      O.FormSave = true;
    } else if (Arg == "--dhcp-server") {
      OptionText S = Split(Value());
      auto Cidr = ParseCidr(S.Head);
      // The pool needs room: at most a /28.
      if (!Cidr || (Cidr->second & 0xF) != 0 || !IsHostOf(Cidr->first, Cidr->second)) {
        Usage("bad --dhcp-server address: " + S.Head);
      }
      DhcpServerOption D = {Cidr->first, Cidr->second, std::nullopt, {}};
      for (auto &[Key, Val] : S.Pairs) {
        auto List = ParseIpList(Val);
        if (Key == "router" && List && List->size() == 1) {
          D.Router = List->front();
        } else if (Key == "dns" && List) {
          D.Dns = *List;
        } else {
          Usage("bad --dhcp-server setting: " + Key + "=" + Val);
        }
      }
      O.DhcpServer = D;
    } else if (Arg == "--wire-peer") {
      OptionText S = Split(Value());
      auto Address = host::ParseIpv4(S.Head);
      if (!Address) {
        Usage("bad --wire-peer address: " + S.Head);
      }
      qhost::WirePeerOptions W;
      W.Address = *Address;
      for (auto &[Key, Val] : S.Pairs) {
        std::optional<uint64_t> N;
        if (Key == "pings" && (N = ParseNumber(Val, 1000))) {
          W.Pings = unsigned(*N);
        } else if (Key == "big" && (N = ParseNumber(Val, 65507)) && *N > 0) {
          W.BigBytes = unsigned(*N);
        } else if (Key == "udp" && (N = ParseNumber(Val, 65535)) && *N > 0) {
          W.UdpPort = uint16_t(*N);
        } else {
          Usage("bad --wire-peer setting: " + Key + "=" + Val);
        }
      }
      if (W.BigBytes != 0 && W.Pings == 0) {
        W.Pings = 1;
      }
      O.Peer = W;
    } else if (Arg == "--pcap") {
      O.Pcap = Value();
    } else if (Arg == "--for") {
      auto Seconds = ParseNumber(Value(), 86400 * 365);
      if (!Seconds) {
        Usage("bad --for value");
      }
      O.ForSeconds = *Seconds;
    } else if (Arg == "--help" || Arg == "-h") {
      Usage("an IPv4 stack on the host platform");
    } else {
      Usage("unknown option: " + Arg);
    }
  }
  if (O.Nics.empty()) {
    Usage("at least one --nic is needed");
  }
  if (!O.Groups.empty() && O.Stations.empty()) {
    Usage("--join needs a --station");
  }
  // The services run on a station, or on the default address when one is
  // to come: set here, stored in --vars, or leased from the demo's server.
  if ((!O.UdpEcho.empty() || O.Ping) && O.Stations.empty() && O.Addresses.empty() && O.Vars.empty() &&
      !O.DhcpServer) {
    Usage("--udp-echo and --ping need a --station, or --static, --dhcp, --vars or --dhcp-server");
  }
  if ((O.DhcpServer || O.Peer) && O.Nics[0].Type != NicOption::Kind::Wire) {
    Usage("--dhcp-server and --wire-peer need the first --nic to be a wire");
  }
  if ((O.FormSave || !O.FormSets.empty()) && !O.Form) {
    Usage("--form-set and --form-save need --form");
  }
  for (size_t I = 0; I < O.Addresses.size(); I++) {
    for (size_t J = I + 1; J < O.Addresses.size(); J++) {
      if (O.Addresses[I].Nic == O.Addresses[J].Nic) {
        Usage("one --static or --dhcp per controller");
      }
    }
  }
  return O;
}

// What the services report, printed one line per event.
struct Reporter {
  static void Address(VOID *, UINT32 Address, UINT32 Prefix) {
    printf("address %s/%u\n", IpText(Address).c_str(), Prefix);
  }
  static void Reply(VOID *, UINT32 From, UINT32 Bytes, UINT16 Sequence) {
    printf("reply from %s: bytes=%u seq=%u\n", IpText(From).c_str(), Bytes, Sequence);
  }
  static void Done(VOID *Context, UINT32 Sent, UINT32 Received) {
    printf("%u sent, %u received\n", Sent, Received);
    *static_cast<bool *>(Context) = Received == Sent;
  }
  static void Failed(VOID *, const CHAR8 *What, EFI_STATUS Status) {
    fprintf(stderr, "quorlin-host: %s: %s\n", What, StatusText(Status).c_str());
  }
};

std::string QuorlinImagePath() {
  const char *Path = getenv("QUORLIN_IMAGE");
  return Path != nullptr ? Path : QUORLIN_IMAGE_PATH;
}

bool HasIp4Service(EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, &Interface));
}

EFI_IPv4_ADDRESS Wire4(uint32_t Host) {
  return {{uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)}};
}
uint32_t Host4(const EFI_IPv4_ADDRESS &A) {
  return (uint32_t(A.Addr[0]) << 24) | (uint32_t(A.Addr[1]) << 16) | (uint32_t(A.Addr[2]) << 8) | A.Addr[3];
}
unsigned PrefixOf(uint32_t Mask) {
  unsigned Prefix = 0;
  while (Prefix < 32 && (Mask & (0x80000000u >> Prefix)) != 0) {
    Prefix++;
  }
  return Prefix;
}

EFI_IP4_CONFIG2_PROTOCOL *Config2Of(EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
}

// One item read with GetData: the status and the bytes.
EFI_STATUS GetItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, std::vector<uint8_t> &Data) {
  UINTN Size = 0;
  Data.clear();
  EFI_STATUS Status = Config->GetData(Config, Type, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  // Room for a few more routes, should one arrive between the calls.
  Data.resize(Size + 16 * sizeof(EFI_IP4_ROUTE_TABLE));
  Size = Data.size();
  Status = Config->GetData(Config, Type, &Size, Data.data());
  Data.resize(EFI_ERROR(Status) ? 0 : std::min<size_t>(Size, Data.size()));
  return Status;
}

// The interface as GetData reports it.
struct InterfaceView {
  std::string Name;
  std::string Mac;
  uint32_t Address = 0, SubnetMask = 0, Gateway = 0;
  std::vector<EFI_IP4_ROUTE_TABLE> Routes;
};

std::optional<InterfaceView> ReadInterface(EFI_IP4_CONFIG2_PROTOCOL *Config) {
  std::vector<uint8_t> Data;
  if (EFI_ERROR(GetItem(Config, Ip4Config2DataTypeInterfaceInfo, Data)) ||
      Data.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    return std::nullopt;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info;
  memcpy(&Info, Data.data(), sizeof(Info));
  InterfaceView V;
  for (size_t I = 0; I < EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE && Info.Name[I] != 0; I++) {
    V.Name += Info.Name[I] < 0x80 ? char(Info.Name[I]) : '?';
  }
  for (UINT32 I = 0; I < Info.HwAddressSize && I < sizeof(Info.HwAddress.Addr); I++) {
    char Byte[4];
    snprintf(Byte, sizeof(Byte), I == 0 ? "%02x" : ":%02x", Info.HwAddress.Addr[I]);
    V.Mac += Byte;
  }
  V.Address = Host4(Info.StationAddress);
  V.SubnetMask = Host4(Info.SubnetMask);
  // The routes follow the record in the same buffer; only those that fit are read.
  const uint8_t *Table = reinterpret_cast<const uint8_t *>(Info.RouteTable);
  const uint8_t *Begin = Data.data(), *End = Data.data() + Data.size();
  for (UINT32 I = 0; Table != nullptr && I < Info.RouteTableSize; I++) {
    const uint8_t *Entry = Table + size_t(I) * sizeof(EFI_IP4_ROUTE_TABLE);
    if (Entry < Begin || Entry + sizeof(EFI_IP4_ROUTE_TABLE) > End) {
      break;
    }
    EFI_IP4_ROUTE_TABLE Route;
    memcpy(&Route, Entry, sizeof(Route));
    V.Routes.push_back(Route);
    if (Host4(Route.SubnetAddress) == 0 && Host4(Route.SubnetMask) == 0 && V.Gateway == 0) {
      V.Gateway = Host4(Route.GatewayAddress);
    }
  }
  return V;
}

std::vector<uint32_t> ReadAddressList(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type) {
  std::vector<uint8_t> Data;
  std::vector<uint32_t> List;
  if (!EFI_ERROR(GetItem(Config, Type, Data))) {
    for (size_t I = 0; I + 4 <= Data.size(); I += 4) {
      List.push_back((uint32_t(Data[I]) << 24) | (uint32_t(Data[I + 1]) << 16) | (uint32_t(Data[I + 2]) << 8) |
                     Data[I + 3]);
    }
  }
  return List;
}

// The --show block.
std::string ShowText(EFI_IP4_CONFIG2_PROTOCOL *Config) {
  std::string Out;
  auto V = ReadInterface(Config);
  if (!V) {
    return "interface: unreadable\n";
  }
  std::vector<uint8_t> Policy;
  std::string PolicyText = "unknown";
  if (!EFI_ERROR(GetItem(Config, Ip4Config2DataTypePolicy, Policy)) && Policy.size() == 4) {
    uint32_t Value;
    memcpy(&Value, Policy.data(), 4);
    PolicyText = Value == Ip4Config2PolicyStatic ? "static" : Value == Ip4Config2PolicyDhcp ? "dhcp" : "unknown";
  }
  Out += "interface " + V->Name + " mac " + V->Mac + " policy " + PolicyText + "\n";
  Out += "  address " + IpText(V->Address) + "/" + std::to_string(PrefixOf(V->SubnetMask)) + " mask " +
         IpText(V->SubnetMask) + "\n";
  for (const EFI_IP4_ROUTE_TABLE &R : V->Routes) {
    Out += "  route " + IpText(Host4(R.SubnetAddress)) + "/" + std::to_string(PrefixOf(Host4(R.SubnetMask))) +
           " gateway " + IpText(Host4(R.GatewayAddress)) + "\n";
  }
  std::vector<uint32_t> Dns = ReadAddressList(Config, Ip4Config2DataTypeDnsServer);
  for (uint32_t Server : Dns) {
    Out += "  dns " + IpText(Server) + "\n";
  }
  if (Dns.empty()) {
    Out += "  dns none\n";
  }
  return Out;
}

EFI_STATUS SetItem(EFI_IP4_CONFIG2_PROTOCOL *Config, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size, VOID *Data) {
  EFI_STATUS Status = Config->SetData(Config, Type, Size, Data);
  return Status == EFI_ABORTED ? EFI_SUCCESS : Status;  // already held
}

// --static / --dhcp through SetData: policy, manual address, gateways, DNS servers.
EFI_STATUS ApplyAddress(EFI_IP4_CONFIG2_PROTOCOL *Config, const AddressOption &A, std::string *Step) {
  EFI_IP4_CONFIG2_POLICY Policy = A.Dhcp ? Ip4Config2PolicyDhcp : Ip4Config2PolicyStatic;
  EFI_STATUS Status;
  // The gateways and DNS servers cannot be set empty; going through the
  // DHCP policy clears what an earlier run stored.
  if (!A.Dhcp && ((A.Gateways.empty() && !ReadAddressList(Config, Ip4Config2DataTypeGateway).empty()) ||
                  (A.Dns.empty() && !ReadAddressList(Config, Ip4Config2DataTypeDnsServer).empty()))) {
    EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
    *Step = "policy";
    Status = SetItem(Config, Ip4Config2DataTypePolicy, sizeof(Dhcp), &Dhcp);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  *Step = "policy";
  Status = SetItem(Config, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  if (EFI_ERROR(Status) || A.Dhcp) {
    return Status;
  }
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Wire4(A.Address), Wire4(A.SubnetMask)};
  *Step = "manual address";
  Status = SetItem(Config, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  std::vector<EFI_IPv4_ADDRESS> Gateways, Dns;
  for (uint32_t G : A.Gateways) {
    Gateways.push_back(Wire4(G));
  }
  for (uint32_t D : A.Dns) {
    Dns.push_back(Wire4(D));
  }
  if (!EFI_ERROR(Status) && !Gateways.empty()) {
    *Step = "gateway";
    Status = SetItem(Config, Ip4Config2DataTypeGateway, Gateways.size() * sizeof(EFI_IPv4_ADDRESS), Gateways.data());
  }
  if (!EFI_ERROR(Status) && !Dns.empty()) {
    *Step = "dns servers";
    Status = SetItem(Config, Ip4Config2DataTypeDnsServer, Dns.size() * sizeof(EFI_IPv4_ADDRESS), Dns.data());
  }
  return Status;
}

std::string HexOnly(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (isxdigit(static_cast<unsigned char>(C))) {
      Out += char(toupper(static_cast<unsigned char>(C)));
    }
  }
  return Out;
}

// --form: the controller's setup form as text, the --form-set changes, and
// "Save Changes and Exit" with --form-save. False on any failure.
bool RunForm(const Options &O, const host::MacAddress &Mac) {
  // The form's strings name the controller: string 5 is "MAC:<hex>" of it.
  constexpr uint16_t kFormSetTitle = 2, kDeviceString = 5;
  auto Narrow = [](const std::optional<std::u16string> &Text) {
    std::string Out;
    for (char16_t C : Text.value_or(u"")) {
      Out += C < 0x80 ? char(C) : '?';
    }
    return Out;
  };
  std::string Want = HexOnly(host::ToString(Mac));
  std::unique_ptr<host::FormSession> Form;
  std::string Title;
  for (EFI_HII_HANDLE Handle : host::HiiPackageListHandles(&gIp4Config2NvDataGuid)) {
    std::string Device = Narrow(host::HiiLookupString(Handle, kDeviceString));
    if (HexOnly(Device).find(Want) == std::string::npos) {
      continue;
    }
    EFI_STATUS Status = EFI_NOT_FOUND;
    Form = host::FormSession::Open(Handle, &gIp4Config2NvDataGuid, 0, &Status);
    if (Form == nullptr) {
      fprintf(stderr, "quorlin-host: form: %s\n", StatusText(Status).c_str());
      return false;
    }
    Title = Narrow(host::HiiLookupString(Handle, kFormSetTitle)) + " (" + Device + ")";
    break;
  }
  if (Form == nullptr) {
    fprintf(stderr, "quorlin-host: form: no setup form for %s: %s\n", host::ToString(Mac).c_str(),
            StatusText(EFI_NOT_FOUND).c_str());
    return false;
  }
  printf("form %s\n%s", Title.c_str(), Form->Render().c_str());
  bool Ok = true;
  for (auto &[Question, Value] : O.FormSets) {
    auto Id = ParseNumber(Question, 0xFFFF);
    EFI_STATUS Status = Id ? Form->Set(uint16_t(*Id), Value) : Form->Set(Question, Value);
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: form: %s=%s: %s\n", Question.c_str(), Value.c_str(), StatusText(Status).c_str());
      Ok = false;
      break;
    }
  }
  if (Ok && !O.FormSets.empty()) {
    printf("form %s changed\n%s", Title.c_str(), Form->Render().c_str());
  }
  if (Ok && O.FormSave) {
    EFI_STATUS Status = Form->Select("Save Changes and Exit");
    if (!EFI_ERROR(Status) && !Form->Exited()) {
      Status = Form->Submit();
    }
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: form: Save Changes and Exit: %s\n", StatusText(Status).c_str());
      Ok = false;
    } else {
      printf("form saved\n");
    }
  }
  for (const std::string &Message : host::HiiPopupMessages()) {
    fprintf(stderr, "quorlin-host: form message: %s\n", Message.c_str());
    Ok = false;
  }
  if (!Form->Exited()) {
    Form->Exit();
  }
  return Ok;
}

}  // namespace

int main(int Argc, char **Argv) {
  Options O = Parse(Argc, Argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  int Exit = 0;
  {
    host::PlatformConfig Config;
    Config.RealTime = !O.Virtual();
    Config.VariableFile = O.Vars;
    host::Platform P(Config);
    // A damaged store is set aside by the platform (the run starts with no
    // variables and writes a good one); only a failure to write fails the run.
    const std::string StoreErrorAtStart = P.VariableStoreError();
    if (!StoreErrorAtStart.empty()) {
      fprintf(stderr, "quorlin-host: warning: %s\n", StoreErrorAtStart.c_str());
    }
    LibInitializeTables(P.TestImageHandle(), P.SystemTable());
    DpcLibInitialize();
    // The driver offers its setup form through HII.
    host::InstallHii(P);

    std::unique_ptr<host::VirtualWire> Wire;
    std::vector<std::shared_ptr<host::FdLink>> FdLinks;
    std::vector<std::unique_ptr<host::NetworkController>> Nics;
    for (size_t Index = 0; Index < O.Nics.size(); Index++) {
      const NicOption &N = O.Nics[Index];
      std::shared_ptr<host::LinkPort> Port;
      std::string Error;
      if (N.Type == NicOption::Kind::Wire) {
        if (!Wire) {
          Wire = std::make_unique<host::VirtualWire>(P);
          if (!O.Pcap.empty()) {
            Wire->StartCapture(O.Pcap);
          }
        }
        Port = Wire->NewPort(N.Name);
      } else {
        std::shared_ptr<host::FdLink> Link;
        if (N.Type == NicOption::Kind::Tap) {
          Link = host::TapLink::Open(N.Name, &Error);
        } else {
          Link = host::PacketSocketLink::Open(N.Name, &Error);
        }
        if (!Link) {
          fprintf(stderr, "quorlin-host: %s: %s\n", N.Name.c_str(), Error.c_str());
          return 1;
        }
        if (!O.Pcap.empty() && FdLinks.empty() && !Link->StartCapture(O.Pcap)) {
          fprintf(stderr, "quorlin-host: cannot write %s\n", O.Pcap.c_str());
          return 1;
        }
        FdLinks.push_back(Link);
        Port = Link;
      }
      Nics.push_back(host::NetworkController::Create(P, Port, N.Mac));
    }

    // The demo's DHCP server and scripted peer share the wire.
    std::unique_ptr<host::DhcpServer> Server;
    if (O.DhcpServer) {
      const DhcpServerOption &D = *O.DhcpServer;
      host::DhcpServerConfig SC;
      SC.Address = host::Ipv4Address{uint8_t(D.Address >> 24), uint8_t(D.Address >> 16), uint8_t(D.Address >> 8),
                                     uint8_t(D.Address)};
      uint32_t Network = D.Address & D.SubnetMask, Hosts = ~D.SubnetMask;
      // The pool: from .100 of the subnet (or its middle, for small ones), away from the server.
      uint32_t First = Hosts > 116 ? 100 : Hosts / 2 + 1;
      uint32_t Size = std::min<uint32_t>(16, Hosts - First);
      if ((D.Address & Hosts) >= First && (D.Address & Hosts) < First + Size) {
        First = 1;
        Size = std::min<uint32_t>(Size, (D.Address & Hosts) - 1);
      }
      uint32_t Pool = Network + First;
      SC.PoolStart = {uint8_t(Pool >> 24), uint8_t(Pool >> 16), uint8_t(Pool >> 8), uint8_t(Pool)};
      SC.PoolSize = Size;
      SC.SubnetMask = {uint8_t(D.SubnetMask >> 24), uint8_t(D.SubnetMask >> 16), uint8_t(D.SubnetMask >> 8),
                       uint8_t(D.SubnetMask)};
      if (D.Router) {
        SC.Router = host::Ipv4Address{uint8_t(*D.Router >> 24), uint8_t(*D.Router >> 16), uint8_t(*D.Router >> 8),
                                      uint8_t(*D.Router)};
      }
      for (uint32_t Dns : D.Dns) {
        SC.DnsServers.push_back({uint8_t(Dns >> 24), uint8_t(Dns >> 16), uint8_t(Dns >> 8), uint8_t(Dns)});
      }
      Server = std::make_unique<host::DhcpServer>(*Wire, SC);
    }
    std::unique_ptr<qhost::WirePeer> Peer;
    if (O.Peer) {
      Peer = std::make_unique<qhost::WirePeer>(*Wire, *O.Peer, [](const std::string &Line) {
        printf("%s\n", Line.c_str());
      });
    }

    host::LinkDriverImages Drivers;
    EFI_STATUS Status = host::StartLinkDrivers(P, &Drivers);
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: link drivers: %s\n", StatusText(Status).c_str());
      return 1;
    }
    EFI_HANDLE Dhcp4 = nullptr;
    Status = host::StartDhcp4Driver(P, &Dhcp4);
    if (EFI_ERROR(Status)) {
      Dhcp4 = nullptr;
      if (O.NeedDhcp()) {
        fprintf(stderr, "quorlin-host: %s: %s\n", host::Dhcp4DriverImagePath().c_str(), StatusText(Status).c_str());
        return 1;
      }
    }
    EFI_HANDLE Quorlin = P.LoadImageFile(QuorlinImagePath());
    if (Quorlin == nullptr) {
      fprintf(stderr, "quorlin-host: %s: %s\n", QuorlinImagePath().c_str(), P.LastImageError().c_str());
      return 1;
    }
    Status = P.StartImage(Quorlin);
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: Quorlin: %s\n", StatusText(Status).c_str());
      return 1;
    }
    for (size_t Index = 0; Index < Nics.size(); Index++) {
      // The first pass binds MNP and ARP (and DHCPv4); the IPv4 driver needs them.
      for (int Pass = 0; Pass < 3 && !HasIp4Service(Nics[Index]->Handle()); Pass++) {
        Nics[Index]->Connect();
      }
      if (!HasIp4Service(Nics[Index]->Handle())) {
        fprintf(stderr, "quorlin-host: %s: the IPv4 driver did not bind: %s\n", O.Nics[Index].Name.c_str(),
                StatusText(EFI_NOT_STARTED).c_str());
        Exit = 1;
      } else {
        printf("ready %s %s\n", O.Nics[Index].Name.c_str(), host::ToString(Nics[Index]->CurrentMac()).c_str());
      }
    }

    auto Fail = [&](const std::string &What, EFI_STATUS S) {
      fprintf(stderr, "quorlin-host: %s: %s\n", What.c_str(), StatusText(S).c_str());
      Exit = 1;
    };
    // Each controller's address configuration, and what we saw of it.
    struct Watch {
      EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
      uint32_t Address = 0, SubnetMask = 0, Gateway = 0;
      bool Printed = false;
    };
    std::vector<Watch> Watches(Nics.size());
    for (size_t Index = 0; Exit == 0 && Index < Nics.size(); Index++) {
      Watches[Index].Config = Config2Of(Nics[Index]->Handle());
    }
    for (const AddressOption &A : O.Addresses) {
      if (Exit != 0) {
        break;
      }
      if (A.Nic >= Nics.size() || Watches[A.Nic].Config == nullptr) {
        Fail(A.Dhcp ? "--dhcp" : "--static", EFI_UNSUPPORTED);
        break;
      }
      std::string Step;
      Status = ApplyAddress(Watches[A.Nic].Config, A, &Step);
      if (EFI_ERROR(Status)) {
        Fail((A.Dhcp ? "--dhcp " : "--static ") + Step, Status);
      }
    }

    bool PingAllAnswered = false;
    IP4_SERVICE_EVENTS Events = {&PingAllAnswered, Reporter::Address, Reporter::Reply, Reporter::Done,
                                 Reporter::Failed};
    std::vector<IP4_STATION_SERVICE *> Stations;
    std::vector<UDP_ECHO_SERVICE *> Echoes;
    PING_SERVICE *Ping = nullptr;
    EFI_HANDLE Image = P.TestImageHandle();
    const IP4_STATION DefaultStation = {0, 0, 0};

    for (size_t Index = 0; Exit == 0 && Index < O.Stations.size(); Index++) {
      const StationOption &St = O.Stations[Index];
      if (St.Nic >= Nics.size()) {
        Fail("station " + IpText(St.Station.Address), EFI_NOT_FOUND);
        break;
      }
      EFI_HANDLE Controller = Nics[St.Nic]->Handle();
      IP4_STATION_SERVICE *Station = nullptr;
      Status = StationStart(Controller, Image, &St.Station, &Events, &Station);
      if (EFI_ERROR(Status)) {
        Fail("station " + IpText(St.Station.Address), Status);
        break;
      }
      Stations.push_back(Station);
      for (uint16_t Port : O.UdpEcho) {
        UDP_ECHO_SERVICE *Echo = nullptr;
        Status = UdpEchoStart(Controller, Image, &St.Station, Port, &Events, &Echo);
        if (EFI_ERROR(Status)) {
          Fail("udp echo on port " + std::to_string(Port), Status);
          break;
        }
        Echoes.push_back(Echo);
      }
    }
    // Without a station, the services use each controller's default
    // address (they receive once it is there). A default-address station
    // child asks for that address: under the DHCP policy its configuration
    // is what starts DHCP.
    for (size_t Index = 0; Exit == 0 && O.Stations.empty() && Index < Nics.size(); Index++) {
      IP4_STATION_SERVICE *Station = nullptr;
      Status = StationStart(Nics[Index]->Handle(), Image, &DefaultStation, nullptr, &Station);
      if (Status == EFI_UNSUPPORTED && Dhcp4 == nullptr) {
        continue;  // DHCP policy without a DHCPv4 service: no default address
      }
      if (EFI_ERROR(Status)) {
        Fail(O.Nics[Index].Name + ": default address", Status);
        break;
      }
      Stations.push_back(Station);
      for (uint16_t Port : O.UdpEcho) {
        UDP_ECHO_SERVICE *Echo = nullptr;
        Status = UdpEchoStart(Nics[Index]->Handle(), Image, &DefaultStation, Port, &Events, &Echo);
        if (EFI_ERROR(Status)) {
          Fail("udp echo on port " + std::to_string(Port), Status);
          break;
        }
        Echoes.push_back(Echo);
      }
    }
    if (Exit == 0 && !O.Stations.empty()) {
      for (uint32_t Group : O.Groups) {
        EFI_IPv4_ADDRESS Address = Wire4(Group);
        Status = StationJoin(Stations[0], &Address);
        if (EFI_ERROR(Status)) {
          Fail("join " + IpText(Group), Status);
          break;
        }
      }
    }
    auto StartPing = [&](EFI_HANDLE Controller, const IP4_STATION *From) {
      Status = PingStart(Controller, Image, From, &O.Ping->Options, &Events, &Ping);
      if (EFI_ERROR(Status)) {
        Fail("ping " + IpText(O.Ping->Options.Target), Status);
      }
    };
    if (Exit == 0 && O.Ping && !O.Stations.empty()) {
      // From the station on the target's subnet, else from the first.
      const StationOption *From = &O.Stations[0];
      for (const StationOption &St : O.Stations) {
        if (((St.Station.Address ^ O.Ping->Options.Target) & St.Station.SubnetMask) == 0) {
          From = &St;
          break;
        }
      }
      StartPing(Nics[From->Nic]->Handle(), &From->Station);
    }

    // The form comes at once, or, when DHCP is to configure the
    // controller, once the lease is there (or has not come in time).
    bool FormDone = !O.Form;
    size_t FormNic = O.Addresses.empty() ? 0 : O.Addresses.front().Nic;
    bool FormAfterAddress = false;
    for (const AddressOption &A : O.Addresses) {
      FormAfterAddress = FormAfterAddress || (A.Dhcp && A.Nic == FormNic);
    }
    auto RunFormNow = [&]() {
      FormDone = true;
      if (!RunForm(O, Nics[FormNic]->CurrentMac())) {
        Exit = 1;
      }
    };
    if (Exit == 0 && !FormDone && !FormAfterAddress) {
      RunFormNow();
    }

    // Each controller's default address: printed when it comes or changes;
    // the services waiting for it start then.
    auto CheckAddresses = [&]() {
      for (size_t Index = 0; Index < Watches.size(); Index++) {
        Watch &W = Watches[Index];
        if (W.Config == nullptr) {
          continue;
        }
        auto V = ReadInterface(W.Config);
        if (!V || V->Address == 0) {
          continue;
        }
        if (W.Printed && V->Address == W.Address && V->SubnetMask == W.SubnetMask && V->Gateway == W.Gateway) {
          continue;
        }
        W.Address = V->Address;
        W.SubnetMask = V->SubnetMask;
        W.Gateway = V->Gateway;
        W.Printed = true;
        printf("address %s/%u gateway %s\n", IpText(V->Address).c_str(), PrefixOf(V->SubnetMask),
               IpText(V->Gateway).c_str());
        if (O.Show) {
          printf("%s", ShowText(W.Config).c_str());
        }
        if (Index == 0 && O.Ping && O.Stations.empty() && Ping == nullptr && Exit == 0) {
          StartPing(Nics[0]->Handle(), &DefaultStation);
        }
        if (Index == 0 && Peer) {
          Peer->Begin({uint8_t(V->Address >> 24), uint8_t(V->Address >> 16), uint8_t(V->Address >> 8),
                       uint8_t(V->Address)},
                      P.NowMilliseconds());
        }
        if (Index == FormNic && !FormDone && Exit == 0) {
          RunFormNow();
        }
      }
    };

    // Run: until the time is up, a signal comes, or (a ping run with
    // nothing else to serve) the ping is over. The demo mode runs on
    // virtual time, in steps of one millisecond.
    constexpr uint64_t kFormWaitMs = 10000;
    constexpr uint64_t kAddressWaitMs = 90000;
    auto Start = std::chrono::steady_clock::now();
    uint64_t VirtualStart = P.NowMilliseconds();
    uint64_t NextCheck = 0;
    bool OnlyPing = O.UdpEcho.empty() && O.Groups.empty() && !O.ForSeconds && !O.Show && !O.Peer;
    // Without --for and anything that keeps serving, the run ends once
    // the address is shown and the form is done.
    bool OnlyConfig = O.UdpEcho.empty() && O.Groups.empty() && !O.ForSeconds && !O.Ping && !O.Peer;
    while (Exit == 0 && !gStop) {
      uint64_t Elapsed;
      if (O.Virtual()) {
        P.Advance(1);
        Elapsed = P.NowMilliseconds() - VirtualStart;
      } else {
        P.Pump();
        Elapsed = uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count());
      }
      if (Elapsed >= NextCheck) {
        CheckAddresses();
        NextCheck = Elapsed + 10;
      }
      if (Peer) {
        Peer->Step(P.NowMilliseconds());
      }
      if (!FormDone && Elapsed >= kFormWaitMs && Exit == 0) {
        RunFormNow();
      }
      if (O.ForSeconds && Elapsed >= *O.ForSeconds * 1000) {
        break;
      }
      if (Ping != nullptr && OnlyPing && PingFinished(Ping)) {
        break;
      }
      if (OnlyConfig && FormDone && (O.Addresses.empty() || Watches[O.Addresses.front().Nic].Printed)) {
        break;
      }
      // Long enough for every DHCP retry of the driver.
      if (OnlyConfig && Elapsed >= kAddressWaitMs) {
        break;
      }
      // On virtual time nobody else talks to the services: without --for
      // the demo ends when all of it is done, or gives up after a while.
      if (O.Virtual() && !O.ForSeconds) {
        bool AddressesDone = true;
        for (const AddressOption &A : O.Addresses) {
          AddressesDone = AddressesDone && Watches[A.Nic].Printed;
        }
        bool Done = FormDone && AddressesDone && (!Peer || Peer->Succeeded()) &&
                    (!O.Ping || (Ping != nullptr && PingFinished(Ping)));
        if (Done || Elapsed >= kAddressWaitMs) {
          break;
        }
      }
      if (!O.Virtual()) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
    if (Ping != nullptr && !PingFinished(Ping)) {
      Reporter::Done(&PingAllAnswered, 0, 0);
    }
    if (O.Ping && Exit == 0 && (Ping == nullptr || !PingAllAnswered)) {
      Exit = 1;
    }
    if (Exit == 0 && !FormDone) {
      RunFormNow();
    }
    for (const AddressOption &A : O.Addresses) {
      if (Exit == 0 && !gStop && A.Nic < Watches.size() && !Watches[A.Nic].Printed) {
        Fail(O.Nics[A.Nic].Name + ": no address", A.Dhcp ? EFI_TIMEOUT : EFI_NO_MAPPING);
      }
    }
    if (Peer && Exit == 0 && !Peer->Succeeded()) {
      fprintf(stderr, "quorlin-host: wire peer: %s\n", Peer->Missing().c_str());
      Exit = 1;
    }

    // Clean stop: the services, then the drivers (Stop runs for every
    // controller), then the controllers.
    PingStop(Ping);
    for (UDP_ECHO_SERVICE *Echo : Echoes) {
      UdpEchoStop(Echo);
    }
    for (IP4_STATION_SERVICE *Station : Stations) {
      StationStop(Station);
    }
    P.Pump();
    Status = P.UnloadImage(Quorlin);
    if (EFI_ERROR(Status)) {
      Fail("unloading Quorlin", Status);
    }
    if (Dhcp4 != nullptr) {
      P.UnloadImage(Dhcp4);
    }
    if (Drivers.Arp != nullptr) {
      P.UnloadImage(Drivers.Arp);
    }
    if (Drivers.Mnp != nullptr) {
      P.UnloadImage(Drivers.Mnp);
    }
    Peer.reset();
    Server.reset();
    Nics.clear();
    FdLinks.clear();
    Wire.reset();
    if (!P.VariableStoreError().empty() && P.VariableStoreError() != StoreErrorAtStart) {
      fprintf(stderr, "quorlin-host: %s: %s\n", O.Vars.c_str(), P.VariableStoreError().c_str());
      Exit = 1;
    }

    std::vector<std::string> Leaks = P.LeakReport();
    std::vector<std::string> Violations = P.Violations();
    for (const std::string &Line : Leaks) {
      fprintf(stderr, "leak: %s\n", Line.c_str());
    }
    for (const std::string &Line : Violations) {
      fprintf(stderr, "violation: %s\n", Line.c_str());
    }
    fprintf(stderr, "quorlin-host: %zu leaks, %zu violations\n", Leaks.size(), Violations.size());
    if (!Leaks.empty() || !Violations.empty()) {
      Exit = 1;
    }
  }
  return Exit;
}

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

#include "apps/quorlin-host/services/Ip4Services.h"
#include "lib/base/Globals.h"
#include "lib/print/PrintLib.h"
#include "platform/core/Platform.h"
#include "platform/hii/Hii.h"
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

struct Options {
  std::vector<NicOption> Nics;
  std::vector<StationOption> Stations;
  std::vector<uint16_t> UdpEcho;
  std::optional<PingOption> Ping;
  std::vector<uint32_t> Groups;
  std::string Pcap;
  std::optional<uint64_t> ForSeconds;
};

[[noreturn]] void Usage(const std::string &Why) {
  fprintf(stderr,
          "quorlin-host: %s\n"
          "usage: quorlin-host --nic tap:NAME[,mac=MAC] | --nic packet:IFNAME[,mac=MAC] | --nic wire[,mac=MAC] ...\n"
          "                    [--station ADDR/PREFIX[,gw=GATEWAY]] ... [--udp-echo PORT] ...\n"
          "                    [--ping ADDR[,count=N][,size=BYTES][,interval=MS]] [--join GROUP] ...\n"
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
  if ((!O.UdpEcho.empty() || O.Ping || !O.Groups.empty()) && O.Stations.empty()) {
    Usage("--udp-echo, --ping and --join need a --station");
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

}  // namespace

int main(int Argc, char **Argv) {
  Options O = Parse(Argc, Argv);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  int Exit = 0;
  {
    host::PlatformConfig Config;
    Config.RealTime = true;
    host::Platform P(Config);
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

    host::LinkDriverImages Drivers;
    EFI_STATUS Status = host::StartLinkDrivers(P, &Drivers);
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: link drivers: %s\n", StatusText(Status).c_str());
      return 1;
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
      // The first pass binds MNP and ARP; the IPv4 driver needs both.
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

    bool PingAllAnswered = false;
    IP4_SERVICE_EVENTS Events = {&PingAllAnswered, Reporter::Address, Reporter::Reply, Reporter::Done,
                                 Reporter::Failed};
    std::vector<IP4_STATION_SERVICE *> Stations;
    std::vector<UDP_ECHO_SERVICE *> Echoes;
    PING_SERVICE *Ping = nullptr;
    EFI_HANDLE Image = P.TestImageHandle();
    auto Fail = [&](const std::string &What, EFI_STATUS S) {
      fprintf(stderr, "quorlin-host: %s: %s\n", What.c_str(), StatusText(S).c_str());
      Exit = 1;
    };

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
    if (Exit == 0 && !Stations.empty()) {
      for (uint32_t Group : O.Groups) {
        EFI_IPv4_ADDRESS Address = {{uint8_t(Group >> 24), uint8_t(Group >> 16), uint8_t(Group >> 8), uint8_t(Group)}};
        Status = StationJoin(Stations[0], &Address);
        if (EFI_ERROR(Status)) {
          Fail("join " + IpText(Group), Status);
          break;
        }
      }
    }
    if (Exit == 0 && O.Ping) {
      // From the station on the target's subnet, else from the first.
      const StationOption *From = &O.Stations[0];
      for (const StationOption &St : O.Stations) {
        if (((St.Station.Address ^ O.Ping->Options.Target) & St.Station.SubnetMask) == 0) {
          From = &St;
          break;
        }
      }
      Status = PingStart(Nics[From->Nic]->Handle(), Image, &From->Station, &O.Ping->Options, &Events, &Ping);
      if (EFI_ERROR(Status)) {
        Fail("ping " + IpText(O.Ping->Options.Target), Status);
      }
    }

    // Run: until the time is up, a signal comes, or (a ping run with
    // nothing else to serve) the ping is over.
    auto Start = std::chrono::steady_clock::now();
    bool OnlyPing = O.UdpEcho.empty() && O.Groups.empty() && !O.ForSeconds;
    while (Exit == 0 && !gStop) {
      P.Pump();
      if (O.ForSeconds &&
          std::chrono::steady_clock::now() - Start >= std::chrono::seconds(*O.ForSeconds)) {
        break;
      }
      if (Ping != nullptr && OnlyPing && PingFinished(Ping)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (Ping != nullptr && !PingFinished(Ping)) {
      Reporter::Done(&PingAllAnswered, 0, 0);
    }
    if (Ping != nullptr && Exit == 0 && !PingAllAnswered) {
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
    if (Drivers.Arp != nullptr) {
      P.UnloadImage(Drivers.Arp);
    }
    if (Drivers.Mnp != nullptr) {
      P.UnloadImage(Drivers.Mnp);
    }
    Nics.clear();
    FdLinks.clear();
    Wire.reset();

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

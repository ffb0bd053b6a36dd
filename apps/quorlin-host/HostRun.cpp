/*
 * Runs quorlin-host from the options to the exit code. Execute calls the phases in order:
 * platform, controllers, wire hosts, drivers, addresses, services, the serving loop, the end
 * report and the shutdown. Exit is the shared state: Fail sets it, and the later phases up to the
 * report then do nothing, while ReportEnd and Shutdown still run to tear down what was started.
 * Serve drives time and polls for addresses, and a ping or form that waits for an address starts
 * from there. The services report through the callbacks in Events.
 */
#include "apps/quorlin-host/HostRun.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>

#include "apps/quorlin-host/AddressConfig.h"
#include "apps/quorlin-host/FormRunner.h"
#include "apps/quorlin-host/Stats.h"
#include "apps/quorlin-host/WirePeer.h"
#include "lib/base/Globals.h"
#include "platform/core/StatusText.h"
#include "platform/core/VariableStore.h"
#include "platform/hii/Hii.h"

namespace qhost {

namespace {

// How long the setup form waits for a lease before it is shown anyway.
constexpr uint64_t kFormWaitMs = 10000;

std::string QuorlinImagePath() {
  // The environment variable overrides the path built into the program. A variable that is set but
  // empty still counts as set.
  const char *Path = getenv("QUORLIN_IMAGE");
  return Path != nullptr ? Path : QUORLIN_IMAGE_PATH;
}

// The IPv4 service binding on the controller's handle is the sign that the IPv4 driver has bound.
bool HasIp4Service(EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, &Interface));
}

host::Ipv4Address Bytes4(uint32_t Host) {
  // Most significant byte first: 0x0A000001 gives 10, 0, 0, 1.
  return {uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)};
}

std::string Milliseconds(uint64_t Microseconds) {
  char Text[32];
  // Integer arithmetic with three padded decimals: 1234 gives "1.234" and 50 gives "0.050".
  snprintf(Text, sizeof(Text), "%llu.%03llu", static_cast<unsigned long long>(Microseconds / 1000),
           static_cast<unsigned long long>(Microseconds % 1000));
  return Text;
}

// "dhcp-server ack 10.0.0.100 lease 3600 s file boot.efi next-server
// 10.0.0.1": what the reply carries, read from its bytes.
std::string DhcpReplyText(const std::vector<uint8_t> &M, uint8_t Type) {
  // Offsets in a DHCP message: the offered address, the next server, the boot file field, and the
  // options after the 4-byte magic cookie at 236. The size test below keeps the reads at fixed
  // offsets inside the message.
  constexpr size_t kYiaddr = 16, kSiaddr = 20, kFile = 108, kFileSize = 128, kOptions = 240;
  if (M.size() < kOptions) {
    return "dhcp-server reply (short)";
  }
  auto Address = [&](size_t At) {
    return (uint32_t(M[At]) << 24) | (uint32_t(M[At + 1]) << 16) | (uint32_t(M[At + 2]) << 8) | M[At + 3];
  };
  std::string Out = std::string("dhcp-server ") + (Type == host::kDhcpAck ? "ack " : "nak ") + IpText(Address(kYiaddr));
  for (size_t At = kOptions; At + 1 < M.size() && M[At] != 255;) {
    // A pad option is a single byte with no length, so it is stepped over by itself.
    if (M[At] == 0) {
      At++;
      continue;
    }
    size_t Length = M[At + 1];
    // The length byte comes from the message, so an option that would run past the end stops the
    // walk before its value is read.
    if (At + 2 + Length > M.size()) {
      break;
    }
    // Option 51 is the lease time in seconds, most significant byte first: 00 00 0E 10 is 3600.
    // All ones means a lease that does not expire.
    if (M[At] == 51 && Length == 4) {
      uint32_t Lease = Address(At + 2);
      Out += Lease == 0xFFFFFFFFu ? " lease infinite" : " lease " + std::to_string(Lease) + " s";
    }
    At += 2 + Length;
  }
  std::string File;
  // A name may fill all 128 bytes without a terminator, so the loop is bounded by the field as
  // well. Unprintable bytes become '?'.
  for (size_t I = kFile; I < kFile + kFileSize && M[I] != 0; I++) {
    File += M[I] >= 0x20 && M[I] < 0x7F ? char(M[I]) : '?';
  }
  if (!File.empty()) {
    Out += " file " + File;
  }
  if (Address(kSiaddr) != 0) {
    Out += " next-server " + IpText(Address(kSiaddr));
  }
  return Out;
}

}  // namespace

// Picks the wording by the step as well as the status, because the words in What decide what a
// status means: EFI_NOT_FOUND is "no route to the host" for a ping but "not found" for a station.
// A changed step name can therefore change the message. An empty result tells FailureText to show
// the status alone.
std::string CauseText(const std::string &What, EFI_STATUS Status) {
  bool Delivering = What.find("delivery") != std::string::npos;
  bool Sending = Delivering || What.find("transmit") != std::string::npos || What.rfind("ping", 0) == 0;
  switch (Status) {
    case EFI_NOT_FOUND:
      return Sending ? "no route to the host" : "not found";
    case EFI_NO_MAPPING:
      return Delivering ? "host unreachable: no ARP reply from the next hop" : "the interface has no address yet";
    case EFI_TIMEOUT:
      return "no answer in time";
    case EFI_ICMP_ERROR:
      return "an ICMP error came back";
    case EFI_ACCESS_DENIED:
      return "already in use";
    case EFI_OUT_OF_RESOURCES:
      return "out of memory or queue room";
    case EFI_UNSUPPORTED:
      return "not offered by the driver";
    case EFI_INVALID_PARAMETER:
      return "refused by the driver";
    case EFI_NOT_STARTED:
      return "the driver is not started on the controller";
    case EFI_DEVICE_ERROR:
      return "the network device failed";
    case EFI_BAD_BUFFER_SIZE:
      return "too large";
    default:
      return "";
  }
}

HostRun::HostRun(const Options &Values) : O(Values) {
  // The callbacks get this pointer back as their context, so the object must stay at its address
  // while the services run.
  Events = {this, OnAddress, OnReply, OnPingDone, OnFailed};
}

HostRun::~HostRun() = default;

std::string FailureText(const std::string &What, EFI_STATUS Status) {
  std::string Cause = CauseText(What, Status);
  return What + ": " + (Cause.empty() ? host::StatusText(Status) : Cause + " (" + host::StatusText(Status) + ")");
}

void HostRun::Fail(const std::string &What, EFI_STATUS Status) { Fail(FailureText(What, Status)); }

// Only prints and records the failure; the caller has to return or test Exit itself. A second
// failure in the same run is printed too.
void HostRun::Fail(const std::string &Message) {
  fprintf(stderr, "quorlin-host: %s\n", Message.c_str());
  Exit = kExitFailed;
}

VOID HostRun::OnAddress(VOID *, UINT32 Address, UINT32 Prefix) {
  printf("address %s/%u\n", IpText(Address).c_str(), Prefix);
}

VOID HostRun::OnReply(VOID *Context, UINT32 From, UINT32 Bytes, UINT16 Sequence) {
  auto *Run = static_cast<HostRun *>(Context);
  PING_ROUND_TRIPS Trips = {};
  // Ping is set only after PingStart has returned. A reply that arrives before then is printed
  // without a time.
  if (Run->Ping != nullptr) {
    PingRoundTrips(Run->Ping, &Trips);
  }
  std::string Time = Trips.Count != 0 && Trips.LastUs != PING_NO_ROUND_TRIP ? " time=" + Milliseconds(Trips.LastUs) + " ms" : "";
  printf("reply from %s: bytes=%u seq=%u%s\n", IpText(From).c_str(), Bytes, Sequence, Time.c_str());
}

VOID HostRun::OnPingDone(VOID *Context, UINT32 Sent, UINT32 Received) {
  auto *Run = static_cast<HostRun *>(Context);
  // The end of a ping can be reported by the service and by ReportEnd; the flag keeps the
  // statistics to one printing.
  if (Run->PingReported) {
    return;
  }
  Run->PingReported = true;
  // As ping with a count: every one of the requests asked for was answered.
  Run->PingAllAnswered = Received == Sent && Received >= Run->O.Ping->Count;
  PING_ROUND_TRIPS Trips = {};
  if (Run->Ping != nullptr) {
    PingRoundTrips(Run->Ping, &Trips);
  }
  // Whole percent, rounded down: 3 sent and 2 received give 100 / 3 = 33. The min keeps the
  // unsigned subtraction from wrapping when more replies than requests came in, and nothing sent
  // counts as total loss.
  unsigned Loss = Sent == 0 ? 100 : unsigned((uint64_t(Sent - std::min(Sent, Received)) * 100) / Sent);
  std::string Rtt;
  // The test also guards the division for the average.
  if (Trips.Count != 0) {
    Rtt = ", rtt min/avg/max = " + Milliseconds(Trips.MinUs) + "/" + Milliseconds(Trips.TotalUs / Trips.Count) + "/" +
          Milliseconds(Trips.MaxUs) + " ms";
  }
  printf("--- %s ping statistics ---\n%u sent, %u received, %u%% loss%s\n", IpText(Run->O.Ping->Target).c_str(), Sent,
         Received, Loss, Rtt.c_str());
}

VOID HostRun::OnFailed(VOID *Context, const CHAR8 *What, EFI_STATUS Status) {
  auto *Run = static_cast<HostRun *>(Context);
  std::string Step = What;
  // Puts the target after the word "ping" and keeps the rest of the step. The text still begins
  // with "ping", which CauseText looks for.
  if (Step.rfind("ping", 0) == 0 && Run->O.Ping) {
    Step = "ping " + IpText(Run->O.Ping->Target) + Step.substr(4);
  }
  // A lost echo or ping is counted in the end report; the step still says why.
  fprintf(stderr, "quorlin-host: %s\n", FailureText(Step, Status).c_str());
}

// ---- Phases ----

bool HostRun::CheckFiles() {
  std::string Why;
  // Runs before the platform exists, so Execute can return on failure with nothing to shut down.
  if (!O.Vars.empty() && !host::varstore::CanWrite(O.Vars, Why)) {
    Fail(Why);
    return false;
  }
  return true;
}

void HostRun::StartPlatform() {
  host::PlatformConfig Config;
  Config.RealTime = !O.Virtual();
  Config.VariableFile = O.Vars;
  P = std::make_unique<host::Platform>(Config);
  // A damaged store is set aside by the platform (the run starts with no
  // variables and writes a good one); a store that cannot be read at all
  // fails the run before anything is written over it.
  StoreErrorAtStart = P->VariableStoreError();
  if (!StoreErrorAtStart.empty()) {
    // The message text is what separates the two cases: a store reported as " is corrupt " gives a
    // warning, anything else fails the run. The text is kept in StoreErrorAtStart so that Shutdown
    // does not report it again.
    if (StoreErrorAtStart.find(" is corrupt ") != std::string::npos) {
      fprintf(stderr, "quorlin-host: warning: %s\n", StoreErrorAtStart.c_str());
    } else {
      Fail(StoreErrorAtStart);
    }
  }
  LibInitializeTables(P->TestImageHandle(), P->SystemTable());
  DpcLibInitialize();
  // The driver offers its setup form through HII.
  host::InstallHii(*P);
}

void HostRun::OpenControllers() {
  // Nics is filled in the order of O.Nics, so one index serves both lists. After a failure Nics is
  // the shorter one.
  for (size_t Index = 0; Exit == kExitOk && Index < O.Nics.size(); Index++) {
    const NicOption &N = O.Nics[Index];
    std::shared_ptr<host::LinkPort> Port;
    if (N.Type == NicOption::Kind::Wire) {
      // All wire NICs share one wire, made for the first of them. The capture starts before that
      // port exists, so no frame of the port comes before it.
      if (!Wire) {
        Wire = std::make_unique<host::VirtualWire>(*P);
        if (!O.Pcap.empty() && !Wire->StartCapture(O.Pcap)) {
          Fail("cannot write the capture " + O.Pcap + ": " + strerror(errno));
          return;
        }
      }
      Port = Wire->NewPort(N.Name);
    } else {
      std::string Error;
      std::shared_ptr<host::FdLink> Link;
      if (N.Type == NicOption::Kind::Tap) {
        Link = host::TapLink::Open(N.Name, &Error);
      } else {
        Link = host::PacketSocketLink::Open(N.Name, &Error);
      }
      if (!Link) {
        Fail(N.Name + ": " + Error);
        return;
      }
      // Only the first tap or packet socket link is captured; Shutdown looks at FdLinks[0] for the
      // same reason.
      if (!O.Pcap.empty() && FdLinks.empty() && !Link->StartCapture(O.Pcap)) {
        Fail("cannot write the capture " + O.Pcap + ": " + strerror(errno));
        return;
      }
      FdLinks.push_back(Link);
      Port = Link;
    }
    Nics.push_back(host::NetworkController::Create(*P, Port, N.Mac));
  }
}

// The demo's DHCP server and scripted peer share the wire.
void HostRun::StartWireHosts() {
  if (Exit != kExitOk) {
    return;
  }
  // The server and the peer both attach to the wire, so at least one wire NIC must have been
  // opened before.
  if (O.DhcpServer) {
    const DhcpServerOption &D = *O.DhcpServer;
    std::optional<DhcpPool> Pool = PoolOf(D);  // checked with the options
    host::DhcpServerConfig SC;
    SC.Address = Bytes4(D.Address);
    SC.PoolStart = Bytes4(Pool->Start);
    SC.PoolSize = Pool->Size;
    SC.SubnetMask = Bytes4(D.SubnetMask);
    SC.LeaseTime = D.LeaseSeconds;
    SC.BootFileName = D.BootFile;
    if (D.Router) {
      SC.Router = Bytes4(*D.Router);
    }
    if (D.NextServer) {
      SC.NextServer = Bytes4(*D.NextServer);
    }
    for (uint32_t Dns : D.Dns) {
      SC.DnsServers.push_back(Bytes4(Dns));
    }
    Server = std::make_unique<host::DhcpServer>(*Wire, SC);
    // Each acknowledgement as it goes on the wire, so a renewal shows.
    Server->SetReplyEditor([](std::vector<uint8_t> &Message, uint8_t Type) {
      // The hook is used to look and not to edit: the message goes out unchanged, and replies of
      // other types print nothing.
      if (Type == host::kDhcpAck || Type == host::kDhcpNak) {
        printf("%s\n", DhcpReplyText(Message, Type).c_str());
      }
    });
  }
  if (O.Peer) {
    Peer = std::make_unique<WirePeer>(*Wire, *O.Peer, [](const std::string &Line) { printf("%s\n", Line.c_str()); });
  }
}

void HostRun::LoadDrivers() {
  if (Exit != kExitOk) {
    return;
  }
  EFI_STATUS Status = host::StartLinkDrivers(*P, &Drivers);
  if (EFI_ERROR(Status)) {
    Fail("the MNP and ARP driver images", Status);
    return;
  }
  Status = host::StartDhcp4Driver(*P, &Dhcp4);
  if (EFI_ERROR(Status)) {
    // A missing DHCPv4 driver is tolerated unless the options need DHCP. The null handle then
    // tells StartServices why a default address is not supported.
    Dhcp4 = nullptr;
    if (O.NeedDhcp()) {
      Fail(host::Dhcp4DriverImagePath(), Status);
      return;
    }
  }
  Quorlin = P->LoadImageFile(QuorlinImagePath());
  if (Quorlin == nullptr) {
    Fail(QuorlinImagePath() + ": " + P->LastImageError());
    return;
  }
  Status = P->StartImage(Quorlin);
  // Quorlin stays set when the start fails, so Shutdown still unloads the image.
  if (EFI_ERROR(Status)) {
    Fail("starting " + QuorlinImagePath(), Status);
    return;
  }
  for (size_t Index = 0; Index < Nics.size(); Index++) {
    // The first pass binds MNP and ARP (and DHCPv4); the IPv4 driver needs them.
    for (int Pass = 0; Pass < 3 && !HasIp4Service(Nics[Index]->Handle()); Pass++) {
      Nics[Index]->Connect();
    }
    // The loop goes on after a failure, so one run names each controller that did not bind.
    if (!HasIp4Service(Nics[Index]->Handle())) {
      Fail(O.Nics[Index].Name + ": the IPv4 driver did not bind", EFI_NOT_STARTED);
    } else {
      printf("ready %s %s\n", O.Nics[Index].Name.c_str(), host::ToString(Nics[Index]->CurrentMac()).c_str());
    }
  }
}

void HostRun::ConfigureAddresses() {
  Watches.resize(Nics.size());
  for (size_t Index = 0; Exit == kExitOk && Index < Nics.size(); Index++) {
    // Watches has the same index as Nics. A null Config is accepted here and becomes an error only
    // if an address option names that controller.
    Watches[Index].Config = Config2Of(Nics[Index]->Handle());
  }
  for (const AddressOption &A : O.Addresses) {
    if (Exit != kExitOk) {
      return;
    }
    const char *Option = A.Dhcp ? "--dhcp" : "--static";
    if (A.Nic >= Nics.size() || Watches[A.Nic].Config == nullptr) {
      Fail(std::string(Option) + ": no address configuration on the controller", EFI_UNSUPPORTED);
      return;
    }
    std::string Step;
    EFI_STATUS Status = ApplyAddress(Watches[A.Nic].Config, A, &Step);
    // A failure is noticed at the top of the next turn, so no further option is applied after it.
    if (EFI_ERROR(Status)) {
      Fail(std::string(Option) + " " + Step, Status);
    }
  }
  for (size_t Nic : DhcpControllers()) {
    fprintf(stderr, "quorlin-host: %s: waiting for a DHCP lease (up to %llu s)\n", O.Nics[Nic].Name.c_str(),
            static_cast<unsigned long long>(O.AddressWaitMs() / 1000));
  }
}

// Lists the controllers in the order of the --dhcp options; an index without an opened controller
// is left out.
std::vector<size_t> HostRun::DhcpControllers() const {
  std::vector<size_t> List;
  for (const AddressOption &A : O.Addresses) {
    if (A.Dhcp && A.Nic < Nics.size()) {
      List.push_back(A.Nic);
    }
  }
  return List;
}

void HostRun::StartPing(size_t Nic, const IP4_STATION *From) {
  PING_SERVICE *Started = nullptr;
  EFI_STATUS Status = PingStart(Nics[Nic]->Handle(), P->TestImageHandle(), From, &*O.Ping, &Events, &Started);
  if (EFI_ERROR(Status)) {
    Fail("ping " + IpText(O.Ping->Target), Status);
  }
  Ping = Started;
}

void HostRun::StartServices() {
  EFI_HANDLE Image = P != nullptr ? P->TestImageHandle() : nullptr;
  // An address of zero stands for the controller's default address, whatever it turns out to be.
  static const IP4_STATION kDefaultStation = {0, 0, 0};
  auto StartEchoes = [&](EFI_HANDLE Controller, const IP4_STATION *Where) {
    // A failure leaves the lambda only. The loops that call it end through their test of Exit.
    for (uint16_t Port : O.UdpEcho) {
      UDP_ECHO_SERVICE *Echo = nullptr;
      EFI_STATUS Status = UdpEchoStart(Controller, Image, Where, Port, &Events, &Echo);
      if (EFI_ERROR(Status)) {
        Fail("udp echo on port " + std::to_string(Port), Status);
        return;
      }
      Echoes.push_back(Echo);
    }
  };
  for (size_t Index = 0; Exit == kExitOk && Index < O.Stations.size(); Index++) {
    const StationOption &St = O.Stations[Index];
    IP4_STATION_SERVICE *Service = nullptr;
    EFI_STATUS Status = StationStart(Nics[St.Nic]->Handle(), Image, &St.Station, &Events, &Service);
    if (EFI_ERROR(Status)) {
      Fail("station " + IpText(St.Station.Address), Status);
      return;
    }
    // The station is recorded before its echoes start, so Shutdown stops it even if an echo fails.
    Stations.push_back({St.Nic, St.Station, Service});
    StartEchoes(Nics[St.Nic]->Handle(), &St.Station);
  }
  // Without a station, the services use each controller's default
  // address (they receive once it is there). A default-address station
  // child asks for that address: under the DHCP policy its configuration
  // is what starts DHCP.
  for (size_t Index = 0; Exit == kExitOk && O.Stations.empty() && Index < Nics.size(); Index++) {
    IP4_STATION_SERVICE *Service = nullptr;
    // No callbacks are passed, since CheckAddresses prints the default address when it comes.
    EFI_STATUS Status = StationStart(Nics[Index]->Handle(), Image, &kDefaultStation, nullptr, &Service);
    if (Status == EFI_UNSUPPORTED && Dhcp4 == nullptr) {
      continue;  // DHCP policy without a DHCPv4 service: no default address
    }
    if (EFI_ERROR(Status)) {
      Fail(O.Nics[Index].Name + ": default address", Status);
      return;
    }
    Stations.push_back({Index, kDefaultStation, Service});
    StartEchoes(Nics[Index]->Handle(), &kDefaultStation);
  }
  for (size_t Index = 0; Exit == kExitOk && !O.Stations.empty() && Index < O.Groups.size(); Index++) {
    EFI_IPv4_ADDRESS Address = Ip4FromHost(O.Groups[Index]);
    // Groups are joined on the first station.
    EFI_STATUS Status = StationJoin(Stations[0].Service, &Address);
    if (EFI_ERROR(Status)) {
      Fail("join " + IpText(O.Groups[Index]), Status);
    }
  }
  if (Exit == kExitOk && O.Ping && !O.Stations.empty()) {
    // From the station on the target's subnet, else from the first.
    const StationOption *From = &O.Stations[0];
    for (const StationOption &St : O.Stations) {
      if (((St.Station.Address ^ O.Ping->Target) & St.Station.SubnetMask) == 0) {
        From = &St;
        break;
      }
    }
    StartPing(From->Nic, &From->Station);
  }
  // The form comes at once, or, when DHCP is to configure the
  // controller, once the lease is there (or has not come in time).
  FormDone = !O.Form;
  // The form belongs to the controller of the first address option, or to the first controller
  // without one. It waits only if that same controller uses DHCP.
  FormNic = O.Addresses.empty() ? 0 : O.Addresses.front().Nic;
  for (const AddressOption &A : O.Addresses) {
    FormAfterAddress = FormAfterAddress || (A.Dhcp && A.Nic == FormNic);
  }
  if (Exit == kExitOk && !FormDone && !FormAfterAddress) {
    RunFormNow();
  }
}

void HostRun::RunFormNow() {
  // Set before the form runs, so a form that fails is not tried again by Serve or ReportEnd.
  FormDone = true;
  if (!RunForm({O.FormSets, O.FormSave}, Nics[FormNic]->CurrentMac())) {
    Exit = kExitFailed;
  }
}

bool HostRun::HasStations(size_t Nic) const {
  for (const StationOption &St : O.Stations) {
    if (St.Nic == Nic) {
      return true;
    }
  }
  return false;
}

std::string HostRun::ShowBlock(size_t Nic) {
  std::vector<StationView> Views;
  for (const Station &S : Stations) {
    // Stations on the default address are left out, as the interface lines already show that
    // address.
    if (S.Nic == Nic && S.Where.Address != 0) {
      Views.push_back({S.Where.Address, S.Where.SubnetMask, StationProtocol(S.Service)});
    }
  }
  // The caller must have checked that Config is not null; ShowText uses it at once.
  return ShowText(Nics[Nic]->Handle(), P->TestImageHandle(), Watches[Nic].Config, Views);
}

// Each controller's default address: printed when it comes or changes;
// the services waiting for it start then.
void HostRun::CheckAddresses() {
  static const IP4_STATION kDefaultStation = {0, 0, 0};
  for (size_t Index = 0; Index < Watches.size(); Index++) {
    Watch &W = Watches[Index];
    if (W.Config == nullptr) {
      continue;
    }
    auto V = ReadInterface(W.Config);
    // No address yet is not an error here; the next poll looks again.
    if (!V || V->Address == 0) {
      continue;
    }
    // A lease renewed with the same values stays silent. A change of address, mask or gateway
    // prints the line again.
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
      printf("%s", ShowBlock(Index).c_str());
    }
    // Only the first controller's address starts the ping, and only without stations, since
    // StartServices has otherwise started it. The null test keeps a later address change from
    // starting a second one.
    if (Index == 0 && O.Ping && O.Stations.empty() && Ping == nullptr && Exit == kExitOk) {
      StartPing(0, &kDefaultStation);
    }
    if (Index == 0 && Peer) {
      Peer->Begin(Bytes4(V->Address), P->NowMilliseconds());
    }
    // Reached while the form still waits for its lease; RunFormNow sets FormDone, so a later
    // change does not show it again.
    if (Index == FormNic && !FormDone && Exit == kExitOk) {
      RunFormNow();
    }
  }
}

// The run is over when it failed, when --for is up, when a ping run with
// nothing else to serve has its answers, when a configuration run has shown
// the address (and the form), or when the wait for an address gave up. On
// virtual time nobody else talks to the services: without --for the demo
// ends when all of it is done.
bool HostRun::Over(uint64_t ElapsedMs) const {
  if (Exit != kExitOk) {
    return true;
  }
  if (O.ForSeconds) {
    // A given duration decides alone: a ping that has finished earlier does not end the run.
    return ElapsedMs >= *O.ForSeconds * 1000;
  }
  // Stays true when there are no address options, so such a run does not wait for one here.
  bool AddressesDone = true;
  for (const AddressOption &A : O.Addresses) {
    AddressesDone = AddressesDone && Watches[A.Nic].Printed;
  }
  bool Serving = !O.UdpEcho.empty() || !O.Groups.empty();
  bool PingDone = Ping != nullptr && PingFinished(Ping);
  if (O.Virtual()) {
    // Work that was not asked for counts as done: no peer or no ping holds nothing up. The address
    // wait is the upper limit in any case.
    bool Done = FormDone && AddressesDone && (!Peer || Peer->Succeeded()) && (!O.Ping || PingDone);
    return Done || ElapsedMs >= O.AddressWaitMs();
  }
  if (Serving) {
    return false;  // until a signal
  }
  if (O.Ping) {
    // The time limit covers only a ping that could not start. One under way runs until it reports
    // its end.
    return PingDone || (Ping == nullptr && ElapsedMs >= O.AddressWaitMs());
  }
  if (O.Show && O.Addresses.empty()) {
    // The stored configurations: done once every controller shows its
    // address (one with --station children shows those at the end).
    for (size_t Index = 0; Index < Watches.size(); Index++) {
      // A controller without configuration, or with stations of its own, does not hold up the run.
      AddressesDone = AddressesDone && (Watches[Index].Config == nullptr || Watches[Index].Printed || HasStations(Index));
    }
  }
  return (FormDone && AddressesDone) || ElapsedMs >= O.AddressWaitMs();
}

// The demo mode runs on virtual time, in steps of one millisecond; the
// others follow the wall clock.
void HostRun::Serve(volatile const int *StopRequested) {
  if (Exit != kExitOk) {
    return;
  }
  auto Start = std::chrono::steady_clock::now();
  uint64_t VirtualStart = P->NowMilliseconds();
  // StopRequested is volatile and read on each turn, so a change made outside this loop, as by a
  // signal handler, ends it.
  while (!*StopRequested) {
    uint64_t Elapsed;
    if (O.Virtual()) {
      // Virtual time moves only through this call, so the demo does not depend on the speed of the
      // machine.
      P->Advance(1);
      Elapsed = P->NowMilliseconds() - VirtualStart;
    } else {
      P->Pump();
      Elapsed = uint64_t(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count());
    }
    // Addresses are polled at most every 10 ms, because a poll reads the whole interface record of
    // each controller: after a check at 1 ms the next is due at 11 ms.
    if (Elapsed >= NextCheckMs) {
      CheckAddresses();
      NextCheckMs = Elapsed + 10;
    }
    if (Peer) {
      Peer->Step(P->NowMilliseconds());
    }
    // After 10 seconds without a lease the form is shown anyway. An address seen by the check
    // above has already run it.
    if (!FormDone && Elapsed >= kFormWaitMs && Exit == kExitOk) {
      if (!FormWaitAnnounced) {
        fprintf(stderr, "quorlin-host: %s: no lease after %llu s; the form comes without it\n",
                O.Nics[FormNic].Name.c_str(), static_cast<unsigned long long>(kFormWaitMs / 1000));
        FormWaitAnnounced = true;
      }
      RunFormNow();
    }
    if (Over(Elapsed)) {
      break;
    }
    if (!O.Virtual()) {
      // The half millisecond of sleep keeps the loop from taking a whole processor. Virtual time
      // needs no pause.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
}

void HostRun::ReportEnd(bool Stopped) {
  if (P == nullptr) {
    return;
  }
  if (Ping != nullptr && !PingFinished(Ping)) {
    // Stopped before the ping was over: what it did so far (a request
    // still out counts as lost, as ping counts it).
    UINT32 Sent = 0, Received = 0;
    PingProgress(Ping, &Sent, &Received);
    // Calls the callback directly with this as its context, so a stopped ping gets the same
    // statistics and the same verdict.
    OnPingDone(this, Sent, Received);
  }
  if (O.Ping && Exit == kExitOk && (Ping == nullptr || !PingAllAnswered)) {
    Exit = kExitFailed;
    // A ping with lost replies has already printed its statistics and only changes the exit code.
    // One that never started gets a message of its own.
    if (Ping == nullptr) {
      Fail("ping " + IpText(O.Ping->Target) + ": never sent: no address came", EFI_NO_MAPPING);
    }
  }
  // Covers a run that ended before the form's lease or its waiting time came.
  if (Exit == kExitOk && !FormDone) {
    RunFormNow();
  }
  for (const AddressOption &A : O.Addresses) {
    // A run stopped by the user is not blamed for a missing address. Fail changes Exit, so only
    // the first missing address is reported.
    if (Exit == kExitOk && !Stopped && A.Nic < Watches.size() && !Watches[A.Nic].Printed) {
      if (A.Dhcp) {
        Fail(O.Nics[A.Nic].Name + ": no address: no DHCP lease within " + std::to_string(O.AddressWaitMs() / 1000) +
             " s (" + host::StatusText(EFI_TIMEOUT) + ")");
      } else {
        Fail(O.Nics[A.Nic].Name + ": no address: the static address did not come up (" +
             host::StatusText(EFI_NO_MAPPING) + ")");
      }
    }
  }
  // The peer's script is judged only if nothing failed before, so its message does not bury the
  // first cause.
  if (Peer && Exit == kExitOk && !Peer->Succeeded()) {
    Fail("wire peer: " + Peer->Missing());
  }
  // Controllers that never had a default address show their stations now.
  for (size_t Index = 0; O.Show && Index < Nics.size() && Index < Watches.size(); Index++) {
    if (!Watches[Index].Printed && HasStations(Index) && Watches[Index].Config != nullptr) {
      printf("%s", ShowBlock(Index).c_str());
    } else if (Watches[Index].Printed) {
      // The neighbours the run met, after its traffic.
      printf("arp cache %s\n%s", O.Nics[Index].Name.c_str(),
             ArpCacheText(Nics[Index]->Handle(), P->TestImageHandle(), Watches[Index].Address).c_str());
    }
  }
  if (O.Stats || O.Show) {
    for (size_t Index = 0; Index < Nics.size(); Index++) {
      printf("%s", StatsText(O.Nics[Index].Name, Nics[Index]->Handle()).c_str());
    }
  }
}

// Clean stop: the services, then the drivers (Stop runs for every
// controller), then the controllers; then the platform's own report.
void HostRun::Shutdown() {
  // Both the case where no platform was made and a second call end here, since P is reset at the
  // end.
  if (P == nullptr) {
    return;
  }
  PingStop(Ping);
  Ping = nullptr;
  // Echoes stop before the stations, the reverse of the order in which StartServices made them.
  for (UDP_ECHO_SERVICE *Echo : Echoes) {
    UdpEchoStop(Echo);
  }
  for (const Station &S : Stations) {
    StationStop(S.Service);
  }
  // One more turn of the platform comes after the stops and before the unload, while the driver's
  // image is still loaded.
  P->Pump();
  if (Quorlin != nullptr) {
    EFI_STATUS Status = P->UnloadImage(Quorlin);
    if (EFI_ERROR(Status)) {
      Fail("unloading Quorlin", Status);
    }
  }
  // Unloaded from the top down: DHCPv4 and ARP both sit on MNP, which therefore goes last. An
  // image that was not loaded is null and skipped.
  for (EFI_HANDLE Image : {Dhcp4, Drivers.Arp, Drivers.Mnp}) {
    if (Image != nullptr) {
      P->UnloadImage(Image);
    }
  }
  // Has to be asked before the links and the wire are released below.
  if (!O.Pcap.empty() && ((Wire && Wire->CaptureFailed()) || (!FdLinks.empty() && FdLinks[0]->CaptureFailed()))) {
    Fail("the capture " + O.Pcap + " is incomplete: a frame could not be written");
  }
  // The peer and the server were built on the wire and the controllers hold its ports, so the wire
  // goes after them.
  Peer.reset();
  Server.reset();
  Nics.clear();
  FdLinks.clear();
  Wire.reset();
  std::string StoreError = P->VariableStoreError();
  // An error already known at the start is not reported twice; a new one, as from a write during
  // the run, fails it.
  if (!StoreError.empty() && StoreError != StoreErrorAtStart) {
    Fail(StoreError);
  }
  // Taken after the services, drivers and controllers are gone, so what is still held counts as a
  // leak. Either list, if not empty, fails the run.
  std::vector<std::string> Leaks = P->LeakReport();
  std::vector<std::string> Violations = P->Violations();
  for (const std::string &Line : Leaks) {
    fprintf(stderr, "leak: %s\n", Line.c_str());
  }
  for (const std::string &Line : Violations) {
    fprintf(stderr, "violation: %s\n", Line.c_str());
  }
  fprintf(stderr, "quorlin-host: %zu leaks, %zu violations\n", Leaks.size(), Violations.size());
  if (!Leaks.empty() || !Violations.empty()) {
    Exit = kExitFailed;
  }
  P.reset();
}

int HostRun::Execute(volatile const int *StopRequested) {
  if (!CheckFiles()) {
    return Exit;
  }
  StartPlatform();
  OpenControllers();
  StartWireHosts();
  LoadDrivers();
  if (Exit == kExitOk) {
    ConfigureAddresses();
  }
  if (Exit == kExitOk) {
    StartServices();
  }
  // Runs after a failure too: Serve then returns at once, and the report and the shutdown still do
  // their part.
  Serve(StopRequested);
  ReportEnd(*StopRequested != 0);
  Shutdown();
  // Read last, because ReportEnd and Shutdown can still turn a good result into a failure.
  return Exit;
}

}  // namespace qhost

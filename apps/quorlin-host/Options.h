// quorlin-host's command line: what each option sets, read by a table of
// per-flag handlers, and one check of the options together. Pure host
// code with no platform behind it, so it is tested without a process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/quorlin-host/WirePeer.h"
#include "lib/base/Math.h"
#include "network/services/Ip4Services.h"
#include "platform/devices/Ethernet.h"

namespace qhost {

// Host-order IPv4 addresses as text and back; the parser is the strict
// dotted quad (four decimal fields of 1 to 3 digits, each at most 255,
// nothing else: no blanks, signs, or wrapping values).
std::string IpText(uint32_t Address);
std::optional<uint32_t> ParseIp(const std::string &Text);
// A decimal number of at most Max (digits only).
std::optional<uint64_t> ParseNumber(const std::string &Text, uint64_t Max);
uint32_t MaskOf(unsigned Prefix);
unsigned PrefixOf(uint32_t Mask);

struct NicOption {
  enum class Kind { Tap, Packet, Wire } Type;
  std::string Name;
  host::MacAddress Mac;
};

struct StationOption {
  size_t Nic;
  IP4_STATION Station;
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
  uint32_t LeaseSeconds = 3600;
  std::optional<uint32_t> PoolSize;  // default: up to 16
  std::string BootFile;
  std::optional<uint32_t> NextServer;
};

// The addresses the server hands out: host numbers First .. First+Size-1
// of its subnet, away from its own address.
struct DhcpPool {
  uint32_t Start;  // host order
  uint32_t Size;
};
// Nullopt when a pool of the asked size does not fit beside the server.
std::optional<DhcpPool> PoolOf(const DhcpServerOption &Server);

struct Options {
  std::vector<NicOption> Nics;
  std::vector<StationOption> Stations;
  std::vector<uint16_t> UdpEcho;
  std::optional<PING_OPTIONS> Ping;
  std::vector<uint32_t> Groups;
  std::string Pcap;
  std::optional<uint64_t> ForSeconds;
  std::optional<uint64_t> TimeoutSeconds;
  std::vector<AddressOption> Addresses;
  std::string Vars;
  bool Show = false;
  bool Stats = false;
  bool Form = false;
  std::vector<std::pair<std::string, std::string>> FormSets;
  bool FormSave = false;
  std::optional<DhcpServerOption> DhcpServer;
  std::optional<WirePeerOptions> Peer;

  // --dhcp or the demo's server need the DHCPv4 driver; otherwise it is
  // loaded when there (a stored DHCP policy then gets its lease).
  bool NeedDhcp() const;
  // The demo mode runs on virtual time: everything is in this process.
  bool Virtual() const { return DhcpServer.has_value() || Peer.has_value(); }
  // How long a wait for an address or a lease may take.
  uint64_t AddressWaitMs() const { return (TimeoutSeconds ? *TimeoutSeconds : kDefaultTimeoutSeconds) * 1000; }
  static constexpr uint64_t kDefaultTimeoutSeconds = 90;  // every DHCP retry of the driver
};

// The outcome of reading the command line.
struct ParsedCommandLine {
  enum class Action { Run, Help, Version, Usage } What = Action::Run;
  Options Values;
  std::string Error;  // with Usage: what is wrong, naming the option
};
ParsedCommandLine ParseCommandLine(const std::vector<std::string> &Args);
// The options together: "" when they make a run, else what is wrong.
std::string Validate(const Options &O);

// --help (every option, the exit codes and the environment), the short
// usage lines an option error ends with, and --version.
std::string HelpText();
std::string UsageText();
std::string VersionText();

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the run did not do all it was asked, or leaked
inline constexpr int kExitUsage = 2;   // the command line is wrong

}  // namespace qhost

/*
 * Turns the argument list of quorlin-host into an Options value, or into a request for help, the
 * version or a usage error. ParseCommandLine looks each flag up in kFlags and passes its text to
 * that row's handler, which parses it with the small helpers and either stores the result in
 * Options or returns the complaint. Options for one controller attach to the controller named last
 * so far, so arguments must be applied in the order given. Validate then checks the rules that
 * span several options. The same table yields the help text, and IPv4 addresses are mostly held as
 * 32-bit numbers that can be masked and compared directly.
 */
#include "apps/quorlin-host/Options.h"

#include <algorithm>
#include <cstdio>

#include "BuildInfo.h"

namespace qhost {

std::string IpText(uint32_t Address) {
  return host::ToString(host::Ipv4Address{uint8_t(Address >> 24), uint8_t(Address >> 16), uint8_t(Address >> 8),
                                          uint8_t(Address)});
}

// The inverse of IpText. The octets pass through EFI_IPv4_ADDRESS so that Ip4ToHost does the byte
// ordering, and the result can be combined with the masks from MaskOf.
std::optional<uint32_t> ParseIp(const std::string &Text) {
  auto A = host::ParseIpv4(Text);
  if (!A) {
    return std::nullopt;
  }
  EFI_IPv4_ADDRESS Bytes;
  std::copy(A->begin(), A->end(), Bytes.Addr);
  return Ip4ToHost(Bytes);
}

std::optional<uint64_t> ParseNumber(const std::string &Text, uint64_t Max) {
  // Twelve digits reach at most 999999999999, so the sum below cannot overflow 64 bits and Max
  // needs testing only once, at the end. Leading zeros count towards the twelve.
  if (Text.empty() || Text.size() > 12) {
    return std::nullopt;
  }
  uint64_t Value = 0;
  for (char C : Text) {
    // Digits only: a sign, a blank or a hex prefix refuses the whole text instead of ending the
    // number early.
    if (C < '0' || C > '9') {
      return std::nullopt;
    }
    Value = Value * 10 + uint64_t(C - '0');
  }
  if (Value > Max) {
    return std::nullopt;
  }
  return Value;
}

// The shift is done in 64 bits and then cut to 32: for 24, 0xFFFFFFFF << 8 loses its top byte and
// leaves 0xFFFFFF00. Prefix must not exceed 32, or the unsigned subtraction wraps; ParseCidr holds
// that limit.
uint32_t MaskOf(unsigned Prefix) { return Prefix == 0 ? 0 : uint32_t(0xFFFFFFFFull << (32 - Prefix)); }

// Counts the one bits from the top and stops at the first zero, so 0xFFFFFF00 gives 24. A mask
// with a gap would give only the length of its leading run. The test for 32 comes first, which
// keeps the shift within the width of the type.
unsigned PrefixOf(uint32_t Mask) {
  unsigned Prefix = 0;
  while (Prefix < 32 && (Mask & (0x80000000u >> Prefix)) != 0) {
    Prefix++;
  }
  return Prefix;
}

bool Options::NeedDhcp() const {
  // The in-process server counts by itself, even when no controller was given --dhcp.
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

std::optional<DhcpPool> PoolOf(const DhcpServerOption &D) {
  uint32_t Network = D.Address & D.SubnetMask, Hosts = ~D.SubnetMask, Server = D.Address & Hosts;
  // From .100 of the subnet (or its middle, for small ones), else from its
  // start; never over the server, the subnet's own or its broadcast address.
  uint32_t Preferred = Hosts > 116 ? 100 : Hosts / 2 + 1;
  uint32_t Size = D.PoolSize ? *D.PoolSize : std::min<uint32_t>(16, Hosts - Preferred);
  if (Size == 0) {
    return std::nullopt;
  }
  for (uint32_t First : {Preferred, 1u, Server + 1}) {
    // First is bounded before Hosts - First is taken, so that difference does not wrap. The last
    // address is First + Size - 1, hence at most Hosts - 1, one below the broadcast address.
    bool Fits = First >= 1 && First <= Hosts - 1 && Size <= Hosts - First;
    bool Clear = Server < First || Server >= First + Size;
    if (Fits && Clear) {
      return DhcpPool{Network + First, Size};
    }
  }
  if (!D.PoolSize && Server > 1) {
    return DhcpPool{Network + 1, std::min(Size, Server - 1)};  // a smaller pool below the server
  }
  return std::nullopt;
}

namespace {

// "head,key=value,key=value" -> head and the pairs.
struct OptionText {
  std::string Head;
  // In the order written, with repeated keys kept. The handler decides what a repeat means: most
  // settings keep the last one, while --static appends its lists.
  std::vector<std::pair<std::string, std::string>> Pairs;
};

// Never fails; judging the pieces is left to the handlers. Empty text gives an empty head, and a
// trailing comma gives a pair with an empty key, which the handlers refuse as a bad setting.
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
      // Only the first '=' separates, so a value may contain more of them. Without one, substr(0,
      // npos) takes the whole part as the key, and "key" and "key=" look the same from here on.
      S.Pairs.emplace_back(Part.substr(0, Eq), Eq == std::string::npos ? "" : Part.substr(Eq + 1));
    }
    if (Comma == std::string::npos) {
      break;
    }
    Start = Comma + 1;
  }
  return S;
}

// "A" or "A+B+..." (addresses joined with '+').
std::optional<std::vector<uint32_t>> ParseIpList(const std::string &Text) {
  // One bad address refuses the whole list, and a list that is returned has at least one entry, so
  // callers may use front() without testing for empty.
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
  return std::make_pair(*Address, MaskOf(unsigned(*Prefix)));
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

// The controller an option applies to: the one named last before it.
size_t LastNic(const Options &O) { return O.Nics.empty() ? 0 : O.Nics.size() - 1; }

std::string BadSetting(const char *Option, const std::string &Key, const std::string &Value) {
  // The leading std::string makes + join text, as two plain literals cannot be added. An empty
  // value drops the '=', so "count=" is reported as "count".
  return std::string("bad ") + Option + " setting: " + Key + (Value.empty() ? "" : "=" + Value);
}

// ---- One handler per flag: applies the value, or says what is wrong ----

std::string OnNic(Options &O, const std::string &Value) {
  OptionText S = Split(Value);
  NicOption Nic;
  // rfind with position 0 can match only at the start, so this is a prefix test; substr(4) then
  // drops "tap:".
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
    return "unknown controller kind: " + S.Head + " (tap:NAME, packet:IFNAME or wire)";
  }
  // Linux interface names: 1 to 15 bytes, no '/' or blank.
  if (Nic.Type != NicOption::Kind::Wire &&
      (Nic.Name.empty() || Nic.Name.size() > 15 || Nic.Name.find_first_of("/ \t\n") != std::string::npos)) {
    return "bad interface name in --nic " + S.Head;
  }
  // The last byte is the controller's number from 1, which keeps default addresses distinct from
  // each other. The limit of 250 further down also keeps that number within one byte.
  Nic.Mac = {0x02, 0x51, 0x52, 0x4C, 0x00, uint8_t(O.Nics.size() + 1)};
  for (auto &[Key, Val] : S.Pairs) {
    if (Key != "mac") {
      return BadSetting("--nic", Key, Val);
    }
    auto Mac = host::ParseMac(Val);
    // A multicast or all-zero address cannot be the source address of a station on Ethernet.
    if (!Mac || host::IsMulticast(*Mac) || *Mac == host::MacAddress{}) {
      return "bad MAC address: " + Val + " (a unicast address such as 02:00:00:00:00:01)";
    }
    Nic.Mac = *Mac;
  }
  if (O.Nics.size() >= 250) {
    return "too many --nic";
  }
  O.Nics.push_back(Nic);
  return "";
}

std::string OnStation(Options &O, const std::string &Value) {
  OptionText S = Split(Value);
  auto Cidr = ParseCidr(S.Head);
  if (!Cidr || !IsHostOf(Cidr->first, Cidr->second)) {
    return "bad station address: " + S.Head;
  }
  // The gateway starts at 0 and stays so without gw=; a repeated gw= keeps the last one.
  StationOption St = {LastNic(O), {Cidr->first, Cidr->second, 0}};
  for (auto &[Key, Val] : S.Pairs) {
    auto Gateway = ParseIp(Val);
    if (Key != "gw" || !Gateway) {
      return BadSetting("--station", Key, Val);
    }
    St.Station.Gateway = *Gateway;
  }
  O.Stations.push_back(St);
  return "";
}

std::string OnUdpEcho(Options &O, const std::string &Value) {
  // The upper limit makes the cast to 16 bits lossless. Each --udp-echo adds a port to the list.
  auto Port = ParseNumber(Value, 65535);
  if (!Port || *Port == 0) {
    return "bad UDP port: " + Value;
  }
  O.UdpEcho.push_back(uint16_t(*Port));
  return "";
}

std::string OnPing(Options &O, const std::string &Value) {
  OptionText S = Split(Value);
  auto Target = ParseIp(S.Head);
  if (!Target) {
    return "bad ping target: " + S.Head;
  }
  // The defaults for count, size and interval, in that order. A second --ping replaces the first
  // one entirely, settings included.
  PING_OPTIONS P = {*Target, 4, 56, 1000};
  for (auto &[Key, Val] : S.Pairs) {
    std::optional<uint64_t> N;
    // The key is compared first, so N is parsed only against the limit of its own setting. A known
    // key with a value out of range fails its branch and ends in the same message as an unknown
    // key. A count of 0 is refused, while a size or an interval of 0 is accepted.
    if (Key == "count" && (N = ParseNumber(Val, 65535)) && *N > 0) {
      P.Count = uint32_t(*N);
    } else if (Key == "size" && (N = ParseNumber(Val, UDP_MAX_PAYLOAD))) {
      P.Size = uint32_t(*N);
    } else if (Key == "interval" && (N = ParseNumber(Val, 3600000))) {
      P.IntervalMs = uint32_t(*N);
    } else {
      return BadSetting("--ping", Key, Val);
    }
  }
  O.Ping = P;
  return "";
}

std::string OnJoin(Options &O, const std::string &Value) {
  auto Group = ParseIp(Value);
  // Multicast addresses are those whose top four bits are 1110, so comparing the top four bits
  // with 0xE covers the whole range.
  if (!Group || (*Group >> 28) != 0xE) {
    return "--join needs a multicast group address (224.0.0.0 to 239.255.255.255): " + Value;
  }
  O.Groups.push_back(*Group);
  return "";
}

std::string OnStatic(Options &O, const std::string &Value) {
  OptionText S = Split(Value);
  auto Cidr = ParseCidr(S.Head);
  // A zero mask is refused here, although ParseCidr accepts "/0" and --station takes it.
  if (!Cidr || Cidr->second == 0 || !IsHostOf(Cidr->first, Cidr->second)) {
    return "bad --static address: " + S.Head;
  }
  AddressOption A = {LastNic(O), false, Cidr->first, Cidr->second, {}, {}};
  for (auto &[Key, Val] : S.Pairs) {
    auto List = ParseIpList(Val);
    if (Key == "gw" && List) {
      // A gateway is a neighbour: another host of the same subnet.
      for (uint32_t G : *List) {
        if (!IsHostOf(G, A.SubnetMask) || ((G ^ A.Address) & A.SubnetMask) != 0 || G == A.Address) {
          return "bad --static gateway: " + IpText(G) + " (another host of " + IpText(A.Address & A.SubnetMask) +
                 "/" + std::to_string(PrefixOf(A.SubnetMask)) + ")";
        }
      }
      // Appended, so "gw=A,gw=B" equals "gw=A+B" and the order is kept. DNS servers below get no
      // subnet check, as they may lie behind a gateway.
      A.Gateways.insert(A.Gateways.end(), List->begin(), List->end());
    } else if (Key == "dns" && List) {
      A.Dns.insert(A.Dns.end(), List->begin(), List->end());
    } else {
      return BadSetting("--static", Key, Val);
    }
  }
  O.Addresses.push_back(A);
  return "";
}

std::string OnDhcp(Options &O, const std::string &) {
  // Address, mask and lists stay empty, since the lease supplies them. The entry still counts as
  // the controller's one address option in Validate.
  O.Addresses.push_back({LastNic(O), true, 0, 0, {}, {}});
  return "";
}

std::string OnVars(Options &O, const std::string &Value) {
  // An empty name can arrive as "--vars=" or as an empty argument.
  if (Value.empty()) {
    return "--vars needs a file name";
  }
  O.Vars = Value;
  return "";
}

std::string OnShow(Options &O, const std::string &) {
  O.Show = true;
  return "";
}

std::string OnStats(Options &O, const std::string &) {
  O.Stats = true;
  return "";
}

std::string OnForm(Options &O, const std::string &) {
  O.Form = true;
  return "";
}

std::string OnFormSet(Options &O, const std::string &Value) {
  size_t Eq = Value.find('=');
  // The question must not be empty, but the value may be. The split is at the first '=', so the
  // value can hold others.
  if (Eq == std::string::npos || Eq == 0) {
    return "--form-set needs QUESTION=VALUE: " + Value;
  }
  O.FormSets.emplace_back(Value.substr(0, Eq), Value.substr(Eq + 1));
  return "";
}

std::string OnFormSave(Options &O, const std::string &) {
  O.FormSave = true;
  return "";
}

std::string OnDhcpServer(Options &O, const std::string &Value) {
  OptionText S = Split(Value);
  auto Cidr = ParseCidr(S.Head);
  // The pool needs room: at most a /28.
  if (!Cidr || (Cidr->second & 0xF) != 0 || !IsHostOf(Cidr->first, Cidr->second)) {
    return "bad --dhcp-server address: " + S.Head + " (a host address of a subnet of /28 or larger)";
  }
  DhcpServerOption D;
  D.Address = Cidr->first;
  D.SubnetMask = Cidr->second;
  for (auto &[Key, Val] : S.Pairs) {
    // Parsed for every key, though only router, dns and next-server look at the result; for the
    // others a failed parse means nothing.
    auto List = ParseIpList(Val);
    std::optional<uint64_t> N;
    if (Key == "router" && List && List->size() == 1) {
      D.Router = List->front();
    } else if (Key == "dns" && List) {
      D.Dns = *List;
    } else if (Key == "lease" && (N = ParseNumber(Val, 0xFFFFFFFFu)) && *N >= 10) {
      D.LeaseSeconds = uint32_t(*N);  // 4294967295: infinite
    } else if (Key == "pool" && (N = ParseNumber(Val, 0xFFFF)) && *N > 0) {
      D.PoolSize = uint32_t(*N);
    } else if (Key == "file" && !Val.empty() && Val.size() <= 127) {
      D.BootFile = Val;  // the header's 128-byte file field, with its NUL
    } else if (Key == "next-server" && List && List->size() == 1) {
      D.NextServer = List->front();
    } else {
      return BadSetting("--dhcp-server", Key, Val);
    }
  }
  // Tested after all settings are read, because pool= may stand anywhere among them. Only whether
  // a pool exists matters here; the range itself is not stored.
  if (!PoolOf(D)) {
    return "--dhcp-server: a pool of " + std::to_string(D.PoolSize.value_or(0)) + " addresses does not fit in " +
           IpText(D.Address & D.SubnetMask) + "/" + std::to_string(PrefixOf(D.SubnetMask)) + " beside the server";
  }
  O.DhcpServer = D;
  return "";
}

std::string OnWirePeer(Options &O, const std::string &Value) {
  OptionText S = Split(Value);
  auto Address = host::ParseIpv4(S.Head);
  if (!Address) {
    return "bad --wire-peer address: " + S.Head;
  }
  WirePeerOptions W;
  W.Address = *Address;
  for (auto &[Key, Val] : S.Pairs) {
    std::optional<uint64_t> N;
    if (Key == "pings" && (N = ParseNumber(Val, 1000))) {
      W.Pings = unsigned(*N);
    } else if (Key == "big" && (N = ParseNumber(Val, UDP_MAX_PAYLOAD)) && *N > 0) {
      W.BigBytes = unsigned(*N);
    } else if (Key == "udp" && (N = ParseNumber(Val, 65535)) && *N > 0) {
      W.UdpPort = uint16_t(*N);
    } else {
      return BadSetting("--wire-peer", Key, Val);
    }
  }
  // The big data travels on the last ping, so it needs at least one: "pings=0,big=2000" becomes
  // one ping.
  if (W.BigBytes != 0 && W.Pings == 0) {
    W.Pings = 1;
  }
  O.Peer = W;
  return "";
}

std::string OnPcap(Options &O, const std::string &Value) {
  if (Value.empty()) {
    return "--pcap needs a file name";
  }
  O.Pcap = Value;
  return "";
}

std::string OnFor(Options &O, const std::string &Value) {
  // At most 365 days. Zero is accepted, unlike for --timeout.
  auto Seconds = ParseNumber(Value, 86400 * 365);
  if (!Seconds) {
    return "bad --for value: " + Value + " (seconds)";
  }
  O.ForSeconds = *Seconds;
  return "";
}

std::string OnTimeout(Options &O, const std::string &Value) {
  auto Seconds = ParseNumber(Value, 86400);
  if (!Seconds || *Seconds == 0) {
    return "bad --timeout value: " + Value + " (1 to 86400 seconds)";
  }
  O.TimeoutSeconds = *Seconds;
  return "";
}

// One row of the command line and of its help. The table's order is the order of the help text, so
// a new flag needs only a row and a handler.
struct Flag {
  const char *Name;
  const char *Value;  // null: the flag takes no value
  const char *Help;
  // Returns "" on success. A null handler marks a row that is there for the help only, such as the
  // further forms of --nic. The handlers store into Options as their last step, so a refused value
  // leaves it unchanged.
  std::string (*Apply)(Options &, const std::string &);
};

// --help and --version are read before the table; they are listed in the help text.
constexpr Flag kFlags[] = {
    {"--nic", "tap:NAME[,mac=MAC]",
     "A controller on the TAP device NAME (created, or attached to when it exists). Repeatable; the options below "
     "that name no controller apply to the one named last before them.",
     OnNic},
    {"--nic", "packet:IFNAME[,mac=MAC]", "A controller on the host interface IFNAME through a packet socket (promiscuous).",
     nullptr},
    {"--nic", "wire[,mac=MAC]",
     "A controller on the in-process virtual wire (all wire controllers share one). MAC defaults to "
     "02:51:52:4c:00:NN, NN counting the controllers from 1.",
     nullptr},
    {"--station", "ADDR/PREFIX[,gw=GATEWAY]",
     "An EFI_IP4_PROTOCOL child with its own station address (and a default route to GATEWAY); the services use "
     "it.",
     OnStation},
    {"--udp-echo", "PORT", "Every UDP datagram to PORT (up to 65507 bytes) goes back to its sender unchanged.", OnUdpEcho},
    {"--ping", "ADDR[,count=N][,size=BYTES][,interval=MS]",
     "ICMP echo requests (defaults 4, 56, 1000 ms) from the station on ADDR's subnet, else from the first; one "
     "line per reply with its round-trip time and a summary at the end.",
     OnPing},
    {"--join", "GROUP", "The first station joins the multicast GROUP (IGMP).", OnJoin},
    {"--static", "ADDR/PREFIX[,gw=GATEWAY][,dns=A+B]",
     "A static configuration through EFI_IP4_CONFIG2_PROTOCOL.SetData: policy, manual address, gateways and DNS "
     "servers ('+' joins several). A gateway or DNS list stored before and left out here is cleared.",
     OnStatic},
    {"--dhcp", nullptr, "The DHCP policy for the controller (needs the DHCPv4 driver image).", OnDhcp},
    {"--vars", "FILE",
     "The variable store file: every controller's configuration is kept there across runs (see fw-vars). A damaged "
     "file is kept as FILE.bad and replaced; a path that cannot be written fails the run at once.",
     OnVars},
    {"--show", nullptr,
     "Once a controller has its address: its interface, address, routes and DNS servers as GetData reports them, "
     "each station's routes, and the controller's ARP cache; at the end the same again (and --stats).",
     OnShow},
    {"--stats", nullptr, "At the end: the IPv4 service's counters of every controller, like netstat -s.", OnStats},
    {"--form", nullptr,
     "The setup form of the first configured (else the first) controller as text; after the lease when that "
     "controller is under --dhcp.",
     OnForm},
    {"--form-set", "QUESTION=VALUE",
     "Change a form field, by its prompt text (\"Local IP Address\") or question id (258). Needs --form.", OnFormSet},
    {"--form-save", nullptr, "Choose \"Save Changes and Exit\": the driver applies and stores the form. Needs --form.",
     OnFormSave},
    {"--dhcp-server", "ADDR/PREFIX[,KEY=VALUE]...",
     "The in-process DHCP server on the virtual wire (demo mode). Settings: router=R, dns=A+B, lease=S (seconds, "
     "default 3600, at least 10; 4294967295 is infinite), pool=N (addresses, default up to 16, from .100 of the "
     "subnet), file=NAME and next-server=A (the boot file and its server, for network boot).",
     OnDhcpServer},
    {"--wire-peer", "ADDR[,pings=N][,big=BYTES][,udp=PORT]",
     "A scripted host on the wire (demo mode) that pings the first controller N times (the last with BYTES of "
     "data), sends a 100-byte UDP datagram to PORT and checks every answer.",
     OnWirePeer},
    {"--pcap", "FILE", "Capture the frames of the first TAP/packet controller, or of the virtual wire.", OnPcap},
    {"--for", "SECONDS", "Run that long, then stop cleanly.", OnFor},
    {"--timeout", "SECONDS",
     "Give up waiting for an address or a DHCP lease after SECONDS (default 90: every retry of the DHCP client).",
     OnTimeout},
};

const Flag *FindFlag(const std::string &Name) {
  for (const Flag &F : kFlags) {
    // Names must match in full. Skipping rows without a handler makes "--nic" resolve to the one
    // row that can apply it, wherever the others stand.
    if (Name == F.Name && F.Apply != nullptr) {
      return &F;
    }
  }
  return nullptr;
}

// Text folded at Width columns, each line after Indent spaces.
std::string Fold(const std::string &Text, size_t Indent, size_t Width) {
  std::string Out, Line;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t Space = Text.find(' ', Start);
    std::string Word = Text.substr(Start, Space == std::string::npos ? std::string::npos : Space - Start);
    // The 1 is the blank before the word. An empty line is never flushed, so a word wider than the
    // space left goes out whole on its own line. With indent 8 and width 79 a line holds up to 71
    // characters of text.
    if (!Line.empty() && Indent + Line.size() + 1 + Word.size() > Width) {
      Out += std::string(Indent, ' ') + Line + "\n";
      Line.clear();
    }
    Line += (Line.empty() ? "" : " ") + Word;
    Start = Space == std::string::npos ? Text.size() : Space + 1;
  }
  if (!Line.empty()) {
    Out += std::string(Indent, ' ') + Line + "\n";
  }
  return Out;
}

}  // namespace

std::string UsageText() {
  return "usage: quorlin-host --nic KIND[,mac=MAC]... [OPTION]...\n"
         "Try 'quorlin-host --help' for more information.\n";
}

std::string VersionText() {
  return std::string("quorlin-host ") + kBuildVersion + " (commit " + kBuildCommit + ")\n";
}

std::string HelpText() {
  std::string Out = "Usage: quorlin-host --nic KIND[,mac=MAC]... [OPTION]...\n" +
                    Fold("Run the Quorlin IPv4 driver image on the host platform, bound to one or more network "
                         "controllers, with a UDP echo and an ICMP echo client on its EFI_IP4_PROTOCOL children, "
                         "address configuration through EFI_IP4_CONFIG2_PROTOCOL and its setup form.",
                         0, 79) +
                    "\nOptions:\n";
  for (const Flag &F : kFlags) {
    // The flag and its value form stay on one unfolded line, whatever their length; only the
    // description is folded.
    std::string Head = std::string("  ") + F.Name + (F.Value != nullptr ? std::string(" ") + F.Value : "");
    Out += Head + "\n" + Fold(F.Help, 8, 79);
  }
  Out += "  --help\n" + Fold("Show this text and exit.", 8, 79);
  Out += "  --version\n" + Fold("Show the version and the commit it was built from, and exit.", 8, 79);
  Out += "\n" + Fold(
      "Without --station every controller gets a child on its default address (under the DHCP policy that child "
      "starts DHCP); the services then need --static, --dhcp, --vars or --dhcp-server. With --dhcp-server or "
      "--wire-peer (the first --nic must be wire) the run is on virtual time: it is deterministic and --for 5 takes "
      "milliseconds. Without --for a run ends when what it was asked is done (a ping run when the ping is over; a "
      "configuration run once the address is shown, or after --timeout), or on SIGINT or SIGTERM.", 0, 79);
  Out +=
      "\n"
      "Exit status:\n"
      "  0     everything asked for was done, with no leak and no violation\n"
      "  1     the run failed: a device or image could not be opened, an address or\n"
      "        lease did not come, a ping reply was lost, the variable store or the\n"
      "        capture could not be written, or the platform found a leak or violation\n"
      "  2     the command line is wrong\n"
      "\n"
      "Environment:\n"
      "  QUORLIN_IMAGE\n"
      "        the IPv4 driver image to load (default: the build's Quorlin.so)\n"
      "  HOST_LINK_DRIVER_DIR\n"
      "        the folder with the MNP, ARP and DHCPv4 driver images (default: the\n"
      "        build's)\n"
      "\n"
      "Examples:\n"
      "  quorlin-host --nic tap:qh0 --station 10.79.0.2/24 --udp-echo 7\n"
      "  quorlin-host --nic wire --dhcp-server 10.0.0.1/24,lease=60 --dhcp --show\n"
      "  quorlin-host --nic wire --vars cfg.vars --static 192.168.10.12/24 --show\n";
  return Out;
}

// Returns the first broken rule in words, or "". It runs once all arguments are applied, so these
// rules hold whatever order the options came in.
std::string Validate(const Options &O) {
  if (O.Nics.empty()) {
    return "at least one --nic is needed";
  }
  if (!O.Groups.empty() && O.Stations.empty()) {
    return "--join needs a --station";
  }
  // The services run on a station, or on the default address when one is
  // to come: set here, stored in --vars, or leased from the demo's server.
  if ((!O.UdpEcho.empty() || O.Ping) && O.Stations.empty() && O.Addresses.empty() && O.Vars.empty() &&
      !O.DhcpServer) {
    return "--udp-echo and --ping need a --station, or --static, --dhcp, --vars or --dhcp-server";
  }
  // Nics[0] exists because the empty list has already been refused above.
  if ((O.DhcpServer || O.Peer) && O.Nics[0].Type != NicOption::Kind::Wire) {
    return "--dhcp-server and --wire-peer need the first --nic to be a wire";
  }
  if ((O.FormSave || !O.FormSets.empty()) && !O.Form) {
    return "--form-set and --form-save need --form";
  }
  for (size_t I = 0; I < O.Addresses.size(); I++) {
    for (size_t J = I + 1; J < O.Addresses.size(); J++) {
      // Compares the resolved controller index, so "--dhcp --nic wire --dhcp" is refused too: both
      // options belong to controller 0.
      if (O.Addresses[I].Nic == O.Addresses[J].Nic) {
        return "one --static or --dhcp per controller";
      }
    }
  }
  for (size_t I = 0; I < O.Nics.size(); I++) {
    for (size_t J = I + 1; J < O.Nics.size(); J++) {
      // Only the same kind with the same name clashes; "tap:x" and "packet:x" may stand together.
      // Wire controllers are meant to share their one wire.
      if (O.Nics[I].Type != NicOption::Kind::Wire && O.Nics[I].Type == O.Nics[J].Type && O.Nics[I].Name == O.Nics[J].Name) {
        return "--nic " + O.Nics[I].Name + " is named twice";
      }
    }
  }
  return "";
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string> &Args) {
  ParsedCommandLine Result;
  // Fills the shared Result and returns a copy of it. Values keeps whatever was applied before the
  // error, so What has to be looked at before Values is used.
  auto Usage = [&](const std::string &Why) {
    Result.What = ParsedCommandLine::Action::Usage;
    Result.Error = Why;
    return Result;
  };
  // A pass of its own, so that help and version win over errors anywhere on the line: "--bogus
  // --help" still gives the help. It looks at each argument, including those that stand as the
  // value of another flag.
  for (const std::string &Arg : Args) {
    if (Arg == "--help" || Arg == "-h") {
      Result.What = ParsedCommandLine::Action::Help;
      return Result;
    }
    if (Arg == "--version") {
      Result.What = ParsedCommandLine::Action::Version;
      return Result;
    }
  }
  for (size_t Index = 0; Index < Args.size(); Index++) {
    std::string Name = Args[Index], Value;
    // --flag=VALUE is the same as --flag VALUE.
    size_t Eq = Name.find('=');
    // Only a name starting with "--" is split, and at its first '=', so "--form-set=Q=V" gives the
    // value "Q=V".
    bool Inline = Name.rfind("--", 0) == 0 && Eq != std::string::npos;
    if (Inline) {
      Value = Name.substr(Eq + 1);
      Name = Name.substr(0, Eq);
    }
    const Flag *F = FindFlag(Name);
    if (F == nullptr) {
      // Quotes the argument as it was typed, since Name may have lost its "=VALUE" by now.
      return Usage("unknown option: " + Args[Index]);
    }
    if (F->Value != nullptr && !Inline) {
      if (Index + 1 >= Args.size()) {
        return Usage(Name + " needs a value: " + F->Value);
      }
      // Steps over the value so that the loop does not read it as a flag. The value is taken as it
      // is, even if it starts with "--".
      Value = Args[++Index];
    } else if (F->Value == nullptr && Inline) {
      return Usage(Name + " takes no value");
    }
    // Applied at once and in order, because LastNic depends on the controllers added so far. The
    // first complaint ends the parse.
    std::string Error = F->Apply(Result.Values, Value);
    if (!Error.empty()) {
      return Usage(Error);
    }
  }
  std::string Error = Validate(Result.Values);
  if (!Error.empty()) {
    return Usage(Error);
  }
  // What is not set on this path, so the value it starts with is the one that stands for a good
  // command line.
  return Result;
}

}  // namespace qhost

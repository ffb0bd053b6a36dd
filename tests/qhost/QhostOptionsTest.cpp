// quorlin-host's command line without a process: every refused option
// with the reason it names, what the accepted ones set, the DHCP server's
// pool placement, and a help text that covers every option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/quorlin-host/Options.h"

namespace {

using qhost::ParseCommandLine;
using qhost::ParsedCommandLine;
using Action = qhost::ParsedCommandLine::Action;

// One refused command line. Args goes to the parser as it stands, with no program name in front,
// so its first element is already an option.
struct BadCase {
  std::vector<std::string> Args;
  // Matched anywhere in the error, so a row can fix just the leading words or, as with mtu=9000
  // and lease=5, also the setting the message has to quote.
  const char *Reason;  // part of the error text
};

// The checks are EXPECT, so a wrong row is reported and the rows after it still run. Some rows
// break a rule that only shows when several options are seen together, such as one tap named twice
// or --join without --station.
TEST(QhostOptionsTest, BadOptionsAreRefusedWithTheirReason) {
  // 4294967306 is 2^32 + 10 and would pass as 10 if it wrapped in 32 bits. A /28 has 14 host
  // addresses and the server takes one, so pool=15 cannot fit. The file field of a DHCP message is
  // 128 bytes with its ending zero, so 128 letters are one too many. abcdefghijklmnop has 16
  // characters, one more than a Linux interface name can hold. 01:00:5e:00:00:01 has the group bit
  // set in its first byte.
  const BadCase Cases[] = {
      {{"--nic", "wire", "--static", "10.0.0.5"}, "bad --static address"},
      {{"--nic", "wire", "--static", "10.0.0.5/33"}, "bad --static address"},
      {{"--nic", "wire", "--static", "224.0.0.5/24"}, "bad --static address"},
      {{"--nic", "wire", "--static", "10.0.0.5/24,gw=10.0.0"}, "bad --static setting"},
      {{"--nic", "wire", "--static", "10.0.0.0/24"}, "bad --static address"},    // the subnet's own address
      {{"--nic", "wire", "--static", "10.0.0.255/24"}, "bad --static address"},  // its broadcast address
      {{"--nic", "wire", "--static", "10.0.0.5/24,gw=10.1.0.1"}, "bad --static gateway"},  // not a neighbour
      {{"--nic", "wire", "--static", "10.0.0.5/24,gw=10.0.0.5"}, "bad --static gateway"},  // ourselves
      {{"--nic", "wire", "--static", "10.0.0.5/24,dns=10.0.0.1+"}, "bad --static setting"},
      {{"--nic", "wire", "--static", "10.0.0.5/24,mtu=9000"}, "bad --static setting: mtu=9000"},
      {{"--nic", "wire", "--static", "10.0.0.5/24", "--dhcp"}, "one --static or --dhcp per controller"},
      // The strict dotted quad: no blanks, signs, or values that wrap.
      {{"--nic", "wire", "--static", " 10.0.0.5/24"}, "bad --static address"},
      {{"--nic", "wire", "--static", "+10.+0.0.5/24"}, "bad --static address"},
      {{"--nic", "wire", "--static", "4294967306.0.0.5/24"}, "bad --static address"},
      {{"--nic", "wire", "--station", "10.0.0.2/24", "--ping", "10.0.0.1 "}, "bad ping target"},
      {{"--nic", "wire", "--station", "010.0.0.2/24,gw=0x0a000001"}, "bad --station setting"},
      {{"--nic", "wire", "--vars", ""}, "--vars needs a file name"},
      {{"--nic", "wire", "--pcap", ""}, "--pcap needs a file name"},
      {{"--nic", "wire", "--form-save"}, "need --form"},
      {{"--nic", "wire", "--form", "--form-set", "=1"}, "QUESTION=VALUE"},
      {{"--nic", "wire", "--form", "--form-set", "Configured"}, "QUESTION=VALUE"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.0/24"}, "bad --dhcp-server address"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/30"}, "bad --dhcp-server address"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24,router=1.2.3"}, "bad --dhcp-server setting"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24,lease=5"}, "bad --dhcp-server setting: lease=5"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24,pool=0"}, "bad --dhcp-server setting: pool=0"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/28,pool=15"}, "does not fit"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24,file=" + std::string(128, 'f')}, "bad --dhcp-server setting"},
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24,next-server=10.0.0"}, "bad --dhcp-server setting"},
      {{"--nic", "tap:q0", "--dhcp-server", "10.0.0.1/24"}, "need the first --nic to be a wire"},
      {{"--nic", "wire", "--wire-peer", "10.0.0.50,pings=x"}, "bad --wire-peer setting"},
      {{"--nic", "wire", "--wire-peer", "10.0.0.50,big=0"}, "bad --wire-peer setting"},
      {{"--nic", "wire", "--wire-peer", "10.0.0.50,udp=70000"}, "bad --wire-peer setting"},
      {{"--nic", "wire", "--wire-peer", "nobody"}, "bad --wire-peer address"},
      {{"--nic", "wire", "--udp-echo", "7"}, "need a --station"},  // no address would ever come
      {{"--nic", "wire", "--ping", "10.0.0.1"}, "need a --station"},
      {{"--nic", "wire", "--station", "10.0.0.2/24", "--join", "10.0.0.1"}, "multicast group"},
      {{"--nic", "wire", "--join", "224.0.0.9"}, "--join needs a --station"},
      {{"--nic", "tap:"}, "bad interface name"},
      {{"--nic", "tap:a/b"}, "bad interface name"},
      {{"--nic", "tap:abcdefghijklmnop"}, "bad interface name"},
      {{"--nic", "tap:q0", "--nic", "tap:q0"}, "named twice"},
      {{"--nic", "wire,mac=01:00:5e:00:00:01"}, "bad MAC address"},
      {{"--nic", "wire,speed=10"}, "bad --nic setting"},
      {{"--nic", "bus:1"}, "unknown controller kind"},
      {{"--nic", "wire", "--timeout", "0"}, "bad --timeout value"},
      {{"--nic", "wire", "--for", "-1"}, "bad --for value"},
      {{"--nic", "wire", "--show=yes"}, "--show takes no value"},
      {{"--nic"}, "--nic needs a value"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{}, "at least one --nic"},
  };
  for (const BadCase &C : Cases) {
    ParsedCommandLine R = ParseCommandLine(C.Args);
    std::string Line;
    for (const std::string &A : C.Args) Line += A + " ";
    EXPECT_EQ(R.What, Action::Usage) << Line;
    // Usage alone would also pass for a row refused on other grounds; the text ties the row to its
    // own rule.
    EXPECT_NE(R.Error.find(C.Reason), std::string::npos) << Line << "-> " << R.Error;
  }
}

TEST(QhostOptionsTest, AcceptedOptionsSetWhatTheySay) {
  // The line mixes values given as the next argument (--ping) with joined ones (--timeout=7), so
  // both spellings have to parse.
  ParsedCommandLine R = ParseCommandLine(
      {"--nic", "wire", "--nic", "wire,mac=02:00:00:00:00:09", "--static", "10.0.0.5/24,gw=10.0.0.1,dns=10.0.0.8+10.0.0.9",
       "--dhcp-server=10.0.0.1/24,router=10.0.0.1,lease=60,pool=4,file=boot/bootaa64.efi,next-server=10.0.0.2",
       "--ping", "10.0.0.7,count=2,size=1472,interval=5", "--timeout=7", "--stats"});
  ASSERT_EQ(R.What, Action::Run) << R.Error;
  const qhost::Options &O = R.Values;
  ASSERT_EQ(O.Nics.size(), 2u);
  // The first wire has no mac= setting, so this is the default it gets; the second keeps the
  // address from the line.
  EXPECT_EQ(O.Nics[0].Mac, (host::MacAddress{0x02, 0x51, 0x52, 0x4C, 0x00, 0x01}));
  EXPECT_EQ(O.Nics[1].Mac, (host::MacAddress{0x02, 0, 0, 0, 0, 0x09}));
  ASSERT_EQ(O.Addresses.size(), 1u);
  EXPECT_EQ(O.Addresses[0].Nic, 1u) << "applies to the controller named last before it";
  EXPECT_EQ(O.Addresses[0].Address, 0x0A000005u);
  EXPECT_EQ(O.Addresses[0].SubnetMask, 0xFFFFFF00u);
  // The + separates servers inside one dns= value, since a comma already ends the setting. Their
  // order is kept.
  EXPECT_EQ(O.Addresses[0].Dns, (std::vector<uint32_t>{0x0A000008u, 0x0A000009u}));
  ASSERT_TRUE(O.DhcpServer);
  EXPECT_EQ(O.DhcpServer->LeaseSeconds, 60u);
  EXPECT_EQ(O.DhcpServer->PoolSize, 4u);
  EXPECT_EQ(O.DhcpServer->BootFile, "boot/bootaa64.efi");
  EXPECT_EQ(O.DhcpServer->NextServer, 0x0A000002u);
  ASSERT_TRUE(O.Ping);
  EXPECT_EQ(O.Ping->Count, 2u);
  EXPECT_EQ(O.Ping->Size, 1472u);
  EXPECT_EQ(O.Ping->IntervalMs, 5u);
  // --timeout counts seconds and the wait is in milliseconds, so 7 becomes 7000.
  EXPECT_EQ(O.AddressWaitMs(), 7000u);
  EXPECT_TRUE(O.Stats);
  EXPECT_TRUE(O.Virtual());
  // True although controller 1 has a static address: controller 0 was given neither --static nor
  // --dhcp.
  EXPECT_TRUE(O.NeedDhcp());

  // The unknown option stands before --help, so the parser may not settle on the first bad
  // argument it meets.
  EXPECT_EQ(ParseCommandLine({"--nic", "wire", "--bogus", "--help"}).What, Action::Help) << "help wins";
  EXPECT_EQ(ParseCommandLine({"--version"}).What, Action::Version);
}

// The rows expect the pool at .100 when it fits there and misses the server, in the middle of a
// small subnet, and otherwise at the first host address or right after the server.
TEST(QhostOptionsTest, DhcpPoolStaysClearOfTheServer) {
  struct PoolCase {
    const char *Server;
    // Without a value no pool= is passed and the size is the default, which the rows expect to be
    // 16 in a /24 and 7 in a /28.
    std::optional<uint32_t> Size;
    uint32_t Start, Count;  // Count 0: refused
  };
  // A server at .105 lies inside .100 to .115, so the pool moves to .1 through .16. 200 addresses
  // from .100 would end at .299, so they run from .2 to .201 instead. In the /28 the seven from .8
  // end at .14, just below the broadcast address. Thirteen fill .2 to .14 exactly, and fourteen
  // would need the server's own address. In the /16 the 1000 addresses run on to 10.0.4.75.
  const PoolCase Cases[] = {
      {"10.0.0.1/24", std::nullopt, 0x0A000064u, 16},  // .100 - .115
      {"10.0.0.105/24", std::nullopt, 0x0A000001u, 16},
      {"10.0.0.1/24", 200, 0x0A000002u, 200},          // does not fit from .100: after the server
      {"10.0.0.1/28", std::nullopt, 0x0A000008u, 7},   // the middle of a small subnet
      {"10.0.0.10/28", std::nullopt, 0x0A000001u, 7},
      {"10.0.0.1/28", 13, 0x0A000002u, 13},
      {"10.0.0.1/28", 14, 0, 0},
      {"10.0.0.1/16", 1000, 0x0A000064u, 1000},
  };
  for (const PoolCase &C : Cases) {
    std::vector<std::string> Args = {"--nic", "wire", "--dhcp-server",
                                     std::string(C.Server) + (C.Size ? ",pool=" + std::to_string(*C.Size) : "")};
    ParsedCommandLine R = ParseCommandLine(Args);
    if (C.Count == 0) {
      EXPECT_EQ(R.What, Action::Usage) << Args.back();
      continue;
    }
    ASSERT_EQ(R.What, Action::Run) << Args.back() << ": " << R.Error;
    auto Pool = qhost::PoolOf(*R.Values.DhcpServer);
    ASSERT_TRUE(Pool) << Args.back();
    EXPECT_EQ(Pool->Start, C.Start) << Args.back();
    EXPECT_EQ(Pool->Size, C.Count) << Args.back();
  }
}

TEST(QhostOptionsTest, HelpDescribesEveryOptionExitCodeAndVariable) {
  std::string Help = qhost::HelpText();
  // The newline after --dhcp and --form makes the search find the option on its own; without it,
  // --dhcp-server or --form-set would satisfy the check.
  for (const char *Option : {"--nic tap:NAME", "--nic packet:IFNAME", "--nic wire", "--station", "--udp-echo", "--ping",
                             "--join", "--static", "--dhcp\n", "--vars", "--show", "--stats", "--form\n", "--form-set",
                             "--form-save", "--dhcp-server", "--wire-peer", "--pcap", "--for", "--timeout", "--help",
                             "--version", "lease=S", "pool=N", "file=NAME", "next-server=A"}) {
    EXPECT_NE(Help.find(Option), std::string::npos) << Option;
  }
  for (const char *Part : {"Usage: quorlin-host", "Exit status:", "  0 ", "  1 ", "  2 ", "Environment:",
                           "QUORLIN_IMAGE", "HOST_LINK_DRIVER_DIR", "Examples:"}) {
    EXPECT_NE(Help.find(Part), std::string::npos) << Part;
  }
  // help2man reads the option lines as they are: none longer than a terminal.
  size_t Start = 0;
  while (Start < Help.size()) {
    size_t End = Help.find('\n', Start);
    // The length leaves out the newline, so 80 characters pass and 81 fail.
    EXPECT_LE(End - Start, 80u) << Help.substr(Start, End - Start);
    Start = End + 1;
  }
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(qhost::VersionText().rfind("quorlin-host 0.", 0), 0u) << qhost::VersionText();
  EXPECT_NE(qhost::VersionText().find("(commit "), std::string::npos);
}

}  // namespace

// The virtual-wire demo: quorlin-host gets a lease from the wire's DHCP
// server, a scripted peer pings it (one request fragmented both ways) and
// checks the UDP echo, the setup form is shown, and the pcap file holds
// the whole exchange. It runs on virtual time, so it is fast and the same
// every time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tests/qhost/QhostRunner.h"

namespace {

using qhost_test::RunHost;
using qhost_test::RunResult;

// What the capture holds: frames by kind.
std::map<std::string, unsigned> PcapKinds(const std::string &Bytes) {
  std::map<std::string, unsigned> Kinds;
  auto U16 = [&](size_t At) { return unsigned((uint8_t(Bytes[At]) << 8) | uint8_t(Bytes[At + 1])); };
  size_t At = 24;
  while (At + 16 <= Bytes.size()) {
    uint32_t Length;
    memcpy(&Length, Bytes.data() + At + 8, 4);
    size_t F = At + 16;
    At = F + Length;
    if (At > Bytes.size() || Length < 34) {
      break;
    }
    unsigned Type = U16(F + 12);
    if (Type == 0x0806) {
      Kinds["arp"]++;
      continue;
    }
    if (Type != 0x0800) {
      continue;
    }
    unsigned Protocol = uint8_t(Bytes[F + 23]);
    unsigned Fragment = U16(F + 20);
    bool IsFragment = (Fragment & 0x3FFF) != 0;
    if (Protocol == 1) {
      Kinds[IsFragment ? "icmp fragment" : "icmp"]++;
    } else if (Protocol == 17 && !IsFragment) {
      unsigned Ports[2] = {U16(F + 34), U16(F + 36)};
      Kinds[(Ports[0] == 67 || Ports[1] == 67) ? "dhcp" : (Ports[0] == 7 || Ports[1] == 7) ? "udp echo" : "udp"]++;
    }
  }
  return Kinds;
}

// A reader this project did not write takes the capture as it is, with
// the platform clock's time.
TEST(QhostDemoTest, CaptureReadsInTcpdump) {
  if (qhost_test::Sh("command -v tcpdump") != 0) {
    GTEST_SKIP() << "tcpdump is not installed (scripts/packages.d/qhost.txt lists it)";
  }
  std::string Pcap = qhost_test::TempPath("demo.pcap");
  RunResult R = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24", "--dhcp", "--udp-echo", "7", "--wire-peer",
                         "10.0.0.50,pings=1,udp=7", "--pcap", Pcap});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  int Exit = -1;
  std::string Dump = qhost_test::Output("tcpdump -r " + Pcap + " -tt -n", &Exit);
  std::remove(Pcap.c_str());
  EXPECT_EQ(Exit, 0) << Dump;
  EXPECT_NE(Dump.find("link-type EN10MB (Ethernet)"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("\n1767225600.000000 IP 0.0.0.0.68 > 255.255.255.255.67: BOOTP/DHCP"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("IP 10.0.0.100 > 10.0.0.50: ICMP echo reply, id "), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("IP 10.0.0.100.7 > 10.0.0.50.40007: UDP, length 100"), std::string::npos) << Dump;
}

TEST(QhostDemoTest, LeasePingsUdpEchoFormAndCapture) {
  std::string Pcap = qhost_test::TempPath("demo.pcap");
  auto Begin = std::chrono::steady_clock::now();
  RunResult R = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24,router=10.0.0.1,dns=10.0.0.53", "--dhcp",
                     "--udp-echo", "7", "--wire-peer", "10.0.0.50,pings=3,big=4000,udp=7", "--form", "--show", "--pcap", Pcap,
                     "--for", "5"});
  double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count();
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_LT(Seconds, 10.0);
  const char *Lines[] = {
      "ready wire0 02:51:52:4c:00:01\n",
      "dhcp-server ack 10.0.0.100 lease 3600 s\n",
      "address 10.0.0.100/24 gateway 10.0.0.1\n",
      "form IPv4 Network Configuration (MAC:0251524C0001)\n",
      "[X] Configured\n[X] Enable DHCP\n",
      "peer ping reply from 10.0.0.100 bytes=56 seq=1\n",
      "peer ping reply from 10.0.0.100 bytes=56 seq=2\n",
      "peer ping reply from 10.0.0.100 bytes=4000 seq=3\n",
      "peer udp echo from 10.0.0.100:7 bytes=100 ok\n",
      // --show at the end: the neighbour the run met.
      "arp cache wire0\n  arp 10.0.0.50 at 02:51:52:50:00:01 dynamic\n",
  };
  size_t Last = 0;
  for (const char *Line : Lines) {
    size_t At = R.Out.find(Line);
    EXPECT_NE(At, std::string::npos) << Line << "\n" << R.Out;
    EXPECT_GE(At, Last) << "out of order: " << Line << "\n" << R.Out;
    Last = At == std::string::npos ? Last : At;
  }
  EXPECT_NE(R.Err.find("0 leaks, 0 violations"), std::string::npos) << R.Err;

  std::string Capture = qhost_test::ReadFile(Pcap);
  auto Kinds = PcapKinds(Capture);
  std::remove(Pcap.c_str());
  // Stamped with the platform clock: it starts at 2026-01-01 00:00:00 UTC.
  ASSERT_GE(Capture.size(), 40u);
  uint32_t FirstSecond;
  memcpy(&FirstSecond, Capture.data() + 24, 4);
  EXPECT_GE(FirstSecond, 1767225600u);
  EXPECT_LT(FirstSecond, 1767225600u + 60);
  EXPECT_EQ(Kinds["dhcp"], 4u) << "discover, offer, request, ack";
  EXPECT_GE(Kinds["arp"], 2u);
  EXPECT_EQ(Kinds["icmp"], 4u) << "two small requests and their replies";
  EXPECT_EQ(Kinds["icmp fragment"], 6u) << "4008 bytes of ICMP: three fragments each way";
  EXPECT_EQ(Kinds["udp echo"], 2u);

  // The same run again gives the same output: virtual time, fixed seeds.
  RunResult Again = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24,router=10.0.0.1,dns=10.0.0.53", "--dhcp",
                         "--udp-echo", "7", "--wire-peer", "10.0.0.50,pings=3,big=4000,udp=7", "--form", "--show", "--pcap",
                         Pcap, "--for", "5"});
  std::remove(Pcap.c_str());
  EXPECT_EQ(Again.Out, R.Out);
}

TEST(QhostDemoTest, WithoutForItEndsWhenAllIsDone) {
  RunResult R = RunHost({"--nic", "wire", "--dhcp-server", "10.0.0.1/24", "--dhcp", "--udp-echo", "7", "--wire-peer",
                         "10.0.0.50,pings=2,udp=7"});
  EXPECT_EQ(R.Exit, 0) << R.Out << R.Err;
  EXPECT_NE(R.Out.find("peer udp echo from 10.0.0.100:7 bytes=100 ok\n"), std::string::npos) << R.Out;
}

TEST(QhostDemoTest, FailuresOfThePeerMakeTheRunFail) {
  struct Case {
    std::vector<std::string> Args;
    const char *Why;
  };
  const Case Cases[] = {
      // Nobody echoes on port 9.
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24", "--dhcp", "--udp-echo", "7", "--wire-peer",
        "10.0.0.50,pings=1,udp=9", "--for", "3"},
       "quorlin-host: wire peer: 1 of 1 ping replies, no udp echo"},
      // A static address on another subnet: the driver answers ARP but has
      // no route back to the peer.
      {{"--nic", "wire", "--dhcp-server", "10.0.0.1/24", "--wire-peer", "10.0.0.50,pings=2", "--static", "10.9.0.2/24",
        "--for", "2"},
       "quorlin-host: wire peer: 0 of 2 ping replies"},
  };
  for (const Case &C : Cases) {
    RunResult R = RunHost(C.Args);
    EXPECT_EQ(R.Exit, 1) << R.Out << R.Err;
    EXPECT_NE(R.Err.find(C.Why), std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("0 leaks, 0 violations"), std::string::npos) << R.Err;
  }
}

}  // namespace

// The DHCPv4 driver against dnsmasq in a network namespace on the far side
// of a TAP link: the blocking Start (as a network boot uses it) gets a
// lease with the address, mask, router and DNS server dnsmasq hands out.
// Needs root, network namespaces, /dev/net/tun and dnsmasq; skipped with
// the reason where the machine lacks them.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/devices/HostLinks.h"
#include "tests/dhcp/DhcpFixture.h"

namespace dhcptest {
namespace {

int Sh(const std::string &Command) {
  int Status = std::system((Command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

class DnsmasqTest : public DhcpTest {
 protected:
  void SetUp() override {
    DhcpTest::SetUp();
    // Real time: the blocking Start's stalls sleep while dnsmasq answers.
    Wire.reset();
    P.reset();
    host::PlatformConfig Config;
    Config.RealTime = true;
    P = std::make_unique<host::Platform>(Config);
    LibInitializeTables(P->TestImageHandle(), P->SystemTable());
    Bs = P->BootServices();
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces";
    }
    if (Sh("command -v ip") != 0) {
      GTEST_SKIP() << "the ip tool (iproute2) is not installed";
    }
    if (Sh("command -v dnsmasq") != 0) {
      GTEST_SKIP() << "dnsmasq is not installed (package dnsmasq-base)";
    }
    std::string Tag = std::to_string(getpid() % 100000);
    Ns = "qdhcp" + Tag;
    if (Sh("ip netns add " + Ns) != 0) {
      Ns.clear();
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    std::string Error;
    std::string TapName = "qdtap" + Tag;
    auto Tap = host::TapLink::Open(TapName, &Error);
    if (!Tap) {
      GTEST_SKIP() << "no TAP device: " << Error;
    }
    ASSERT_EQ(Sh("ip link set " + TapName + " netns " + Ns), 0);
    ASSERT_EQ(InNs("ip link set lo up"), 0);
    ASSERT_EQ(InNs("ip addr add 10.78.0.1/24 dev " + TapName), 0);
    ASSERT_EQ(InNs("ip link set " + TapName + " up"), 0);
    Leases = "/tmp/" + Ns + ".leases";
    std::string Command = "exec ip netns exec " + Ns + " dnsmasq --keep-in-foreground --no-daemon --port=0 --conf-file=/dev/null" +
                          " --no-resolv --no-hosts --no-ping --bind-interfaces --interface=" + TapName +
                          " --dhcp-range=10.78.0.50,10.78.0.60,255.255.255.0,600 --dhcp-option=3,10.78.0.1" +
                          " --dhcp-option=6,10.78.0.53 --dhcp-leasefile=" + Leases + " --pid-file= >/tmp/" + Ns + ".log 2>&1";
    Dnsmasq = fork();
    ASSERT_GE(Dnsmasq, 0);
    if (Dnsmasq == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", Command.c_str(), (char *)nullptr);
      _exit(127);
    }
    Nic = host::NetworkController::Create(*P, Tap, kNicMac);
    ASSERT_NE(Nic, nullptr);
    StartDrivers();
  }
  void TearDown() override {
    DhcpTest::TearDown();
    if (Dnsmasq > 0) {
      kill(-Dnsmasq, SIGTERM);
      kill(Dnsmasq, SIGTERM);
      waitpid(Dnsmasq, nullptr, 0);
    }
    if (!Ns.empty()) {
      Sh("ip netns del " + Ns);
      std::remove(Leases.c_str());
      std::remove(("/tmp/" + Ns + ".log").c_str());
    }
  }
  int InNs(const std::string &Command) { return Sh("ip netns exec " + Ns + " " + Command); }

  std::string Ns, Leases;
  pid_t Dnsmasq = -1;
};

TEST_F(DnsmasqTest, BlockingStartGetsTheLease) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  Dhcp4Config Config = StandardConfig();
  Config.DiscoverTimeouts = {1, 2, 4, 8};  // dnsmasq may need a moment to start
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Build()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA M = Mode(Dhcp4);
  EXPECT_EQ(M.State, Dhcp4Bound);
  host::Ipv4Address Address = {M.ClientAddress.Addr[0], M.ClientAddress.Addr[1], M.ClientAddress.Addr[2], M.ClientAddress.Addr[3]};
  EXPECT_EQ(Address[0], 10);
  EXPECT_EQ(Address[1], 78);
  EXPECT_EQ(Address[2], 0);
  EXPECT_GE(Address[3], 50);
  EXPECT_LE(Address[3], 60);
  auto Text4 = [](const EFI_IPv4_ADDRESS &A) { return host::ToString(host::Ipv4Address{A.Addr[0], A.Addr[1], A.Addr[2], A.Addr[3]}); };
  EXPECT_EQ(Text4(M.SubnetMask), "255.255.255.0");
  EXPECT_EQ(Text4(M.RouterAddress), "10.78.0.1");
  EXPECT_EQ(Text4(M.ServerAddress), "10.78.0.1");
  EXPECT_EQ(M.LeaseTime, 600u);
  auto Options = this->Options(Dhcp4, M.ReplyPacket);
  bool SawDns = false;
  for (const auto &O : Options) {
    if (O[0] == 6) {
      SawDns = true;
      EXPECT_EQ(O, (std::vector<UINT8>{6, 4, 10, 78, 0, 53}));
      break;
    }
  }
  EXPECT_TRUE(SawDns);
  // dnsmasq recorded the lease for our MAC.
  std::ifstream File(Leases);
  std::string Text((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  EXPECT_NE(Text.find(host::ToString(kNicMac)), std::string::npos) << Text;
  // Releasing gives the address back.
  EXPECT_EQ(Dhcp4->Release(Dhcp4), EFI_SUCCESS);
}

}  // namespace
}  // namespace dhcptest

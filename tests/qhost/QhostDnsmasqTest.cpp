// quorlin-host against a real DHCP server: dnsmasq in a network namespace
// on the far side of a TAP device. quorlin-host (in the namespace, on the
// TAP) gets a lease with --dhcp, --show reports the address, mask, router
// and DNS server dnsmasq hands out, and Linux then pings that address
// (small and fragmented). Needs root, iproute2, network namespaces,
// /dev/net/tun, dnsmasq (dnsmasq-base) and ping; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "tests/qhost/QhostRunner.h"

namespace {

using qhost_test::Sh;

class QhostDnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root for network namespaces";
    }
    for (const char *Tool : {"ip", "dnsmasq", "ping"}) {
      if (Sh(std::string("command -v ") + Tool) != 0) {
        GTEST_SKIP() << Tool << " is not installed (packages iproute2, dnsmasq-base, iputils-ping)";
      }
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "no /dev/net/tun";
    }
    std::string Tag = std::to_string(getpid() % 100000);
    Ns = "qhdns" + Tag;
    Tap = "qhtap" + Tag;
    if (Sh("ip netns add " + Ns) != 0) {
      Ns.clear();
      GTEST_SKIP() << "cannot create a network namespace here";
    }
    if (InNs("ip tuntap add dev " + Tap + " mode tap") != 0) {
      GTEST_SKIP() << "cannot create a TAP device in the namespace";
    }
    ASSERT_EQ(InNs("ip link set lo up"), 0);
    ASSERT_EQ(InNs("ip addr add 10.76.0.1/24 dev " + Tap), 0);
    ASSERT_EQ(InNs("ip link set " + Tap + " up"), 0);
    Leases = qhost_test::TempPath("leases");
    Log = qhost_test::TempPath("dnsmasq.log");
    std::string Command = "exec ip netns exec " + Ns +
                          " dnsmasq --keep-in-foreground --no-daemon --port=0 --conf-file=/dev/null --no-resolv"
                          " --no-hosts --no-ping --bind-dynamic --interface=" + Tap +
                          " --dhcp-range=10.76.0.50,10.76.0.60,255.255.255.0,600 --dhcp-option=3,10.76.0.1"
                          " --dhcp-option=6,10.76.0.53 --dhcp-leasefile=" + Leases + " --pid-file= >" + Log + " 2>&1";
    Dnsmasq = fork();
    ASSERT_GE(Dnsmasq, 0);
    if (Dnsmasq == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", Command.c_str(), (char *)nullptr);
      _exit(127);
    }
  }
  void TearDown() override {
    if (Dnsmasq > 0) {
      kill(-Dnsmasq, SIGTERM);
      kill(Dnsmasq, SIGTERM);
      waitpid(Dnsmasq, nullptr, 0);
    }
    if (!Ns.empty()) {
      Sh("ip netns del " + Ns);
    }
    std::remove(Leases.c_str());
    std::remove(Log.c_str());
  }
  int InNs(const std::string &Command) { return Sh("ip netns exec " + Ns + " " + Command); }

  std::string Ns, Tap, Leases, Log;
  pid_t Dnsmasq = -1;
};

TEST_F(QhostDnsmasqTest, LeaseIsShownAndLinuxPingsIt) {
  qhost_test::Runner R;
  ASSERT_TRUE(R.Start({"--nic", "tap:" + Tap, "--dhcp", "--show", "--udp-echo", "7", "--for", "60"}, Ns));
  ASSERT_TRUE(R.WaitFor("  dns ", 30000)) << R.Stdout() << R.Stderr() << qhost_test::ReadFile(Log);
  std::smatch M;
  std::string Out = R.Stdout();
  ASSERT_TRUE(std::regex_search(Out, M, std::regex("address (10\\.76\\.0\\.(\\d+))/24 gateway 10\\.76\\.0\\.1\n")))
      << Out;
  std::string Address = M[1];
  int Host = std::stoi(M[2]);
  EXPECT_GE(Host, 50);
  EXPECT_LE(Host, 60);
  EXPECT_NE(Out.find("policy dhcp\n  address " + Address + "/24 mask 255.255.255.0\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("  route 0.0.0.0/0 gateway 10.76.0.1\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("  dns 10.76.0.53\n"), std::string::npos) << Out;
  // dnsmasq recorded the lease for the controller's MAC.
  EXPECT_NE(qhost_test::ReadFile(Leases).find("02:51:52:4c:00:01 " + Address), std::string::npos)
      << qhost_test::ReadFile(Leases);

  EXPECT_EQ(InNs("ping -c 3 -i 0.2 -W 2 " + Address), 0) << "Linux pings the leased address";
  EXPECT_EQ(InNs("ping -c 1 -s 4000 -W 2 " + Address), 0) << "fragmented both ways";
  EXPECT_EQ(R.Finish(true), 0) << R.Stdout() << R.Stderr();
  EXPECT_NE(R.Stderr().find("0 leaks, 0 violations"), std::string::npos) << R.Stderr();
}

}  // namespace

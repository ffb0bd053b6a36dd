// quorlin-host against a real DHCP server: dnsmasq in a network namespace
// on the far side of a TAP device. quorlin-host (in the namespace, on the
// TAP) gets a lease with --dhcp, --show reports the address, mask, router
// and DNS server dnsmasq hands out, and Linux then pings that address
// (small and fragmented). Needs root, iproute2, network namespaces,
// /dev/net/tun, dnsmasq (dnsmasq-base) and ping; skipped otherwise.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/qhost/QhostRunner.h"
#include "tests/support/RealPeer.h"

namespace {

class QhostDnsmasqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Why = realpeer::Missing({"dnsmasq", "ping"});
    if (!Why.empty() || !Namespace.Create("qhdns", Why)) {
      GTEST_SKIP() << Why;
    }
    Ns = Namespace.Name();
    Tap = realpeer::UniqueName("qhtap");
    if (!Namespace.AddTap(Tap, "10.76.0.1/24", Why)) {
      GTEST_SKIP() << Why;
    }
    ASSERT_TRUE(Server.Start(Namespace,
                             {.Interface = Tap, .RangeFirst = "10.76.0.50", .RangeLast = "10.76.0.60", .Router = "10.76.0.1",
                              .Dns = "10.76.0.53", .BindDynamic = true},
                             Why))
        << Why;
  }
  int InNs(const std::string &Command) { return Namespace.Run(Command); }

  realpeer::Namespace Namespace;
  realpeer::Dnsmasq Server;
  std::string Ns, Tap;
};

TEST_F(QhostDnsmasqTest, LeaseIsShownAndLinuxPingsIt) {
  qhost_test::Runner R;
  ASSERT_TRUE(R.Start({"--nic", "tap:" + Tap, "--dhcp", "--show", "--udp-echo", "7", "--for", "60"}, Ns));
  ASSERT_TRUE(R.WaitFor("  dns ", 30000)) << R.Stdout() << R.Stderr() << Server.Log();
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
  EXPECT_NE(Server.Leases().find("02:51:52:4c:00:01 " + Address), std::string::npos) << Server.Leases();

  EXPECT_EQ(InNs("ping -c 3 -i 0.2 -W 2 " + Address), 0) << "Linux pings the leased address";
  EXPECT_EQ(InNs("ping -c 1 -s 4000 -W 2 " + Address), 0) << "fragmented both ways";
  EXPECT_EQ(R.Finish(true), 0) << R.Stdout() << R.Stderr();
  EXPECT_NE(R.Stderr().find("0 leaks, 0 violations"), std::string::npos) << R.Stderr();
}

}  // namespace

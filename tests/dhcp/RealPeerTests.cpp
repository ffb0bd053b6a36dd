// The DHCPv4 driver against dnsmasq in a network namespace on the far side
// of a TAP link: the blocking Start (as a network boot uses it) gets a
// lease with the address, mask, router and DNS server dnsmasq hands out.
// Needs root, network namespaces, /dev/net/tun and dnsmasq; skipped with
// the reason where the machine lacks them.
#include "platform/devices/HostLinks.h"
#include "tests/dhcp/DhcpFixture.h"
#include "tests/support/RealPeer.h"

namespace dhcptest {
namespace {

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
    std::string Why = realpeer::Missing({"dnsmasq"});
    if (!Why.empty() || !Ns.Create("qdhcp", Why)) {
      GTEST_SKIP() << Why;
    }
    std::string TapName = realpeer::UniqueName("qdtap");
    auto Tap = realpeer::TapInto(Ns, TapName, "10.78.0.1/24", Why);
    if (!Tap) {
      GTEST_SKIP() << Why;
    }
    ASSERT_TRUE(Server.Start(Ns, {.Interface = TapName, .RangeFirst = "10.78.0.50", .RangeLast = "10.78.0.60", .Router = "10.78.0.1", .Dns = "10.78.0.53"}, Why))
        << Why;
    Nic = host::NetworkController::Create(*P, Tap, kNicMac);
    ASSERT_NE(Nic, nullptr);
    StartDrivers();
  }

  realpeer::Namespace Ns;
  realpeer::Dnsmasq Server;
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
  EXPECT_NE(Server.Leases().find(host::ToString(kNicMac)), std::string::npos) << Server.Leases();
  // Releasing gives the address back.
  EXPECT_EQ(Dhcp4->Release(Dhcp4), EFI_SUCCESS);
}

}  // namespace
}  // namespace dhcptest

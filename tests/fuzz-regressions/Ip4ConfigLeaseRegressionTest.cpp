// Address configuration faults found by fuzz/ip4config (the lease target),
// shown with the DHCPv4 driver and the in-process server on the virtual
// wire.
#include "tests/ip4config/Config2Fixture.h"

namespace config2test {
namespace {

using Ip4ConfigLeaseRegression = Config2Test;

// A server that leases what cannot be a station address (all zeros, the
// network or broadcast address of the subnet, loopback) does not get the
// service configured with it: the lease is refused and the service stays
// unconfigured.
TEST_F(Ip4ConfigLeaseRegression, LeaseOfAnAddressThatCannotBeAStationIsRefused) {
  struct Case {
    const char *Name;
    host::Ipv4Address Address;
    host::Ipv4Address Mask;
  } Cases[] = {
      {"zero", {0, 0, 0, 0}, {255, 255, 255, 0}},
      {"network", {10, 0, 0, 0}, {255, 255, 255, 0}},
      {"broadcast", {10, 0, 0, 255}, {255, 255, 255, 0}},
      {"loopback", {127, 0, 0, 5}, {255, 0, 0, 0}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::DhcpServerConfig Server;
    Server.PoolStart = C.Address;
    Server.PoolSize = 1;
    Server.SubnetMask = C.Mask;
    StartPlatform({.Server = Server});
    StartService();
    ASSERT_EQ(Config2BeginDhcp(State()), EFI_SUCCESS);
    EXPECT_FALSE(WaitConfigured(10000));
    EXPECT_NE(Service->State, IP4_SERVICE_CONFIGURED);
    StopService();
    StopPlatform();
  }
}

}  // namespace
}  // namespace config2test

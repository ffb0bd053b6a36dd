// Default-address instances while the address comes from DHCP: the DHCPv4
// driver image and the in-process DHCP server on the virtual wire. Until
// the lease arrives a configured instance answers EFI_NO_MAPPING where it
// must (and accepts receive tokens); afterwards it works with the leased
// address. Stop for the DHCP child ends the DHCP process only.
#include "platform/devices/DhcpServer.h"
#include "tests/ip4service/Ip4ServiceFixture.h"

namespace ip4svc {
namespace {

using ip4test::Pattern;

class Ip4DefaultAddressTest : public Ip4ServiceTest {
 protected:
  void SetUp() override {
    Ip4ServiceTest::SetUp();
    Server = std::make_unique<host::DhcpServer>(*Wire);
    DhcpImage = P.LoadImageFile(host::Dhcp4DriverImagePath());
    ASSERT_NE(DhcpImage, nullptr) << P.LastImageError();
    ASSERT_EQ(P.StartImage(DhcpImage), EFI_SUCCESS);
    Nic->Connect();
    StartDriver();
    Ip4 = NewChild();
    Default = Station("0.0.0.0", "0.0.0.0");
    Default.UseDefaultAddress = TRUE;
  }
  void TearDown() override {
    if (DriverImage != nullptr) {
      EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
      Unloaded = true;
    }
    if (DhcpImage != nullptr) {
      EXPECT_EQ(P.UnloadImage(DhcpImage), EFI_SUCCESS);
    }
    Server.reset();
    Ip4ServiceTest::TearDown();
  }

  std::unique_ptr<host::DhcpServer> Server;
  EFI_HANDLE DhcpImage = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_CONFIG_DATA Default = {};
};

TEST_F(Ip4DefaultAddressTest, WaitingForTheAddressThenUsingIt) {
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_NO_MAPPING);
  EXPECT_EQ(Instance(Ip4)->State, IP4_INSTANCE_CONFIGURED);
  EXPECT_NE(Service()->ReconfigureEvent, nullptr);
  EXPECT_EQ(Service()->State, IP4_SERVICE_CONFIGURING);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_FALSE(Mode.IsConfigured);

  Token Tx, Rx;
  Tx.SetTransmit("10.0.0.9", Pattern(10));
  EXPECT_EQ(Ip4->Transmit(Ip4, &Tx.T), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4->Receive(Ip4, &Rx.T), EFI_SUCCESS);  // accepted before the address
  EXPECT_EQ(Ip4->Cancel(Ip4, &Rx.T), EFI_NO_MAPPING);
  EFI_IPv4_ADDRESS Group = V4("239.1.2.3"), Zero = V4("0.0.0.0"), Gw = V4("10.0.0.1");
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Zero, &Zero, &Gw), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_NO_MAPPING);

  // The exchange goes on as time passes.
  for (int Second = 0; Second < 30 && !Service()->DefaultInterface->Configured; Second++) {
    Run(1000);
  }
  ASSERT_TRUE(Service()->DefaultInterface->Configured) << Server->OffersSent() << " offers, " << Server->AcksSent()
                                                       << " acks";
  EXPECT_EQ(Service()->State, IP4_SERVICE_CONFIGURED);
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_SUCCESS);
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(memcmp(&Mode.ConfigData.StationAddress, "\x0a\x00\x00\x64", 4), 0);  // 10.0.0.100
  EXPECT_EQ(memcmp(&Mode.ConfigData.SubnetMask, "\xff\xff\xff\x00", 4), 0);
  Tx.SetTransmit("10.0.0.9", Pattern(10));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Tx.T), EFI_SUCCESS);
  Run(50);
  EXPECT_EQ(Tx.T.Status, EFI_SUCCESS);
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);  // the receive token from before
  EXPECT_EQ(Rx.T.Status, EFI_ABORTED);
}

TEST_F(Ip4DefaultAddressTest, StopForTheDhcpChildEndsOnlyTheDhcpProcess) {
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_NO_MAPPING);
  IP4_SERVICE_RECORD *IpSb = Service();
  EFI_HANDLE Dhcp = IpSb->Config2Instance.Dhcp4ChildHandle;
  ASSERT_NE(Dhcp, nullptr);
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Dhcp, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(IpSb->Config2Instance.Dhcp4ChildHandle, nullptr);
  EXPECT_EQ(IpSb->Config2Instance.Dhcp4DoneEvent, nullptr);
  EXPECT_EQ(Service(), IpSb);
  EXPECT_EQ(IpSb->ChildCount, 1u);
  EXPECT_EQ(Instance(Ip4)->State, IP4_INSTANCE_CONFIGURED);
}

}  // namespace
}  // namespace ip4svc

// The address configuration inside the IPv4 driver: the driver started as
// an image, its configuration protocol found on the controller, and the
// stored configuration coming back on a new platform before any DHCP.
#include "network/ipv4/Ip4Driver.h"
#include "tests/ip4config/Config2Fixture.h"

namespace config2test {
namespace {

// Here the IPv4 driver builds its own service, so StartService is not called and Service stays
// null. Config, State, Get and ReadInfo dereference Service and cannot be used; the tests go
// through Protocol, which StartIp4Driver looks up on the controller handle.
class Config2DriverTest : public Config2Test {
 protected:
  void StartIp4Driver() {
    DriverImage = P->RegisterImage(Ip4ImageEntry);
    ASSERT_NE(DriverImage, nullptr);
    ASSERT_EQ(P->StartImage(DriverImage), EFI_SUCCESS);
    // The driver's globals are the test's: back to the test image's tables.
    LibInitializeTables(P->TestImageHandle(), P->SystemTable());
    // The protocol appears on the controller once the driver has bound to it, so the lookup below
    // has to follow the connect.
    Nic->Connect();
    ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Protocol)),
              EFI_SUCCESS);
  }
  // Must run before StopPlatform, which destroys P and unloads the link drivers below. Clearing
  // DriverImage makes a second call do nothing.
  void StopIp4Driver() {
    if (DriverImage != nullptr) {
      EXPECT_EQ(P->UnloadImage(DriverImage), EFI_SUCCESS);
      DriverImage = nullptr;
      Protocol = nullptr;
    }
  }
  // Covers a test that an assertion ended early: the driver is still loaded then. Without a
  // started platform there is no P to unload it from.
  void TearDown() override {
    if (Started) {
      StopIp4Driver();
    }
    StopPlatform();
  }
  std::string Station() {
    UINTN Size = 0;
    EXPECT_EQ(Protocol->GetData(Protocol, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    Bytes Data(Size);
    EXPECT_EQ(Protocol->GetData(Protocol, Ip4Config2DataTypeInterfaceInfo, &Size, Data.data()), EFI_SUCCESS);
    return Text(reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data.data())->StationAddress);
  }

  EFI_HANDLE DriverImage = nullptr;
  EFI_IP4_CONFIG2_PROTOCOL *Protocol = nullptr;
};

TEST_F(Config2DriverTest, StaticConfigurationComesBackAfterARestart) {
  // The process id keeps parallel runs apart.
  std::string File = ::testing::TempDir() + "ip4config-driver-" + std::to_string(getpid()) + ".vars";
  std::remove(File.c_str());
  StartPlatform({.VariableFile = File});
  StartIp4Driver();
  EXPECT_EQ(Variable(), (Bytes{0xe8, 0xff, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00,
                               0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}));
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  // The policy goes first because UEFI lets the manual address and gateway be set under the static
  // policy, not under DHCP.
  ASSERT_EQ(Protocol->SetData(Protocol, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {Ip("192.168.10.12"), Ip("255.255.255.0")};
  ASSERT_EQ(Protocol->SetData(Protocol, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual), EFI_SUCCESS);
  EFI_IPv4_ADDRESS Gateway = Ip("192.168.10.1");
  ASSERT_EQ(Protocol->SetData(Protocol, Ip4Config2DataTypeGateway, sizeof(Gateway), &Gateway), EFI_SUCCESS);
  EXPECT_EQ(Station(), "192.168.10.12");
  StopIp4Driver();
  StopPlatform();

  // A fresh platform shares nothing with the first but the variable file, so the address read next
  // was loaded from it.
  StartPlatform({.VariableFile = File});
  StartIp4Driver();
  EXPECT_EQ(Station(), "192.168.10.12");
  Bytes Data(4);
  UINTN Size = 4;
  ASSERT_EQ(Protocol->GetData(Protocol, Ip4Config2DataTypeGateway, &Size, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Data), (std::vector<std::string>{"192.168.10.1"}));
  P->Advance(3000);
  EXPECT_TRUE(Server->Received().empty()) << "no DHCP under the static policy";
  StopIp4Driver();
  StopPlatform();
  std::remove(File.c_str());
}

}  // namespace
}  // namespace config2test

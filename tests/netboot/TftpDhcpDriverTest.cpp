// The TFTP loader on a network controller whose DHCPv4 service is the
// DHCPv4 driver over Managed Network on a virtual wire (with the
// in-process DHCP server), downloading from tftpd-hpa on loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/files/FileLoader.h"
#include "lib/uefi/Protocol/Mtftp4.h"
#include "platform/devices/DhcpServer.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/netboot/NetbootController.h"
#include "tests/netboot/NetbootFixture.h"

namespace {

// Loads a file over TFTP with an address leased by a real DHCPv4 driver. Two networks are
// involved: the lease is negotiated on the virtual wire, while the file comes from a TFTP server
// on loopback. The order matters: wire and DHCP server, network controller, link drivers, DHCP
// driver, ConnectAll, and only then the netboot controller on the same handle.
class TftpDhcpDriverTest : public NetbootTest {};

TEST_F(TftpDhcpDriverTest, LeaseFromTheDhcpDriver) {
  auto Root = Scratch / "tftp";
  auto Data = Pattern(20000, 21);
  WriteFile(Root / "kernel", Data);
  TftpServer Server(Root);
  if (!Server.Started()) GTEST_SKIP() << Server.Why;

  host::VirtualWire Wire(P);
  // Only the router is chosen here; the leased address and mask checked below are the server's
  // defaults.
  host::DhcpServer Dhcp(Wire, {.Router = host::Ip("10.0.0.1")});
  auto Link = host::NetworkController::Create(P, Wire.NewPort("nic"), host::Mac("02:00:00:00:00:31"));
  ASSERT_NE(Link, nullptr);
  ASSERT_EQ(host::StartLinkDrivers(P), EFI_SUCCESS);
  EFI_STATUS Started = host::StartDhcp4Driver(P);
  // A driver image that was not built skips the test; any other error fails it.
  if (Started == EFI_NOT_FOUND) GTEST_SKIP() << "the DHCPv4 driver image is not built";
  ASSERT_EQ(Started, EFI_SUCCESS) << P.LastImageError();
  P.ConnectAll();

  host::NetbootControllerOptions O;
  O.TftpPort = Server.Port();
  // Attach works on the existing link's handle, where Create would make a controller of its own.
  auto Nic = host::NetbootController::Attach(P, Link->Handle(), O);
  ASSERT_NE(Nic, nullptr);
  auto FilePath = host::AppendDevicePaths(Nic->DevicePathBytes(), Path("IPv4(127.0.0.1,UDP,DHCP,0.0.0.0)/kernel"));
  EFI_PHYSICAL_ADDRESS Image = 0;
  UINTN Size = 0;
  ASSERT_EQ(LoadFileFromDevicePath(AsPath(FilePath), AllocateAnyPages, &Image, &Size), EFI_SUCCESS) << P.ConsoleText();
  ASSERT_EQ(Size, Data.size());
  EXPECT_EQ(std::memcmp(AtAddress(Image), Data.data(), Data.size()), 0);
  P.BootServices()->FreePages(Image, EFI_SIZE_TO_PAGES(Size));

  // The lease went into the TFTP configuration; DHCP asked for mask and router.
  EXPECT_EQ(Dhcp.AcksSent(), 1u);
  ASSERT_FALSE(Dhcp.Received().empty());
  EXPECT_EQ(Dhcp.Received()[0].ParameterList, (std::vector<uint8_t>{1, 3}));
  EFI_MTFTP4_CONFIG_DATA C;
  // The size is checked first, because the copy below reads a whole structure.
  ASSERT_EQ(Nic->LastMtftpConfig().size(), sizeof(C));
  std::memcpy(&C, Nic->LastMtftpConfig().data(), sizeof(C));
  EXPECT_EQ(std::vector<uint8_t>(C.StationIp.Addr, C.StationIp.Addr + 4), (std::vector<uint8_t>{10, 0, 0, 100}));
  EXPECT_EQ(std::vector<uint8_t>(C.GatewayIp.Addr, C.GatewayIp.Addr + 4), (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(C.SubnetMask.Addr, C.SubnetMask.Addr + 4), (std::vector<uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(Nic->LiveChildren(), 0u);
  EXPECT_TRUE(Leaks().empty()) << ::testing::PrintToString(Leaks());
  Nic.reset();
}

}  // namespace

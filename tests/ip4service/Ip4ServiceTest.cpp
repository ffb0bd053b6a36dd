// The IPv4 driver on the virtual wire: binding and service lifecycle,
// children, configuration, transmit, receive, cancel, groups, routes and
// component names.
#include <cstring>
#include <functional>

#include "lib/base/Math.h"
#include "network/ipv4/Ip4ComponentName.h"
#include "network/ipv4/Ip4StatsText.h"
#include "platform/devices/IpsecStandIn.h"
#include "tests/ip4service/Ip4ServiceFixture.h"

namespace ip4svc {
namespace {

using ip4test::Addr;
using ip4test::Pattern;

// ---------------------------------------------------------------------------
// Binding and service

TEST_F(Ip4ServiceTest, StartInstallsTheServiceOnceAndStopOnTheControllerKeepsIt) {
  StartDriver();
  IP4_SERVICE_RECORD *IpSb = Service();
  ASSERT_NE(IpSb, nullptr);
  EXPECT_EQ(IpSb->Signature, IP4_SERVICE_SIGNATURE);
  EXPECT_EQ(IpSb->State, IP4_SERVICE_UNCONFIGURED);
  // The 1500 bytes of the link less the 20-byte IPv4 header.
  EXPECT_EQ(IpSb->MaxPacketSize, 1480u);
  // With no child configured, the one interface is the service's default interface.
  EXPECT_EQ(InterfaceCount(), 1u);
  VOID *Config2 = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Config2), EFI_SUCCESS);
  // Only the driver binding is on the image: component names are off.
  VOID *Name = nullptr;
  EXPECT_NE(gBS->HandleProtocol(DriverImage, &gEfiComponentNameProtocolGuid, &Name), EFI_SUCCESS);
  EXPECT_NE(gBS->HandleProtocol(DriverImage, &gEfiComponentName2ProtocolGuid, &Name), EFI_SUCCESS);

  // Taken before the refused Start, so that the comparison at the end covers both that call and
  // the Stop.
  size_t Before = Leaks();
  EXPECT_EQ(DriverBinding->Start(DriverBinding, Nic->Handle(), nullptr), EFI_ALREADY_STARTED);
  // Stop on the controller's own handle succeeds without doing anything. The service is taken down
  // through the MNP child handle, as the Stop tests below do.
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Nic->Handle(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service(), IpSb);
  EXPECT_EQ(Leaks(), Before);
}

class Ip4VlanTest : public Ip4ServiceTest {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which creates the controller from these options.
    NicOptions.VlanId = 7;
    Ip4ServiceTest::SetUp();
  }
};

TEST_F(Ip4VlanTest, AVlanControllerLeavesRoomForTheTag) {
  StartDriver();
  // 1500 less 4 bytes for the VLAN tag and 20 for the IPv4 header.
  EXPECT_EQ(Service()->MaxPacketSize, 1476u);
}

TEST_F(Ip4ServiceTest, ServiceBindingArgumentsAndForeignHandles) {
  StartDriver();
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding();
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(B->CreateChild(nullptr, &Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->CreateChild(B, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->DestroyChild(nullptr, Nic->Handle()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->DestroyChild(B, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B->DestroyChild(B, Nic->Handle()), EFI_UNSUPPORTED);  // no IPv4 protocol there

  ASSERT_NE(NewChild(&Child), nullptr);
  EXPECT_EQ(Service()->ChildCount, 1u);
  EXPECT_EQ(B->DestroyChild(B, Child), EFI_SUCCESS);
  EXPECT_EQ(Service()->ChildCount, 0u);
  // The protocol went with the child, so the stale handle gets the same answer as the controller
  // handle above, and the child count is not lowered twice.
  EXPECT_EQ(B->DestroyChild(B, Child), EFI_UNSUPPORTED);
}

class Ip4TwoNicTest : public Ip4ServiceTest {
 protected:
  void SetUp() override {
    // The base SetUp reads this flag when it creates the controllers, so it is set first.
    SecondNic = true;
    Ip4ServiceTest::SetUp();
  }
};

TEST_F(Ip4TwoNicTest, AChildOfAnotherServiceIsNotDestroyed) {
  StartDriver();
  ASSERT_NE(Binding(Nic2->Handle()), nullptr);
  EFI_HANDLE Other = nullptr;
  ASSERT_NE(NewChild(&Other, Nic2->Handle()), nullptr);
  // Unlike a handle without the protocol, this one does carry an IPv4 child, so the refusal is
  // EFI_INVALID_PARAMETER: the child belongs to the other controller's service.
  EXPECT_EQ(Binding()->DestroyChild(Binding(), Other), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service(Nic2->Handle())->ChildCount, 1u);
}

TEST_F(Ip4ServiceTest, StopDestroysExactlyTheListedChildrenAndTearsDownWhenNoneAreLeft) {
  StartDriver();
  EFI_HANDLE A = nullptr, B = nullptr;
  EFI_IP4_PROTOCOL *Ip4A = NewChild(&A);
  NewChild(&B);
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(Ip4A->Configure(Ip4A, &C), EFI_SUCCESS);
  // Kept for the whole test, because MnpChild goes through the service record and that record is
  // gone after the last Stop.
  EFI_HANDLE Mnp = MnpChild();
  // Children remain and none are named: nothing happens.
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Mnp, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Service()->ChildCount, 2u);
  // Naming A destroys A alone. B and the service stay, although this call uses the same handle as
  // the final teardown.
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Mnp, 1, &A), EFI_SUCCESS);
  ASSERT_EQ(Service()->ChildCount, 1u);
  VOID *Interface = nullptr;
  EXPECT_NE(gBS->HandleProtocol(A, &gEfiIp4ProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(gBS->HandleProtocol(B, &gEfiIp4ProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(InterfaceCount(), 1u);  // A's interface went with it
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Mnp, 1, &B), EFI_SUCCESS);
  // With no children left, the same call that did nothing above now takes the service down.
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Mnp, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Binding(), nullptr);
  EXPECT_EQ(mIp4ServiceCount, 0u);
}

TEST_F(Ip4ServiceTest, UnloadWithChildrenStopsEverything) {
  StartDriver();
  for (const char *Address : {"10.0.0.2", "10.0.0.3", "10.0.0.2"}) {
    EFI_IP4_PROTOCOL *Ip4 = NewChild();
    EFI_IP4_CONFIG_DATA C = Station(Address);
    ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  }
  EXPECT_EQ(InterfaceCount(), 3u);
  EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
  // Tells TearDown not to unload the image a second time.
  Unloaded = true;
  EXPECT_EQ(Binding(), nullptr);
  EXPECT_EQ(mIp4ServiceCount, 0u);
}

TEST_F(Ip4ServiceTest, StopForTheDefaultArpChildReplacesTheDefaultInterface) {
  StartDriver();
  SetDefaultAddress("10.0.0.2", "255.255.255.0");
  IP4_SERVICE_RECORD *IpSb = Service();
  EXPECT_EQ(IpSb->State, IP4_SERVICE_CONFIGURED);
  // Used only to find the ARP handle. After the Stop the service has another default interface, so
  // this pointer must not be followed any more.
  IP4_LINK_INTERFACE *Old = IpSb->DefaultInterface;
  ASSERT_NE(Old->ArpHandle, nullptr);
  // Stop is given the ARP child's handle here instead of the MNP child's, which costs the service
  // its default address but not its life.
  EXPECT_EQ(DriverBinding->Stop(DriverBinding, Old->ArpHandle, 0, nullptr), EFI_SUCCESS);
  ASSERT_NE(IpSb->DefaultInterface, nullptr);
  EXPECT_FALSE(IpSb->DefaultInterface->Configured);
  EXPECT_NE(IpSb->DefaultRouteTable, nullptr);
  // The service falls back to unconfigured along with its new interface, while its binding stays
  // installed on the controller.
  EXPECT_EQ(IpSb->State, IP4_SERVICE_UNCONFIGURED);
  EXPECT_EQ(Binding(), &IpSb->ServiceBinding);
  EXPECT_EQ(InterfaceCount(), 1u);
}

// A driver stacked on an IPv4 child: its Stop, run while the child's
// protocol is uninstalled, destroys the same child again.
struct StackedDriver {
  // Must stay the first field: From turns the protocol pointer back into the whole record with a
  // plain cast, and the assertion after the struct holds that layout.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Binding;
  EFI_HANDLE Child;
  // Starts as a value the nested call is not expected to give, so that EFI_SUCCESS later proves
  // Stop really ran.
  EFI_STATUS NestedStatus = EFI_NOT_READY;
  static StackedDriver *From(EFI_DRIVER_BINDING_PROTOCOL *B) { return reinterpret_cast<StackedDriver *>(B); }
  // Supported and Start refuse everything, so connecting never binds this driver. The test opens
  // the child's protocol by hand instead.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
    StackedDriver *D = From(This);
    // Re-enters DestroyChild for the child whose destruction caused this Stop. The nested call has
    // to return without tearing the child down a second time.
    D->NestedStatus = D->Ip4Binding->DestroyChild(D->Ip4Binding, D->Child);
    // Gives up the open made by driver in the test; while it stood, the outer uninstall of the
    // protocol could not finish.
    gBS->CloseProtocol(Controller, &gEfiIp4ProtocolGuid, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(StackedDriver, Binding) == 0);

TEST_F(Ip4ServiceTest, NestedDestroyChildReturnsAtOnce) {
  StartDriver();
  EFI_HANDLE Child = nullptr;
  ASSERT_NE(NewChild(&Child), nullptr);
  StackedDriver D = {{StackedDriver::Supported, StackedDriver::Start, StackedDriver::Stop, 1, nullptr, nullptr},
                     Binding(), Child};
  EFI_HANDLE Agent = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Agent, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &D.Binding),
            EFI_SUCCESS);
  // The handle is known only after the installation, so both handle fields are filled in
  // afterwards. Stop passes DriverBindingHandle as the agent when it closes the protocol.
  D.Binding.ImageHandle = Agent;
  D.Binding.DriverBindingHandle = Agent;
  VOID *Interface = nullptr;
  // Opening by driver, with Agent as the agent, is what makes the platform call Stop when the
  // child's protocol is uninstalled.
  ASSERT_EQ(gBS->OpenProtocol(Child, &gEfiIp4ProtocolGuid, &Interface, Agent, Child, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(Binding()->DestroyChild(Binding(), Child), EFI_SUCCESS);
  EXPECT_EQ(D.NestedStatus, EFI_SUCCESS);
  EXPECT_EQ(Service()->ChildCount, 0u);
  // The child is really gone after the outer call, so a later attempt is refused, unlike the
  // nested one.
  EXPECT_EQ(Binding()->DestroyChild(Binding(), Child), EFI_UNSUPPORTED);
  // D is a local, so its binding has to leave the handle database before the function returns.
  gBS->UninstallProtocolInterface(Agent, &gEfiDriverBindingProtocolGuid, &D.Binding);
}

TEST_F(Ip4ServiceTest, MediaComingBackRestartsConfigurationOnce) {
  StartDriver();
  IP4_SERVICE_RECORD *IpSb = Service();
  // The event and the configured state are set by hand, to look like a service whose automatic
  // configuration has run.
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ReconfigureNotify, IpSb, &IpSb->ReconfigureEvent),
            EFI_SUCCESS);
  IpSb->State = IP4_SERVICE_CONFIGURED;
  Nic->SetMediaPresent(false);
  // The driver needs time to notice the change. Losing the media is recorded but starts nothing;
  // only the return does.
  Run(2100);
  EXPECT_FALSE(IpSb->MediaPresent);
  EXPECT_FALSE(IpSb->Reconfiguring);
  Nic->SetMediaPresent(true);
  Run(1100);
  EXPECT_TRUE(IpSb->MediaPresent);
  EXPECT_TRUE(IpSb->Reconfiguring);
  EXPECT_EQ(IpSb->State, IP4_SERVICE_UNCONFIGURED);
  // Cleared by hand so that a second restart would show: the flag has to stay clear for three more
  // seconds with the media present.
  IpSb->Reconfiguring = FALSE;
  Run(3000);
  EXPECT_FALSE(IpSb->Reconfiguring);  // once
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(Ip4ServiceTest, StationAddressChecks) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  struct Case {
    const char *Address, *Mask;
    EFI_STATUS Expected;
  } Cases[] = {
      {"0.0.0.0", "0.0.0.0", EFI_SUCCESS},          {"0.0.0.0", "255.255.255.0", EFI_INVALID_PARAMETER},
      {"10.0.0.2", "0.0.0.0", EFI_INVALID_PARAMETER}, {"224.0.0.5", "255.255.255.0", EFI_INVALID_PARAMETER},
      {"240.0.0.5", "255.255.255.0", EFI_INVALID_PARAMETER}, {"192.168.1.0", "255.255.255.0", EFI_INVALID_PARAMETER},
      {"192.168.1.255", "255.255.255.0", EFI_INVALID_PARAMETER}, {"10.255.255.255", "255.255.0.0", EFI_INVALID_PARAMETER},
      {"10.0.0.2", "255.0.255.0", EFI_INVALID_PARAMETER},     {"192.168.0.1", "255.255.0.0", EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    EFI_IP4_CONFIG_DATA Config = Station(C.Address, C.Mask);
    EXPECT_EQ(Ip4->Configure(Ip4, &Config), C.Expected) << C.Address << "/" << C.Mask;
    // Resets the child after each case; otherwise a new address after an accepted one would be
    // answered with EFI_ALREADY_STARTED.
    EXPECT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Instance(Ip4)->State, IP4_INSTANCE_UNCONFIGURED);
  }
  EXPECT_EQ(InterfaceCount(), 1u);
  EXPECT_EQ(Ip4->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4ServiceTest, InstancesShareInterfacesByAddressAndMask) {
  StartDriver();
  EFI_IP4_PROTOCOL *A = NewChild(), *B = NewChild(), *C = NewChild();
  EFI_IP4_CONFIG_DATA Five = Station("192.168.1.5"), Six = Station("192.168.1.6");
  ASSERT_EQ(A->Configure(A, &Five), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &Five), EFI_SUCCESS);
  ASSERT_EQ(C->Configure(C, &Six), EFI_SUCCESS);
  EXPECT_EQ(Instance(A)->Interface, Instance(B)->Interface);
  EXPECT_NE(Instance(A)->Interface, Instance(C)->Interface);
  // One interface serves both children, and each holds a reference to it.
  EXPECT_EQ(Instance(A)->Interface->RefCnt, 2);
  EXPECT_EQ(InterfaceCount(), 3u);
  for (EFI_IP4_PROTOCOL *Ip4 : {A, B, C}) {
    EXPECT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  }
  EXPECT_EQ(InterfaceCount(), 1u);
}

TEST_F(Ip4ServiceTest, ReconfigurationKeepsTheAddressAndAbortsPendingTokens) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  EFI_IP4_CONFIG_DATA Other = Station("10.0.0.3");
  // A configured child may not move to another address or mask, nor switch to the default address.
  // It has to be reset with a null configuration first.
  EXPECT_EQ(Ip4->Configure(Ip4, &Other), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA OtherMask = Station("10.0.0.2", "255.255.0.0");
  EXPECT_EQ(Ip4->Configure(Ip4, &OtherMask), EFI_ALREADY_STARTED);
  EFI_IP4_CONFIG_DATA Default = C;
  Default.UseDefaultAddress = TRUE;
  EXPECT_EQ(Ip4->Configure(Ip4, &Default), EFI_ALREADY_STARTED);
  // The refused attempts have left the child on its first interface.
  EXPECT_EQ(Instance(Ip4)->Interface->Address, Addr("10.0.0.2"));

  Token Rx;
  ASSERT_EQ(Ip4->Receive(Ip4, &Rx.T), EFI_SUCCESS);
  Token Tx;  // to an address nobody answers: stays waiting for ARP
  Tx.SetTransmit("10.0.0.77", Pattern(100));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Tx.T), EFI_SUCCESS);
  Run(10);
  EFI_IP4_CONFIG_DATA NewTtl = C;
  // Address and mask stay the same, so this change is accepted, but it still aborts what is
  // pending in both directions.
  NewTtl.TimeToLive = 9;
  EXPECT_EQ(Ip4->Configure(Ip4, &NewTtl), EFI_SUCCESS);
  // Gives the notifications of the aborted tokens time to run before the signals are counted.
  Run(1);
  EXPECT_EQ(Rx.T.Status, EFI_ABORTED);
  EXPECT_EQ(Rx.Signals, 1);
  EXPECT_EQ(Tx.T.Status, EFI_ABORTED);
  EXPECT_EQ(Tx.Signals, 1);
  EXPECT_EQ(Instance(Ip4)->ConfigData.TimeToLive, 9);
}

TEST_F(Ip4ServiceTest, DefaultAddressWithoutConfigurationAndWithAStaticOne) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("0.0.0.0", "0.0.0.0");
  C.UseDefaultAddress = TRUE;
  // No DHCP service on this controller: automatic configuration cannot start.
  EXPECT_EQ(Ip4->Configure(Ip4, &C), EFI_UNSUPPORTED);
  EXPECT_EQ(Instance(Ip4)->State, IP4_INSTANCE_UNCONFIGURED);
  // The failed attempt to start automatic configuration has not left its event behind.
  EXPECT_EQ(Service()->ReconfigureEvent, nullptr);

  SetDefaultAddress("10.0.0.2", "255.255.255.0");
  // The same request that failed before now succeeds, because the default interface has an address
  // to lend.
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  // The addresses are compared as bytes in network order, and they are those of the default
  // interface, although C asked with zeros.
  EXPECT_EQ(memcmp(&Mode.ConfigData.StationAddress, "\x0a\x00\x00\x02", 4), 0);
  EXPECT_EQ(memcmp(&Mode.ConfigData.SubnetMask, "\xff\xff\xff\x00", 4), 0);
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  EXPECT_GE(Mode.RouteCount, 1u);  // the connected route of the default table
}

TEST_F(Ip4ServiceTest, ModeDataOfTheLinkAloneAndPromiscuousFollowsTheInstances) {
  StartDriver();
  EFI_IP4_PROTOCOL *A = NewChild(), *B = NewChild();
  EFI_SIMPLE_NETWORK_MODE Snp = {};
  // Works on a child that is not configured, and each output the caller does not want may be null.
  EXPECT_EQ(A->GetModeData(A, nullptr, nullptr, &Snp), EFI_SUCCESS);
  // This is the link's own limit of 1500 bytes, not the 1480 that the IPv4 mode data gives.
  EXPECT_EQ(Snp.MaxPacketSize, 1500u);
  EXPECT_EQ(A->GetModeData(nullptr, nullptr, nullptr, &Snp), EFI_INVALID_PARAMETER);

  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  C.AcceptPromiscuous = TRUE;
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &C), EFI_SUCCESS);
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp = {};
  ASSERT_EQ(A->GetModeData(A, nullptr, &Mnp, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mnp.EnablePromiscuousReceive);
  // Both children asked for promiscuous receive. Resetting A must leave it on for B, and it goes
  // off when B, the last to want it, is reset.
  ASSERT_EQ(A->Configure(A, nullptr), EFI_SUCCESS);
  ASSERT_EQ(B->GetModeData(B, nullptr, &Mnp, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mnp.EnablePromiscuousReceive);
  ASSERT_EQ(B->Configure(B, nullptr), EFI_SUCCESS);
  ASSERT_EQ(B->GetModeData(B, nullptr, &Mnp, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Mnp.EnablePromiscuousReceive);
}

// ---------------------------------------------------------------------------
// Transmit

class Ip4TransmitTest : public Ip4ServiceTest {
 protected:
  void SetUp() override {
    Ip4ServiceTest::SetUp();
    StartDriver();
    Ip4 = NewChild();
    EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
    ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  }
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
};

TEST_F(Ip4TransmitTest, TokenAndDataChecks) {
  // Shared by the cases through capture and cleared before each one, so a source or gateway set by
  // one case does not reach the next.
  EFI_IP4_OVERRIDE_DATA Override = {};
  // 40 bytes is the most an IPv4 header can hold: its length field allows 60 bytes, of which 20
  // are fixed. The 41-byte case fails on the length before the extra byte could matter.
  Bytes Options(40, 1);  // NOPs
  struct Case {
    const char *Name;
    std::function<void(Token &)> Change;
    EFI_STATUS Expected;
  } Cases[] = {
      {"no event", [](Token &T) { T.T.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no data", [](Token &T) { T.T.Packet.TxData = nullptr; }, EFI_INVALID_PARAMETER},
      {"zero length", [](Token &T) { T.Tx()->TotalDataLength = 0; }, EFI_INVALID_PARAMETER},
      {"no fragments", [](Token &T) { T.Tx()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"over 65535", [](Token &T) { T.Tx()->TotalDataLength = 65536; }, EFI_BAD_BUFFER_SIZE},
      {"sum short", [](Token &T) { T.Tx()->TotalDataLength += 1; }, EFI_INVALID_PARAMETER},
      {"sum long", [](Token &T) { T.Tx()->TotalDataLength -= 1; }, EFI_INVALID_PARAMETER},
      {"empty fragment", [](Token &T) { T.Tx()->FragmentTable[1].FragmentLength = 0; T.Tx()->TotalDataLength = 50; },
       EFI_INVALID_PARAMETER},
      {"null fragment", [](Token &T) { T.Tx()->FragmentTable[0].FragmentBuffer = nullptr; }, EFI_INVALID_PARAMETER},
      {"41 option bytes", [&](Token &T) { T.Tx()->OptionsLength = 41; T.Tx()->OptionsBuffer = Options.data(); },
       EFI_INVALID_PARAMETER},
      {"no option buffer", [](Token &T) { T.Tx()->OptionsLength = 4; }, EFI_INVALID_PARAMETER},
      {"40 option bytes", [&](Token &T) { T.Tx()->OptionsLength = 40; T.Tx()->OptionsBuffer = Options.data(); },
       EFI_SUCCESS},
      {"source broadcast", [&](Token &T) { Override.SourceAddress = V4("255.255.255.255"); T.Tx()->OverrideData = &Override; },
       EFI_INVALID_PARAMETER},
      {"source subnet broadcast", [&](Token &T) { Override.SourceAddress = V4("10.0.0.255"); T.Tx()->OverrideData = &Override; },
       EFI_INVALID_PARAMETER},
      {"gateway off the subnet", [&](Token &T) { Override.GatewayAddress = V4("10.1.0.1"); T.Tx()->OverrideData = &Override; },
       EFI_INVALID_PARAMETER},
      {"gateway class D", [&](Token &T) { Override.GatewayAddress = V4("224.0.0.1"); T.Tx()->OverrideData = &Override; },
       EFI_INVALID_PARAMETER},
      {"source 0.0.0.0", [&](Token &T) { Override.Protocol = 17; Override.TimeToLive = 8; T.Tx()->OverrideData = &Override; },
       EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    Override = {};
    Token T;
    // Two fragments of 50 bytes each. The empty-fragment case also lowers the total to 50, so the
    // sum still agrees and the zero length itself has to be what is refused.
    T.SetTransmit("10.0.0.9", Pattern(100), 2);
    C.Change(T);
    // One case clears the event. The handle is kept here and put back after the call so that the
    // token's destructor can close it.
    EFI_EVENT Event = T.T.Event;
    EXPECT_EQ(Ip4->Transmit(Ip4, &T.T), C.Expected) << C.Name;
    T.T.Event = Event;
    Run(20);
    // A refused token must never be signalled, and an accepted one must be signalled exactly once.
    EXPECT_EQ(T.Signals, C.Expected == EFI_SUCCESS ? 1 : 0) << C.Name;
  }
  EXPECT_EQ(Ip4->Transmit(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Transmit(Ip4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(NetTokenMapIsEmpty(&Instance(Ip4)->TransmitTokens));
}

TEST_F(Ip4TransmitTest, SizeLimits) {
  Token Big, Limit, DontFragment;
  // The header counts towards the 65535 bytes of a datagram, so the largest payload is 65535 - 20
  // = 65515, which is the size sent next.
  Big.SetTransmit("10.0.0.9", Bytes(65535, 1));
  EXPECT_EQ(Ip4->Transmit(Ip4, &Big.T), EFI_BAD_BUFFER_SIZE);
  Limit.SetTransmit("10.0.0.9", Bytes(65515, 2), 3);
  EXPECT_EQ(Ip4->Transmit(Ip4, &Limit.T), EFI_SUCCESS);
  Run(50);
  EXPECT_EQ(Limit.T.Status, EFI_SUCCESS);
  auto Sent = PeerDatagrams();
  // Each fragment carries up to 1480 bytes: 44 full ones make 65120 bytes, and the last carries
  // the remaining 395.
  EXPECT_EQ(Sent.size(), 45u);  // fragmented to the link

  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  C.DoNotFragment = TRUE;
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  // One byte over the 1480 that fit into a single frame. With fragmenting forbidden, that is
  // refused instead of split.
  DontFragment.SetTransmit("10.0.0.9", Bytes(1481, 3));
  EXPECT_EQ(Ip4->Transmit(Ip4, &DontFragment.T), EFI_BAD_BUFFER_SIZE);
  // The token can be refilled at once because the refused call did not keep it.
  DontFragment.SetTransmit("10.0.0.9", Bytes(1480, 3));
  EXPECT_EQ(Ip4->Transmit(Ip4, &DontFragment.T), EFI_SUCCESS);
  Run(20);
  EXPECT_EQ(DontFragment.T.Status, EFI_SUCCESS);
}

TEST_F(Ip4TransmitTest, DuplicateTokensAndEventsAreRefusedWhilePending) {
  Token A, B;
  A.SetTransmit("10.0.0.77", Pattern(10));  // nobody answers ARP: stays pending
  B.SetTransmit("10.0.0.77", Pattern(10));
  ASSERT_EQ(Ip4->Transmit(Ip4, &A.T), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Transmit(Ip4, &A.T), EFI_ACCESS_DENIED);
  EFI_EVENT Own = B.T.Event;
  // A different token with the event of a pending one is refused too, not just the same token
  // twice.
  B.T.Event = A.T.Event;
  EXPECT_EQ(Ip4->Transmit(Ip4, &B.T), EFI_ACCESS_DENIED);
  // B needs its own event back before it is destroyed; otherwise A's event would be closed twice
  // and B's not at all.
  B.T.Event = Own;
  EXPECT_EQ(Ip4->Transmit(Ip4, &B.T), EFI_SUCCESS);
  EXPECT_EQ(A.T.Status, EFI_NOT_READY);
  // Cancelling by token touches A alone: B stays pending with EFI_NOT_READY and without a signal.
  EXPECT_EQ(Ip4->Cancel(Ip4, &A.T), EFI_SUCCESS);
  EXPECT_EQ(A.T.Status, EFI_ABORTED);
  EXPECT_EQ(B.T.Status, EFI_NOT_READY);
  Run(1);
  EXPECT_EQ(A.Signals, 1);
  EXPECT_EQ(B.Signals, 0);
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);  // before the tokens go
}

TEST_F(Ip4TransmitTest, QueuedTransmitsAgeOutOnlyWithATimeout) {
  Token Forever;
  Forever.SetTransmit("10.0.0.77", Pattern(10));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Forever.T), EFI_SUCCESS);
  Run(2500);  // ticks pass; ARP is still trying
  EXPECT_EQ(Forever.T.Status, EFI_NOT_READY);
  // The token is a local that the driver still holds, so it is taken back before the next part of
  // the test.
  ASSERT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);

  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  // In seconds. The configuration above left it at 0, which means that waiting transmits do not
  // age out.
  C.TransmitTimeout = 1;
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  Token A, B;
  A.SetTransmit("10.0.0.77", Pattern(10));
  B.SetTransmit("10.0.0.78", Pattern(10));
  ASSERT_EQ(Ip4->Transmit(Ip4, &A.T), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Transmit(Ip4, &B.T), EFI_SUCCESS);
  // Just over the one-second limit. ARP would still be trying, as the 2500 ms wait above showed,
  // so the timeout is what ends both tokens.
  Run(1100);
  EXPECT_EQ(A.T.Status, EFI_ABORTED);
  EXPECT_EQ(B.T.Status, EFI_ABORTED);
  // Two in total, with both statuses aborted: neither token may be completed twice.
  EXPECT_EQ(A.Signals + B.Signals, 2);
  EXPECT_TRUE(NetTokenMapIsEmpty(&Instance(Ip4)->TransmitTokens));
}

TEST_F(Ip4TransmitTest, RawSendsUseTheCallersHeaderAndLeaveItsTableAsItWas) {
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  C.RawData = TRUE;
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  ip4test::IpFields F;
  F.Src = kLocal;
  F.Dst = kPeer;
  F.Protocol = 99;
  F.Fragmentation = IP4_HEAD_DF_MASK;
  F.Id = 0x4242;
  // A complete datagram of 50 bytes, a 20-byte header and 30 of data, since in raw mode the header
  // comes from the caller.
  Bytes Datagram = ip4test::BuildIp(F, Pattern(30));
  struct Case {
    const char *Name;
    // The low half of the first byte is the header length in 4-byte words: 0x44 gives 16 bytes,
    // below the minimum of 20; 0x4F gives 60, more than the 24 in the first fragment; 0x45 gives
    // 20.
    uint8_t FirstByte;
    bool ClearDf;
    EFI_STATUS Expected;
  } Cases[] = {{"IHL 4", 0x44, false, EFI_INVALID_PARAMETER},
               {"no DF", 0x45, true, EFI_INVALID_PARAMETER},
               {"IHL past the fragment", 0x4F, false, EFI_INVALID_PARAMETER},
               {"sound", 0x45, false, EFI_SUCCESS}};
  for (const Case &K : Cases) {
    Token T;
    Bytes D = Datagram;
    D[0] = K.FirstByte;
    if (K.ClearDf) {
      // Byte 6 starts with the flags, and 0x40 is the don't-fragment bit.
      D[6] &= ~0x40;
    }
    // The first fragment ends 4 bytes into the data, so that header and data share it; the other
    // 26 bytes go into the second.
    T.SetTransmit("10.0.0.9", Bytes(D.begin(), D.begin() + 24), 1);
    // Replaces the 24-byte copy with the whole datagram. The buffer may move, so the fragment
    // pointer is set again on the next line.
    T.Data = D;
    T.Tx()->FragmentTable[0].FragmentBuffer = T.Data.data();
    T.Tx()->FragmentTable[0].FragmentLength = 24;
    T.Tx()->TotalDataLength = UINT32(D.size());
    // A second fragment with the rest.
    T.TxStorage.resize(T.TxStorage.size() + sizeof(EFI_IP4_FRAGMENT_DATA));
    // The resize may have moved the storage, so the token has to take the new address.
    T.T.Packet.TxData = T.Tx();
    T.Tx()->FragmentCount = 2;
    T.Tx()->FragmentTable[1].FragmentBuffer = T.Data.data() + 24;
    T.Tx()->FragmentTable[1].FragmentLength = UINT32(D.size() - 24);
    EXPECT_EQ(Ip4->Transmit(Ip4, &T.T), K.Expected) << K.Name;
    // The fragment holds both header and data, so the driver has to tell them apart without
    // changing the caller's table, whether it accepts the datagram or not.
    EXPECT_EQ(T.Tx()->FragmentTable[0].FragmentBuffer, T.Data.data()) << K.Name;
    EXPECT_EQ(T.Tx()->FragmentTable[0].FragmentLength, 24u) << K.Name;
    Run(20);
  }
  auto Sent = PeerDatagrams();
  // The refused cases must not have put anything on the wire.
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Protocol(), 99);
  // The identification is the caller's own; the driver has not put in one of its own.
  EXPECT_EQ(Sent[0].Id(), 0x4242);
  EXPECT_EQ(Sent[0].Payload(), Pattern(30));
}

TEST_F(Ip4TransmitTest, NotStartedAndPoll) {
  EFI_IP4_PROTOCOL *Fresh = NewChild();
  Token T;
  T.SetTransmit("10.0.0.9", Pattern(10));
  // The token itself is sound, so the refusal comes from the child's missing configuration.
  EXPECT_EQ(Fresh->Transmit(Fresh, &T.T), EFI_NOT_STARTED);
  EXPECT_EQ(Fresh->Receive(Fresh, &T.T), EFI_NOT_STARTED);
  EXPECT_EQ(Fresh->Cancel(Fresh, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Fresh->Poll(Fresh), EFI_NOT_STARTED);
  EXPECT_EQ(Fresh->Poll(nullptr), EFI_INVALID_PARAMETER);
  EFI_STATUS Polled = Ip4->Poll(Ip4);
  // Either answer is right: it depends on whether there was anything to process at that moment.
  EXPECT_TRUE(Polled == EFI_SUCCESS || Polled == EFI_NOT_READY) << Polled;
}

// ---------------------------------------------------------------------------
// Receive, cancel

TEST_F(Ip4TransmitTest, ReceiveServesTokensOldestFirstAndPacketsInOrder) {
  PeerSends(17, Pattern(20, 1));
  Token A;
  ASSERT_EQ(Ip4->Receive(Ip4, &A.T), EFI_SUCCESS);  // a packet is queued: completes at once
  EXPECT_EQ(A.T.Status, EFI_SUCCESS);
  EXPECT_EQ(A.Received(), Pattern(20, 1));
  ASSERT_NE(A.T.Packet.RxData->Header, nullptr);
  EXPECT_EQ(A.T.Packet.RxData->HeaderLength, 20u);
  EXPECT_EQ(memcmp(&A.T.Packet.RxData->Header->SourceAddress, "\x0a\x00\x00\x09", 4), 0);
  Run(1);
  EXPECT_EQ(A.Signals, 1);
  A.Recycle();

  Token B, C;
  ASSERT_EQ(Ip4->Receive(Ip4, &B.T), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Receive(Ip4, &C.T), EFI_SUCCESS);
  // Posting a token that is still pending is refused, and C keeps its place behind B.
  EXPECT_EQ(Ip4->Receive(Ip4, &C.T), EFI_ACCESS_DENIED);
  // Length and seed differ for each datagram, so a mix-up in the order shows in the comparison.
  PeerSends(17, Pattern(21, 2));
  PeerSends(17, Pattern(22, 3));
  PeerSends(17, Pattern(23, 4));
  EXPECT_EQ(B.Received(), Pattern(21, 2));
  EXPECT_EQ(C.Received(), Pattern(22, 3));
  // An empty list's head points to itself, so this says that at least one datagram is queued.
  EXPECT_EQ(Instance(Ip4)->ReceivedList.ForwardLink != &Instance(Ip4)->ReceivedList, true);  // third waits
  B.Recycle();
  C.Recycle();
  Token D;
  ASSERT_EQ(Ip4->Receive(Ip4, &D.T), EFI_SUCCESS);
  EXPECT_EQ(D.Received(), Pattern(23, 4));
  D.Recycle();
}

TEST_F(Ip4TransmitTest, ASharedDatagramGivesEachInstanceItsOwnCopy) {
  EFI_IP4_PROTOCOL *Second = NewChild();
  EFI_IP4_PROTOCOL *Raw = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(Second->Configure(Second, &C), EFI_SUCCESS);
  C.RawData = TRUE;
  ASSERT_EQ(Raw->Configure(Raw, &C), EFI_SUCCESS);
  // Sent before a token is posted, so the datagram waits on the queues of the three children at
  // once.
  PeerSends(17, Pattern(40, 5));
  Token A, B, R;
  ASSERT_EQ(Ip4->Receive(Ip4, &A.T), EFI_SUCCESS);
  ASSERT_EQ(Second->Receive(Second, &B.T), EFI_SUCCESS);
  ASSERT_EQ(Raw->Receive(Raw, &R.T), EFI_SUCCESS);
  ASSERT_EQ(A.T.Status, EFI_SUCCESS);
  ASSERT_EQ(B.T.Status, EFI_SUCCESS);
  // Different buffers for the same bytes: the children must not see each other's changes or depend
  // on each other's recycle.
  EXPECT_NE(A.T.Packet.RxData->FragmentTable[0].FragmentBuffer, B.T.Packet.RxData->FragmentTable[0].FragmentBuffer);
  for (Token *T : {&A, &B}) {
    EXPECT_EQ(T->Received(), Pattern(40, 5));
    const EFI_IP4_HEADER *H = T->T.Packet.RxData->Header;
    // 20 bytes of header and 40 of data. Both copies must be in network order, so converting one
    // of them must not affect the other.
    EXPECT_EQ(H->TotalLength, HTONS(60));  // network order
    EXPECT_EQ(memcmp(&H->DestinationAddress, "\x0a\x00\x00\x02", 4), 0);
  }
  A.Recycle();
  EXPECT_EQ(B.Received(), Pattern(40, 5));  // one recycle does not touch the other
  B.Recycle();
  // A raw child gets no separate header; it is at the front of the data instead, which makes 60
  // bytes.
  EXPECT_EQ(R.T.Packet.RxData->HeaderLength, 0u);
  EXPECT_EQ(R.T.Packet.RxData->Header, nullptr);
  EXPECT_EQ(R.Received().size(), 60u);  // header as on the wire, then the data
  R.Recycle();
}

TEST_F(Ip4TransmitTest, CancelOneAndAll) {
  Token Missing, A, B, Tx;
  // This token was never posted, and the child has nothing pending.
  EXPECT_EQ(Ip4->Cancel(Ip4, &Missing.T), EFI_NOT_FOUND);
  ASSERT_EQ(Ip4->Receive(Ip4, &A.T), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Receive(Ip4, &B.T), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Cancel(Ip4, &A.T), EFI_SUCCESS);
  EXPECT_EQ(A.T.Status, EFI_ABORTED);
  // An aborted receive must not leave a pointer that the caller could take for data.
  EXPECT_EQ(A.T.Packet.RxData, nullptr);
  EXPECT_EQ(B.T.Status, EFI_NOT_READY);
  Tx.SetTransmit("10.0.0.77", Pattern(10));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Tx.T), EFI_SUCCESS);
  // A null token cancels whatever is left in both directions, here one receive and one transmit.
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(B.T.Status, EFI_ABORTED);
  EXPECT_EQ(Tx.T.Status, EFI_ABORTED);
  Run(1);
  // One signal for each cancelled token; A is not signalled again by the second cancel.
  EXPECT_EQ(A.Signals + B.Signals + Tx.Signals, 3);
  EXPECT_EQ(Ip4->Cancel(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Ip4ServiceTest, ARecycleAfterTheInstanceIsGoneAndQueuedPacketsAreReleased) {
  StartDriver();
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = NewChild(&Child);
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  // Two datagrams but one token: the first is held by the caller and the second is still queued
  // when the child goes.
  PeerSends(17, Pattern(30, 1));
  PeerSends(17, Pattern(30, 2));
  Token A;
  ASSERT_EQ(Ip4->Receive(Ip4, &A.T), EFI_SUCCESS);
  ASSERT_EQ(A.T.Status, EFI_SUCCESS);
  ASSERT_EQ(Binding()->DestroyChild(Binding(), Child), EFI_SUCCESS);  // one packet still queued
  EXPECT_EQ(A.Received(), Pattern(30, 1));  // the data stays until recycled
  // The child is already destroyed, so the recycle event and the data have to live on without it.
  // If they were not released here, the leak check in TearDown would find them.
  A.Recycle();
  Run(10);
}

// In steady state (a configured child, the peer resolved, tokens posted)
// a datagram in or out, and an echo answered, make no pool allocation and
// create or close no event anywhere (driver, MNP, ARP): the records they
// need come back from the free lists. Also with two children taking the
// same datagram (the second one's private copy comes from a list too).
TEST_F(Ip4ServiceTest, SteadyTrafficAllocatesNothing) {
  StartDriver();
  EFI_IP4_PROTOCOL *A = NewChild();
  EFI_IP4_PROTOCOL *B = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(A->Configure(A, &C), EFI_SUCCESS);
  ASSERT_EQ(B->Configure(B, &C), EFI_SUCCESS);
  uint8_t Seed = 0;
  // The tokens (and their events) are the test's own: made once.
  Token Ta, Tb, Tx;
  auto Post = [](EFI_IP4_PROTOCOL *Ip4, Token &T) {
    // The token is reused, so the count starts again and each step can expect exactly 1.
    T.Signals = 0;
    EXPECT_EQ(Ip4->Receive(Ip4, &T.T), EFI_SUCCESS);
  };
  auto Receive = [&](bool Both) {
    Post(A, Ta);
    if (Both) {
      Post(B, Tb);
    }
    // The changing seed tells one step's payload from the last. It wraps after 255, which does no
    // harm.
    PeerSends(17, Pattern(200, ++Seed));
    EXPECT_EQ(Ta.Signals, 1);
    Ta.Recycle();
    if (!Both) {
      Run(1);
      Post(B, Tb);  // B's copy waited on its queue
    }
    EXPECT_EQ(Tb.Signals, 1);
    Tb.Recycle();
  };
  auto Transmit = [&] {
    Tx.Signals = 0;
    Tx.SetTransmit("10.0.0.9", Pattern(64));
    // Reusing Tx is allowed because each step waits for its completion before the next one refills
    // it.
    EXPECT_EQ(A->Transmit(A, &Tx.T), EFI_SUCCESS);
    Run(20);
    EXPECT_EQ(Tx.Signals, 1);
    // Also empties the peer's list, so that the next step again finds exactly one datagram.
    EXPECT_EQ(PeerDatagrams().size(), 1u);
  };
  auto Echo = [&] {
    PeerSends(1, ip4test::BuildIcmp(8, 0, 0x10000u + ++Seed, Pattern(56)));
    EXPECT_EQ(PeerDatagrams().size(), 1u);
  };
  struct Case {
    const char *Name;
    std::function<void()> Step;
  } Cases[] = {
      {"receive, both children", [&] { Receive(true); }},
      {"receive, the second child later", [&] { Receive(false); }},
      {"transmit", Transmit},
      {"echo", Echo},
  };
  for (const Case &K : Cases) {
    for (int N = 0; N < 80; N++) {  // fills the lists and the link's windows
      K.Step();
    }
    PeerDatagrams();
    // The counters are read after 80 warm-up steps, and the next 20 must not move them. A
    // difference is used because starting the driver and warming up do allocate.
    uint64_t Allocations = P.AllocationCount();
    // Events are counted apart from allocations: a record could come from a free list and still
    // have its event made anew each time.
    uint64_t Created = P.ServiceCallCount("CreateEvent"), Closed = P.ServiceCallCount("CloseEvent");
    for (int N = 0; N < 20; N++) {
      K.Step();
    }
    EXPECT_EQ(P.AllocationCount() - Allocations, 0u) << K.Name;
    EXPECT_EQ(P.ServiceCallCount("CreateEvent") - Created, 0u) << K.Name;
    EXPECT_EQ(P.ServiceCallCount("CloseEvent") - Closed, 0u) << K.Name;
  }
}

// The security hook learns of IPsec from the protocol's arrival: with none
// installed, datagrams in and out make no protocol lookup; once one is
// installed (after the driver started), it sees the traffic.
TEST_F(Ip4ServiceTest, IpsecIsFoundByItsArrivalNotByALookupPerDatagram) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  // Resolves the peer's address first, so that the work of a first send is over before the lookups
  // are counted.
  Token Warm;
  Warm.SetTransmit("10.0.0.9", Pattern(10));
  ASSERT_EQ(Ip4->Transmit(Ip4, &Warm.T), EFI_SUCCESS);
  Run(50);
  uint64_t Lookups = P.ServiceCallCount("LocateProtocol");
  for (int K = 0; K < 5; K++) {
    Token In, Out;
    ASSERT_EQ(Ip4->Receive(Ip4, &In.T), EFI_SUCCESS);
    PeerSends(17, Pattern(20, uint8_t(K)));
    ASSERT_EQ(In.Signals, 1);
    In.Recycle();
    Out.SetTransmit("10.0.0.9", Pattern(20));
    ASSERT_EQ(Ip4->Transmit(Ip4, &Out.T), EFI_SUCCESS);
    Run(20);
    ASSERT_EQ(Out.Signals, 1);
  }
  // Five datagrams in and five out have not added a lookup.
  EXPECT_EQ(P.ServiceCallCount("LocateProtocol"), Lookups);
  EXPECT_FALSE(IpSecPresent);

  {
    host::IpsecStandIn Ipsec;
    EXPECT_TRUE(IpSecPresent);
    Token In;
    ASSERT_EQ(Ip4->Receive(Ip4, &In.T), EFI_SUCCESS);
    PeerSends(17, Pattern(20, 9));
    ASSERT_EQ(In.Signals, 1);
    EXPECT_EQ(In.Received(), Pattern(20, 9));  // bypassed
    In.Recycle();
    // One datagram came in, so exactly one call is expected, with the inbound direction.
    ASSERT_EQ(Ipsec.Calls.size(), 1u);
    EXPECT_EQ(Ipsec.Calls[0].Direction, EfiIPsecInBound);
  }
  // The stand-in is gone; the driver must not call it any more.
  IpSecPresent = FALSE;
  mIpSec = nullptr;
}

// ---------------------------------------------------------------------------
// Groups and routes

TEST_F(Ip4TransmitTest, GroupsJoinLeaveAndChecks) {
  EFI_IPv4_ADDRESS G1 = V4("224.0.0.5"), G2 = V4("239.1.1.1"), G3 = V4("239.2.2.2"), Unicast = V4("192.168.1.1");
  EFI_IPv4_ADDRESS NotJoined = V4("239.9.9.9"), Ten = V4("10.0.0.1");
  EFI_IP4_PROTOCOL *Fresh = NewChild();
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, &Unicast), EFI_INVALID_PARAMETER);  // before the state check
  EXPECT_EQ(Fresh->Groups(Fresh, FALSE, &Ten), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, nullptr), EFI_INVALID_PARAMETER);
  // A proper group address passes the argument checks, and the refusal now comes from the missing
  // configuration.
  EXPECT_EQ(Fresh->Groups(Fresh, TRUE, &G1), EFI_NOT_STARTED);

  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);  // none joined
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &G1), EFI_SUCCESS);
  // A repeated join is refused and must not add a second entry, as the count on the next line
  // shows.
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &G1), EFI_ALREADY_STARTED);
  EXPECT_EQ(Instance(Ip4)->GroupCount, 1u);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &G2), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &G3), EFI_SUCCESS);
  EFI_IP4_MODE_DATA Mode;
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.GroupCount, 3u);
  // The table keeps the order of joining: G1, G2, G3, so index 1 is G2.
  EXPECT_EQ(memcmp(&Mode.GroupTable[1], &G2, 4), 0);
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, &NotJoined), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, &G2), EFI_SUCCESS);
  EXPECT_EQ(Instance(Ip4)->GroupCount, 2u);
  // Leaving with a null address drops the remaining groups, G1 and G3.
  EXPECT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Instance(Ip4)->GroupCount, 0u);
  // The array itself is released along with the last group.
  EXPECT_EQ(Instance(Ip4)->Groups, nullptr);
  // A datagram to a joined group is received.
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &G3), EFI_SUCCESS);
  Token T;
  ASSERT_EQ(Ip4->Receive(Ip4, &T.T), EFI_SUCCESS);
  ip4test::IpFields F;
  F.Src = kPeer;
  F.Dst = Addr("239.2.2.2");
  Peer->SendEthernet({0x01, 0x00, 0x5E, 0x02, 0x02, 0x02}, 0x0800, ip4test::BuildIp(F, Pattern(12)));
  Run(30);
  EXPECT_EQ(T.Received(), Pattern(12));
  T.Recycle();
}

TEST_F(Ip4TransmitTest, RoutesChecksAndTable) {
  EFI_IPv4_ADDRESS Net = V4("172.16.0.0"), Mask = V4("255.255.0.0"), Gw = V4("10.0.0.1"), Zero = V4("0.0.0.0");
  EFI_IPv4_ADDRESS BadMask = V4("255.0.255.0"), Bcast = V4("10.0.0.255"), OffNet = V4("10.9.0.1");
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, nullptr, &Mask, &Gw), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &BadMask, &Gw), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask, &Bcast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask, &OffNet), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask, &Gw), EFI_SUCCESS);
  // The same destination, mask and gateway again is refused, but the next line adds the same
  // network with another gateway.
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask, &Gw), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Net, &Mask, &Zero), EFI_SUCCESS);  // direct route: no gateway check
  EXPECT_EQ(Ip4->Routes(Ip4, TRUE, &Net, &Mask, &Zero), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Routes(Ip4, TRUE, &Net, &Mask, &Zero), EFI_NOT_FOUND);
  EFI_IP4_PROTOCOL *Fresh = NewChild();
  EXPECT_EQ(Fresh->Routes(Fresh, FALSE, &Net, &Mask, &Gw), EFI_NOT_STARTED);
  // Traffic for the routed net goes to the gateway's MAC.
  Token T;
  T.SetTransmit("172.16.4.4", Pattern(10));
  // Has to be on the wire before the transmit, as it answers the ARP request for the gateway
  // 10.0.0.1.
  host::ScriptedPeer Router(*Wire, {0x02, 0, 0, 0, 0, 0x01}, {10, 0, 0, 1});
  ASSERT_EQ(Ip4->Transmit(Ip4, &T.T), EFI_SUCCESS);
  Run(50);
  EXPECT_EQ(T.T.Status, EFI_SUCCESS);
  EXPECT_FALSE(Router.ReceivedOfType(0x0800).empty());
}

// ---------------------------------------------------------------------------
// Component names

TEST_F(Ip4ServiceTest, ComponentNames) {
  StartDriver();
  CHAR16 *Name = nullptr;
  // The older protocol takes three-letter language codes and the newer one takes codes such as
  // "en"; neither accepts the other's form.
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, const_cast<CHAR8 *>("eng"), &Name), EFI_SUCCESS);
  EXPECT_EQ(host::ToUtf8(Name), "IP4 Network Service Driver");
  EXPECT_EQ(gIp4ComponentName2.GetDriverName(&gIp4ComponentName2, const_cast<CHAR8 *>("en"), &Name), EFI_SUCCESS);
  EXPECT_EQ(gIp4ComponentName.GetDriverName(&gIp4ComponentName, const_cast<CHAR8 *>("en"), &Name), EFI_UNSUPPORTED);
  EXPECT_EQ(gIp4ComponentName2.GetDriverName(&gIp4ComponentName2, const_cast<CHAR8 *>("fr"), &Name), EFI_UNSUPPORTED);

  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = NewChild(&Child);
  auto ControllerName = [&](EFI_HANDLE ChildHandle, const char *Language, EFI_COMPONENT_NAME_PROTOCOL *This) {
    CHAR16 *Text = nullptr;
    EFI_STATUS Status = This->GetControllerName(This, MnpChild(), ChildHandle, const_cast<CHAR8 *>(Language), &Text);
    // A failure becomes text too, so that names and errors can be compared in the same way.
    return Status == EFI_SUCCESS ? host::ToUtf8(Text) : "status " + std::to_string(Status);
  };
  // Both protocol structures have the same layout, so the helper can take either one through this
  // cast.
  EFI_COMPONENT_NAME_PROTOCOL *Two = reinterpret_cast<EFI_COMPONENT_NAME_PROTOCOL *>(&gIp4ComponentName2);
  // The name follows the child's state: the same handle gives its address once it is configured.
  EXPECT_EQ(ControllerName(Child, "eng", &gIp4ComponentName), "IPv4 (Not started)");
  EFI_IP4_CONFIG_DATA C = Station("192.168.1.5");
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  EXPECT_EQ(ControllerName(Child, "en", Two), "IPv4 (SrcIP=192.168.1.5)");
  // The driver has names for its children only: no child, or a handle that is not a child, is
  // unsupported.
  EXPECT_EQ(ControllerName(nullptr, "eng", &gIp4ComponentName), "status " + std::to_string(EFI_UNSUPPORTED));
  EXPECT_EQ(ControllerName(Nic->Handle(), "eng", &gIp4ComponentName), "status " + std::to_string(EFI_UNSUPPORTED));
}

}  // namespace
}  // namespace ip4svc

namespace ip4svc {
namespace {

// The counters a host reads through the statistics protocol on the
// controller: an echo answered, a frame dropped under its reason, and the
// report text.
TEST_F(Ip4ServiceTest, StatisticsAreReadThroughTheProtocolOnTheController) {
  StartDriver();
  EFI_IP4_PROTOCOL *Ip4 = NewChild();
  EFI_IP4_CONFIG_DATA C = Station("10.0.0.2");
  ASSERT_EQ(Ip4->Configure(Ip4, &C), EFI_SUCCESS);
  PeerSends(IP4_PROTO_ICMP, ip4test::BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00010001, Pattern(56)));
  PeerSends(IP4_PROTO_ICMP, ip4test::BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00010002, Pattern(56)));
  Bytes Bad = ip4test::BuildIcmp(ICMP_ECHO_REQUEST, 0, 0x00010003, Pattern(56));
  // Byte 2 is the first of the ICMP checksum, so flipping bits there spoils the checksum and
  // leaves the rest of the message intact.
  Bad[2] ^= 0x5A;
  PeerSends(IP4_PROTO_ICMP, Bad);
  PeerSends(17, Pattern(20), 0x0A000077);  // another host's

  IP4_STATS_PROTOCOL *Stats = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gIp4StatsProtocolGuid, reinterpret_cast<VOID **>(&Stats)), EFI_SUCCESS);
  EXPECT_EQ(Stats->Revision, IP4_STATS_PROTOCOL_REVISION);
  IP4_STATS S = {};
  // Too small on purpose. The call writes the needed size back, and the successful call below uses
  // it.
  UINTN Size = 8;
  EXPECT_EQ(Stats->GetStats(Stats, &Size, &S), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(IP4_STATS));
  EXPECT_EQ(Stats->GetStats(Stats, nullptr, &S), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Stats->GetStats(Stats, &Size, &S), EFI_SUCCESS);
  // At least the four sent here; other frames may have been counted too.
  EXPECT_GE(S.FramesReceived, 4u);
  EXPECT_EQ(S.EchoRepliesSent, 2u);
  EXPECT_EQ(S.Drops[Ip4DropIcmpBadChecksum], 1u);
  EXPECT_EQ(S.Drops[Ip4DropNotForUs], 1u);

  CHAR8 Text[2048];
  std::string Report(Text, Ip4StatsFormat(&S, Text, sizeof(Text)));
  EXPECT_NE(Report.find("         2 echo replies sent\r\n"), std::string::npos) << Report;
  EXPECT_NE(Report.find("           1 ICMP bad checksum\r\n"), std::string::npos) << Report;
  EXPECT_EQ(Report.find("IGMP"), std::string::npos) << "reasons never seen are left out";
  // Cut short, never overrun.
  CHAR8 Small[24];
  // Filled with a visible character, so the terminator found in the last byte must have been
  // written by the formatter.
  memset(Small, 'x', sizeof(Small));
  // The returned length leaves out the terminator, so it stays below the buffer size even when the
  // text is cut.
  EXPECT_LT(Ip4StatsFormat(&S, Small, sizeof(Small)), sizeof(Small));
  EXPECT_EQ(Small[sizeof(Small) - 1], '\0');

  // Unloading takes the protocol off with the service binding.
  EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
  Unloaded = true;
  // The controller is still there, so the failed lookup shows that the protocol itself was
  // removed.
  EXPECT_NE(gBS->HandleProtocol(Nic->Handle(), &gIp4StatsProtocolGuid, reinterpret_cast<VOID **>(&Stats)), EFI_SUCCESS);
}

}  // namespace
}  // namespace ip4svc

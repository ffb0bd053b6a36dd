/*
 * Builds the simulated machine that the link tests run on, wraps the service binding calls that
 * make and destroy MNP and ARP children, and checks the drivers' clean-up afterwards. SetUp makes
 * only the platform, the wire and the peer; StartDrivers adds the drivers and, unless the test
 * already called MakeController, a controller with default options. The child helpers look up
 * their binding on the controller's handle, so they need StartDrivers or an equivalent connect
 * first. TearDown takes the layers down again and turns leaks and unexpected violations into test
 * failures.
 */
#include "tests/link/LinkFixture.h"

#include <cstring>

#include "platform/devices/LinkDrivers.h"
#include "platform/drivers/arp/ArpDriver.h"
#include "platform/drivers/mnp/MnpDriver.h"

namespace linktest {

namespace {
VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { static_cast<Counter *>(Context)->Count++; }
}  // namespace

void LinkTest::SetUp() {
  P = std::make_unique<host::Platform>();
  LibInitializeTables(P->TestImageHandle(), P->SystemTable());
  Bs = P->BootServices();
  Wire = std::make_unique<host::VirtualWire>(*P);
  Peer = std::make_unique<host::ScriptedPeer>(*Wire, kPeerMac, kPeerIp);
}

void LinkTest::MakeController(const host::NetworkControllerOptions &Options) {
  Nic = host::NetworkController::Create(*P, Wire->NewPort("nic"), kNicMac, Options);
  ASSERT_NE(Nic, nullptr);
}

void LinkTest::StartDrivers(DriverRoute Route) {
  // A controller the test made beforehand is kept, so the drivers bind to its options and to any
  // change made to its mode.
  if (!Nic) {
    MakeController();
  }
  if (Route == DriverRoute::Images) {
    host::LinkDriverImages Drivers;
    ASSERT_EQ(host::StartLinkDrivers(*P, &Drivers), EFI_SUCCESS);
    MnpImage = Drivers.Mnp;
    ArpImage = Drivers.Arp;
  } else {
    // The entry points built into the test are registered as images too, so TearDown can unload
    // and leak-check them like the loaded ones.
    MnpImage = P->RegisterImage(MnpDriverEntry);
    ArpImage = P->RegisterImage(ArpDriverEntry);
    ASSERT_NE(MnpImage, nullptr);
    ASSERT_NE(ArpImage, nullptr);
    ASSERT_EQ(P->StartImage(MnpImage), EFI_SUCCESS);
    ASSERT_EQ(P->StartImage(ArpImage), EFI_SUCCESS);
  }
  Nic->Connect();
  VOID *Sb = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Sb))) {
    // A platform that connects one layer per call: once more for ARP.
    Nic->Connect();
  }
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);
}

// The order matters: the controller goes before the drivers are unloaded, ARP goes before MNP, and
// the platform goes last because its boot services and violation list are used until then.
void LinkTest::TearDown() {
  for (EFI_EVENT E : Events) {
    Bs->CloseEvent(E);
  }
  Events.clear();
  Peer.reset();
  Nic.reset();
  // The handle stays null when the test did not go through StartDrivers; there is then nothing to
  // unload here.
  if (ArpImage != nullptr) {
    EXPECT_EQ(P->UnloadImage(ArpImage), EFI_SUCCESS);
    EXPECT_TRUE(P->LeakReport(ArpImage).empty()) << ::testing::PrintToString(P->LeakReport(ArpImage));
  }
  if (MnpImage != nullptr) {
    EXPECT_EQ(P->UnloadImage(MnpImage), EFI_SUCCESS);
    EXPECT_TRUE(P->LeakReport(MnpImage).empty()) << ::testing::PrintToString(P->LeakReport(MnpImage));
  }
  Wire.reset();
  for (const std::string &V : P->Violations()) {
    bool Known = false;
    for (const std::string &E : Expected) {
      // One matching substring is enough to excuse a violation, and one expected text may excuse
      // several.
      Known = Known || V.find(E) != std::string::npos;
    }
    EXPECT_TRUE(Known) << "violation: " << V;
  }
  P.reset();
}

std::vector<std::string> LinkTest::ViolationsMatching(const std::string &Text) const {
  std::vector<std::string> Found;
  for (const std::string &V : P->Violations()) {
    if (V.find(Text) != std::string::npos) {
      Found.push_back(V);
    }
  }
  return Found;
}

EFI_EVENT LinkTest::NewCounter(Counter &C, EFI_TPL Tpl) {
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, CountNotify, &C, &C.Event), EFI_SUCCESS);
  // The fixture owns the event from here on and closes it in TearDown.
  Events.push_back(C.Event);
  return C.Event;
}

VOID *LinkTest::NewChild(EFI_GUID *ServiceBinding, EFI_GUID *Protocol, EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Nic->Handle(), ServiceBinding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
  if (Sb == nullptr) {
    return nullptr;
  }
  // A null handle asks CreateChild to make a new one rather than add the protocol to an existing
  // handle.
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Sb->CreateChild(Sb, &Child), EFI_SUCCESS);
  VOID *Interface = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Child, Protocol, &Interface), EFI_SUCCESS);
  if (Handle != nullptr) {
    *Handle = Child;
  }
  return Interface;
}

void LinkTest::DestroyChild(EFI_GUID *ServiceBinding, EFI_HANDLE Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), ServiceBinding, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
  EXPECT_EQ(Sb->DestroyChild(Sb, Handle), EFI_SUCCESS);
}

EFI_MANAGED_NETWORK_PROTOCOL *LinkTest::NewMnpChild(EFI_HANDLE *Handle) {
  return static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(
      NewChild(&gEfiManagedNetworkServiceBindingProtocolGuid, &gEfiManagedNetworkProtocolGuid, Handle));
}

void LinkTest::DestroyMnpChild(EFI_HANDLE Handle) { DestroyChild(&gEfiManagedNetworkServiceBindingProtocolGuid, Handle); }

EFI_ARP_PROTOCOL *LinkTest::NewArpChild(EFI_HANDLE *Handle) {
  return static_cast<EFI_ARP_PROTOCOL *>(NewChild(&gEfiArpServiceBindingProtocolGuid, &gEfiArpProtocolGuid, Handle));
}

void LinkTest::DestroyArpChild(EFI_HANDLE Handle) { DestroyChild(&gEfiArpServiceBindingProtocolGuid, Handle); }

EFI_STATUS LinkTest::ConfigureArp(EFI_ARP_PROTOCOL *Arp, const host::Ipv4Address &Station, UINT32 EntryTimeOut, UINT32 RetryCount,
                                  UINT32 RetryTimeOut) {
  // The configuration carries a pointer to the address, so it is put in storage that outlives this
  // call. The next call on the same thread overwrites it.
  static thread_local host::Ipv4Address Copy;
  Copy = Station;
  EFI_ARP_CONFIG_DATA Config = {};
  // 0x0800 is the EtherType of IPv4, whose addresses are 4 bytes long.
  Config.SwAddressType = 0x0800;
  Config.SwAddressLength = 4;
  Config.StationAddress = Copy.data();
  Config.EntryTimeOut = EntryTimeOut;
  Config.RetryCount = RetryCount;
  Config.RetryTimeOut = RetryTimeOut;
  return Arp->Configure(Arp, &Config);
}

EFI_MANAGED_NETWORK_CONFIG_DATA LinkTest::MnpConfig(UINT16 Type, bool Unicast, bool Multicast, bool Broadcast, bool Promiscuous) {
  // Zeroing leaves the time-outs at 0 and background polling enabled; a test that needs otherwise
  // changes the returned copy.
  EFI_MANAGED_NETWORK_CONFIG_DATA C = {};
  C.ProtocolTypeFilter = Type;
  C.EnableUnicastReceive = Unicast;
  C.EnableMulticastReceive = Multicast;
  C.EnableBroadcastReceive = Broadcast;
  C.EnablePromiscuousReceive = Promiscuous;
  return C;
}

}  // namespace linktest

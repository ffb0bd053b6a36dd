/*
 * Builds the simulated machine for each test in layers and takes it down again. SetUp makes the
 * platform and wire, StartAll adds the optional server and the controller, and StartDrivers loads
 * the drivers and connects them; only then can NewChild find the service binding on the
 * controller's handle. Children and events are recorded as they are made so that TearDown can
 * release them. TearDown also fails the test for pool a driver image leaves behind and for
 * violations the platform recorded.
 */
#include "tests/dhcp/DhcpFixture.h"

#include <algorithm>
#include <cstring>

#include "lib/uefi/Protocol/ServiceBinding.h"
#include "platform/devices/LinkDrivers.h"

namespace dhcptest {

namespace {

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { static_cast<Counter *>(Context)->Count++; }

// Logs the event and state before choosing the answer, so an event that is aborted still shows in
// the log. AbortOn is looked at first and wins over WaitForMoreOffers when both apply to an offer.
EFI_STATUS EFIAPI LogCallback(EFI_DHCP4_PROTOCOL *, VOID *Context, EFI_DHCP4_STATE State, EFI_DHCP4_EVENT Event,
                              EFI_DHCP4_PACKET *, EFI_DHCP4_PACKET **) {
  auto *Log = static_cast<CallbackLog *>(Context);
  Log->Events.push_back(Event);
  Log->States.push_back(State);
  if (Log->AbortOn && *Log->AbortOn == Event) {
    return EFI_ABORTED;
  }
  if (Log->WaitForMoreOffers && Event == Dhcp4RcvdOffer) {
    // For a received offer this answer tells the driver to keep collecting offers instead of
    // selecting one.
    return EFI_NOT_READY;
  }
  return EFI_SUCCESS;
}

}  // namespace

// The result points into this object's own vectors, so the object must stay alive and unchanged
// while it is in use; call Build again after a change. Empty lists become a count of 0 with a null
// pointer.
EFI_DHCP4_CONFIG_DATA *Dhcp4Config::Build() {
  Data.DiscoverTryCount = UINT32(DiscoverTimeouts.size());
  Data.DiscoverTimeout = DiscoverTimeouts.empty() ? nullptr : DiscoverTimeouts.data();
  Data.RequestTryCount = UINT32(RequestTimeouts.size());
  Data.RequestTimeout = RequestTimeouts.empty() ? nullptr : RequestTimeouts.data();
  // Without this a second Build would list each option twice.
  OptionList.clear();
  for (auto &O : Options) {
    OptionList.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(O.data()));
  }
  Data.OptionCount = UINT32(OptionList.size());
  Data.OptionList = OptionList.empty() ? nullptr : OptionList.data();
  return &Data;
}

// Returned without calling Build, since its pointers must refer to the caller's object. The option
// requests codes 1, 3 and 6: subnet mask, router and DNS servers. Log must outlive the
// configuration's use.
Dhcp4Config StandardConfig(CallbackLog *Log) {
  Dhcp4Config C;
  C.Options = {{55, 3, 1, 3, 6}};
  if (Log != nullptr) {
    C.Data.Dhcp4Callback = LogCallback;
    C.Data.CallbackContext = Log;
  }
  return C;
}

void DhcpTest::SetUp() {
  P = std::make_unique<host::Platform>();
  LibInitializeTables(P->TestImageHandle(), P->SystemTable());
  Bs = P->BootServices();
  Wire = std::make_unique<host::VirtualWire>(*P);
}

void DhcpTest::StartAll(const host::DhcpServerConfig &ServerConfig, bool WithServer) {
  if (WithServer) {
    Server = std::make_unique<host::DhcpServer>(*Wire, ServerConfig);
  }
  Nic = host::NetworkController::Create(*P, Wire->NewPort("nic"), kNicMac);
  ASSERT_NE(Nic, nullptr);
  StartDrivers();
}

void DhcpTest::StartDrivers() {
  host::LinkDriverImages Drivers;
  ASSERT_EQ(host::StartLinkDrivers(*P, &Drivers), EFI_SUCCESS);
  MnpImage = Drivers.Mnp;
  ArpImage = Drivers.Arp;
  ASSERT_EQ(host::StartDhcp4Driver(*P, &DhcpImage), EFI_SUCCESS) << P->LastImageError();
  // The service binding appears on the controller's handle only once the drivers are bound to it,
  // so the lookup below shows that the whole stack came up.
  P->ConnectAll();
  VOID *Sb = nullptr;
  ASSERT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);
}

void DhcpTest::TearDown() {
  for (EFI_HANDLE Child : Children) {
    DestroyChild(Child);
  }
  Children.clear();
  for (EFI_EVENT E : Events) {
    Bs->CloseEvent(E);
  }
  Events.clear();
  Server.reset();
  Nic.reset();
  // Drivers are unloaded from the top down, DHCP before the ARP and MNP drivers below it. A handle
  // still null, as after a skipped or failed start, is passed over.
  for (EFI_HANDLE *Image : {&DhcpImage, &ArpImage, &MnpImage}) {
    if (*Image != nullptr) {
      EXPECT_EQ(P->UnloadImage(*Image), EFI_SUCCESS);
      EXPECT_TRUE(P->LeakReport(*Image).empty()) << ::testing::PrintToString(P->LeakReport(*Image));
    }
  }
  Wire.reset();
  // Read after the unloading, so violations recorded during it count too.
  for (const std::string &V : P->Violations()) {
    ADD_FAILURE() << "violation: " << V;
  }
  P.reset();
}

// The event keeps the address of C, so C must live as long as the event can be signaled. TearDown
// closes the event; a test must not close it as well.
EFI_EVENT DhcpTest::NewCounter(Counter &C, EFI_TPL Tpl) {
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, CountNotify, &C, &C.Event), EFI_SUCCESS);
  Events.push_back(C.Event);
  return C.Event;
}

EFI_DHCP4_PROTOCOL *DhcpTest::NewChild(EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)), EFI_SUCCESS);
  if (Sb == nullptr) {
    return nullptr;
  }
  EFI_HANDLE Child = nullptr;
  if (Sb->CreateChild(Sb, &Child) != EFI_SUCCESS) {
    return nullptr;
  }
  // Recorded before the protocol lookup, so a child whose lookup fails is still known to TearDown.
  Children.push_back(Child);
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4)), EFI_SUCCESS);
  if (Handle != nullptr) {
    *Handle = Child;
  }
  return Dhcp4;
}

EFI_STATUS DhcpTest::DestroyChild(EFI_HANDLE Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (Nic == nullptr ||
      Bs->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)) != EFI_SUCCESS) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = Sb->DestroyChild(Sb, Handle);
  if (Status == EFI_SUCCESS) {
    // Forgotten only on success; a child that could not be destroyed stays on the list.
    Children.erase(std::remove(Children.begin(), Children.end(), Handle), Children.end());
  }
  return Status;
}

EFI_DHCP4_MODE_DATA DhcpTest::Mode(EFI_DHCP4_PROTOCOL *Dhcp4) {
  EFI_DHCP4_MODE_DATA M{};
  EXPECT_EQ(Dhcp4->GetModeData(Dhcp4, &M), EFI_SUCCESS);
  return M;
}

std::vector<std::vector<UINT8>> DhcpTest::Options(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_PACKET *Packet) {
  std::vector<std::vector<UINT8>> Out;
  UINT32 Count = 0;
  // An empty result stands for a packet without options as well as for one Parse refuses.
  if (Dhcp4->Parse(Dhcp4, Packet, &Count, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return Out;
  }
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count);
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, List.data()), EFI_SUCCESS);
  for (auto *O : List) {
    // Copies the whole option, so it outlives the packet: byte 0 is the code, byte 1 the length,
    // and a Length of 4 gives 6 bytes.
    Out.emplace_back(reinterpret_cast<UINT8 *>(O), reinterpret_cast<UINT8 *>(O) + 2 + O->Length);
  }
  return Out;
}

}  // namespace dhcptest

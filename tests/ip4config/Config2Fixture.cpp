/*
 * Builds the virtual platform that the address configuration tests run on, takes it down again,
 * and wraps the configuration protocol in short helpers. StartPlatform brings up tables, wire,
 * controller and drivers; StartService then lays an IPv4 service record over an MNP child and runs
 * Config2StateInit on it. The helpers reach the configuration through Service, so they need
 * StartService first, while the variable helpers need just the platform. StopPlatform undoes both
 * stages in reverse and checks for leaked pool memory and platform violations.
 */
#include "tests/ip4config/Config2Fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/Math.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "network/lib/NetDpc.h"
#include "network/lib/NetUtil.h"
#include "platform/devices/Ethernet.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/hii/Hii.h"

namespace config2test {

// The strict dotted quad (the platform's parser): a bad one fails the test.
EFI_IPv4_ADDRESS Ip(const char *T) {
  EFI_IPv4_ADDRESS R = {};
  auto Parsed = host::ParseIpv4(T);
  if (!Parsed) {
    // A non-fatal failure, since the fatal assertions cannot be used in a function that returns a
    // value. The caller goes on with 0.0.0.0.
    ADD_FAILURE() << "bad address " << T;
    return R;
  }
  std::memcpy(R.Addr, Parsed->data(), 4);
  return R;
}

std::string Text(const EFI_IPv4_ADDRESS &A) {
  return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." + std::to_string(A.Addr[2]) + "." +
         std::to_string(A.Addr[3]);
}

uint32_t HostIp(const char *T) {
  return Ip4ToHost(Ip(T));
}


// Starts nothing: a test passes its own options to StartPlatform, or lets StartService start the
// default platform.
void Config2Test::SetUp() {}

void Config2Test::StartPlatform(const Options &O) {
  host::PlatformConfig Cfg;
  Cfg.VariableFile = O.VariableFile;
  P = std::make_unique<host::Platform>(Cfg);
  // Fills in gBS and gRT, which the library calls and the helpers below depend on.
  ASSERT_EQ(LibInitializeTables(P->TestImageHandle(), P->SystemTable()), EFI_SUCCESS);
  DpcLibInitialize();
  host::InstallHii(*P);
  ASSERT_EQ(HiiLibInitialize(), EFI_SUCCESS);
  Image = P->TestImageHandle();
  // Taken after the libraries are set up, so that memory they keep for the whole run is not
  // counted as a leak in StopPlatform.
  LeaksBefore = P->LeakReport(Image).size();
  Wire = std::make_unique<host::VirtualWire>(*P);
  if (O.WithServer) {
    Server = std::make_unique<host::DhcpServer>(*Wire, O.Server);
  }
  Nic = host::NetworkController::Create(*P, Wire->NewPort("nic"), kNicMac);
  ASSERT_NE(Nic, nullptr);
  host::LinkDriverImages Drivers;
  ASSERT_EQ(host::StartLinkDrivers(*P, &Drivers), EFI_SUCCESS);
  MnpImage = Drivers.Mnp;
  ArpImage = Drivers.Arp;
  if (O.WithDhcpDriver) {
    StartDhcpDriver();
  }
  P->ConnectAll();
  VOID *Sb = nullptr;
  // Sb is not used further: finding the ARP service binding proves that ConnectAll bound the link
  // drivers to the controller.
  ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Sb), EFI_SUCCESS);
  // Set last, so it stands for a platform on which every step above succeeded.
  Started = true;
}

// Loads and starts the driver but binds it to nothing. StartPlatform calls ConnectAll afterwards;
// a test that loads the driver later has to do that itself.
void Config2Test::StartDhcpDriver() {
  DhcpImage = P->LoadImageFile(host::Dhcp4DriverImagePath());
  ASSERT_NE(DhcpImage, nullptr) << P->LastImageError();
  ASSERT_EQ(P->StartImage(DhcpImage), EFI_SUCCESS);
}

IP4_SERVICE_RECORD *Config2Test::StartService() {
  if (!Started) {
    StartPlatform();
  }
  IP4_SERVICE_RECORD *S = AllocateZeroRecord<IP4_SERVICE_RECORD>();
  EXPECT_NE(S, nullptr);
  S->Signature = IP4_SERVICE_SIGNATURE;
  S->State = IP4_SERVICE_UNCONFIGURED;
  InitializeListHead(&S->ChildList);
  InitializeListHead(&S->InterfaceList);
  Ip4ReassemblyTableInit(&S->ReassemblyTable, &S->Stats);
  InitializeListHead(&S->IgmpState.JoinedGroups);
  S->ImageHandle = Image;
  S->ControllerHandle = Nic->Handle();
  S->MediaPresent = TRUE;
  EXPECT_EQ(NetServiceChildCreate(Nic->Handle(), Image, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpChild),
            EFI_SUCCESS);
  VOID *Interface = nullptr;
  // Opened in the name of Image and the controller; StopService must close it with the same pair
  // before it destroys the child.
  EXPECT_EQ(gBS->OpenProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, &Interface, Image, Nic->Handle(),
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  S->MnpHandle = MnpChild;
  S->Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Interface);
  S->MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
  S->MnpConfig.EnableUnicastReceive = TRUE;
  S->MnpConfig.EnableMulticastReceive = TRUE;
  S->MnpConfig.EnableBroadcastReceive = TRUE;
  S->MnpConfig.FlushQueuesOnReset = TRUE;
  EXPECT_EQ(S->Mnp->Configure(S->Mnp, &S->MnpConfig), EFI_SUCCESS);
  S->Mnp->GetModeData(S->Mnp, nullptr, &S->SnpMode);
  // With the 1500 bytes of Ethernet this gives 1480.
  S->MaxPacketSize = S->SnpMode.MaxPacketSize - 20;
  S->BaseMaxPacketSize = S->MaxPacketSize;
  S->DefaultRouteTable = Ip4RtTableCreate();
  EXPECT_EQ(Ip4IgmpInit(S), EFI_SUCCESS);
  IP4_LINK_INTERFACE *If = Ip4InterfaceCreate(S->Mnp, Nic->Handle(), Image);
  EXPECT_NE(If, nullptr);
  S->DefaultInterface = If;
  // Being on this list is what gets the interface released: StopService empties the list.
  InsertHeadList(&S->InterfaceList, &If->Link);
  EXPECT_EQ(Ip4InterfaceReceive(If, nullptr, Ip4FrameArrived, S), EFI_SUCCESS);
  EXPECT_EQ(NetMacAddressString(Nic->Handle(), Image, &S->MacString), EFI_SUCCESS);
  Service = S;
  // Armed after the fixture's own allocations, so that FailAtInit = 1 hits the first allocation
  // inside Config2StateInit. ClearFaults drops a fault that was never reached, and the test judges
  // InitStatus itself.
  if (FailAtInit != 0) {
    P->FailAllocation(FailAtInit);
  }
  InitStatus = Config2StateInit(&S->Config2Instance);
  P->ClearFaults();
  return S;
}

// Takes the record apart from the top: the configuration state while interface, routes and MNP are
// still there, then the interfaces, then the MNP child. Does nothing without a service, so a test
// may call it before StopPlatform does.
void Config2Test::StopService() {
  if (Service == nullptr) {
    return;
  }
  IP4_SERVICE_RECORD *S = Service;
  S->State = IP4_SERVICE_DESTROYING;
  Config2StateClean(&S->Config2Instance);
  if (S->DefaultInterface != nullptr) {
    Ip4InterfaceCancelReceive(S->DefaultInterface);
  }
  // Has no step of its own to the next entry: it ends because releasing an interface takes it off
  // the list.
  while (S->InterfaceList.ForwardLink != &S->InterfaceList) {
    IP4_LINK_INTERFACE *If = RecordFromMember(S->InterfaceList.BackLink, &IP4_LINK_INTERFACE::Link);
    Ip4InterfaceRelease(If, nullptr);
  }
  if (S->DefaultRouteTable != nullptr) {
    Ip4RtTableRelease(S->DefaultRouteTable);
  }
  Ip4ReassemblyTableClean(&S->ReassemblyTable);
  Ip4IgmpClean(S);
  if (S->MacString != nullptr) {
    FreePool(S->MacString);
  }
  S->Mnp->Configure(S->Mnp, nullptr);
  gBS->CloseProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, Image, Nic->Handle());
  NetServiceChildDestroy(Nic->Handle(), Image, &gEfiManagedNetworkServiceBindingProtocolGuid, MnpChild);
  MnpChild = nullptr;
  FreePool(S);
  Service = nullptr;
  // Runs the deferred calls still queued, before StopPlatform counts the pool memory.
  DpcDispatch();
}

// Clearing Started at the end makes the call from TearDown harmless after a test has stopped the
// platform, and lets one test run several platforms in turn.
void Config2Test::StopPlatform() {
  if (!Started) {
    return;
  }
  StopService();
  for (EFI_EVENT E : Events) {
    gBS->CloseEvent(E);
  }
  Events.clear();
  auto Leaks = P->LeakReport(Image);
  EXPECT_EQ(Leaks.size(), LeaksBefore) << "pool memory left behind" << (Leaks.empty() ? "" : ": " + Leaks.back());
  // The server and the controller's port live on the wire, and all of them on P, so they go in
  // this order.
  Server.reset();
  Nic.reset();
  // The reverse of the load order. DhcpImage is null when the DHCP driver was never loaded.
  for (EFI_HANDLE *I : {&DhcpImage, &ArpImage, &MnpImage}) {
    if (*I != nullptr) {
      P->UnloadImage(*I);
      *I = nullptr;
    }
  }
  Wire.reset();
  EXPECT_TRUE(P->Violations().empty()) << (P->Violations().empty() ? "" : P->Violations().front());
  P.reset();
  Started = false;
}

void Config2Test::TearDown() { StopPlatform(); }

// Asks for the size with an empty buffer first; an existing variable answers EFI_BUFFER_TOO_SMALL,
// and another status is taken as no variable.
std::optional<Bytes> Config2Test::Variable() {
  UINTN Size = 0;
  EFI_STATUS S = gRT->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(kVarName)),
                                  &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (S != EFI_BUFFER_TOO_SMALL) {
    return std::nullopt;
  }
  Bytes Data(Size);
  UINT32 Attributes = 0;
  S = gRT->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(kVarName)), &gEfiIp4Config2ProtocolGuid,
                       &Attributes, &Size, Data.data());
  EXPECT_EQ(S, EFI_SUCCESS);
  // Non-volatile (1) plus boot service access (2), the same value WriteVariable stores with.
  EXPECT_EQ(Attributes, 3u);
  return Data;
}

void Config2Test::WriteVariable(const Bytes &Record) {
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(kVarName)),
                             &gEfiIp4Config2ProtocolGuid, 3, Record.size(), const_cast<uint8_t *>(Record.data())),
            EFI_SUCCESS);
}

EFI_STATUS Config2Test::SetPolicy(EFI_IP4_CONFIG2_POLICY Policy) {
  return Config()->SetData(Config(), Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
}

EFI_STATUS Config2Test::SetManual(const std::vector<std::pair<const char *, const char *>> &Entries) {
  std::vector<EFI_IP4_CONFIG2_MANUAL_ADDRESS> M;
  for (auto &E : Entries) {
    M.push_back({Ip(E.first), Ip(E.second)});
  }
  return Config()->SetData(Config(), Ip4Config2DataTypeManualAddress, M.size() * sizeof(M[0]), M.data());
}

EFI_STATUS Config2Test::SetList(EFI_IP4_CONFIG2_DATA_TYPE Type, const std::vector<const char *> &List) {
  std::vector<EFI_IPv4_ADDRESS> A;
  for (const char *T : List) {
    A.push_back(Ip(T));
  }
  return Config()->SetData(Config(), Type, A.size() * sizeof(A[0]), A.data());
}

// Data is emptied when the size query reports something else, such as EFI_NOT_FOUND for an item
// that is not set, so no bytes of an earlier read remain.
EFI_STATUS Config2Test::Get(EFI_IP4_CONFIG2_DATA_TYPE Type, Bytes &Data) {
  UINTN Size = 0;
  EFI_STATUS S = Config()->GetData(Config(), Type, &Size, nullptr);
  if (S != EFI_BUFFER_TOO_SMALL) {
    Data.clear();
    return S;
  }
  Data.assign(Size, 0);
  return Config()->GetData(Config(), Type, &Size, Data.data());
}

Config2Test::Info Config2Test::ReadInfo() {
  Info R;
  Bytes Data;
  EXPECT_EQ(Get(Ip4Config2DataTypeInterfaceInfo, Data), EFI_SUCCESS);
  if (Data.size() < sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO)) {
    return R;
  }
  R.Size = Data.size();
  auto *I = reinterpret_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data.data());
  R.Name = reinterpret_cast<const char16_t *>(I->Name);
  R.Station = Text(I->StationAddress);
  R.Mask = Text(I->SubnetMask);
  // The fixed part takes 128 bytes and each route 12 (three addresses), so two routes make 152
  // bytes: (152 - 128) / 12 = 2.
  EXPECT_EQ((Data.size() - 128) / 12, I->RouteTableSize);
  if (I->RouteTableSize != 0) {
    // The table pointer must lead into the caller's own buffer, right behind the fixed part.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(I->RouteTable), Data.data() + 128);
  }
  for (UINT32 N = 0; N < I->RouteTableSize; N++) {
    EFI_IP4_ROUTE_TABLE &E = I->RouteTable[N];
    unsigned Prefix = 0;
    for (int B = 0; B < 4; B++) Prefix += __builtin_popcount(E.SubnetMask.Addr[B]);
    R.Routes.push_back(Text(E.SubnetAddress) + "/" + std::to_string(Prefix) + " via " + Text(E.GatewayAddress));
  }
  return R;
}

std::vector<std::string> Config2Test::Addresses(const Bytes &Data) {
  std::vector<std::string> R;
  // Four bytes per address; a shorter rest at the end is left out.
  for (size_t N = 0; N + 4 <= Data.size(); N += 4) {
    EFI_IPv4_ADDRESS A;
    std::copy(Data.begin() + N, Data.begin() + N + 4, A.Addr);
    R.push_back(Text(A));
  }
  return R;
}

static VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { static_cast<Config2Test::Counter *>(Context)->Count++; }

EFI_EVENT Config2Test::NewCounter(Counter &C) {
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &C, &C.Event), EFI_SUCCESS);
  // Remembered so that StopPlatform closes the event before it counts leaks.
  Events.push_back(C.Event);
  return C.Event;
}

}  // namespace config2test

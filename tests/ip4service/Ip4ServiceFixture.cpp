/*
 * Builds the simulated network that the IPv4 driver tests run on and gives them helpers to drive
 * it. SetUp makes the library tables, wire, controllers, peer and link drivers; StartDriver then
 * starts the IPv4 image and connects the controllers again so that it binds. Tests create children
 * through the service binding, post Token objects to them and advance the platform's clock with
 * Run, which lets frames and timers proceed. TearDown takes the pieces down in dependency order
 * and then checks for leaks and violations.
 */
#include "tests/ip4service/Ip4ServiceFixture.h"

#include <cstring>

#include "lib/base/Math.h"
#include "platform/hii/Hii.h"

namespace ip4svc {

EFI_IPv4_ADDRESS V4(const char *Text) {
  return Ip4FromHost(ip4test::Addr(Text));
}

Token::Token() {
  // The event's context is this very object, so a Token must not be copied or moved while its
  // event exists: the notification would count into the old address.
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &T.Event), EFI_SUCCESS);
  T.Status = EFI_SUCCESS;
}

Token::~Token() {
  // The event may be null when a test cleared it for an argument check; such a test has to put the
  // handle back, or the event is never closed.
  if (T.Event != nullptr) {
    gBS->CloseEvent(T.Event);
  }
}

VOID EFIAPI Token::Notify(EFI_EVENT, VOID *Context) { static_cast<Token *>(Context)->Signals++; }

// Data and TxStorage own what the driver is pointed at. Calling this again replaces both and may
// move them, so it must not be done while the token is pending.
void Token::SetTransmit(const char *Destination, const Bytes &Payload, size_t Pieces) {
  Data = Payload;
  // The fragment table is the variable-length tail of the structure, so the size is counted from
  // its offset. Filling with zero also leaves the override and option fields unset.
  TxStorage.assign(OFFSET_OF(EFI_IP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_IP4_FRAGMENT_DATA) * Pieces, 0);
  EFI_IP4_TRANSMIT_DATA *Tx = this->Tx();
  Tx->DestinationAddress = V4(Destination);
  Tx->TotalDataLength = UINT32(Data.size());
  Tx->FragmentCount = UINT32(Pieces);
  size_t Offset = 0;
  for (size_t Index = 0; Index < Pieces; Index++) {
    // The last piece takes the remainder of the division: 65515 bytes in 3 pieces become 21838,
    // 21838 and 21839.
    size_t Length = Index + 1 == Pieces ? Data.size() - Offset : Data.size() / Pieces;
    Tx->FragmentTable[Index].FragmentLength = UINT32(Length);
    Tx->FragmentTable[Index].FragmentBuffer = Data.data() + Offset;
    Offset += Length;
  }
  T.Packet.TxData = Tx;
}

Bytes Token::Received() const {
  Bytes Out;
  // RxData and TxData share a union, so this is meant for receive tokens. The pointer is null
  // before a delivery and after Recycle, which gives an empty result.
  const EFI_IP4_RECEIVE_DATA *Rx = T.Packet.RxData;
  if (Rx == nullptr) {
    return Out;
  }
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    const uint8_t *B = static_cast<const uint8_t *>(Rx->FragmentTable[Index].FragmentBuffer);
    Out.insert(Out.end(), B, B + Rx->FragmentTable[Index].FragmentLength);
  }
  return Out;
}

void Token::Recycle() {
  if (T.Packet.RxData != nullptr) {
    // The signal hands the buffers back to the driver. Clearing the pointer afterwards keeps a
    // second Recycle from signalling again and Received from reading returned memory.
    gBS->SignalEvent(T.Packet.RxData->RecycleSignal);
    T.Packet.RxData = nullptr;
  }
}

void Ip4ServiceTest::SetUp() {
  ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(DpcLibInitialize(), EFI_SUCCESS);
  host::InstallHii(P);
  Wire = std::make_unique<host::VirtualWire>(P);
  // NicOptions and SecondNic are read during SetUp, so a derived fixture has to set them before it
  // calls this method.
  Nic = host::NetworkController::Create(P, Wire->NewPort("nic"), {0x02, 0, 0, 0, 0, 0x02}, NicOptions);
  ASSERT_NE(Nic, nullptr);
  if (SecondNic) {
    Nic2 = host::NetworkController::Create(P, Wire->NewPort("nic2"), {0x02, 0, 0, 0, 0, 0x03});
  }
  Peer = std::make_unique<host::ScriptedPeer>(*Wire, host::MacAddress{0x02, 0, 0, 0, 0, 0x09},
                                              host::Ipv4Address{10, 0, 0, 9});
  ASSERT_EQ(host::StartLinkDrivers(P, &Drivers), EFI_SUCCESS);
  Nic->Connect();
  if (Nic2) {
    Nic2->Connect();
  }
}

void Ip4ServiceTest::StartDriver() {
  // The driver is linked into the test program, so its globals outlive a single test and are reset
  // before the image starts.
  IpSecPresent = FALSE;
  mIpSec = nullptr;
  DriverImage = P.RegisterImage(Ip4ImageEntry);
  ASSERT_NE(DriverImage, nullptr);
  ASSERT_EQ(P.StartImage(DriverImage), EFI_SUCCESS);
  // The driver's globals are the test's: its calls and the test's go
  // through the test image's tables from here on.
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  ASSERT_EQ(gBS->HandleProtocol(DriverImage, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&DriverBinding)),
            EFI_SUCCESS);
  // SetUp connected the controllers before this image existed; connecting again offers them to the
  // new driver binding.
  Nic->Connect();
  if (Nic2) {
    Nic2->Connect();
  }
  ASSERT_NE(Binding(), nullptr);
}

void Ip4ServiceTest::TearDown() {
  // A fault still armed from the test body could make the unload below fail.
  P.ClearFaults();
  if (DriverImage != nullptr && !Unloaded) {
    EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
    EXPECT_EQ(mIp4ServiceCount, 0u);
  }
  Peer.reset();
  Nic.reset();
  Nic2.reset();
  // ARP runs on top of MNP and is unloaded first. A null handle means that SetUp ended before the
  // image was started.
  if (Drivers.Arp != nullptr) EXPECT_EQ(P.UnloadImage(Drivers.Arp), EFI_SUCCESS);
  if (Drivers.Mnp != nullptr) EXPECT_EQ(P.UnloadImage(Drivers.Mnp), EFI_SUCCESS);
  Wire.reset();
  // Leaks are counted once the drivers, controllers and wire are gone, so whatever is still listed
  // was left behind.
  auto L = P.LeakReport();
  EXPECT_TRUE(L.empty()) << L.size() << " left, first: " << (L.empty() ? "" : L.front());
  auto V = P.Violations();
  EXPECT_TRUE(V.empty()) << (V.empty() ? "" : V.front());
}

EFI_SERVICE_BINDING_PROTOCOL *Ip4ServiceTest::Binding(EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  // A failed lookup becomes null rather than a test failure, because tests use a null binding as
  // proof that the service has been taken down.
  if (EFI_ERROR(gBS->HandleProtocol(Controller != nullptr ? Controller : Nic->Handle(),
                                    &gEfiIp4ServiceBindingProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
}

IP4_SERVICE_RECORD *Ip4ServiceTest::Service(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding(Controller);
  return B != nullptr ? Ip4ServiceFromBinding(B) : nullptr;
}

EFI_IP4_PROTOCOL *Ip4ServiceTest::NewChild(EFI_HANDLE *Handle, EFI_HANDLE Controller) {
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding(Controller);
  EXPECT_NE(B, nullptr);
  if (B == nullptr || EFI_ERROR(B->CreateChild(B, &Child))) {
    ADD_FAILURE() << "no child";
    return nullptr;
  }
  if (Handle != nullptr) {
    *Handle = Child;
  }
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, &Interface), EFI_SUCCESS);
  return static_cast<EFI_IP4_PROTOCOL *>(Interface);
}

EFI_IP4_CONFIG_DATA Ip4ServiceTest::Station(const char *Address, const char *Mask, UINT8 Protocol) {
  EFI_IP4_CONFIG_DATA C = {};
  C.DefaultProtocol = Protocol;
  C.UseDefaultAddress = FALSE;
  C.StationAddress = V4(Address);
  C.SubnetMask = V4(Mask);
  C.TimeToLive = 64;
  return C;
}

void Ip4ServiceTest::SetDefaultAddress(const char *Address, const char *Mask) {
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Interface), EFI_SUCCESS);
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
  // The policy has to be static before a manual address is accepted.
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {V4(Address), V4(Mask)};
  EFI_STATUS Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  // EFI_NOT_READY is a normal answer here: the address is taken asynchronously, and the check
  // after the wait decides.
  ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
  Run(3000);  // the address is probed before it is taken
  ASSERT_TRUE(Service()->DefaultInterface->Configured);
}

UINTN Ip4ServiceTest::InterfaceCount(IP4_SERVICE_RECORD *IpSb) {
  if (IpSb == nullptr) {
    IpSb = Service();
  }
  // The default interface is in this list too, so a service without configured children counts 1.
  UINTN Count = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &IpSb->InterfaceList) { Count++; }
  return Count;
}

std::vector<ip4test::SentFrame> Ip4ServiceTest::PeerDatagrams() {
  std::vector<ip4test::SentFrame> Out;
  for (const host::Frame &Frame : Peer->TakeReceived()) {
    // 34 bytes are an Ethernet and a minimal IPv4 header, which keeps the type bytes and the
    // length field read below within the frame.
    if (Frame.size() < 14 + 20 || Frame[12] != 0x08 || Frame[13] != 0x00) {
      continue;
    }
    ip4test::SentFrame S;
    S.Data.assign(Frame.begin() + 14, Frame.end());
    // Cuts off Ethernet padding by the IPv4 total length in bytes 2 and 3: 00 1E keeps 30 bytes.
    // The minimum keeps a length larger than the frame from growing the data.
    S.Data.resize(std::min<size_t>(S.Data.size(), size_t(S.Data[2] << 8 | S.Data[3])));
    memset(&S.Dst, 0, sizeof(S.Dst));
    memcpy(S.Dst.Addr, Frame.data(), 6);
    Out.push_back(std::move(S));
  }
  return Out;
}

void Ip4ServiceTest::PeerSends(uint8_t Protocol, const Bytes &Payload, uint32_t Dst) {
  ip4test::IpFields F;
  F.Src = kPeer;
  F.Dst = Dst;
  F.Protocol = Protocol;
  // The identification goes up across tests as well, so consecutive datagrams are not taken for
  // pieces of the same one.
  static uint16_t Id = 100;
  F.Id = Id++;
  // The frame goes to the controller's own MAC whatever Dst is, so a datagram for another host
  // still reaches the IPv4 layer.
  Peer->SendEthernet(Nic->CurrentMac(), 0x0800, ip4test::BuildIp(F, Payload));
  // Gives the frame time to climb the stack, so callers can look at the result as soon as this
  // returns.
  Run(30);
}

}  // namespace ip4svc

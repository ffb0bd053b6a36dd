/*
 * Builds a small simulated network around the UDPv4 driver and gives tests the means to drive it
 * from both ends. SetUp stacks wire, controller, peer and driver images from the bottom up, and
 * TearDown takes them apart from the top down before it checks for leaks and violations. On the
 * peer's side, packets are assembled byte by byte and sent as Ethernet frames, and what comes back
 * is reassembled from IPv4 fragments. On the driver's side, tokens own the buffers and the event
 * that an operation uses. Simulated time moves only when Run is called, so nothing sent is seen
 * until then.
 */
#include "tests/udp4/Udp4Fixture.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "lib/base/Math.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "platform/hii/Hii.h"

namespace udp4test {

uint32_t Addr(const char *Text) {
  unsigned A = 0, B = 0, C = 0, D = 0;
  sscanf(Text, "%u.%u.%u.%u", &A, &B, &C, &D);
  return A << 24 | B << 16 | C << 8 | D;
}

EFI_IPv4_ADDRESS V4(const char *Text) {
  return Ip4FromHost(Addr(Text));
}

// The factor 7 is odd, so any 256 bytes in a row within one 256-byte page differ from each other,
// and the added page number shifts the next page by one: byte 0 is Seed, byte 256 is Seed + 1.
// Swapped or repeated pages therefore show up in a comparison; the pattern repeats after 65536
// bytes.
Bytes Pattern(size_t Length, uint8_t Seed) {
  Bytes Out(Length);
  for (size_t Index = 0; Index < Length; Index++) {
    Out[Index] = uint8_t(Index * 7 + Seed + (Index >> 8));
  }
  return Out;
}

// Adds big-endian words, with an odd last byte as the high half of a word, then folds the carries
// back in and inverts. FF FF 00 02 sums to 0x10001, folds to 2 and gives 0xFFFD. Over data that
// already holds its right checksum the result is 0.
uint16_t InetChecksum(const uint8_t *Data, size_t Length, uint32_t Sum) {
  for (size_t Index = 0; Index + 1 < Length; Index += 2) {
    Sum += uint32_t(Data[Index] << 8 | Data[Index + 1]);
  }
  if (Length & 1) {
    Sum += uint32_t(Data[Length - 1] << 8);
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(~Sum);
}

// The pseudo-header's words, left unfolded because InetChecksum takes the result as its starting
// sum and folds at the end.
static uint32_t PseudoSum(uint32_t Src, uint32_t Dst, uint8_t Protocol, size_t Length) {
  return (Src >> 16) + (Src & 0xFFFF) + (Dst >> 16) + (Dst & 0xFFFF) + Protocol + uint32_t(Length);
}

// LengthDelta changes the length field alone: 100 bytes of payload with a delta of -4 say 104
// while the message stays 108 long. The checksum covers the altered field but uses the true size
// in the pseudo-header. It is computed while its own field is still zero.
Bytes BuildUdp(const UdpFields &F, const Bytes &Payload) {
  Bytes Udp(8 + Payload.size());
  size_t Length = Udp.size() + F.LengthDelta;
  Udp[0] = uint8_t(F.SrcPort >> 8), Udp[1] = uint8_t(F.SrcPort);
  Udp[2] = uint8_t(F.DstPort >> 8), Udp[3] = uint8_t(F.DstPort);
  Udp[4] = uint8_t(Length >> 8), Udp[5] = uint8_t(Length);
  std::copy(Payload.begin(), Payload.end(), Udp.begin() + 8);
  if (!F.NoChecksum) {
    uint16_t Sum = InetChecksum(Udp.data(), Udp.size(), PseudoSum(F.Src, F.Dst, 17, Udp.size()));
    // A zero field means that no checksum was sent, so a computed 0 travels as its equal, 0xFFFF.
    if (Sum == 0) {
      Sum = 0xFFFF;
    }
    if (F.BadChecksum) {
      Sum ^= 0x0101;
    }
    Udp[6] = uint8_t(Sum >> 8), Udp[7] = uint8_t(Sum);
  }
  return Udp;
}

// Fragmentation goes into the header as it is: 0x4000 is don't fragment, 0x2000 more fragments,
// and the low 13 bits are the offset in units of 8 bytes, so 0x20B9 is a middle piece at byte
// 1480. The header checksum is taken last, over 20 bytes whose checksum field is still zero.
Bytes BuildIpv4(uint32_t Src, uint32_t Dst, uint8_t Protocol, const Bytes &Payload, uint16_t Id, uint16_t Fragmentation) {
  Bytes Ip(20 + Payload.size());
  Ip[0] = 0x45;
  Ip[2] = uint8_t(Ip.size() >> 8), Ip[3] = uint8_t(Ip.size());
  Ip[4] = uint8_t(Id >> 8), Ip[5] = uint8_t(Id);
  Ip[6] = uint8_t(Fragmentation >> 8), Ip[7] = uint8_t(Fragmentation);
  Ip[8] = 64;
  Ip[9] = Protocol;
  for (int Index = 0; Index < 4; Index++) {
    Ip[12 + Index] = uint8_t(Src >> (24 - 8 * Index));
    Ip[16 + Index] = uint8_t(Dst >> (24 - 8 * Index));
  }
  uint16_t Sum = InetChecksum(Ip.data(), 20);
  Ip[10] = uint8_t(Sum >> 8), Ip[11] = uint8_t(Sum);
  std::copy(Payload.begin(), Payload.end(), Ip.begin() + 20);
  return Ip;
}

bool PeerDatagram::UdpChecksumHolds() const {
  return InetChecksum(Payload.data(), Payload.size(), PseudoSum(Src, Dst, 17, Payload.size())) == 0;
}

// The event carries this object's address to Notify, so a token must stay where it was built.
Token::Token() {
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &T.Event), EFI_SUCCESS);
}

Token::~Token() {
  if (T.Event != nullptr) {
    gBS->CloseEvent(T.Event);
  }
}

VOID EFIAPI Token::Notify(EFI_EVENT, VOID *Context) { static_cast<Token *>(Context)->Signals++; }

// Payload, session and gateway are copied into the token, and the transmit data points at those
// copies, so the token has to outlive the transmit and not be set again meanwhile. The zeroed
// storage leaves the session and gateway pointers null when none is given.
void Token::SetTransmit(const Bytes &Payload, size_t Pieces, const EFI_UDP4_SESSION_DATA *Session,
                        const EFI_IPv4_ADDRESS *Gateway) {
  Data = Payload;
  TxStorage.assign(OFFSET_OF(EFI_UDP4_TRANSMIT_DATA, FragmentTable) + sizeof(EFI_UDP4_FRAGMENT_DATA) * Pieces, 0);
  EFI_UDP4_TRANSMIT_DATA *Tx = this->Tx();
  if (Session != nullptr) {
    SessionData = *Session;
    Tx->UdpSessionData = &SessionData;
  }
  if (Gateway != nullptr) {
    GatewayData = *Gateway;
    Tx->GatewayAddress = &GatewayData;
  }
  Tx->DataLength = UINT32(Data.size());
  Tx->FragmentCount = UINT32(Pieces);
  size_t Offset = 0;
  for (size_t Index = 0; Index < Pieces; Index++) {
    // The last piece takes the remainder: 100 bytes in three pieces are 33, 33 and 34.
    size_t Length = Index + 1 == Pieces ? Data.size() - Offset : Data.size() / Pieces;
    Tx->FragmentTable[Index].FragmentLength = UINT32(Length);
    Tx->FragmentTable[Index].FragmentBuffer = Data.data() + Offset;
    Offset += Length;
  }
  T.Packet.TxData = Tx;
}

Bytes Token::Received() const {
  Bytes Out;
  const EFI_UDP4_RECEIVE_DATA *Rx = T.Packet.RxData;
  if (Rx == nullptr) {
    return Out;
  }
  for (UINT32 Index = 0; Index < Rx->FragmentCount; Index++) {
    const uint8_t *B = static_cast<const uint8_t *>(Rx->FragmentTable[Index].FragmentBuffer);
    Out.insert(Out.end(), B, B + Rx->FragmentTable[Index].FragmentLength);
  }
  return Out;
}

// Signalling hands the buffers back to the driver, so Received has to be called first. Clearing
// the pointer makes a second call do nothing.
void Token::Recycle() {
  if (T.Packet.RxData != nullptr) {
    gBS->SignalEvent(T.Packet.RxData->RecycleSignal);
    T.Packet.RxData = nullptr;
  }
}

// A failed ASSERT leaves SetUp early, and TearDown still runs, which is why it tests the image
// handles for null.
void Udp4Test::SetUp() {
  ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS);
  host::InstallHii(P);
  Wire = std::make_unique<host::VirtualWire>(P);
  Nic = host::NetworkController::Create(P, NicPort ? NicPort : Wire->NewPort("nic"), {0x02, 0, 0, 0, 0, 0x02});
  ASSERT_NE(Nic, nullptr);
  Peer = std::make_unique<host::ScriptedPeer>(*Wire, host::MacAddress{0x02, 0, 0, 0, 0, 0x09}, host::Ipv4Address{10, 0, 0, 9});
  ASSERT_EQ(host::StartLinkDrivers(P, &Drivers), EFI_SUCCESS);
  if (UseDhcp) {
    Server = std::make_unique<host::DhcpServer>(*Wire);
    Dhcp4Image = P.LoadImageFile(host::Dhcp4DriverImagePath());
    ASSERT_NE(Dhcp4Image, nullptr) << P.LastImageError();
    ASSERT_EQ(P.StartImage(Dhcp4Image), EFI_SUCCESS);
  }
  Quorlin = P.LoadImageFile(QUORLIN_IMAGE_PATH);
  ASSERT_NE(Quorlin, nullptr) << P.LastImageError();
  ASSERT_EQ(P.StartImage(Quorlin), EFI_SUCCESS);
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  Nic->Connect();
  if (!UseDhcp) {
    VOID *Interface = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiIp4Config2ProtocolGuid, &Interface), EFI_SUCCESS);
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = static_cast<EFI_IP4_CONFIG2_PROTOCOL *>(Interface);
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
    // The policy goes first, because a manual address is only accepted under the static policy.
    ASSERT_EQ(Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy), EFI_SUCCESS);
    EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {V4("10.0.0.2"), V4("255.255.255.0")};
    EFI_STATUS Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
    // EFI_NOT_READY means the address is accepted but still being set up, which the wait below
    // covers.
    ASSERT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
    Run(3000);  // the address is probed before it is taken
  }
  if (StartUdp4) {
    StartUdp4Driver();
  }
}

void Udp4Test::StartUdp4Driver() {
  DriverImage = P.RegisterImage(Udp4DriverEntry);
  ASSERT_NE(DriverImage, nullptr);
  ASSERT_EQ(P.StartImage(DriverImage), EFI_SUCCESS);
  // The driver's globals are the test's: its calls and the test's go
  // through the test image's tables from here on.
  LibInitializeTables(P.TestImageHandle(), P.SystemTable());
  // The controller was connected before this driver existed; connecting again lets the driver bind
  // to it.
  Nic->Connect();
  ASSERT_NE(Binding(), nullptr);
}

// Faults are cleared first so that none hits the unloading. Users go before what they use, and the
// leak report is read last, when anything still held is a leak.
void Udp4Test::TearDown() {
  P.ClearFaults();
  if (DriverImage != nullptr && !Unloaded) {
    EXPECT_EQ(P.UnloadImage(DriverImage), EFI_SUCCESS);
  }
  if (Quorlin != nullptr) EXPECT_EQ(P.UnloadImage(Quorlin), EFI_SUCCESS);
  if (Dhcp4Image != nullptr) EXPECT_EQ(P.UnloadImage(Dhcp4Image), EFI_SUCCESS);
  Server.reset();
  Peer.reset();
  Nic.reset();
  if (Drivers.Arp != nullptr) EXPECT_EQ(P.UnloadImage(Drivers.Arp), EFI_SUCCESS);
  if (Drivers.Mnp != nullptr) EXPECT_EQ(P.UnloadImage(Drivers.Mnp), EFI_SUCCESS);
  Wire.reset();
  auto L = P.LeakReport();
  EXPECT_TRUE(L.empty()) << L.size() << " left, first: " << (L.empty() ? "" : L.front());
  auto V = P.Violations();
  EXPECT_TRUE(V.empty()) << (V.empty() ? "" : V.front());
}

EFI_SERVICE_BINDING_PROTOCOL *Udp4Test::Binding() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Interface))) {
    return nullptr;
  }
  return static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
}

// The service record is found from the address of the protocol embedded in it; null while the
// driver is not bound.
UDP4_SERVICE *Udp4Test::Service() {
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding();
  return B != nullptr ? RecordFromMember(B, &UDP4_SERVICE::ServiceBinding) : nullptr;
}

EFI_UDP4_PROTOCOL *Udp4Test::NewChild(EFI_HANDLE *Handle) {
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *B = Binding();
  if (B == nullptr || EFI_ERROR(B->CreateChild(B, &Child))) {
    ADD_FAILURE() << "no child";
    return nullptr;
  }
  // Only callers that mean to destroy the child themselves need its handle.
  if (Handle != nullptr) {
    *Handle = Child;
  }
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Child, &gEfiUdp4ProtocolGuid, &Interface), EFI_SUCCESS);
  return static_cast<EFI_UDP4_PROTOCOL *>(Interface);
}

EFI_UDP4_CONFIG_DATA Udp4Test::Station(uint16_t Port, const char *Remote, uint16_t RemotePort) {
  EFI_UDP4_CONFIG_DATA C = {};
  C.TimeToLive = 64;
  C.StationAddress = V4("10.0.0.2");
  C.SubnetMask = V4("255.255.255.0");
  C.StationPort = Port;
  C.RemoteAddress = V4(Remote);
  C.RemotePort = RemotePort;
  return C;
}

void Udp4Test::PeerSendsIp(uint32_t Dst, uint8_t Protocol, const Bytes &Payload, const host::MacAddress *Mac) {
  // A fresh identification for each packet keeps the receiver from joining it with an earlier one.
  static uint16_t Id = 100;
  Bytes Ip = BuildIpv4(kPeer, Dst, Protocol, Payload, Id++);
  Peer->SendEthernet(Mac != nullptr ? *Mac : Nic->CurrentMac(), 0x0800, Ip);
  Run(20);
}

// Broadcast changes only the Ethernet destination; the IPv4 destination stays F.Dst.
void Udp4Test::PeerSendsUdp(const UdpFields &F, const Bytes &Payload, bool Broadcast) {
  static const host::MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static uint16_t Id = 1000;
  Bytes Ip = BuildIpv4(F.Src, F.Dst, F.Protocol, BuildUdp(F, Payload), Id++);
  Peer->SendEthernet(Broadcast ? kBroadcast : Nic->CurrentMac(), 0x0800, Ip);
  Run(20);
}

std::vector<PeerDatagram> Udp4Test::PeerGot() {
  for (const host::Frame &Frame : Peer->TakeReceived()) {
    if (Frame.size() >= 14 + 20 && Frame[12] == 0x08 && Frame[13] == 0x00) {
      Bytes Ip(Frame.begin() + 14, Frame.end());
      // Cuts off Ethernet padding: a 29-byte packet in a frame padded to 60 bytes arrives as 46.
      // The minimum keeps a length field larger than the frame from growing the buffer.
      Ip.resize(std::min<size_t>(Ip.size(), size_t(Ip[2] << 8 | Ip[3])));
      Fragments.push_back(std::move(Ip));
    }
  }
  // Group by source and identification; a datagram is whole when its
  // pieces cover it from 0 to the last one without a gap.
  std::map<uint64_t, std::vector<Bytes>> Groups;
  // The map sorts by key, so this list keeps the datagrams in the order in which their first
  // pieces arrived.
  std::vector<uint64_t> Order;
  for (Bytes &Ip : Fragments) {
    uint64_t Key = uint64_t(Ip[12] << 24 | Ip[13] << 16 | Ip[14] << 8 | Ip[15]) << 16 | uint64_t(Ip[4] << 8 | Ip[5]);
    if (Groups.find(Key) == Groups.end()) {
      Order.push_back(Key);
    }
    Groups[Key].push_back(std::move(Ip));
  }
  Fragments.clear();
  std::vector<PeerDatagram> Out;
  for (uint64_t Key : Order) {
    std::vector<Bytes> &Pieces = Groups[Key];
    std::sort(Pieces.begin(), Pieces.end(), [](const Bytes &A, const Bytes &B) {
      return ((A[6] << 8 | A[7]) & 0x1FFF) < ((B[6] << 8 | B[7]) & 0x1FFF);
    });
    Bytes Payload;
    bool Whole = false;
    for (const Bytes &Piece : Pieces) {
      size_t HeadLen = size_t(Piece[0] & 0xF) * 4;
      size_t Offset = size_t((Piece[6] << 8 | Piece[7]) & 0x1FFF) * 8;
      // Pieces are sorted by offset, so each must start where the last one ended: with 1480 bytes
      // per piece, 3008 bytes come at 0, 1480 and 2960. A gap or an overlap ends the join.
      if (Offset != Payload.size()) {
        break;
      }
      Payload.insert(Payload.end(), Piece.begin() + HeadLen, Piece.end());
      if ((Piece[6] & 0x20) == 0) {
        Whole = true;
        break;
      }
    }
    if (!Whole) {
      // Incomplete groups wait here for the next call, which may bring the missing pieces.
      Fragments.insert(Fragments.end(), Pieces.begin(), Pieces.end());
      continue;
    }
    const Bytes &First = Pieces.front();
    PeerDatagram D;
    D.Src = uint32_t(First[12] << 24 | First[13] << 16 | First[14] << 8 | First[15]);
    D.Dst = uint32_t(First[16] << 24 | First[17] << 16 | First[18] << 8 | First[19]);
    D.Protocol = First[9];
    D.Ttl = First[8];
    D.Tos = First[1];
    D.DontFragment = (First[6] & 0x40) != 0;
    // The header is the first fragment's, unchanged, so its length and more-fragments bit describe
    // that piece and not the joined datagram.
    D.Ip.assign(First.begin(), First.begin() + (First[0] & 0xF) * 4);
    D.Ip.insert(D.Ip.end(), Payload.begin(), Payload.end());
    D.Payload = std::move(Payload);
    D.Frames = Pieces.size();
    Out.push_back(std::move(D));
  }
  return Out;
}

}  // namespace udp4test

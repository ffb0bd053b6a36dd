// Datagrams from outside: the UDPv4 driver (started on the controller for
// each input) over MNP, ARP and IPv4 (kept from input to input, with a
// static address) gets arbitrary UDP messages and ICMP errors from a peer
// on the virtual wire, with three children listening: one on a fixed port that accepts
// broadcast and drops what waits longer than 200 ms, one on the default
// address that accepts any port and has a datagram of its own out (for
// ICMP errors to match), one that shares the first one's port. Completed
// receives are recycled and posted again. At the end the driver is
// stopped with its children open: no pool memory may stay behind and the
// platform must record no misuse. FUZZ_VERBOSE in the environment prints
// how many pool blocks the layers below hold after each input.
//
// Input: records [control][length high][length low][bytes]
//   control bits 0-1: 0 the bytes are the whole UDP message;
//                     1 the bytes are ports (4) and payload, length and
//                       checksum put right (bit 5: checksum zero);
//                     2 the bytes are an ICMP message, checksum put right
//                       (bit 4: it quotes the child's own datagram after
//                       its first 8 bytes);
//                     3 the first byte is an IPv4 protocol, the rest its
//                       payload
//           bit 2: sent to the broadcast address; bit 3: 300 ms pass
#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "network/ipv4/Ip4Driver.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "platform/drivers/arp/ArpDriver.h"
#include "platform/drivers/mnp/MnpDriver.h"
#include "platform/drivers/udp4/Udp4Driver.h"
#include "platform/hii/Hii.h"

namespace {

const host::MacAddress kNicMac = {0x02, 0, 0, 0, 0, 0x02};
const host::MacAddress kPeerMac = {0x02, 0, 0, 0, 0, 0x09};
const host::MacAddress kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint32_t kLocal = 0x0A000002, kPeer = 0x0A000009;

uint16_t Checksum(const uint8_t *Data, size_t Length, uint32_t Sum = 0) {
  for (size_t I = 0; I + 1 < Length; I += 2) {
    Sum += uint32_t(Data[I] << 8 | Data[I + 1]);
  }
  if (Length & 1) {
    Sum += uint32_t(Data[Length - 1] << 8);
  }
  while (Sum >> 16) {
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(~Sum);
}

std::vector<uint8_t> Ipv4(uint32_t Dst, uint8_t Protocol, const std::vector<uint8_t> &Payload) {
  static uint16_t Id = 1;
  std::vector<uint8_t> D(20 + Payload.size());
  D[0] = 0x45;
  D[2] = uint8_t(D.size() >> 8), D[3] = uint8_t(D.size());
  D[4] = uint8_t(Id >> 8), D[5] = uint8_t(Id++);
  D[8] = 64;
  D[9] = Protocol;
  for (int I = 0; I < 4; I++) {
    D[12 + I] = uint8_t(kPeer >> (24 - 8 * I));
    D[16 + I] = uint8_t(Dst >> (24 - 8 * I));
  }
  uint16_t C = Checksum(D.data(), 20);
  D[10] = uint8_t(C >> 8), D[11] = uint8_t(C);
  if (!Payload.empty()) {
    memcpy(D.data() + 20, Payload.data(), Payload.size());
  }
  return D;
}

struct Stack {
  host::Platform P;
  EFI_DRIVER_BINDING_PROTOCOL *Udp4Binding = nullptr;
  EFI_HANDLE Udp4Image = nullptr;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::NetworkController> Nic;
  std::unique_ptr<host::ScriptedPeer> Peer;
};

Stack *Bring() {
  auto *S = new Stack();
  LibInitializeTables(S->P.TestImageHandle(), S->P.SystemTable());
  host::InstallHii(S->P);
  S->Wire = std::make_unique<host::VirtualWire>(S->P);
  S->Nic = host::NetworkController::Create(S->P, S->Wire->NewPort("nic"), kNicMac, {});
  S->Peer = std::make_unique<host::ScriptedPeer>(*S->Wire, kPeerMac, host::Ipv4Address{10, 0, 0, 9});
  for (EFI_IMAGE_ENTRY_POINT Entry : {MnpDriverEntry, ArpDriverEntry, Ip4ImageEntry}) {
    EFI_HANDLE Image = S->P.RegisterImage(Entry);
    if (S->P.StartImage(Image) != EFI_SUCCESS) {
      fuzz::Fail("udp4", "a driver below did not start");
    }
    LibInitializeTables(S->P.TestImageHandle(), S->P.SystemTable());
  }
  S->Nic->Connect();
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  gBS->HandleProtocol(S->Nic->Handle(), &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2));
  if (Config2 == nullptr) {
    fuzz::Fail("udp4", "no IPv4 configuration protocol");
  }
  EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
  Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual = {{{10, 0, 0, 2}}, {{255, 255, 255, 0}}};
  Config2->SetData(Config2, Ip4Config2DataTypeManualAddress, sizeof(Manual), &Manual);
  S->P.Advance(3000);
  // The driver is its own image so that what it allocates is told apart
  // from what the layers below keep.
  S->Udp4Image = S->P.LoadImageFile(FUZZ_UDP4_IMAGE_PATH);
  EFI_HANDLE Image = S->Udp4Image;
  if (Image == nullptr || S->P.StartImage(Image) != EFI_SUCCESS) {
    fuzz::Fail("udp4", "the driver did not start");
  }
  LibInitializeTables(S->P.TestImageHandle(), S->P.SystemTable());
  gBS->HandleProtocol(Image, &gEfiDriverBindingProtocolGuid, reinterpret_cast<VOID **>(&S->Udp4Binding));
  return S;
}

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

struct Child {
  EFI_UDP4_PROTOCOL *Udp = nullptr;
  EFI_UDP4_COMPLETION_TOKEN Rx = {};
};

EFI_UDP4_PROTOCOL *NewChild(EFI_SERVICE_BINDING_PROTOCOL *Sb) {
  EFI_HANDLE Handle = nullptr;
  EFI_UDP4_PROTOCOL *Udp = nullptr;
  if (Sb->CreateChild(Sb, &Handle) != EFI_SUCCESS ||
      gBS->HandleProtocol(Handle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp)) != EFI_SUCCESS) {
    fuzz::Fail("udp4", "no UDPv4 child");
  }
  return Udp;
}

// Takes what a completed receive holds (touching every byte) and posts it again.
void Serve(Child &C) {
  if (C.Rx.Status == EFI_NOT_READY) {
    return;
  }
  if (C.Rx.Status == EFI_SUCCESS && C.Rx.Packet.RxData != nullptr) {
    EFI_UDP4_RECEIVE_DATA *Data = C.Rx.Packet.RxData;
    volatile uint8_t Sink = 0;
    uint64_t Total = 0;
    for (UINT32 I = 0; I < Data->FragmentCount; I++) {
      const uint8_t *B = static_cast<const uint8_t *>(Data->FragmentTable[I].FragmentBuffer);
      for (UINT32 J = 0; J < Data->FragmentTable[I].FragmentLength; J++) {
        Sink = Sink ^ B[J];
      }
      Total += Data->FragmentTable[I].FragmentLength;
    }
    if (Total != Data->DataLength) {
      fuzz::Fail("udp4", "fragment lengths do not add up to DataLength");
    }
    gBS->SignalEvent(Data->RecycleSignal);
  }
  C.Udp->Receive(C.Udp, &C.Rx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Stack *S = Bring();
  host::Platform &P = S->P;
  size_t ViolationsBefore = P.Violations().size();
  if (S->Udp4Binding->Start(S->Udp4Binding, S->Nic->Handle(), nullptr) != EFI_SUCCESS) {
    fuzz::Fail("udp4", "the driver did not start on the controller");
  }
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  gBS->HandleProtocol(S->Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
  if (Sb == nullptr) {
    fuzz::Fail("udp4", "no UDPv4 service binding");
  }
  Child Kids[3];
  EFI_UDP4_CONFIG_DATA Fixed = {};
  Fixed.AcceptBroadcast = TRUE;
  Fixed.AllowDuplicatePort = TRUE;
  Fixed.TimeToLive = 64;
  Fixed.ReceiveTimeout = 200000;
  Fixed.StationAddress = {{10, 0, 0, 2}};
  Fixed.SubnetMask = {{255, 255, 255, 0}};
  Fixed.StationPort = 69;
  EFI_UDP4_CONFIG_DATA Default = {};
  Default.AcceptAnyPort = TRUE;
  Default.UseDefaultAddress = TRUE;
  Default.TimeToLive = 64;
  Default.StationPort = 3000;
  Default.RemoteAddress = {{10, 0, 0, 9}};
  Default.RemotePort = 7;
  const EFI_UDP4_CONFIG_DATA *Configs[3] = {&Fixed, &Default, &Fixed};
  for (int I = 0; I < 3; I++) {
    Kids[I].Udp = NewChild(Sb);
    Kids[I].Udp->Configure(Kids[I].Udp, const_cast<EFI_UDP4_CONFIG_DATA *>(Configs[I]));
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Kids[I].Rx.Event);
    Kids[I].Udp->Receive(Kids[I].Udp, &Kids[I].Rx);
  }
  uint8_t Own[12] = "from child";
  EFI_UDP4_TRANSMIT_DATA Tx = {};
  Tx.DataLength = sizeof(Own);
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {sizeof(Own), Own};
  EFI_UDP4_COMPLETION_TOKEN TxToken = {};
  gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &TxToken.Event);
  TxToken.Packet.TxData = &Tx;
  Kids[1].Udp->Transmit(Kids[1].Udp, &TxToken);
  P.Advance(5);
  std::vector<uint8_t> Sent;  // the child's datagram as the peer saw it
  for (const auto &F : S->Peer->TakeReceived()) {
    if (F.size() >= 14 + 28 && F[12] == 0x08 && F[13] == 0x00 && F[14 + 9] == 17) {
      Sent.assign(F.begin() + 14, F.begin() + 14 + 28);
    }
  }

  size_t At = 0;
  while (At + 3 <= Size) {
    uint8_t Control = Data[At];
    size_t Length = std::min<size_t>(size_t(Data[At + 1]) << 8 | Data[At + 2], Size - At - 3);
    std::vector<uint8_t> Bytes(Data + At + 3, Data + At + 3 + Length);
    At += 3 + Length;
    bool Broadcast = (Control & 4) != 0;
    uint32_t Dst = Broadcast ? 0xFFFFFFFF : kLocal;
    uint8_t Protocol = 17;
    std::vector<uint8_t> Payload;
    switch (Control & 3) {
      case 0:
        Payload = Bytes;
        break;
      case 1: {
        Bytes.resize(std::max<size_t>(Bytes.size(), 4));
        Payload.assign(8, 0);
        memcpy(Payload.data(), Bytes.data(), 4);
        Payload.insert(Payload.end(), Bytes.begin() + 4, Bytes.end());
        Payload[4] = uint8_t(Payload.size() >> 8), Payload[5] = uint8_t(Payload.size());
        if ((Control & 0x20) == 0) {
          uint32_t Pseudo = (kPeer >> 16) + (kPeer & 0xFFFF) + (Dst >> 16) + (Dst & 0xFFFF) + 17 + uint32_t(Payload.size());
          uint16_t C = Checksum(Payload.data(), Payload.size(), Pseudo);
          C = C == 0 ? 0xFFFF : C;
          Payload[6] = uint8_t(C >> 8), Payload[7] = uint8_t(C);
        }
        break;
      }
      case 2:
        Protocol = 1;
        Bytes.resize(std::max<size_t>(Bytes.size(), 8));
        Payload.assign(Bytes.begin(), Bytes.begin() + 8);
        if ((Control & 0x10) != 0) {
          Payload.insert(Payload.end(), Sent.begin(), Sent.end());
        }
        Payload.insert(Payload.end(), Bytes.begin() + 8, Bytes.end());
        Payload[2] = Payload[3] = 0;
        {
          uint16_t C = Checksum(Payload.data(), Payload.size());
          Payload[2] = uint8_t(C >> 8), Payload[3] = uint8_t(C);
        }
        break;
      default:
        if (Bytes.empty()) {
          continue;
        }
        Protocol = Bytes[0];
        Payload.assign(Bytes.begin() + 1, Bytes.end());
        break;
    }
    if (Payload.size() > 1480) {
      Payload.resize(1480);
    }
    S->Peer->SendEthernet(Broadcast ? kBroadcastMac : kNicMac, 0x0800, Ipv4(Dst, Protocol, Payload));
    P.Advance((Control & 8) != 0 ? 300 : 2);
    for (Child &C : Kids) {
      Serve(C);
    }
  }
  for (Child &C : Kids) {
    C.Udp->Cancel(C.Udp, &C.Rx);
    P.Advance(1);
    if (C.Rx.Status == EFI_SUCCESS && C.Rx.Packet.RxData != nullptr) {
      gBS->SignalEvent(C.Rx.Packet.RxData->RecycleSignal);
    }
  }
  P.Advance(1);
  const UDP4_SERVICE *Service = RecordFromMember(Sb, &UDP4_SERVICE::ServiceBinding);
  if (S->Udp4Binding->Stop(S->Udp4Binding, Service->IpChildHandle, 0, nullptr) != EFI_SUCCESS) {
    fuzz::Fail("udp4", "the driver did not stop with its children open");
  }
  for (Child &C : Kids) {
    gBS->CloseEvent(C.Rx.Event);
  }
  gBS->CloseEvent(TxToken.Event);
  P.Advance(1);
  auto Left = P.LeakReport(S->Udp4Image);
  if (!Left.empty()) {
    fuzz::Fail("udp4", "pool memory left behind: " + Left.front());
  }
  if (P.Violations().size() != ViolationsBefore) {
    fuzz::Fail("udp4", "platform violation: " + P.Violations().back());
  }
  S->Peer->TakeReceived();
  if (getenv("FUZZ_VERBOSE") != nullptr) {
    fprintf(stderr, "pool blocks held below: %zu\n", P.LeakReport().size());
  }
  return 0;
}

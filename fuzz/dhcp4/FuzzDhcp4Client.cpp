// Server replies from outside: a DHCP client started on the virtual wire
// (the MNP and DHCPv4 drivers connected to a fresh controller for each
// input) is answered with arbitrary
// DHCP messages from a server address. Each input runs the client through
// whatever states the replies lead it to, with time passing for retries and
// lease timers; then the client is stopped and the controller removed:
// the drivers must leave no pool memory and the platform must record no
// misuse.
//
// Input: a sequence of records [control][length][DHCP message]
//   control bit 0: the transaction id and client hardware address are
//                  those of the client's last message, the magic cookie
//                  is put right (so that the reply is the client's)
//           bit 1: sent to the broadcast address (else to the controller)
//           bit 2: one second passes after it; bit 3: (the first three
//                  times) time passes until the client sends again, 64
//                  seconds at most
// FUZZ_VERBOSE in the environment prints the client's state at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "platform/core/Platform.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"
#include "platform/drivers/mnp/MnpDriver.h"

namespace {

const host::MacAddress kNicMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const host::MacAddress kServerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
const host::Ipv4Address kServerIp = {10, 0, 0, 1};

uint16_t Checksum(const uint8_t *Data, size_t Length) {
  uint32_t Sum = 0;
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

// IPv4 and UDP (67 to 68, no UDP checksum) around Message.
std::vector<uint8_t> Datagram(const std::vector<uint8_t> &Message, bool Broadcast) {
  std::vector<uint8_t> D(28 + Message.size());
  size_t Total = D.size();
  D[0] = 0x45;
  D[2] = uint8_t(Total >> 8), D[3] = uint8_t(Total);
  D[8] = 64;
  D[9] = 17;
  memcpy(&D[12], kServerIp.data(), 4);
  if (Broadcast) {
    memset(&D[16], 0xFF, 4);
  } else {
    D[16] = 10, D[19] = 100;
  }
  uint16_t C = Checksum(D.data(), 20);
  D[10] = uint8_t(C >> 8), D[11] = uint8_t(C);
  D[20] = 0, D[21] = 67, D[22] = 0, D[23] = 68;
  size_t UdpLength = 8 + Message.size();
  D[24] = uint8_t(UdpLength >> 8), D[25] = uint8_t(UdpLength);
  memcpy(&D[28], Message.data(), Message.size());
  return D;
}

// The last DHCP message the client put on the wire (empty when none).
std::vector<uint8_t> LastClientMessage(host::ScriptedPeer &Peer, std::vector<uint8_t> Last) {
  for (const auto &F : Peer.TakeReceived()) {
    if (F.size() < 14 + 28 + 240 || F[12] != 0x08 || F[13] != 0x00 || F[14 + 9] != 17) {
      continue;
    }
    size_t Ip = 14, HeadLength = size_t(F[Ip] & 0xF) * 4;
    size_t Udp = Ip + HeadLength;
    if (Udp + 8 + 240 > F.size() || F[Udp + 3] != 67) {
      continue;
    }
    Last.assign(F.begin() + Udp + 8, F.end());
  }
  return Last;
}

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // Minutes of virtual time pass in an input: on a 100 ms timer tick the
  // MNP poll fires ten times a second instead of a hundred.
  static const host::PlatformConfig Coarse = [] {
    host::PlatformConfig C;
    C.TimerTickMs = 100;
    return C;
  }();
  // The drivers are loaded once; each input connects them to a new
  // controller and removes it at the end, which takes every service and
  // child the drivers made with it.
  host::Platform *P = &fuzz::BeginInput(
      [](host::Platform &Made) {
        host::EnsureHostCheck(Made);
        if (Made.StartImage(Made.RegisterImage(MnpDriverEntry)) != EFI_SUCCESS ||
            Made.StartImage(Made.RegisterImage(Dhcp4DriverEntry)) != EFI_SUCCESS) {
          fuzz::Fail("drivers did not start");
        }
      },
      Coarse);
  {
    host::VirtualWire Wire(*P);
    host::ScriptedPeer Server(Wire, kServerMac, kServerIp);
    Server.SetAnswerArp(false);
    Server.SetPromiscuous(true);
    host::NetworkControllerOptions NicOptions;
    NicOptions.PollIntervalMs = 0;  // MNP polls it; a timer of its own would cost the most time
    auto Nic = host::NetworkController::Create(*P, Wire.NewPort("nic"), kNicMac, NicOptions);
    Nic->Connect();
    VOID *Probe = nullptr;
    for (int I = 0; I < 3 && EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, &Probe)); I++) {
      Nic->Connect();
    }
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    gBS->HandleProtocol(Nic->Handle(), &gEfiDhcp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb));
    if (Sb == nullptr) {
      fuzz::Fail("no DHCPv4 service binding");
    }
    EFI_HANDLE Child = nullptr;
    Sb->CreateChild(Sb, &Child);
    EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
    gBS->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4));
    if (Dhcp4 == nullptr) {
      fuzz::Fail("no DHCPv4 child");
    }
    UINT8 RequestList[] = {55, 3, 1, 3, 6};
    EFI_DHCP4_PACKET_OPTION *Options[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(RequestList)};
    EFI_DHCP4_CONFIG_DATA Config = {};
    Config.OptionCount = 1;
    Config.OptionList = Options;
    Dhcp4->Configure(Dhcp4, &Config);
    EFI_EVENT Done = nullptr;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Done);
    Dhcp4->Start(Dhcp4, Done);
    P->Advance(10);

    std::vector<uint8_t> Last;
    int LongWaits = 0;
    size_t At = 0;
    for (int Records = 0; At + 3 <= Size && Records < 32; Records++) {
      uint8_t Control = Data[At];
      size_t Len = std::min(size_t(Data[At + 1]) << 8 | Data[At + 2], Size - At - 3);
      std::vector<uint8_t> Message(Data + At + 3, Data + At + 3 + Len);
      At += 3 + Len;
      Last = LastClientMessage(Server, Last);
      if ((Control & 1) && Message.size() >= 240 && Last.size() >= 240) {
        memcpy(&Message[4], &Last[4], 4);     // transaction id
        memcpy(&Message[28], &Last[28], 16);  // client hardware address
        static const uint8_t kCookie[] = {0x63, 0x82, 0x53, 0x63};
        memcpy(&Message[236], kCookie, 4);
      }
      bool Broadcast = (Control & 2) != 0;
      Server.SendEthernet(Broadcast ? host::kBroadcastMac : kNicMac, 0x0800, Datagram(Message, Broadcast));
      // A long wait lasts until the client sends again (a retransmission,
      // a renewal, a new discovery), a minute at most; long waits are few
      // per input, as virtual time costs real time here.
      if ((Control & 8) != 0 && LongWaits++ < 3) {
        size_t Heard = Server.Received().size();
        for (int Waited = 0; Waited < 64000 && Server.Received().size() == Heard; Waited += 100) {
          P->Advance(100);
        }
      } else {
        P->Advance((Control & 4) ? 1000 : 1);
      }
    }
    P->Advance(100);
    if (getenv("FUZZ_VERBOSE") != nullptr) {
      EFI_DHCP4_MODE_DATA Mode = {};
      Dhcp4->GetModeData(Dhcp4, &Mode);
      fprintf(stderr, "client state %d, address %u.%u.%u.%u\n", int(Mode.State), Mode.ClientAddress.Addr[0],
              Mode.ClientAddress.Addr[1], Mode.ClientAddress.Addr[2], Mode.ClientAddress.Addr[3]);
    }

    Dhcp4->Stop(Dhcp4);
    P->Advance(10);
    Sb->DestroyChild(Sb, Child);
    gBS->CloseEvent(Done);
    Nic.reset();
  }
  fuzz::EndInput();
  return 0;
}

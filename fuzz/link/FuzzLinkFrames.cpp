// Frames from outside at the link layer: arbitrary frames and ARP bodies
// from a peer on the virtual wire, received by the network controller and
// handed through the Managed Network driver to its children (an IPv4-type
// receiver with a receive always posted) and to the ARP driver (a
// configured station with a pending request). Each input connects the
// drivers (loaded once) to a fresh controller, which is removed at the
// end: they must leave no pool memory and the platform must record no
// misuse.
//
// Input: a sequence of records [control][length][length bytes]
//   control bit 0: the bytes are an ARP body (else a whole frame)
//           bit 1: sent to the broadcast address (else to the controller)
//           bit 2: (ARP) hardware and protocol fields made plausible;
//                  (frame) destination set as by bit 1
//           bit 3: 10 ms pass after it
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/Arp.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "platform/core/Platform.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "platform/drivers/arp/ArpDriver.h"
#include "platform/drivers/mnp/MnpDriver.h"

namespace {

const host::MacAddress kNicMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const host::MacAddress kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
host::Ipv4Address kNicIp = {10, 0, 0, 2};
const host::Ipv4Address kPeerIp = {10, 0, 0, 9};
host::Ipv4Address kAbsent = {10, 0, 0, 77};

// The IPv4-type receiver: gives each frame back and posts again.
struct Receiver {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token = {};
  int Frames = 0;
};

VOID EFIAPI ReceiverNotify(EFI_EVENT, VOID *Context) {
  auto *R = static_cast<Receiver *>(Context);
  if (R->Token.Status != EFI_SUCCESS) {
    return;  // cancelled at the end
  }
  EFI_MANAGED_NETWORK_RECEIVE_DATA *Rx = R->Token.Packet.RxData;
  if (Rx == nullptr) {
    fuzz::Fail("receive completed without data");
  }
  volatile UINT8 Sum = 0;
  for (UINT32 I = 0; I < Rx->DataLength; I++) {
    Sum = UINT8(Sum + static_cast<const UINT8 *>(Rx->PacketData)[I]);
  }
  R->Frames++;
  gBS->SignalEvent(Rx->RecycleEvent);
  R->Mnp->Receive(R->Mnp, &R->Token);
}

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

EFI_SERVICE_BINDING_PROTOCOL *Binding(EFI_HANDLE Controller, EFI_GUID *Guid) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  gBS->HandleProtocol(Controller, Guid, reinterpret_cast<VOID **>(&Sb));
  if (Sb == nullptr) {
    fuzz::Fail("no service binding on the controller");
  }
  return Sb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // The drivers are loaded once; each input connects them to a new
  // controller and removes it at the end, which takes every service and
  // child the drivers made with it.
  host::Platform *P = &fuzz::BeginInput([](host::Platform &Made) {
    host::EnsureHostCheck(Made);
    if (Made.StartImage(Made.RegisterImage(MnpDriverEntry)) != EFI_SUCCESS ||
        Made.StartImage(Made.RegisterImage(ArpDriverEntry)) != EFI_SUCCESS) {
      fuzz::Fail("drivers did not start");
    }
  });
  {
    host::VirtualWire Wire(*P);
    host::ScriptedPeer Peer(Wire, kPeerMac, kPeerIp);
    host::NetworkControllerOptions NicOptions;
    NicOptions.PollIntervalMs = 0;  // MNP polls it (every 10 ms and on every receive)
    auto Nic = host::NetworkController::Create(*P, Wire.NewPort("nic"), kNicMac, NicOptions);
    Nic->Connect();
    VOID *Probe = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Probe))) {
      Nic->Connect();
    }

    // The receiver.
    EFI_SERVICE_BINDING_PROTOCOL *MnpSb = Binding(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid);
    EFI_HANDLE MnpChild = nullptr;
    MnpSb->CreateChild(MnpSb, &MnpChild);
    Receiver R;
    gBS->HandleProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&R.Mnp));
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
    Config.ProtocolTypeFilter = 0x0800;
    Config.EnableUnicastReceive = TRUE;
    Config.EnableBroadcastReceive = TRUE;
    Config.EnableMulticastReceive = TRUE;
    R.Mnp->Configure(R.Mnp, &Config);
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReceiverNotify, &R, &R.Token.Event);
    R.Mnp->Receive(R.Mnp, &R.Token);

    // The ARP station with a request left pending.
    EFI_SERVICE_BINDING_PROTOCOL *ArpSb = Binding(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid);
    EFI_HANDLE ArpChild = nullptr;
    ArpSb->CreateChild(ArpSb, &ArpChild);
    EFI_ARP_PROTOCOL *Arp = nullptr;
    gBS->HandleProtocol(ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp));
    EFI_ARP_CONFIG_DATA ArpConfig = {};
    ArpConfig.SwAddressType = 0x0800;
    ArpConfig.SwAddressLength = 4;
    ArpConfig.StationAddress = kNicIp.data();
    Arp->Configure(Arp, &ArpConfig);
    EFI_EVENT Resolved = nullptr;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Resolved);
    EFI_MAC_ADDRESS Mac = {};
    Arp->Request(Arp, kAbsent.data(), Resolved, &Mac);

    size_t At = 0;
    for (int Frames = 0; At + 3 <= Size && Frames < 64; Frames++) {
      uint8_t Control = Data[At];
      size_t Len = std::min(size_t(Data[At + 1]) << 8 | Data[At + 2], Size - At - 3);
      std::vector<uint8_t> Bytes(Data + At + 3, Data + At + 3 + Len);
      At += 3 + Len;
      const host::MacAddress &To = (Control & 2) ? host::kBroadcastMac : kNicMac;
      if (Control & 1) {
        if ((Control & 4) && Bytes.size() >= 8) {
          Bytes[0] = 0, Bytes[1] = 1, Bytes[2] = 8, Bytes[3] = 0, Bytes[4] = 6, Bytes[5] = 4;
        }
        Peer.SendEthernet(To, host::kEtherTypeArp, Bytes);
      } else {
        if ((Control & 4) && Bytes.size() >= 6) {
          memcpy(Bytes.data(), To.data(), 6);
        }
        Peer.Send(Bytes);
      }
      P->Advance((Control & 8) ? 10 : 0);
    }
    P->Advance(50);

    gBS->CloseEvent(Resolved);
    ArpSb->DestroyChild(ArpSb, ArpChild);
    R.Mnp->Cancel(R.Mnp, nullptr);
    MnpSb->DestroyChild(MnpSb, MnpChild);
    gBS->CloseEvent(R.Token.Event);
    Nic.reset();
  }
  fuzz::EndInput();
  return 0;
}

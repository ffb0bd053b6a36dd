// Full-stack scenarios: the Quorlin image started through its driver
// binding over the MNP and ARP driver images and the Simple Network
// stand-in on the virtual wire, one child configured with Configure, and
// real Receive and Transmit tokens. A scripted peer on the wire answers ARP
// and is the far end of every datagram. Per datagram the step posts or
// submits a token, lets the child poll the link (as an application's
// receive loop does) and recycles what it received.
#include <cstring>

#include "bench/ipv4/BenchScenario.h"
#include <benchmark/benchmark.h>

#include "lib/uefi/Protocol/Arp.h"
#include "lib/uefi/Protocol/Ip4.h"
#include "lib/uefi/Protocol/ServiceBinding.h"
#include "platform/devices/LinkDrivers.h"
#include "platform/devices/NetworkController.h"
#include "platform/devices/ScriptedPeer.h"
#include "platform/devices/VirtualWire.h"
#include "platform/hii/Hii.h"
#include "tests/ipv4/Ip4Fixture.h"

namespace ip4bench {
namespace {

using ip4test::Bytes;

constexpr host::MacAddress kLocalMac = {0x02, 0, 0, 0, 0, 0x02};
constexpr host::MacAddress kPeerMac = {0x02, 0, 0, 0, 0, 0x09};
constexpr uint32_t kLocal = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kPeer = 0x0A000009;   // 10.0.0.9

struct CountingEvent {
  EFI_EVENT Event = nullptr;
  int Signals = 0;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { static_cast<CountingEvent *>(Context)->Signals++; }
};

class StackScenario : public Scenario {
 public:
  explicit StackScenario(UINT8 Protocol) {
    Bs = P.BootServices();
    host::InstallHii(P);
    Wire = std::make_unique<host::VirtualWire>(P);
    Nic = host::NetworkController::Create(P, Wire->NewPort("nic"), kLocalMac);
    Peer = std::make_unique<host::ScriptedPeer>(*Wire, kPeerMac, host::Ipv4Address{10, 0, 0, 9});
    Ok = Nic != nullptr && host::StartLinkDrivers(P, &Drivers) == EFI_SUCCESS;
    if (Ok) {
      Quorlin = P.LoadImageFile(QUORLIN_IMAGE_PATH);
      Ok = Quorlin != nullptr && P.StartImage(Quorlin) == EFI_SUCCESS;
    }
    if (Ok) {
      Nic->Connect();
      VOID *Interface = nullptr;
      Ok = Bs->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid, &Interface) == EFI_SUCCESS;
      Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    }
    if (Ok) {
      VOID *Interface = nullptr;
      Ok = Binding->CreateChild(Binding, &Child) == EFI_SUCCESS &&
           Bs->HandleProtocol(Child, &gEfiIp4ProtocolGuid, &Interface) == EFI_SUCCESS;
      Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);
    }
    if (Ok) {
      EFI_IP4_CONFIG_DATA C = {};
      C.DefaultProtocol = Protocol;
      C.StationAddress = {{10, 0, 0, 2}};
      C.SubnetMask = {{255, 255, 255, 0}};
      C.TimeToLive = 64;
      Ok = Ip4->Configure(Ip4, &C) == EFI_SUCCESS;
    }
    Ok = Ok && NewEvent(&Done);
  }

  ~StackScenario() override {
    if (Done.Event != nullptr) Bs->CloseEvent(Done.Event);
    if (Child != nullptr) Binding->DestroyChild(Binding, Child);
    if (Quorlin != nullptr) P.UnloadImage(Quorlin);
    Peer.reset();
    Nic.reset();
    if (Drivers.Arp != nullptr) P.UnloadImage(Drivers.Arp);
    if (Drivers.Mnp != nullptr) P.UnloadImage(Drivers.Mnp);
    Wire.reset();
  }

  host::Platform &Plat() override { return P; }

  bool WarmUp() override {
    // The first datagrams resolve the peer (the link is polled and time
    // moves on after each); then every step must go through.
    for (int K = 0; K < 3 && Ok; K++) {
      Step();
      P.Advance(20);
      Ip4->Poll(Ip4);
      PeerFrames();
    }
    return Ok && Scenario::WarmUp();
  }

 protected:
  bool NewEvent(CountingEvent *E) {
    return Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountingEvent::Notify, E, &E->Event) == EFI_SUCCESS;
  }

  // An Ethernet frame from the peer to the station carrying an IPv4 datagram.
  static Bytes FrameFromPeer(uint8_t Protocol, const Bytes &Payload) {
    ip4test::IpFields F;
    F.Src = kPeer;
    F.Dst = kLocal;
    F.Protocol = Protocol;
    Bytes Ip = ip4test::BuildIp(F, Payload);
    Bytes Frame(kLocalMac.begin(), kLocalMac.end());
    Frame.insert(Frame.end(), kPeerMac.begin(), kPeerMac.end());
    Frame.push_back(0x08);
    Frame.push_back(0x00);
    Frame.insert(Frame.end(), Ip.begin(), Ip.end());
    return Frame;
  }

  // What the peer got since the last step (its inbox is emptied).
  size_t PeerFrames() { return Peer->TakeReceived().size(); }

  host::Platform P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  std::unique_ptr<host::VirtualWire> Wire;
  std::unique_ptr<host::NetworkController> Nic;
  std::unique_ptr<host::ScriptedPeer> Peer;
  host::LinkDriverImages Drivers;
  EFI_HANDLE Quorlin = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  CountingEvent Done;
  bool Ok = false;
};

// A datagram from the peer completes a posted Receive token; the data is
// checked and recycled.
class StackReceive : public StackScenario {
 public:
  explicit StackReceive(size_t Payload) : StackScenario(17) {
    Frame = FrameFromPeer(17, ip4test::Pattern(8 + Payload));
    Length = UINT32(8 + Payload);
  }
  bool Step() override {
    EFI_IP4_COMPLETION_TOKEN Token = {};
    Token.Event = Done.Event;
    int Before = Done.Signals;
    if (!Ok || Ip4->Receive(Ip4, &Token) != EFI_SUCCESS) return false;
    Peer->Send(Frame);
    Ip4->Poll(Ip4);
    EFI_IP4_RECEIVE_DATA *Rx = Token.Packet.RxData;
    if (Done.Signals != Before + 1 || Token.Status != EFI_SUCCESS || Rx == nullptr) {
      Ip4->Cancel(Ip4, &Token);
      return false;
    }
    bool Right = Rx->DataLength == Length;
    Bs->SignalEvent(Rx->RecycleSignal);
    return Right;
  }

 private:
  Bytes Frame;
  UINT32 Length;
};

// A Transmit token to the peer; the step ends when the token completed and
// the frame reached the peer.
class StackTransmit : public StackScenario {
 public:
  explicit StackTransmit(size_t Payload) : StackScenario(17) {
    Data = ip4test::Pattern(8 + Payload);
    Tx.DestinationAddress = {{10, 0, 0, 9}};
    Tx.TotalDataLength = UINT32(Data.size());
    Tx.FragmentCount = 1;
    Tx.FragmentTable[0].FragmentLength = UINT32(Data.size());
    Tx.FragmentTable[0].FragmentBuffer = Data.data();
  }
  bool Step() override {
    EFI_IP4_COMPLETION_TOKEN Token = {};
    Token.Event = Done.Event;
    Token.Packet.TxData = &Tx;
    int Before = Done.Signals;
    if (!Ok || Ip4->Transmit(Ip4, &Token) != EFI_SUCCESS) return false;
    Ip4->Poll(Ip4);
    if (Done.Signals != Before + 1) {
      Ip4->Cancel(Ip4, &Token);
      return false;
    }
    return Token.Status == EFI_SUCCESS && PeerFrames() == 1;
  }

 private:
  Bytes Data;
  EFI_IP4_TRANSMIT_DATA Tx = {};
};

// Transmit with N other neighbours in the ARP cache, all learnt before the
// peer (so that a linear search would find the peer last).
class StackTransmitArp : public StackTransmit {
 public:
  explicit StackTransmitArp(UINT32 Neighbours) : StackTransmit(64) {
    VOID *Interface = nullptr;
    EFI_SERVICE_BINDING_PROTOCOL *ArpBinding = nullptr;
    Ok = Ok && Bs->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Interface) == EFI_SUCCESS;
    ArpBinding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
    Ok = Ok && ArpBinding->CreateChild(ArpBinding, &ArpChild) == EFI_SUCCESS &&
         Bs->HandleProtocol(ArpChild, &gEfiArpProtocolGuid, &Interface) == EFI_SUCCESS;
    if (!Ok) {
      return;
    }
    Arp = static_cast<EFI_ARP_PROTOCOL *>(Interface);
    UINT8 Station[4] = {10, 0, 0, 3};
    EFI_ARP_CONFIG_DATA Config = {};
    Config.SwAddressType = 0x0800;
    Config.SwAddressLength = 4;
    Config.StationAddress = Station;
    Ok = Arp->Configure(Arp, &Config) == EFI_SUCCESS;
    for (UINT32 K = 0; K < Neighbours && Ok; K++) {
      UINT8 Ip[4] = {10, 1, UINT8(K >> 8), UINT8(K)};
      UINT8 Mac[6] = {0x02, 0x11, 0, 0, UINT8(K >> 8), UINT8(K)};
      Ok = Arp->Add(Arp, FALSE, Ip, Mac, 0, FALSE) == EFI_SUCCESS;
    }
    ArpBindingRecord = ArpBinding;
  }
  ~StackTransmitArp() override {
    if (ArpChild != nullptr) ArpBindingRecord->DestroyChild(ArpBindingRecord, ArpChild);
  }

 private:
  EFI_HANDLE ArpChild = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *ArpBindingRecord = nullptr;
};

// A 64-byte transmit through a cache of N other neighbours; the time per
// datagram stays flat as N grows.
void StackTransmitWithArpCache(benchmark::State &State) {
  StackTransmitArp S(UINT32(State.range(0)));
  if (!S.WarmUp()) {
    State.SkipWithError("warm-up failed");
    return;
  }
  for (auto _ : State) {
    if (!S.Step()) {
      State.SkipWithError("step failed");
      break;
    }
  }
  State.SetItemsProcessed(State.iterations());
}

BENCHMARK(StackTransmitWithArpCache)->Arg(10)->Arg(100)->Arg(1000);

// An echo request from the peer, answered by the driver itself.
class StackEcho : public StackScenario {
 public:
  StackEcho() : StackScenario(17) {
    Frame = FrameFromPeer(1, ip4test::BuildIcmp(8, 0, 0x12340001, ip4test::Pattern(56)));
  }
  bool Step() override {
    if (!Ok) return false;
    Peer->Send(Frame);
    Ip4->Poll(Ip4);
    return PeerFrames() == 1;
  }

 private:
  Bytes Frame;
};

}  // namespace

void AddStackScenarios(std::map<std::string, ScenarioMaker> &Into) {
  Into["stack-rx64"] = [] { return std::make_unique<StackReceive>(64); };
  Into["stack-rx1472"] = [] { return std::make_unique<StackReceive>(1464); };
  Into["stack-tx64"] = [] { return std::make_unique<StackTransmit>(64); };
  Into["stack-tx1472"] = [] { return std::make_unique<StackTransmit>(1464); };
  Into["stack-echo56"] = [] { return std::make_unique<StackEcho>(); };
  Into["stack-tx64-arp1000"] = [] { return std::make_unique<StackTransmitArp>(1000); };
}

}  // namespace ip4bench

namespace ip4bench {
namespace {

// The platform's own cost per service call: one step is one pair of calls
// (or one call), as the datapath makes them.
class ServiceCall : public Scenario {
 public:
  enum class Kind { Tpl, Pool, Event, Signal };
  explicit ServiceCall(Kind K) : Which(K) {
    Bs = P.BootServices();
    Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Nothing, nullptr, &Notify);
  }
  ~ServiceCall() override { Bs->CloseEvent(Notify); }
  host::Platform &Plat() override { return P; }
  bool Step() override {
    switch (Which) {
      case Kind::Tpl:
        Bs->RestoreTPL(Bs->RaiseTPL(TPL_NOTIFY));
        return true;
      case Kind::Pool: {
        VOID *Buffer = nullptr;
        if (Bs->AllocatePool(EfiBootServicesData, 128, &Buffer) != EFI_SUCCESS) return false;
        return Bs->FreePool(Buffer) == EFI_SUCCESS;
      }
      case Kind::Event: {
        EFI_EVENT Event = nullptr;
        if (Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Nothing, nullptr, &Event) != EFI_SUCCESS) return false;
        return Bs->CloseEvent(Event) == EFI_SUCCESS;
      }
      case Kind::Signal:
        return Bs->SignalEvent(Notify) == EFI_SUCCESS;
    }
    return false;
  }

 private:
  static VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_EVENT Notify = nullptr;
  Kind Which;
};

}  // namespace

void AddServiceScenarios(std::map<std::string, ScenarioMaker> &Into) {
  Into["svc-tpl"] = [] { return std::make_unique<ServiceCall>(ServiceCall::Kind::Tpl); };
  Into["svc-pool"] = [] { return std::make_unique<ServiceCall>(ServiceCall::Kind::Pool); };
  Into["svc-event"] = [] { return std::make_unique<ServiceCall>(ServiceCall::Kind::Event); };
  Into["svc-signal"] = [] { return std::make_unique<ServiceCall>(ServiceCall::Kind::Signal); };
}

}  // namespace ip4bench

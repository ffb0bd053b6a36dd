// A DHCP lease from outside, as the address configuration takes it in: the
// client's mode data when its process completes (client address, subnet
// mask, router, and the server's acknowledgement with its options, parsed
// by the DHCPv4 driver's own parser) is handed to the configuration's
// completion notification over the link stand-ins of the datapath tests.
//
// Whatever the server said, a service the lease configured has a station
// address that can be one (not 0.0.0.0, not loopback, not multicast or
// reserved, not the network or broadcast address of its subnet), a
// contiguous mask, and DNS servers only from a well-formed option; the
// DHCP child is released either way and nothing is left in pool memory.
//
// Input (FuzzedDataProvider): client address, mask, router (each from the
// input or, by a flag, a plausible one), then the acknowledgement's bytes
// (the options after a 240-byte fixed part the target writes).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ip4config/ConfigService.h"
#include "platform/drivers/dhcp4/Dhcp4Driver.h"
#include "platform/hii/Hii.h"
#include "tests/ipv4/Ip4Fixture.h"

using namespace ip4test;

namespace {

// The DHCP child the configuration holds: bound, with the lease of the input.
struct FakeDhcp {
  EFI_DHCP4_PROTOCOL Protocol;  // first
  EFI_DHCP4_MODE_DATA Mode;
  int Stops = 0;
};

FakeDhcp *From(EFI_DHCP4_PROTOCOL *P) { return reinterpret_cast<FakeDhcp *>(P); }

EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  *Mode = From(This)->Mode;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *This) {
  From(This)->Stops++;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_CONFIG_DATA *) { return EFI_SUCCESS; }

// The DHCPv4 service binding on the controller: DestroyChild takes the
// child's protocol away.
struct FakeDhcpService {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first
  FakeDhcp *Child = nullptr;
  EFI_HANDLE ChildHandle = nullptr;
  int Destroyed = 0;
};

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
  auto *S = reinterpret_cast<FakeDhcpService *>(This);
  if (Child != S->ChildHandle || S->Child == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gBS->UninstallProtocolInterface(Child, &gEfiDhcp4ProtocolGuid, &S->Child->Protocol);
  S->ChildHandle = nullptr;
  S->Destroyed++;
  return EFI_SUCCESS;
}

uint32_t Host(const EFI_IPv4_ADDRESS &A) { return uint32_t(A.Addr[0]) << 24 | A.Addr[1] << 16 | A.Addr[2] << 8 | A.Addr[3]; }
EFI_IPv4_ADDRESS Net(uint32_t V) { return {{uint8_t(V >> 24), uint8_t(V >> 16), uint8_t(V >> 8), uint8_t(V)}}; }

bool Contiguous(uint32_t Mask) { return (~Mask & (~Mask + 1)) == 0; }

void CheckConfigured(IP4_SERVICE_RECORD *Service) {
  if (Service->State != IP4_SERVICE_CONFIGURED || Service->DefaultInterface == nullptr) {
    return;
  }
  uint32_t Address = Service->DefaultInterface->Address, Mask = Service->DefaultInterface->SubnetMask;
  if (!Contiguous(Mask)) {
    fuzz::Fail("a lease configured a mask that is not contiguous");
  }
  bool Bad = Address == 0 || (Address >> 24) == 127 || (Address >> 28) >= 14;
  if (Mask != 0xFFFFFFFF && Mask != 0xFFFFFFFE && ((Address & ~Mask) == 0 || (Address & ~Mask) == ~Mask)) {
    Bad = true;
  }
  if (Bad) {
    char Text[64];
    snprintf(Text, sizeof(Text), "%u.%u.%u.%u/%u.%u.%u.%u", Address >> 24, (Address >> 16) & 255, (Address >> 8) & 255,
             Address & 255, Mask >> 24, (Mask >> 16) & 255, (Mask >> 8) & 255, Mask & 255);
    fuzz::Fail(std::string("a lease configured a station address that cannot be one: ") + Text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform *P = &fuzz::BeginInput(fuzz::ConfigPlatformSetup);
  FuzzedDataProvider In(Data, Size);
  const uint8_t Flags = In.ConsumeIntegral<uint8_t>();
  uint32_t Client = (Flags & 1) ? 0x0A000064 : In.ConsumeIntegral<uint32_t>();
  uint32_t Mask = (Flags & 2) ? 0xFFFFFF00 : In.ConsumeIntegral<uint32_t>();
  uint32_t Router = (Flags & 4) ? 0x0A000001 : In.ConsumeIntegral<uint32_t>();
  std::vector<uint8_t> Options = In.ConsumeRemainingBytes<uint8_t>();
  FakeDhcpService DhcpService;
  DhcpService.Binding = {CreateChild, DestroyChild};
  {
    // A service that has not been configured yet, as when DHCP starts: its
    // default interface is as fresh as the driver makes it (no address).
    fuzz::ConfigService Machine(P->TestImageHandle(), 0, 0, 0);
    IP4_SERVICE_RECORD *Service = Machine.Service;
    gBS->InstallProtocolInterface(&Machine.Controller, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                  &DhcpService.Binding);
    Machine.Start();
    Service->State = IP4_SERVICE_UNCONFIGURED;
    Service->DefaultInterface->Configured = FALSE;

    // The acknowledgement: a fixed part, the magic cookie, the options.
    EFI_DHCP4_PACKET *Reply = Dhcp4AllocatePacket(UINT32(240 + Options.size()));
    if (Reply == nullptr) {
      fuzz::Fail("no packet");
    }
    uint8_t *Message = reinterpret_cast<uint8_t *>(&Reply->Dhcp4);
    memset(Message, 0, 240);
    Message[0] = 2;
    static const uint8_t kCookie[] = {0x63, 0x82, 0x53, 0x63};
    memcpy(Message + 236, kCookie, 4);
    if (!Options.empty()) {
      memcpy(Message + 240, Options.data(), Options.size());
    }
    Reply->Length = UINT32(240 + Options.size());

    FakeDhcp Dhcp = {};
    Dhcp.Protocol.GetModeData = GetModeData;
    Dhcp.Protocol.Stop = Stop;
    Dhcp.Protocol.Configure = Configure;
    Dhcp.Protocol.Parse = Dhcp4Parse;
    Dhcp.Mode.State = Dhcp4Bound;
    Dhcp.Mode.ClientAddress = Net(Client);
    Dhcp.Mode.SubnetMask = Net(Mask);
    Dhcp.Mode.RouterAddress = Net(Router);
    Dhcp.Mode.ReplyPacket = Reply;
    EFI_HANDLE Child = nullptr;
    gBS->InstallProtocolInterface(&Child, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &Dhcp.Protocol);
    DhcpService.Child = &Dhcp;
    DhcpService.ChildHandle = Child;
    IP4_CONFIG2_STATE *Config = &Service->Config2Instance;
    Config->Dhcp4ChildHandle = Child;
    Config->Dhcp4 = &Dhcp.Protocol;

    Config2OnDhcp4Done(nullptr, Config);
    CheckConfigured(Service);
    if (Config->Dhcp4 != nullptr || Config->Dhcp4ChildHandle != nullptr || DhcpService.Destroyed != 1) {
      fuzz::Fail("the DHCP child was not released after the lease");
    }
    FreePool(Reply);
    gBS->UninstallProtocolInterface(Machine.Controller, &gEfiDhcp4ServiceBindingProtocolGuid, &DhcpService.Binding);
  }
  fuzz::EndInput();
  return 0;
}

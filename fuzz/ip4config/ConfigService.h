// The address configuration targets' machine: an IPv4 service record built
// over the link stand-ins of the datapath tests (an ARP service binding on
// a controller handle of its own), its configuration state started by
// Start, and a teardown that takes all of it away again (the stored
// variable included), so that the platform's check after the input sees
// only what the configuration itself left. With WithForm the controller
// also has what the setup form is published over: a device path, a Simple
// Network protocol with the MAC address, a Managed Network service binding.
#pragma once
#include "lib/uefi/Protocol/SimpleNetwork.h"
#include "platform/hii/Hii.h"
#include "network/ipv4/config/Ip4Config2Impl.h"
#include "tests/ipv4/Ip4Fixture.h"

namespace fuzz {

// The platform set-up of the configuration targets: deferred calls and HII.
inline void ConfigPlatformSetup(host::Platform &Made) {
  DpcLibInitialize();
  host::InstallHii(Made);
}

struct ConfigService {
  ip4test::FakeMnp Mnp;
  ip4test::FakeArpService Arp;
  EFI_HANDLE Controller = nullptr;
  IP4_SERVICE_RECORD *Service = nullptr;
  CHAR16 Name[13] = u"001122AABBCC";  // the variable's name: the MAC address
  bool WithForm = false;
  EFI_SIMPLE_NETWORK_MODE SnpMode = {};
  EFI_SIMPLE_NETWORK_PROTOCOL Snp = {};
  EFI_SERVICE_BINDING_PROTOCOL MnpBinding = {};
  UINT8 Path[4 + 33 + 4] = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0, 0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};

  ConfigService(EFI_HANDLE Image, uint32_t Address, uint32_t Mask, uint32_t Router, bool Form = false) : WithForm(Form) {
    IpSecPresent = FALSE;
    mIpSec = nullptr;
    if (WithForm) {
      Path[4 + 32] = 1;  // interface type: Ethernet
      Path[37] = END_DEVICE_PATH_TYPE, Path[38] = END_ENTIRE_DEVICE_PATH_SUBTYPE, Path[39] = 4;
      SnpMode.HwAddressSize = 6;
      memcpy(SnpMode.CurrentAddress.Addr, Path + 4, 6);
      Snp.Mode = &SnpMode;
      gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiDevicePathProtocolGuid, Path, &gEfiSimpleNetworkProtocolGuid,
                                             &Snp, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpBinding, nullptr);
    }
    gBS->InstallProtocolInterface(&Controller, &gEfiArpServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Arp.Binding);
    Service = ip4test::MakeService(&Mnp.Protocol, Controller, Image, Address, Mask, Router);
    Service->MacString = Name;
  }
  void Start() {
    Config2StateInit(&Service->Config2Instance);
    DpcDispatch();
  }
  ~ConfigService() {
    Service->State = IP4_SERVICE_DESTROYING;
    Config2StateClean(&Service->Config2Instance);
    DpcDispatch();
    Service->MacString = nullptr;
    gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0, nullptr);
    ip4test::FreeService(Service);
    Mnp.CompletePending(EFI_ABORTED);
    for (auto &F : Mnp.Frames) {
      gBS->CloseEvent(F->Data.RecycleEvent);
    }
    gBS->UninstallProtocolInterface(Controller, &gEfiArpServiceBindingProtocolGuid, &Arp.Binding);
    if (WithForm) {
      gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiDevicePathProtocolGuid, Path, &gEfiSimpleNetworkProtocolGuid,
                                               &Snp, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpBinding, nullptr);
    }
  }
  ConfigService(const ConfigService &) = delete;
  ConfigService &operator=(const ConfigService &) = delete;
};

}  // namespace fuzz

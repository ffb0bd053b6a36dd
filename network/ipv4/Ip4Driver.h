// The IPv4 driver: image entry, the driver binding that makes one service
// per network controller offering both the MNP and the ARP service
// bindings, the service record's creation and clean-up, the IPv4 service
// binding that hands out EFI_IP4_PROTOCOL children, and the one-second
// service tick.
#pragma once
#include "lib/uefi/Protocol/DriverBinding.h"
#include "network/ipv4/Ip4Impl.h"

inline constexpr UINT32 IP4_DRIVER_VERSION = 0x0000000A;

extern EFI_DRIVER_BINDING_PROTOCOL Ip4DriverBindingRecord;

// The image entry: library set-up (tables, HII protocols, deferred calls),
// the unload handler, then Ip4DriverEntry.
EFI_STATUS EFIAPI Ip4ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Registers for the IPsec protocol and installs the driver binding.
EFI_STATUS Ip4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle);

EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

EFI_STATUS Ip4ServiceCreate(EFI_HANDLE ControllerHandle, EFI_HANDLE ImageHandle, IP4_SERVICE_RECORD **Service);
EFI_STATUS Ip4ServiceClean(IP4_SERVICE_RECORD *IpSb);
VOID EFIAPI Ip4ServiceTick(EFI_EVENT Event, VOID *Context);

// Services alive in this image (created by Start, freed by Stop).
extern UINTN mIp4ServiceCount;

struct IP4_DESTROY_CHILD_CONTEXT {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
};

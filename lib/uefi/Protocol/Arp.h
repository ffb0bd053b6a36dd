// ARP protocol: resolves protocol (software) addresses into hardware
// addresses on a link, one child per user, made through its service binding.
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Protocol/ServiceBinding.h"

inline EFI_GUID gEfiArpServiceBindingProtocolGuid = {0xF44C00EE, 0x1F2C, 0x4A00, {0xAA, 0x09, 0x1C, 0x9F, 0x3E, 0x08, 0x00, 0xA3}};
inline EFI_GUID gEfiArpProtocolGuid = {0xF4B427BB, 0xBA21, 0x4F16, {0xBC, 0x4E, 0x43, 0xE4, 0x16, 0xAB, 0x61, 0x9C}};

struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;   // protocol type, e.g. 0x0800 for IPv4
  UINT8 SwAddressLength;  // bytes of StationAddress
  VOID *StationAddress;   // this station's protocol address, network order
  UINT32 EntryTimeOut;    // in 100 ns units, 0 for the default
  UINT32 RetryCount;
  UINT32 RetryTimeOut;    // in 100 ns units, 0 for the default
};
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, SwAddressLength) == 2);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, EntryTimeOut) == 16);
static_assert(__builtin_offsetof(EFI_ARP_CONFIG_DATA, RetryTimeOut) == 24);
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32);

// One entry returned by Find; the protocol and then the hardware address
// follow the record directly.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, HwAddressType) == 6);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, SwAddressType) == 8);
static_assert(__builtin_offsetof(EFI_ARP_FIND_DATA, SwAddressLength) == 11);
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12);

struct EFI_ARP_PROTOCOL;

using EFI_ARP_CONFIGURE = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This, EFI_ARP_CONFIG_DATA *ConfigData);
using EFI_ARP_ADD = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, VOID *TargetSwAddress, VOID *TargetHwAddress, UINT32 TimeoutValue, BOOLEAN Overwrite);
using EFI_ARP_FIND = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer, UINT32 *EntryLength, UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries, BOOLEAN Refresh);
using EFI_ARP_DELETE = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, VOID *AddressBuffer);
using EFI_ARP_FLUSH = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This);
using EFI_ARP_REQUEST = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent, VOID *TargetHwAddress);
using EFI_ARP_CANCEL = EFI_STATUS(EFIAPI *)(EFI_ARP_PROTOCOL *This, VOID *TargetSwAddress, EFI_EVENT ResolvedEvent);

struct EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};
static_assert(__builtin_offsetof(EFI_ARP_PROTOCOL, Request) == 40);
static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);

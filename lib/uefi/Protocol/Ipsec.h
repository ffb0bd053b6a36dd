// IPsec processing protocol (second version): lets an IP driver hand each
// datagram to an IPsec service inbound and outbound.
#pragma once
#include "lib/uefi/UefiTables.h"

inline EFI_GUID gEfiIpSec2ProtocolGuid = {0xA3979E64, 0xACE8, 0x4DDC, {0xBC, 0x07, 0x4D, 0x66, 0xB8, 0xFD, 0x09, 0x77}};

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound = 0, EfiIPsecOutBound = 1 };

struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16);

struct EFI_IPSEC2_PROTOCOL;

// Processes one datagram. IpHead is the IP header (network order); LastHead
// points at its next-protocol byte; the option area and the fragment table
// may be replaced. When the table is replaced, RecycleSignal is the event
// to signal once the caller is done with the new fragments.
using EFI_IPSEC_PROCESSEXT = EFI_STATUS(EFIAPI *)(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                                  VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer,
                                                  UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                                  UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                  EFI_EVENT *RecycleSignal);
// Same form, for whole packets given as one fragment table.
using EFI_IPSEC_PROCESS = EFI_STATUS(EFIAPI *)(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer,
                                               VOID *IpHead, UINT8 *LastHead, VOID **OptionsBuffer,
                                               UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                               UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                               EFI_EVENT *RecycleSignal);

struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_IPSEC_PROCESS Process;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};
static_assert(sizeof(EFI_IPSEC2_PROTOCOL) == 32);
static_assert(__builtin_offsetof(EFI_IPSEC2_PROTOCOL, DisabledFlag) == 24);

// Human-readable names of the IPv4 driver and of its children for the
// component name protocols. Built always; whether they are installed next
// to the driver binding is chosen here at build time.
#pragma once
#include "lib/uefi/Protocol/ComponentName.h"

// The delivered configuration installs neither protocol.
inline constexpr BOOLEAN PcdIp4ComponentNameEnabled = FALSE;
inline constexpr BOOLEAN PcdIp4ComponentName2Enabled = FALSE;

// Characters of a child's name, terminator included.
inline constexpr UINTN IP4_NAME_CHARACTERS = 80;

extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, CHAR8 *Language,
                                                CHAR16 **DriverName);
EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle, CHAR8 *Language,
                                                    CHAR16 **ControllerName);
// Frees the name of the child asked about last (driver teardown).
VOID Ip4ComponentNameFreeControllerName();

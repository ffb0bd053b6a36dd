// Network utilities shared by the network drivers: IPv4 prefix masks and
// address classes, a random seed, list helpers, service-binding children,
// the controller and MAC address behind a handle, the MAC address text that
// names per-controller configuration, and the default driver unload.
#pragma once
#include "lib/base/Base.h"
#include "lib/base/List.h"
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Protocol/SimpleNetwork.h"

// IPv4 address or mask in host byte order.
using IP4_ADDR = UINT32;

// NetPrefixMasks[i] has the i most significant bits set (i = 0..32).
inline constexpr IP4_ADDR NET_MAX_PREFIX_LENGTH = 32;
inline constexpr IP4_ADDR NetPrefixMasks[NET_MAX_PREFIX_LENGTH + 1] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000, 0xFE000000, 0xFF000000,
    0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000, 0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000,
    0xFFFFC000, 0xFFFFE000, 0xFFFFF000, 0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0,
    0xFFFFFFE0, 0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};

// Address classes of NetAddressClass.
inline constexpr INTN IP4_ADDR_CLASSA = 1;
inline constexpr INTN IP4_ADDR_CLASSB = 2;
inline constexpr INTN IP4_ADDR_CLASSC = 3;
inline constexpr INTN IP4_ADDR_CLASSD = 4;  // multicast
inline constexpr INTN IP4_ADDR_CLASSE = 5;

// The prefix length of Mask, or 33 when Mask is not a contiguous prefix.
INTN NetMaskLength(IP4_ADDR Mask);
INTN NetAddressClass(IP4_ADDR Address);
// TRUE for an address that may name one host under Mask (0: the natural
// mask of the address's class).
BOOLEAN NetIsUnicastAddress(IP4_ADDR Address, IP4_ADDR NetMask);

// A seed for identifiers and random choices, from the time of day and the
// monotonic count.
UINT32 NetRandomSeed();

// The first node of List, unlinked, or null when the list is empty.
LIST_ENTRY *NetListTakeHead(LIST_ENTRY *List);
// Links NewEntry just in front of Entry (which is on a list).
VOID NetListInsertAhead(LIST_ENTRY *Entry, LIST_ENTRY *NewEntry);

// Decides for one node of a list walked by NetListDestroyAll whether to
// destroy (unlink) it; an error status ends the walk.
using NET_DESTROY_LINK_LIST_CALLBACK = EFI_STATUS(EFIAPI *)(LIST_ENTRY *Entry, VOID *Context);

// Offers every node of List to CallBack, restarting from the head after each
// removal, and repeats whole passes until one leaves the length unchanged.
// Count, when given, receives the nodes left. EFI_INVALID_PARAMETER for a
// missing list or callback; the first callback error ends the walk.
EFI_STATUS NetListDestroyAll(LIST_ENTRY *List, NET_DESTROY_LINK_LIST_CALLBACK CallBack, VOID *Context, UINTN *Count);

// TRUE when Handle is one of the Count handles of Buffer.
BOOLEAN NetHandleInBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Buffer);

// Creates a child of the service whose binding protocol ServiceBindingGuid
// is on Controller (*ChildHandle null: a new handle), or destroys one.
// Status: that of the binding's open or of CreateChild/DestroyChild.
EFI_STATUS NetServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                 EFI_HANDLE *ChildHandle);
EFI_STATUS NetServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                  EFI_HANDLE ChildHandle);

// The controller recorded with the first BY_DRIVER open of ProtocolGuid on
// Handle (the controller a child handle belongs to), or null.
EFI_HANDLE NetFindNicHandle(EFI_HANDLE Handle, EFI_GUID *ProtocolGuid);
// The handle carrying Simple Network for Handle (itself or the one its
// device path leads to), or null; Snp receives the interface when given.
EFI_HANDLE NetFindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp);
// The VLAN identifier in Handle's device path, 0 when it has none.
UINT16 NetVlanIdOf(EFI_HANDLE Handle);

// The station address of Controller, from Simple Network or else from a
// Managed Network child made for the purpose. AddressSize: bytes used.
EFI_STATUS NetReadMacAddress(EFI_HANDLE Controller, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize);
// The MAC address as uppercase hexadecimal digits, followed by "\" and four
// VLAN digits when the controller is on a VLAN. *MacString is pool memory
// the caller frees.
EFI_STATUS NetMacAddressString(EFI_HANDLE Controller, EFI_HANDLE Image, CHAR16 **MacString);
// Writes the text of NetMacAddressString for an address into String, which
// has room for (AddressSize + 3) * 2 characters.
VOID NetFormatMacAddress(const UINT8 *Address, UINTN AddressSize, UINT16 VlanId, CHAR16 *String);

// Unload handler for a driver image: disconnects and uninstalls every
// driver binding (and its component names) that the image installed.
EFI_STATUS NetDriverUnload(EFI_HANDLE ImageHandle);

// Network utilities.
#include "network/lib/NetUtil.h"

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ManagedNetwork.h"
#include "lib/uefi/Protocol/ServiceBinding.h"

// ---- IPv4 addresses -------------------------------------------------------

INTN NetMaskLength(IP4_ADDR Mask) {
  // The table is indexed by prefix length, so the matching index is the answer: 0xFFFFFF00 gives
  // 24. A mask with a gap, such as 0xFF00FF00, matches nothing and gives NET_MAX_PREFIX_LENGTH +
  // 1, which must not be used as an index.
  for (INTN Index = 0; Index <= INTN(NET_MAX_PREFIX_LENGTH); Index++) {
    if (NetPrefixMasks[Index] == Mask) {
      return Index;
    }
  }
  return NET_MAX_PREFIX_LENGTH + 1;
}

INTN NetAddressClass(IP4_ADDR Address) {
  UINT8 ByteOne = UINT8(Address >> 24);
  if (ByteOne <= 0x7F) {
    return IP4_ADDR_CLASSA;
  }
  if (ByteOne <= 0xBF) {
    return IP4_ADDR_CLASSB;
  }
  if (ByteOne <= 0xDF) {
    return IP4_ADDR_CLASSC;
  }
  if (ByteOne <= 0xEF) {
    return IP4_ADDR_CLASSD;
  }
  return IP4_ADDR_CLASSE;
}

BOOLEAN NetIsUnicastAddress(IP4_ADDR Address, IP4_ADDR NetMask) {
  INTN Class = NetAddressClass(Address);
  if (Address == 0 || Class == IP4_ADDR_CLASSD || Class == IP4_ADDR_CLASSE) {
    return FALSE;
  }
  // A zero mask stands for the class's own. Only classes A, B and C get this far, and Class * 8
  // serves as the prefix length, so this line depends on the numeric values of the class
  // constants.
  if (NetMask == 0) {
    NetMask = NetPrefixMasks[Class * 8];
  }
  IP4_ADDR Host = Address & ~NetMask;
  return Host != 0 && Host != ~NetMask;
}

// ---- Random seed ----------------------------------------------------------

UINT32 NetRandomSeed() {
  // Either service may be missing or fail; what it left (zero) is used.
  EFI_TIME Time = {};
  if (gRT != nullptr && gRT->GetTime != nullptr) {
    gRT->GetTime(&Time, nullptr);
  }
  UINT64 MonotonicCount = 0;
  if (gBS != nullptr && gBS->GetNextMonotonicCount != nullptr) {
    gBS->GetNextMonotonicCount(&MonotonicCount);
  }
  // The clock fields are spread over the word, with the inverted hour in the top byte (hour 0
  // gives 0xFF there). Adding the monotonic count makes two calls that read the same time differ,
  // as long as that service works.
  UINT32 Seed = Time.Nanosecond ^ (UINT32(Time.Year) << 7) ^
                (((UINT32(~Time.Hour) & 0xFF) << 24) | (UINT32(Time.Day) << 16) | (UINT32(Time.Minute) << 8) |
                 UINT32(Time.Second));
  return Seed + UINT32(MonotonicCount);
}

// ---- Lists ----------------------------------------------------------------

LIST_ENTRY *NetListTakeHead(LIST_ENTRY *List) {
  if (IsListEmpty(List)) {
    return nullptr;
  }
  LIST_ENTRY *First = List->ForwardLink;
  RemoveEntryList(First);
  // The entry is linked to itself, so a later RemoveEntryList on it changes nothing in the list it
  // came from.
  First->ForwardLink = First->BackLink = First;
  return First;
}

VOID NetListInsertAhead(LIST_ENTRY *Entry, LIST_ENTRY *NewEntry) {
  // The new entry's own links are set first, and Entry->BackLink is overwritten last because the
  // two lines before that still need the old predecessor. Given a list head as Entry, this appends
  // at the tail.
  NewEntry->ForwardLink = Entry;
  NewEntry->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = NewEntry;
  Entry->BackLink = NewEntry;
}

namespace {

// Whether Node is still linked on List; Node itself is not dereferenced
// (the callback may have freed it).
BOOLEAN NetListHasNode(const LIST_ENTRY *List, const LIST_ENTRY *Node) {
  // Walks the whole list for each callback made by NetListDestroyAll, so destroying a long list
  // takes quadratic time.
  for (const LIST_ENTRY *Entry = List->ForwardLink; Entry != List; Entry = Entry->ForwardLink) {
    if (Entry == Node) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Repeats passes over the list until one leaves its length unchanged, since destroying one entry
// may remove others or allow an entry that was kept before to go. CallBack may therefore see the
// same entry several times and must return success for one it keeps; an error ends the work at
// once, with Count not written.
EFI_STATUS NetListDestroyAll(LIST_ENTRY *List, NET_DESTROY_LINK_LIST_CALLBACK CallBack, VOID *Context, UINTN *Count) {
  if (List == nullptr || CallBack == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Previous = 0;
  UINTN Left = 0;
  for (;;) {
    LIST_ENTRY *Node = List->ForwardLink;
    while (Node != List) {
      EFI_STATUS Status = CallBack(Node, Context);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      // If the node is gone, its links cannot be followed, so the pass restarts at the head. With
      // A, B, C where only B goes, the calls are A, B, A, C, then A, C in the second pass, and
      // Count becomes 2.
      Node = NetListHasNode(List, Node) ? Node->ForwardLink : List->ForwardLink;
    }
    Left = ListLength(List);
    // Previous starts at 0, so a list emptied by the first pass needs no second one.
    if (Left == Previous) {
      break;
    }
    Previous = Left;
  }
  if (Count != nullptr) {
    *Count = Left;
  }
  return EFI_SUCCESS;
}

BOOLEAN NetHandleInBuffer(EFI_HANDLE Handle, UINTN Count, const EFI_HANDLE *Buffer) {
  if (Count == 0 || Buffer == nullptr) {
    return FALSE;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Buffer[Index] == Handle) {
      return TRUE;
    }
  }
  return FALSE;
}

// ---- Service children -----------------------------------------------------

namespace {

EFI_STATUS NetOpenServiceBinding(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                 EFI_SERVICE_BINDING_PROTOCOL **Service) {
  if (Controller == nullptr || Image == nullptr || ServiceBindingGuid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A GET_PROTOCOL open needs no matching CloseProtocol, which is why neither caller closes the
  // service.
  return gBS->OpenProtocol(Controller, ServiceBindingGuid, reinterpret_cast<VOID **>(Service), Image, Controller,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

}  // namespace

EFI_STATUS NetServiceChildCreate(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                 EFI_HANDLE *ChildHandle) {
  if (ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = NetOpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The handle's incoming value matters: CreateChild makes a new handle when it is null and
  // otherwise installs the child's protocol on the handle given.
  return Service->CreateChild(Service, ChildHandle);
}

EFI_STATUS NetServiceChildDestroy(EFI_HANDLE Controller, EFI_HANDLE Image, EFI_GUID *ServiceBindingGuid,
                                  EFI_HANDLE ChildHandle) {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = NetOpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->DestroyChild(Service, ChildHandle);
}

// ---- Controllers and addresses --------------------------------------------

EFI_HANDLE NetFindNicHandle(EFI_HANDLE Handle, EFI_GUID *ProtocolGuid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN EntryCount = 0;
  // The entry array is allocated by the firmware and belongs to the caller, so it is freed below
  // once the handle has been copied out.
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, ProtocolGuid, &Entries, &EntryCount))) {
    return nullptr;
  }
  EFI_HANDLE Controller = nullptr;
  for (UINTN Index = 0; Index < EntryCount; Index++) {
    // A BY_DRIVER entry records a driver managing a controller through this protocol, unlike
    // entries from plain lookups. The first one decides; with none, the result is null.
    if ((Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Controller = Entries[Index].ControllerHandle;
      break;
    }
  }
  if (Entries != nullptr) {
    gBS->FreePool(Entries);
  }
  return Controller;
}

EFI_HANDLE NetFindSnpHandle(EFI_HANDLE Handle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EFI_HANDLE SnpHandle = Handle;
  // A handle that carries the protocol itself is its own answer; the device path is searched only
  // when it does not.
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found)))) {
    EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
    if (EFI_ERROR(
            gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&DevicePath))) ||
        DevicePath == nullptr) {
      return nullptr;
    }
    SnpHandle = nullptr;
    // Finds the handle whose device path is the longest leading part of this one, so a child such
    // as a VLAN device leads back to its network card. The call advances DevicePath, which is only
    // a local pointer.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &DevicePath, &SnpHandle))) {
      return nullptr;
    }
    if (EFI_ERROR(
            gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Found)))) {
      return nullptr;
    }
  }
  if (Snp != nullptr) {
    *Snp = Found;
  }
  return SnpHandle;
}

UINT16 NetVlanIdOf(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Node = nullptr;
  if (Handle == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Node))) ||
      Node == nullptr) {
    return 0;
  }
  for (; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    // The length is checked before the field is read, so a truncated node is passed over. Nodes
    // are packed without alignment, hence the unaligned read.
    if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP &&
        DevicePathNodeLength(Node) >= sizeof(VLAN_DEVICE_PATH)) {
      return ReadUnaligned16(reinterpret_cast<const UINT8 *>(Node) + OFFSET_OF(VLAN_DEVICE_PATH, VlanId));
    }
  }
  return 0;
}

namespace {

VOID NetCopyModeAddress(const EFI_SIMPLE_NETWORK_MODE *Mode, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize) {
  // A mode never reports more than the record holds; clip if one does.
  *AddressSize = Min<UINTN>(Mode->HwAddressSize, sizeof(EFI_MAC_ADDRESS));
  // Bytes of MacAddress beyond AddressSize keep their previous contents, so callers must go by the
  // size.
  CopyMem(MacAddress, &Mode->CurrentAddress, *AddressSize);
}

}  // namespace

EFI_STATUS NetReadMacAddress(EFI_HANDLE Controller, EFI_MAC_ADDRESS *MacAddress, UINTN *AddressSize) {
  if (Controller == nullptr || MacAddress == nullptr || AddressSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (NetFindSnpHandle(Controller, &Snp) != nullptr && Snp != nullptr && Snp->Mode != nullptr) {
    NetCopyModeAddress(Snp->Mode, MacAddress, AddressSize);
    return EFI_SUCCESS;
  }

  // No Simple Network reachable: ask a Managed Network child for the mode.
  EFI_SERVICE_BINDING_PROTOCOL *MnpSb = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&MnpSb));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HANDLE MnpChild = nullptr;
  // The child exists only for this query, so each path after this point destroys it before
  // returning.
  Status = MnpSb->CreateChild(MnpSb, &MnpChild);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->HandleProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
  if (EFI_ERROR(Status)) {
    MnpSb->DestroyChild(MnpSb, MnpChild);
    return Status;
  }
  EFI_SIMPLE_NETWORK_MODE SnpMode;
  ZeroMem(&SnpMode, sizeof(SnpMode));
  Status = Mnp->GetModeData(Mnp, nullptr, &SnpMode);
  // A child just created is not configured, so EFI_NOT_STARTED is the expected answer here and the
  // mode data is still used.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    MnpSb->DestroyChild(MnpSb, MnpChild);
    return Status;
  }
  MnpSb->DestroyChild(MnpSb, MnpChild);
  // SnpMode is a local copy, so it outlives the child.
  NetCopyModeAddress(&SnpMode, MacAddress, AddressSize);
  return EFI_SUCCESS;
}

// String must have room for two digits per byte, five more characters when VlanId is not 0, and
// the terminator.
VOID NetFormatMacAddress(const UINT8 *Address, UINTN AddressSize, UINT16 VlanId, CHAR16 *String) {
  static constexpr CHAR16 Digits[] = u"0123456789ABCDEF";
  for (UINTN Index = 0; Index < AddressSize; Index++) {
    *String++ = Digits[Address[Index] >> 4];
    *String++ = Digits[Address[Index] & 0x0F];
  }
  if (VlanId != 0) {
    *String++ = u'\\';
    // Takes four bits at a time from the top, so leading zeros are kept: VLAN 100 is 0x0064 and is
    // written as 0064.
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) {
      *String++ = Digits[(VlanId >> Shift) & 0x0F];
    }
  }
  *String = 0;
}

EFI_STATUS NetMacAddressString(EFI_HANDLE Controller, EFI_HANDLE Image, CHAR16 **MacString) {
  if (MacString == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MacString = nullptr;
  EFI_MAC_ADDRESS MacAddress;
  UINTN AddressSize = 0;
  EFI_STATUS Status = NetReadMacAddress(Controller, &MacAddress, &AddressSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Two digits per byte, a backslash, four VLAN digits and the terminator.
  auto *String = static_cast<CHAR16 *>(AllocateZeroPool((AddressSize + 3) * 2 * sizeof(CHAR16)));
  if (String == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // For a 6-byte address the block holds (6 + 3) * 2 = 18 characters, exactly 12 + 1 + 4 + 1.
  // Ownership passes to the caller, who frees the string.
  NetFormatMacAddress(MacAddress.Addr, AddressSize, NetVlanIdOf(Controller), String);
  *MacString = String;
  return EFI_SUCCESS;
}

// ---- Driver unload --------------------------------------------------------

EFI_STATUS NetDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN HandleCount = 0;
  // Takes one snapshot of all handles, used both to find this image's bindings and to disconnect
  // them. Handles may disappear while the loop runs; a lookup on one that has gone fails and it is
  // skipped.
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding == nullptr || Binding->ImageHandle != ImageHandle) {
      continue;
    }
    // Look the component names up before the binding goes: uninstalling the
    // last protocol of a handle removes the handle.
    EFI_COMPONENT_NAME_PROTOCOL *ComponentName = nullptr;
    EFI_COMPONENT_NAME2_PROTOCOL *ComponentName2 = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiComponentNameProtocolGuid,
                                      reinterpret_cast<VOID **>(&ComponentName)))) {
      ComponentName = nullptr;
    }
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiComponentName2ProtocolGuid,
                                      reinterpret_cast<VOID **>(&ComponentName2)))) {
      ComponentName2 = nullptr;
    }
    EFI_HANDLE DriverBindingHandle = Binding->DriverBindingHandle;
    // The driver must let go of its controllers before its binding is uninstalled. The snapshot
    // does not tell which handles it manages, so each is tried; the null child argument
    // disconnects all children too.
    for (UINTN Other = 0; Other < HandleCount; Other++) {
      gBS->DisconnectController(Handles[Other], DriverBindingHandle, nullptr);
    }
    gBS->UninstallProtocolInterface(DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    if (ComponentName != nullptr) {
      gBS->UninstallProtocolInterface(DriverBindingHandle, &gEfiComponentNameProtocolGuid, ComponentName);
    }
    if (ComponentName2 != nullptr) {
      gBS->UninstallProtocolInterface(DriverBindingHandle, &gEfiComponentName2ProtocolGuid, ComponentName2);
    }
  }
  gBS->FreePool(Handles);
  return EFI_SUCCESS;
}

// Address configuration: the configuration protocol and its items, the
// static and DHCP policies applied to the service's default interface, and
// the stored record.
#include "network/ipv4/config/Ip4Config2Impl.h"

#include "lib/base/Alloc.h"
#include "lib/base/Debug.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Impl.h"
#include "network/ipv4/config/Ip4Config2Nv.h"
#include "network/lib/NetChecksum.h"
#include "network/lib/NetDpc.h"
#include "network/lib/NetUtil.h"

// Every configuration instance of the driver, in ascending interface index.
static LIST_ENTRY mConfig2InstanceList = {&mConfig2InstanceList, &mConfig2InstanceList};

// Hands out the list head itself. Code that inserts must keep the ascending index order, because
// Config2TakeIndex finds gaps by it.
LIST_ENTRY *Config2Instances() { return &mConfig2InstanceList; }

// Network-order 4 bytes to a host-order value and back.
static UINT32 Config2ReadAddress(const VOID *Address) {
  // Read byte by byte, so the address may lie at any alignment: the bytes C0 A8 01 0A give
  // 0xC0A8010A.
  const UINT8 *Bytes = static_cast<const UINT8 *>(Address);
  return (UINT32(Bytes[0]) << 24) | (UINT32(Bytes[1]) << 16) | (UINT32(Bytes[2]) << 8) | UINT32(Bytes[3]);
}

static VOID Config2WriteAddress(VOID *Address, UINT32 Value) {
  UINT8 *Bytes = static_cast<UINT8 *>(Address);
  Bytes[0] = UINT8(Value >> 24);
  Bytes[1] = UINT8(Value >> 16);
  Bytes[2] = UINT8(Value >> 8);
  Bytes[3] = UINT8(Value);
}

// The key of a map item is the event that was given to Config2RegisterDataNotify.
EFI_STATUS EFIAPI Config2NotifyEvent(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Arg) {
  gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

static VOID Config2SignalItem(IP4_CONFIG2_ITEM *Item) { NetTokenMapForEach(&Item->NotifyMap, Config2NotifyEvent, nullptr); }

// Drops the data of a pool-held item.
static VOID Config2ClearItem(IP4_CONFIG2_ITEM *Item) {
  if (Item->Data != nullptr) {
    FreePool(Item->Data);
  }
  // Status is left to the caller; Config2ApplyPolicy, for one, sets it to EFI_NOT_FOUND
  // afterwards.
  Item->Data = nullptr;
  Item->DataSize = 0;
}

// ---------------------------------------------------------------------------
// Default interface

// Makes a fresh default interface and route table for the service and posts
// its receive. FALSE (and nothing changed) when either cannot be made.
static BOOLEAN Config2NewDefaultInterface(IP4_SERVICE_RECORD *IpSb) {
  IP4_LINK_INTERFACE *Interface = Ip4InterfaceCreate(IpSb->Mnp, IpSb->ControllerHandle, IpSb->ImageHandle);
  if (Interface == nullptr) {
    return FALSE;
  }
  // The service record is not touched until both objects exist, so a failure here only has to
  // release the interface.
  IP4_RT_TABLE *RouteTable = Ip4RtTableCreate();
  if (RouteTable == nullptr) {
    Ip4InterfaceRelease(Interface, nullptr);
    return FALSE;
  }
  IpSb->DefaultInterface = Interface;
  InsertHeadList(&IpSb->InterfaceList, &Interface->Link);
  IpSb->DefaultRouteTable = RouteTable;
  Ip4ServiceReceive(IpSb);
  return TRUE;
}

// Lets go of the default interface and route table.
static VOID Config2DropDefaultInterface(IP4_SERVICE_RECORD *IpSb) {
  // The interface and the route table are made as a pair by Config2NewDefaultInterface, so without
  // an interface there is nothing to undo.
  if (IpSb->DefaultInterface == nullptr) {
    return;
  }
  // This drops the service's own reference; the table is freed here only if nobody else holds one.
  if (IpSb->DefaultRouteTable != nullptr) {
    Ip4RtTableRelease(IpSb->DefaultRouteTable);
    IpSb->DefaultRouteTable = nullptr;
  }
  // The receive is cancelled while the interface is still held, since the release may free it.
  Ip4InterfaceCancelReceive(IpSb->DefaultInterface);
  Ip4InterfaceRelease(IpSb->DefaultInterface, nullptr);
  IpSb->DefaultInterface = nullptr;
}

// A failure leaves the service without an address and UNCONFIGURED (the
// DHCP child gone), from where the next policy change starts over.
EFI_STATUS Config2PolicySwitch(IP4_SERVICE_RECORD *IpSb, EFI_IP4_CONFIG2_POLICY Policy) {
  Config2DropDefaultInterface(IpSb);
  Ip4ReassemblyTableClean(&IpSb->ReassemblyTable);
  // Config2BeginDhcp returns at once for a service past UNCONFIGURED, so a configured one must
  // step back before a new attempt can start.
  if (IpSb->State == IP4_SERVICE_CONFIGURED) {
    IpSb->State = IP4_SERVICE_UNCONFIGURED;
  }
  if (!Config2NewDefaultInterface(IpSb)) {
    IpSb->Stats.ConfigFailures++;
    return EFI_OUT_OF_RESOURCES;
  }
  if (Policy == Ip4Config2PolicyDhcp) {
    // Tells Config2RebuildDefaultInterface to start from a fresh interface and an empty route
    // table when the lease arrives.
    IpSb->Reconfiguring = TRUE;
    EFI_STATUS Status = Config2BeginDhcp(&IpSb->Config2Instance);
    // No DHCPv4 service yet is no failure: the attempt starts when one
    // is installed.
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Gives the default interface an address and mask, and its route table the matching direct route.
// The service counts as configured only when the whole sequence has succeeded.
EFI_STATUS Config2RebuildDefaultInterface(IP4_SERVICE_RECORD *IpSb, UINT32 StationAddress, UINT32 SubnetMask) {
  IP4_LINK_INTERFACE *Interface = IpSb->DefaultInterface;
  // The address is in place already, so the interface, its instances and the routes stay as they
  // are.
  if (Interface != nullptr && Interface->Configured && Interface->Address == StationAddress &&
      Interface->SubnetMask == SubnetMask) {
    IpSb->State = IP4_SERVICE_CONFIGURED;
    return EFI_SUCCESS;
  }
  // While reconfiguring, the old interface and routes are replaced as a whole. Otherwise an
  // existing interface is given the new address in place and keeps its route table.
  if (IpSb->Reconfiguring || Interface == nullptr) {
    Config2DropDefaultInterface(IpSb);
    if (!Config2NewDefaultInterface(IpSb)) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The earlier pointer refers to the interface that was just dropped, so it has to be read
    // again.
    Interface = IpSb->DefaultInterface;
  }
  // The state goes back before the address changes, so that an error return below does not leave
  // the service marked as configured.
  if (IpSb->State == IP4_SERVICE_CONFIGURED) {
    IpSb->State = IP4_SERVICE_UNCONFIGURED;
  }
  EFI_STATUS Status = Ip4InterfaceSetAddress(Interface, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A new ARP child came with the address: the instances already on the
  // interface use it as well.
  if (Interface->Arp != nullptr) {
    for (LIST_ENTRY *Entry = Interface->IpInstances.ForwardLink; Entry != &Interface->IpInstances;
         Entry = Entry->ForwardLink) {
      // Opening ARP by child controller records in the handle database that this child depends on
      // the ARP handle.
      IP4_INSTANCE *Child = RecordFromMember(Entry, &IP4_INSTANCE::InterfaceLink);
      VOID *Arp = nullptr;
      Status = gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, &Arp, IpSb->ImageHandle, Child->ChildHandle,
                                 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  // A zero gateway makes the route direct, so a lookup for a host on the station's subnet returns
  // that host itself as next hop.
  Ip4RtAdd(IpSb->DefaultRouteTable, StationAddress, SubnetMask, IP4_ALLZERO_ADDRESS);
  Ip4RtAdd(IpSb->DefaultRouteTable, StationAddress & SubnetMask, SubnetMask, IP4_ALLZERO_ADDRESS);
  // Cleared only on success: after a failed attempt the next one still starts from a fresh
  // interface.
  IpSb->Reconfiguring = FALSE;
  IpSb->State = IP4_SERVICE_CONFIGURED;
  return EFI_SUCCESS;
}

// Applies an address together with its router. A zero gateway means that there is none, and then
// no default route is added.
EFI_STATUS Config2InstallDefaultAddress(IP4_CONFIG2_STATE *Instance, UINT32 StationAddress, UINT32 SubnetMask,
                                        UINT32 Gateway) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  EFI_STATUS Status = Config2RebuildDefaultInterface(IpSb, StationAddress, SubnetMask);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Gateway != IP4_ALLZERO_ADDRESS) {
    // Subnet and mask zero give prefix length 0, which matches every destination but is tried
    // last. The result is not checked: if the address was already in place and the same gateway is
    // known, the add is refused as a duplicate and the route remains.
    Ip4RtAdd(IpSb->DefaultRouteTable, IP4_ALLZERO_ADDRESS, IP4_ALLZERO_ADDRESS, Gateway);
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Item handlers

static BOOLEAN Config2IsUnicastList(const UINT8 *Data, UINTN Count) {
  // Each address must be unicast and differ from the ones after it. An empty list would pass, so
  // the callers refuse a size of zero first.
  for (UINTN Index = 0; Index < Count; Index++) {
    UINT32 Address = Config2ReadAddress(Data + Index * 4);
    if (!NetIsUnicastAddress(Address, 0)) {
      return FALSE;
    }
    for (UINTN Later = Index + 1; Later < Count; Later++) {
      if (Config2ReadAddress(Data + Later * 4) == Address) {
        return FALSE;
      }
    }
  }
  return TRUE;
}

// Puts a new address list in place: into Buffer when one was allocated for
// a new count (the old one freed), else over the held data.
static VOID Config2StoreList(IP4_CONFIG2_ITEM *Item, VOID *Buffer, UINTN DataSize, const VOID *Data) {
  if (Buffer != nullptr) {
    // Copied before the old buffer is freed, so the order holds even if Data pointed into that
    // buffer.
    CopyMem(Buffer, Data, DataSize);
    if (Item->Data != nullptr) {
      FreePool(Item->Data);
    }
    Item->Data = Buffer;
  } else if (Item->Data != Data) {
    // With an unchanged count the held buffer is reused. When Config2StateInit replays an item,
    // Data is that very buffer and there is nothing to copy.
    CopyMem(Item->Data, Data, DataSize);
  }
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
}

// Set handler of the policy. EFI_ABORTED means that nothing changed; Config2SetData turns it into
// success and signals the item, but does not write the store.
EFI_STATUS Config2ApplyPolicy(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize != sizeof(EFI_IP4_CONFIG2_POLICY)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT32 NewPolicy;
  // Copied into a local because the caller's data need not be aligned. As the value is unsigned,
  // one comparison below covers the whole range.
  CopyMem(&NewPolicy, Data, sizeof(NewPolicy));
  if (NewPolicy >= Ip4Config2PolicyMax) {
    return EFI_INVALID_PARAMETER;
  }
  // The replay in Config2StateInit ends here too, since the data it passes is Instance->Policy
  // itself.
  if (NewPolicy == Instance->Policy) {
    return EFI_ABORTED;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // Under DHCP the manual address, gateways and DNS servers no longer apply. They are dropped
    // and their listeners told; the loop relies on the three types being consecutive.
    for (UINTN Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
      IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Type];
      Config2ClearItem(Item);
      Item->Status = EFI_NOT_FOUND;
      Config2SignalItem(Item);
    }
  } else {
    // A running DHCP attempt is ended before the switch, since its completion would otherwise
    // install a lease on an interface that is now under static policy.
    if (Instance->Dhcp4ChildHandle != nullptr) {
      Config2TearDownDhcp4(Instance);
    }
    // Config2TearDownDhcp4 leaves the completion event open, so it is closed here.
    if (Instance->Dhcp4DoneEvent != nullptr) {
      gBS->CloseEvent(Instance->Dhcp4DoneEvent);
      Instance->Dhcp4DoneEvent = nullptr;
    }
  }
  // A switch that fails keeps the old policy, so that setting the new one
  // again is a change and runs the switch once more.
  EFI_STATUS Status = Config2PolicySwitch(Ip4ServiceFromConfig2(Instance), EFI_IP4_CONFIG2_POLICY(NewPolicy));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Instance->Policy = EFI_IP4_CONFIG2_POLICY(NewPolicy);
  return EFI_SUCCESS;
}

// Set handler of the manual address. It takes one or more whole records, keeps them all, but puts
// only the first on the interface.
EFI_STATUS Config2ApplyManualAddress(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeManualAddress];
  // The copy is made before the old data is freed, because during the replay in Config2StateInit
  // Data is the item's own buffer.
  VOID *Copy = AllocateCopyPool(DataSize, Data);
  if (Copy == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Item->Data != nullptr) {
    FreePool(Item->Data);
  }
  Item->Data = Copy;
  Item->DataSize = DataSize;
  // While the item is not ready, Config2SetData refuses another set with EFI_ACCESS_DENIED and
  // Config2GetData returns this status instead of data.
  Item->Status = EFI_NOT_READY;

  // A record is the address followed by the mask, 4 bytes each in network order.
  const UINT8 *First = static_cast<const UINT8 *>(Copy);
  UINT32 StationAddress = Config2ReadAddress(First);
  UINT32 SubnetMask = Config2ReadAddress(First + 4);
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // Asks for a fresh interface and route table instead of a change in place, unless the interface
  // already has this address and mask.
  IpSb->Reconfiguring = TRUE;
  EFI_STATUS Status = Config2RebuildDefaultInterface(IpSb, StationAddress, SubnetMask);
  if (!EFI_ERROR(Status)) {
    Item->Status = EFI_SUCCESS;
  } else {
    FreePool(Item->Data);
    Item->Data = nullptr;
  }
  return EFI_SUCCESS;
}

// Set handler of the gateways: it replaces the default routes of the old list with those of the
// new one, then stores the new list.
EFI_STATUS Config2ApplyGateways(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  const UINT8 *New = static_cast<const UINT8 *>(Data);
  UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  // The list is checked and any memory obtained before a route changes, so a refused or failed set
  // leaves both routes and list as they were.
  if (!Config2IsUnicastList(New, NewCount)) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeGateway];
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = nullptr;
  // A buffer is needed only when the number of addresses changes or nothing is held yet; otherwise
  // Config2StoreList writes over the old list.
  if (NewCount != OldCount || Item->Data == nullptr) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // Without a route table the list is only stored.
  if (IpSb->DefaultRouteTable != nullptr) {
    const UINT8 *Old = static_cast<const UINT8 *>(Item->Data);
    for (UINTN Index = 0; Old != nullptr && Index < OldCount; Index++) {
      // The gateways share the same zero subnet and mask, so the gateway address is what picks out
      // the route to delete. Deleting also purges the cached decisions made with it, and a route
      // that is already gone is no error here.
      Ip4RtDelete(IpSb->DefaultRouteTable, IP4_ALLZERO_ADDRESS, IP4_ALLZERO_ADDRESS, Config2ReadAddress(Old + Index * 4));
    }
    for (UINTN Index = 0; Index < NewCount; Index++) {
      // Each route goes to the front of its list, so after adding A and then B, lookups find B
      // first.
      Ip4RtAdd(IpSb->DefaultRouteTable, IP4_ALLZERO_ADDRESS, IP4_ALLZERO_ADDRESS, Config2ReadAddress(New + Index * 4));
    }
  }
  // The item is updated last, because the loops above still read the old addresses, and in a
  // replay the new ones lie in the same buffer.
  Config2StoreList(Item, Buffer, DataSize, Data);
  return EFI_SUCCESS;
}

// Stores a DNS list for both the set handler and a DHCP lease, so it does not look at the policy.
// EFI_ABORTED means that the same servers were already held.
EFI_STATUS Config2SetDnsList(IP4_CONFIG2_STATE *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeDnsServer];
  const UINT8 *New = static_cast<const UINT8 *>(Data);
  const UINT8 *Old = static_cast<const UINT8 *>(Item->Data);
  UINTN NewCount = DataSize / sizeof(EFI_IPv4_ADDRESS);
  // Without data the count is taken as zero, whatever DataSize says, so the comparison below never
  // reads through a null pointer.
  UINTN OldCount = Old == nullptr ? 0 : Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = nullptr;
  if (NewCount != OldCount) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  // The check comes after the allocation, so a refused list has to give the buffer back.
  if (!Config2IsUnicastList(New, NewCount)) {
    if (Buffer != nullptr) {
      FreePool(Buffer);
    }
    return EFI_INVALID_PARAMETER;
  }
  // Compares the lists as sets. Neither holds duplicates, so equal counts with every new address
  // found mean the same servers: with A, B held, a new list B, A is no change and the held order
  // stays.
  BOOLEAN Changed = FALSE;
  for (UINTN Index = 0; Index < NewCount && !Changed; Index++) {
    BOOLEAN Found = FALSE;
    for (UINTN Held = 0; Held < OldCount && !Found; Held++) {
      Found = CompareMem(New + Index * 4, Old + Held * 4, 4) == 0;
    }
    Changed = !Found;
  }
  // The size matters too: with A, B held, a new list of just A finds every address but is still a
  // change. Equal sizes mean that no buffer was allocated, so none is left to free.
  if (!Changed && Old != nullptr && DataSize == Item->DataSize) {
    Item->Status = EFI_SUCCESS;
    return EFI_ABORTED;
  }
  Config2StoreList(Item, Buffer, DataSize, Data);
  return EFI_SUCCESS;
}

// The policy is checked here and not in Config2SetDnsList, which must also accept the servers of a
// lease while the policy is DHCP.
EFI_STATUS Config2ApplyDnsServers(IP4_CONFIG2_STATE *Instance, UINTN DataSize, VOID *Data) {
  if (Instance->Policy != Ip4Config2PolicyStatic) {
    return EFI_WRITE_PROTECTED;
  }
  return Config2SetDnsList(Instance, DataSize, Data);
}

// Builds the interface information on request, since the address and the routes change without the
// stored item being updated.
EFI_STATUS Config2ReadInterfaceInfo(IP4_CONFIG2_STATE *Instance, UINTN *DataSize, VOID *Data) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  IP4_RT_TABLE *Table = IpSb->DefaultRouteTable;
  UINTN RouteCount = Table == nullptr ? 0 : Table->RouteCount;
  // The routes follow the fixed part in the same buffer at 12 bytes each, so three routes add 36
  // bytes. A caller with too little room gets the needed size back and can call again.
  UINTN Needed = IP4_CONFIG2_INTERFACE_INFO_SIZE + RouteCount * sizeof(EFI_IP4_ROUTE_TABLE);
  if (*DataSize < Needed) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
  // The stored part supplies the name and hardware address; the live address and mask are written
  // over it next.
  CopyMem(Info, &Instance->InterfaceInfo, IP4_CONFIG2_INTERFACE_INFO_SIZE);
  if (IpSb->DefaultInterface != nullptr) {
    Config2WriteAddress(&Info->StationAddress, IpSb->DefaultInterface->Address);
    Config2WriteAddress(&Info->SubnetMask, IpSb->DefaultInterface->SubnetMask);
  }
  if (Table != nullptr) {
    Info->RouteTableSize = UINT32(RouteCount);
    // The pointer leads into the caller's own buffer, right behind the fixed part, so it no longer
    // fits if the caller copies the data elsewhere.
    Info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(static_cast<UINT8 *>(Data) + IP4_CONFIG2_INTERFACE_INFO_SIZE);
    // Longest prefix first, each list in its order; never more entries than
    // the count the size was computed from.
    UINTN Filled = 0;
    for (INTN Prefix = INTN(IP4_ROUTE_PREFIXES) - 1; Prefix >= 0; Prefix--) {
      for (LIST_ENTRY *Entry = Table->RoutesByPrefix[Prefix].ForwardLink;
           Entry != &Table->RoutesByPrefix[Prefix] && Filled < RouteCount; Entry = Entry->ForwardLink) {
        IP4_RT_ENTRY *Route = RecordFromMember(Entry, &IP4_RT_ENTRY::Link);
        EFI_IP4_ROUTE_TABLE *Out = &Info->RouteTable[Filled++];
        // The stored subnet may carry host bits, as the station's own route does, so it is masked
        // for the report.
        Config2WriteAddress(&Out->SubnetAddress, Route->Subnet & Route->Mask);
        Config2WriteAddress(&Out->SubnetMask, Route->Mask);
        Config2WriteAddress(&Out->GatewayAddress, Route->Gateway);
      }
    }
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Protocol members

static EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN DataSize, VOID *Data) {
  if (This == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_STATE *Instance = Config2StateFromProtocol(This);
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // The DHCP notifies run at TPL_CALLBACK as well, so raising to it keeps them from changing the
  // instance in the middle of a set.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[DataType];
  EFI_STATUS Status;
  // A manual address that is still being applied blocks further sets. An item without a set
  // handler, such as the interface information, is read-only.
  if (Item->Status == EFI_NOT_READY) {
    Status = EFI_ACCESS_DENIED;
  } else if (Item->SetHandler == nullptr) {
    Status = EFI_WRITE_PROTECTED;
  } else {
    Status = Item->SetHandler(Instance, DataSize, Data);
    // The value was already in place: listeners are signalled as after a change and the caller
    // sees success, but the variable is not written again.
    if (Status == EFI_ABORTED) {
      Config2SignalItem(Item);
      Status = EFI_SUCCESS;
    } else if (!EFI_ERROR(Status)) {
      Config2SignalItem(Item);
      // The record is named after the MAC string, so without one nothing is stored. The result of
      // the write does not alter the returned status.
      if (IpSb->MacString != nullptr) {
        Config2WriteStore(IpSb->MacString, Instance);
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

static EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                        UINTN *DataSize, VOID *Data) {
  // A null Data is accepted with a size of zero, so that a caller can ask for the size first.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_STATE *Instance = Config2StateFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[DataType];
  // An item that was never set, or is still being applied, answers with its own status.
  EFI_STATUS Status = Item->Status;
  if (!EFI_ERROR(Status)) {
    if (Item->GetHandler != nullptr) {
      Status = Item->GetHandler(Instance, DataSize, Data);
    } else {
      // The real size is reported whether or not the data fits, so the size offered has to be kept
      // aside for the comparison.
      UINTN Given = *DataSize;
      *DataSize = Item->DataSize;
      if (Given < Item->DataSize) {
        Status = EFI_BUFFER_TOO_SMALL;
      } else {
        CopyMem(Data, Item->Data, Item->DataSize);
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

static EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                   EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_UNSUPPORTED;
  }
  IP4_CONFIG2_STATE *Instance = Config2StateFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  NET_TOKEN_MAP *Map = &Instance->DataItem[DataType].NotifyMap;
  EFI_STATUS Status;
  // An event can be registered once per item; the same event may still watch several items.
  if (NetTokenMapFind(Map, Event) != nullptr) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Status = NetTokenMapAppend(Map, Event, nullptr);
    if (EFI_ERROR(Status)) {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

static EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_STATE *Instance = Config2StateFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  NET_TOKEN_MAP *Map = &Instance->DataItem[DataType].NotifyMap;
  NET_TOKEN_MAP_ITEM *Entry = NetTokenMapFind(Map, Event);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Entry != nullptr) {
    // This only ends the registration: the event belongs to the caller and is not closed here.
    NetTokenMapRemove(Map, Entry, nullptr);
    Status = EFI_SUCCESS;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// ---------------------------------------------------------------------------
// Initialisation and clean-up

// Places the instance in the driver's list at the smallest free index.
static VOID Config2TakeIndex(IP4_CONFIG2_STATE *Instance) {
  // Counts up along the sorted list until an index is skipped. With 0, 1 and 3 in use, Index
  // reaches 2, is below 3 and stops there, and the instance goes in ahead of 3. Without a gap
  // Entry ends on the list head, so the instance is appended.
  UINT16 Index = 0;
  LIST_ENTRY *Entry = mConfig2InstanceList.ForwardLink;
  for (; Entry != &mConfig2InstanceList; Entry = Entry->ForwardLink) {
    IP4_CONFIG2_STATE *Other = RecordFromMember(Entry, &IP4_CONFIG2_STATE::InstanceLink);
    if (Index < Other->InterfaceIndex) {
      break;
    }
    Index++;
  }
  Instance->InterfaceIndex = Index;
  NetListInsertAhead(Entry, &Instance->InstanceLink);
}

// Sets up the items with their defaults, loads the stored record over them, applies what was
// loaded to the interface, and then fills in the protocol members. After a failure
// Config2StateClean undoes the work.
EFI_STATUS Config2StateInit(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  Instance->Signature = IP4_CONFIG2_STATE_SIGNATURE;
  Config2TakeIndex(Instance);
  for (IP4_CONFIG2_ITEM &Item : Instance->DataItem) {
    NetTokenMapInit(&Item.NotifyMap);
  }

  IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Ip4Config2DataTypeInterfaceInfo];
  // The item has a get handler because its content is computed on request, and no set handler,
  // which makes Config2SetData refuse it.
  Item->GetHandler = Config2ReadInterfaceInfo;
  Item->Data = &Instance->InterfaceInfo;
  Item->DataSize = IP4_CONFIG2_INTERFACE_INFO_SIZE;
  // Fixed size marks data that lives inside the instance and must not be freed; volatile keeps the
  // item out of the stored record.
  Item->Attributes = ITEM_FIXED_SIZE | ITEM_VOLATILE;
  Item->Status = EFI_SUCCESS;
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = &Instance->InterfaceInfo;
  Info->Name[0] = u'e';
  Info->Name[1] = u't';
  Info->Name[2] = u'h';
  // The digit comes from the interface index, so index 0 is named eth0.
  Info->Name[3] = CHAR16(u'0' + Instance->InterfaceIndex);
  Info->Name[4] = 0;
  Info->IfType = IpSb->SnpMode.IfType;
  Info->HwAddressSize = IpSb->SnpMode.HwAddressSize;
  // The length comes from the network driver's mode data, so it is limited to the size of the
  // field.
  CopyMem(&Info->HwAddress, &IpSb->SnpMode.CurrentAddress, Min<UINTN>(Info->HwAddressSize, sizeof(EFI_MAC_ADDRESS)));

  Item = &Instance->DataItem[Ip4Config2DataTypePolicy];
  Item->SetHandler = Config2ApplyPolicy;
  // The item's data is the instance's own policy field, so Config2ReadStore changes the policy
  // itself when it loads the item.
  Item->Data = &Instance->Policy;
  Item->DataSize = sizeof(Instance->Policy);
  Item->Attributes = ITEM_FIXED_SIZE;
  Item->Status = EFI_SUCCESS;
  // DHCP is the default that holds when no usable record is stored.
  Instance->Policy = Ip4Config2PolicyDhcp;

  Instance->DataItem[Ip4Config2DataTypeManualAddress].SetHandler = Config2ApplyManualAddress;
  Instance->DataItem[Ip4Config2DataTypeGateway].SetHandler = Config2ApplyGateways;
  Instance->DataItem[Ip4Config2DataTypeDnsServer].SetHandler = Config2ApplyDnsServers;
  for (UINTN Type = Ip4Config2DataTypeManualAddress; Type <= Ip4Config2DataTypeDnsServer; Type++) {
    Instance->DataItem[Type].Status = EFI_NOT_FOUND;
  }

  // Set before the steps that can fail, because Config2StateClean does nothing without it and the
  // instance is already on the driver's list.
  Instance->Initialized = TRUE;
  EFI_STATUS Status = Config2ReadStore(IpSb->MacString, Instance);
  // No record was found, or a damaged one was deleted, so one is written from the defaults. An
  // error from either call ends the set-up.
  if (Status == EFI_NOT_FOUND) {
    Status = Config2WriteStore(IpSb->MacString, Instance);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Replay the stored items onto the interface. Each handler is given the
  // item's own buffer and copies from it before letting the old one go.
  for (UINTN Type = Ip4Config2DataTypePolicy; Type <= Ip4Config2DataTypeDnsServer; Type++) {
    Item = &Instance->DataItem[Type];
    // The policy comes first and the address before the gateways, because applying an address can
    // put an empty route table in place, which would lose gateway routes added earlier.
    if (Item->Data != nullptr && Item->SetHandler != nullptr) {
      // Called directly rather than through Config2SetData, so nothing is signalled or written
      // back. Results are ignored: under DHCP policy, for example, the address handlers refuse
      // stored static items.
      Item->SetHandler(Instance, Item->DataSize, Item->Data);
    }
  }

  Instance->Config2Protocol.SetData = Config2SetData;
  Instance->Config2Protocol.GetData = Config2GetData;
  Instance->Config2Protocol.RegisterDataNotify = Config2RegisterDataNotify;
  Instance->Config2Protocol.UnregisterDataNotify = Config2UnregisterDataNotify;

  // The setup form is an extra: firmware whose HII database takes no form
  // packages (some implement strings only), or a form that cannot be
  // registered for any other reason, leaves the driver working without it.
  // FormLoad leaves nothing behind when it fails.
  FormLoad(Instance);
  return EFI_SUCCESS;
}

// Can be called after a set-up that failed half way, and a second call does nothing. DHCP is ended
// first, since its completion would still store into the items released further down.
VOID Config2StateClean(IP4_CONFIG2_STATE *Instance) {
  if (!Instance->Initialized) {
    return;
  }
  if (Instance->Dhcp4ChildHandle != nullptr) {
    Config2TearDownDhcp4(Instance);
  }
  if (Instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4DoneEvent);
    Instance->Dhcp4DoneEvent = nullptr;
  }
  // The protocol notify holds the instance as its context: it goes too.
  if (Instance->Dhcp4ServiceNotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4ServiceNotifyEvent);
    Instance->Dhcp4ServiceNotifyEvent = nullptr;
  }
  for (IP4_CONFIG2_ITEM &Item : Instance->DataItem) {
    // The interface information and the policy point into the instance itself, so only the
    // pool-held items are freed.
    if ((Item.Attributes & ITEM_FIXED_SIZE) == 0) {
      Config2ClearItem(&Item);
    }
    NetTokenMapRelease(&Item.NotifyMap);
  }
  FormUnload(Instance);
  RemoveEntryList(&Instance->InstanceLink);
  Instance->Initialized = FALSE;
}

// ---------------------------------------------------------------------------
// DHCP-driven configuration

// DHCP option codes used here.
static constexpr UINT8 DHCP4_TAG_DNS_SERVER = 6;
static constexpr UINT8 DHCP4_TAG_PARA_LIST = 55;

// Parameter Request List: subnet mask, router, domain name servers.
static const UINT8 mConfig2ParaRequest[] = {DHCP4_TAG_PARA_LIST, 3, 1, 3, DHCP4_TAG_DNS_SERVER};

// Arranges for DHCP to start once a DHCPv4 service binding appears, by way of
// Config2OnDhcp4ServiceInstalled.
static EFI_STATUS Config2WatchDhcp4Service(IP4_CONFIG2_STATE *Instance) {
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Config2OnDhcp4ServiceInstalled, Instance,
                                       &Instance->Dhcp4ServiceNotifyEvent);
  if (EFI_ERROR(Status)) {
    // A non-null event means that a watch is in place, so it has to be null after a failure or
    // Config2BeginDhcp would not set one up again.
    Instance->Dhcp4ServiceNotifyEvent = nullptr;
    return Status;
  }
  Status = gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4ServiceNotifyEvent,
                                       &Instance->Dhcp4ServiceRegistration);
  if (EFI_ERROR(Status)) {
    // Without the registration the event would never be signalled for an installation, so it is
    // closed again.
    gBS->CloseEvent(Instance->Dhcp4ServiceNotifyEvent);
    Instance->Dhcp4ServiceNotifyEvent = nullptr;
    return Status;
  }
  // Once at once, for a service installed already.
  gBS->SignalEvent(Instance->Dhcp4ServiceNotifyEvent);
  return EFI_SUCCESS;
}

// Gives up an attempt that could not be started: the child, its event and
// the open go, so that the next attempt starts from nothing, and the
// failure is counted and returned.
static EFI_STATUS Config2AbandonDhcp4(IP4_CONFIG2_STATE *Instance, EFI_STATUS Status) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // The child is stopped and closed before its completion event goes, since the running process
  // still refers to that event.
  Config2TearDownDhcp4(Instance);
  if (Instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4DoneEvent);
    Instance->Dhcp4DoneEvent = nullptr;
  }
  IpSb->Stats.ConfigFailures++;
  // The status is passed through unchanged, so a caller can report the failure and clean up in one
  // return statement.
  return Status;
}

// Starts one DHCP attempt. Every failure after the child exists releases
// it again (Config2AbandonDhcp4), so that a service whose start failed is
// never left looking busy: the next call, policy change or media event
// starts over.
EFI_STATUS Config2BeginDhcp(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // An attempt is running or the service already has its address, so the call succeeds without
  // doing anything.
  if (IpSb->State > IP4_SERVICE_UNCONFIGURED || Instance->Dhcp4ChildHandle != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = NetServiceChildCreate(IpSb->ControllerHandle, IpSb->ImageHandle,
                                            &gEfiDhcp4ServiceBindingProtocolGuid, &Instance->Dhcp4ChildHandle);
  // No DHCPv4 service is installed yet. The watch is set up once; when its notify comes back here
  // and the service is still absent, the existing event is kept.
  if (Status == EFI_UNSUPPORTED && Instance->Dhcp4ServiceNotifyEvent == nullptr) {
    Config2WatchDhcp4Service(Instance);
  }
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4ChildHandle = nullptr;
    // A missing service only means waiting, so it is not counted as a configuration failure.
    if (Status != EFI_UNSUPPORTED) {
      IpSb->Stats.ConfigFailures++;
    }
    return Status;
  }
  // The service exists now, so the watch has done its work. This call may itself be running from
  // that event's notify.
  if (Instance->Dhcp4ServiceNotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4ServiceNotifyEvent);
    Instance->Dhcp4ServiceNotifyEvent = nullptr;
  }

  VOID *Interface = nullptr;
  Status = gBS->OpenProtocol(Instance->Dhcp4ChildHandle, &gEfiDhcp4ProtocolGuid, &Interface, IpSb->ImageHandle,
                             IpSb->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // Never use the child unopened: it goes at once.
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                           Instance->Dhcp4ChildHandle);
    Instance->Dhcp4ChildHandle = nullptr;
    IpSb->Stats.ConfigFailures++;
    return Status;
  }
  Instance->Dhcp4 = static_cast<EFI_DHCP4_PROTOCOL *>(Interface);
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;

  EFI_DHCP4_MODE_DATA ModeData;
  ZeroMem(&ModeData, sizeof(ModeData));
  Status = Dhcp4->GetModeData(Dhcp4, &ModeData);
  if (EFI_ERROR(Status)) {
    return Config2AbandonDhcp4(Instance, Status);
  }
  // The DHCP service already holds a lease, so there is nothing to start: the completion handler
  // applies it directly and releases the child.
  if (ModeData.State == Dhcp4Bound) {
    Config2OnDhcp4Done(nullptr, Instance);
    return EFI_SUCCESS;
  }

  // The option list takes pointers to data that is not const, so the request is copied out of the
  // constant array.
  UINT8 OptionBuffer[sizeof(mConfig2ParaRequest)];
  CopyMem(OptionBuffer, mConfig2ParaRequest, sizeof(OptionBuffer));
  EFI_DHCP4_PACKET_OPTION *OptionList[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(OptionBuffer)};
  // Starts from the configuration the child reports and replaces only its option list.
  EFI_DHCP4_CONFIG_DATA ConfigData = ModeData.ConfigData;
  ConfigData.OptionCount = 1;
  ConfigData.OptionList = OptionList;
  Status = Dhcp4->Configure(Dhcp4, &ConfigData);
  if (EFI_ERROR(Status)) {
    return Config2AbandonDhcp4(Instance, Status);
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Config2OnDhcp4Done, Instance, &Instance->Dhcp4DoneEvent);
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4DoneEvent = nullptr;
    return Config2AbandonDhcp4(Instance, Status);
  }
  // With a completion event given, Start returns without waiting, and Config2OnDhcp4Done carries
  // on when the process ends.
  Status = Dhcp4->Start(Dhcp4, Instance->Dhcp4DoneEvent);
  if (EFI_ERROR(Status)) {
    return Config2AbandonDhcp4(Instance, Status);
  }
  // Marks the attempt as running, so that a further Config2BeginDhcp returns early and a failed
  // end knows to step the state back.
  IpSb->State = IP4_SERVICE_CONFIGURING;
  DpcDispatch();
  return EFI_SUCCESS;
}

// Takes the DNS servers of the reply's first domain-name-server option.
static VOID Config2TakeDnsOption(IP4_CONFIG2_STATE *Instance, EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_PACKET *Reply) {
  if (Reply == nullptr) {
    return;
  }
  UINT32 OptionCount = 0;
  // The first call passes no list and so only learns the number of options, for which
  // EFI_BUFFER_TOO_SMALL is the expected answer. Success here would mean that there are none.
  if (Dhcp4->Parse(Dhcp4, Reply, &OptionCount, nullptr) != EFI_BUFFER_TOO_SMALL || OptionCount == 0) {
    return;
  }
  EFI_DHCP4_PACKET_OPTION **Options =
      static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool(UINTN(OptionCount) * sizeof(EFI_DHCP4_PACKET_OPTION *)));
  if (Options == nullptr) {
    return;
  }
  // Parse may change the count it is given, so OptionCount keeps the size of the array and the
  // loop is held to both.
  UINT32 Parsed = OptionCount;
  if (!EFI_ERROR(Dhcp4->Parse(Dhcp4, Reply, &Parsed, Options))) {
    for (UINT32 Index = 0; Index < Parsed && Index < OptionCount; Index++) {
      EFI_DHCP4_PACKET_OPTION *Option = Options[Index];
      if (Option == nullptr || Option->OpCode != DHCP4_TAG_DNS_SERVER) {
        continue;
      }
      // The option must hold whole 4-byte addresses: a length of 8 is two servers, while 6 is
      // ignored.
      if (Option->Length != 0 && Option->Length % sizeof(EFI_IPv4_ADDRESS) == 0) {
        // The result is ignored, so a list with a duplicate or non-unicast server is dropped while
        // the leased address stays in use.
        Config2SetDnsList(Instance, Option->Length, Option->Data);
      }
      // Stops at the first such option, even when its length was not acceptable.
      break;
    }
  }
  FreePool(Options);
}

// Whether a leased address can be this station's: a class A, B or C
// address that is not 0.0.0.0, not loopback (RFC 1122, 3.2.1.3) and, in a
// subnet of more than two addresses, neither its network nor its broadcast
// address; with a contiguous mask. A server's reply is outside input.
static BOOLEAN Config2LeaseUsable(UINT32 Address, UINT32 SubnetMask) {
  INTN Prefix = NetMaskLength(SubnetMask);
  // Both ends of the range are tested, so a mask for which NetMaskLength gives no valid length is
  // refused.
  if (Prefix < 0 || Prefix > 32 || Address == IP4_ALLZERO_ADDRESS || (Address >> 24) == 127 ||
      NetAddressClass(Address) > IP4_ADDR_CLASSC) {
    return FALSE;
  }
  UINT32 Host = Address & ~SubnetMask;
  return Prefix >= 31 || (Host != 0 && Host != ~SubnetMask);
}

// The end of an attempt. Without a bound lease applied, the service goes
// back to UNCONFIGURED, so that the next policy change or media event
// starts a new attempt, and the failure is counted.
VOID EFIAPI Config2OnDhcp4Done(EFI_EVENT Event, VOID *Context) {
  IP4_CONFIG2_STATE *Instance = static_cast<IP4_CONFIG2_STATE *>(Context);
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  // Stays FALSE on every path except a bound, usable lease that was installed, so the failure
  // handling below covers all the others.
  BOOLEAN Applied = FALSE;
  // The protocol pointer is null once the child has been released or torn down.
  if (Dhcp4 != nullptr) {
    EFI_DHCP4_MODE_DATA ModeData;
    ZeroMem(&ModeData, sizeof(ModeData));
    EFI_STATUS Status = Dhcp4->GetModeData(Dhcp4, &ModeData);
    if (!EFI_ERROR(Status) && ModeData.State == Dhcp4Bound &&
        !Config2LeaseUsable(Config2ReadAddress(&ModeData.ClientAddress), Config2ReadAddress(&ModeData.SubnetMask))) {
      DEBUG((DEBUG_WARN, "Ip4Config2: the leased address cannot be a station address; lease not used\n"));
    } else if (!EFI_ERROR(Status) && ModeData.State == Dhcp4Bound) {
      Status = Config2InstallDefaultAddress(Instance, Config2ReadAddress(&ModeData.ClientAddress),
                                            Config2ReadAddress(&ModeData.SubnetMask),
                                            Config2ReadAddress(&ModeData.RouterAddress));
      if (!EFI_ERROR(Status)) {
        // The DNS servers are read before the release below, since parsing the reply still needs
        // the child's protocol.
        Config2TakeDnsOption(Instance, Dhcp4, ModeData.ReplyPacket);
        Applied = TRUE;
      }
    }
  }
  // The child is only needed to obtain the lease, so it goes whatever the outcome, and a later
  // attempt can create a new one.
  Config2ReleaseDhcp4(Instance);
  if (!Applied) {
    // Only a running attempt is stepped back. A call made directly from Config2BeginDhcp finds the
    // service still UNCONFIGURED.
    if (IpSb->State == IP4_SERVICE_CONFIGURING) {
      IpSb->State = IP4_SERVICE_UNCONFIGURED;
    }
    IpSb->Stats.ConfigFailures++;
  }
  DpcDispatch();
}

VOID EFIAPI Config2OnDhcp4ServiceInstalled(EFI_EVENT Event, VOID *Context) {
  IP4_CONFIG2_STATE *Instance = static_cast<IP4_CONFIG2_STATE *>(Context);
  // The watch can fire when there is nothing to do: a child may exist already, or the policy may
  // have become static. During a switch made through Config2SetData the notify is held back by the
  // raised TPL, so it sees the policy that came out of the switch.
  if (Instance->Dhcp4ChildHandle != nullptr || Instance->Policy != Ip4Config2PolicyDhcp) {
    return;
  }
  Config2BeginDhcp(Instance);
}

// Ends an attempt that has run its course: it stops the process, closes the protocol, then
// destroys the child and closes the event. Each step tests and clears its own pointer, so a
// repeated call does nothing.
VOID Config2ReleaseDhcp4(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    // The open made in Config2BeginDhcp is undone with the same agent and controller before the
    // child is destroyed.
    gBS->CloseProtocol(Instance->Dhcp4ChildHandle, &gEfiDhcp4ProtocolGuid, IpSb->ImageHandle, IpSb->ControllerHandle);
    Instance->Dhcp4 = nullptr;
  }
  if (Instance->Dhcp4ChildHandle != nullptr) {
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                           Instance->Dhcp4ChildHandle);
    Instance->Dhcp4ChildHandle = nullptr;
  }
  if (Instance->Dhcp4DoneEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4DoneEvent);
    Instance->Dhcp4DoneEvent = nullptr;
  }
}

// Breaks off DHCP from outside. Unlike Config2ReleaseDhcp4 it also resets the child's
// configuration, reports a status and leaves Dhcp4DoneEvent for the caller to close.
EFI_STATUS Config2TearDownDhcp4(IP4_CONFIG2_STATE *Instance) {
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromConfig2(Instance);
  // Stopping the process signals its completion event: its notify must not
  // run (and release the child) before the child is reset and closed here.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EFI_SUCCESS;
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    // A null configuration resets the DHCP instance, so that it no longer controls the service's
    // state.
    Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
    Instance->Dhcp4 = nullptr;
    Status = gBS->CloseProtocol(Instance->Dhcp4ChildHandle, &gEfiDhcp4ProtocolGuid, IpSb->ImageHandle,
                                IpSb->ControllerHandle);
  }
  // The child is destroyed only if the protocol was closed; otherwise its handle is kept.
  if (!EFI_ERROR(Status) && Instance->Dhcp4ChildHandle != nullptr) {
    Status = NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                                    Instance->Dhcp4ChildHandle);
    Instance->Dhcp4ChildHandle = nullptr;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// ---------------------------------------------------------------------------
// Stored record

static BOOLEAN Config2ItemStored(const IP4_CONFIG2_ITEM *Item) {
  // Both passes of Config2WriteStore use this test, so the size they compute matches what they
  // write. Volatile, unset and empty items are left out.
  return (Item->Attributes & ITEM_VOLATILE) == 0 && !EFI_ERROR(Item->Status) && Item->Data != nullptr;
}

EFI_STATUS Config2ReadStore(const CHAR16 *VarName, IP4_CONFIG2_STATE *Instance) {
  UINTN Size = 0;
  // Called with no room just to learn the size, so EFI_BUFFER_TOO_SMALL is the good case. Another
  // status, such as EFI_NOT_FOUND for a missing variable, goes straight to the caller.
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(VarName), &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  UINT8 *Record = static_cast<UINT8 *>(AllocatePool(Size));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Kept apart from Size, so that a record whose size changed between the two reads is noticed.
  UINTN ReadSize = Size;
  Status = gRT->GetVariable(const_cast<CHAR16 *>(VarName), &gEfiIp4Config2ProtocolGuid, nullptr, &ReadSize, Record);
  // A record must hold its header and is judged by the size it was read
  // with; its sum over the whole of it must come to all ones.
  if (EFI_ERROR(Status) || ReadSize != Size || Size < sizeof(IP4_CONFIG2_STORE) || Size > 0xFFFFFFFFu ||
      NetChecksumBlock(Record, UINT32(Size)) != 0xFFFF) {
    // A record that fails the checks is deleted, as writing a variable with size zero does.
    // Reporting it as not found makes Config2StateInit write a new one.
    FreePool(Record);
    gRT->SetVariable(const_cast<CHAR16 *>(VarName), &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0,
                     nullptr);
    return EFI_NOT_FOUND;
  }
  IP4_CONFIG2_STORE Header;
  CopyMem(&Header, Record, sizeof(Header));
  // Entries that do not fit in the record are not read.
  UINTN EntryCount = Min<UINTN>(Header.EntryCount, (Size - sizeof(IP4_CONFIG2_STORE)) / sizeof(IP4_CONFIG2_STORE_ENTRY));
  for (UINTN Index = 0; Index < EntryCount; Index++) {
    IP4_CONFIG2_STORE_ENTRY Entry;
    CopyMem(&Entry, Record + sizeof(IP4_CONFIG2_STORE) + Index * sizeof(Entry), sizeof(Entry));
    // The interface information is never loaded, and types this driver does not know are passed
    // over.
    if (Entry.DataType < Ip4Config2DataTypePolicy || Entry.DataType >= Ip4Config2DataTypeMaximum) {
      continue;
    }
    // The offset is tested first so that the subtraction cannot wrap. In a record of 100 bytes,
    // offset 90 leaves room for 10, so an entry of 20 bytes is skipped.
    if (Entry.Offset > Size || Entry.DataSize > Size - Entry.Offset) {
      continue;
    }
    IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Entry.DataType];
    if ((Item->Attributes & ITEM_FIXED_SIZE) != 0) {
      // The target is a field inside the instance, so the copy must have exactly its size.
      if (Entry.DataSize != Item->DataSize) {
        continue;
      }
    } else {
      // Only whole address records: what the set handlers would take.
      UINTN Unit = Entry.DataType == Ip4Config2DataTypeManualAddress ? sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS)
                                                                     : sizeof(EFI_IPv4_ADDRESS);
      if (Entry.DataSize == 0 || Entry.DataSize % Unit != 0) {
        continue;
      }
      VOID *Data = AllocatePool(Entry.DataSize);
      if (Data == nullptr) {
        continue;
      }
      // If a type appears twice, the later entry replaces the earlier one, whose buffer is freed
      // here.
      if (Item->Data != nullptr) {
        FreePool(Item->Data);
      }
      Item->Data = Data;
    }
    CopyMem(Item->Data, Record + Entry.Offset, Entry.DataSize);
    Item->DataSize = Entry.DataSize;
    Item->Status = EFI_SUCCESS;
  }
  FreePool(Record);
  return EFI_SUCCESS;
}

EFI_STATUS Config2WriteStore(const CHAR16 *VarName, IP4_CONFIG2_STATE *Instance) {
  // The size is worked out first: the header, plus an entry and the data for each item worth
  // storing.
  UINTN Length = sizeof(IP4_CONFIG2_STORE);
  for (const IP4_CONFIG2_ITEM &Item : Instance->DataItem) {
    if (Config2ItemStored(&Item)) {
      Length += sizeof(IP4_CONFIG2_STORE_ENTRY) + Item.DataSize;
    }
  }
  // Offsets are 16-bit: a record that cannot describe itself is not written.
  if (Length > 0xFFFF) {
    return EFI_BAD_BUFFER_SIZE;
  }
  UINT8 *Record = static_cast<UINT8 *>(AllocateZeroPool(Length));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 EntryCount = 0;
  // Entries grow from the front and data from the back, and the two meet exactly. If the 4-byte
  // policy and one 8-byte address record are stored, the policy lands at Length - 4 and the
  // address at Length - 12.
  UINTN Cursor = Length;
  for (UINTN Type = 0; Type < IP4_CONFIG2_ITEM_COUNT; Type++) {
    const IP4_CONFIG2_ITEM *Item = &Instance->DataItem[Type];
    if (!Config2ItemStored(Item)) {
      continue;
    }
    Cursor -= Item->DataSize;
    CopyMem(Record + Cursor, Item->Data, Item->DataSize);
    IP4_CONFIG2_STORE_ENTRY Entry = {UINT16(Cursor), 0, UINT32(Item->DataSize), UINT32(Type)};
    CopyMem(Record + sizeof(IP4_CONFIG2_STORE) + EntryCount * sizeof(Entry), &Entry, sizeof(Entry));
    EntryCount++;
  }
  IP4_CONFIG2_STORE Header = {0, EntryCount};
  // The header goes in with a zero checksum first, because the sum has to cover the entry count as
  // well.
  CopyMem(Record, &Header, sizeof(Header));
  // Storing the complement makes the sum over the finished record all ones, which Config2ReadStore
  // checks: a sum of 0x1234 stores 0xEDCB, and together they give 0xFFFF.
  Header.Checksum = UINT16(~NetChecksumBlock(Record, UINT32(Length)));
  CopyMem(Record, &Header, sizeof(Header));
  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(VarName), &gEfiIp4Config2ProtocolGuid,
                                       IP4_CONFIG2_VARIABLE_ATTRIBUTES, Length, Record);
  FreePool(Record);
  return Status;
}

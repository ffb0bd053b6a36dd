// The EFI_IP4_PROTOCOL members of a child and the instance logic behind
// them: configuration onto a link interface, mode data, transmit with its
// token checks and time-out, delivery of received datagrams to receive
// tokens, cancel, poll, multicast groups and routes.
#include "lib/base/Alloc.h"
#include "network/lib/NetFreeList.h"
#include "lib/base/Globals.h"
#include "lib/base/Math.h"
#include "lib/base/Memory.h"
#include "network/ipv4/Ip4Driver.h"
#include "network/ipv4/Ip4Impl.h"

// ---------------------------------------------------------------------------
// Address helpers: the UEFI structures carry addresses in network order.

// A group address as the instance's array holds it (the bytes in network
// order, read as one word).
static UINT32 Ip4GroupWord(const EFI_IPv4_ADDRESS *Address) { return ReadUnaligned32(Address->Addr); }

// The ICMP types and codes the instance may see, as the mode data lists them.
static EFI_IP4_ICMP_TYPE mIp4SupportedIcmp[] = {
    {0, 0},  {3, 0},  {3, 1},  {3, 2},  {3, 3}, {3, 4}, {3, 5}, {3, 6},  {3, 7},  {3, 8},  {3, 9},  {3, 10},
    {3, 11}, {3, 12}, {4, 0},  {5, 0},  {5, 1}, {5, 2}, {5, 3}, {8, 0},  {11, 0}, {11, 1}, {12, 0},
};
// Adding or removing an entry means changing this number too. Ip4GetModeData reports the same
// ArrayCount to callers as IcmpTypeCount.
static_assert(ArrayCount(mIp4SupportedIcmp) == 23);

// A default-address instance cannot work until the service has its address.
static BOOLEAN Ip4WaitsForAddress(const IP4_INSTANCE *IpInstance) {
  // An instance without an interface counts as not waiting, so this test alone does not prove the
  // instance usable. Ip4CheckUsable and Ip4Transmit check State first and only then ask this.
  return IpInstance->ConfigData.UseDefaultAddress && IpInstance->Interface != nullptr &&
         !IpInstance->Interface->Configured;
}

// ---------------------------------------------------------------------------
// Pending transmits: cancelled one at a time, the map searched again from
// its head each time, because completing one transmit signals the caller
// and dispatches deferred calls that may complete (and remove) others.

static constexpr INTN IP4_TX_EXPIRED = -1;

using IP4_TX_SELECT = BOOLEAN (*)(IP4_TX_WRAP *Wrap, VOID *Context);

// Returns the first pending transmit that Select accepts and that the current pass has not tried
// yet, or null when none is left. It holds no position between calls, so the map may change freely
// from one call to the next.
static IP4_TX_WRAP *Ip4NextToCancel(NET_TOKEN_MAP *Map, IP4_TX_SELECT Select, VOID *Context) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Map->Used) {
    NET_TOKEN_MAP_ITEM *Item = RecordFromMember(Entry, &NET_TOKEN_MAP_ITEM::Link);
    IP4_TX_WRAP *Wrap = static_cast<IP4_TX_WRAP *>(Item->Value);
    if (!Wrap->Cancelling && Select(Wrap, Context)) {
      return Wrap;
    }
  }
  return nullptr;
}

// Cancels the transmits Select picks in two passes. The first marks each one and asks the link
// layer to drop its frames. The second clears the marks on whatever is still in the map, so that a
// later cancel can try those again.
static VOID Ip4CancelTransmits(IP4_INSTANCE *IpInstance, IP4_TX_SELECT Select, VOID *Context) {
  NET_TOKEN_MAP *Map = &IpInstance->TransmitTokens;
  IP4_TX_WRAP *Wrap;
  while ((Wrap = Ip4NextToCancel(Map, Select, Context)) != nullptr) {
    // The mark must be set before the cancel. A transmit the link cannot give back stays in the
    // map, and without the mark Ip4NextToCancel would return it again and this loop would not end.
    Wrap->Cancelling = TRUE;
    Ip4CancelDatagram(IpInstance->Interface, Wrap->Packet, EFI_ABORTED);
  }
  // What the link could not give back stays pending; an expired one is
  // tried again at the next tick.
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Map->Used) {
    Wrap = static_cast<IP4_TX_WRAP *>(RecordFromMember(Entry, &NET_TOKEN_MAP_ITEM::Link)->Value);
    Wrap->Cancelling = FALSE;
    // A life of 1 makes the next Ip4TransmitAge count it down to 0 and mark it expired once more.
    // Left at IP4_TX_EXPIRED it would fail the Life > 0 test there and not be aged again.
    if (Wrap->Life == IP4_TX_EXPIRED) {
      Wrap->Life = 1;
    }
  }
}

static BOOLEAN Ip4SelectAll(IP4_TX_WRAP *Wrap, VOID *Context) { return TRUE; }
static BOOLEAN Ip4SelectToken(IP4_TX_WRAP *Wrap, VOID *Context) { return Wrap->Token == Context; }
// Expiry has its own value, -1, because a life of 0 already means that the transmit has no
// time-out.
static BOOLEAN Ip4SelectExpired(IP4_TX_WRAP *Wrap, VOID *Context) { return Wrap->Life == IP4_TX_EXPIRED; }

// Map callback that ages one pending transmit by one tick. Expired items are only marked here; the
// call for the last item in the map then cancels all marked ones together.
EFI_STATUS EFIAPI Ip4TransmitAge(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  IP4_TX_WRAP *Wrap = static_cast<IP4_TX_WRAP *>(Item->Value);
  // A TransmitTimeout of 1500000 microseconds was rounded up to a life of 2, so the first tick
  // leaves 1 and the second reaches 0 and marks the item expired. A timeout of 0 gives a life of
  // 0, which this test skips, so such a transmit waits without limit.
  if (Wrap->Life > 0 && --Wrap->Life == 0) {
    Wrap->Life = IP4_TX_EXPIRED;
  }
  // The walk calls this for every item in turn; the expired ones are
  // cancelled once the last has been aged, when removing items can no
  // longer disturb the walk.
  if (Item->Link.ForwardLink == &Map->Used) {
    IP4_INSTANCE *IpInstance = Wrap->Instance;
    Ip4CancelTransmits(IpInstance, Ip4SelectExpired, nullptr);
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Instance set-up and clean-up

VOID Ip4InstanceInit(IP4_SERVICE_RECORD *IpSb, IP4_INSTANCE *IpInstance) {
  // Clearing comes first because it also sets the pointers that later code tests for null, such as
  // Interface, RouteTable, Groups and ModeRoutes, as well as GroupCount.
  ZeroMem(IpInstance, sizeof(*IpInstance));
  IpInstance->Signature = IP4_PROTOCOL_SIGNATURE;
  CopyMem(&IpInstance->Ip4Protocol, &mIp4ProtocolTemplate, sizeof(IpInstance->Ip4Protocol));
  IpInstance->State = IP4_INSTANCE_UNCONFIGURED;
  IpInstance->Service = IpSb;
  InitializeListHead(&IpInstance->ChildLink);
  NetTokenMapInit(&IpInstance->ReceiveTokens);
  NetTokenMapInit(&IpInstance->TransmitTokens);
  InitializeListHead(&IpInstance->ReceivedList);
  InitializeListHead(&IpInstance->DeliveredList);
  InitializeListHead(&IpInstance->InterfaceLink);
  // The lock is at TPL_NOTIFY because Ip4RecycleReceived, which unlinks from DeliveredList, is the
  // notify function of events created at that level. A lock at TPL_CALLBACK would let it interrupt
  // a list change.
  EfiInitializeLock(&IpInstance->DeliveredLock, TPL_NOTIFY);
}

static VOID Ip4ReleaseRouteTable(IP4_INSTANCE *IpInstance) {
  IP4_RT_TABLE *Table = IpInstance->RouteTable;
  if (Table == nullptr) {
    return;
  }
  // The parent is the service's default route table, whose count Ip4InstanceApplyConfig raised for
  // this instance. That reference is given back separately, before the instance's own table goes.
  if (Table->Parent != nullptr) {
    Ip4RtTableRelease(Table->Parent);
    Table->Parent = nullptr;
  }
  Ip4RtTableRelease(Table);
  IpInstance->RouteTable = nullptr;
}

// Undoes a configuration in dependency order: pending tokens, groups, interface, routes, then the
// arrays and maps. It gives up with EFI_DEVICE_ERROR before touching the interface if a token
// stays pending or a group cannot be left. On an unconfigured instance the steps find nothing to
// do.
EFI_STATUS Ip4InstanceClean(IP4_INSTANCE *IpInstance) {
  // Must come first: cancelling a transmit works through IpInstance->Interface, which is released
  // and set to null further down.
  if (EFI_ERROR(Ip4InstanceCancel(IpInstance, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  if (EFI_ERROR(Ip4InstanceGroups(IpInstance, FALSE, nullptr))) {
    return EFI_DEVICE_ERROR;
  }
  IP4_LINK_INTERFACE *IpIf = IpInstance->Interface;
  if (IpIf != nullptr) {
    RemoveEntryList(&IpInstance->InterfaceLink);
    InitializeListHead(&IpInstance->InterfaceLink);
    // Closes the child's open of the ARP protocol made in Ip4InstanceApplyConfig. It has to
    // precede Ip4InterfaceRelease, since ArpHandle is read from the interface and this instance
    // may be its last user.
    if (IpIf->Arp != nullptr) {
      gBS->CloseProtocol(IpIf->ArpHandle, &gEfiArpProtocolGuid, Ip4DriverBindingRecord.DriverBindingHandle,
                         IpInstance->ChildHandle);
    }
    Ip4InterfaceRelease(IpIf, IpInstance);
    IpInstance->Interface = nullptr;
  }
  Ip4ReleaseRouteTable(IpInstance);
  if (IpInstance->ModeRoutes != nullptr) {
    FreePool(IpInstance->ModeRoutes);
    IpInstance->ModeRoutes = nullptr;
  }
  IpInstance->ModeRouteCount = 0;
  if (IpInstance->Groups != nullptr) {
    FreePool(IpInstance->Groups);
    IpInstance->Groups = nullptr;
  }
  IpInstance->GroupCount = 0;
  NetTokenMapRelease(&IpInstance->TransmitTokens);
  NetTokenMapRelease(&IpInstance->ReceiveTokens);
  return EFI_SUCCESS;
}

VOID Ip4InstanceDropDelivery(IP4_INSTANCE *IpInstance) {
  while (!IsListEmpty(&IpInstance->ReceivedList)) {
    NET_BUFFER *Packet = RecordFromMember(IpInstance->ReceivedList.ForwardLink, &NET_BUFFER::Link);
    RemoveEntryList(&Packet->Link);
    NetBufferRelease(Packet);
  }
  // Data still with the caller comes back later through its recycle
  // event; the wraps forget the instance so that it is not touched then.
  EfiAcquireLock(&IpInstance->DeliveredLock);
  while (!IsListEmpty(&IpInstance->DeliveredList)) {
    IP4_RX_WRAP *Wrap = RecordFromMember(IpInstance->DeliveredList.ForwardLink, &IP4_RX_WRAP::Link);
    // Clearing Instance tells Ip4RecycleReceived that the wrap is already off the list, so it then
    // only releases the packet and the wrap. The lock keeps that handler from running between the
    // unlink and the clearing.
    RemoveEntryList(&Wrap->Link);
    InitializeListHead(&Wrap->Link);
    Wrap->Instance = nullptr;
  }
  EfiReleaseLock(&IpInstance->DeliveredLock);
}

BOOLEAN Ip4CheckStationAddress(UINT32 Ip, UINT32 Netmask) {
  // A zero mask is accepted only together with a zero address, that is, a station that has no
  // address yet.
  if (Netmask == IP4_ALLZERO_ADDRESS) {
    return Ip == IP4_ALLZERO_ADDRESS;
  }
  if (NetMaskLength(Netmask) == IP4_ROUTE_PREFIXES) {
    return FALSE;
  }
  if (NetAddressClass(Ip) > IP4_ADDR_CLASSC) {
    return FALSE;
  }
  if ((Ip & ~Netmask) == 0) {
    return FALSE;
  }
  if ((Ip | ~Netmask) == Ip) {
    return FALSE;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Mode data and configuration

static EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                        EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                        EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  IP4_SERVICE_RECORD *IpSb = IpInstance->Service;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);

  if (Ip4ModeData != nullptr) {
    ZeroMem(Ip4ModeData, sizeof(*Ip4ModeData));
    Ip4ModeData->IsStarted = IpInstance->State == IP4_INSTANCE_CONFIGURED;
    CopyMem(&Ip4ModeData->ConfigData, &IpInstance->ConfigData, sizeof(Ip4ModeData->ConfigData));
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = IpInstance->GroupCount;
    // The caller gets a pointer to the instance's own array, not a copy. Ip4InstanceGroups frees
    // that array when a group is joined or the last one is left, so the pointer holds only until
    // the membership changes.
    Ip4ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(IpInstance->Groups);
    Ip4ModeData->IcmpTypeCount = ArrayCount(mIp4SupportedIcmp);
    Ip4ModeData->IcmpTypeList = mIp4SupportedIcmp;
    Ip4ModeData->MaxPacketSize = IpSb->MaxPacketSize;
    if (Ip4ModeData->IsStarted && IpInstance->Interface != nullptr) {
      IP4_LINK_INTERFACE *IpIf = IpInstance->Interface;
      // The stored configuration may lack the address in use, as with an instance that takes the
      // default address, so the interface's values replace it in the caller's copy. They are kept
      // in host order and converted here.
      Ip4ModeData->ConfigData.StationAddress = Ip4FromHost(IpIf->Address);
      Ip4ModeData->ConfigData.SubnetMask = Ip4FromHost(IpIf->SubnetMask);
      Ip4ModeData->IsConfigured = IpIf->Configured;
      // Refreshes ModeRoutes and ModeRouteCount, which are read just below. On failure the call
      // ends here, before the MNP and SNP data are filled in.
      EFI_STATUS Status = Ip4RtExport(IpInstance);
      if (EFI_ERROR(Status)) {
        gBS->RestoreTPL(OldTpl);
        return Status;
      }
      Ip4ModeData->RouteCount = IpInstance->ModeRouteCount;
      Ip4ModeData->RouteTable = IpInstance->ModeRoutes;
    }
  }
  // Runs even when Ip4ModeData is null, so a caller may ask for the link's data alone. Its status
  // becomes the result of the whole call.
  EFI_STATUS Status = IpSb->Mnp->GetModeData(IpSb->Mnp, MnpConfigData, SnpModeData);
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// Puts an instance onto an interface, either one for its own station address or the service's
// default one. Ip4Configure has checked the arguments. A first configuration takes a route table,
// an interface reference and an ARP open, and OnError gives back what was taken.
static EFI_STATUS Ip4InstanceApplyConfig(IP4_INSTANCE *IpInstance, const EFI_IP4_CONFIG_DATA *Config) {
  IP4_SERVICE_RECORD *IpSb = IpInstance->Service;

  // An instance already configured keeps its interface and routes, as Ip4Configure has refused any
  // change of address or mask. Pending tokens are aborted first because they were started under
  // the old settings.
  if (IpInstance->State == IP4_INSTANCE_CONFIGURED) {
    if (EFI_ERROR(Ip4InstanceCancel(IpInstance, nullptr))) {
      return EFI_DEVICE_ERROR;
    }
    CopyMem(&IpInstance->ConfigData, Config, sizeof(IpInstance->ConfigData));
    return EFI_SUCCESS;
  }

  IpInstance->RouteTable = Ip4RtTableCreate();
  if (IpInstance->RouteTable == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  IP4_LINK_INTERFACE *IpIf = nullptr;
  BOOLEAN MadeReconfigureEvent = FALSE;
  if (!Config->UseDefaultAddress) {
    UINT32 Ip = Ip4ToHost(Config->StationAddress);
    UINT32 Netmask = Ip4ToHost(Config->SubnetMask);
    IpIf = Ip4InterfaceByStation(IpSb, Ip, Netmask);
    if (IpIf != nullptr) {
      // Instances with the same station address and mask share one interface. Each holds a
      // reference, which Ip4InstanceClean or OnError returns through Ip4InterfaceRelease.
      IpIf->RefCnt++;
    } else {
      IpIf = Ip4InterfaceCreate(IpSb->Mnp, IpSb->ControllerHandle, IpSb->ImageHandle);
      if (IpIf == nullptr) {
        Status = EFI_OUT_OF_RESOURCES;
        goto OnError;
      }
      if (EFI_ERROR(Ip4InterfaceSetAddress(IpIf, Ip, Netmask))) {
        Status = EFI_DEVICE_ERROR;
        goto OnError;
      }
      // The interface is listed only once its address is set, so Ip4InterfaceByStation does not
      // come across one whose set-up failed.
      InsertTailList(&IpSb->InterfaceList, &IpIf->Link);
    }
    Status = Ip4RtAdd(IpInstance->RouteTable, Ip & Netmask, Netmask, IP4_ALLZERO_ADDRESS);
    if (EFI_ERROR(Status)) {
      goto OnError;
    }
  } else {
    if (IpSb->State == IP4_SERVICE_UNCONFIGURED) {
      // The event belongs to the service, so one left by an earlier instance is used again.
      // MadeReconfigureEvent records whether this call created it, which decides what OnError may
      // close.
      if (IpSb->ReconfigureEvent == nullptr) {
        Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ReconfigureNotify, IpSb, &IpSb->ReconfigureEvent);
        if (EFI_ERROR(Status)) {
          IpSb->ReconfigureEvent = nullptr;
          goto OnError;
        }
        MadeReconfigureEvent = TRUE;
      }
      Status = Config2BeginDhcp(&IpSb->Config2Instance);
      if (EFI_ERROR(Status)) {
        goto OnError;
      }
    }
    IpIf = IpSb->DefaultInterface;
    IpIf->RefCnt++;
    // The instance's table refers to the default table instead of copying its routes. The count
    // raised here keeps the default table alive until Ip4ReleaseRouteTable drops it.
    IpSb->DefaultRouteTable->RefCnt++;
    IpInstance->RouteTable->Parent = IpSb->DefaultRouteTable;
  }

  IpInstance->Interface = IpIf;
  if (IpIf->Arp != nullptr) {
    VOID *Arp = nullptr;
    Status = gBS->OpenProtocol(IpIf->ArpHandle, &gEfiArpProtocolGuid, &Arp, Ip4DriverBindingRecord.DriverBindingHandle,
                               IpInstance->ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      goto OnError;
    }
  }
  InsertTailList(&IpIf->IpInstances, &IpInstance->InterfaceLink);
  CopyMem(&IpInstance->ConfigData, Config, sizeof(IpInstance->ConfigData));
  IpInstance->State = IP4_INSTANCE_CONFIGURED;
  // EFI_NO_MAPPING is not a failure at this point: the instance is fully set up and stays
  // configured. Until the default interface has its address, Ip4CheckUsable and Ip4Transmit answer
  // with the same status.
  if (Config->UseDefaultAddress && !IpIf->Configured) {
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;

OnError:
  // Only an event made by this call goes: other instances configured
  // earlier may still rely on it for media reconfiguration.
  if (MadeReconfigureEvent && IpSb->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(IpSb->ReconfigureEvent);
    IpSb->ReconfigureEvent = nullptr;
  }
  Ip4ReleaseRouteTable(IpInstance);
  // IpIf is still null when creating the event, starting DHCP or creating the interface failed. In
  // the other cases this call holds one reference, which goes back here.
  if (IpIf != nullptr) {
    Ip4InterfaceRelease(IpIf, IpInstance);
  }
  IpInstance->Interface = nullptr;
  return Status;
}

// Configures the instance, or with null data cleans it up. A configured instance may change its
// other settings, but to change its address, its mask or the choice of the default address it must
// first be reset with null.
static EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *IpConfigData) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;

  if (IpConfigData == nullptr) {
    Status = Ip4InstanceClean(IpInstance);
    if (IpInstance->State == IP4_INSTANCE_CONFIGURED) {
      IpInstance->State = IP4_INSTANCE_UNCONFIGURED;
    }
  } else {
    UINT32 Ip = Ip4ToHost(IpConfigData->StationAddress);
    UINT32 Netmask = Ip4ToHost(IpConfigData->SubnetMask);
    if (!IpConfigData->UseDefaultAddress && !Ip4CheckStationAddress(Ip, Netmask)) {
      Status = EFI_INVALID_PARAMETER;
      goto OnExit;
    }
    if (IpInstance->State == IP4_INSTANCE_CONFIGURED) {
      const EFI_IP4_CONFIG_DATA *Current = &IpInstance->ConfigData;
      if (IpConfigData->UseDefaultAddress != Current->UseDefaultAddress) {
        Status = EFI_ALREADY_STARTED;
        goto OnExit;
      }
      if (!IpConfigData->UseDefaultAddress &&
          (CompareMem(&IpConfigData->StationAddress, &Current->StationAddress, sizeof(EFI_IPv4_ADDRESS)) != 0 ||
           CompareMem(&IpConfigData->SubnetMask, &Current->SubnetMask, sizeof(EFI_IPv4_ADDRESS)) != 0)) {
        Status = EFI_ALREADY_STARTED;
        goto OnExit;
      }
      if (IpConfigData->UseDefaultAddress && !IpInstance->Interface->Configured) {
        Status = EFI_NO_MAPPING;
        goto OnExit;
      }
    }
    Status = Ip4InstanceApplyConfig(IpInstance, IpConfigData);
  }
  // Reached after a clean-up and after an applied configuration, even if either reported an error.
  // Arguments refused above jump past it, since they changed nothing. Its own result is not passed
  // on; Status remains that of the step before.
  Ip4ServiceApplyMnpConfig(IpInstance->Service, FALSE);

OnExit:
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// ---------------------------------------------------------------------------
// Groups and routes

EFI_STATUS Ip4InstanceGroups(IP4_INSTANCE *IpInstance, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress) {
  if (JoinFlag) {
    UINT32 Word = Ip4GroupWord(GroupAddress);
    for (UINT32 Index = 0; Index < IpInstance->GroupCount; Index++) {
      if (IpInstance->Groups[Index] == Word) {
        return EFI_ALREADY_STARTED;
      }
    }
    // The longer array is made before the IGMP join, so running out of memory leaves nothing to
    // undo. The instance switches to it only after the join has succeeded, and the old array
    // remains valid until then.
    UINT32 *Groups = Ip4GroupArrayAppend(IpInstance->Groups, IpInstance->GroupCount, Word);
    if (Groups == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(Ip4IgmpJoin(IpInstance, Ip4ToHost(*GroupAddress)))) {
      FreePool(Groups);
      return EFI_DEVICE_ERROR;
    }
    if (IpInstance->Groups != nullptr) {
      FreePool(IpInstance->Groups);
    }
    IpInstance->Groups = Groups;
    IpInstance->GroupCount++;
    return EFI_SUCCESS;
  }

  // Walks from the end because Ip4GroupArrayRemove moves later entries down one place. With three
  // groups and a null address, entries 2, 1 and 0 are left in turn and none is skipped. If a leave
  // fails, the groups not yet left stay in the array.
  for (UINT32 Index = IpInstance->GroupCount; Index > 0; Index--) {
    UINT32 Word = IpInstance->Groups[Index - 1];
    if (GroupAddress != nullptr && Word != Ip4GroupWord(GroupAddress)) {
      continue;
    }
    // The array holds the address in network order, while the IGMP code compares and stores host
    // order, hence the conversion.
    if (EFI_ERROR(Ip4IgmpLeave(IpInstance, NTOHL(Word)))) {
      return EFI_DEVICE_ERROR;
    }
    IpInstance->GroupCount = Ip4GroupArrayRemove(IpInstance->Groups, IpInstance->GroupCount, Word);
    if (IpInstance->GroupCount == 0) {
      FreePool(IpInstance->Groups);
      IpInstance->Groups = nullptr;
    }
    if (GroupAddress != nullptr) {
      return EFI_SUCCESS;
    }
  }
  return GroupAddress != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// The state checks shared by Groups and Routes (at TPL_CALLBACK).
static EFI_STATUS Ip4CheckUsable(IP4_INSTANCE *IpInstance) {
  if (IpInstance->State != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  if (Ip4WaitsForAddress(IpInstance)) {
    return EFI_NO_MAPPING;
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag, EFI_IPv4_ADDRESS *GroupAddress) {
  // A null address is accepted only for leaving, where it means all groups.
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (GroupAddress != nullptr && !Ip4IsMulticast(Ip4ToHost(*GroupAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Ip4CheckUsable(IpInstance);
  if (!EFI_ERROR(Status)) {
    Status = Ip4InstanceGroups(IpInstance, JoinFlag, GroupAddress);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

static EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute, EFI_IPv4_ADDRESS *SubnetAddress,
                                   EFI_IPv4_ADDRESS *SubnetMask, EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr || GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Ip4CheckUsable(IpInstance);
  if (!EFI_ERROR(Status)) {
    UINT32 Dest = Ip4ToHost(*SubnetAddress);
    UINT32 Netmask = Ip4ToHost(*SubnetMask);
    UINT32 Nexthop = Ip4ToHost(*GatewayAddress);
    IP4_LINK_INTERFACE *IpIf = IpInstance->Interface;
    // A mask for which NetMaskLength gives IP4_ROUTE_PREFIXES is refused as invalid, just as in
    // Ip4CheckStationAddress.
    if (NetMaskLength(Netmask) == IP4_ROUTE_PREFIXES) {
      Status = EFI_INVALID_PARAMETER;
    } else if (Nexthop != IP4_ALLZERO_ADDRESS &&
               (!Ip4OnSameNet(Nexthop, IpIf->Address, IpIf->SubnetMask) ||
                Ip4InterfaceCastOf(Nexthop, IpIf) > CAST_MULTICAST)) {
      Status = EFI_INVALID_PARAMETER;
    } else if (DeleteRoute) {
      Status = Ip4RtDelete(IpInstance->RouteTable, Dest, Netmask, Nexthop);
    } else {
      Status = Ip4RtAdd(IpInstance->RouteTable, Dest, Netmask, Nexthop);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// ---------------------------------------------------------------------------
// Transmit

// The token is pending already, or another pending token has its event.
static EFI_STATUS EFIAPI Ip4TokenInUse(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  EFI_IP4_COMPLETION_TOKEN *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  EFI_IP4_COMPLETION_TOKEN *Pending = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  // A shared event is refused as well, since its signal could not tell the caller which token had
  // finished. The error returned here is what makes NetTokenMapForEach report a conflict to
  // Ip4Transmit or Ip4Receive.
  if (Token == Pending || Token->Event == Pending->Event) {
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

// Checks everything in a transmit token that the caller controls before anything is allocated. For
// raw data only the fragment table is checked, because the header and options are inside the data
// and Ip4Transmit examines the header itself.
static EFI_STATUS Ip4CheckTransmitToken(EFI_IP4_COMPLETION_TOKEN *Token, IP4_LINK_INTERFACE *IpIf, BOOLEAN RawData) {
  if (Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (TxData->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  // The sum is 64 bits wide so that it cannot wrap. In 32 bits, lengths of 60, 0xFFFFFFFF and 41
  // would pass through 59 and end at 100, matching a TotalDataLength of 100; here the second
  // fragment already exceeds the total and is refused.
  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; Index++) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
    if (Sum > TxData->TotalDataLength) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (Sum != TxData->TotalDataLength) {
    return EFI_INVALID_PARAMETER;
  }
  if (RawData) {
    return EFI_SUCCESS;
  }
  if (TxData->OptionsLength != 0) {
    if (TxData->OptionsLength > IP4_MAX_OPTIONLEN || TxData->OptionsBuffer == nullptr ||
        !Ip4OptionsValid(static_cast<UINT8 *>(TxData->OptionsBuffer), TxData->OptionsLength, FALSE)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (TxData->OverrideData != nullptr) {
    UINT32 Src = Ip4ToHost(TxData->OverrideData->SourceAddress);
    UINT32 Gateway = Ip4ToHost(TxData->OverrideData->GatewayAddress);
    // An overriding source must look like a host address: class A to C and no broadcast, neither
    // the general one nor one of this interface. It need not equal the interface's own address.
    if (NetAddressClass(Src) > IP4_ADDR_CLASSC || Ip4IsLocalBroadcast(Src) ||
        Ip4InterfaceCastOf(Src, IpIf) > CAST_MULTICAST) {
      return EFI_INVALID_PARAMETER;
    }
    if (Gateway != IP4_ALLZERO_ADDRESS &&
        (NetAddressClass(Gateway) > IP4_ADDR_CLASSC || !Ip4OnSameNet(Gateway, IpIf->Address, IpIf->SubnetMask) ||
         Ip4InterfaceCastOf(Gateway, IpIf) > CAST_MULTICAST)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Options are padded to whole 32-bit words: 5 option bytes take 8, giving a header of 28. The
  // sum below cannot overflow, because TotalDataLength was limited to IP4_MAX_PACKET_SIZE above.
  UINT32 HeadLen = IP4_MIN_HEADLEN + UINT32(AlignValue(TxData->OptionsLength, 4));
  if (HeadLen > IP4_MAX_HEADLEN || HeadLen + TxData->TotalDataLength > IP4_MAX_PACKET_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

static VOID Ip4TransmitDone(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet, EFI_STATUS IoStatus, UINT32 Flag,
                            VOID *Context) {
  IP4_TX_WRAP *Wrap = static_cast<IP4_TX_WRAP *>(Context);
  // The status has to be stored before the release, because dropping the last reference runs
  // Ip4ReleaseTxWrap, which signals the token's event.
  Wrap->Token->Status = IoStatus;
  NetBufferRelease(Wrap->Packet);
}

// Transmits one service has pending at once in steady state.
constexpr UINTN IP4_CACHED_TX_WRAPS = 32;

static NET_FREE_LIST mIp4TxWraps = {nullptr, 0, IP4_CACHED_TX_WRAPS, 0, nullptr};

static IP4_TX_WRAP *Ip4NewTxWrap() {
  IP4_TX_WRAP *Wrap = static_cast<IP4_TX_WRAP *>(NetFreeListTake(&mIp4TxWraps));
  if (Wrap == nullptr) {
    return AllocateZeroRecord<IP4_TX_WRAP>();
  }
  // A wrap from the list still carries its last use. Clearing it makes it equal to a newly
  // allocated one, so that no old Sent, Cancelling or IpSecRecycleEvent value takes effect.
  ZeroMem(Wrap, sizeof(*Wrap));
  return Wrap;
}

// Release callback of a transmit's packet, and the one place where a submitted transmit ends. It
// takes the token out of the map, signals the caller if the send was accepted, and returns the
// wrap to the list.
VOID EFIAPI Ip4ReleaseTxWrap(VOID *Arg) {
  IP4_TX_WRAP *Wrap = static_cast<IP4_TX_WRAP *>(Arg);
  if (Wrap->IpSecRecycleEvent != nullptr) {
    gBS->SignalEvent(Wrap->IpSecRecycleEvent);
  }
  // The token leaves the map before its event is signalled, so that the caller may submit it again
  // from its notify function without Ip4TokenInUse refusing it. Nothing is found when
  // NetTokenMapAppend had failed.
  NET_TOKEN_MAP_ITEM *Item = NetTokenMapFind(&Wrap->Instance->TransmitTokens, Wrap->Token);
  if (Item != nullptr) {
    NetTokenMapRemove(&Wrap->Instance->TransmitTokens, Item, nullptr);
  }
  if (Wrap->Sent) {
    gBS->SignalEvent(Wrap->Token->Event);
    DpcDispatch();
  }
  // Comes last because the token and the instance are read from the wrap until here.
  NetFreeListPut(&mIp4TxWraps, Wrap);
}

// Sends one datagram for the caller. The token is checked, a header is taken from raw data or
// built from the configuration or override, and a wrap ties the token to a packet. The result
// arrives later through Ip4TransmitDone; an error returned here means that the event is not
// signalled.
static EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  if (IpInstance->State != IP4_INSTANCE_CONFIGURED) {
    return EFI_NOT_STARTED;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  IP4_SERVICE_RECORD *IpSb = IpInstance->Service;
  IP4_LINK_INTERFACE *IpIf = IpInstance->Interface;
  const EFI_IP4_CONFIG_DATA *Config = &IpInstance->ConfigData;
  // These are declared ahead of the first goto because C++ does not allow a jump into the scope of
  // an initialised variable. The cut values also tell OnExit whether the caller's table has to be
  // restored.
  EFI_IP4_TRANSMIT_DATA *TxData = nullptr;
  EFI_IP4_FRAGMENT_DATA *CutFragment = nullptr;
  VOID *CutBuffer = nullptr;
  UINT32 CutLength = 0;
  IP4_HEAD Head = {};
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  UINT32 Gateway = IP4_ALLZERO_ADDRESS;
  IP4_TX_WRAP *Wrap = nullptr;
  EFI_STATUS Status;

  if (Ip4WaitsForAddress(IpInstance)) {
    Status = EFI_NO_MAPPING;
    goto OnExit;
  }
  Status = Ip4CheckTransmitToken(Token, IpIf, Config->RawData);
  if (EFI_ERROR(Status)) {
    goto OnExit;
  }
  if (EFI_ERROR(NetTokenMapForEach(&IpInstance->TransmitTokens, Ip4TokenInUse, Token))) {
    Status = EFI_ACCESS_DENIED;
    goto OnExit;
  }

  TxData = Token->Packet.TxData;
  if (Config->RawData) {
    // The caller's complete header leads the first fragment; it must hold
    // all of it, and the datagram is never fragmented.
    EFI_IP4_FRAGMENT_DATA *First = &TxData->FragmentTable[0];
    UINT8 *Raw = static_cast<UINT8 *>(First->FragmentBuffer);
    // The low four bits of the first byte count 32-bit words: 0x45 gives 20 bytes, and 0x46 gives
    // 24, of which 4 are options. Reading this byte is allowed because Ip4CheckTransmitToken has
    // refused empty fragments.
    UINT32 HeadLen = UINT32(Raw[0] & 0x0F) * 4;
    if (HeadLen < IP4_MIN_HEADLEN || First->FragmentLength < HeadLen) {
      Status = EFI_INVALID_PARAMETER;
      goto OnExit;
    }
    CopyMem(&Head, Raw, sizeof(Head));
    Ip4HeaderToHost(&Head);
    if ((Head.Fragmentation & IP4_HEAD_DF_MASK) == 0) {
      Status = EFI_INVALID_PARAMETER;
      goto OnExit;
    }
    if (HeadLen > IP4_MIN_HEADLEN) {
      Options = Raw + IP4_MIN_HEADLEN;
      OptionsLength = HeadLen - IP4_MIN_HEADLEN;
    }
    // The header is cut off the first fragment by changing the caller's own table, so that the
    // packet built from it holds only what follows the header. The original values are saved
    // first. A fragment of 100 bytes with a 24-byte header is left with 76.
    CutFragment = First;
    CutBuffer = First->FragmentBuffer;
    CutLength = First->FragmentLength;
    First->FragmentBuffer = Raw + HeadLen;
    First->FragmentLength -= HeadLen;
    if (TxData->TotalDataLength > IpSb->MaxPacketSize) {
      Status = EFI_BAD_BUFFER_SIZE;
      goto OnExit;
    }
  } else {
    // From here on the header is in host order, as Ip4HeaderToHost also leaves it in the raw case.
    Head.DestinationAddress = Ip4ToHost(TxData->DestinationAddress);
    BOOLEAN DontFragment;
    if (TxData->OverrideData != nullptr) {
      const EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData;
      Head.SourceAddress = Ip4ToHost(Override->SourceAddress);
      Head.Protocol = Override->Protocol;
      Head.TypeOfService = Override->TypeOfService;
      Head.TimeToLive = Override->TimeToLive;
      DontFragment = Override->DoNotFragment;
      Gateway = Ip4ToHost(Override->GatewayAddress);
    } else {
      Head.SourceAddress = IpIf->Address;
      Head.Protocol = Config->DefaultProtocol;
      Head.TypeOfService = Config->TypeOfService;
      Head.TimeToLive = Config->TimeToLive;
      DontFragment = Config->DoNotFragment;
    }
    Head.Fragmentation = DontFragment ? IP4_HEAD_DF_MASK : 0;
    Options = static_cast<UINT8 *>(TxData->OptionsBuffer);
    OptionsLength = TxData->OptionsLength;
    if (OptionsLength == 0) {
      Options = nullptr;
    }
    // Without permission to fragment, the padded options and the data must fit one packet. If
    // fragmenting is allowed, this limit does not apply and only IP4_MAX_PACKET_SIZE bounds the
    // datagram.
    if (DontFragment && UINT64(AlignValue(OptionsLength, 4)) + TxData->TotalDataLength > IpSb->MaxPacketSize) {
      Status = EFI_BAD_BUFFER_SIZE;
      goto OnExit;
    }
  }

  Wrap = Ip4NewTxWrap();
  if (Wrap == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnExit;
  }
  Wrap->Instance = IpInstance;
  Wrap->Token = Token;
  Wrap->Sent = FALSE;
  // Microseconds rounded up to whole seconds, without overflow.
  Wrap->Life = INTN((UINT64(Config->TransmitTimeout) + 999999) / 1000000);
  Wrap->Packet = NetBufferFromExternal(reinterpret_cast<NET_EXT_FRAGMENT *>(TxData->FragmentTable),
                                       TxData->FragmentCount, IP4_MAX_HEADLEN, 0, Ip4ReleaseTxWrap, Wrap);
  if (Wrap->Packet == nullptr) {
    // Without a packet there is nothing whose release would run Ip4ReleaseTxWrap, so the wrap goes
    // back to the list directly. After this point it is given up by releasing the packet.
    NetFreeListPut(&mIp4TxWraps, Wrap);
    Status = EFI_OUT_OF_RESOURCES;
    goto OnExit;
  }
  // Set before the send, because the datagram may complete within the call and its final status
  // must not be overwritten afterwards.
  Token->Status = EFI_NOT_READY;
  Status = NetTokenMapAppend(&IpInstance->TransmitTokens, Token, Wrap);
  if (EFI_ERROR(Status)) {
    NetBufferRelease(Wrap->Packet);  // frees the wrap, no signal
    Status = EFI_OUT_OF_RESOURCES;
    goto OnExit;
  }
  // Sent must be true before the send, so that a completion within the call still signals the
  // event. A failing send sets it back to FALSE before the release, since the caller then learns
  // of the error from the return value.
  Wrap->Sent = TRUE;
  Status = Ip4SendDatagram(IpSb, IpInstance, Wrap->Packet, &Head, Options, OptionsLength, Gateway, Ip4TransmitDone,
                           Wrap);
  if (EFI_ERROR(Status)) {
    // The security hook may have put its own packet in the wrap: the one
    // there now is the one to release.
    Wrap->Sent = FALSE;
    NetBufferRelease(Wrap->Packet);
  }

OnExit:
  // Every path through here, success included, hands the fragment table back as the caller passed
  // it.
  if (CutFragment != nullptr) {
    CutFragment->FragmentBuffer = CutBuffer;
    CutFragment->FragmentLength = CutLength;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// ---------------------------------------------------------------------------
// Receive

// Wraps for packets of up to this many views are kept for reuse.
constexpr UINT32 IP4_CACHED_RX_VIEWS = 4;
// Deliveries one service has out with callers at once in steady state.
constexpr UINTN IP4_CACHED_RX_WRAPS = 32;

// A wrap keeps its recycle event while it waits on the free list, so the event has to be closed
// when the list gives the wrap up for good.
static VOID Ip4CloseRxWrapEvent(VOID *Record) { gBS->CloseEvent(static_cast<IP4_RX_WRAP *>(Record)->RxData.RecycleSignal); }

static NET_FREE_LIST mIp4RxWraps = {nullptr, 0, IP4_CACHED_RX_WRAPS, 0, Ip4CloseRxWrapEvent};

VOID Ip4WrapListsStart() {
  NetFreeListStart(&mIp4RxWraps);
  NetFreeListStart(&mIp4TxWraps);
}

VOID Ip4WrapListsStop() {
  NetFreeListStop(&mIp4TxWraps);
  NetFreeListStop(&mIp4RxWraps);
}

VOID Ip4WrapListsFlush() {
  NetFreeListFlush(&mIp4TxWraps);
  NetFreeListFlush(&mIp4RxWraps);
}

static VOID Ip4FreeRxWrap(IP4_RX_WRAP *Wrap) {
  // Wraps made for small packets all have room for IP4_CACHED_RX_VIEWS entries, so any wrap on the
  // list suits any packet of up to that many views. Larger ones are not kept.
  if (Wrap->FragmentRoom <= IP4_CACHED_RX_VIEWS) {
    NetFreeListPut(&mIp4RxWraps, Wrap);
  } else {
    NetFreeListDrop(&mIp4RxWraps, Wrap);
  }
}

// Notify function of RecycleSignal, which the caller signals when it has finished with the
// received data. It takes the wrap off the instance's list, if the instance still claims it, then
// releases the packet and the wrap.
VOID EFIAPI Ip4RecycleReceived(EFI_EVENT Event, VOID *Context) {
  IP4_RX_WRAP *Wrap = static_cast<IP4_RX_WRAP *>(Context);
  // The event outlives one delivery: a signal with nothing delivered is
  // the caller's second recycle of the same data and is ignored.
  if (!Wrap->Delivered) {
    return;
  }
  Wrap->Delivered = FALSE;
  IP4_INSTANCE *IpInstance = Wrap->Instance;
  if (IpInstance != nullptr) {
    EfiAcquireLock(&IpInstance->DeliveredLock);
    RemoveEntryList(&Wrap->Link);
    EfiReleaseLock(&IpInstance->DeliveredLock);
  }
  NetBufferRelease(Wrap->Packet);
  Ip4FreeRxWrap(Wrap);
}

// Builds the receive data that presents one packet to the caller. Whatever can fail comes before
// the packet is touched, so on null the packet is unchanged and still belongs to the caller of
// this function.
static IP4_RX_WRAP *Ip4WrapReceived(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet) {
  // A packet without blocks still counts as one view. For example, 3 views use a wrap with room
  // for 4, from the list if there is one, while 6 views get a new wrap with room for exactly 6.
  UINT32 Views = Packet->BlockOpNum > 0 ? Packet->BlockOpNum : 1;
  IP4_RX_WRAP *Wrap = Views <= IP4_CACHED_RX_VIEWS ? static_cast<IP4_RX_WRAP *>(NetFreeListTake(&mIp4RxWraps)) : nullptr;
  if (Wrap == nullptr) {
    UINT32 Room = Views <= IP4_CACHED_RX_VIEWS ? IP4_CACHED_RX_VIEWS : Views;
    // The fragment table is the tail of the record and varies in length, so the size is counted up
    // to the table and the entries needed are added.
    UINTN Size = OFFSET_OF(IP4_RX_WRAP, RxData) + OFFSET_OF(EFI_IP4_RECEIVE_DATA, FragmentTable) +
                 sizeof(EFI_IP4_FRAGMENT_DATA) * Room;
    Wrap = static_cast<IP4_RX_WRAP *>(AllocateZeroPool(Size));
    if (Wrap == nullptr) {
      return nullptr;
    }
    Wrap->FragmentRoom = Room;
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4RecycleReceived, Wrap,
                                   &Wrap->RxData.RecycleSignal))) {
      FreePool(Wrap);
      return nullptr;
    }
  }
  // The event was created with the wrap and must survive the clearing of the previous delivery's
  // fields. The table behind them is not cleared; it is filled below, and FragmentCount says how
  // much of it is valid.
  EFI_EVENT RecycleSignal = Wrap->RxData.RecycleSignal;
  ZeroMem(&Wrap->RxData, OFFSET_OF(EFI_IP4_RECEIVE_DATA, FragmentTable));
  Wrap->RxData.RecycleSignal = RecycleSignal;
  InitializeListHead(&Wrap->Link);
  Wrap->Instance = IpInstance;
  Wrap->Packet = Packet;
  Wrap->Delivered = FALSE;
  if (!IpInstance->ConfigData.RawData) {
    IP4_HEAD *Head = Ip4PacketHead(Packet);
    // The length is read before the header is converted in place. That conversion changes the
    // packet itself, which is why Ip4DeliverReceived passes in a private copy when the packet is
    // shared. A HeaderLength of 6 gives 24 bytes, 4 of them options.
    UINT32 HeadLen = UINT32(Head->HeaderLength) * 4;
    Ip4HeaderToNetwork(Head);  // the receiver reads it as it was on the wire
    Wrap->RxData.HeaderLength = HeadLen;
    Wrap->RxData.Header = reinterpret_cast<EFI_IP4_HEADER *>(Head);
    Wrap->RxData.OptionsLength = HeadLen - IP4_MIN_HEADLEN;
    Wrap->RxData.Options = HeadLen > IP4_MIN_HEADLEN ? reinterpret_cast<UINT8 *>(Head) + IP4_MIN_HEADLEN : nullptr;
  }
  Wrap->RxData.DataLength = Packet->TotalSize;
  UINT32 Count = Views;
  NetBufferToExternal(Packet, reinterpret_cast<NET_EXT_FRAGMENT *>(Wrap->RxData.FragmentTable), &Count);
  Wrap->RxData.FragmentCount = Count;
  return Wrap;
}

// A private copy of a shared packet; for a non-raw instance the header
// goes into the copy's head room, in front of the data, as on the original.
static NET_BUFFER *Ip4CopyShared(IP4_INSTANCE *IpInstance, NET_BUFFER *Packet) {
  BOOLEAN Raw = IpInstance->ConfigData.RawData;
  NET_BUFFER *Dup = NetBufferDuplicate(Packet, nullptr, Raw ? 0 : IP4_MAX_HEADLEN);
  if (Dup == nullptr || Raw) {
    return Dup;
  }
  IP4_HEAD *Head = Ip4PacketHead(Packet);
  UINT32 HeadLen = UINT32(Head->HeaderLength) * 4;
  UINT8 *Room = NetBufferAllocateSpace(Dup, IP4_MAX_HEADLEN, TRUE);
  if (Room == nullptr || HeadLen > IP4_MAX_HEADLEN) {
    NetBufferRelease(Dup);
    return nullptr;
  }
  // Places the header so that it ends where the data begins: a 20-byte header in 60 bytes of room
  // starts at offset 40.
  UINT8 *Copy = Room + IP4_MAX_HEADLEN - HeadLen;
  CopyMem(Copy, Head, HeadLen);
  Ip4SetPacketHead(Dup, reinterpret_cast<IP4_HEAD *>(Copy));
  // Takes the head room back out of the counted data, so that TotalSize covers the payload only.
  // The header bytes stay where they are and are reached through the pointer set just above.
  NetBufferTrim(Dup, IP4_MAX_HEADLEN, TRUE);
  return Dup;
}

// Pairs the oldest queued packets with pending receive tokens until either runs out. It is called
// both when a token is posted and when data has come in. If memory runs out, the packet stays
// queued and the token stays pending.
EFI_STATUS Ip4DeliverReceived(IP4_INSTANCE *IpInstance) {
  while (!IsListEmpty(&IpInstance->ReceivedList) && !NetTokenMapIsEmpty(&IpInstance->ReceiveTokens)) {
    NET_BUFFER *Packet = RecordFromMember(IpInstance->ReceivedList.ForwardLink, &NET_BUFFER::Link);
    IP4_RX_WRAP *Wrap;
    if (NetBufferIsShared(Packet)) {
      NET_BUFFER *Dup = Ip4CopyShared(IpInstance, Packet);
      if (Dup == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      Wrap = Ip4WrapReceived(IpInstance, Dup);
      if (Wrap == nullptr) {
        NetBufferRelease(Dup);
        return EFI_OUT_OF_RESOURCES;
      }
      // The queue's reference is dropped only once the copy is wrapped, so a failure above loses
      // no data.
      RemoveEntryList(&Packet->Link);
      NetBufferRelease(Packet);
    } else {
      Wrap = Ip4WrapReceived(IpInstance, Packet);
      if (Wrap == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      // An unshared packet is handed over without a copy: the reference the queue held now belongs
      // to the wrap.
      RemoveEntryList(&Packet->Link);
    }
    // The wrap must be listed and marked delivered before the token is signalled. The caller may
    // recycle the data at once, and Ip4RecycleReceived ignores a wrap that is not marked.
    EfiAcquireLock(&IpInstance->DeliveredLock);
    InsertHeadList(&IpInstance->DeliveredList, &Wrap->Link);
    Wrap->Delivered = TRUE;
    EfiReleaseLock(&IpInstance->DeliveredLock);

    EFI_IP4_COMPLETION_TOKEN *Token =
        static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetTokenMapTakeFirst(&IpInstance->ReceiveTokens, nullptr));
    // The token has already left the map, so the caller may post it again from its event. Status
    // and data are filled in before the signal, because the caller may read them as soon as it
    // comes.
    Token->Status = Ip4PacketInfo(Wrap->Packet)->Status;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status;
  if (IpInstance->State != IP4_INSTANCE_CONFIGURED) {
    Status = EFI_NOT_STARTED;
  } else if (EFI_ERROR(NetTokenMapForEach(&IpInstance->ReceiveTokens, Ip4TokenInUse, Token))) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Token->Status = EFI_NOT_READY;
    Status = NetTokenMapAppend(&IpInstance->ReceiveTokens, Token, nullptr);
    if (!EFI_ERROR(Status)) {
      // Data that arrived while no token was pending is waiting in ReceivedList, so the new token
      // may complete within this call.
      Status = Ip4DeliverReceived(IpInstance);
      DpcDispatch();
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// ---------------------------------------------------------------------------
// Cancel and poll

// Ends pending receive tokens: all (Context null) or the one given.
static EFI_STATUS EFIAPI Ip4AbortRxToken(NET_TOKEN_MAP *Map, NET_TOKEN_MAP_ITEM *Item, VOID *Context) {
  EFI_IP4_COMPLETION_TOKEN *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  if (Context != nullptr && Token != Context) {
    return EFI_SUCCESS;
  }
  // Removed before the signal, so that the caller can post the same token again from its notify
  // function.
  NetTokenMapRemove(Map, Item, nullptr);
  Token->Status = EFI_ABORTED;
  Token->Packet.RxData = nullptr;
  gBS->SignalEvent(Token->Event);
  // When a single token was asked for, the error ends the walk and tells Ip4InstanceCancel that it
  // was found. When all are being aborted, success keeps the walk going.
  return Context != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Cancels one token, looked up first among the transmits and then among the receives, or all of
// them when Token is null. Ip4InstanceClean and a repeated configuration use the second form and
// go on only if it succeeds.
EFI_STATUS Ip4InstanceCancel(IP4_INSTANCE *IpInstance, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (Token != nullptr) {
    NET_TOKEN_MAP_ITEM *Item = NetTokenMapFind(&IpInstance->TransmitTokens, Token);
    if (Item != nullptr) {
      Ip4CancelTransmits(IpInstance, Ip4SelectToken, Token);
      return EFI_SUCCESS;
    }
    EFI_STATUS Status = NetTokenMapForEach(&IpInstance->ReceiveTokens, Ip4AbortRxToken, Token);
    DpcDispatch();
    return Status == EFI_ABORTED ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  Ip4CancelTransmits(IpInstance, Ip4SelectAll, nullptr);
  NetTokenMapForEach(&IpInstance->ReceiveTokens, Ip4AbortRxToken, nullptr);
  DpcDispatch();
  // Emptiness is checked afterwards because a transmit whose frames the link cannot give back
  // remains in its map. The resulting EFI_DEVICE_ERROR keeps callers from releasing an interface
  // that is still in use.
  return NetTokenMapIsEmpty(&IpInstance->TransmitTokens) && NetTokenMapIsEmpty(&IpInstance->ReceiveTokens)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

static EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = Ip4CheckUsable(IpInstance);
  if (!EFI_ERROR(Status)) {
    Status = Ip4InstanceCancel(IpInstance, Token);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

static EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(This);
  // Waiting for the default address does not prevent polling, unlike the other calls that go
  // through Ip4CheckUsable, so such an instance can still drive the link. The poll acts on the MNP
  // child shared by the whole service.
  if (IpInstance->State == IP4_INSTANCE_UNCONFIGURED) {
    return EFI_NOT_STARTED;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = IpInstance->Service->Mnp;
  return Mnp->Poll(Mnp);
}

// Ip4InstanceInit copies this table into each instance, and Ip4InstanceFromProtocol finds the
// instance again from the address of that copy. The entries are matched by position, so they must
// keep the member order of EFI_IP4_PROTOCOL.
const EFI_IP4_PROTOCOL mIp4ProtocolTemplate = {
    Ip4GetModeData, Ip4Configure, Ip4Groups, Ip4Routes, Ip4Transmit, Ip4Receive, Ip4Cancel, Ip4Poll,
};

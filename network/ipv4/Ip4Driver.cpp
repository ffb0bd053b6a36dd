// The IPv4 driver binding and the per-controller service: entry and
// unload, Supported/Start/Stop, service creation and clean-up, the service
// binding's children, the one-second tick and media-change reconfiguration.
#include "network/ipv4/Ip4Driver.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/HiiUtil.h"
#include "lib/base/Memory.h"
#include "lib/uefi/Protocol/Dhcp4.h"
#include "lib/uefi/Protocol/Ip4Config2.h"
#include "lib/uefi/Protocol/LoadedImage.h"
#include "network/ipv4/Ip4ComponentName.h"

// Ties IPv4 to a network controller: entry fills in this record's handles and installs it, Start
// builds one service record per controller, and Stop takes it down again. The service record owns
// an MNP child, a default interface, a route table, the reassembly table and a timer, and it
// publishes a service binding through which children are created and destroyed. Received frames
// and the periodic tick drive it, and deferred calls do the reconfiguration after a media change.
// Children have to be gone before the service is, and the service before the image. The state
// fields marked DESTROYING keep late or nested calls from working on a record that is being torn
// down.
EFI_DRIVER_BINDING_PROTOCOL Ip4DriverBindingRecord = {
    Ip4DriverBindingSupported, Ip4DriverBindingStart, Ip4DriverBindingStop, IP4_DRIVER_VERSION, nullptr, nullptr,
};

// Counts services that Start completed and Stop has not yet freed. Ip4DriverUnload refuses to
// finish while it is not zero.
UINTN mIp4ServiceCount = 0;

// The IPsec arrival notification, until it has run.
static EFI_EVENT mIp4IpSecEvent = nullptr;

// ---------------------------------------------------------------------------
// Entry and unload

// Runs when an IPsec protocol is installed (and once at entry, for one
// installed before us): the protocol is looked up here, once, so that the
// security hook costs a pointer test per datagram while there is none.
// Until one is found the notification stays registered.
static VOID EFIAPI Ip4IpSecNotify(EFI_EVENT Event, VOID *Context) {
  VOID *Interface = nullptr;
  // Finding nothing is the normal result of the signal sent at entry when no IPsec protocol exists
  // yet; the event stays open for a later installation.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
    return;
  }
  mIpSec = static_cast<EFI_IPSEC2_PROTOCOL *>(Interface);
  IpSecPresent = TRUE;
  gBS->CloseEvent(Event);
  // Forgetting the closed event keeps Ip4DriverUnload from closing it a second time.
  if (mIp4IpSecEvent == Event) {
    mIp4IpSecEvent = nullptr;
  }
}

EFI_STATUS Ip4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The event is signalled at once so that a protocol installed before us
  // counts too.
  EFI_EVENT Event = nullptr;
  // A failure to create or register the event is not fatal: the driver binding is installed all
  // the same, without the IPsec notification.
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Ip4IpSecNotify, nullptr, &Event))) {
    VOID *Registration = nullptr;
    if (EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiIpSec2ProtocolGuid, Event, &Registration))) {
      gBS->CloseEvent(Event);
    } else {
      // Stored before the signal because the notification may run at once and close the event; it
      // clears this variable only if it finds its own event there.
      mIp4IpSecEvent = Event;
      gBS->SignalEvent(Event);
    }
  }

  // The handles must be set before the record is installed. DriverBindingHandle is also the agent
  // for the children's MNP and ARP opens, and closing those has to name the same agent.
  Ip4DriverBindingRecord.ImageHandle = ImageHandle;
  Ip4DriverBindingRecord.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  // The choice is made at build time from the two constants in the component name header. With
  // both FALSE, the last branch installs the driver binding alone.
  if constexpr (PcdIp4ComponentNameEnabled && PcdIp4ComponentName2Enabled) {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &Ip4DriverBindingRecord,
                                                  &gEfiComponentNameProtocolGuid, &gIp4ComponentName,
                                                  &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  } else if constexpr (PcdIp4ComponentNameEnabled) {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &Ip4DriverBindingRecord,
                                                  &gEfiComponentNameProtocolGuid, &gIp4ComponentName, nullptr);
  } else if constexpr (PcdIp4ComponentName2Enabled) {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &Ip4DriverBindingRecord,
                                                  &gEfiComponentName2ProtocolGuid, &gIp4ComponentName2, nullptr);
  } else {
    return gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid, &Ip4DriverBindingRecord,
                                                  nullptr);
  }
}

EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle) {
  // Runs first because it is what disconnects the driver from its controllers; the count tested
  // below shows whether services are left after it.
  EFI_STATUS Status = NetDriverUnload(ImageHandle);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A service that could not be stopped still points into this image.
  if (mIp4ServiceCount != 0) {
    return EFI_DEVICE_ERROR;
  }
  // Closed last, so an unload refused above leaves the notification working. It must not outlive
  // the image, since its function lies in it.
  if (mIp4IpSecEvent != nullptr) {
    gBS->CloseEvent(mIp4IpSecEvent);
    mIp4IpSecEvent = nullptr;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Comes first because the steps below call through gBS.
  EFI_STATUS Status = LibInitializeTables(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The setup form needs the HII protocols; without them the driver still
  // works and the form is not offered.
  HiiLibInitialize();
  // Every completion of the link runs as a deferred call: no driver without them.
  Status = DpcLibInitialize();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The handler is set before the driver binding is installed, so the driver can be unloaded as
  // soon as it can be connected.
  LoadedImage->Unload = Ip4DriverUnload;
  return Ip4DriverEntry(ImageHandle, SystemTable);
}

// ---------------------------------------------------------------------------
// Service record

EFI_STATUS Ip4ServiceApplyMnpConfig(IP4_SERVICE_RECORD *IpSb, BOOLEAN Force) {
  // Used while the service is created: the configuration is sent as it stands, before any
  // interface is on the list to derive it from.
  if (Force) {
    return IpSb->Mnp->Configure(IpSb->Mnp, &IpSb->MnpConfig);
  }
  // The link filter is shared, so one promiscuous instance on any interface is enough. With two
  // such children, the first to leave changes nothing, and the second turns the filter off.
  BOOLEAN Wanted = FALSE;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &IpSb->InterfaceList) {
    IP4_LINK_INTERFACE *IpIf = RecordFromMember(Entry, &IP4_LINK_INTERFACE::Link);
    IpIf->PromiscuousReceive = FALSE;
    LIST_ENTRY *InstanceEntry;
    LIST_FOR_EACH(InstanceEntry, &IpIf->IpInstances) {
      IP4_INSTANCE *IpInstance = RecordFromMember(InstanceEntry, &IP4_INSTANCE::InterfaceLink);
      if (IpInstance->ConfigData.AcceptPromiscuous) {
        IpIf->PromiscuousReceive = TRUE;
        Wanted = TRUE;
      }
    }
  }
  // An unchanged filter makes no Configure call, so the link is not disturbed when ordinary
  // children come and go.
  if (IpSb->MnpConfig.EnablePromiscuousReceive == Wanted) {
    return EFI_SUCCESS;
  }
  BOOLEAN Previous = IpSb->MnpConfig.EnablePromiscuousReceive;
  IpSb->MnpConfig.EnablePromiscuousReceive = Wanted;
  EFI_STATUS Status = IpSb->Mnp->Configure(IpSb->Mnp, &IpSb->MnpConfig);
  if (EFI_ERROR(Status)) {
    // The field has to show what MNP accepted. If the refused value stayed, the next call would
    // compare equal and never try again.
    IpSb->MnpConfig.EnablePromiscuousReceive = Previous;
  }
  return Status;
}

static EFI_STATUS EFIAPI Ip4GetStats(IP4_STATS_PROTOCOL *This, UINTN *Size, IP4_STATS *Stats) {
  if (This == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The caller's size is saved before the needed size is written over it. A call with size 0 and a
  // null Stats thus gets EFI_BUFFER_TOO_SMALL together with the size to allocate.
  UINTN Room = *Size;
  *Size = sizeof(IP4_STATS);
  if (Room < sizeof(IP4_STATS) || Stats == nullptr) {
    return EFI_BUFFER_TOO_SMALL;
  }
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromStats(This);
  // The tick runs at TPL_CALLBACK too, so raising to that level keeps it from changing counters
  // halfway through the copy.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  CopyMem(Stats, &IpSb->Stats, sizeof(IP4_STATS));
  // These two are current amounts kept by the reassembly table, not running counters, so they are
  // written over the copied fields.
  Stats->ReassemblyBytes = IpSb->ReassemblyTable.BytesCharged;
  Stats->ReassemblyEntries = IpSb->ReassemblyTable.EntryCount;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4ServiceCreate(EFI_HANDLE ControllerHandle, EFI_HANDLE ImageHandle, IP4_SERVICE_RECORD **Service) {
  *Service = nullptr;
  // The record starts zeroed because any failure below ends in Ip4ServiceClean, which takes a null
  // pointer or a FALSE flag as a step that was never reached.
  IP4_SERVICE_RECORD *IpSb = AllocateZeroRecord<IP4_SERVICE_RECORD>();
  if (IpSb == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  IpSb->Signature = IP4_SERVICE_SIGNATURE;
  Ip4FreeListsStart();
  // Remembers that this service holds a start of the free lists, so that cleaning up stops them
  // once and no more.
  IpSb->FreeListsStarted = TRUE;
  IpSb->ServiceBinding.CreateChild = Ip4ServiceBindingCreateChild;
  IpSb->ServiceBinding.DestroyChild = Ip4ServiceBindingDestroyChild;
  IpSb->State = IP4_SERVICE_UNCONFIGURED;
  IpSb->ChildCount = 0;
  InitializeListHead(&IpSb->ChildList);
  InitializeListHead(&IpSb->InterfaceList);
  Ip4ReassemblyTableInit(&IpSb->ReassemblyTable, &IpSb->Stats);
  IpSb->StatsProtocol.Revision = IP4_STATS_PROTOCOL_REVISION;
  IpSb->StatsProtocol.GetStats = Ip4GetStats;
  IpSb->IgmpState.V1RouterTicks = 0;
  InitializeListHead(&IpSb->IgmpState.JoinedGroups);
  IpSb->ImageHandle = ImageHandle;
  IpSb->ControllerHandle = ControllerHandle;
  IpSb->MnpConfig.ReceivedQueueTimeoutValue = 0;
  IpSb->MnpConfig.TransmitQueueTimeoutValue = 0;
  IpSb->MnpConfig.ProtocolTypeFilter = IP4_ETHER_PROTO;
  IpSb->MnpConfig.EnableUnicastReceive = TRUE;
  IpSb->MnpConfig.EnableMulticastReceive = TRUE;
  IpSb->MnpConfig.EnableBroadcastReceive = TRUE;
  IpSb->MnpConfig.EnablePromiscuousReceive = FALSE;
  IpSb->MnpConfig.FlushQueuesOnReset = TRUE;
  IpSb->MnpConfig.EnableReceiveTimestamps = FALSE;
  IpSb->MnpConfig.DisableBackgroundPolling = FALSE;
  IpSb->Reconfiguring = FALSE;
  // Starting with TRUE keeps the first tick from taking a present link for one that has just come
  // back, which would ask for a reconfiguration.
  IpSb->MediaPresent = TRUE;

  EFI_STATUS Status;
  // Declared ahead of the first goto because C++ does not let a jump to OnError pass over an
  // initialised variable in the same scope.
  VOID *Mnp = nullptr;
  IpSb->DefaultRouteTable = Ip4RtTableCreate();
  if (IpSb->DefaultRouteTable == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnError;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_TIMER, TPL_CALLBACK, Ip4ServiceTick, IpSb, &IpSb->TickTimer);
  if (EFI_ERROR(Status)) {
    // On failure the output is set back to null, here and for the MNP handle and the MAC string
    // below, so that cleaning up does not release a value that was never valid.
    IpSb->TickTimer = nullptr;
    goto OnError;
  }
  Status = NetServiceChildCreate(ControllerHandle, ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                 &IpSb->MnpHandle);
  if (EFI_ERROR(Status)) {
    IpSb->MnpHandle = nullptr;
    goto OnError;
  }
  // Opening BY_DRIVER puts this driver on the MNP child handle, so disconnecting that handle calls
  // Ip4DriverBindingStop with it as the controller.
  Status = gBS->OpenProtocol(IpSb->MnpHandle, &gEfiManagedNetworkProtocolGuid, &Mnp, ImageHandle, ControllerHandle,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  // Set after a successful open and nothing else: Ip4ServiceClean reads a non-null Mnp as meaning
  // that the protocol has to be closed.
  IpSb->Mnp = static_cast<EFI_MANAGED_NETWORK_PROTOCOL *>(Mnp);
  // Comes before GetModeData because an MNP child that is not configured answers that call with
  // EFI_NOT_STARTED, which would end the creation here.
  Status = Ip4ServiceApplyMnpConfig(IpSb, TRUE);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  Status = IpSb->Mnp->GetModeData(IpSb->Mnp, nullptr, &IpSb->SnpMode);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  // The link must carry at least a header, the largest options and one
  // fragment's worth of data; anything less cannot be an IPv4 link.
  if (IpSb->SnpMode.MaxPacketSize < IP4_MAX_HEADLEN + 4 + 8) {
    Status = EFI_UNSUPPORTED;
    goto OnError;
  }
  Status = Ip4IgmpInit(IpSb);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }
  Status = NetMacAddressString(ControllerHandle, ImageHandle, &IpSb->MacString);
  if (EFI_ERROR(Status)) {
    IpSb->MacString = nullptr;
    goto OnError;
  }
  IpSb->DefaultInterface = Ip4InterfaceCreate(IpSb->Mnp, ControllerHandle, ImageHandle);
  if (IpSb->DefaultInterface == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
    goto OnError;
  }
  // From here on Ip4ServiceApplyMnpConfig finds the default interface and the instances on it.
  InsertHeadList(&IpSb->InterfaceList, &IpSb->DefaultInterface->Link);

  ZeroMem(&IpSb->Config2Instance, sizeof(IpSb->Config2Instance));
  Status = Config2StateInit(&IpSb->Config2Instance);
  if (EFI_ERROR(Status)) {
    goto OnError;
  }

  // What remains is the room behind a header without options: a 1500-byte link gives 1500 - 20 =
  // 1480, or 1476 on a VLAN. The size check above has already refused links so small that these
  // subtractions would wrap.
  IpSb->MaxPacketSize = IpSb->SnpMode.MaxPacketSize - IP4_MIN_HEADLEN;
  if (NetVlanIdOf(ControllerHandle) != 0) {
    IpSb->MaxPacketSize -= 4;  // the VLAN tag rides in the frame
  }
  IpSb->BaseMaxPacketSize = IpSb->MaxPacketSize;
  *Service = IpSb;
  return EFI_SUCCESS;

// Each jump here has set Status. The caller's pointer is still null, so it cannot pick up the
// record freed below.
OnError:
  Ip4ServiceClean(IpSb);
  FreePool(IpSb);
  return Status;
}

// Takes down a complete service as well as one whose creation stopped halfway. Each owned item is
// tested and then cleared, so steps never reached are skipped. The record itself stays allocated,
// and the caller frees it.
EFI_STATUS Ip4ServiceClean(IP4_SERVICE_RECORD *IpSb) {
  // The interface goes while the MNP child it was created on still exists; that child is destroyed
  // further down.
  if (IpSb->DefaultInterface != nullptr) {
    Ip4InterfaceRelease(IpSb->DefaultInterface, nullptr);
    IpSb->DefaultInterface = nullptr;
  }
  if (IpSb->DefaultRouteTable != nullptr) {
    Ip4RtTableRelease(IpSb->DefaultRouteTable);
    IpSb->DefaultRouteTable = nullptr;
  }
  Ip4ReassemblyTableClean(&IpSb->ReassemblyTable);
  // The group records of the service (the all-systems membership among
  // them); the link's filters go with the MNP child.
  Ip4IgmpClean(IpSb);
  if (IpSb->MnpHandle != nullptr) {
    // The open is closed before the child is destroyed, with the same agent and controller handles
    // as in Ip4ServiceCreate; CloseProtocol finds the open by them.
    if (IpSb->Mnp != nullptr) {
      gBS->CloseProtocol(IpSb->MnpHandle, &gEfiManagedNetworkProtocolGuid, IpSb->ImageHandle, IpSb->ControllerHandle);
      IpSb->Mnp = nullptr;
    }
    NetServiceChildDestroy(IpSb->ControllerHandle, IpSb->ImageHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                           IpSb->MnpHandle);
    IpSb->MnpHandle = nullptr;
  }
  if (IpSb->TickTimer != nullptr) {
    gBS->SetTimer(IpSb->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(IpSb->TickTimer);
    IpSb->TickTimer = nullptr;
  }
  if (IpSb->ReconfigureEvent != nullptr) {
    gBS->CloseEvent(IpSb->ReconfigureEvent);
    IpSb->ReconfigureEvent = nullptr;
  }
  IpSb->Reconfiguring = FALSE;
  if (IpSb->MacString != nullptr) {
    FreePool(IpSb->MacString);
    IpSb->MacString = nullptr;
  }
  // Returns at once if Config2StateInit was never reached, since Initialized is still FALSE from
  // the zeroed allocation.
  Config2StateClean(&IpSb->Config2Instance);
  if (IpSb->FreeListsStarted) {
    IpSb->FreeListsStarted = FALSE;
    Ip4FreeListsStop();
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Tick and media change

static VOID EFIAPI Ip4ReconfigureDpc(VOID *Context) {
  IP4_SERVICE_RECORD *IpSb = static_cast<IP4_SERVICE_RECORD *>(Context);
  // Ip4DriverBindingStop sets this state and then dispatches the queue, so a call still waiting at
  // that time ends here without starting DHCP on a service that is going away.
  if (IpSb->State == IP4_SERVICE_DESTROYING) {
    return;
  }
  // A configured or half-configured service falls back, since its address may not fit the network
  // it has been plugged into.
  if (IpSb->State > IP4_SERVICE_UNCONFIGURED) {
    IpSb->State = IP4_SERVICE_UNCONFIGURED;
  }
  IpSb->Reconfiguring = TRUE;
  Config2BeginDhcp(&IpSb->Config2Instance);
}

// The event does no work itself. It queues the deferred call, which runs at TPL_CALLBACK when the
// queue is next dispatched.
VOID EFIAPI Ip4ReconfigureNotify(EFI_EVENT Event, VOID *Context) { DpcQueue(TPL_CALLBACK, Ip4ReconfigureDpc, Context); }

VOID EFIAPI Ip4ServiceTick(EFI_EVENT Event, VOID *Context) {
  IP4_SERVICE_RECORD *IpSb = static_cast<IP4_SERVICE_RECORD *>(Context);
  // Kept before the new state is read, because the change between two ticks is what counts, not
  // the state.
  BOOLEAN OldMediaPresent = IpSb->MediaPresent;
  Ip4ServiceReceiveTick(IpSb);
  Ip4AgePackets(IpSb);
  Ip4IgmpTick(IpSb);

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  // Zeroed so that MediaPresent reads as FALSE if the call returns EFI_NOT_STARTED without filling
  // the structure.
  ZeroMem(&SnpMode, sizeof(SnpMode));
  EFI_STATUS Status = IpSb->Mnp->GetModeData(IpSb->Mnp, nullptr, &SnpMode);
  // With any other error the last known media state stays, so a passing failure is not taken for a
  // pulled cable.
  if (!EFI_ERROR(Status) || Status == EFI_NOT_STARTED) {
    IpSb->MediaPresent = SnpMode.MediaPresent;
    // Acts on the step from absent to present alone: for FALSE, TRUE, TRUE on three ticks it
    // signals once, on the second. A link that goes away changes just the flag.
    if (!OldMediaPresent && IpSb->MediaPresent && IpSb->ReconfigureEvent != nullptr) {
      gBS->SignalEvent(IpSb->ReconfigureEvent);
      // Runs deferred calls already queued now, without waiting for another dispatch.
      DpcDispatch();
    }
  }
}

// ---------------------------------------------------------------------------
// Driver binding

EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // TEST_PROTOCOL checks for presence and leaves no open behind, so nothing has to be closed. Both
  // service bindings are required: MNP carries the packets, and ARP provides the interface's ARP
  // child.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Names the same three interfaces that Start installs. If one cannot be removed, the boot services
// put back those already removed, which lets Stop keep the service running after a failure.
static EFI_STATUS Ip4UninstallServiceProtocols(IP4_SERVICE_RECORD *IpSb) {
  return gBS->UninstallMultipleProtocolInterfaces(IpSb->ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                                  &IpSb->ServiceBinding, &gEfiIp4Config2ProtocolGuid,
                                                  &IpSb->Config2Instance.Config2Protocol, &gIp4StatsProtocolGuid,
                                                  &IpSb->StatsProtocol, nullptr);
}

EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // The service binding on the controller is the mark of a running service, so a second Start ends
  // here before it allocates anything.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  IP4_SERVICE_RECORD *IpSb = nullptr;
  Status = Ip4ServiceCreate(ControllerHandle, This->DriverBindingHandle, &IpSb);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // A copy is passed because the call takes the address of a handle; the protocols go onto the
  // existing controller handle.
  EFI_HANDLE Handle = ControllerHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIp4ServiceBindingProtocolGuid, &IpSb->ServiceBinding,
                                                  &gEfiIp4Config2ProtocolGuid, &IpSb->Config2Instance.Config2Protocol,
                                                  &gIp4StatsProtocolGuid, &IpSb->StatsProtocol, nullptr);
  if (EFI_ERROR(Status)) {
    // Nothing was published, so no protocol has to be removed here, unlike in the failure path
    // further down.
    Ip4ServiceClean(IpSb);
    FreePool(IpSb);
    return Status;
  }
  Status = Ip4InterfaceReceive(IpSb->DefaultInterface, nullptr, Ip4FrameArrived, IpSb);
  // A receive may already be pending on the interface, since the protocols installed above can be
  // used at once; that is the state wanted here.
  if (Status == EFI_ALREADY_STARTED) {
    Status = EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) {
    // The tick starts once the record is complete and receiving, because it reads the link through
    // IpSb->Mnp without testing it.
    Status = gBS->SetTimer(IpSb->TickTimer, TimerPeriodic, IP4_TIMER_INTERVAL_IN_100NS);
  }
  if (EFI_ERROR(Status)) {
    // The protocols go before the record is freed, as other drivers could still reach it through
    // them.
    Ip4UninstallServiceProtocols(IpSb);
    Ip4ServiceClean(IpSb);
    FreePool(IpSb);
    return Status;
  }
  // One step of a linear congruential generator spreads the seed, wrapping at 32 bits. A seed of 1
  // gives 1103527590, whose low 16 bits make the first identification 32422. The counter is
  // shared, so each further service that starts sets it anew.
  UINT32 Seed = NetRandomSeed() * 1103515245u + 12345u;
  Ip4NextIdentification = UINT16(Seed % 4294967295u);
  // Counted after the last step that can fail, so the error paths above have nothing to take back.
  mIp4ServiceCount++;
  return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI Ip4DestroyListedChild(LIST_ENTRY *Entry, VOID *Context) {
  IP4_INSTANCE *IpInstance = RecordFromMember(Entry, &IP4_INSTANCE::ChildLink);
  IP4_DESTROY_CHILD_CONTEXT *Destroy = static_cast<IP4_DESTROY_CHILD_CONTEXT *>(Context);
  // A child the caller did not name is left alone and reported as success, since skipping it is
  // not a failure.
  if (!NetHandleInBuffer(IpInstance->ChildHandle, Destroy->NumberOfChildren, Destroy->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  // Goes through the service binding, so a child destroyed by Stop takes the same path as one
  // destroyed by its user, including its removal from ChildList.
  return Destroy->ServiceBinding->DestroyChild(Destroy->ServiceBinding, IpInstance->ChildHandle);
}

// The ARP driver takes the default interface's ARP child away: the
// service goes on with a fresh default interface and route table, and
// waits for an address again.
static VOID Ip4ReplaceDefaultInterface(IP4_SERVICE_RECORD *IpSb) {
  // The pending receive belongs to the old interface and is cancelled before that interface is
  // released.
  Ip4InterfaceCancelReceive(IpSb->DefaultInterface);
  Ip4InterfaceRelease(IpSb->DefaultInterface, nullptr);
  IpSb->DefaultInterface = nullptr;
  Ip4RtTableRelease(IpSb->DefaultRouteTable);
  IpSb->DefaultRouteTable = nullptr;

  // Both replacements are created before either goes into the record. If one is missing the other
  // is released, so the service never pairs a new interface with no route table.
  IP4_LINK_INTERFACE *IpIf = Ip4InterfaceCreate(IpSb->Mnp, IpSb->ControllerHandle, IpSb->ImageHandle);
  IP4_RT_TABLE *Table = Ip4RtTableCreate();
  if (IpIf == nullptr || Table == nullptr) {
    if (IpIf != nullptr) {
      Ip4InterfaceRelease(IpIf, nullptr);
    }
    if (Table != nullptr) {
      Ip4RtTableRelease(Table);
    }
    return;
  }
  IpSb->DefaultInterface = IpIf;
  InsertHeadList(&IpSb->InterfaceList, &IpIf->Link);
  IpSb->DefaultRouteTable = Table;
  // The receive cancelled above has to be started again, now on the new default interface.
  Ip4ServiceReceive(IpSb);
  IpSb->State = IP4_SERVICE_UNCONFIGURED;
}

EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                       UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  BOOLEAN IsDhcp4 = FALSE;
  // ControllerHandle can be the network controller itself or a handle of MNP, ARP or DHCP4 that
  // this driver opened. The three lookups find the controller behind it, and which of them
  // succeeds tells DHCP4 apart from the rest.
  EFI_HANDLE NicHandle = NetFindNicHandle(ControllerHandle, &gEfiManagedNetworkProtocolGuid);
  if (NicHandle == nullptr) {
    NicHandle = NetFindNicHandle(ControllerHandle, &gEfiArpProtocolGuid);
  }
  if (NicHandle == nullptr) {
    NicHandle = NetFindNicHandle(ControllerHandle, &gEfiDhcp4ProtocolGuid);
    IsDhcp4 = NicHandle != nullptr;
  }
  if (NicHandle == nullptr) {
    return EFI_SUCCESS;
  }

  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid, &Interface,
                                        This->DriverBindingHandle, NicHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Interface);
  // Only a service binding of this driver leads to one of its records.
  if (EFI_ERROR(Status) || ServiceBinding == nullptr ||
      ServiceBinding->CreateChild != Ip4ServiceBindingCreateChild) {
    return EFI_DEVICE_ERROR;
  }
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromBinding(ServiceBinding);

  // Losing the DHCP4 child ends just the DHCP part. The service, its children and its interface
  // carry on.
  if (IsDhcp4) {
    Status = Config2TearDownDhcp4(&IpSb->Config2Instance);
    if (IpSb->Config2Instance.Dhcp4DoneEvent != nullptr) {
      gBS->CloseEvent(IpSb->Config2Instance.Dhcp4DoneEvent);
      IpSb->Config2Instance.Dhcp4DoneEvent = nullptr;
    }
    return Status;
  }

  // The firmware stops a controller in two rounds: first with the children to destroy, then with
  // none. This is the first round, and the service itself stays.
  if (NumberOfChildren != 0) {
    IP4_DESTROY_CHILD_CONTEXT Context = {ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return NetListDestroyAll(&IpSb->ChildList, Ip4DestroyListedChild, &Context, nullptr);
  }

  // Taking away the default interface's ARP child does not end the service, unlike taking away its
  // MNP child.
  if (IpSb->DefaultInterface != nullptr && IpSb->DefaultInterface->ArpHandle != nullptr &&
      ControllerHandle == IpSb->DefaultInterface->ArpHandle) {
    Ip4ReplaceDefaultInterface(IpSb);
    return EFI_SUCCESS;
  }

  // The service goes when its last child has gone, because each child's record points back to it.
  if (IsListEmpty(&IpSb->ChildList)) {
    // Kept so that a service whose protocols cannot be removed goes back to the state it was in.
    INTN State = IpSb->State;
    IpSb->State = IP4_SERVICE_DESTROYING;
    // Work queued for the service runs now, while the record is whole.
    DpcDispatch();
    // The protocols go first: a record still reachable through them must
    // not be freed.
    Status = Ip4UninstallServiceProtocols(IpSb);
    if (EFI_ERROR(Status)) {
      IpSb->State = State;
      return Status;
    }
    Ip4ServiceClean(IpSb);
    // The name buffer is shared by all controllers, so it is dropped here even if it was built for
    // another one; the next query builds a new one.
    Ip4ComponentNameFreeControllerName();
    FreePool(IpSb);
    mIp4ServiceCount--;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Service binding

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromBinding(This);
  // The pool memory is not zeroed, so nothing in the record may be read before Ip4InstanceInit has
  // run.
  IP4_INSTANCE *IpInstance = static_cast<IP4_INSTANCE *>(AllocatePool(sizeof(IP4_INSTANCE)));
  if (IpInstance == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Ip4InstanceInit(IpSb, IpInstance);

  // A null handle on entry asks for a new one. On failure the caller's value is put back, so it
  // does not keep a handle that vanished with the protocol.
  EFI_HANDLE GivenHandle = *ChildHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid,
                                                             &IpInstance->Ip4Protocol, nullptr);
  if (EFI_ERROR(Status)) {
    Ip4InstanceClean(IpInstance);
    FreePool(IpInstance);
    *ChildHandle = GivenHandle;
    return Status;
  }
  IpInstance->ChildHandle = *ChildHandle;

  VOID *Mnp = nullptr;
  // Records the new handle as a child of the MNP handle. The firmware finds the children to stop
  // by this open, and Ip4IsMnpChild looks for it when a name is asked for.
  Status = gBS->OpenProtocol(IpSb->MnpHandle, &gEfiManagedNetworkProtocolGuid, &Mnp,
                             Ip4DriverBindingRecord.DriverBindingHandle, IpInstance->ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(IpInstance->ChildHandle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol,
                                             nullptr);
    Ip4InstanceClean(IpInstance);
    FreePool(IpInstance);
    *ChildHandle = GivenHandle;
    return Status;
  }

  // The list and its count change together at TPL_CALLBACK, so code at that level does not see one
  // without the other.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  InsertTailList(&IpSb->ChildList, &IpInstance->ChildLink);
  IpSb->ChildCount++;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

// The child's opens of MNP and of its interface's ARP child, which record
// it as a child of those handles.
static VOID Ip4OpenChildLinks(IP4_INSTANCE *IpInstance) {
  // Puts back what Ip4CloseChildLinks took away when a destruction fails. The pointer returned is
  // not used; the opens are made for the record they leave.
  VOID *Interface = nullptr;
  gBS->OpenProtocol(IpInstance->Service->MnpHandle, &gEfiManagedNetworkProtocolGuid, &Interface,
                    Ip4DriverBindingRecord.DriverBindingHandle, IpInstance->ChildHandle,
                    EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // A child gets an ARP link just when its interface has an ARP child.
  if (IpInstance->Interface != nullptr && IpInstance->Interface->Arp != nullptr) {
    gBS->OpenProtocol(IpInstance->Interface->ArpHandle, &gEfiArpProtocolGuid, &Interface,
                      Ip4DriverBindingRecord.DriverBindingHandle, IpInstance->ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
}

// Agent and controller handle must be the ones used for opening, since CloseProtocol looks the
// open up by them.
static VOID Ip4CloseChildLinks(IP4_INSTANCE *IpInstance) {
  gBS->CloseProtocol(IpInstance->Service->MnpHandle, &gEfiManagedNetworkProtocolGuid,
                     Ip4DriverBindingRecord.DriverBindingHandle, IpInstance->ChildHandle);
  if (IpInstance->Interface != nullptr && IpInstance->Interface->Arp != nullptr) {
    gBS->CloseProtocol(IpInstance->Interface->ArpHandle, &gEfiArpProtocolGuid,
                       Ip4DriverBindingRecord.DriverBindingHandle, IpInstance->ChildHandle);
  }
}

EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  IP4_SERVICE_RECORD *IpSb = Ip4ServiceFromBinding(This);
  VOID *Interface = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid, &Interface,
                                        Ip4DriverBindingRecord.DriverBindingHandle, ChildHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EFI_IP4_PROTOCOL *Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Interface);
  // Another driver's IPv4 protocol is not stepped back from.
  if (EFI_ERROR(Status) || Ip4 == nullptr || Ip4->GetModeData != mIp4ProtocolTemplate.GetModeData) {
    return EFI_UNSUPPORTED;
  }
  IP4_INSTANCE *IpInstance = Ip4InstanceFromProtocol(Ip4);
  // The record was found by stepping back from the protocol pointer, so its signature is checked
  // before any other field is used.
  if (IpInstance->Signature != IP4_PROTOCOL_SIGNATURE) {
    return EFI_UNSUPPORTED;
  }
  // A child of another controller's service is refused; otherwise its link would leave one list
  // while the count of the other went down.
  if (IpInstance->Service != IpSb) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Drivers stopped by the uninstall below may ask for the same child to be destroyed again. The
  // nested call reports success and leaves the work to the outer one.
  if (IpInstance->State == IP4_INSTANCE_DESTROYING) {
    gBS->RestoreTPL(OldTpl);
    return EFI_SUCCESS;
  }
  // Both failure paths below put this state back, so a child that could not be destroyed can be
  // used, or destroyed, again.
  UINTN State = IpInstance->State;
  IpInstance->State = IP4_INSTANCE_DESTROYING;
  Ip4CloseChildLinks(IpInstance);
  gBS->RestoreTPL(OldTpl);

  // At the caller's level: drivers stacked on the child are stopped now
  // and may call back into this driver.
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol,
                                                    nullptr);
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    // The protocol is still installed, so restoring the links and the state brings the child back
    // as it was.
    Ip4OpenChildLinks(IpInstance);
    IpInstance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }
  Status = Ip4InstanceClean(IpInstance);
  if (EFI_ERROR(Status)) {
    EFI_HANDLE Handle = ChildHandle;
    // Here the protocol is already gone and has to be installed again before the links are opened,
    // because they name the child's handle as controller.
    gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiIp4ProtocolGuid, &IpInstance->Ip4Protocol, nullptr);
    IpInstance->ChildHandle = Handle;
    Ip4OpenChildLinks(IpInstance);
    IpInstance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }
  // Comes after the last step that can fail: from here on the child is not brought back.
  Ip4InstanceDropDelivery(IpInstance);
  RemoveEntryList(&IpInstance->ChildLink);
  IpSb->ChildCount--;
  // A promiscuous child that goes takes its share of the link filter along.
  Ip4ServiceApplyMnpConfig(IpSb, FALSE);
  gBS->RestoreTPL(OldTpl);
  // Freed after it has left ChildList and the level is restored, when the service no longer holds
  // a link to it.
  FreePool(IpInstance);
  return EFI_SUCCESS;
}

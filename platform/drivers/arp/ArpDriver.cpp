// Driver binding, service binding and entry of the ARP driver.
#include "platform/drivers/arp/ArpDriver.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/DriverSupport.h"

namespace {

// Stays NULL when ArpDriverEntry finds no deferred call protocol. ArpStart then chooses direct
// receiving and ArpQueueDpc answers EFI_UNSUPPORTED.
EFI_DPC_PROTOCOL *mArpDpc = NULL;

// Steps back from the embedded ServiceBinding member to the record around it. This must not be
// NULL, which the callers check first. ArpTearDown zeroes the signature before it frees the
// record.
ARP_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  ARP_SERVICE *Service = RecordFromMember(This, &ARP_SERVICE::ServiceBinding);
  return Service->Signature == ARP_SERVICE_SIGNATURE ? Service : NULL;
}

// Builds the child, publishes it on *ChildHandle and only then links it to the service. If the
// installation fails the record was never linked, so freeing it is the whole cleanup.
EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = ServiceOf(This);
  if (Service == NULL || Service->Stopping) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = AllocateZeroRecord<ARP_INSTANCE>();
  if (Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The member functions must be in place before DriverInstallChild publishes the interface, since
  // others can call it from that moment.
  ArpInitializeInstance(Service, Instance);
  // The parent is the service's MNP child, not the controller, so the handle database shows each
  // ARP child below the handle the driver holds BY_DRIVER.
  EFI_STATUS Status = DriverInstallChild(ChildHandle, &gEfiArpProtocolGuid, &Instance->Arp, Service->MnpChildHandle,
                                         &gEfiManagedNetworkProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The timer and the receive handling walk Instances at TPL_CALLBACK, so a change to the list
  // must hold them off.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  InsertTailList(&Service->Instances, &Instance->Link);
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

// Unpublishes the child first and only then resets, unlinks and frees it, so a refused uninstall
// leaves it in working order.
EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_SERVICE *Service = ServiceOf(This);
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_ARP_PROTOCOL *Arp;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp), Service->DriverHandle,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  ARP_INSTANCE *Instance = RecordFromMember(Arp, &ARP_INSTANCE::Arp);
  // The handle may carry a child of another ARP service, so both the signature and the owning
  // service must match before the record is touched.
  if (Instance->Signature != ARP_INSTANCE_SIGNATURE || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // Uninstalling the protocol can stop a driver above, which may ask to destroy this same child
  // again. That nested call ends here with success and leaves the freeing to the outer call.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  Instance->Destroyed = TRUE;
  EFI_STATUS Status = DriverRemoveChild(ChildHandle, &gEfiArpProtocolGuid, &Instance->Arp, Service->MnpChildHandle,
                                        &gEfiManagedNetworkProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    // The child stays alive, so the mark is taken back; otherwise a later attempt would report
    // success without doing anything.
    Instance->Destroyed = FALSE;
    return Status;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // A pending request may name this child as its asker or hold its waiters. The reset moves or
  // ends those, so no pointer to the record outlives the FreePool below.
  if (Instance->Configured) {
    ArpResetInstance(Instance);
  }
  RemoveEntryList(&Instance->Link);
  gBS->RestoreTPL(OldTpl);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

// TEST_PROTOCOL opens leave nothing to close. An ARP service binding already on the controller,
// whoever installed it, gives EFI_ALREADY_STARTED; otherwise the answer is whether a Managed
// Network service binding is there.
EFI_STATUS EFIAPI ArpSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, NULL, This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, NULL, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Releases what Start made, in reverse order; safe on a partly built service.
VOID ArpTearDown(ARP_SERVICE *Service) {
  // Set before anything is released: from here ArpStartReceiving posts no new receive and
  // ArpTimerNotify returns at once.
  Service->Stopping = TRUE;
  // Deferred work already queued runs now and sees the service stopping.
  ArpDispatchDpc();
  if (Service->Timer != NULL) {
    gBS->CloseEvent(Service->Timer);
    Service->Timer = NULL;
  }
  if (Service->Mnp != NULL) {
    // The token lives inside the service record, so MNP has to give it up before the event is
    // closed and the record freed.
    if (Service->RxPosted) {
      Service->Mnp->Cancel(Service->Mnp, &Service->RxToken);
      Service->RxPosted = FALSE;
    }
    Service->Mnp->Configure(Service->Mnp, NULL);
  }
  if (Service->RxToken.Event != NULL) {
    gBS->CloseEvent(Service->RxToken.Event);
    Service->RxToken.Event = NULL;
  }
  // The timer is closed and MNP is reset by now, so nothing adds to the lists while they are
  // emptied. Waiting callers have their events signalled here.
  ArpCleanService(Service);
  if (Service->MnpChildHandle != NULL) {
    // Mnp is NULL when the BY_DRIVER open never succeeded, and then there is no open to close.
    // When there is one, it must go before DestroyChild, which needs to uninstall that protocol.
    if (Service->Mnp != NULL) {
      gBS->CloseProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid, Service->DriverHandle, Service->ControllerHandle);
      Service->Mnp = NULL;
    }
    EFI_SERVICE_BINDING_PROTOCOL *MnpSb;
    if (!EFI_ERROR(gBS->OpenProtocol(Service->ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                     reinterpret_cast<VOID **>(&MnpSb), Service->DriverHandle, Service->ControllerHandle,
                                     EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      MnpSb->DestroyChild(MnpSb, Service->MnpChildHandle);
    }
    Service->MnpChildHandle = NULL;
  }
  Service->Signature = 0;
  FreePool(Service);
}

// Creates an MNP child, holds it BY_DRIVER, configures it for ARP frames, starts the timer and the
// first receive, and publishes the service last. Each failure after the allocation goes through
// Fail, where ArpTearDown reads from the NULL fields what was not yet made.
EFI_STATUS EFIAPI ArpStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SERVICE_BINDING_PROTOCOL *MnpSb;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&MnpSb), This->DriverBindingHandle, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ARP_SERVICE *Service = AllocateZeroRecord<ARP_SERVICE>();
  if (Service == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = ARP_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = ArpCreateChild;
  Service->ServiceBinding.DestroyChild = ArpDestroyChild;
  Service->ControllerHandle = ControllerHandle;
  Service->DriverHandle = This->DriverBindingHandle;
  // The list heads are set up before the first jump to Fail, because ArpCleanService walks Pending
  // and Cache, and a merely zeroed head does not count as an empty list.
  InitializeListHead(&Service->Instances);
  InitializeListHead(&Service->Cache);
  for (UINTN Bucket = 0; Bucket < PcdArpCacheBuckets; Bucket++) {
    InitializeListHead(&Service->CacheBuckets[Bucket]);
  }
  Service->StatsProtocol.Revision = ARP_STATS_PROTOCOL_REVISION;
  Service->StatsProtocol.GetStats = ArpGetStats;
  InitializeListHead(&Service->Pending);

  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  Status = MnpSb->CreateChild(MnpSb, &Service->MnpChildHandle);
  if (EFI_ERROR(Status)) {
    Service->MnpChildHandle = NULL;
    goto Fail;
  }
  Status = gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Service->Mnp),
                             Service->DriverHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = NULL;
    goto Fail;
  }
  Status = Service->Mnp->GetModeData(Service->Mnp, NULL, &Service->SnpMode);
  // The MNP child is not configured yet, so EFI_NOT_STARTED is the expected answer and the mode
  // data is used all the same.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    goto Fail;
  }
  // Addresses of this size are copied into arrays of ARP_MAX_HW_ADDRESS bytes, so only 1 to 32 is
  // accepted; Ethernet's 6 passes.
  if (Service->SnpMode.HwAddressSize == 0 || Service->SnpMode.HwAddressSize > ARP_MAX_HW_ADDRESS) {
    Status = EFI_UNSUPPORTED;
    goto Fail;
  }
  Config.ProtocolTypeFilter = ARP_ETHER_TYPE;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  Status = Service->Mnp->Configure(Service->Mnp, &Config);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // With deferred calls the notify runs at TPL_NOTIFY and only queues ArpRxDpc. Without them it
  // does the work itself, so it must run at TPL_CALLBACK, the level that guards the service's
  // lists.
  Service->RxDirect = mArpDpc == NULL;
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Service->RxDirect ? TPL_CALLBACK : TPL_NOTIFY, ArpRxNotify, Service,
                            &Service->RxToken.Event);
  if (EFI_ERROR(Status)) {
    Service->RxToken.Event = NULL;
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTimerNotify, Service, &Service->Timer);
  if (EFI_ERROR(Status)) {
    Service->Timer = NULL;
    goto Fail;
  }
  Status = gBS->SetTimer(Service->Timer, TimerPeriodic, PcdArpTimerPeriod);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = ArpStartReceiving(Service);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // Publishing comes last so that no child can be created on a half-built service. The service
  // binding and the statistics go on together or not at all.
  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiArpServiceBindingProtocolGuid, &Service->ServiceBinding,
                                                  &gArpStatsProtocolGuid, &Service->StatsProtocol, NULL);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  // Frees Service as well, so nothing after this may use it; Status is a local for that reason.
  ArpTearDown(Service);
  return Status;
}

EFI_STATUS EFIAPI ArpStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN NumberOfChildren,
                          EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE ControllerHandle = DriverFindController(This->DriverBindingHandle, Handle, &gEfiArpServiceBindingProtocolGuid);
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  if (ControllerHandle == NULL ||
      EFI_ERROR(gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&ServiceBinding),
                                  This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    // Nothing of this service is left on the handle, so there is nothing to stop and that counts
    // as success.
    return EFI_SUCCESS;
  }
  ARP_SERVICE *Service = ServiceOf(ServiceBinding);
  // Every image has its own copy of this driver, so a matching signature is not enough: the
  // service must also belong to this binding.
  if (Service == NULL || Service->DriverHandle != This->DriverBindingHandle) {
    return EFI_UNSUPPORTED;
  }
  if (NumberOfChildren != 0) {
    return DriverDestroyChildren(ServiceBinding, NumberOfChildren, ChildHandleBuffer);
  }
  // Takes the first child each time instead of stepping through the list, since destroying one
  // frees its link. A refused child stays on the list, so the loop gives up rather than meet it
  // again forever.
  while (!IsListEmpty(&Service->Instances)) {
    ARP_INSTANCE *Instance = RecordFromMember(GetFirstNode(&Service->Instances), &ARP_INSTANCE::Link);
    if (EFI_ERROR(ArpDestroyChild(ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  // The service is torn down only after the uninstall succeeded. If that is refused the service
  // keeps running, though its children are already gone.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiArpServiceBindingProtocolGuid,
                                                               &Service->ServiceBinding, &gArpStatsProtocolGuid,
                                                               &Service->StatsProtocol, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ArpTearDown(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ArpGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  static CHAR16 Name[] = u"ARP Network Service Driver";
  return DriverNameInEnglish(Language, DriverName, Name);
}

// Controllers and children get no names from this driver, whatever the language.
EFI_STATUS EFIAPI ArpGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

CHAR8 mArpLanguages[] = "en;en-US";
EFI_COMPONENT_NAME2_PROTOCOL mArpComponentName2 = {ArpGetDriverName, ArpGetControllerName, mArpLanguages};

// The driver holds its services through their MNP children.
EFI_HANDLE ArpServiceHandle(EFI_HANDLE, EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding) {
  ARP_SERVICE *Service = ServiceOf(ServiceBinding);
  // NULL makes the unload skip a service that belongs to another image's ARP driver.
  return Service != NULL && Service->DriverHandle == gArpDriverBinding.DriverBindingHandle ? Service->MnpChildHandle : NULL;
}

EFI_STATUS EFIAPI ArpUnload(EFI_HANDLE ImageHandle) {
  return DriverUnloadServices(&gEfiArpServiceBindingProtocolGuid, ArpServiceHandle, &gArpDriverBinding, &mArpComponentName2);
}

}  // namespace

// Both handles start as NULL. ArpServiceHandle compares services against DriverBindingHandle, so
// it recognises none before the binding is installed.
EFI_DRIVER_BINDING_PROTOCOL gArpDriverBinding = {ArpSupported, ArpStart, ArpStop, 0x10, NULL, NULL};

// Procedure runs later at TPL_CALLBACK, the level at which the service's lists may be changed. A
// caller must handle failure itself, as ArpRxNotify does by dropping the frame.
EFI_STATUS ArpQueueDpc(EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  if (mArpDpc == NULL) {
    return EFI_UNSUPPORTED;
  }
  return mArpDpc->QueueDpc(mArpDpc, TPL_CALLBACK, Procedure, Context);
}

VOID ArpDispatchDpc() {
  if (mArpDpc != NULL) {
    mArpDpc->DispatchDpc(mArpDpc);
  }
}

EFI_STATUS EFIAPI ArpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // An image holding several drivers may have set the tables up already, so this is done only
  // once.
  if (gBS == NULL) {
    LibInitializeTables(ImageHandle, SystemTable);
  }
  // Deferred calls are optional. A failed lookup resets the pointer, as the rest of the driver
  // takes NULL to mean direct receiving.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, NULL, reinterpret_cast<VOID **>(&mArpDpc)))) {
    mArpDpc = NULL;
  }
  return DriverInstallBinding(&gArpDriverBinding, &mArpComponentName2, ImageHandle, ArpUnload);
}

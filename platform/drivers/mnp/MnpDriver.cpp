// Driver binding, service binding and entry of the Managed Network driver.
#include "platform/drivers/mnp/MnpDriver.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/DriverSupport.h"
#include "platform/drivers/HostCheck.h"

namespace {

// Binds Managed Network to controllers that carry Simple Network and gives out children through a
// service binding on the same handle. MnpSupported only tries the BY_DRIVER open; MnpStart repeats
// it, keeps it, builds one MNP_SERVICE and publishes the service binding last, so that no child
// can be asked for before the service is complete. Creating and destroying children edits the
// service's Instances list at TPL_CALLBACK, the level the poll timer's notification runs at.
// MnpStop goes the other way: children, then the published protocols, then the record and the
// device state. The DPC pointer below is shared by the whole driver and may be NULL.
EFI_DPC_PROTOCOL *mMnpDpc = NULL;

// Steps back from the embedded member to the record around it and accepts it only by signature,
// which MnpFreeService clears. This must not be NULL; the callers see to that.
MNP_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  MNP_SERVICE *Service = RecordFromMember(This, &MNP_SERVICE::ServiceBinding);
  return Service->Signature == MNP_SERVICE_SIGNATURE ? Service : NULL;
}

EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = ServiceOf(This);
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_INSTANCE *Instance = AllocateZeroRecord<MNP_INSTANCE>();
  if (Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  MnpInitializeInstance(Service, Instance);
  // The child is not on the Instances list yet, so a failed install has only the record to free.
  EFI_STATUS Status = DriverInstallChild(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Instance->Mnp, Service->ControllerHandle,
                                         &gEfiSimpleNetworkProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The poll timer's notification walks Instances at TPL_CALLBACK; the raise keeps it from seeing
  // a half-linked entry. The new child gets no frames until it is configured.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  InsertTailList(&Service->Instances, &Instance->Link);
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_SERVICE *Service = ServiceOf(This);
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp),
                                        Service->DriverHandle, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  MNP_INSTANCE *Instance = RecordFromMember(Mnp, &MNP_INSTANCE::Mnp);
  // Turns away a handle whose Managed Network interface is not from this driver, or belongs to a
  // child of another controller's service.
  if (Instance->Signature != MNP_INSTANCE_SIGNATURE || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Destroyed) {
    // Already on its way out (a driver above is being stopped by it).
    return EFI_SUCCESS;
  }
  // Set before the removal, because stopping the drivers above can lead back into this function
  // for the same child. MnpDispatchFrame also skips a child with this flag.
  Instance->Destroyed = TRUE;
  // Drivers that opened the child BY_DRIVER are stopped by this first.
  Status = DriverRemoveChild(ChildHandle, &gEfiManagedNetworkProtocolGuid, &Instance->Mnp, Service->ControllerHandle,
                             &gEfiSimpleNetworkProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    // The child stays in use after a refused removal, so the flag is taken back and a later
    // destroy can try again.
    Instance->Destroyed = FALSE;
    return Status;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Has to be read before the reset, which moves the Delivered entries to the service's Orphans
  // and leaves this list empty.
  BOOLEAN Unrecycled = !IsListEmpty(&Instance->Delivered);
  MnpResetInstance(Instance);
  RemoveEntryList(&Instance->Link);
  // Filters and timer are worked out from the children and groups that remain, so both calls come
  // after the reset and the unlinking.
  MnpConfigureReceiveFilters(Service);
  MnpUpdatePolling(Service);
  gBS->RestoreTPL(OldTpl);
  if (Unrecycled) {
    HostCheckReport("MNP: child destroyed while receive data it was given was never recycled");
  }
  Instance->Signature = 0;
  FreePool(Instance);
  // The reset signalled pending tokens with EFI_ABORTED; deferred calls queued by their
  // notifications get to run here.
  MnpDispatchDpc();
  return EFI_SUCCESS;
}

// The BY_DRIVER open fails when another driver already holds Simple Network, and that status is
// passed on. The open is closed again at once, and the mode's limits are left for MnpStart to
// check.
EFI_STATUS EFIAPI MnpSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  gBS->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return EFI_SUCCESS;
}

// Also cleans up after a MnpStart that failed halfway, so it relies on a zeroed record with its
// list heads set up. The timer is closed first, so no poll can run over buffers that are being
// freed.
VOID MnpFreeService(MNP_SERVICE *Service) {
  if (Service->PollTimer != NULL) {
    gBS->CloseEvent(Service->PollTimer);
  }
  // Has to come before Shutdown, since it still asks Simple Network which buffers are finished.
  MnpReleaseTxBuffers(Service);
  // Orphans go before spares: releasing a wrap can put its frame on FreeFrames, which
  // MnpReleaseSpares then empties.
  MnpReleaseOrphans(Service, TRUE);
  MnpReleaseSpares(Service);
  if (Service->RxBuffer != NULL) {
    FreePool(Service->RxBuffer);
  }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  // Only the steps MnpStart took itself are undone; a device found already running is left that
  // way.
  if (Service->InitializedSnp) {
    Snp->Shutdown(Snp);
  }
  if (Service->StartedSnp) {
    Snp->Stop(Snp);
  }
  Service->Signature = 0;
  FreePool(Service);
}

EFI_STATUS EFIAPI MnpStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp),
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MNP_SERVICE *Service = AllocateZeroRecord<MNP_SERVICE>();
  if (Service == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
    goto CloseSnp;
  }
  Service->Signature = MNP_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = MnpCreateChild;
  Service->ServiceBinding.DestroyChild = MnpDestroyChild;
  Service->ControllerHandle = ControllerHandle;
  Service->DriverHandle = This->DriverBindingHandle;
  Service->Snp = Snp;
  // The list heads must be ready before the first jump to FreeService, whose cleanup walks them.
  InitializeListHead(&Service->Instances);
  InitializeListHead(&Service->TxBuffers);
  InitializeListHead(&Service->Groups);
  InitializeListHead(&Service->Orphans);
  InitializeListHead(&Service->Recycled);
  InitializeListHead(&Service->SpareItems);
  Service->StatsProtocol.Revision = MNP_STATS_PROTOCOL_REVISION;
  Service->StatsProtocol.GetStats = MnpGetStats;
  // Accepts packet sizes from 1 to 65536 and media headers up to 64 bytes, so the buffer size
  // computed below is at most 65600.
  if (Snp->Mode == NULL || Snp->Mode->MaxPacketSize == 0 || Snp->Mode->MaxPacketSize > 0x10000 ||
      Snp->Mode->MediaHeaderSize > 64) {
    Status = EFI_UNSUPPORTED;
    goto FreeService;
  }
  // Each step is taken only from the state that needs it, and the state is read again after Start:
  // a stopped device goes through both steps, a started one only through Initialize.
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) {
      goto FreeService;
    }
    Service->StartedSnp = TRUE;
  }
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) {
      goto FreeService;
    }
    Service->InitializedSnp = TRUE;
  }
  CopyMem(&Service->BroadcastAddress, &Snp->Mode->BroadcastAddress, sizeof(Service->BroadcastAddress));
  if (IsZeroBuffer(&Service->BroadcastAddress, sizeof(Service->BroadcastAddress)) && Snp->Mode->HwAddressSize == 6) {
    // An Ethernet link whose mode names no broadcast address: frames to
    // all ones would otherwise be taken for multicast and reach no child,
    // and requests would go to the zero address.
    SetMem(Service->BroadcastAddress.Addr, 6, 0xFF);
  }
  // Room for a whole frame with its header: 14 + 1500 gives 1514 bytes on a usual Ethernet link.
  Service->RxBufferSize = Snp->Mode->MediaHeaderSize + Snp->Mode->MaxPacketSize;
  Service->TxBufferSize = Service->RxBufferSize;
  Service->RxBuffer = static_cast<UINT8 *>(AllocatePool(Service->RxBufferSize));
  if (Service->RxBuffer == NULL) {
    Status = EFI_OUT_OF_RESOURCES;
    goto FreeService;
  }
  // Created but not armed; MnpUpdatePolling starts it once a configured child wants background
  // polling.
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MnpPollTimerNotify, Service, &Service->PollTimer);
  if (EFI_ERROR(Status)) {
    Service->PollTimer = NULL;
    goto FreeService;
  }
  // With no child configured yet, this asks the device to switch off the receive filters it
  // supports.
  MnpConfigureReceiveFilters(Service);
  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                  &Service->ServiceBinding, &gMnpStatsProtocolGuid,
                                                  &Service->StatsProtocol, NULL);
  if (EFI_ERROR(Status)) {
    goto FreeService;
  }
  return EFI_SUCCESS;

FreeService:
  MnpFreeService(Service);
CloseSnp:
  gBS->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return Status;
}

EFI_STATUS EFIAPI MnpStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                          EFI_HANDLE *ChildHandleBuffer) {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&ServiceBinding), This->DriverBindingHandle, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_SUCCESS;
  }
  MNP_SERVICE *Service = ServiceOf(ServiceBinding);
  if (Service == NULL || Service->DriverHandle != This->DriverBindingHandle) {
    return EFI_UNSUPPORTED;
  }
  if (NumberOfChildren != 0) {
    return DriverDestroyChildren(ServiceBinding, NumberOfChildren, ChildHandleBuffer);
  }
  // Children left over are destroyed with the service.
  while (!IsListEmpty(&Service->Instances)) {
    MNP_INSTANCE *Instance = RecordFromMember(GetFirstNode(&Service->Instances), &MNP_INSTANCE::Link);
    // A child that cannot be destroyed ends the stop with the service still installed.
    if (EFI_ERROR(MnpDestroyChild(ServiceBinding, Instance->Handle))) {
      return EFI_DEVICE_ERROR;
    }
  }
  Status = gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                                    &Service->ServiceBinding, &gMnpStatsProtocolGuid,
                                                    &Service->StatsProtocol, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MnpFreeService(Service);
  // Closed last, because MnpFreeService still calls Shutdown and Stop through this protocol.
  gBS->CloseProtocol(ControllerHandle, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, ControllerHandle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  static CHAR16 Name[] = u"MNP Network Service Driver";
  return DriverNameInEnglish(Language, DriverName, Name);
}

EFI_STATUS EFIAPI MnpGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

CHAR8 mMnpLanguages[] = "en;en-US";
EFI_COMPONENT_NAME2_PROTOCOL mMnpComponentName2 = {MnpGetDriverName, MnpGetControllerName, mMnpLanguages};

// The service sits on the controller itself.
EFI_HANDLE MnpServiceHandle(EFI_HANDLE ServiceHandle, EFI_SERVICE_BINDING_PROTOCOL *) { return ServiceHandle; }

EFI_STATUS EFIAPI MnpUnload(EFI_HANDLE ImageHandle) {
  // Only an idle driver can go: controllers must be disconnected first.
  return DriverUnloadServices(&gEfiManagedNetworkServiceBindingProtocolGuid, MnpServiceHandle, &gMnpDriverBinding, &mMnpComponentName2);
}

}  // namespace

// The binding handle must be filled in before MnpSupported runs, as it is passed to OpenProtocol
// there.
EFI_DRIVER_BINDING_PROTOCOL gMnpDriverBinding = {MnpSupported, MnpStart, MnpStop, 0x10, NULL, NULL};

VOID MnpDispatchDpc() {
  if (mMnpDpc != NULL) {
    mMnpDpc->DispatchDpc(mMnpDpc);
  }
}

EFI_STATUS EFIAPI MnpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gBS == NULL) {
    LibInitializeTables(ImageHandle, SystemTable);
  }
  // The DPC protocol is optional. The pointer ends up valid or NULL, and NULL is what
  // MnpDispatchDpc tests for.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, NULL, reinterpret_cast<VOID **>(&mMnpDpc)))) {
    mMnpDpc = NULL;
  }
  return DriverInstallBinding(&gMnpDriverBinding, &mMnpComponentName2, ImageHandle, MnpUnload);
}

// Driver binding, service binding and entry of the DHCPv4 driver.
#include "platform/drivers/dhcp4/Dhcp4Driver.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/DriverSupport.h"

namespace {

// Steps back from the embedded ServiceBinding member to the record that holds it, then checks the
// signature. NULL means the protocol belongs to some other record, and callers have to test for it
// before touching the service.
DHCP4_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  DHCP4_SERVICE *Service = RecordFromMember(This, &DHCP4_SERVICE::ServiceBinding);
  return Service->Signature == DHCP4_SERVICE_SIGNATURE ? Service : NULL;
}

// The service is inside the owner's callback or a blocking call: children
// and the service cannot go away under it.
BOOLEAN ServiceBusy(DHCP4_SERVICE *Service) { return Service->CallbackDepth != 0 || Service->BlockingDepth != 0; }

EFI_STATUS EFIAPI Dhcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *Service = ServiceOf(This);
  // Once Dhcp4TearDown has set Stopping, no new child may attach to a service that is about to be
  // freed.
  if (Service == NULL || Service->Stopping) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_INSTANCE *Instance = AllocateZeroRecord<DHCP4_INSTANCE>();
  if (Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Dhcp4InitializeInstance(Service, Instance);
  EFI_STATUS Status = DriverInstallChild(ChildHandle, &gEfiDhcp4ProtocolGuid, &Instance->Dhcp4, Service->MnpChildHandle,
                                         &gEfiManagedNetworkProtocolGuid, Service->DriverHandle);
  // The instance is not on the Children list yet, so freeing it is all the undoing this function
  // has to do.
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  // Read only after the install, because a caller may pass in a NULL handle and have one created.
  // StopFirstChild later hands this value out.
  Instance->Handle = *ChildHandle;
  // Dhcp4WorkNotify runs at TPL_CALLBACK, so raising to that level keeps it from running while the
  // list and its count disagree. The receive and timer notifications run at TPL_NOTIFY and can
  // still interrupt here.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DHCP4_SERVICE *Service = ServiceOf(This);
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_DHCP4_PROTOCOL *Dhcp4;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4), Service->DriverHandle,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  DHCP4_INSTANCE *Instance = RecordFromMember(Dhcp4, &DHCP4_INSTANCE::Dhcp4);
  // A valid instance of another service is refused too; otherwise the list and count of the wrong
  // service would be changed below.
  if (Instance->Signature != DHCP4_INSTANCE_SIGNATURE || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // Tested before ServiceBusy, so that a nested call made from inside a callback gets success and
  // not EFI_ACCESS_DENIED.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  // Refused before anything has changed, so the child remains fully usable and the caller can try
  // again later.
  if (ServiceBusy(Service)) {
    return EFI_ACCESS_DENIED;
  }
  // The child counts as gone from here on: calls through it are refused
  // and a nested destruction (from the completion notification, or from
  // the Stop of a driver that opened the child) returns at once.
  Instance->Destroyed = TRUE;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // The process and configuration belong to the service but are driven by one child at a time.
  // Destroying a child that is not the active one leaves a running process untouched.
  if (Service->ActiveChild == Instance) {
    // A process of this child ends here; its completion event is signalled
    // before the protocol goes, while the caller still has the event.
    Dhcp4StopProcess(Service);
    Dhcp4FreeConfig(Service);
    Service->ActiveChild = NULL;
  }
  gBS->RestoreTPL(OldTpl);
  // Called back at the caller's TPL, since removing the protocol can run the Stop of another
  // driver. The instance stays allocated and listed until this succeeds.
  EFI_STATUS Status = DriverRemoveChild(ChildHandle, &gEfiDhcp4ProtocolGuid, &Instance->Dhcp4, Service->MnpChildHandle,
                                        &gEfiManagedNetworkProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    // Clearing the flag lets the child be used and destroyed again. If it was the active child,
    // its process has ended and ActiveChild is already NULL.
    Instance->Destroyed = FALSE;  // stays, unconfigured
    return Status;
  }
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  // TEST_PROTOCOL only asks whether the protocol is present, so nothing has to be closed
  // afterwards. A controller that already carries the DHCPv4 service binding reports
  // EFI_ALREADY_STARTED, even though the managed network binding is there as well.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiDhcp4ServiceBindingProtocolGuid, NULL, This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, NULL, This->DriverBindingHandle,
                           ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Releases what Start made, in reverse order; safe on a partly built service.
VOID Dhcp4TearDown(DHCP4_SERVICE *Service) {
  Service->Stopping = TRUE;
  // The timer goes first, so that no further tick arrives while the rest is taken apart.
  if (Service->Timer != NULL) {
    gBS->CloseEvent(Service->Timer);
    Service->Timer = NULL;
  }
  if (Service->Mnp != NULL) {
    // A posted token is still held by the MNP child and points into Service, so it has to be
    // withdrawn before the record can be freed.
    if (Service->RxPosted) {
      Service->Mnp->Cancel(Service->Mnp, &Service->RxToken);
    }
    // A frame that completed but was not handled yet goes back now.
    if (Service->RxDone && Service->RxToken.Status == EFI_SUCCESS && Service->RxToken.Packet.RxData != NULL) {
      // Signalling RecycleEvent hands the receive buffer back to MNP, which has to happen while
      // the MNP child still exists.
      gBS->SignalEvent(Service->RxToken.Packet.RxData->RecycleEvent);
    }
    Service->RxPosted = FALSE;
    Service->RxDone = FALSE;
    Service->Mnp->Configure(Service->Mnp, NULL);
  }
  // Closed only after Cancel and the reset by Configure with NULL, because until then MNP may
  // still signal this event.
  if (Service->RxToken.Event != NULL) {
    gBS->CloseEvent(Service->RxToken.Event);
    Service->RxToken.Event = NULL;
  }
  // Closing the event also drops a notification that is queued but has not run, so Dhcp4WorkNotify
  // cannot be entered later with a freed Service.
  if (Service->WorkEvent != NULL) {
    gBS->CloseEvent(Service->WorkEvent);
    Service->WorkEvent = NULL;
  }
  Dhcp4StopProcess(Service);
  Dhcp4FreeConfig(Service);
  if (Service->MnpChildHandle != NULL) {
    // The protocol was opened BY_DRIVER. Left open, that record would make the removal of the MNP
    // child try to disconnect this very driver.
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

EFI_STATUS EFIAPI Dhcp4StartDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SERVICE_BINDING_PROTOCOL *MnpSb;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&MnpSb), This->DriverBindingHandle, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Zeroed memory matters here: Dhcp4TearDown decides what to release by testing the fields for
  // NULL, so any step may fail and jump to Fail.
  DHCP4_SERVICE *Service = AllocateZeroRecord<DHCP4_SERVICE>();
  if (Service == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = DHCP4_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = Dhcp4CreateChild;
  Service->ServiceBinding.DestroyChild = Dhcp4DestroyChild;
  Service->ControllerHandle = ControllerHandle;
  Service->DriverHandle = This->DriverBindingHandle;
  Service->State = Dhcp4Stopped;
  InitializeListHead(&Service->Children);

  // Declared ahead of the first goto, as C++ does not allow a jump to Fail to skip an initialized
  // variable.
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = {};
  Status = MnpSb->CreateChild(MnpSb, &Service->MnpChildHandle);
  if (EFI_ERROR(Status)) {
    Service->MnpChildHandle = NULL;
    goto Fail;
  }
  // BY_DRIVER records this driver as the user of the MNP child, which ties the child to the
  // controller for a later Stop.
  Status = gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Service->Mnp),
                             Service->DriverHandle, ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Mnp = NULL;
    goto Fail;
  }
  Status = Service->Mnp->GetModeData(Service->Mnp, NULL, &Service->SnpMode);
  // EFI_NOT_STARTED is expected, since the MNP child has not been configured yet; the mode data is
  // filled in all the same.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) {
    goto Fail;
  }
  // The client fills a 16-byte hardware address field.
  if (Service->SnpMode.HwAddressSize == 0 || Service->SnpMode.HwAddressSize > 16) {
    // Status may hold EFI_SUCCESS or EFI_NOT_STARTED at this point, so it is set explicitly. An
    // address size of 6 passes, while 0 and 17 end here.
    Status = EFI_UNSUPPORTED;
    goto Fail;
  }
  Config.ProtocolTypeFilter = 0x0800;
  // A server may answer by broadcast or straight to the client's hardware address, so both kinds
  // of frame are accepted.
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  Config.FlushQueuesOnReset = TRUE;
  Status = Service->Mnp->Configure(Service->Mnp, &Config);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Dhcp4WorkNotify, Service, &Service->WorkEvent);
  if (EFI_ERROR(Status)) {
    Service->WorkEvent = NULL;
    goto Fail;
  }
  // Receive and timer notifications are created at TPL_NOTIFY and can interrupt the work
  // notification, which is created at TPL_CALLBACK.
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Dhcp4RxNotify, Service, &Service->RxToken.Event);
  if (EFI_ERROR(Status)) {
    Service->RxToken.Event = NULL;
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Dhcp4TimerNotify, Service, &Service->Timer);
  if (EFI_ERROR(Status)) {
    Service->Timer = NULL;
    goto Fail;
  }
  Status = gBS->SetTimer(Service->Timer, TimerPeriodic, PcdDhcp4TimerPeriod);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // Needs the configured MNP child and the token's event, so it comes after both.
  Status = Dhcp4StartReceiving(Service);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // Published last: no caller can reach CreateChild before the service is complete, and
  // Dhcp4TearDown, which does not uninstall this interface, never has to undo it.
  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiDhcp4ServiceBindingProtocolGuid, &Service->ServiceBinding, NULL);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  // Frees Service, so only the local Status may be used afterwards.
  Dhcp4TearDown(Service);
  return Status;
}

// Accepts a service only if it was started under the given driver handle, and returns it untyped
// for the callbacks in mDhcp4Stop.
VOID *StopServiceOf(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding, EFI_HANDLE DriverHandle) {
  DHCP4_SERVICE *Service = ServiceOf(ServiceBinding);
  return Service != NULL && Service->DriverHandle == DriverHandle ? Service : NULL;
}

BOOLEAN StopBusy(VOID *Service) { return ServiceBusy(static_cast<DHCP4_SERVICE *>(Service)); }

// Returns the handle of the oldest child, or NULL when none is left. A child leaves the list only
// when Dhcp4DestroyChild succeeds, so until then the same handle comes back.
EFI_HANDLE StopFirstChild(VOID *Context) {
  DHCP4_SERVICE *Service = static_cast<DHCP4_SERVICE *>(Context);
  return IsListEmpty(&Service->Children) ? NULL : RecordFromMember(GetFirstNode(&Service->Children), &DHCP4_INSTANCE::Link)->Handle;
}

VOID StopTearDown(VOID *Service) { Dhcp4TearDown(static_cast<DHCP4_SERVICE *>(Service)); }

// Ties the generic stop helper to this driver: the protocol it publishes, the one it consumes, and
// the callbacks that find, check, empty and release a service.
const DRIVER_SERVICE_STOP mDhcp4Stop = {&gEfiDhcp4ServiceBindingProtocolGuid, &gEfiManagedNetworkProtocolGuid, StopServiceOf, StopBusy,
                                        StopFirstChild, StopTearDown};

EFI_STATUS EFIAPI Dhcp4StopDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN NumberOfChildren,
                                  EFI_HANDLE *ChildHandleBuffer) {
  return DriverStopService(This, Handle, NumberOfChildren, ChildHandleBuffer, &mDhcp4Stop);
}

EFI_STATUS EFIAPI Dhcp4GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  static CHAR16 Name[] = u"DHCPv4 Network Service Driver";
  return DriverNameInEnglish(Language, DriverName, Name);
}

EFI_STATUS EFIAPI Dhcp4GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

CHAR8 mDhcp4Languages[] = "en;en-US";
EFI_COMPONENT_NAME2_PROTOCOL mDhcp4ComponentName2 = {Dhcp4GetDriverName, Dhcp4GetControllerName, mDhcp4Languages};

// The driver holds its services through their MNP children.
EFI_HANDLE Dhcp4ServiceHandle(EFI_HANDLE, EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding) {
  DHCP4_SERVICE *Service = ServiceOf(ServiceBinding);
  // Services started under another binding handle give NULL, as do bindings whose signature does
  // not match.
  return Service != NULL && Service->DriverHandle == gDhcp4DriverBinding.DriverBindingHandle ? Service->MnpChildHandle : NULL;
}

EFI_STATUS EFIAPI Dhcp4Unload(EFI_HANDLE ImageHandle) {
  return DriverUnloadServices(&gEfiDhcp4ServiceBindingProtocolGuid, Dhcp4ServiceHandle, &gDhcp4DriverBinding, &mDhcp4ComponentName2);
}

}  // namespace

// The image and binding handles start out NULL. Dhcp4ServiceHandle compares services with the
// binding handle, so it must be filled in before any service is started.
EFI_DRIVER_BINDING_PROTOCOL gDhcp4DriverBinding = {Dhcp4Supported, Dhcp4StartDriver, Dhcp4StopDriver, 0x10, NULL, NULL};

EFI_STATUS EFIAPI Dhcp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Tables that are already set up are left alone; otherwise they must be initialized before the
  // binding is installed.
  if (gBS == NULL) {
    LibInitializeTables(ImageHandle, SystemTable);
  }
  return DriverInstallBinding(&gDhcp4DriverBinding, &mDhcp4ComponentName2, ImageHandle, Dhcp4Unload);
}

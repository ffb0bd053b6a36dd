// Driver binding, service binding and entry of the MTFTPv4 driver.
#include "platform/drivers/mtftp4/Mtftp4Driver.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "platform/drivers/DriverSupport.h"

namespace {

// Implements the driver binding and service binding of an MTFTPv4 driver that runs on top of
// UDPv4. Starting on a controller builds one service record, gives it a UDP child that it holds
// open by driver, and publishes the service binding last. Creating a child through that binding
// builds an instance with its own UDP child, events and transmit slots, and links it into the
// service's list; destroying one resets, unpublishes, unlinks and frees it in that order. Records
// are recovered from the protocol members embedded in them, and a signature check rejects pointers
// that do not lead to a live record. Stop and unload go through shared driver helpers, which
// receive small callbacks from here.
MTFTP4_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  MTFTP4_SERVICE *Service = RecordFromMember(This, &MTFTP4_SERVICE::ServiceBinding);
  return Service->Signature == MTFTP4_SERVICE_SIGNATURE ? Service : NULL;
}

// The UDP service binding, kept from Start: it stays while the service
// does (the UDP driver stops this one before it goes), and the cleanup
// paths must not depend on a lookup that can fail.
EFI_SERVICE_BINDING_PROTOCOL *UdpServiceBinding(MTFTP4_SERVICE *Service) { return Service->UdpSb; }

// Releases what an instance holds below it: its events and its UDP child.
VOID FreeInstanceResources(MTFTP4_INSTANCE *Instance) {
  MTFTP4_SERVICE *Service = Instance->Service;
  // Each step tests for NULL and clears what it released, so this works on an instance that failed
  // halfway through creation. If creating WorkEvent fails, for example, Udp and Timer are still
  // NULL from the zeroed allocation and only the receive event, the slots and the UDP child are
  // released. After Mtftp4DestroyChild has closed Udp itself, the first step is skipped rather
  // than closing twice.
  if (Instance->Udp != NULL) {
    gBS->CloseProtocol(Instance->UdpHandle, &gEfiUdp4ProtocolGuid, Service->DriverHandle, Instance->Handle);
    Instance->Udp = NULL;
  }
  Mtftp4FreeTxSlots(Instance);
  if (Instance->RxToken.Event != NULL) {
    gBS->CloseEvent(Instance->RxToken.Event);
    Instance->RxToken.Event = NULL;
  }
  if (Instance->Timer != NULL) {
    gBS->CloseEvent(Instance->Timer);
    Instance->Timer = NULL;
  }
  if (Instance->WorkEvent != NULL) {
    gBS->CloseEvent(Instance->WorkEvent);
    Instance->WorkEvent = NULL;
  }
  // The UDP child goes last, because closing the protocol above still needs its handle to be
  // valid.
  if (Instance->UdpHandle != NULL) {
    EFI_SERVICE_BINDING_PROTOCOL *UdpSb = UdpServiceBinding(Service);
    if (UdpSb != NULL) {
      UdpSb->DestroyChild(UdpSb, Instance->UdpHandle);
    }
    Instance->UdpHandle = NULL;
  }
}

// Builds the instance step by step and publishes its protocol only once the UDP child and all
// events exist. Any failure jumps to Fail, which undoes whatever was reached. A service that has
// begun tearing down refuses new children with EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI Mtftp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_SERVICE *Service = ServiceOf(This);
  if (Service == NULL || Service->Stopping) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_INSTANCE *Instance = AllocateZeroRecord<MTFTP4_INSTANCE>();
  if (Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Mtftp4InitializeInstance(Service, Instance);
  EFI_SERVICE_BINDING_PROTOCOL *UdpSb = UdpServiceBinding(Service);
  EFI_STATUS Status = UdpSb == NULL ? EFI_DEVICE_ERROR : UdpSb->CreateChild(UdpSb, &Instance->UdpHandle);
  if (EFI_ERROR(Status)) {
    // Cleanup takes a non-NULL handle to mean there is a child to destroy, so the field is forced
    // back to NULL whatever the failed call left in it. The event fields below are treated the
    // same way.
    Instance->UdpHandle = NULL;
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4RxNotify, Instance, &Instance->RxToken.Event);
  if (EFI_ERROR(Status)) {
    Instance->RxToken.Event = NULL;
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4WorkNotify, Instance, &Instance->WorkEvent);
  if (EFI_ERROR(Status)) {
    Instance->WorkEvent = NULL;
    goto Fail;
  }
  // The timer notification runs at TPL_NOTIFY, above the TPL_CALLBACK of the other events, so
  // raising to TPL_CALLBACK does not hold it back.
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Mtftp4TimerNotify, Instance, &Instance->Timer);
  if (EFI_ERROR(Status)) {
    Instance->Timer = NULL;
    goto Fail;
  }
  for (UINT32 Index = 0; Index < PcdMtftp4TxSlots; Index++) {
    MTFTP4_TX *Tx = &Instance->Tx[Index];
    // The context is the slot and not the instance, so the notification knows which transmit
    // finished.
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4TxNotify, Tx, &Tx->Token.Event);
    if (EFI_ERROR(Status)) {
      Tx->Token.Event = NULL;
      goto Fail;
    }
  }
  Status = DriverInstallChild(ChildHandle, &gEfiMtftp4ProtocolGuid, &Instance->Mtftp4, Service->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                              Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // Must be set before the open below, which names this handle as the controller. StopFirstChild
  // also reports it later.
  Instance->Handle = *ChildHandle;
  // The child's own UDP child is opened for the MTFTPv4 child handle, so
  // that the firmware sees who uses it.
  Status = gBS->OpenProtocol(Instance->UdpHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Udp), Service->DriverHandle,
                             Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    Instance->Udp = NULL;
    // The published interface lies inside the instance, and Fail frees only events, slots and the
    // UDP child. Without this removal the handle would keep an interface in freed memory.
    DriverRemoveChild(Instance->Handle, &gEfiMtftp4ProtocolGuid, &Instance->Mtftp4, Service->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                      Service->DriverHandle);
    goto Fail;
  }
  {
    // The list and its count change together at TPL_CALLBACK, so no TPL_CALLBACK notification sees
    // one without the other. The enclosing braces keep OldTpl out of the scope of Fail, since C++
    // forbids a goto past an initialized variable into its scope.
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
    InsertTailList(&Service->Children, &Instance->Link);
    Service->ChildCount++;
    gBS->RestoreTPL(OldTpl);
  }
  return EFI_SUCCESS;

Fail:
  FreeInstanceResources(Instance);
  Instance->Signature = 0;
  FreePool(Instance);
  return Status;
}

EFI_STATUS EFIAPI Mtftp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  MTFTP4_SERVICE *Service = ServiceOf(This);
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_MTFTP4_PROTOCOL *Mtftp4;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp4), Service->DriverHandle,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  MTFTP4_INSTANCE *Instance = RecordFromMember(Mtftp4, &MTFTP4_INSTANCE::Mtftp4);
  // The second test refuses a child that belongs to another service of this driver, such as one on
  // a different controller.
  if (Instance->Signature != MTFTP4_INSTANCE_SIGNATURE || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  // A nested call that arrives while the child is already being destroyed reports success and
  // leaves the freeing to the outer call.
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  // A child inside its own blocking call or callback cannot go.
  if (Instance->CallbackDepth != 0 || Instance->BlockingDepth != 0) {
    return EFI_ACCESS_DENIED;
  }
  Instance->Destroyed = TRUE;
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Mtftp4ResetInstance(Instance);
  gBS->RestoreTPL(OldTpl);
  // The UDP child first: the MTFTPv4 child handle names its open.
  if (Instance->Udp != NULL) {
    gBS->CloseProtocol(Instance->UdpHandle, &gEfiUdp4ProtocolGuid, Service->DriverHandle, Instance->Handle);
    Instance->Udp = NULL;
  }
  EFI_STATUS Status = DriverRemoveChild(ChildHandle, &gEfiMtftp4ProtocolGuid, &Instance->Mtftp4, Service->UdpChildHandle,
                                        &gEfiUdp4ProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    // Stays, unconfigured, with its UDP child opened again.
    gBS->OpenProtocol(Instance->UdpHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Instance->Udp), Service->DriverHandle,
                      Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    // Clearing the flag lets a later call try again; left set, that call would return success at
    // the check above without freeing anything.
    Instance->Destroyed = FALSE;
    return Status;
  }
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Unlinking waits until the protocol is removed, so a child whose removal failed stays in the
  // list and StopFirstChild still finds it.
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreeInstanceResources(Instance);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

// A controller that already carries the MTFTPv4 service binding is reported as started; otherwise
// the answer is whether it offers the UDPv4 service binding. Both opens only test for presence, so
// there is nothing to close.
EFI_STATUS EFIAPI Mtftp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid, NULL, This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, NULL, This->DriverBindingHandle, ControllerHandle,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Releases what Start made, in reverse order; safe on a partly built service.
VOID Mtftp4TearDown(MTFTP4_SERVICE *Service) {
  // From here on Mtftp4CreateChild refuses new children.
  Service->Stopping = TRUE;
  if (Service->UdpChildHandle != NULL) {
    if (Service->Udp != NULL) {
      gBS->CloseProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid, Service->DriverHandle, Service->ControllerHandle);
      Service->Udp = NULL;
    }
    EFI_SERVICE_BINDING_PROTOCOL *UdpSb = UdpServiceBinding(Service);
    if (UdpSb != NULL) {
      UdpSb->DestroyChild(UdpSb, Service->UdpChildHandle);
    }
    Service->UdpChildHandle = NULL;
  }
  Service->Signature = 0;
  FreePool(Service);
}

// Fills the record completely before publishing it, and hands any later failure to Mtftp4TearDown,
// which copes with a missing UDP child or an unopened UDP protocol.
EFI_STATUS EFIAPI Mtftp4StartDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SERVICE_BINDING_PROTOCOL *UdpSb;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&UdpSb),
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MTFTP4_SERVICE *Service = AllocateZeroRecord<MTFTP4_SERVICE>();
  if (Service == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = MTFTP4_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = Mtftp4CreateChild;
  Service->ServiceBinding.DestroyChild = Mtftp4DestroyChild;
  Service->ControllerHandle = ControllerHandle;
  Service->DriverHandle = This->DriverBindingHandle;
  Service->UdpSb = UdpSb;
  InitializeListHead(&Service->Children);

  Status = UdpSb->CreateChild(UdpSb, &Service->UdpChildHandle);
  if (EFI_ERROR(Status)) {
    Service->UdpChildHandle = NULL;
    goto Fail;
  }
  // The by-driver open ties the UDP child to this controller, so the firmware knows that this
  // driver depends on it and must be disconnected before that protocol can go.
  Status = gBS->OpenProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Service->Udp), Service->DriverHandle,
                             ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    Service->Udp = NULL;
    goto Fail;
  }
  // Published last, because a client may call CreateChild as soon as the binding is visible.
  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiMtftp4ServiceBindingProtocolGuid, &Service->ServiceBinding, NULL);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  Mtftp4TearDown(Service);
  return Status;
}

// Yields NULL for a binding whose record fails the signature check or belongs to another driver
// handle. The untyped result is the context that the other stop callbacks cast back.
VOID *StopServiceOf(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding, EFI_HANDLE DriverHandle) {
  MTFTP4_SERVICE *Service = ServiceOf(ServiceBinding);
  return Service != NULL && Service->DriverHandle == DriverHandle ? Service : NULL;
}

// Returns the head of the list, or NULL when it is empty. With children A and B it gives A until
// Mtftp4DestroyChild unlinks it, then B, then NULL; a refused destroy leaves the same handle at
// the head.
EFI_HANDLE StopFirstChild(VOID *Context) {
  MTFTP4_SERVICE *Service = static_cast<MTFTP4_SERVICE *>(Context);
  return IsListEmpty(&Service->Children) ? NULL : RecordFromMember(GetFirstNode(&Service->Children), &MTFTP4_INSTANCE::Link)->Handle;
}

VOID StopTearDown(VOID *Service) { Mtftp4TearDown(static_cast<MTFTP4_SERVICE *>(Service)); }

// The second GUID is the protocol that the service holds open by driver on its UDP child.
const DRIVER_SERVICE_STOP mMtftp4Stop = {&gEfiMtftp4ServiceBindingProtocolGuid, &gEfiUdp4ProtocolGuid, StopServiceOf, NULL,
                                         StopFirstChild, StopTearDown};

EFI_STATUS EFIAPI Mtftp4StopDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN NumberOfChildren,
                                   EFI_HANDLE *ChildHandleBuffer) {
  return DriverStopService(This, Handle, NumberOfChildren, ChildHandleBuffer, &mMtftp4Stop);
}

EFI_STATUS EFIAPI Mtftp4GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  // Static, so the string outlives the call that hands out its address.
  static CHAR16 Name[] = u"MTFTPv4 Network Service Driver";
  return DriverNameInEnglish(Language, DriverName, Name);
}

EFI_STATUS EFIAPI Mtftp4GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

CHAR8 mMtftp4Languages[] = "en;en-US";
EFI_COMPONENT_NAME2_PROTOCOL mMtftp4ComponentName2 = {Mtftp4GetDriverName, Mtftp4GetControllerName, mMtftp4Languages};

// The driver holds its services through their UDP children.
EFI_HANDLE Mtftp4ServiceHandle(EFI_HANDLE, EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding) {
  MTFTP4_SERVICE *Service = ServiceOf(ServiceBinding);
  // Services started under another binding handle give NULL. The comparison uses the global
  // binding because this callback receives no binding pointer of its own.
  return Service != NULL && Service->DriverHandle == gMtftp4DriverBinding.DriverBindingHandle ? Service->UdpChildHandle : NULL;
}

EFI_STATUS EFIAPI Mtftp4Unload(EFI_HANDLE ImageHandle) {
  return DriverUnloadServices(&gEfiMtftp4ServiceBindingProtocolGuid, Mtftp4ServiceHandle, &gMtftp4DriverBinding, &mMtftp4ComponentName2);
}

}  // namespace

// The two NULL fields are the image and binding handles. Mtftp4StartDriver copies the binding
// handle into each service, so it has to be filled in before the first start.
EFI_DRIVER_BINDING_PROTOCOL gMtftp4DriverBinding = {Mtftp4Supported, Mtftp4StartDriver, Mtftp4StopDriver, 0x10, NULL, NULL};

EFI_STATUS EFIAPI Mtftp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The rest of the code calls through gBS, so the tables are set up first unless that has already
  // happened.
  if (gBS == NULL) {
    LibInitializeTables(ImageHandle, SystemTable);
  }
  return DriverInstallBinding(&gMtftp4DriverBinding, &mMtftp4ComponentName2, ImageHandle, Mtftp4Unload);
}

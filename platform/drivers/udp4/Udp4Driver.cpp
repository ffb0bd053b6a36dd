// Driver binding, service binding and entry of the UDPv4 driver.
#include "platform/drivers/udp4/Udp4Driver.h"

#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "lib/base/Memory.h"
#include "network/lib/NetUtil.h"
#include "platform/drivers/DriverSupport.h"

namespace {

// ServiceBinding is embedded in the service record, so the record is found by stepping back from
// the member's address. The signature then tells a live record from something else; Udp4TearDown
// clears it before the memory is freed. This must not be NULL, which Udp4CreateChild and
// Udp4DestroyChild check first, and callers have to test the result for NULL.
UDP4_SERVICE *ServiceOf(EFI_SERVICE_BINDING_PROTOCOL *This) {
  UDP4_SERVICE *Service = RecordFromMember(This, &UDP4_SERVICE::ServiceBinding);
  return Service->Signature == UDP4_SERVICE_SIGNATURE ? Service : NULL;
}

// Creates an IPv4 child of the controller and opens it BY_DRIVER for the
// controller, so that its destruction by the IPv4 driver stops this one.
EFI_STATUS OpenIpChild(UDP4_SERVICE *Service, EFI_HANDLE *ChildHandle, EFI_IP4_PROTOCOL **Ip4) {
  *ChildHandle = NULL;
  *Ip4 = NULL;
  // With *ChildHandle set to NULL above, the IPv4 service binding makes a new handle instead of
  // adding its protocol to an existing one.
  EFI_STATUS Status = Service->Ip4Sb->CreateChild(Service->Ip4Sb, ChildHandle);
  if (EFI_ERROR(Status)) {
    *ChildHandle = NULL;
    return Status;
  }
  Status = gBS->OpenProtocol(*ChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(Ip4), Service->DriverHandle,
                             Service->ControllerHandle, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // A child that cannot be opened is destroyed again and both outputs return to NULL, so a
  // caller's failure path can run CloseIpChild on them and nothing happens.
  if (EFI_ERROR(Status)) {
    *Ip4 = NULL;
    Service->Ip4Sb->DestroyChild(Service->Ip4Sb, *ChildHandle);
    *ChildHandle = NULL;
  }
  return Status;
}

// Undoes OpenIpChild and leaves both pointers NULL, so a second call does nothing. The open is
// closed before the child is destroyed, and with the same agent and controller handles it was made
// with, because CloseProtocol matches on them.
VOID CloseIpChild(UDP4_SERVICE *Service, EFI_HANDLE *ChildHandle, EFI_IP4_PROTOCOL **Ip4) {
  if (*ChildHandle == NULL) {
    return;
  }
  if (*Ip4 != NULL) {
    gBS->CloseProtocol(*ChildHandle, &gEfiIp4ProtocolGuid, Service->DriverHandle, Service->ControllerHandle);
    *Ip4 = NULL;
  }
  // The IPv4 service binding may already be gone when the IPv4 driver is
  // the one stopping; its children went with it then.
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Sb;
  // Looked up afresh instead of using Service->Ip4Sb, a pointer that is no longer valid once the
  // IPv4 driver has removed its binding.
  if (!EFI_ERROR(gBS->OpenProtocol(Service->ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                   reinterpret_cast<VOID **>(&Ip4Sb), Service->DriverHandle, Service->ControllerHandle,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    Ip4Sb->DestroyChild(Ip4Sb, *ChildHandle);
  }
  *ChildHandle = NULL;
}

// Builds a child in stages: the record, its IPv4 child, the UDPv4 protocol on the child handle,
// the child-controller open, and last the service's list. A stage that fails undoes the ones
// before it, so the list holds finished children only.
EFI_STATUS EFIAPI Udp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_SERVICE *Service = ServiceOf(This);
  if (Service == NULL || Service->Stopping) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_INSTANCE *Instance = AllocateZeroRecord<UDP4_INSTANCE>();
  if (Instance == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Udp4InitializeInstance(Service, Instance);
  // Kept so that a failure after DriverInstallChild gives the caller back the handle value it
  // passed in.
  EFI_HANDLE Given = *ChildHandle;
  VOID *Opened;
  EFI_STATUS Status = OpenIpChild(Service, &Instance->IpChildHandle, &Instance->Ip4);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // The parent named here is the service's IPv4 child, not the instance's own; both
  // DriverRemoveChild calls must name the same one.
  Status = DriverInstallChild(ChildHandle, &gEfiUdp4ProtocolGuid, &Instance->Udp4, Service->IpChildHandle, &gEfiIp4ProtocolGuid,
                              Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  // Records the UDPv4 child as a child controller of its own IPv4 child. Udp4DestroyChild closes
  // this open before it removes the protocol.
  Status = gBS->OpenProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid, &Opened, Service->DriverHandle, *ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    DriverRemoveChild(*ChildHandle, &gEfiUdp4ProtocolGuid, &Instance->Udp4, Service->IpChildHandle, &gEfiIp4ProtocolGuid,
                      Service->DriverHandle);
    *ChildHandle = Given;
    goto Fail;
  }
  {
    // The braces limit the scope of OldTpl: C++ does not allow the jumps to Fail to enter the
    // scope of an initialised variable.
    Instance->Handle = *ChildHandle;
    // This is the level of the service's timer notification, which therefore cannot run between
    // the list and the count being updated.
    EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
    InsertTailList(&Service->Children, &Instance->Link);
    Service->ChildCount++;
    gBS->RestoreTPL(OldTpl);
  }
  return EFI_SUCCESS;

// Status still holds the error of the stage that failed. CloseIpChild copes with an IPv4 child
// that was never made.
Fail:
  CloseIpChild(Service, &Instance->IpChildHandle, &Instance->Ip4);
  Instance->Signature = 0;
  FreePool(Instance);
  return Status;
}

// Ends the child's traffic first, then takes the protocol off the handle, and frees the record
// only once that has worked. If the removal is refused, the child stays on the service's list and
// can be configured again.
EFI_STATUS EFIAPI Udp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == NULL || ChildHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  UDP4_SERVICE *Service = ServiceOf(This);
  if (Service == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_UDP4_PROTOCOL *Udp4;
  if (EFI_ERROR(gBS->OpenProtocol(ChildHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp4), Service->DriverHandle,
                                  ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_UNSUPPORTED;
  }
  UDP4_INSTANCE *Instance = RecordFromMember(Udp4, &UDP4_INSTANCE::Udp4);
  // The handle may carry a UDPv4 child of another controller's service, so the owner is compared
  // as well as the signature.
  if (Instance->Signature != UDP4_INSTANCE_SIGNATURE || Instance->Service != Service) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->Destroyed) {
    return EFI_SUCCESS;
  }
  // Calls through the child are refused from here on and a nested
  // destruction (the Stop of a driver above that opened it) returns at once.
  Instance->Destroyed = TRUE;
  // Udp4ResetInstance has to run at TPL_CALLBACK. It completes the caller's tokens while the
  // protocol is still installed.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Udp4ResetInstance(Instance);
  gBS->RestoreTPL(OldTpl);
  gBS->CloseProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid, Service->DriverHandle, ChildHandle);
  EFI_STATUS Status = DriverRemoveChild(ChildHandle, &gEfiUdp4ProtocolGuid, &Instance->Udp4, Service->IpChildHandle,
                                        &gEfiIp4ProtocolGuid, Service->DriverHandle);
  if (EFI_ERROR(Status)) {
    VOID *Opened;
    // The protocol is still on the handle, so the child-controller open closed above is made again
    // and a later attempt starts from the same state.
    gBS->OpenProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid, &Opened, Service->DriverHandle, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;  // stays, unconfigured
    return Status;
  }
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Unlinked only now, because a child whose removal failed must still be found by StopFirstChild.
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  if (Instance->IpRxToken.Event != NULL) {
    gBS->CloseEvent(Instance->IpRxToken.Event);
  }
  CloseIpChild(Service, &Instance->IpChildHandle, &Instance->Ip4);
  Instance->Signature = 0;
  FreePool(Instance);
  return EFI_SUCCESS;
}

// Both opens only test for a protocol and leave nothing to close. A UDPv4 service binding on the
// controller means it is already managed; otherwise the presence of the IPv4 service binding
// decides.
EFI_STATUS EFIAPI Udp4Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, NULL, This->DriverBindingHandle,
                                        ControllerHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    return EFI_ALREADY_STARTED;
  }
  return gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, NULL, This->DriverBindingHandle, ControllerHandle,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Releases what Start made, in reverse order; safe on a partly built service.
VOID Udp4TearDown(UDP4_SERVICE *Service) {
  // From here on Udp4CreateChild refuses new children and Udp4ConfigureListener returns at once.
  Service->Stopping = TRUE;
  // The timer goes before the rest, so that no tick works on a service that is half taken down.
  if (Service->Timer != NULL) {
    gBS->CloseEvent(Service->Timer);
    Service->Timer = NULL;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Udp4CancelServiceSends(Service);
  gBS->RestoreTPL(OldTpl);
  if (Service->IpRxToken.Event != NULL) {
    gBS->CloseEvent(Service->IpRxToken.Event);
    Service->IpRxToken.Event = NULL;
  }
  CloseIpChild(Service, &Service->IpChildHandle, &Service->Ip4);
  Service->Signature = 0;
  FreePool(Service);
}

// Makes the record, its IPv4 child and the periodic timer, and installs the service binding last,
// so that no caller reaches CreateChild before the service is complete. Failures after the
// allocation go through Udp4TearDown, which relies on the zeroed record to see which parts exist.
EFI_STATUS EFIAPI Udp4StartDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Sb;
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Ip4Sb),
                                        This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UDP4_SERVICE *Service = AllocateZeroRecord<UDP4_SERVICE>();
  if (Service == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Service->Signature = UDP4_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = Udp4CreateChild;
  Service->ServiceBinding.DestroyChild = Udp4DestroyChild;
  Service->ControllerHandle = ControllerHandle;
  Service->DriverHandle = This->DriverBindingHandle;
  Service->Ip4Sb = Ip4Sb;
  Service->IcmpBudget = PcdUdp4IcmpErrorsPerTick;
  // A zeroed list head is not an empty list, so both are set up before the first jump to Fail.
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->IcmpSending);
  // The search for ephemeral ports starts at a random place in a range of 65535 - 49152 + 1 =
  // 16384 ports. A seed of 20000 leaves 3616 and gives port 52768.
  Service->NextEphemeral = UINT16(PcdUdp4EphemeralFirst + NetRandomSeed() % (PcdUdp4EphemeralLast - PcdUdp4EphemeralFirst + 1));

  Status = OpenIpChild(Service, &Service->IpChildHandle, &Service->Ip4);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4TimerNotify, Service, &Service->Timer);
  if (EFI_ERROR(Status)) {
    // NULL tells Udp4TearDown that there is no event to close.
    Service->Timer = NULL;
    goto Fail;
  }
  Status = gBS->SetTimer(Service->Timer, TimerPeriodic, PcdUdp4TimerPeriod);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  Status = gBS->InstallMultipleProtocolInterfaces(&ControllerHandle, &gEfiUdp4ServiceBindingProtocolGuid, &Service->ServiceBinding,
                                                  NULL);
  if (EFI_ERROR(Status)) {
    goto Fail;
  }
  return EFI_SUCCESS;

Fail:
  Udp4TearDown(Service);
  return Status;
}

// Picks out the services this driver binding started; a binding of another kind or of another
// driver handle gives NULL.
VOID *StopServiceOf(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding, EFI_HANDLE DriverHandle) {
  UDP4_SERVICE *Service = ServiceOf(ServiceBinding);
  return Service != NULL && Service->DriverHandle == DriverHandle ? Service : NULL;
}

// Gives the head of the list. Udp4DestroyChild unlinks a child it has destroyed, so the next call
// gives the next child, and NULL means that none is left.
EFI_HANDLE StopFirstChild(VOID *Context) {
  UDP4_SERVICE *Service = static_cast<UDP4_SERVICE *>(Context);
  return IsListEmpty(&Service->Children) ? NULL : RecordFromMember(GetFirstNode(&Service->Children), &UDP4_INSTANCE::Link)->Handle;
}

VOID StopTearDown(VOID *Service) { Udp4TearDown(static_cast<UDP4_SERVICE *>(Service)); }

// Ties the shared stop routine to this driver's records: the service is passed around as an
// untyped pointer, and StopFirstChild and StopTearDown cast it back to UDP4_SERVICE.
const DRIVER_SERVICE_STOP mUdp4Stop = {&gEfiUdp4ServiceBindingProtocolGuid, &gEfiIp4ProtocolGuid, StopServiceOf, NULL, StopFirstChild,
                                       StopTearDown};

EFI_STATUS EFIAPI Udp4StopDriver(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN NumberOfChildren,
                                 EFI_HANDLE *ChildHandleBuffer) {
  return DriverStopService(This, Handle, NumberOfChildren, ChildHandleBuffer, &mUdp4Stop);
}

EFI_STATUS EFIAPI Udp4GetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *, CHAR8 *Language, CHAR16 **DriverName) {
  // Static, because the caller receives a pointer to the name that must stay valid after the
  // return.
  static CHAR16 Name[] = u"UDPv4 Network Service Driver";
  return DriverNameInEnglish(Language, DriverName, Name);
}

EFI_STATUS EFIAPI Udp4GetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *, EFI_HANDLE, EFI_HANDLE, CHAR8 *, CHAR16 **) {
  return EFI_UNSUPPORTED;
}

CHAR8 mUdp4Languages[] = "en;en-US";
EFI_COMPONENT_NAME2_PROTOCOL mUdp4ComponentName2 = {Udp4GetDriverName, Udp4GetControllerName, mUdp4Languages};

// The driver holds its services through their IPv4 children.
EFI_HANDLE Udp4ServiceHandle(EFI_HANDLE, EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding) {
  // NULL for a service of another driver, so that unloading leaves it alone.
  UDP4_SERVICE *Service = ServiceOf(ServiceBinding);
  return Service != NULL && Service->DriverHandle == gUdp4DriverBinding.DriverBindingHandle ? Service->IpChildHandle : NULL;
}

EFI_STATUS EFIAPI Udp4Unload(EFI_HANDLE) {
  // Tested before anything is taken down, so a refused unload leaves the driver working as before.
  if (mUdp4DatagramsHeld != 0) {
    return EFI_ACCESS_DENIED;  // a caller still holds a datagram
  }
  return DriverUnloadServices(&gEfiUdp4ServiceBindingProtocolGuid, Udp4ServiceHandle, &gUdp4DriverBinding, &mUdp4ComponentName2);
}

}  // namespace

// The two NULL fields are the image and driver binding handles. Udp4ServiceHandle compares
// services against the second, so it must be filled in before an unload can find them.
EFI_DRIVER_BINDING_PROTOCOL gUdp4DriverBinding = {Udp4Supported, Udp4StartDriver, Udp4StopDriver, 0x10, NULL, NULL};

EFI_STATUS EFIAPI Udp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The tables are set up only when gBS is not there yet, since the image may share them with code
  // that ran earlier.
  if (gBS == NULL) {
    LibInitializeTables(ImageHandle, SystemTable);
  }
  return DriverInstallBinding(&gUdp4DriverBinding, &mUdp4ComponentName2, ImageHandle, Udp4Unload);
}

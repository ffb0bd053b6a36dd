/*
 * Common steps for UEFI network drivers that offer a service binding: linking child handles to
 * their parent, finding the controller behind a handle, stopping a service and unloading the
 * driver. Child links are recorded as BY_CHILD_CONTROLLER opens in the handle database.
 * DriverStopService handles both forms of a Stop call, with and without a list of children.
 * DriverUnloadServices disconnects the services first and removes the driver binding only when no
 * handle carries the service binding any more.
 */
#include "platform/drivers/DriverSupport.h"

#include "lib/uefi/Protocol/ManagedNetwork.h"

#include "lib/base/Globals.h"
#include "lib/uefi/Protocol/LoadedImage.h"

// A NULL *ChildHandle asks the firmware for a new handle. Both failure paths put the given value
// back, so the caller is not left with a handle that has ceased to exist. If the parent cannot be
// opened, the installed protocol is taken off again.
EFI_STATUS DriverInstallChild(EFI_HANDLE *ChildHandle, EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Parent,
                              EFI_GUID *ParentProtocol, EFI_HANDLE DriverHandle) {
  EFI_HANDLE Given = *ChildHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, Protocol, Interface, NULL);
  if (EFI_ERROR(Status)) {
    *ChildHandle = Given;
    return Status;
  }
  VOID *Opened;
  Status = gBS->OpenProtocol(Parent, ParentProtocol, &Opened, DriverHandle, *ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(*ChildHandle, Protocol, Interface, NULL);
    *ChildHandle = Given;
  }
  return Status;
}

// The link to the parent is closed before the protocol is removed. If the removal is refused, the
// link is opened again, so the child stays visible under its parent and the caller can try again
// later.
EFI_STATUS DriverRemoveChild(EFI_HANDLE ChildHandle, EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Parent,
                             EFI_GUID *ParentProtocol, EFI_HANDLE DriverHandle) {
  gBS->CloseProtocol(Parent, ParentProtocol, DriverHandle, ChildHandle);
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, Protocol, Interface, NULL);
  if (EFI_ERROR(Status)) {
    VOID *Opened;
    gBS->OpenProtocol(Parent, ParentProtocol, &Opened, DriverHandle, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return Status;
}

// Accepts "en" and "en-US" but not "eng". The tests stop at the first mismatch, so a shorter
// string is not read past its terminator. Language must not be NULL.
BOOLEAN DriverLanguageIsEnglish(const CHAR8 *Language) {
  return Language[0] == 'e' && Language[1] == 'n' && (Language[2] == '\0' || Language[2] == '-');
}

// On success *DriverName points to the caller's string itself, not to a copy, so that string must
// outlive its use.
EFI_STATUS DriverNameInEnglish(const CHAR8 *Language, CHAR16 **DriverName, CHAR16 *Name) {
  if (Language == NULL || DriverName == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!DriverLanguageIsEnglish(Language)) {
    return EFI_UNSUPPORTED;
  }
  *DriverName = Name;
  return EFI_SUCCESS;
}

EFI_HANDLE DriverFindController(EFI_HANDLE DriverHandle, EFI_HANDLE Handle, EFI_GUID *ServiceBindingGuid) {
  return DriverFindControllerOf(DriverHandle, Handle, ServiceBindingGuid, &gEfiManagedNetworkProtocolGuid);
}

// Handle may be the controller itself, which carries the service binding, or a lower child that
// this driver opened BY_DRIVER. For the latter, the open entry names the controller it was opened
// for. Returns NULL when neither applies.
EFI_HANDLE DriverFindControllerOf(EFI_HANDLE DriverHandle, EFI_HANDLE Handle, EFI_GUID *ServiceBindingGuid,
                                  EFI_GUID *ChildProtocolGuid) {
  // TEST_PROTOCOL only checks for presence, so no interface pointer is needed.
  if (!EFI_ERROR(gBS->OpenProtocol(Handle, ServiceBindingGuid, NULL, DriverHandle, Handle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
    return Handle;
  }
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = NULL;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Handle, ChildProtocolGuid, &Entries, &Count))) {
    return NULL;
  }
  EFI_HANDLE Controller = NULL;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Entries[Index].AgentHandle == DriverHandle && (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Controller = Entries[Index].ControllerHandle;
      break;
    }
  }
  gBS->FreePool(Entries);
  return Controller;
}

// EFI_UNSUPPORTED means the handle no longer carries the child's protocol, so it counts as already
// destroyed. Other failures do not end the loop: the remaining children are still tried, and the
// result is EFI_DEVICE_ERROR.
EFI_STATUS DriverDestroyChildren(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding, UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (UINTN Index = 0; Index < NumberOfChildren; Index++) {
    EFI_STATUS Status = ServiceBinding->DestroyChild(ServiceBinding, ChildHandleBuffer[Index]);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      Result = EFI_DEVICE_ERROR;
    }
  }
  return Result;
}

EFI_STATUS DriverStopService(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN NumberOfChildren,
                             EFI_HANDLE *ChildHandleBuffer, const DRIVER_SERVICE_STOP *Stop) {
  EFI_HANDLE ControllerHandle = DriverFindControllerOf(This->DriverBindingHandle, Handle, Stop->ServiceBindingGuid, Stop->ChildProtocolGuid);
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  // No controller or no service binding leaves nothing to stop, for instance when an earlier call
  // already removed the service, so this is a success.
  if (ControllerHandle == NULL ||
      EFI_ERROR(gBS->OpenProtocol(ControllerHandle, Stop->ServiceBindingGuid, reinterpret_cast<VOID **>(&ServiceBinding),
                                  This->DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
    return EFI_SUCCESS;
  }
  VOID *Service = Stop->ServiceOf(ServiceBinding, This->DriverBindingHandle);
  if (Service == NULL) {
    return EFI_UNSUPPORTED;
  }
  if (Stop->Busy != NULL && Stop->Busy(Service)) {
    return EFI_ACCESS_DENIED;
  }
  // DisconnectController calls Stop with the children first and then again with a count of zero;
  // only that second call goes on to remove the service.
  if (NumberOfChildren != 0) {
    return DriverDestroyChildren(ServiceBinding, NumberOfChildren, ChildHandleBuffer);
  }
  // FirstChild is asked afresh each round, so this ends only if DestroyChild takes the child off
  // the service. A failure returns at once, as the same child would otherwise come up again.
  for (EFI_HANDLE Child = Stop->FirstChild(Service); Child != NULL; Child = Stop->FirstChild(Service)) {
    if (EFI_ERROR(ServiceBinding->DestroyChild(ServiceBinding, Child))) {
      return EFI_DEVICE_ERROR;
    }
  }
  // The binding is removed before the teardown: if the firmware refuses, the service is still
  // whole and can go on working.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(ControllerHandle, Stop->ServiceBindingGuid, ServiceBinding, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Stop->TearDown(Service);
  return EFI_SUCCESS;
}

EFI_STATUS DriverInstallBinding(EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_COMPONENT_NAME2_PROTOCOL *Name, EFI_HANDLE ImageHandle,
                                EFI_IMAGE_UNLOAD Unload) {
  Binding->ImageHandle = ImageHandle;
  VOID *Existing;
  // A handle can hold a protocol only once. If the image handle already has a driver binding, NULL
  // makes the install create a new handle for this one.
  Binding->DriverBindingHandle =
      EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiDriverBindingProtocolGuid, &Existing)) ? ImageHandle : NULL;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding,
                                                             &gEfiComponentName2ProtocolGuid, Name, NULL);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *Image;
  // Only the binding on the image handle sets Unload, and a handler already in place is kept,
  // since an image has just one.
  if (Binding->DriverBindingHandle == ImageHandle &&
      !EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) &&
      Image->Unload == NULL) {
    Image->Unload = Unload;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DriverUninstallBinding(EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_COMPONENT_NAME2_PROTOCOL *Name) {
  return gBS->UninstallMultipleProtocolInterfaces(Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, Binding,
                                                  &gEfiComponentName2ProtocolGuid, Name, NULL);
}

EFI_STATUS DriverUnloadServices(EFI_GUID *ServiceBindingGuid, DRIVER_SERVICE_HANDLE HandleOf, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                EFI_COMPONENT_NAME2_PROTOCOL *Name) {
  EFI_HANDLE *Handles = NULL;
  UINTN Count = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, ServiceBindingGuid, NULL, &Count, &Handles))) {
    for (UINTN Index = 0; Index < Count; Index++) {
      EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], ServiceBindingGuid, reinterpret_cast<VOID **>(&ServiceBinding)))) {
        continue;
      }
      EFI_HANDLE Handle = HandleOf(Handles[Index], ServiceBinding);
      // A NULL from HandleOf skips this service. The result of the disconnect is not checked here;
      // the second search below shows whether a service stayed.
      if (Handle != NULL) {
        gBS->DisconnectController(Handle, Binding->DriverBindingHandle, NULL);
      }
    }
    gBS->FreePool(Handles);
  }
  // Success means at least one handle still has the service binding. The driver binding then stays
  // installed and the unload is refused; the list itself is not needed.
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, ServiceBindingGuid, NULL, &Count, &Handles))) {
    gBS->FreePool(Handles);
    return EFI_ACCESS_DENIED;
  }
  return DriverUninstallBinding(Binding, Name);
}

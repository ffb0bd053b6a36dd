// Small pieces the link drivers share: the life of a service binding
// child (protocol installed, parent opened BY_CHILD_CONTROLLER) and the
// component name language check. Each driver image compiles its own copy.
#pragma once
#include "lib/uefi/UefiTables.h"
#include "lib/uefi/Protocol/ComponentName.h"
#include "lib/uefi/Protocol/DriverBinding.h"
#include "lib/uefi/Protocol/ServiceBinding.h"

// Installs Interface as Protocol on *ChildHandle (a new handle when null)
// and opens ParentProtocol on Parent BY_CHILD_CONTROLLER for the child;
// on failure nothing stays installed.
EFI_STATUS DriverInstallChild(EFI_HANDLE *ChildHandle, EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Parent,
                              EFI_GUID *ParentProtocol, EFI_HANDLE DriverHandle);
// Closes the child's open of the parent and uninstalls its protocol (which
// first stops the drivers above that opened it BY_DRIVER). When the
// uninstall is refused the open is made again and the error returned.
EFI_STATUS DriverRemoveChild(EFI_HANDLE ChildHandle, EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Parent,
                             EFI_GUID *ParentProtocol, EFI_HANDLE DriverHandle);
// TRUE for "en" and "en-..." language tags, the only ones the names come in.
BOOLEAN DriverLanguageIsEnglish(const CHAR8 *Language);
// The component name GetDriverName answer for a driver named only in English.
EFI_STATUS DriverNameInEnglish(const CHAR8 *Language, CHAR16 **DriverName, CHAR16 *Name);
// The controller a Stop is about, for a driver whose service sits on the
// controller (ServiceBindingGuid) and holds its BY_DRIVER open on an MNP
// child: the firmware names either the controller or that child's handle;
// for the child the controller is the one the open was made for. NULL
// when Handle is neither.
EFI_HANDLE DriverFindController(EFI_HANDLE DriverHandle, EFI_HANDLE Handle, EFI_GUID *ServiceBindingGuid);
// The same for a driver whose BY_DRIVER opens are of ChildProtocolGuid
// (the protocol of the children of the service below it).
EFI_HANDLE DriverFindControllerOf(EFI_HANDLE DriverHandle, EFI_HANDLE Handle, EFI_GUID *ServiceBindingGuid,
                                  EFI_GUID *ChildProtocolGuid);

// Stop with a list of children: destroys each through the service binding.
// A child that an earlier destruction took with it is no failure; any other
// refusal makes the result EFI_DEVICE_ERROR.
EFI_STATUS DriverDestroyChildren(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding, UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// What DriverStopService needs to know of a driver's service records.
struct DRIVER_SERVICE_STOP {
  EFI_GUID *ServiceBindingGuid;  // installed on the controller
  EFI_GUID *ChildProtocolGuid;   // of the child below that the driver holds BY_DRIVER
  // The driver's service behind ServiceBinding, or NULL when it is not one
  // of this driver's (DriverHandle).
  VOID *(*ServiceOf)(EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding, EFI_HANDLE DriverHandle);
  // TRUE while the service cannot go (inside a callback or a blocking
  // call); NULL when it always can.
  BOOLEAN (*Busy)(VOID *Service);
  // The handle of a child still there; NULL when none is left.
  EFI_HANDLE (*FirstChild)(VOID *Service);
  // Releases the service (its service binding is uninstalled already).
  VOID (*TearDown)(VOID *Service);
};

// The driver binding Stop of a service-binding driver: with children named,
// destroys those; otherwise destroys every child, uninstalls the service
// binding and tears the service down. Handle is the controller or the
// child below that the service holds (DriverFindControllerOf).
EFI_STATUS DriverStopService(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Handle, UINTN NumberOfChildren,
                             EFI_HANDLE *ChildHandleBuffer, const DRIVER_SERVICE_STOP *Stop);

// Installs a driver's binding and component name for its image: on the
// image handle, or on a handle of its own when the image already carries a
// binding (an image with several drivers). Unload becomes the image's
// unload handler only when the driver has the image to itself.
EFI_STATUS DriverInstallBinding(EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_COMPONENT_NAME2_PROTOCOL *Name, EFI_HANDLE ImageHandle,
                                EFI_IMAGE_UNLOAD Unload);
EFI_STATUS DriverUninstallBinding(EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_COMPONENT_NAME2_PROTOCOL *Name);

// The unload of a driver whose services carry ServiceBindingGuid: every
// service is disconnected (from the handle HandleOf names for it; NULL skips
// a service that is not this driver's), and only when none is left is the
// binding uninstalled; otherwise EFI_ACCESS_DENIED.
using DRIVER_SERVICE_HANDLE = EFI_HANDLE (*)(EFI_HANDLE ServiceHandle, EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding);
EFI_STATUS DriverUnloadServices(EFI_GUID *ServiceBindingGuid, DRIVER_SERVICE_HANDLE HandleOf, EFI_DRIVER_BINDING_PROTOCOL *Binding,
                                EFI_COMPONENT_NAME2_PROTOCOL *Name);

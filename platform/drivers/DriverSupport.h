// Small pieces the link drivers share: the life of a service binding
// child (protocol installed, parent opened BY_CHILD_CONTROLLER) and the
// component name language check. Each driver image compiles its own copy.
#pragma once
#include "lib/uefi/UefiSpec.h"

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

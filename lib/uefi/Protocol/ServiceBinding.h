// Service binding protocol: creates and destroys the child handles of a
// network service on a controller.
#pragma once
#include "lib/uefi/UefiTables.h"

struct EFI_SERVICE_BINDING_PROTOCOL;

// Creates a child handle with the service's protocol installed on it. When
// *ChildHandle is NULL a new handle is made, otherwise the protocol is
// added to the handle given.
using EFI_SERVICE_BINDING_CREATE_CHILD = EFI_STATUS(EFIAPI *)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
// Removes the service's protocol from a child handle made by CreateChild.
using EFI_SERVICE_BINDING_DESTROY_CHILD = EFI_STATUS(EFIAPI *)(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};
static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8);

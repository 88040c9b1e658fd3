// The generic service-binding protocol: each network service publishes it under its own GUID and makes and
// destroys child handles through it.
#pragma once

#include "Uefi/Types.h"

struct EFI_SERVICE_BINDING_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SERVICE_BINDING_CREATE_CHILD)(IN EFI_SERVICE_BINDING_PROTOCOL* This,
                                                             IN OUT EFI_HANDLE* ChildHandle);
typedef EFI_STATUS(EFIAPI* EFI_SERVICE_BINDING_DESTROY_CHILD)(IN EFI_SERVICE_BINDING_PROTOCOL* This,
                                                              IN EFI_HANDLE ChildHandle);

struct EFI_SERVICE_BINDING_PROTOCOL {
  EFI_SERVICE_BINDING_CREATE_CHILD CreateChild;
  EFI_SERVICE_BINDING_DESTROY_CHILD DestroyChild;
};

static_assert(sizeof(EFI_SERVICE_BINDING_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_SERVICE_BINDING_PROTOCOL, CreateChild) == 0);
static_assert(__builtin_offsetof(EFI_SERVICE_BINDING_PROTOCOL, DestroyChild) == 8);

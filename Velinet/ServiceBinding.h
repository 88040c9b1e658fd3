// The service binding: IPv4 children made and destroyed on a service.
#pragma once

#include "Uefi/ServiceBinding.h"
#include "Uefi/Types.h"

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE* ChildHandle);
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL* This, EFI_HANDLE ChildHandle);

// Children of network services: creating and destroying a child handle through the service-binding
// protocol that a controller carries. Both deliverables compile this unit (it has no packet code).
#pragma once

#include "Uefi/Types.h"

// Opens the service binding serviceBindingGuid on controller (GET_PROTOCOL, agent image, controller
// itself) and creates a child into *childHandle (nullptr: a new handle). The status of the first failing
// step.
[[nodiscard]] EFI_STATUS NetCreateChild(EFI_HANDLE controller, EFI_HANDLE image, const EFI_GUID* serviceBindingGuid,
                          EFI_HANDLE* childHandle);
// The same with DestroyChild of childHandle.
[[nodiscard]] EFI_STATUS NetDestroyChild(EFI_HANDLE controller, EFI_HANDLE image, const EFI_GUID* serviceBindingGuid,
                           EFI_HANDLE childHandle);

// The service tick, once a second on each service.
#pragma once

#include "Uefi/Types.h"

VOID EFIAPI ServiceTick(EFI_EVENT event, VOID* context);

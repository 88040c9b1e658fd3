// The service tick, once a second on each service.
#pragma once

#include "Uefi/Types.h"

struct IPV4_SERVICE_CONTEXT;

VOID EFIAPI ServiceTick(EFI_EVENT event, VOID* context);
// The tick's ageing of what the service holds inbound for a limited time: datagrams being reassembled and
// the packets waiting on the children's queues. (Transmit tokens are aged beside it, by their child.)
void AgeInbound(IPV4_SERVICE_CONTEXT* service);

// The deferred-procedure-call protocol: network drivers queue work at a TPL from their TPL_NOTIFY completion
// events and run it later, when one of them dispatches the queue.
#pragma once

#include "Uefi/Types.h"

inline constexpr EFI_GUID gEfiDpcProtocolGuid = {
    0x480f8ae9, 0x0c46, 0x4aa9, {0xbc, 0x89, 0xdb, 0x9f, 0xba, 0x61, 0x98, 0x06}};

struct EFI_DPC_PROTOCOL;

typedef VOID(EFIAPI* EFI_DPC_PROCEDURE)(IN VOID* DpcContext);

// Queues DpcProcedure to run once, at DpcTpl, at the next dispatch. EFI_INVALID_PARAMETER for a TPL above
// TPL_HIGH_LEVEL or a NULL procedure; EFI_OUT_OF_RESOURCES when the queue cannot grow.
typedef EFI_STATUS(EFIAPI* EFI_DPC_QUEUE_DPC)(IN EFI_DPC_PROTOCOL* This, IN EFI_TPL DpcTpl,
                                              IN EFI_DPC_PROCEDURE DpcProcedure, IN VOID* DpcContext OPTIONAL);
// Runs the queued procedures: EFI_SUCCESS when at least one ran, EFI_NOT_FOUND when none did.
typedef EFI_STATUS(EFIAPI* EFI_DPC_DISPATCH_DPC)(IN EFI_DPC_PROTOCOL* This);

struct EFI_DPC_PROTOCOL {
  EFI_DPC_QUEUE_DPC QueueDpc;
  EFI_DPC_DISPATCH_DPC DispatchDpc;
};

static_assert(sizeof(EFI_DPC_PROTOCOL) == 16);
static_assert(__builtin_offsetof(EFI_DPC_PROTOCOL, QueueDpc) == 0);
static_assert(__builtin_offsetof(EFI_DPC_PROTOCOL, DispatchDpc) == 8);

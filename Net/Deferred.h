// Deferred procedure calls: completion events of the link layer run at TPL_NOTIFY and only queue work at
// TPL_CALLBACK through the firmware's deferred-procedure-call protocol; the work runs at the next dispatch.
//
// The protocol is located once when the image starts (NetLibraryStart) and forgotten at its shut-down.
#pragma once

#include "Uefi/Dpc.h"
#include "Uefi/Types.h"

// Locates the firmware's deferred-procedure-call protocol; its status (EFI_NOT_FOUND when the firmware
// has none, which the driver cannot work without).
[[nodiscard]] EFI_STATUS NetLibraryStart();
void NetLibraryStop();

// Queues procedure(context) to run once, at tpl, at the next dispatch.
[[nodiscard]] EFI_STATUS DeferredQueue(EFI_TPL tpl, EFI_DPC_PROCEDURE procedure, VOID* context);
// Runs the deferred calls queued so far.
[[nodiscard]] EFI_STATUS DeferredDispatch();

// The deferred-procedure-call protocol that U-Boot lacks: a queue per TPL, dispatched highest TPL first.
#pragma once

#include "Uefi/Dpc.h"
#include "Uefi/Types.h"

// The protocol instance (one per image). DpcStart prepares the first batch of queue entries; DpcStop frees
// every batch and forgets what is queued (for an entry that fails after DpcStart, and for tests).
EFI_DPC_PROTOCOL* DpcProtocol();
EFI_STATUS DpcStart();
void DpcStop();

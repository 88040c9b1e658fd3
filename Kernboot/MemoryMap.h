// Leaving the boot services: the memory map's buffer reserved ahead and ExitBootServices with a fresh map.
#pragma once

#include "Uefi/Types.h"

// ExitBootServices with a fresh memory map, tried a bounded number of times. *exitCalled says whether
// ExitBootServices was called at all: after it failed once, only GetMemoryMap and ExitBootServices are
// called (the map's buffer is allocated before, with room to grow), and a permanent failure is reported on
// the serial port and returned.
[[nodiscard]] EFI_STATUS LeaveBootServices(bool* exitCalled);
// The buffer LeaveBootServices gets the memory map into, allocated ahead (with a page of room to grow) so
// that nothing needs allocating once a failure can no longer be unwound; ReleaseMemoryMap gives it back.
[[nodiscard]] EFI_STATUS ReserveMemoryMap();
void ReleaseMemoryMap();
// Whether ExitBootServices was called since the last ResetBootServicesExit: nothing of the firmware may
// be used then, whatever the call answered.
bool BootServicesExitCalled();
void ResetBootServicesExit();

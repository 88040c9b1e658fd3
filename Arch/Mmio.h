// Memory-mapped register access. On AArch64 these are single volatile loads and stores; on the host they
// reach the simulated register files of Arch/Host (the PL011 model among them).
#pragma once

#include "Uefi/Types.h"

UINT8 MmioRead8(UINTN address);
UINT8 MmioWrite8(UINTN address, UINT8 value);
UINT32 MmioRead32(UINTN address);
UINT32 MmioWrite32(UINTN address, UINT32 value);
// Read-modify-write helpers; each returns the value written.
UINT32 MmioOr32(UINTN address, UINT32 orData);
UINT32 MmioAnd32(UINTN address, UINT32 andData);
UINT32 MmioAndThenOr32(UINTN address, UINT32 andData, UINT32 orData);

// The debug serial port: the PL011 UART of the build settings, programmed once at library start-up.
#pragma once

#include "Uefi/Types.h"

// Programs the UART with the fixed settings (Pl011InitPort). The first start-up step, before any firmware
// table is cached.
[[nodiscard]] EFI_STATUS SerialInit();
// Writes length bytes, waiting for room in the transmit FIFO; returns length.
UINTN SerialWrite(const UINT8* buffer, UINTN length);

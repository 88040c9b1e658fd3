// The end-of-boot time report and the serial output it shares with the last steps of the boot, which run
// when the boot services are gone.
#pragma once

#include "Uefi/Types.h"

// Writes an 8-bit formatted line (at most 99 characters) straight to the serial port; no boot service is
// used.
void BootSerialPrint(const CHAR8* format, ...);

// The "PEI", "DXE" and "BDS" measurements and their total, written straight to the serial port (the boot
// services are gone when it runs). The measurement library of this build keeps no records.
void PrintBootTimes();

// One measurement: its token and the generic timer's count (CNTFRQ per second) at its start and end.
struct PERFORMANCE_RECORD {
  const CHAR8* Token;
  UINT64 Start;
  UINT64 End;
};
// What PrintBootTimes prints for these records: "%6a %6ld ms" per record whose token is PEI, DXE or BDS
// (any case), then "Total Time = %ld ms" and an empty line.
void PrintBootTimesOf(const PERFORMANCE_RECORD* records, UINTN count);

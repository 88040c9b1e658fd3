// The boot-time report: the phases' measurements in milliseconds of the generic timer, on the serial port.
#include "Kernboot/BootTimes.h"

#include "Arch/Cpu.h"
#include "Support/Print.h"
#include "Support/Serial.h"
#include "Support/String.h"

void BootSerialPrint(const CHAR8* format, ...) {
  CHAR8 buffer[100];
  VA_LIST arguments;
  VA_START(arguments, format);
  UINTN length = FormatAsciiList(buffer, sizeof(buffer), format, arguments);
  VA_END(arguments);
  SerialWrite(reinterpret_cast<const UINT8*>(buffer), length);
}

void PrintBootTimes() {
  // The measurement library of this build keeps no records: the total alone is printed.
  PrintBootTimesOf(nullptr, 0);
}

void PrintBootTimesOf(const PERFORMANCE_RECORD* records, UINTN count) {
  static constexpr const CHAR8* Phases[] = {"PEI", "DXE", "BDS"};
  const UINT64 frequency = ArchReadSystemRegister(ArchRegisterCntfrq);
  UINT64 total = 0;
  for (UINTN index = 0; index < count; ++index) {
    const PERFORMANCE_RECORD& record = records[index];
    bool phase = false;
    for (const CHAR8* name : Phases) phase = phase || (record.Token != nullptr && AsciiStriCmp(record.Token, name) == 0);
    // A counter without a frequency, or a record that ends before it starts, measures nothing.
    if (!phase || frequency == 0 || record.End < record.Start) continue;
    const UINT64 ticks = record.End - record.Start;
    const UINT64 milliseconds = ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
    BootSerialPrint("%6a %6ld ms\n", record.Token, milliseconds);
    total += milliseconds;
  }
  BootSerialPrint("Total Time = %ld ms\n\n", total);
}

// Memory-mapped register access on AArch64: single volatile loads and stores of the access width.
#include "Arch/Mmio.h"

// Builds the read-modify-write helpers on the plain 32-bit read and write, so each makes one load
// and one store and returns the value written, not one read back. The pair is not atomic.
UINT8 MmioRead8(UINTN address) { return *reinterpret_cast<volatile UINT8*>(address); }

UINT8 MmioWrite8(UINTN address, UINT8 value) {
  *reinterpret_cast<volatile UINT8*>(address) = value;
  return value;
}

UINT32 MmioRead32(UINTN address) { return *reinterpret_cast<volatile UINT32*>(address); }

UINT32 MmioWrite32(UINTN address, UINT32 value) {
  *reinterpret_cast<volatile UINT32*>(address) = value;
  return value;
}

UINT32 MmioOr32(UINTN address, UINT32 orData) { return MmioWrite32(address, MmioRead32(address) | orData); }

UINT32 MmioAnd32(UINTN address, UINT32 andData) { return MmioWrite32(address, MmioRead32(address) & andData); }

// The mask applies first, so orData bits end up set regardless: 0xFF with andData 0xF0 and orData
// 0x05 gives 0xF5.
UINT32 MmioAndThenOr32(UINTN address, UINT32 andData, UINT32 orData) {
  return MmioWrite32(address, (MmioRead32(address) & andData) | orData);
}

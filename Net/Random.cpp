// The seed of the drivers' pseudo-random values.
#include "Net/Random.h"

#include "Support/Library.h"
#include "Uefi/SystemTable.h"

UINT32 NetRandomSeed() {
  EFI_TIME time = {};
  gRT->GetTime(&time, nullptr);  // a clock that cannot be read leaves zeros; the count still varies
  UINT32 seed = (static_cast<UINT32>(255 - time.Hour) << 24) | (static_cast<UINT32>(time.Day) << 16) |
                (static_cast<UINT32>(time.Minute) << 8) | time.Second;
  seed ^= time.Nanosecond;
  seed ^= static_cast<UINT32>(time.Year) << 7;
  UINT64 count = 0;
  gBS->GetNextMonotonicCount(&count);
  return seed + static_cast<UINT32>(count);
}

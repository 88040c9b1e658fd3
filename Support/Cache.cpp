// Cache maintenance by set and way: the walk over the levels that CLIDR_EL1 describes.
#include "Support/Cache.h"

#include "Arch/Cpu.h"

namespace {

// log2 rounded up, for the way count (the way field takes ceil(log2(ways)) bits).
UINT32 Log2Ceiling(UINT32 value) {
  UINT32 bits = 0;
  while ((static_cast<UINT64>(1) << bits) < value) ++bits;
  return bits;
}

void WalkBySetWay(ARCH_CACHE_OPERATION operation) {
  const UINT64 clidr = ArchReadSystemRegister(ArchRegisterClidr);
  // Level of coherency, CLIDR_EL1 bits 26:24: the levels to walk.
  const UINT32 levels = static_cast<UINT32>((clidr >> 24) & 7);
  ArchDataSynchronizationBarrier();
  for (UINT32 level = 1; level <= levels; ++level) {
    // Ctype<n>: 0 none, 1 instruction only, 2 data only, 3 separate, 4 unified.
    const UINT32 type = static_cast<UINT32>((clidr >> (3 * (level - 1))) & 7);
    if (type < 2) continue;
    const UINT64 ccsidr = ArchReadCcsidr((level - 1) << 1);
    const UINT32 log2LineBytes = static_cast<UINT32>(ccsidr & 7) + 4;
    const UINT32 ways = static_cast<UINT32>((ccsidr >> 3) & 0x3FF) + 1;
    const UINT32 sets = static_cast<UINT32>((ccsidr >> 13) & 0x7FFF) + 1;
    const UINT32 log2Ways = Log2Ceiling(ways);
    for (UINT32 way = 0; way < ways; ++way) {
      for (UINT32 set = 0; set < sets; ++set) {
        ArchDataCacheSetWay(operation, CacheSetWayOperand(level, set, way, log2LineBytes, log2Ways));
      }
    }
  }
  ArchDataSynchronizationBarrier();
  ArchInstructionSynchronizationBarrier();
}

}  // namespace

UINT64 CacheSetWayOperand(UINT32 level, UINT32 set, UINT32 way, UINT32 log2LineBytes, UINT32 log2Ways) {
  UINT64 operand = (static_cast<UINT64>(level - 1) & 7) << 1;
  operand |= static_cast<UINT64>(set) << log2LineBytes;
  if (log2Ways != 0) operand |= static_cast<UINT64>(way) << (32 - log2Ways);
  return operand;
}

void DataCacheCleanBySetWay() { WalkBySetWay(ArchCacheCleanBySetWay); }

void DataCacheInvalidateBySetWay() { WalkBySetWay(ArchCacheInvalidateBySetWay); }

void DataCacheCleanInvalidateBySetWay() { WalkBySetWay(ArchCacheCleanInvalidateBySetWay); }

void InstructionCacheInvalidate() { ArchInstructionCacheInvalidateAll(); }

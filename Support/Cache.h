// Data and instruction cache maintenance by set and way (AArch64; the instructions are no-ops on the host).
//
// The walk reads CLIDR_EL1 for the levels up to the level of coherency and CCSIDR_EL1 for each data or
// unified level, and issues one set/way operation per line.
#pragma once

#include "Uefi/Types.h"

void DataCacheCleanBySetWay();
void DataCacheInvalidateBySetWay();
void DataCacheCleanInvalidateBySetWay();
void InstructionCacheInvalidate();

// The operand of a DC ...SW instruction: way in the top bits (32 - log2(ways)), set shifted by log2(line
// bytes), level - 1 in bits 3:1.
UINT64 CacheSetWayOperand(UINT32 level, UINT32 set, UINT32 way, UINT32 log2LineBytes, UINT32 log2Ways);

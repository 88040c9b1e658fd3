// The checksum's bulk loop in portable C: eight 64-bit words on independent accumulators, each split into
// its 32-bit halves, which the host compiler turns into vector adds.
#include "Arch/Checksum.h"

namespace {

typedef UINT64 __attribute__((may_alias)) ALIASED_UINT64;

}  // namespace

UINT64 ArchChecksumBlocks(const VOID* words, UINTN blocks) {
  const ALIASED_UINT64* at = static_cast<const ALIASED_UINT64*>(__builtin_assume_aligned(words, 16));
  UINT64 lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (; blocks > 0; --blocks, at += 8) {
    for (UINTN lane = 0; lane < 8; ++lane) lanes[lane] += (at[lane] & 0xFFFFFFFFULL) + (at[lane] >> 32);
  }
  UINT64 sum = 0;
  for (UINTN lane = 0; lane < 8; ++lane) sum += lanes[lane];
  return sum;
}

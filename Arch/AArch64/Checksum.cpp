// The checksum's bulk loop in NEON: each 16-byte load goes into a pairwise add-and-accumulate (UADALP)
// that sums its four 32-bit words into two 64-bit lanes, on eight accumulators that stay in registers.
// Two blocks per turn are eight loads as four load pairs, all 16-aligned as strict alignment wants.
#include "Arch/Checksum.h"

#include <arm_neon.h>

UINT64 ArchChecksumBlocks(const VOID* words, UINTN blocks) {
  const uint32x4_t* vectors = static_cast<const uint32x4_t*>(__builtin_assume_aligned(words, 16));
  uint64x2_t a = vdupq_n_u64(0), b = a, c = a, d = a, e = a, f = a, g = a, h = a;
  for (; blocks >= 2; blocks -= 2, vectors += 8) {
    a = vpadalq_u32(a, vectors[0]);
    b = vpadalq_u32(b, vectors[1]);
    c = vpadalq_u32(c, vectors[2]);
    d = vpadalq_u32(d, vectors[3]);
    e = vpadalq_u32(e, vectors[4]);
    f = vpadalq_u32(f, vectors[5]);
    g = vpadalq_u32(g, vectors[6]);
    h = vpadalq_u32(h, vectors[7]);
  }
  if (blocks != 0) {
    a = vpadalq_u32(a, vectors[0]);
    b = vpadalq_u32(b, vectors[1]);
    c = vpadalq_u32(c, vectors[2]);
    d = vpadalq_u32(d, vectors[3]);
  }
  const uint64x2_t sum = ((a + b) + (c + d)) + ((e + f) + (g + h));
  return vgetq_lane_u64(sum, 0) + vgetq_lane_u64(sum, 1);
}

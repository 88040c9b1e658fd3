// The Internet checksum over byte ranges and packets, one pass over the data and no copy.
//
// BlockChecksum adds the bytes as 16-bit words in the processor's order. It reads the bulk as aligned
// 32-bit words into 64-bit accumulators (2^16, 2^32 and 2^48 are all 1 modulo 0xFFFF, so a wider word is
// the sum of its 16-bit halves as far as the checksum is concerned) and folds once at the end. A range that
// starts at an odd address is summed from the next byte and the result byte-swapped, which is the sum with
// the pairing of the original range (RFC 1071, byte-order independence).
#include "Net/Checksum.h"

#include "Support/Debug.h"

namespace {

typedef UINT16 __attribute__((may_alias)) ALIASED_UINT16;
typedef UINT32 __attribute__((may_alias)) ALIASED_UINT32;

// Folds a wide sum to 16 bits. A non-zero sum never folds to 0, so the result is 0 only for a range of
// zero bytes, as with the plain 16-bit loop.
UINT16 Fold(UINT64 sum) {
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<UINT16>(sum);
}

// The unfolded sum of a range that starts at an even address.
UINT64 SumEven(const UINT8* bytes, UINTN length) {
  UINT64 sum = 0;
  if ((reinterpret_cast<UINTN>(bytes) & 2) != 0 && length >= 2) {
    sum += *reinterpret_cast<const ALIASED_UINT16*>(bytes);
    bytes += 2;
    length -= 2;
  }

  // Aligned 32-bit words into independent 64-bit accumulators, which the compiler turns into vector adds.
  // (A range shorter than a word may still be misaligned here; it has no words.)
  if (length >= 4) {
    const ALIASED_UINT32* words = reinterpret_cast<const ALIASED_UINT32*>(__builtin_assume_aligned(bytes, 4));
    UINTN count = length / 4;
    UINT64 lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    while (count >= 8) {
      for (UINTN lane = 0; lane < 8; ++lane) lanes[lane] += words[lane];
      words += 8;
      count -= 8;
    }
    while (count > 0) {
      lanes[0] += *words++;
      --count;
    }
    for (UINTN lane = 0; lane < 8; ++lane) sum += lanes[lane];
    bytes = reinterpret_cast<const UINT8*>(words);
    length &= 3;
  }
  if (length >= 2) {
    sum += *reinterpret_cast<const ALIASED_UINT16*>(bytes);
    bytes += 2;
    length -= 2;
  }
  if (length == 1) sum += *bytes;  // the low-order byte of a word completed with zero
  return sum;
}

}  // namespace

UINT16 BlockChecksum(const UINT8* bytes, UINT32 length) {
  if (length == 0) return 0;
  ASSERT(bytes != nullptr);
  if ((reinterpret_cast<UINTN>(bytes) & 1) == 0) return Fold(SumEven(bytes, length));

  // Odd start: the first byte is the low half of its word; the rest, summed from an even address, pairs its
  // bytes the other way round, which a byte swap of its folded sum undoes.
  const UINT16 rest = Fold(SumEven(bytes + 1, length - 1));
  return Fold(static_cast<UINT64>(bytes[0]) + __builtin_bswap16(rest));
}

UINT16 ChecksumAdd(UINT16 left, UINT16 right) {
  UINT32 sum = static_cast<UINT32>(left) + right;
  if (sum > 0xFFFF) sum = (sum & 0xFFFF) + 1;
  return static_cast<UINT16>(sum);
}

UINT16 PacketChecksum(const PACKET_BUFFER* packet) {
  ASSERT(packet != nullptr && packet->Signature == PACKET_BUFFER::SIGNATURE);
  UINT16 total = 0;
  UINT32 offset = 0;
  for (UINT32 index = 0; index < packet->BlockOpNum; ++index) {
    const BLOCK_OP& view = packet->BlockOp[index];
    if (view.Size == 0) continue;
    UINT16 sum = BlockChecksum(view.Head, view.Size);
    // A view that starts at an odd offset of the packet pairs its bytes the other way round.
    if ((offset & 1) != 0) sum = __builtin_bswap16(sum);
    total = ChecksumAdd(sum, total);
    offset += view.Size;
  }
  return total;
}

// The Internet checksum over byte ranges and packets, one pass over the data and no copy.
//
// The sums read the bytes as words in the processor's (little-endian) order, always at their natural
// alignment: a byte lands in the low half of its 16-bit word at an even address and in the high half at an
// odd one. That is the pairing the checksum wants when the range (or the packet view) starts at an even
// offset; when address and offset disagree in parity every byte sits in the other half, and a byte swap of
// the folded sum puts it right (RFC 1071, byte-order independence). Wide words are sums of their 16-bit
// halves as far as the checksum is concerned (2^16, 2^32 and 2^48 are all 1 modulo 0xFFFF), so the bulk
// goes through as 64-bit words split into 32-bit halves on 64-bit accumulators (Arch/Checksum.h: NEON
// pairwise accumulates on AArch64), a short range as one
// 64-bit carry chain, and each is folded once at the end. Only aligned loads are made, as the image build
// (strict alignment) requires.
#include "Net/Checksum.h"

#include "Arch/Checksum.h"
#include "Support/Debug.h"

namespace {

typedef UINT16 __attribute__((may_alias)) ALIASED_UINT16;
typedef UINT32 __attribute__((may_alias)) ALIASED_UINT32;
typedef UINT64 __attribute__((may_alias)) ALIASED_UINT64;

// From this length on a range goes through the processor's bulk loop (Arch/Checksum.h), which sums whole
// 64-byte blocks; below it, through one carry chain.
constexpr UINTN BulkLength = ARCH_CHECKSUM_BLOCK + 8;

UINT64 Load16(const UINT8* bytes) {
  return *reinterpret_cast<const ALIASED_UINT16*>(__builtin_assume_aligned(bytes, 2));
}
UINT64 Load32(const UINT8* bytes) {
  return *reinterpret_cast<const ALIASED_UINT32*>(__builtin_assume_aligned(bytes, 4));
}
UINT64 Halves(UINT64 word) { return (word & 0xFFFFFFFFULL) + (word >> 32); }

// One's-complement addition on 64 bits: the carry out of the top comes back in at the bottom. Modulo
// 2^64 - 1, a multiple of 0xFFFF, that is plain addition, and a sum that is not all zero never becomes 0.
UINT64 AddEndAround(UINT64 sum, UINT64 word) {
  sum += word;
  return sum + (sum < word ? 1 : 0);
}

// Folds a wide sum to 16 bits, keeping it modulo 0xFFFF. A non-zero sum never folds to 0, so the result is
// 0 only for bytes that are all zero, exactly as with the plain 16-bit loop.
UINT16 Fold(UINT64 sum) {
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);  // below 2^33
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);  // below 2^32
  sum = (sum & 0xFFFF) + (sum >> 16);         // below 2^17
  sum = (sum & 0xFFFF) + (sum >> 16);         // at most 0xFFFF
  return static_cast<UINT16>(sum);
}

// The unfolded sum of a range, each byte in the half of its word that its address gives. Inline in both
// callers: a packet's views are mostly short, and a call per view costs more than their words.
__attribute__((always_inline)) inline UINT64 AddressPairedSum(const UINT8* bytes, UINTN length) {
  UINT64 sum = 0;
  if ((reinterpret_cast<UINTN>(bytes) & 1) != 0 && length >= 1) {
    sum += static_cast<UINT64>(bytes[0]) << 8;  // the high half of the word it shares with the byte before
    bytes += 1;
    length -= 1;
  }
  if ((reinterpret_cast<UINTN>(bytes) & 2) != 0 && length >= 2) {
    sum += Load16(bytes);
    bytes += 2;
    length -= 2;
  }
  if ((reinterpret_cast<UINTN>(bytes) & 4) != 0 && length >= 4) {
    sum += Load32(bytes);
    bytes += 4;
    length -= 4;
  }

  // Here bytes is 8-aligned unless fewer than 4 bytes are left, and then no word loop runs.
  if (length >= 8) {
    const ALIASED_UINT64* words = reinterpret_cast<const ALIASED_UINT64*>(__builtin_assume_aligned(bytes, 8));
    if (length >= BulkLength) {
      // The bulk loop of Arch wants 16-aligned blocks.
      if ((reinterpret_cast<UINTN>(words) & 8) != 0) {
        sum += Halves(*words++);
        length -= 8;
      }
      const UINTN blocks = length / ARCH_CHECKSUM_BLOCK;
      sum += ArchChecksumBlocks(words, blocks);
      words += blocks * (ARCH_CHECKSUM_BLOCK / 8);
      length %= ARCH_CHECKSUM_BLOCK;
      // At most seven words: vectorised for strict alignment, they would go through the stack.
#pragma clang loop vectorize(disable)
      for (; length >= 8; length -= 8) sum += Halves(*words++);
    } else {
      // A short range (a header, a small view) takes fewer instructions as one carry chain.
      // Unrolling would only add set-up work for the few words such a range has.
      UINT64 carried = 0;
#pragma clang loop unroll(disable)
      for (; length >= 8; length -= 8) carried = AddEndAround(carried, *words++);
      sum += Halves(carried);
    }
    bytes = reinterpret_cast<const UINT8*>(words);
  }
  if (length >= 4) {
    sum += Load32(bytes);
    bytes += 4;
    length -= 4;
  }
  if (length >= 2) {
    sum += Load16(bytes);
    bytes += 2;
    length -= 2;
  }
  if (length == 1) sum += bytes[0];  // the low half of a word completed with zero
  return sum;
}

// Whether the bytes of a range sit in the other halves of their words than the checksum wants: its first byte
// belongs in the high half when highFirst is set.
bool PairedOtherWay(const UINT8* bytes, bool highFirst) {
  return ((reinterpret_cast<UINTN>(bytes) & 1) != 0) != highFirst;
}

// The unfolded sum of a range, below 2^41, paired the way highFirst asks. Instead of swapping the bytes of
// the folded sum, the sum (reduced below 2^33) is multiplied by 2^8: modulo 0xFFFF that is the same swap,
// since 2^16 is 1, and it keeps the range's sum unfolded for the caller.
UINT64 UnfoldedRangeSum(const UINT8* bytes, UINTN length, bool highFirst) {
  UINT64 sum = AddressPairedSum(bytes, length);  // below 2^62 for any 32-bit length
  sum = (sum & 0xFFFFFFFFULL) + (sum >> 32);
  return PairedOtherWay(bytes, highFirst) ? sum << 8 : sum;
}

}  // namespace

UINT16 RangeChecksum(const UINT8* bytes, UINT32 length) {
  if (length == 0) return 0;
  ASSERT(bytes != nullptr);
  const UINT16 sum = Fold(AddressPairedSum(bytes, length));
  return PairedOtherWay(bytes, false) ? __builtin_bswap16(sum) : sum;
}

UINT16 ChecksumAdd(UINT16 left, UINT16 right) {
  UINT32 sum = static_cast<UINT32>(left) + right;
  if (sum > 0xFFFF) sum = (sum & 0xFFFF) + 1;
  return static_cast<UINT16>(sum);
}

UINT16 PacketChecksum(const PACKET_BUFFER* packet) {
  ASSERT(packet != nullptr && packet->Signature == PACKET_BUFFER::SIGNATURE);
  // The views' sums are added unfolded and folded once: the same value as folding each and adding them one
  // by one with the end-around carry of ChecksumAdd, since both are the residue modulo 0xFFFF that is 0
  // only when every byte is 0.
  UINT64 total = 0;
  UINT32 offset = 0;
  for (UINT32 index = 0; index < packet->BlockOpNum; ++index) {
    const BLOCK_OP& view = packet->BlockOp[index];
    if (view.Size == 0) continue;
    // A view that starts at an odd offset of the packet pairs its bytes the other way round. Carrying the
    // high half of the total back in (2^32 is 1 too) keeps it below 2^42 however many views there are.
    total = (total & 0xFFFFFFFFULL) + (total >> 32) + UnfoldedRangeSum(view.Head, view.Size, (offset & 1) != 0);
    offset += view.Size;
  }
  return Fold(total);
}

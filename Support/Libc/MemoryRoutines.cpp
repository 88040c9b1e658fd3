// The images' memcpy, memmove, memset and memcmp: aligned word accesses between byte heads and tails.
//
// The images are built for strict alignment: no wide access may ever be unaligned. Each routine takes
// single bytes until the destination (memcmp: the left side) is 8-aligned, then whole words, then the last
// bytes one by one. When the other side then is 8-aligned too, words go straight through, four at a time
// (AArch64 load and store pairs) or as 16-byte vectors when both sides are 16-aligned alike. When it is
// not, its words are still loaded aligned and each output word is merged from two of them by shifts, and
// a long upward copy first runs 16-byte vectors the same way (the destination 16-aligned, each stored
// vector straddling two aligned source loads: EXT on AArch64). Packet payloads sit at 2 modulo 4 behind a
// 14-byte Ethernet header, so copies between differently aligned buffers are common, and a byte path
// would be several times slower there. Every wide load lies wholly inside the range being read (the
// merges collect their first partial word or vector byte by byte and stop early), so nothing outside the
// caller's bytes is touched, which AddressSanitizer checks in the host tests.
//
// The host build takes these from its C library and compiles this file under other names (LIBC_PREFIX)
// for its tests and benchmarks.
#include "Support/Libc/MemoryRoutines.h"

#include "Uefi/Types.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word merges assume little-endian words");

// no_builtin keeps the optimiser from turning these loops back into calls to the routines themselves; the
// helpers carry it too, so that they inline into the routines.
#define LIBC_ROUTINE __attribute__((no_builtin))
#define LIBC_HELPER __attribute__((no_builtin, always_inline)) inline

namespace {

typedef UINT64 __attribute__((may_alias)) WORD;
typedef UINT64 __attribute__((vector_size(16), may_alias)) PAIR;     // 16-aligned by its type
typedef UINT8 __attribute__((vector_size(16), may_alias)) BYTES16;  // 16-aligned by its type

constexpr UINTN WordBytes = sizeof(WORD);
// Below this length a routine takes bytes only: the set-up of the word path costs more than it saves.
constexpr UINTN ShortLength = 16;
// From this length on, a copy between differently aligned sides goes through straddled vectors first.
constexpr UINTN StraddleLength = 128;

UINTN AddressOf(const void* pointer) { return reinterpret_cast<UINTN>(pointer); }

LIBC_HELPER UINT8* CopyBytesUp(UINT8* to, const UINT8* from, UINTN count) {
#pragma clang loop unroll(disable)
  for (; count != 0; --count) *to++ = *from++;
  return to;
}

// Copies the count bytes below the ends to and from, downwards.
LIBC_HELPER void CopyBytesDown(UINT8* to, const UINT8* from, UINTN count) {
#pragma clang loop unroll(disable)
  for (; count != 0; --count) *--to = *--from;
}

// Up to 8 bytes as the low bytes of a word, as a little-endian load of them would give.
LIBC_HELPER UINT64 GatherBytes(const UINT8* from, UINTN count) {
  UINT64 value = 0;
#pragma clang loop unroll(disable)
  for (UINTN index = 0; index < count; ++index) value |= static_cast<UINT64>(from[index]) << (8 * index);
  return value;
}

// The bytes of a misaligned range read as aligned words. A word holds skew bytes that belong before the
// current position (forwards) or after it (backwards); carry keeps the other part of the last word loaded
// until the next load completes an output word.
struct SHIFTED_SOURCE {
  const WORD* Next;  // aligned: the next word to load
  UINT64 Carry;
  unsigned Low;   // 8 * skew
  unsigned High;  // 64 - Low
};

// Forwards from a misaligned from: the 8 - skew bytes up to the next aligned word are carried first.
LIBC_HELPER SHIFTED_SOURCE ShiftedUp(const UINT8* from) {
  const UINTN skew = AddressOf(from) & (WordBytes - 1);
  const UINTN lead = WordBytes - skew;
  return {reinterpret_cast<const WORD*>(__builtin_assume_aligned(from + lead, WordBytes)), GatherBytes(from, lead),
          static_cast<unsigned>(8 * skew), static_cast<unsigned>(64 - 8 * skew)};
}

// The 8 bytes at the current position; the word it loads ends 16 - skew bytes after it.
LIBC_HELPER UINT64 NextUp(SHIFTED_SOURCE& source) {
  const UINT64 word = *source.Next++;
  const UINT64 value = source.Carry | (word << source.High);
  source.Carry = word >> source.Low;
  return value;
}

// Backwards from a misaligned end: the skew bytes above the aligned word below it are carried first.
LIBC_HELPER SHIFTED_SOURCE ShiftedDown(const UINT8* end) {
  const UINTN skew = AddressOf(end) & (WordBytes - 1);
  const unsigned low = static_cast<unsigned>(8 * skew);
  return {reinterpret_cast<const WORD*>(__builtin_assume_aligned(end - skew, WordBytes)),
          GatherBytes(end - skew, skew) << (64 - low), low, 64 - low};
}

// The 8 bytes below the current end; the word it loads starts 8 + skew bytes below it.
LIBC_HELPER UINT64 NextDown(SHIFTED_SOURCE& source) {
  const UINT64 word = *--source.Next;
  const UINT64 value = source.Carry | (word >> source.Low);
  source.Carry = word << source.High;
  return value;
}

// The 16 bytes that start skew bytes into low and run on into high: one EXT on AArch64.
template <unsigned Skew>
LIBC_HELPER BYTES16 Straddle(BYTES16 low, BYTES16 high) {
  return __builtin_shufflevector(low, high, Skew, Skew + 1, Skew + 2, Skew + 3, Skew + 4, Skew + 5, Skew + 6,
                                 Skew + 7, Skew + 8, Skew + 9, Skew + 10, Skew + 11, Skew + 12, Skew + 13,
                                 Skew + 14, Skew + 15);
}

// The 16 - skew bytes at from (which lies skew bytes past a 16-aligned address) in the top of a vector,
// gathered byte by byte, as the aligned load of that address would have them without reading before from.
LIBC_HELPER BYTES16 GatherTop(const UINT8* from, unsigned skew) {
  const UINTN lowCount = skew < 8 ? 8 - skew : 0;
  const UINT64 low = GatherBytes(from, lowCount) << (8 * (skew < 8 ? skew : 0));
  const UINT64 high = GatherBytes(from + lowCount, 16 - skew - lowCount) << (8 * (skew > 8 ? skew - 8 : 0));
  const PAIR pair = {low, high};
  return reinterpret_cast<BYTES16>(pair);
}

// Copies 64 bytes a turn from a source skew bytes past 16-alignment to a 16-aligned destination: aligned
// vector loads, each output vector straddling two of them. Leaves what is short of a turn (and of the
// vector read ahead) to the caller, with to, from and count moved on.
template <unsigned Skew>
LIBC_HELPER void StraddleUp(UINT8*& to, const UINT8*& from, UINTN& count) {
  BYTES16 previous = GatherTop(from, Skew);
  const BYTES16* source = reinterpret_cast<const BYTES16*>(__builtin_assume_aligned(from + 16 - Skew, 16));
  BYTES16* vectors = reinterpret_cast<BYTES16*>(__builtin_assume_aligned(to, 16));
  UINTN done = 0;
  // Each turn loads the 64 bytes that start 16 - Skew bytes after its first output byte.
  for (; count - done >= 64 + 16 - Skew; done += 64) {
    const BYTES16 a = source[0], b = source[1], c = source[2], d = source[3];
    vectors[0] = Straddle<Skew>(previous, a);
    vectors[1] = Straddle<Skew>(a, b);
    vectors[2] = Straddle<Skew>(b, c);
    vectors[3] = Straddle<Skew>(c, d);
    previous = d;
    source += 4;
    vectors += 4;
  }
  to += done;
  from += done;
  count -= done;
}

// Copies upwards: also the safe direction for overlapping ranges when to lies below from, since every
// store goes only to bytes already read.
LIBC_HELPER void CopyUp(UINT8* to, const UINT8* from, UINTN count) {
  if (count < ShortLength) {
    CopyBytesUp(to, from, count);
    return;
  }
  // Sides aligned differently and a long range: 16-byte vectors straddled by EXT, four per turn, then the
  // word merge below for the rest.
  if (((AddressOf(to) ^ AddressOf(from)) & (WordBytes - 1)) != 0 && count >= StraddleLength) {
    const UINTN head = (0 - AddressOf(to)) & 15;
    to = CopyBytesUp(to, from, head);
    from += head;
    count -= head;
    switch (AddressOf(from) & 15) {
      case 1: StraddleUp<1>(to, from, count); break;
      case 2: StraddleUp<2>(to, from, count); break;
      case 3: StraddleUp<3>(to, from, count); break;
      case 4: StraddleUp<4>(to, from, count); break;
      case 5: StraddleUp<5>(to, from, count); break;
      case 6: StraddleUp<6>(to, from, count); break;
      case 7: StraddleUp<7>(to, from, count); break;
      case 9: StraddleUp<9>(to, from, count); break;
      case 10: StraddleUp<10>(to, from, count); break;
      case 11: StraddleUp<11>(to, from, count); break;
      case 12: StraddleUp<12>(to, from, count); break;
      case 13: StraddleUp<13>(to, from, count); break;
      case 14: StraddleUp<14>(to, from, count); break;
      case 15: StraddleUp<15>(to, from, count); break;
      default: break;  // 0 and 8 cannot occur: the sides differ modulo 8
    }
  }
  const UINTN head = (0 - AddressOf(to)) & (WordBytes - 1);
  to = CopyBytesUp(to, from, head);
  from += head;
  count -= head;
  WORD* words = reinterpret_cast<WORD*>(__builtin_assume_aligned(to, WordBytes));

  if ((AddressOf(from) & (WordBytes - 1)) == 0) {
    const WORD* source = reinterpret_cast<const WORD*>(__builtin_assume_aligned(from, WordBytes));
    if (((AddressOf(to) ^ AddressOf(from)) & 15) == 0 && count >= 64) {
      if ((AddressOf(words) & 8) != 0) {
        *words++ = *source++;
        count -= 8;
      }
      PAIR* pairs = reinterpret_cast<PAIR*>(words);
      const PAIR* sourcePairs = reinterpret_cast<const PAIR*>(source);
      for (; count >= 64; count -= 64) {
        const PAIR a = sourcePairs[0], b = sourcePairs[1], c = sourcePairs[2], d = sourcePairs[3];
        pairs[0] = a;
        pairs[1] = b;
        pairs[2] = c;
        pairs[3] = d;
        pairs += 4;
        sourcePairs += 4;
      }
      words = reinterpret_cast<WORD*>(pairs);
      source = reinterpret_cast<const WORD*>(sourcePairs);
    }
    for (; count >= 32; count -= 32) {
      const UINT64 a = source[0], b = source[1], c = source[2], d = source[3];
      words[0] = a;
      words[1] = b;
      words[2] = c;
      words[3] = d;
      words += 4;
      source += 4;
    }
#pragma clang loop unroll(disable)
    for (; count >= 8; count -= 8) *words++ = *source++;
    CopyBytesUp(reinterpret_cast<UINT8*>(words), reinterpret_cast<const UINT8*>(source), count);
    return;
  }

  SHIFTED_SOURCE source = ShiftedUp(from);
  const UINTN lead = WordBytes - (AddressOf(from) & (WordBytes - 1));
  for (; count >= lead + 2 * WordBytes; count -= 2 * WordBytes) {
    const UINT64 first = NextUp(source), second = NextUp(source);
    words[0] = first;
    words[1] = second;
    words += 2;
    from += 2 * WordBytes;
  }
  if (count >= lead + WordBytes) {
    *words++ = NextUp(source);
    from += WordBytes;
    count -= WordBytes;
  }
  CopyBytesUp(reinterpret_cast<UINT8*>(words), from, count);
}

// Copies downwards, from the ends of both ranges: the safe direction when to overlaps from from above.
LIBC_HELPER void CopyDown(UINT8* to, const UINT8* from, UINTN count) {
  to += count;
  from += count;
  if (count < ShortLength) {
    CopyBytesDown(to, from, count);
    return;
  }
  const UINTN head = AddressOf(to) & (WordBytes - 1);
  CopyBytesDown(to, from, head);
  to -= head;
  from -= head;
  count -= head;
  WORD* words = reinterpret_cast<WORD*>(__builtin_assume_aligned(to, WordBytes));

  if ((AddressOf(from) & (WordBytes - 1)) == 0) {
    const WORD* source = reinterpret_cast<const WORD*>(__builtin_assume_aligned(from, WordBytes));
    if (((AddressOf(to) ^ AddressOf(from)) & 15) == 0 && count >= 64) {
      if ((AddressOf(words) & 8) != 0) {
        *--words = *--source;
        count -= 8;
      }
      PAIR* pairs = reinterpret_cast<PAIR*>(words);
      const PAIR* sourcePairs = reinterpret_cast<const PAIR*>(source);
      for (; count >= 64; count -= 64) {
        pairs -= 4;
        sourcePairs -= 4;
        const PAIR a = sourcePairs[0], b = sourcePairs[1], c = sourcePairs[2], d = sourcePairs[3];
        pairs[3] = d;
        pairs[2] = c;
        pairs[1] = b;
        pairs[0] = a;
      }
      words = reinterpret_cast<WORD*>(pairs);
      source = reinterpret_cast<const WORD*>(sourcePairs);
    }
    for (; count >= 32; count -= 32) {
      words -= 4;
      source -= 4;
      const UINT64 a = source[0], b = source[1], c = source[2], d = source[3];
      words[3] = d;
      words[2] = c;
      words[1] = b;
      words[0] = a;
    }
#pragma clang loop unroll(disable)
    for (; count >= 8; count -= 8) *--words = *--source;
    CopyBytesDown(reinterpret_cast<UINT8*>(words), reinterpret_cast<const UINT8*>(source), count);
    return;
  }

  SHIFTED_SOURCE source = ShiftedDown(from);
  const UINTN skew = AddressOf(from) & (WordBytes - 1);
  for (; count >= skew + 2 * WordBytes; count -= 2 * WordBytes) {
    const UINT64 last = NextDown(source), first = NextDown(source);
    words -= 2;
    words[1] = last;
    words[0] = first;
    from -= 2 * WordBytes;
  }
  if (count >= skew + WordBytes) {
    *--words = NextDown(source);
    from -= WordBytes;
    count -= WordBytes;
  }
  CopyBytesDown(reinterpret_cast<UINT8*>(words), from, count);
}

// The order of two words that differ, as memcmp orders their bytes: the first byte in memory is the most
// significant one of the byte-swapped word.
LIBC_HELPER int WordOrder(UINT64 left, UINT64 right) {
  return __builtin_bswap64(left) < __builtin_bswap64(right) ? -1 : 1;
}

LIBC_HELPER int CompareBytes(const UINT8* left, const UINT8* right, UINTN count) {
#pragma clang loop unroll(disable)
  for (; count != 0; --count, ++left, ++right) {
    if (*left != *right) return *left < *right ? -1 : 1;
  }
  return 0;
}

}  // namespace

extern "C" {

LIBC_ROUTINE void* LIBC_NAME(memcpy)(void* destination, const void* source, __SIZE_TYPE__ count) {
  CopyUp(static_cast<UINT8*>(destination), static_cast<const UINT8*>(source), count);
  return destination;
}

LIBC_ROUTINE void* LIBC_NAME(memmove)(void* destination, const void* source, __SIZE_TYPE__ count) {
  auto* to = static_cast<UINT8*>(destination);
  const auto* from = static_cast<const UINT8*>(source);
  if (to == from) return destination;
  // Upwards unless the destination starts inside the source, above it. The upward copy is memcpy's own,
  // which is overlap-safe in that direction (and so is in the image once).
  if (AddressOf(to) - AddressOf(from) >= count) return LIBC_NAME(memcpy)(destination, source, count);
  CopyDown(to, from, count);
  return destination;
}

LIBC_ROUTINE void* LIBC_NAME(memset)(void* destination, int value, __SIZE_TYPE__ count) {
  auto* to = static_cast<UINT8*>(destination);
  const auto byte = static_cast<UINT8>(value);
  if (count >= ShortLength) {
    const UINT64 pattern = byte * 0x0101010101010101ULL;
    const UINTN head = (0 - AddressOf(to)) & (WordBytes - 1);
    count -= head;
#pragma clang loop unroll(disable)
    for (UINTN index = 0; index < head; ++index) *to++ = byte;
    WORD* words = reinterpret_cast<WORD*>(__builtin_assume_aligned(to, WordBytes));
    if (count >= 64) {
      if ((AddressOf(words) & 8) != 0) {
        *words++ = pattern;
        count -= 8;
      }
      const PAIR pair = {pattern, pattern};
      PAIR* pairs = reinterpret_cast<PAIR*>(words);
      for (; count >= 64; count -= 64) {
        pairs[0] = pair;
        pairs[1] = pair;
        pairs[2] = pair;
        pairs[3] = pair;
        pairs += 4;
      }
      words = reinterpret_cast<WORD*>(pairs);
    }
#pragma clang loop unroll(disable)
    for (; count >= 8; count -= 8) *words++ = pattern;
    to = reinterpret_cast<UINT8*>(words);
  }
#pragma clang loop unroll(disable)
  for (; count != 0; --count) *to++ = byte;
  return destination;
}

LIBC_ROUTINE int LIBC_NAME(memcmp)(const void* leftBytes, const void* rightBytes, __SIZE_TYPE__ count) {
  const auto* left = static_cast<const UINT8*>(leftBytes);
  const auto* right = static_cast<const UINT8*>(rightBytes);
  if (count < ShortLength) return CompareBytes(left, right, count);
  const UINTN head = (0 - AddressOf(left)) & (WordBytes - 1);
  if (const int order = CompareBytes(left, right, head); order != 0) return order;
  left += head;
  right += head;
  count -= head;
  const WORD* leftWords = reinterpret_cast<const WORD*>(__builtin_assume_aligned(left, WordBytes));

  if ((AddressOf(right) & (WordBytes - 1)) == 0) {
    const WORD* rightWords = reinterpret_cast<const WORD*>(__builtin_assume_aligned(right, WordBytes));
    for (; count >= 16; count -= 16, leftWords += 2, rightWords += 2) {
      const UINT64 a = leftWords[0], b = rightWords[0], c = leftWords[1], d = rightWords[1];
      if (((a ^ b) | (c ^ d)) == 0) continue;
      return a != b ? WordOrder(a, b) : WordOrder(c, d);
    }
    for (; count >= 8; count -= 8, ++leftWords, ++rightWords) {
      if (*leftWords != *rightWords) return WordOrder(*leftWords, *rightWords);
    }
    return CompareBytes(reinterpret_cast<const UINT8*>(leftWords), reinterpret_cast<const UINT8*>(rightWords), count);
  }

  SHIFTED_SOURCE source = ShiftedUp(right);
  const UINTN lead = WordBytes - (AddressOf(right) & (WordBytes - 1));
  for (; count >= lead + WordBytes; count -= WordBytes, ++leftWords, right += WordBytes) {
    const UINT64 word = NextUp(source);
    if (*leftWords != word) return WordOrder(*leftWords, word);
  }
  return CompareBytes(reinterpret_cast<const UINT8*>(leftWords), right, count);
}

}  // extern "C"

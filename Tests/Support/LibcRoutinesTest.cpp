// The images' memcpy, memmove, memset and memcmp (compiled for the host as ImageLibc_*) against the host C
// library at every source and destination alignment 0..15, every length 0..300 and a few long ones. Each
// range is its own allocation ending exactly where the range ends, so AddressSanitizer reports any read or
// write past it; the bytes before a destination are checked to be untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Support/Libc/MemoryRoutines.h"

namespace {

constexpr size_t Alignments = 16;

std::vector<size_t> Lengths() {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (size_t length : {1000, 4099, 65536 + 13}) lengths.push_back(length);
  return lengths;
}

// count bytes at offset (0..15) from a 16-aligned allocation that ends with them; the offset bytes before
// them are a guard filled with 0xEE.
class Range {
 public:
  Range(size_t offset, size_t count) : offset_(offset), count_(count) {
    void* base = nullptr;
    if (posix_memalign(&base, Alignments, offset + count + (offset + count == 0 ? 1 : 0)) != 0) std::abort();
    base_ = static_cast<uint8_t*>(base);
    std::memset(base_, 0xEE, offset);
  }
  ~Range() { std::free(base_); }
  Range(const Range&) = delete;
  Range& operator=(const Range&) = delete;

  uint8_t* Bytes() const { return base_ + offset_; }
  bool GuardIntact() const {
    for (size_t index = 0; index < offset_; ++index) {
      if (base_[index] != 0xEE) return false;
    }
    return true;
  }
  void Fill(uint32_t seed) const {
    for (size_t index = 0; index < count_; ++index) {
      seed = seed * 1103515245u + 12345u;
      Bytes()[index] = static_cast<uint8_t>(seed >> 16);
    }
  }

 private:
  uint8_t* base_;
  size_t offset_;
  size_t count_;
};

int Sign(int value) { return (value > 0) - (value < 0); }

TEST(ImageLibcRoutines, CopyAndMoveBetweenSeparateRangesAtEveryAlignment) {
  for (size_t length : Lengths()) {
    for (size_t from = 0; from < Alignments; ++from) {
      for (size_t to = 0; to < Alignments; ++to) {
        Range source(from, length), copy(to, length), moved(to, length);
        source.Fill(static_cast<uint32_t>(length * 256 + from * 16 + to));
        ASSERT_EQ(ImageLibc_memcpy(copy.Bytes(), source.Bytes(), length), copy.Bytes());
        ASSERT_EQ(ImageLibc_memmove(moved.Bytes(), source.Bytes(), length), moved.Bytes());
        ASSERT_TRUE(std::memcmp(copy.Bytes(), source.Bytes(), length) == 0 && copy.GuardIntact())
            << "memcpy: source at " << from << ", destination at " << to << ", " << length << " bytes";
        ASSERT_TRUE(std::memcmp(moved.Bytes(), source.Bytes(), length) == 0 && moved.GuardIntact())
            << "memmove: source at " << from << ", destination at " << to << ", " << length << " bytes";
      }
    }
  }
}

// Overlapping moves both ways, the destination 1..40 bytes above or below the source, so every pair of
// alignments meets every overlap the word paths care about.
TEST(ImageLibcRoutines, MoveWithinOneRangeMatchesTheCLibraryBothWays) {
  constexpr long Shifts = 40;
  for (size_t length : Lengths()) {
    for (size_t base = 0; base < Alignments; ++base) {
      for (long shift = -Shifts; shift <= Shifts; ++shift) {
        const size_t distance = static_cast<size_t>(shift < 0 ? -shift : shift);
        Range range(base, length + distance);
        range.Fill(static_cast<uint32_t>(length * 131 + base * 7 + static_cast<size_t>(shift + Shifts)));
        std::vector<uint8_t> expected(range.Bytes(), range.Bytes() + length + distance);
        expected.reserve(1);  // data() is never null, as memmove wants
        const size_t from = shift < 0 ? distance : 0, to = shift < 0 ? 0 : distance;
        std::memmove(expected.data() + to, expected.data() + from, length);
        ASSERT_EQ(ImageLibc_memmove(range.Bytes() + to, range.Bytes() + from, length), range.Bytes() + to);
        ASSERT_TRUE(std::memcmp(range.Bytes(), expected.data(), expected.size()) == 0 && range.GuardIntact())
            << "memmove by " << shift << " at alignment " << base << ", " << length << " bytes";
      }
    }
  }
}

TEST(ImageLibcRoutines, SetAtEveryAlignmentTakesTheLowByteOfTheValue) {
  for (size_t length : Lengths()) {
    for (size_t to = 0; to < Alignments; ++to) {
      for (int value : {0, 0x5A, -1, 0x1280}) {
        Range range(to, length);
        range.Fill(static_cast<uint32_t>(length + to));
        ASSERT_EQ(ImageLibc_memset(range.Bytes(), value, length), range.Bytes());
        bool same = range.GuardIntact();
        for (size_t index = 0; index < length; ++index) same = same && range.Bytes()[index] == static_cast<uint8_t>(value);
        ASSERT_TRUE(same) << "memset of " << value << " at alignment " << to << ", " << length << " bytes";
      }
    }
  }
}

// Equal ranges compare equal; a difference decides by its first byte, compared unsigned, whatever follows it
// in the same word (the byte after it differs the other way).
TEST(ImageLibcRoutines, CompareAgreesInSignWithTheCLibraryAtEveryAlignment) {
  for (size_t length : Lengths()) {
    for (size_t leftAt = 0; leftAt < Alignments; ++leftAt) {
      for (size_t rightAt = 0; rightAt < Alignments; ++rightAt) {
        Range left(leftAt, length), right(rightAt, length);
        left.Fill(static_cast<uint32_t>(length));
        std::memcpy(right.Bytes(), left.Bytes(), length);
        ASSERT_EQ(ImageLibc_memcmp(left.Bytes(), right.Bytes(), length), 0)
            << "left at " << leftAt << ", right at " << rightAt << ", " << length << " bytes";
        if (length == 0) continue;
        for (size_t at : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, length / 2, length - 9, length - 8, length - 1}) {
          if (at >= length) continue;
          const uint8_t keptLeft = left.Bytes()[at], keptRight = right.Bytes()[at];
          const bool hasNext = at + 1 < length;
          const uint8_t keptNext = hasNext ? left.Bytes()[at + 1] : 0;
          left.Bytes()[at] = 0x01;
          right.Bytes()[at] = 0x80;
          if (hasNext) left.Bytes()[at + 1] = static_cast<uint8_t>(right.Bytes()[at + 1] + 0x7F);
          for (bool swapped : {false, true}) {
            const uint8_t* a = swapped ? right.Bytes() : left.Bytes();
            const uint8_t* b = swapped ? left.Bytes() : right.Bytes();
            ASSERT_EQ(Sign(ImageLibc_memcmp(a, b, length)), Sign(std::memcmp(a, b, length)))
                << "difference at " << at << ", left at " << leftAt << ", right at " << rightAt << ", " << length
                << " bytes" << (swapped ? ", sides swapped" : "");
          }
          left.Bytes()[at] = keptLeft;
          right.Bytes()[at] = keptRight;
          if (hasNext) left.Bytes()[at + 1] = keptNext;
        }
      }
    }
  }
}

}  // namespace

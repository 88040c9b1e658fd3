// The byte loops that were the images' memcpy, memmove, memset and memcmp, unchanged but for their names.
#include "Bench/ByteLoops.h"

// Keeps Clang from turning these loops into calls to memcpy or memset, which would make a
// benchmark measure those routines instead.
#define LIBC_ROUTINE __attribute__((no_builtin))

extern "C" {

LIBC_ROUTINE void* ByteLoopMemcpy(void* destination, const void* source, __SIZE_TYPE__ count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  while (count-- != 0) *to++ = *from++;
  return destination;
}

LIBC_ROUTINE void* ByteLoopMemmove(void* destination, const void* source, __SIZE_TYPE__ count) {
  auto* to = static_cast<unsigned char*>(destination);
  const auto* from = static_cast<const unsigned char*>(source);
  if (to == from || count == 0) return destination;
  // Copying forward to a lower destination and backward to a higher one reads each overlapping
  // byte before it is overwritten. Moving abcd up by one gives aabcd; a forward copy would give
  // aaaaa.
  if (to < from) {
    while (count-- != 0) *to++ = *from++;
  } else {
    while (count != 0) {
      --count;
      to[count] = from[count];
    }
  }
  return destination;
}

LIBC_ROUTINE void* ByteLoopMemset(void* destination, int value, __SIZE_TYPE__ count) {
  auto* to = static_cast<unsigned char*>(destination);
  while (count-- != 0) *to++ = static_cast<unsigned char>(value);
  return destination;
}

LIBC_ROUTINE int ByteLoopMemcmp(const void* left, const void* right, __SIZE_TYPE__ count) {
  const auto* a = static_cast<const unsigned char*>(left);
  const auto* b = static_cast<const unsigned char*>(right);
  for (; count != 0; --count, ++a, ++b) {
    // Bytes compare as unsigned, so 0x80 against 0x7F gives 1. A count of zero skips the loop and
    // gives 0.
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

// The memory-routine cases that every benchmark of memcpy, memmove, memset and memcmp runs, on the host and
// on AArch64, and the one call of a case that each of them times or counts. Freestanding: the AArch64
// drivers include it too.
#pragma once

namespace bench {

struct MEMORY_ROUTINES {
  void* (*Copy)(void*, const void*, __SIZE_TYPE__);
  void* (*Move)(void*, const void*, __SIZE_TYPE__);
  void* (*Set)(void*, int, __SIZE_TYPE__);
  int (*Compare)(const void*, const void*, __SIZE_TYPE__);
};

enum class MEMORY_KIND { Copy, Move, Set, Compare };

struct MEMORY_CASE {
  const char* Routine;
  const char* Variant;
  MEMORY_KIND Kind;
  unsigned SourceOffset;  // from the 64-aligned buffer; for Move, the destination's distance above the source
};

// A source at 2 modulo 8 is a packet payload behind a 14-byte Ethernet header; the move overlaps upwards.
constexpr MEMORY_CASE MemoryCases[] = {
    {"memcpy", "aligned", MEMORY_KIND::Copy, 0},
    {"memcpy", "src+2", MEMORY_KIND::Copy, 2},
    {"memmove", "overlap+3", MEMORY_KIND::Move, 3},
    {"memset", "aligned", MEMORY_KIND::Set, 0},
    {"memcmp", "equal,+2", MEMORY_KIND::Compare, 2},
};
constexpr unsigned long MemorySizes[] = {64, 1500, 65536};
// Room past the largest size for the offsets.
constexpr unsigned long MemoryBufferBytes = 65536 + 64;

// Three 64-aligned buffers of MemoryBufferBytes: the source, the destination, and a copy of the source at
// offset 2 that memcmp finds equal.
struct MEMORY_BUFFERS {
  unsigned char* Source;
  unsigned char* Destination;
  unsigned char* Equal;
};

inline void FillMemoryBuffers(const MEMORY_BUFFERS& buffers) {
  unsigned state = 1;
  for (unsigned long index = 0; index < MemoryBufferBytes; ++index) {
    state = state * 1103515245u + 12345u;
    buffers.Source[index] = static_cast<unsigned char>(state >> 16);
    buffers.Destination[index] = 0;
  }
  for (unsigned long index = 0; index + 2 < MemoryBufferBytes; ++index) buffers.Equal[index + 2] = buffers.Source[index];
}

inline unsigned long RunMemoryCase(const MEMORY_ROUTINES& routines, const MEMORY_CASE& memoryCase, unsigned long size,
                                   const MEMORY_BUFFERS& buffers) {
  switch (memoryCase.Kind) {
    case MEMORY_KIND::Copy:
      return reinterpret_cast<unsigned long>(
          routines.Copy(buffers.Destination, buffers.Source + memoryCase.SourceOffset, size));
    case MEMORY_KIND::Move:
      return reinterpret_cast<unsigned long>(
          routines.Move(buffers.Destination + memoryCase.SourceOffset, buffers.Destination, size));
    case MEMORY_KIND::Set:
      return reinterpret_cast<unsigned long>(routines.Set(buffers.Destination, 0x5A, size));
    case MEMORY_KIND::Compare:
      return static_cast<unsigned long>(routines.Compare(buffers.Source, buffers.Equal + memoryCase.SourceOffset, size));
  }
  return 0;
}

}  // namespace bench

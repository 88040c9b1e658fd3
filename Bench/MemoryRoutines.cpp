// The images' memcpy, memmove, memset and memcmp (Support/Libc, compiled for the host as ImageLibc_*)
// against the host C library's and against the byte loops they replace, side by side in one run over the
// cases of MemoryCases.h. Prints GB/s for each (medians of interleaved rounds) and the ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bench/ByteLoops.h"
#include "Bench/MemoryCases.h"
#include "Bench/Table.h"
#include "Support/Libc/MemoryRoutines.h"

namespace {

using bench::MemoryCases;
using bench::MemorySizes;

// Column titles in the order of the rows of Routines: index 0, 1 or 2 here, there and in the
// benchmark's third argument means the same side, so a reorder has to change both arrays together.
constexpr const char* Sides[] = {"image", "glibc", "bytes"};
// Called through this table, so the compiler can neither inline nor drop the C library's routines.
const bench::MEMORY_ROUTINES Routines[] = {
    {ImageLibc_memcpy, ImageLibc_memmove, ImageLibc_memset, ImageLibc_memcmp},
    {std::memcpy, std::memmove, std::memset, std::memcmp},
    {ByteLoopMemcpy, ByteLoopMemmove, ByteLoopMemset, ByteLoopMemcmp},
};

// Built on the first call, which MemoryCase makes ahead of its timed loop, and then shared by all
// runs and never freed. The cases write only to Destination, so Source and Equal keep matching and
// memcmp has to go through the full size every time.
const bench::MEMORY_BUFFERS& Buffers() {
  static const bench::MEMORY_BUFFERS buffers = [] {
    bench::MEMORY_BUFFERS made{};
    unsigned char** parts[] = {&made.Source, &made.Destination, &made.Equal};
    // aligned_alloc wants a size that is a multiple of the alignment: 65536 + 64 = 65600 = 1025 *
    // 64. A change to MemoryBufferBytes must keep that.
    for (unsigned char** part : parts) *part = static_cast<unsigned char*>(std::aligned_alloc(64, bench::MemoryBufferBytes));
    bench::FillMemoryBuffers(made);
    return made;
  }();
  return buffers;
}

// Arguments: the case, the size, the side.
void MemoryCase(benchmark::State& state) {
  const bench::MEMORY_CASE& memoryCase = MemoryCases[state.range(0)];
  const unsigned long size = static_cast<unsigned long>(state.range(1));
  // The pointer itself is volatile, so it is read again in each iteration and the compiler can't
  // settle on one row of the table and call its routines directly.
  const bench::MEMORY_ROUTINES* volatile routines = &Routines[state.range(2)];
  const bench::MEMORY_BUFFERS& buffers = Buffers();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::RunMemoryCase(*routines, memoryCase, size, buffers));
    // Makes the compiler treat the bytes written as observed, so stores that the next iteration
    // overwrites are not dropped.
    benchmark::ClobberMemory();
  }
  // Counts the size once per call, also for copies, which both read and write it. This gives the
  // bytes_per_second counter that TableReporter asks for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

constexpr int Rounds = 5;
constexpr double SecondsPerRun = 0.02;

// Spells the arguments as the library appends them to a benchmark's name, in the order of Args in
// Register: case 1, 1500 bytes, side 2 gives "1/1500/2".
std::string Key(size_t caseIndex, unsigned long size, int side) {
  return std::to_string(caseIndex) + "/" + std::to_string(size) + "/" + std::to_string(side);
}

class TableReporter : public bench::RateReporter {
 public:
  TableReporter() : RateReporter("bytes_per_second") {}
  void PrintTable() const override {
    std::printf("\nMemory routines, GB/s (medians of %d interleaved rounds) and ratios\n", Rounds);
    std::printf("%-8s %-10s %6s %8s %8s %8s %12s %12s\n", "routine", "case", "size", Sides[0], Sides[1], Sides[2],
                "image/glibc", "image/bytes");
    for (size_t index = 0; index < std::size(MemoryCases); ++index) {
      for (unsigned long size : MemorySizes) {
        const double image = Rate("MemoryCase", Key(index, size, 0)), glibc = Rate("MemoryCase", Key(index, size, 1));
        const double bytes = Rate("MemoryCase", Key(index, size, 2));
        std::printf("%-8s %-10s %6lu %8.2f %8.2f %8.2f %12.2f %12.2f\n", MemoryCases[index].Routine,
                    MemoryCases[index].Variant, size, image / 1e9, glibc / 1e9, bytes / 1e9, Ratio(image, glibc),
                    Ratio(image, bytes));
        const std::string figure = std::string(MemoryCases[index].Routine) + " " + MemoryCases[index].Variant + " " +
                                   std::to_string(size);
        bench::Goal("image/glibc " + figure, Ratio(image, glibc), 1.0, true);
        bench::Goal("image/bytes " + figure, Ratio(image, bytes), 1.0, true);
      }
    }
    std::printf("(GB/s = 1e9 bytes/s; higher is better. image/glibc >= 1: at least the host C library's speed; "
                "image/bytes: the gain over the byte loops the images had. The host compiler vectorises the byte "
                "loops, which the AArch64 image build does not.)\n");
  }
};

// Rounds are the outermost loop and sides the innermost, so the three sides of a case run next to
// each other and their samples spread over the whole run: 5 rounds * 5 cases * 3 sizes * 3 sides =
// 225 runs.
void Register() {
  for (int round = 0; round < Rounds; ++round) {
    for (size_t index = 0; index < std::size(MemoryCases); ++index) {
      for (unsigned long size : MemorySizes) {
        for (int side = 0; side < 3; ++side) {
          benchmark::RegisterBenchmark("MemoryCase", MemoryCase)
              ->Args({static_cast<int64_t>(index), static_cast<int64_t>(size), side})
              ->MinTime(SecondsPerRun)
              ->Repetitions(1);
        }
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return bench::Main(argc, argv, Register, reporter);
}

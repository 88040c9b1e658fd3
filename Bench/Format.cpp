// The formatter against the host's snprintf, side by side in one run: a typical debug line, a MAC address
// text and an IPv4 address text, each formatted by FormatAscii (8-bit), by FormatUnicode (CHAR16) and by
// snprintf into a buffer of the same size. Prints texts per second for each (medians of interleaved rounds)
// and the ratios to snprintf.
//
// snprintf has no %r, so it is handed the status text that %r looks up; the line ending is written "\r\n"
// for it, which is what our "\n" produces. Both sides thus write the same characters.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Bench/FormatCases.h"
#include "Bench/Table.h"
#include "Support/Print.h"

namespace {

constexpr size_t BufferCharacters = 256;

const auto& Mac = bench::FormatMac;
const auto& Address = bench::FormatAddress;
constexpr UINT64 Where = bench::FormatWhere;
constexpr INT32 Bytes = bench::FormatBytes;

// Each case checks once, before timing, that the three produce the same text.
bool Same(const char* narrow, const CHAR16* wide, const char* reference) {
  if (std::strcmp(narrow, reference) != 0) return false;
  for (size_t index = 0;; ++index) {
    if (wide[index] != static_cast<unsigned char>(reference[index])) return false;
    if (reference[index] == 0) return true;
  }
}

void DebugLine(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  char narrow[BufferCharacters];
  CHAR16 wide[BufferCharacters];
  char reference[BufferCharacters];
  FormatAscii(narrow, sizeof(narrow), "%a: %r at 0x%lX, %d bytes\n", "Velinet", EFI_NOT_FOUND, Where, Bytes);
  FormatUnicode(wide, sizeof(wide), u"%a: %r at 0x%lX, %d bytes\n", "Velinet", EFI_NOT_FOUND, Where, Bytes);
  std::snprintf(reference, sizeof(reference), "%s: %s at 0x%llX, %d bytes\r\n", "Velinet", "Not Found",
                static_cast<unsigned long long>(Where), Bytes);
  if (!Same(narrow, wide, reference)) state.SkipWithError("the three texts differ");
  for (auto _ : state) {
    if (which == 0) {
      benchmark::DoNotOptimize(
          FormatAscii(narrow, sizeof(narrow), "%a: %r at 0x%lX, %d bytes\n", "Velinet", EFI_NOT_FOUND, Where, Bytes));
    } else if (which == 1) {
      benchmark::DoNotOptimize(
          FormatUnicode(wide, sizeof(wide), u"%a: %r at 0x%lX, %d bytes\n", "Velinet", EFI_NOT_FOUND, Where, Bytes));
    } else {
      benchmark::DoNotOptimize(std::snprintf(reference, sizeof(reference), "%s: %s at 0x%llX, %d bytes\r\n",
                                             "Velinet", "Not Found", static_cast<unsigned long long>(Where), Bytes));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void MacText(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  char narrow[BufferCharacters];
  CHAR16 wide[BufferCharacters];
  char reference[BufferCharacters];
  FormatAscii(narrow, sizeof(narrow), "%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
  FormatUnicode(wide, sizeof(wide), u"%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]);
  std::snprintf(reference, sizeof(reference), "%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1], Mac[2], Mac[3], Mac[4],
                Mac[5]);
  if (!Same(narrow, wide, reference)) state.SkipWithError("the three texts differ");
  for (auto _ : state) {
    if (which == 0) {
      benchmark::DoNotOptimize(FormatAscii(narrow, sizeof(narrow), "%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1],
                                           Mac[2], Mac[3], Mac[4], Mac[5]));
    } else if (which == 1) {
      benchmark::DoNotOptimize(FormatUnicode(wide, sizeof(wide), u"%02X-%02X-%02X-%02X-%02X-%02X", Mac[0], Mac[1],
                                             Mac[2], Mac[3], Mac[4], Mac[5]));
    } else {
      benchmark::DoNotOptimize(std::snprintf(reference, sizeof(reference), "%02X-%02X-%02X-%02X-%02X-%02X", Mac[0],
                                             Mac[1], Mac[2], Mac[3], Mac[4], Mac[5]));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Ipv4Text(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  char narrow[BufferCharacters];
  CHAR16 wide[BufferCharacters];
  char reference[BufferCharacters];
  FormatAscii(narrow, sizeof(narrow), "%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]);
  FormatUnicode(wide, sizeof(wide), u"%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]);
  std::snprintf(reference, sizeof(reference), "%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]);
  if (!Same(narrow, wide, reference)) state.SkipWithError("the three texts differ");
  for (auto _ : state) {
    if (which == 0) {
      benchmark::DoNotOptimize(
          FormatAscii(narrow, sizeof(narrow), "%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]));
    } else if (which == 1) {
      benchmark::DoNotOptimize(
          FormatUnicode(wide, sizeof(wide), u"%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]));
    } else {
      benchmark::DoNotOptimize(
          std::snprintf(reference, sizeof(reference), "%d.%d.%d.%d", Address[0], Address[1], Address[2], Address[3]));
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

constexpr const char* Sides[] = {"FormatAscii", "FormatUnicode", "snprintf"};
constexpr const char* Cases[] = {"DebugLine", "MacText", "Ipv4Text"};
// The machine is shared and its speed drifts: each case runs its three sides in turn, round after round,
// and the table takes the median of every side's rounds, so a slow spell hits all sides alike.
constexpr int Rounds = 7;
constexpr double SecondsPerRun = 0.05;

// Texts per second of each side, the median of its rounds.
class TableReporter : public bench::RateReporter {
 public:
  TableReporter() : RateReporter("items_per_second") {}
  void PrintTable() const override {
    std::printf("\nFormatting, millions of texts per second (medians of %d interleaved rounds) and ratios to snprintf\n",
                Rounds);
    std::printf("%-10s %12s %14s %10s %12s %14s\n", "text", Sides[0], Sides[1], Sides[2], "Ascii/snpr", "Unicode/snpr");
    for (const char* name : Cases) {
      const double ascii = Rate(name, "0"), unicode = Rate(name, "1"), reference = Rate(name, "2");
      std::printf("%-10s %12.2f %14.2f %10.2f %12.2f %14.2f\n", name, ascii / 1e6, unicode / 1e6, reference / 1e6,
                  Ratio(ascii, reference), Ratio(unicode, reference));
      bench::Goal(std::string("Ascii/snpr ") + name, Ratio(ascii, reference), 1.0, true);
      bench::Goal(std::string("Unicode/snpr ") + name, Ratio(unicode, reference), 1.0, true);
    }
    std::printf("(a ratio of 1 or more means at least snprintf's speed)\n");
  }
};

void Register() {
  for (int round = 0; round < Rounds; ++round) {
    for (auto [name, function] : {std::pair{Cases[0], &DebugLine}, std::pair{Cases[1], &MacText},
                                  std::pair{Cases[2], &Ipv4Text}}) {
      // 0: FormatAscii, 1: FormatUnicode, 2: snprintf.
      for (int side = 0; side < 3; ++side) {
        benchmark::RegisterBenchmark(name, function)->Arg(side)->MinTime(SecondsPerRun);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  TableReporter reporter;
  return bench::Main(argc, argv, Register, reporter);
}

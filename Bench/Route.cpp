// The route cache against the search it saves, side by side in one run. A child's table with its own network
// falls back to a service table of ten routes; sixteen destinations are looked up in turn:
//   0: RouteLookup answered from the cache (the check that nothing in the chain changed included),
//   1: RouteFindEntry, the longest-prefix search through both tables that a hit spares,
//   2: RouteLookup right after a change in the chain, which finds its cached result stale and searches again.
// Prints lookups per second (medians of interleaved rounds) and the ratios to the search.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Bench/RouteCases.h"
#include "Bench/Table.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"

namespace {

bench::ROUTE_TABLES mTables = {};

void Lookup(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  int index = 0;
  for (auto _ : state) {
    const UINT32 nextHop = bench::RouteLookupSide(mTables, side, bench::RouteDestination(index));
    index = (index + 1) % bench::RouteDestinations;
    if (nextHop == 0) {
      state.SkipWithError("no route");
      break;
    }
    benchmark::DoNotOptimize(nextHop);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

using bench::RouteSides;

// The machine is shared and its speed drifts: the three sides run in turn, round after round, and the table
// takes the median of every side's rounds, so a slow spell hits all sides alike.
constexpr int Rounds = 7;
constexpr double SecondsPerRun = 0.05;

class TableReporter : public bench::RateReporter {
 public:
  TableReporter() : RateReporter("items_per_second") {}
  void PrintTable() const override {
    std::printf("\nNext-hop lookups through a child's table and its fallback, millions per second (medians of %d "
                "interleaved rounds) and ratios to the search\n",
                Rounds);
    std::printf("%-16s %10s %12s\n", "", "M/s", "to search");
    const double search = Rate("Lookup", "1");
    for (int side = 0; side < 3; ++side) {
      const double rate = Rate("Lookup", std::to_string(side));
      std::printf("%-16s %10.2f %12.2f\n", RouteSides[side], rate / 1e6, Ratio(rate, search));
    }
    bench::Goal(std::string(RouteSides[0]) + " to search", Ratio(Rate("Lookup", "0"), search), 1.0, true);
  }
};

void Register() {
  for (int round = 0; round < Rounds; ++round) {
    for (int side = 0; side < 3; ++side) benchmark::RegisterBenchmark("Lookup", Lookup)->Arg(side)->MinTime(SecondsPerRun);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The tables come from pool memory, so the library runs on a host platform.
  host::Platform platform;
  host::IMAGE_OPTIONS options;
  options.Name = "RouteBench";
  EFI_HANDLE image = platform.Images().Create(options);
  if (SupportLibraryStart(image, platform.SystemTable()) != EFI_SUCCESS || !bench::MakeRouteTables(mTables)) {
    std::fprintf(stderr, "route bench: the tables could not be made\n");
    return 1;
  }
  TableReporter reporter;
  int result = bench::Main(argc, argv, Register, reporter);
  RouteTableRelease(mTables.Child);
  RouteTableRelease(mTables.Service);
  RouteTableRelease(mTables.Service);
  SupportLibraryStop();
  return result;
}

// The route cache against the search it saves, side by side in one run. A child's table with its own network
// falls back to a service table of ten routes; sixteen destinations are looked up in turn:
//   0: RouteLookup answered from the cache (the check that nothing in the chain changed included),
//   1: RouteFindEntry, the longest-prefix search through both tables that a hit spares,
//   2: RouteLookup right after a change in the chain, which finds its cached result stale and searches again.
// Prints lookups per second (medians of interleaved rounds) and the ratios to the search.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Bench/Table.h"
#include "Platform/Host/Platform.h"
#include "Support/Library.h"
#include "Velinet/Route.h"

namespace {

constexpr UINT32 Source = 0xC0A80105;  // 192.168.1.5
constexpr int Destinations = 16;

ROUTE_TABLE* mService = nullptr;
ROUTE_TABLE* mChild = nullptr;

UINT32 Destination(int index) { return 0x08080800 + static_cast<UINT32>(index) * 37; }  // 8.8.8.x: the default route

bool MakeTables() {
  mService = RouteTableCreate();
  mChild = RouteTableCreate();
  if (mService == nullptr || mChild == nullptr) return false;
  RouteTableSetFallback(mChild, mService);
  const UINT32 routes[][3] = {
      {0xC0A80100, 0xFFFFFF00, 0},          {0x00000000, 0x00000000, 0xC0A80101},
      {0xAC100000, 0xFFF00000, 0xC0A801FE}, {0xAC101000, 0xFFFFF000, 0xC0A801FD},
      {0x0A0A0000, 0xFFFF0000, 0xC0A801FC}, {0xC6336400, 0xFFFFFF00, 0xC0A801FB},
      {0xCB007100, 0xFFFFFF00, 0xC0A801FA}, {0x64400000, 0xFFC00000, 0xC0A801F9},
      {0xC0000200, 0xFFFFFF00, 0xC0A801F8}, {0xC0A80200, 0xFFFFFF80, 0xC0A801F7},
  };
  for (const auto& route : routes) {
    if (RouteAdd(mService, route[0], route[1], route[2]) != EFI_SUCCESS) return false;
  }
  return RouteAdd(mChild, 0x0A000000, 0xFF000000, 0) == EFI_SUCCESS;
}

void Lookup(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  int index = 0;
  for (auto _ : state) {
    const UINT32 destination = Destination(index);
    index = (index + 1) % Destinations;
    if (side == 1) {
      ROUTE_ENTRY* route = RouteFindEntry(mChild, destination);
      benchmark::DoNotOptimize(route->Gateway);
      RouteEntryRelease(route);
      continue;
    }
    // Chaining the child to the same table again is a change of the chain: every cached result is stale.
    if (side == 2) RouteTableSetFallback(mChild, mService);
    ROUTE_CACHE_ENTRY* entry = RouteLookup(mChild, destination, Source);
    if (entry == nullptr) {
      state.SkipWithError("no route");
      break;
    }
    benchmark::DoNotOptimize(entry->NextHopAddress);
    RouteCacheRelease(entry);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

constexpr const char* Sides[] = {"cache hit", "search", "after a change"};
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
      std::printf("%-16s %10.2f %12.2f\n", Sides[side], rate / 1e6, Ratio(rate, search));
    }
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
  if (SupportLibraryStart(image, platform.SystemTable()) != EFI_SUCCESS || !MakeTables()) {
    std::fprintf(stderr, "route bench: the tables could not be made\n");
    return 1;
  }
  TableReporter reporter;
  int result = bench::Main(argc, argv, Register, reporter);
  RouteTableRelease(mChild);
  RouteTableRelease(mService);
  RouteTableRelease(mService);
  SupportLibraryStop();
  return result;
}

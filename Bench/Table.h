// What the benchmark programs share: a console reporter that keeps every run's rate for the table printed
// at the end, and the main that registers the benchmarks, runs them and prints that table.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// A sanitized build runs several times slower, and unevenly: its numbers compare nothing.
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_SANITIZED 1
#endif
#endif

namespace bench {

// Shows the runs as the console reporter does and keeps each successful run's value of one rate counter
// ("items_per_second", "bytes_per_second") by benchmark and arguments: the medians where repetitions are
// aggregated, else every plain run. Rate gives the median of what it kept. A program's table comes from
// PrintTable, called once every benchmark has run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  explicit RateReporter(const char* counter) : counter_(counter) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      auto found = run.counters.find(counter_);
      if (found == run.counters.end()) continue;
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      (median ? medians_ : iterations_)[key].push_back(found->second);
    }
  }

  virtual void PrintTable() const = 0;

 protected:
  // The rate of the benchmark registered as function with these arguments; 0 when it has none.
  double Rate(const std::string& function, const std::string& args) const {
    const std::string key = function + "/" + args;
    auto found = medians_.find(key);
    if (found == medians_.end()) found = iterations_.find(key);
    if (found == iterations_.end() || found->second.empty()) return 0;
    std::vector<double> rates = found->second;
    std::sort(rates.begin(), rates.end());
    const size_t middle = rates.size() / 2;
    return rates.size() % 2 != 0 ? rates[middle] : (rates[middle - 1] + rates[middle]) / 2;
  }

  static double Ratio(double value, double reference) { return reference > 0 ? value / reference : 0.0; }

 private:
  std::string counter_;
  std::map<std::string, std::vector<double>> medians_;
  std::map<std::string, std::vector<double>> iterations_;
};

// A benchmark program's main: registerBenchmarks registers what it measures, reporter shows the runs and
// prints the table at the end.
inline int Main(int argc, char** argv, void (*registerBenchmarks)(), RateReporter& reporter) {
#if defined(BENCH_SANITIZED)
  std::fprintf(stderr, "warning: built with sanitizers; the numbers below mean nothing (use ./run bench)\n");
#endif
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintTable();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

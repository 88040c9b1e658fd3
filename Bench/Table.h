// What the benchmark programs share: a console reporter that keeps every run's rate for the table printed
// at the end, the goals of the table's figures (each said met or missed, and kept as JSON for ./run bench's
// picture), and the main that registers the benchmarks, runs them and prints that table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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

// A figure of a program's table with the goal it is held to: higher (at least the goal) or lower (at most).
struct GOAL {
  std::string Figure;
  double Value;
  double Goal;
  bool Higher;
  bool Met() const { return Higher ? Value >= Goal : Value <= Goal; }
};

inline std::vector<GOAL>& Goals() {
  static std::vector<GOAL> goals;
  return goals;
}

// Holds a figure to its goal; ReportGoals says it met or missed.
inline void Goal(std::string figure, double value, double goal, bool higherIsBetter) {
  Goals().push_back(GOAL{std::move(figure), value, goal, higherIsBetter});
}

// One line for each figure held to a goal, then the goals as JSON in the file $BENCH_GOALS names (when it
// is set): the program, and per figure its value, goal, direction and whether it was met.
inline void ReportGoals(const char* program) {
  if (Goals().empty()) return;
  std::printf("\nGoals:\n");
  for (const GOAL& goal : Goals()) {
    std::printf("  %-40s %9.2f   goal %s %5.2f   %s\n", goal.Figure.c_str(), goal.Value, goal.Higher ? ">=" : "<=",
                goal.Goal, goal.Met() ? "met" : "MISSED");
  }
  const char* path = std::getenv("BENCH_GOALS");
  if (path == nullptr || *path == '\0') return;
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "bench: cannot write the goals to %s\n", path);
    return;
  }
  std::fprintf(out, "{\"program\": \"%s\", \"goals\": [\n", program);
  for (size_t i = 0; i < Goals().size(); ++i) {
    const GOAL& goal = Goals()[i];
    std::fprintf(out, "  {\"figure\": \"%s\", \"value\": %.6g, \"goal\": %.6g, \"better\": \"%s\", \"met\": %s}%s\n",
                 goal.Figure.c_str(), goal.Value, goal.Goal, goal.Higher ? "higher" : "lower",
                 goal.Met() ? "true" : "false", i + 1 < Goals().size() ? "," : "");
  }
  std::fprintf(out, "]}\n");
  std::fclose(out);
}

// Shows the runs as the console reporter does and keeps each successful run's value of one rate counter
// ("items_per_second", "bytes_per_second") by benchmark and arguments: the medians where repetitions are
// aggregated, else every plain run. Rate gives the median of what it kept. A program's table comes from
// PrintTable, called once every benchmark has run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  // The runs are shown on standard error, in colour only on a terminal; the table goes to standard output.
  explicit RateReporter(const char* counter)
      : ConsoleReporter(isatty(STDERR_FILENO) ? OO_ColorTabular : OO_Tabular), counter_(counter) {
    SetOutputStream(&std::cerr);
  }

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
  const char* program = std::strrchr(argv[0], '/');
  ReportGoals(program != nullptr ? program + 1 : argv[0]);
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

// The figures `make bench` prints: each benchmark program reports its figures
// with the aim beside them, and scripts/run-bench.sh gathers them into one table.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace qelvar::bench {

// Prints one row: what was measured, the figure, the aim, and whether it is met.
inline void Report(const std::string& what, const std::string& figure, const std::string& aim, bool met) {
  std::printf("AIM\t%s\t%s\t%s\t%s\n", what.c_str(), figure.c_str(), aim.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
}

// A console reporter that also keeps, per benchmark name, the best real time
// per iteration (ns) over its repetitions: the figure least disturbed by
// whatever else the machine was doing.
class BestTimeCollector : public benchmark::ConsoleReporter {
 public:
  explicit BestTimeCollector(OutputOptions options = OO_Defaults) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const double t = r.GetAdjustedRealTime();
      auto [it, inserted] = best_ns_.try_emplace(name, t);
      if (!inserted && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Best time of `name` in ns per iteration; 0 when it did not run.
  double BestNs(const std::string& name) const {
    auto it = best_ns_.find(name);
    return it == best_ns_.end() ? 0 : it->second;
  }
  const std::map<std::string, double>& All() const { return best_ns_; }

 private:
  std::map<std::string, double> best_ns_;
};

// Runs the registered benchmarks through `collector` and ends the console
// output on a newline, so the AIM rows that follow start their own lines.
inline void RunAll(int* argc, char** argv, BestTimeCollector& collector) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace qelvar::bench

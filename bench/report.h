// The figures `make bench` prints: each benchmark program reports its figures
// with the aim beside them, and scripts/run-bench.sh gathers them into one table.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace qelvar::bench {

// A row's figure as the table shows it: the leading number, its unit (the word
// right after it: "ms", "/s", "x", "rows/s") and whatever follows as a note.
// A figure that does not start with a number ("never ready") stays whole.
struct FigureParts {
  std::string number;
  std::string unit;
  std::string note;
};

inline FigureParts SplitFigure(const std::string& figure) {
  size_t i = 0;
  if (i < figure.size() && (figure[i] == '-' || figure[i] == '+')) ++i;
  const size_t digits = i;
  while (i < figure.size() &&
         (std::isdigit(static_cast<unsigned char>(figure[i])) || figure[i] == '.' || figure[i] == ','))
    ++i;
  if (i == digits || !std::isdigit(static_cast<unsigned char>(figure[digits]))) return {figure, "", ""};
  while (figure[i - 1] == ',' || figure[i - 1] == '.') --i;  // "3, 4": the comma is not part of it
  FigureParts parts{figure.substr(0, i), "", ""};
  size_t u = i;
  while (u < figure.size() && figure[u] == ' ') ++u;
  size_t end = u;
  while (end < figure.size() && figure[end] != ' ' && figure[end] != ',' && figure[end] != '(') ++end;
  const std::string unit = figure.substr(u, end - u);
  if (unit.find_first_of("0123456789") != std::string::npos) return {figure, "", ""};  // "20/20", "0.5 0.4 / 0.6"
  parts.unit = unit;
  size_t rest = end;
  while (rest < figure.size() && (figure[rest] == ' ' || figure[rest] == ',')) ++rest;
  parts.note = figure.substr(rest);
  return parts;
}

// An aim of "printed", "-", "(reported)" or "none ..." means the figure is
// only shown.
inline bool NoAim(const std::string& aim) {
  return aim.empty() || aim == "-" || aim == "(reported)" || aim.rfind("printed", 0) == 0 || aim.rfind("none", 0) == 0;
}

// Tabs and line breaks would split a row of the machine-readable line.
inline std::string OneField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Prints one row: what was measured, the figure (with its unit), the aim, and
// "met", "MISSED" or, without an aim, "printed" ("MISSED" too when the
// measurement itself failed). The line is machine-readable for
// scripts/run-bench.sh: AIM, what, figure, unit, aim, status, note, by tabs.
inline void Report(const std::string& what, const std::string& figure, const std::string& aim, bool met) {
  const FigureParts f = SplitFigure(OneField(figure));
  const char* status = !met ? "MISSED" : NoAim(aim) ? "printed" : "met";
  std::printf("AIM\t%s\t%s\t%s\t%s\t%s\t%s\n", OneField(what).c_str(), f.number.c_str(), f.unit.c_str(),
              OneField(aim).c_str(), status, f.note.c_str());
  std::fflush(stdout);
}

// The q quantile of `values` by nearest rank: the smallest value that at
// least a q share of them do not exceed, so the p99 of 100 timings is the
// 99th of them, not the largest. 0 for no values.
inline double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  // The margin keeps a product such as 0.99 * 30000 from rounding a rank up.
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()) - 1e-9));
  const size_t at = std::clamp<size_t>(rank, 1, values.size()) - 1;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// A console reporter that also keeps, per benchmark name, the best real time
// per iteration (ns) over its repetitions: the figure least disturbed by
// whatever else the machine was doing.
class BestTimeCollector : public benchmark::ConsoleReporter {
 public:
  explicit BestTimeCollector(OutputOptions options = OO_Tabular) : ConsoleReporter(options) {}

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

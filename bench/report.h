// The figures `make bench` prints: each benchmark program reports its figures
// with the aim beside them, and scripts/run-bench.sh gathers them into one table.
#pragma once

#include <cstdio>
#include <string>

namespace qelvar::bench {

// Prints one row: what was measured, the figure, the aim, and whether it is met.
inline void Report(const std::string& what, const std::string& figure, const std::string& aim, bool met) {
  std::printf("AIM\t%s\t%s\t%s\t%s\n", what.c_str(), figure.c_str(), aim.c_str(), met ? "met" : "MISSED");
  std::fflush(stdout);
}

}  // namespace qelvar::bench

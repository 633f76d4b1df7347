// A module logger: one JSON (or console-form) logger with a single "console"
// output (or none), narrowed to its module. Every subsystem builds its loggers here.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace qelvar::logger {

struct ModuleLoggerSpec {
  std::string_view module = {};
  std::string_view global_level = "INFO";
  std::string_view own_level = {};  // empty: no level entry for the module
  std::string_view format = "json";
  int64_t slow_query_ms = 0;                  // 0: not set
  std::chrono::nanoseconds rate_interval{0};  // 0: no rate limit
  int rate_burst = 0;
  std::vector<std::string> sensitive = {};
  std::string_view output_level = {};  // empty: the global level
  bool console = true;                 // false: no output, so JSON-form entries are never built
};

// An empty module leaves the logger unnamed.
Logger NewModuleLogger(const ModuleLoggerSpec& spec, const LoggerOptions& options = {});

}  // namespace qelvar::logger

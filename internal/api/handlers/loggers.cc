#include "internal/api/handlers/loggers.h"

#include <chrono>
#include <string>
#include <vector>

namespace qelvar::handlers {
namespace {

struct Spec {
  std::string module;
  std::string global_level;
  std::string output_level;
  int64_t slow_query_ms = 0;
  std::chrono::seconds interval{0};
  int burst = 0;
  std::vector<std::string> sensitive;
};

logger::Logger Build(const Spec& s) {
  logger::LogConfig cfg;
  cfg.GlobalLevel = s.global_level;
  cfg.Format = "json";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = s.output_level}};
  cfg.ModuleLevels = {{s.module, "DEBUG"}};
  cfg.Performance.SlowQueryThresholdMS = s.slow_query_ms;
  cfg.Performance.RateLimit = {.Enabled = true, .Interval = s.interval, .Burst = s.burst};
  cfg.SensitiveFields = s.sensitive;
  return logger::NewLogger(std::move(cfg)).WithModule(s.module);
}

}  // namespace

const logger::Logger& BaseLogger() {
  static const logger::Logger log = Build({.module = "handlers.base",
                                           .global_level = "INFO",
                                           .output_level = "INFO",
                                           .slow_query_ms = 2000,
                                           .interval = std::chrono::seconds(1),
                                           .burst = 100,
                                           .sensitive = {"password", "secret", "token", "key", "authorization"}});
  return log;
}

const logger::Logger& MetricsLogger() {
  static const logger::Logger log = Build({.module = "handlers.metrics",
                                           .global_level = "INFO",
                                           .output_level = "INFO",
                                           .slow_query_ms = 1000,
                                           .interval = std::chrono::seconds(5),
                                           .burst = 10,
                                           .sensitive = {"password", "secret", "token"}});
  return log;
}

const logger::Logger& DeviceLogger() {
  static const logger::Logger log = Build({.module = "device",
                                           .global_level = "DEBUG",
                                           .output_level = "DEBUG",
                                           .slow_query_ms = 0,
                                           .interval = std::chrono::seconds(60),
                                           .burst = 100,
                                           .sensitive = {"key", "secret", "password", "token"}});
  return log;
}

}  // namespace qelvar::handlers

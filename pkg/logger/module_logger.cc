/*
 * Translates a ModuleLoggerSpec into a LogConfig, builds a logger from it and returns that logger
 * narrowed to the spec's module.
 */
#include "pkg/logger/module_logger.h"

namespace qelvar::logger {

Logger NewModuleLogger(const ModuleLoggerSpec& spec, const LoggerOptions& options) {
  LogConfig cfg;
  cfg.GlobalLevel = std::string(spec.global_level);
  cfg.Format = std::string(spec.format);
  if (spec.console) {
    OutputConfig out;
    out.Type = "console";
    out.Level = std::string(spec.output_level.empty() ? spec.global_level : spec.output_level);
    cfg.Outputs.push_back(out);
  }
  if (!spec.own_level.empty()) cfg.ModuleLevels[std::string(spec.module)] = std::string(spec.own_level);
  cfg.Performance.SlowQueryThresholdMS = spec.slow_query_ms;
  // With a zero or negative interval the limiter settings stay at their defaults and rate_burst is
  // ignored.
  if (spec.rate_interval.count() > 0) {
    cfg.Performance.RateLimit.Enabled = true;
    cfg.Performance.RateLimit.Interval = spec.rate_interval;
    cfg.Performance.RateLimit.Burst = spec.rate_burst;
  }
  cfg.SensitiveFields = spec.sensitive;
  // cfg is moved from here, so it must be complete by this line.
  return NewLogger(std::move(cfg), options).WithModule(spec.module);
}

}  // namespace qelvar::logger

// internal/models: the records of the data model, each a plain struct with its
// table descriptor and hooks. Records hold no locks and start no work; hooks
// only fill defaults, check fields and log.
//
// This header: the module loggers of the record areas ("models.device", ...).
// They are built together on first use (or by InitModelLoggers at process
// start) and live for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace qelvar::models {

// How one module logger is configured: one "console" output at the global
// level, an optional level for the module itself, and a rate limit when
// `rate_interval` is above zero.
struct ModuleLoggerSpec {
  std::string_view module;
  std::string_view global_level;
  std::string_view own_level;  // empty: no module entry
  std::string_view format;
  int64_t slow_query_ms = 0;  // 0: not set
  std::chrono::nanoseconds rate_interval{0};
  int rate_burst = 0;
  std::vector<std::string> sensitive;
};

// NewLogger with the spec's LogConfig, narrowed to its module.
logger::Logger NewModuleLogger(const ModuleLoggerSpec& spec);

// Builds every record module logger now. Later calls do nothing.
void InitModelLoggers();

// The logger of one record area by module name ("models.base", "models.device",
// "models.config", "models.device_config_template", ...). An unknown name gives a
// logger that writes nothing.
const logger::Logger& ModelLogger(std::string_view module);

// The loggers the records of this folder write through.
const logger::Logger& BaseLog();
const logger::Logger& DeviceLog();
const logger::Logger& ConfigLog();
const logger::Logger& DeviceConfigTemplateLog();

}  // namespace qelvar::models

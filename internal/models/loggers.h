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
#include "pkg/logger/module_logger.h"

namespace qelvar::models {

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

// internal/api/handlers: the HTTP handlers shared by several subsystems (the
// handler base and its envelopes, health, version, self-metrics) and the
// handler layer's module loggers, each built on first use.
#pragma once

#include "pkg/logger/logger.h"

namespace qelvar::handlers {

// "handlers.base": INFO globally, DEBUG for the module, 100 per 1 s.
const logger::Logger& BaseLogger();
// "handlers.metrics": INFO globally, DEBUG for the module, 10 per 5 s.
const logger::Logger& MetricsLogger();
// "device": DEBUG, 100 per 60 s.
const logger::Logger& DeviceLogger();

}  // namespace qelvar::handlers

/*
 * Builds the handler layer's three module loggers, each held as a function-local static behind its
 * own accessor. The first call fixes the settings and later calls return a reference to the same
 * object, so the callers of one accessor share one logger.
 */
#include "internal/api/handlers/loggers.h"

#include <chrono>

#include "pkg/logger/module_logger.h"

namespace qelvar::handlers {

using std::chrono::seconds;

const logger::Logger& BaseLogger() {
  // Initialising a local static is thread-safe, so two threads making the first call together
  // still build one logger, and one of them waits.
  static const logger::Logger log =
      logger::NewModuleLogger({.module = "handlers.base",
                               .global_level = "INFO",
                               .own_level = "DEBUG",
                               .slow_query_ms = 2000,
                               .rate_interval = seconds(1),
                               .rate_burst = 100,
                               .sensitive = {"password", "secret", "token", "key", "authorization"}});
  return log;
}

const logger::Logger& MetricsLogger() {
  // Ten entries per 5 s average 2 a second, against 100 a second for the base logger.
  static const logger::Logger log = logger::NewModuleLogger({.module = "handlers.metrics",
                                                             .global_level = "INFO",
                                                             .own_level = "DEBUG",
                                                             .slow_query_ms = 1000,
                                                             .rate_interval = seconds(5),
                                                             .rate_burst = 10,
                                                             .sensitive = {"password", "secret", "token"}});
  return log;
}

const logger::Logger& DeviceLogger() {
  // slow_query_ms is not set here, so it keeps the default of the options type.
  static const logger::Logger log = logger::NewModuleLogger({.module = "device",
                                                             .global_level = "DEBUG",
                                                             .own_level = "DEBUG",
                                                             .rate_interval = seconds(60),
                                                             .rate_burst = 100,
                                                             .sensitive = {"key", "secret", "password", "token"}});
  return log;
}

}  // namespace qelvar::handlers

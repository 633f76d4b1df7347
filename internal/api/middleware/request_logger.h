// internal/api/middleware: the global middleware chain every request passes,
// in this order: request logger, recovery, CORS, request ID, self-metrics (of
// the handlers layer), then the API rate limiter. Each is built once by the
// composition root from the logger it passes, keeps only its settings and its
// module logger, and is shared by every worker thread.
//
// This header: the request logger ("middleware.logger"). It writes one entry
// per finished request; the query string and captured bodies are masked first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::middleware {

struct LoggerConfig {
  std::vector<std::string> SkipPaths;       // "skip_paths": not logged
  std::vector<std::string> SkipMethods;     // "skip_methods": not logged
  int64_t SlowThresholdMS = 0;              // "slow_threshold_ms"
  bool EnableBodyLog = false;               // "enable_body_log"
  int MaxBodySize = 0;                      // "max_body_size", bytes
  std::vector<std::string> SensitivePaths;  // "sensitive_paths": bodies never captured
  double SampleRate = 0;                    // "sample_rate": share of ordinary requests logged
};

// "/health", "/metrics", "/api/v1/auth/refresh" skipped; 1000 ms; no bodies
// (1024 bytes when on); login and register bodies never; every request logged.
LoggerConfig DefaultLoggerConfig();

// The request logger. A given config replaces the defaults as a whole.
http::HandlerFunc Logger(const logger::Logger& log, std::optional<LoggerConfig> config = std::nullopt);

// The first `limit` bytes of the request body (empty without a body). The
// handler still reads the whole body: the transport has buffered it.
std::string captureRequestBody(const http::Context& c, size_t limit);

// A JSON text, possibly cut off: the value of every member whose name is
// sensitive becomes "[REDACTED]" at any depth (found by scanning, not parsing),
// then the masker's text patterns run over the rest.
std::string MaskBody(std::string_view body, const logger::Masker& masker);

}  // namespace qelvar::middleware

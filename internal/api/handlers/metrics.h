// The self-metrics handler: the request statistics of the whole server (fed
// by its middleware in the global chain) and the four routes
// "/api/v1/metrics/system", "/api/v1/metrics/requests",
// "/api/v1/metrics/database" and "/api/v1/health/status". One instance,
// made by the composition root, lives as long as the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/api/handlers/base_handler.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::orm {
class DB;
}

namespace qelvar::handlers {

// The server's request counters since start.
struct RequestStats {
  mutable std::shared_mutex mu;  // guards every field below
  int64_t TotalRequests = 0;
  int64_t TotalErrors = 0;  // status 400 or more
  std::chrono::nanoseconds TotalLatency{0};
  std::map<int, int64_t> RequestCount;  // by status
  // The durations of the last 1000 recorded requests: a ring, oldest at `head`.
  std::vector<std::chrono::nanoseconds> LatencyBuckets;
  size_t head = 0;
  int64_t ActiveReqs = 0;
};

class MetricsHandler {
 public:
  // `db` may be null or invalid (no database); it must outlive the handler.
  MetricsHandler(orm::DB* db, std::unique_ptr<BaseHandler> base, logger::Logger log);

  // The self-metrics member of the global chain: counts the request in flight
  // and records it once the rest of the chain has returned (a request that
  // failed with an exception is only uncounted).
  http::HandlerFunc MetricsMiddleware();
  void RecordRequest(int status, std::chrono::nanoseconds duration);

  void GetSystemMetrics(http::Context& c);
  void GetRequestMetrics(http::Context& c);
  void GetDatabaseMetrics(http::Context& c);
  void GetHealthStatus(http::Context& c);

  // The figures as their JSON objects (also for tests).
  std::string RequestFigures() const;
  core::Result<std::string> DatabaseFigures() const;
  std::string SystemFigures() const;
  struct HealthReport {
    std::string json;
    std::string overall;  // "healthy", "degraded" or "unhealthy"
  };
  HealthReport HealthFigures() const;

 private:
  orm::DB* db_;
  std::unique_ptr<BaseHandler> base_;
  logger::Logger logger_;  // "handlers.metrics"
  const std::chrono::steady_clock::time_point start_;
  RequestStats stats_;
};

// With the handler-layer loggers ("handlers.base", "handlers.metrics"). Cannot fail.
std::unique_ptr<MetricsHandler> NewMetricsHandler(orm::DB* db);

}  // namespace qelvar::handlers

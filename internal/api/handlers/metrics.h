// The self-metrics handler: the request statistics of the whole server (fed
// by its middleware in the global chain) and the four routes
// "/api/v1/metrics/system", "/api/v1/metrics/requests",
// "/api/v1/metrics/database" and "/api/v1/health/status". One instance,
// made by the composition root, lives as long as the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// The server's request counters since start. Every request in the server
// adds to them, so they take no lock: the counts sit in shards of their own
// cache lines, each thread adding to its own shard, and a reader sums the
// shards. The latency window is a ring of the last 1000 durations whose
// slots are claimed by one atomic sequence number.
class RequestStats {
 public:
  static constexpr size_t kWindow = 1000;

  RequestStats();

  void Begin();  // a request is in flight
  void End();    // ... and no more
  void Record(int status, std::chrono::nanoseconds duration);

  struct Totals {
    int64_t requests = 0;
    int64_t errors = 0;  // status 400 or more
    std::chrono::nanoseconds latency{0};
    int64_t active = 0;
    int64_t by_class[6] = {};  // by status / 100, for 1xx to 5xx
  };
  Totals Read() const;
  // The recorded durations of the window, in no order.
  std::vector<std::chrono::nanoseconds> Window() const;

 private:
  struct alignas(64) Shard {
    std::atomic<int64_t> errors{0};
    std::atomic<int64_t> latency_ns{0};
    std::atomic<int64_t> active{0};
    std::atomic<int64_t> by_class[6] = {};
  };
  static constexpr size_t kShards = 16;
  Shard& Mine();

  Shard shards_[kShards];
  alignas(64) std::atomic<uint64_t> sequence_{0};  // requests recorded; the next ring slot
  std::atomic<int64_t> ring_[kWindow];             // nanoseconds; -1 while unused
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

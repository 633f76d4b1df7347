/*
 * Counts and times HTTP requests and turns those counters, the database pool, process memory and
 * health checks into JSON replies. The middleware brackets each request and feeds RequestStats,
 * whose atomic shards and latency ring are written by many threads without a lock. The figure
 * builders read that shared state and return encoded JSON text, which the system figures embed and
 * the handler methods send. Readers get a close view under load, not an exact snapshot.
 */
#include "internal/api/handlers/metrics.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/health.h"
#include "internal/api/handlers/loggers.h"
#include "internal/api/handlers/process_stats.h"
#include "internal/api/middleware/log_fields.h"
#include "platform/core/json_writer.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using std::chrono::nanoseconds;

constexpr double kMiB = 1024.0 * 1024.0;

// Cuts toward zero: 1,999,999 ns gives 1, and anything under a millisecond gives 0.
int64_t Ms(nanoseconds d) { return d.count() / 1'000'000; }

struct RequestFiguresData {
  int64_t total = 0;
  double per_second = 0;
  nanoseconds average{0};
  double error_rate = 0;
  int64_t active = 0;
  // Indexed by the first digit of the status, so 404 counts in slot 4; slots 0 and 1 are not
  // written to the reply.
  int64_t by_class[6] = {};
  nanoseconds p50{0}, p90{0}, p95{0}, p99{0};
};

void WriteRequestFigures(core::JsonWriter& w, const RequestFiguresData& f) {
  w.BeginObject()
      .Key("total_requests")
      .Int(f.total)
      .Key("requests_per_second")
      .Number(f.per_second)
      .Key("average_latency_ms")
      .Int(Ms(f.average))
      .Key("error_rate_percent")
      .Number(f.error_rate)
      .Key("active_connections")
      .Int(f.active)
      .Key("status_2xx")
      .Int(f.by_class[2])
      .Key("status_3xx")
      .Int(f.by_class[3])
      .Key("status_4xx")
      .Int(f.by_class[4])
      .Key("status_5xx")
      .Int(f.by_class[5])
      .Key("latency_p50_ms")
      .Int(Ms(f.p50))
      .Key("latency_p90_ms")
      .Int(Ms(f.p90))
      .Key("latency_p95_ms")
      .Int(Ms(f.p95))
      .Key("latency_p99_ms")
      .Int(Ms(f.p99))
      .EndObject();
}

struct DatabaseFiguresData {
  int64_t open = 0, in_use = 0, idle = 0, max = 0, waited = 0;
};

void WriteDatabaseFigures(core::JsonWriter& w, const DatabaseFiguresData& d) {
  w.BeginObject()
      .Key("open_connections")
      .Int(d.open)
      .Key("in_use_connections")
      .Int(d.in_use)
      .Key("idle_connections")
      .Int(d.idle)
      .Key("max_connections")
      .Int(d.max)
      .Key("query_count")
      .Int(0)
      .Key("slow_query_count")
      .Int(0)
      .Key("average_query_time_ms")
      .Int(0)
      .Key("connections_waited")
      .Int(d.waited)
      .EndObject();
}

// An empty message or error means there is none, and WriteCheck then leaves the key out instead of
// writing an empty string.
struct Check {
  std::string status{};
  std::string message{};
  nanoseconds duration{0};
  std::string error{};
  core::TimePoint at{};
};

void WriteCheck(core::JsonWriter& w, const Check& c) {
  w.BeginObject().Key("status").String(c.status);
  if (!c.message.empty()) w.Key("message").String(c.message);
  w.Key("duration_ms").Int(Ms(c.duration));
  if (!c.error.empty()) w.Key("error").String(c.error);
  w.Key("timestamp").String(EnvelopeTime(c.at));
  w.EndObject();
}

}  // namespace

// A slot of -1 means not yet used. Zero could not serve as the mark, because Window() takes any
// value from 0 up as a real latency.
RequestStats::RequestStats() {
  for (auto& slot : ring_) slot.store(-1, std::memory_order_relaxed);
}

// Gives each thread a fixed shard, dealt out in turn on its first call, so that busy threads
// rarely write to the same counters. With more threads than kShards some share a shard, which
// stays correct because the counters are atomic. The index belongs to the thread, not to the
// object, so it is the same in every RequestStats.
RequestStats::Shard& RequestStats::Mine() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[mine];
}

void RequestStats::Begin() { Mine().active.fetch_add(1, std::memory_order_relaxed); }

// Must be paired with one Begin(). Only the sum over the shards is meaningful: if the two calls
// ran on different threads, one shard would go below zero while the total stayed right.
void RequestStats::End() { Mine().active.fetch_sub(1, std::memory_order_relaxed); }

void RequestStats::Record(int status, nanoseconds duration) {
  // The count first, and the shard's figures released after it: a reader,
  // which takes the count after the shards, never sees more errors than requests.
  const uint64_t at = sequence_.fetch_add(1, std::memory_order_relaxed);
  // The ring wraps: request number kWindow lands in slot 0 again and replaces the oldest latency.
  ring_[at % kWindow].store(duration.count(), std::memory_order_relaxed);
  Shard& s = Mine();
  s.latency_ns.fetch_add(duration.count(), std::memory_order_release);
  if (status >= 400) s.errors.fetch_add(1, std::memory_order_release);
  // The range check keeps the index within the six slots: 599 gives 5, while 600 would give 6,
  // past the end. A status of 600 or more still counts as an error above.
  if (status >= 100 && status < 600) s.by_class[status / 100].fetch_add(1, std::memory_order_release);
}

RequestStats::Totals RequestStats::Read() const {
  Totals t;
  for (const Shard& s : shards_) {
    t.errors += s.errors.load(std::memory_order_acquire);
    t.latency += nanoseconds(s.latency_ns.load(std::memory_order_acquire));
    t.active += s.active.load(std::memory_order_relaxed);
    for (size_t c = 0; c < 6; ++c) t.by_class[c] += s.by_class[c].load(std::memory_order_acquire);
  }
  // Must stay after the loop. The acquire loads above make the count at least as new as the errors
  // already summed; read first, it could be too small and push the error rate over 100 percent.
  t.requests = static_cast<int64_t>(sequence_.load(std::memory_order_relaxed));
  return t;
}

// Copies the latencies recorded so far, at most kWindow of them, in slot order and not by time or
// size. Callers that need ranks have to sort.
std::vector<nanoseconds> RequestStats::Window() const {
  std::vector<nanoseconds> out;
  out.reserve(kWindow);
  for (const auto& slot : ring_) {
    const int64_t d = slot.load(std::memory_order_relaxed);
    if (d >= 0) out.emplace_back(d);
  }
  return out;
}

MetricsHandler::MetricsHandler(orm::DB* db, std::unique_ptr<BaseHandler> base, logger::Logger log)
    : db_(db), base_(std::move(base)), logger_(std::move(log)), start_(std::chrono::steady_clock::now()) {}

std::unique_ptr<MetricsHandler> NewMetricsHandler(orm::DB* db) {
  return std::make_unique<MetricsHandler>(db, NewBaseHandler(BaseLogger()), MetricsLogger());
}

// The returned function holds a bare pointer to this handler, so the handler must outlive the
// routes that use it.
http::HandlerFunc MetricsHandler::MetricsMiddleware() {
  return [this](http::Context& c) {
    const auto start = std::chrono::steady_clock::now();
    stats_.Begin();
    // Taken down on every way out, a failing handler's included.
    struct Active {
      RequestStats& s;
      ~Active() { s.End(); }
    } active{stats_};
    c.Next();
    // Runs after the rest of the chain, when the status is known. If c.Next() throws, this line is
    // skipped: the active count is still taken down, but the request enters neither the totals nor
    // the latency ring.
    RecordRequest(c.ResponseStatus(), std::chrono::steady_clock::now() - start);
  };
}

void MetricsHandler::RecordRequest(int status, nanoseconds duration) {
  stats_.Record(status, duration);
  // Compares whole milliseconds, so 1000.9 ms is cut to 1000 and not logged; the warning starts at
  // 1001 ms.
  if (Ms(duration) > 1000) logger_.Warn("檢測到慢請求", {{"status_code", status}, {"duration_ms", Ms(duration)}});
}

// Mixes two spans: the totals, average, error rate and requests per second cover the time since
// the handler was built, while the percentiles cover just the latencies still in the ring.
std::string MetricsHandler::RequestFigures() const {
  RequestFiguresData f;
  const RequestStats::Totals t = stats_.Read();
  f.total = t.requests;
  f.active = t.active;
  for (int cls = 2; cls <= 5; ++cls) f.by_class[cls] = t.by_class[cls];
  // Guards both divisions before the first request. With 3 errors in 12 requests the rate is 25.
  if (f.total > 0) {
    f.error_rate = static_cast<double>(t.errors) / static_cast<double>(f.total) * 100;
    f.average = t.latency / f.total;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (secs > 0) f.per_second = static_cast<double>(f.total) / secs;
  std::vector<nanoseconds> window = stats_.Window();
  if (!window.empty()) {
    std::sort(window.begin(), window.end());
    const size_t n = window.size();
    // Picks a rank from the sorted window without interpolation. With 10 latencies, p50 gives
    // index 5, the sixth smallest, and p99 gives 9.9, cut to 9, the largest. The clamp keeps the
    // index inside the window.
    auto at = [&](double p) {
      auto i = static_cast<size_t>(p * static_cast<double>(n));
      return window[i >= n ? n - 1 : i];
    };
    f.p50 = at(0.50);
    f.p90 = at(0.90);
    f.p95 = at(0.95);
    f.p99 = at(0.99);
  }
  std::string out;
  core::JsonWriter w(out);
  WriteRequestFigures(w, f);
  return out;
}

// Fails when there is no usable database. GetDatabaseMetrics turns that into a 500, while
// SystemFigures logs it and carries on.
core::Result<std::string> MetricsHandler::DatabaseFigures() const {
  if (db_ == nullptr || !db_->Valid()) return core::Fail("數據庫連接未初始化");
  const sql::PoolStats s = db_->Pool().Stats();
  DatabaseFiguresData d{.open = s.open, .in_use = s.in_use, .idle = s.idle, .max = s.max_open, .waited = s.wait_count};
  logger_.Debug("數據庫指標收集完成",
                {{"open_connections", s.open}, {"in_use_connections", s.in_use}, {"idle_connections", s.idle}});
  std::string out;
  core::JsonWriter w(out);
  WriteDatabaseFigures(w, d);
  return out;
}

std::string MetricsHandler::SystemFigures() const {
  const MemoryStats mem = ReadMemoryStats();
  const int threads = ThreadCount();
  const auto uptime = std::chrono::steady_clock::now() - start_;
  const std::string requests = RequestFigures();
  std::string database;
  if (db_ != nullptr) {
    auto figures = DatabaseFigures();
    if (figures) {
      database = std::move(*figures);
    } else {
      logger_.Warn("收集數據庫指標失敗", {logger::Err(figures.error())});
    }
  }
  // Still empty when there is no database or its figures failed. A zeroed object takes their
  // place, so the reply keeps the same keys and the Raw() call below gets valid JSON.
  if (database.empty()) {
    core::JsonWriter zero(database);
    WriteDatabaseFigures(zero, {});
  }
  const double allocated_mb = static_cast<double>(mem.allocated) / kMiB;
  std::string out;
  core::JsonWriter w(out);
  // Writes one amount under two keys, in bytes and in units of 1,048,576 bytes: 1,572,864 bytes
  // also appears as 1.5.
  auto pair = [&](std::string_view name, uint64_t bytes) {
    w.Key(fmt::format("{}_bytes", name)).Uint(bytes);
    w.Key(fmt::format("{}_mb", name)).Number(static_cast<double>(bytes) / kMiB);
  };
  w.BeginObject().Key("cpu_usage").Number(0);
  w.Key("memory_usage").BeginObject();
  pair("allocated", mem.allocated);
  pair("total_allocated", mem.total_allocated);
  pair("system_memory", mem.system);
  pair("heap_in_use", mem.heap_in_use);
  pair("stack_in_use", mem.stack_in_use);
  w.EndObject();
  w.Key("disk_usage")
      .BeginObject()
      .Key("total_space_bytes")
      .Uint(0)
      .Key("total_space_gb")
      .Number(0)
      .Key("used_space_bytes")
      .Uint(0)
      .Key("used_space_gb")
      .Number(0)
      .Key("free_space_bytes")
      .Uint(0)
      .Key("free_space_gb")
      .Number(0)
      .Key("usage_percent")
      .Number(0)
      .EndObject();
  // In nanoseconds, unlike the keys that end in _ms.
  w.Key("uptime").Int(std::chrono::duration_cast<nanoseconds>(uptime).count());
  w.Key("thread_count").Int(threads);
  w.Key("gc_stats")
      .BeginObject()
      .Key("num_gc")
      .Uint(0)
      .Key("pause_total_ns")
      .Int(0)
      .Key("last_pause_ns")
      .Int(0)
      .Key("next_gc_bytes")
      .Uint(0)
      .Key("gc_enabled_percent")
      .Number(0)
      .EndObject();
  // These strings are already encoded JSON, so they go in as they are; String() would quote them
  // into text.
  w.Key("request_metrics").Raw(requests);
  w.Key("database_metrics").Raw(database);
  w.Key("storage").Raw(StoresHealth().dump());
  w.Key("timestamp").String(EnvelopeTime(core::Now()));
  w.EndObject();
  logger_.Debug("系統指標收集完成", {{"memory_mb", allocated_mb}, {"thread_count", threads}, {"gc_count", 0u}});
  return out;
}

MetricsHandler::HealthReport MetricsHandler::HealthFigures() const {
  Check db;
  const auto db_start = std::chrono::steady_clock::now();
  // The null test comes first because the calls after it go through the pointer.
  if (db_ == nullptr || !db_->Valid()) {
    db = {.status = "unhealthy", .message = "數據庫連接未初始化", .error = "database connection not initialized"};
  } else if (auto ping = db_->Pool().Ping(); !ping) {
    db = {.status = "unhealthy", .message = "數據庫連接測試失敗", .error = ping.error().What()};
  } else {
    db = {.status = "healthy", .message = "數據庫連接正常"};
  }
  // Set after the branches, because each of them assigns a whole new Check and would reset the
  // duration and time to their defaults.
  db.duration = std::chrono::steady_clock::now() - db_start;
  db.at = core::Now();
  std::string overall = db.status == "healthy" ? "healthy" : "unhealthy";

  Check memory;
  const auto mem_start = std::chrono::steady_clock::now();
  const double m = static_cast<double>(AllocatedBytes()) / kMiB;
  // Both limits are exclusive: exactly 1024 is degraded and exactly 500 is healthy, while 600 is
  // degraded.
  if (m > 1024) {
    memory = {.status = "unhealthy", .message = fmt::format("內存使用過高: {:.2f} MB", m)};
  } else if (m > 500) {
    memory = {.status = "degraded", .message = fmt::format("內存使用較高: {:.2f} MB", m)};
  } else {
    memory = {.status = "healthy", .message = fmt::format("內存使用: {:.2f} MB", m)};
  }
  memory.duration = std::chrono::steady_clock::now() - mem_start;
  memory.at = core::Now();

  Check disk{.status = "healthy", .message = "磁盤空間充足", .at = core::Now()};
  // Memory can lower the overall status to degraded at worst, even when its own check is
  // unhealthy. An unhealthy database has already set the result and is not softened here.
  if ((memory.status != "healthy" || disk.status != "healthy") && overall == "healthy") overall = "degraded";

  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("status").String(overall);
  // A map: its keys in byte order.
  w.Key("checks").BeginObject();
  w.Key("database");
  WriteCheck(w, db);
  w.Key("disk");
  WriteCheck(w, disk);
  w.Key("memory");
  WriteCheck(w, memory);
  w.EndObject();
  w.Key("timestamp").String(EnvelopeTime(core::Now()));
  w.Key("version").String("1.0.0");
  w.Key("environment").String("production");
  w.Key("uptime").Int(std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start_).count());
  w.EndObject();
  logger_.Info("健康檢查完成", {{"overall_status", overall}, {"checks_count", 3}});
  // The log call above has to come first, since overall is moved away here.
  return {std::move(out), std::move(overall)};
}

void MetricsHandler::GetSystemMetrics(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  base_->LogInfo(c, "開始收集系統指標");
  std::string figures = SystemFigures();
  base_->LogInfo(c, "系統指標收集完成",
                 {{"collection_duration_ms", middleware::MillisSince(start)},
                  {"thread_count", ThreadCount()},
                  {"memory_mb", static_cast<double>(AllocatedBytes()) / kMiB}});
  base_->SendSuccess(c, EncodedJSON{std::move(figures)}, "系統指標獲取成功");
}

void MetricsHandler::GetRequestMetrics(http::Context& c) {
  base_->LogDebug(c, "獲取請求指標");
  std::string figures = RequestFigures();
  int64_t total = 0;
  double error_rate = 0;
  int64_t average_ms = 0;
  // A second read, for the log entry alone. Requests that finish after the figures were built can
  // make it differ slightly from the reply.
  const RequestStats::Totals t = stats_.Read();
  total = t.requests;
  if (total > 0) {
    error_rate = static_cast<double>(t.errors) / static_cast<double>(total) * 100;
    average_ms = Ms(t.latency / total);
  }
  base_->LogInfo(c, "請求指標獲取完成",
                 {{"total_requests", total}, {"error_rate", error_rate}, {"average_latency_ms", average_ms}});
  base_->SendSuccess(c, EncodedJSON{std::move(figures)}, "請求指標獲取成功");
}

void MetricsHandler::GetDatabaseMetrics(http::Context& c) {
  base_->LogDebug(c, "獲取數據庫指標");
  auto figures = DatabaseFigures();
  if (!figures) {
    base_->LogError(c, figures.error(), {{"operation", "collect_database_metrics"}});
    base_->SendError(c, 500, figures.error(), "DATABASE_METRICS_ERROR");
    return;
  }
  // db_ can be used without a check here, because DatabaseFigures() fails on a null or invalid
  // database and the method has returned by then.
  const sql::PoolStats s = db_->Pool().Stats();
  base_->LogInfo(c, "數據庫指標獲取完成",
                 {{"open_connections", s.open}, {"query_count", int64_t{0}}, {"average_query_time_ms", int64_t{0}}});
  base_->SendSuccess(c, EncodedJSON{std::move(*figures)}, "數據庫指標獲取成功");
}

void MetricsHandler::GetHealthStatus(http::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  base_->LogInfo(c, "開始健康檢查");
  HealthReport report = HealthFigures();
  base_->LogInfo(c, "健康檢查完成",
                 {{"check_duration_ms", middleware::MillisSince(start)}, {"overall_status", report.overall}});
  // Sends the report without the envelope the other methods use. Any status but healthy gives 503,
  // degraded included, so memory at 600 MB is enough for a 503 with a working database.
  c.JSONText(report.overall == "healthy" ? 200 : 503, std::move(report.json));
}

}  // namespace qelvar::handlers

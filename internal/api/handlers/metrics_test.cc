/*
 * Checks the request, system, database and health figures, along with the readiness probe and the
 * version route. Some tests call the figure methods directly; the others send requests through an
 * in-process engine, so that routing, middleware and JSON replies are exercised together. The
 * fixture gives the handlers a captured log, and a helper class gives them a real database whose
 * pool can be closed to play an outage. Handlers and routes keep references to objects local to a
 * test, so those objects are declared first and outlive the requests.
 */
#include "internal/api/handlers/metrics.h"

#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/health.h"
#include "internal/api/handlers/loggers.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/router.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::handlers {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// A real database file in a directory of the test's own.
class Database {
 public:
  // A pool that fails to open leaves db_ default-constructed; nothing is reported here, and the
  // test's own expectations are what fail.
  Database() {
    auto pool = sql::Pool::Open(sql::DefaultPoolOptions((dir_.path() / "t.db").string(), false));
    if (pool) db_ = orm::DB::Open(*pool);
  }
  orm::DB& db() { return db_; }
  // Closes the pool but keeps the DB object, so a handler still holds a usable pointer and meets a
  // failing database rather than a null one.
  void Close() { db_.Pool().Close(); }

 private:
  // Declared before db_ and therefore destroyed after it: the directory object outlasts the
  // database opened inside it.
  tests::TempDir dir_;
  orm::DB db_;
};

class MetricsTest : public ::testing::Test {
 protected:
  // The base handler and the metrics handler write to the same capture, so logs_.Text() shows the
  // lines of both. The handler keeps the raw `db` pointer, so the caller's database must live
  // longer.
  std::unique_ptr<MetricsHandler> Handler(orm::DB* db) {
    return std::make_unique<MetricsHandler>(db, NewBaseHandler(tests::CaptureLogger(logs_.Fd())),
                                            tests::CaptureLogger(logs_.Fd()));
  }
  // Passes through the engine's middleware as well as the route. The body must be JSON:
  // json::parse throws on anything else, which fails the calling test.
  static json Serve(http::Engine& engine, const std::string& target, int* status = nullptr) {
    http::Request r;
    r.target = target;
    http::Response res = engine.Serve(r);
    if (status != nullptr) *status = res.status;
    return json::parse(res.body);
  }

  logger::testing::Capture logs_;
};

TEST_F(MetricsTest, RequestFigures) {
  auto h = Handler(nullptr);
  // Nothing is recorded yet: a percentile of an empty window has to come out as 0.
  EXPECT_EQ(json::parse(h->RequestFigures())["latency_p50_ms"], 0);
  const int statuses[] = {200, 201, 304, 404, 500};
  // Out of order on purpose, since a percentile needs sorted values: 1, 2, 3, 4, 5 gives 3 at p50
  // and 5 at both p90 and p99. The average is 15 / 5 = 3, and 404 and 500 are 2 errors in 5, or 40
  // percent.
  const int ms[] = {5, 1, 3, 2, 4};
  for (int i = 0; i < 5; ++i) h->RecordRequest(statuses[i], milliseconds(ms[i]));
  const json f = json::parse(h->RequestFigures());
  EXPECT_EQ(f["total_requests"], 5);
  EXPECT_EQ(f["status_2xx"], 2);
  EXPECT_EQ(f["status_3xx"], 1);
  EXPECT_EQ(f["status_4xx"], 1);
  EXPECT_EQ(f["status_5xx"], 1);
  EXPECT_EQ(f["error_rate_percent"], 40);
  EXPECT_EQ(f["average_latency_ms"], 3);
  EXPECT_EQ(f["latency_p50_ms"], 3);
  EXPECT_EQ(f["latency_p90_ms"], 5);
  EXPECT_EQ(f["latency_p99_ms"], 5);

  // The window keeps the last 1000: after 996 more at 100 ms the 1 ms is gone.
  for (int i = 0; i < 996; ++i) h->RecordRequest(200, milliseconds(100));
  const json g = json::parse(h->RequestFigures());
  // The totals are not limited by the ring: 5 + 996 = 1001 requests are counted while the window
  // holds 1000 durations.
  EXPECT_EQ(g["total_requests"], 1001);
  EXPECT_EQ(g["latency_p50_ms"], 100);
  h->RecordRequest(200, milliseconds(1200));
  // Exactly one entry: the 1200 ms request logs the slow-request line, and the 100 ms ones before
  // it must not.
  EXPECT_EQ(tests::EntriesWith(logs_.Text(), "檢測到慢請求").size(), 1u);
}

// The counters take no lock: requests recorded from many threads at once
// still add up exactly, and every request in flight is taken down again.
TEST_F(MetricsTest, ConcurrentRequestsAddUpExactly) {
  auto h = Handler(nullptr);
  http::Engine engine;
  // Middleware and routes are in place before the first thread starts; after that the threads
  // share the engine only through Serve.
  engine.Use(h->MetricsMiddleware());
  engine.GET("/ok", [](http::Context& c) { c.String(200, "ok"); });
  engine.GET("/missing", [](http::Context& c) { c.String(404, "no"); });
  engine.GET("/fails", [](http::Context& c) { c.String(503, "down"); });
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        http::Request r;
        // The two conditions cannot overlap, as i % 10 == 1 means i is odd. Of 20 successive
        // rounds, 5 go to /missing, 2 to /fails and 13 to /ok, and 2000 rounds are 100 such
        // groups.
        r.target = i % 4 == 0 ? "/missing" : i % 10 == 1 ? "/fails" : "/ok";
        (void)engine.Serve(std::move(r));
      }
    });
  }
  // Joined before reading: a sum over the shards is exact only once no thread is still adding to
  // them.
  for (auto& t : threads) t.join();
  // Per thread: 500 of 404, 200 of 503 (i % 10 == 1 is never a multiple of 4), 1300 of 200.
  const json f = json::parse(h->RequestFigures());
  EXPECT_EQ(f["total_requests"], kThreads * kRounds);
  EXPECT_EQ(f["status_2xx"], kThreads * 1300);
  EXPECT_EQ(f["status_4xx"], kThreads * 500);
  EXPECT_EQ(f["status_5xx"], kThreads * 200);
  // 500 + 200 errors in 2000 requests per thread is 35 percent.
  EXPECT_EQ(f["error_rate_percent"], 35);
  EXPECT_EQ(f["active_connections"], 0);
}

TEST_F(MetricsTest, MiddlewareCountsInFlightAndSkipsFailures) {
  auto h = Handler(nullptr);
  http::Engine engine;
  engine.Use(h->MetricsMiddleware());
  // The route reads the figures while its own request is still inside the middleware, so it sees
  // itself in flight but not yet recorded.
  engine.GET("/api/v1/metrics/requests", [&](http::Context& c) { h->GetRequestMetrics(c); });
  engine.GET("/boom", [](http::Context&) { throw std::runtime_error("x"); });

  int status = 0;
  json first = Serve(engine, "/api/v1/metrics/requests", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(first["message"], "請求指標獲取成功");
  EXPECT_EQ(first["data"]["active_connections"], 1);  // itself
  EXPECT_EQ(first["data"]["total_requests"], 0);      // not yet

  http::Request boom;
  boom.target = "/boom";
  // The exception crosses the middleware on its way to the engine, so the in-flight count has to
  // be taken down during unwinding too.
  EXPECT_EQ(engine.Serve(boom).status, 500);  // the engine's last resort
  json second = Serve(engine, "/api/v1/metrics/requests");
  // Only this request; a 2 would mean that the one that threw was never taken down.
  EXPECT_EQ(second["data"]["active_connections"], 1);
  // The one recorded request is the first metrics read; this second read is recorded only after
  // its reply is built.
  EXPECT_EQ(second["data"]["total_requests"], 1);  // the failed one is not recorded
}

TEST_F(MetricsTest, SystemAndDatabaseFigures) {
  Database database;
  auto h = Handler(&database.db());
  http::Engine engine;
  engine.GET("/s", [&](http::Context& c) { h->GetSystemMetrics(c); });
  engine.GET("/d", [&](http::Context& c) { h->GetDatabaseMetrics(c); });
  const json s = Serve(engine, "/s");
  EXPECT_EQ(s["message"], "系統指標獲取成功");
  const json& data = s["data"];
  // CPU, collector and disk figures are expected as plain zeros, while memory and threads must
  // reflect the running process.
  EXPECT_EQ(data["cpu_usage"], 0);
  EXPECT_GT(data["memory_usage"]["allocated_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(data["thread_count"].get<int>(), 1);
  EXPECT_EQ(data["gc_stats"]["num_gc"], 0);
  EXPECT_EQ(data["disk_usage"]["usage_percent"], 0);
  EXPECT_EQ(data["database_metrics"]["max_connections"], 5);

  int status = 0;
  const json d = Serve(engine, "/d", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(d["data"]["query_count"], 0);

  // A null database is a failure of the request, not an empty set of figures: the reply is a 500
  // with the cause in `error`, a code, and a general text in `message`.
  auto without = Handler(nullptr);
  engine.GET("/none", [&](http::Context& c) { without->GetDatabaseMetrics(c); });
  const json e = Serve(engine, "/none", &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(e["error"], "數據庫連接未初始化");
  EXPECT_EQ(e["code"], "DATABASE_METRICS_ERROR");
  EXPECT_EQ(e["message"], "服務器內部錯誤");
}

TEST_F(MetricsTest, HealthStatus) {
  Database database;
  auto h = Handler(&database.db());
  http::Engine engine;
  engine.GET("/api/v1/health/status", [&](http::Context& c) { h->GetHealthStatus(c); });
  int status = 0;
  json ok = Serve(engine, "/api/v1/health/status", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(ok["status"], "healthy");
  // The replies carry separate version strings: 1.0.0 here, 0.1.0-alpha in the /health probe and
  // 2.0.1 in the version route. Changing one does not change the others.
  EXPECT_EQ(ok["version"], "1.0.0");
  EXPECT_EQ(ok["environment"], "production");
  EXPECT_EQ(ok["checks"]["database"]["message"], "數據庫連接正常");
  EXPECT_EQ(ok["checks"]["disk"]["message"], "磁盤空間充足");
  EXPECT_THAT(ok["checks"]["memory"]["message"].get<std::string>(), ::testing::StartsWith("內存使用: "));

  // The same handler is asked again after the close, so the status must come from a fresh database
  // check and not from the earlier healthy answer.
  database.Close();
  json down = Serve(engine, "/api/v1/health/status", &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(down["status"], "unhealthy");
  EXPECT_EQ(down["checks"]["database"]["message"], "數據庫連接測試失敗");
  EXPECT_FALSE(down["checks"]["database"]["error"].get<std::string>().empty());

  // Without a database object there is nothing to test, so the error is a fixed text instead of
  // the one a failed check returns.
  auto none = Handler(nullptr);
  const json missing = json::parse(none->HealthFigures().json);
  EXPECT_EQ(missing["checks"]["database"]["error"], "database connection not initialized");
}

// ServerReady is process-wide: one test walks it from false to true.
TEST_F(MetricsTest, HealthProbeBeforeAndAfterReady) {
  Database database;
  Database broken;
  broken.Close();
  http::Engine engine;
  engine.GET("/health", HealthOn(database.db()));
  engine.GET("/broken", HealthOn(broken.db()));
  engine.GET("/api/v1/version", GetVersion);

  // ASSERT, because the "initializing" half means nothing if the flag is already set. Another test
  // calling SetServerReady in this process would break this one.
  ASSERT_FALSE(ServerReady.load());
  int status = 0;
  json early = Serve(engine, "/health", &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(early["status"], "initializing");
  EXPECT_EQ(early["ready"], false);
  EXPECT_FALSE(early.contains("database"));

  SetServerReady();
  // Sent by hand rather than through Serve(), since the header and the raw text are needed:
  // parsing into json sorts the keys and would hide their order.
  http::Request r;
  r.target = "/health";
  http::Response res = engine.Serve(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("X-Openwisp-Controller"), "true");
  // A map reply: keys in byte order.
  EXPECT_TRUE(std::regex_match(
      res.body,
      std::regex(
          R"(\{"database":true,"ready":true,"service":"Qelvar Controller","status":"ok","storage":\{.*\},"timestamp":\d+,"version":"0.1.0-alpha"\})")))
      << res.body;
  {
    // Every pooled connection held: the probe does not queue behind them.
    std::vector<sql::Conn> held;
    // Takes connections up to the pool's limit. They are held until the block ends, so the probe
    // inside it has none left to borrow.
    for (int i = 0; i < database.db().Pool().Stats().max_open; ++i) {
      auto c = database.db().Pool().Acquire();
      ASSERT_TRUE(c);
      held.push_back(std::move(*c));
    }
    json busy = Serve(engine, "/health", &status);
    EXPECT_EQ(status, 200) << busy.dump();
    EXPECT_EQ(busy["database"], true);
  }
  // The server is ready by now, so a closed pool reads as "degraded", unlike the "initializing" of
  // the earlier 503.
  json degraded = Serve(engine, "/broken", &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(degraded["status"], "degraded");
  EXPECT_EQ(degraded["database"], false);

  json version = Serve(engine, "/api/v1/version", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(version["version"], "2.0.1");
  // Compared as parsed values, so key order and spacing do not matter here.
  EXPECT_EQ(version["versionInfo"], json::parse(R"({"version":"2.0.1","buildDate":"unknown","gitCommit":"unknown"})"));
}

}  // namespace
}  // namespace qelvar::handlers

/*
 * Drives the sidebar counters through an HTTP engine held in memory. Rows are written with plain
 * SQL, a request goes to the handler, which asks the cache and on a miss counts the rows, and the
 * JSON reply is compared. The fixture owns the cache's clock, so an entry ages by adding seconds
 * to `now_` and not by waiting. Cache and handler write to one captured log, where the tests look
 * for what was or was not logged. The last test adds a thread that holds a load open, to see what
 * a request queued behind it is answered.
 */
#include "internal/api/handlers/sidebar_stats_handler.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/common/common.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/wait_testing.h"
#include "platform/http/router.h"
#include "tests/log_entries.h"

namespace qelvar::handlers {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Members go in reverse order of declaration: the engine before the handler its route calls, the
// handler before the cache it points to, and these before the clock, log and database.
class SidebarTest : public ::testing::Test {
 protected:
  SidebarTest() {
    services::StatsCacheOptions o;
    o.now = [this] {
      ++clock_reads_;
      return now_;
    };
    // The last test follows a request's progress by `clock_reads_`, so nothing in the background
    // should work on this cache.
    o.start_sweep = false;
    cache_ = services::NewStatsCache(tests::CaptureLogger(log_.Fd()), o);
    handler_ = NewSidebarStatsHandler(db_.db(), nullptr, cache_.get(), tests::CaptureLogger(log_.Fd()));
    engine_.GET("/api/v1/stats/sidebar", [this](http::Context& c) { handler_->GetSidebarStats(c); });
  }
  json Serve(int want) {
    http::Request r;
    r.target = "/api/v1/stats/sidebar";
    http::Response res = engine_.Serve(r);
    EXPECT_EQ(res.status, want) << res.body;
    return json::parse(res.body);
  }
  // `health` is pasted into the statement as SQL, so callers bring their own quotes and can also
  // pass NULL. The counter keeps addresses distinct: the third device gets 02:00:00:00:04:03.
  std::string Device(const std::string& health) {
    models::Device d;
    d.Name = "ap";
    d.MACAddress = fmt::format("02:00:00:00:04:{:02x}", ++n_);
    d.Key = std::string(64, 'f');
    EXPECT_TRUE(repository::NewDeviceRepository(db_.db())->Create(d).has_value());
    Exec("UPDATE devices SET health_status = " + health + " WHERE uuid = ?", {d.UUID});
    return d.UUID;
  }
  // The assertion returns from this helper only; the test that called it goes on, already marked
  // as failed.
  void Exec(const std::string& q, sql::Args args = {}) {
    auto r = db_.db().Pool().Exec(q, args);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().What();
  }

  repository::testing::SchemaDB db_;
  logger::testing::Capture log_;
  core::TimePoint now_ = core::Now();
  // Atomic because the last test reads it while request threads add to it.
  std::atomic<int> clock_reads_{0};
  std::unique_ptr<services::StatsCache> cache_;
  std::unique_ptr<SidebarStatsHandler> handler_;
  http::Engine engine_;
  int n_ = 0;
};

TEST_F(SidebarTest, CountsCachingAndInvalidation) {
  Device("'ok'");
  const std::string gone = Device("'ok'");
  Exec("UPDATE devices SET deleted_at = '2026-01-01 00:00:00' WHERE uuid = ?", {gone});
  Device("'deactivated'");
  Device("'problem'");
  Device("NULL");

  // Five devices are stored. Online counts the one live 'ok' (1); monitored adds the 'problem' one
  // (2). The deleted, the deactivated and the NULL device are in neither.
  json first = Serve(200);
  EXPECT_EQ(first["message"], "側邊欄統計數據獲取成功");
  const json& d = first["data"];
  EXPECT_EQ(d["devices_online"], 1);
  EXPECT_EQ(d["devices_total"], 1);  // the same count, deliberately
  EXPECT_EQ(d["monitored_devices_count"], 2);
  EXPECT_EQ(d["templates_count"], 0);
  EXPECT_EQ(d["wifi_active_sessions"], 0);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "WiFi Session V3 服務不可用，使用數據庫查詢作為後備").size(), 1u);

  // Within 60 s the cached record answers, whatever changed meanwhile.
  Exec("INSERT INTO templates (uuid, name) VALUES ('t1', 'one')");
  // One second short of the lifetime. The whole record is compared, timestamp included, so a fresh
  // count could not pass for the cached one.
  now_ += 59s;
  EXPECT_EQ(Serve(200)["data"], d);
  EXPECT_TRUE(tests::EntriesWith(log_.Text(), "側邊欄統計數據變化").empty());

  // A template change drops the entry: the next request collects anew.
  cache_->Invalidate(kSidebarStatsKey);
  EXPECT_EQ(Serve(200)["data"]["templates_count"], 1);
  auto changed = tests::EntriesWith(log_.Text(), "側邊欄統計數據變化");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].dump().find("0->1") != std::string::npos, true) << changed[0].dump();

  // A failing count answers 500 and caches nothing.
  cache_->Invalidate(kSidebarStatsKey);
  Exec("ALTER TABLE templates RENAME TO templates_away");
  json failed = Serve(500);
  EXPECT_EQ(failed["code"], "SIDEBAR_STATS_ERROR");
  EXPECT_EQ(failed["message"], "服務器內部錯誤");
  EXPECT_NE(failed["error"].get<std::string>().find("templates"), std::string::npos);
  EXPECT_TRUE(failed.contains("request_id"));
  EXPECT_TRUE(failed.contains("timestamp"));
  Exec("ALTER TABLE templates_away RENAME TO templates");
  // The clock has not moved since the failure, so a stored failure would still be answering here.
  EXPECT_EQ(Serve(200)["data"]["templates_count"], 1);
}

// Distinct figures, so that no counter answers with another's rows.
TEST_F(SidebarTest, EachCounterCountsItsOwnRows) {
  const std::string ap = Device("'ok'");
  Device("'problem'");
  for (int i = 1; i <= 3; ++i) Exec(fmt::format("INSERT INTO templates (uuid, name) VALUES ('t{0}', 't{0}')", i));
  for (int i = 1; i <= 4; ++i) Exec(fmt::format("INSERT INTO groups (id, name) VALUES ('g{0}', 'g{0}')", i));
  // Five clients; six open sessions (no stop time, or an empty one) and one closed.
  for (char c = 'a'; c <= 'e'; ++c) {
    Exec(fmt::format("INSERT INTO wifi_clients (mac_address) VALUES ('02:00:00:00:05:0{}')", c));
  }
  const auto session = [&](char client, const std::string& stop) {
    Exec(fmt::format("INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, stop_time) "
                     "VALUES (?, '02:00:00:00:05:0{}', {})",
                     client, stop),
         {ap});
  };
  // Six sessions are open, five with NULL and one with an empty stop time. Client 'a' has two of
  // them, so counting distinct clients would give 5, and counting every row 7.
  for (char c : {'a', 'a', 'b', 'c', 'd'}) session(c, "NULL");
  session('e', "''");
  session('a', "'2026-01-01 00:00:00'");

  json d = Serve(200)["data"];
  // The timestamp differs on each run; erasing it proves it was there and lets the rest be
  // compared as a whole, so an extra field fails too.
  EXPECT_EQ(d.erase("timestamp"), 1u);
  EXPECT_EQ(d, json({{"devices_online", 1},
                     {"devices_total", 1},
                     {"monitored_devices_count", 2},
                     {"templates_count", 3},
                     {"device_groups_count", 4},
                     {"wifi_clients_count", 5},
                     {"wifi_active_sessions", 6}}));
}

// A request that waited for another's failing collection gets no record.
TEST_F(SidebarTest, WaiterOnAFailedLoadAnswersTheTypeError) {
  // An expired entry makes every lookup read the clock, which shows when the
  // waiter has looked for the key under the loading lock.
  cache_->Set(kSidebarStatsKey, std::any(0), 1s);
  now_ += 2s;
  std::promise<void> entered, release;
  std::shared_future<void> gate = release.get_future().share();
  std::thread loader([&] {
    (void)cache_->GetOrLoad(kSidebarStatsKey, 60s, [&]() -> core::Result<std::any> {
      entered.set_value();
      gate.wait();
      return core::Fail("collection failed");
    });
  });
  // The loader takes the key first, then a request queues behind it: its
  // second lookup finds the load under way.
  entered.get_future().wait();
  // Taken while the loader is parked at the gate, so further reads come from the waiter: one for
  // its first lookup, one under the loading lock.
  const int reads = clock_reads_.load();
  auto waiter = std::async(std::launch::async, [&] { return Serve(500); });
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return clock_reads_.load() >= reads + 2; }));
  // Opened only once the waiter is queued; earlier, the waiter could find the key free and run a
  // collection of its own.
  release.set_value();
  loader.join();
  json reply = waiter.get();
  EXPECT_EQ(reply["code"], "SIDEBAR_STATS_TYPE_ERROR");
  EXPECT_EQ(reply["error"], "invalid cache data type");
}

}  // namespace
}  // namespace qelvar::handlers

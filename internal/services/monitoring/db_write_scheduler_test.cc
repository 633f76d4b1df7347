#include "internal/services/monitoring/db_write_scheduler.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/wait_testing.h"
#include "platform/kv/store.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;

constexpr char kDev[] = "11111111-2222-4333-8444-555555555555";

core::TimePoint At(int64_t secs) { return core::TimePoint(std::chrono::seconds(secs)); }

// A request that fails in SQL, for the statistics.
class FailingRequest : public WriteRequest {
 public:
  core::Status Execute(sql::Querier&) override { return core::Fail("refused"); }
  const std::string& GetDeviceUUID() const override { return uuid_; }
  int GetPriority() const override { return 2; }
  bool IsMetricsRequest() const override { return false; }

 private:
  std::string uuid_ = kDev;
};

// A request that writes, then fails: its write must not survive.
class HalfWriteRequest : public WriteRequest {
 public:
  core::Status Execute(sql::Querier& tx) override {
    if (auto r = tx.Exec("UPDATE devices SET name = 'broken' WHERE uuid = ?", {uuid_}); !r)
      return core::Fail(r.error());
    return core::Fail("refused after writing");
  }
  const std::string& GetDeviceUUID() const override { return uuid_; }
  int GetPriority() const override { return 2; }
  bool IsMetricsRequest() const override { return false; }

 private:
  std::string uuid_ = kDev;
};

// A request whose execution waits until `open` is set.
class GateRequest : public WriteRequest {
 public:
  core::Status Execute(sql::Querier&) override {
    entered.test_and_set();
    entered.notify_all();
    open.wait(false);
    return core::Ok();
  }
  const std::string& GetDeviceUUID() const override { return uuid_; }
  int GetPriority() const override { return 0; }
  bool IsMetricsRequest() const override { return false; }

  std::atomic_flag entered;
  std::atomic_flag open;

 private:
  std::string uuid_ = kDev;
};

class SchedulerTest : public ::testing::Test {
 protected:
  std::unique_ptr<DBWriteScheduler> Make(DBWriteSchedulerOptions options = {}) {
    auto s = NewDBWriteScheduler(tests::CaptureLogger(log_.Fd()), db_.db().SharedPool(), data_.path().string(),
                                 std::move(options));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().What());
    return s ? std::move(*s) : nullptr;
  }
  // Keys of the closed scheduler's store, read through a fresh open.
  size_t StoredKeys(std::string_view prefix) {
    auto store = database::MetricsKVStore::Open(data_.path().string(), logger::Logger());
    EXPECT_TRUE(store.has_value());
    size_t n = 0;
    for (auto it = (*store)->KV().Scan(prefix); it.Valid(); it.Next()) ++n;
    return n;
  }

  repository::testing::SchemaDB db_;
  database::testing::TempDir data_;
  logger::testing::Capture log_;
};

MonitoringStatusUpdate StatusUpdate() {
  MonitoringStatusUpdate u;
  u.DeviceUUID = kDev;
  return u;
}

// Waits until the loop has counted `n` writes (a batch runs only when full here).
void WaitForWrites(DBWriteScheduler& s, int64_t n) {
  qelvar::testing::WaitUntil([&] { return s.GetStats().TotalWrites >= n; });
}

MetricsBatch Batch(std::string uuid, int64_t secs, std::vector<std::string> types = {"cpu"}) {
  MetricsBatch b(std::move(uuid), At(secs));
  for (auto& t : types) b.AddCustomMetric(t, "", 1);
  return b;
}

TEST_F(SchedulerTest, BatchOrderIsTheExchangeSort) {
  std::vector<std::vector<const WriteRequest*>> orders;
  DBWriteSchedulerOptions options;
  options.batch_timeout = 10s;  // only a full batch runs
  options.on_batch = [&](const std::vector<std::shared_ptr<WriteRequest>>& b) {
    std::vector<const WriteRequest*> o;
    for (auto& r : b) o.push_back(r.get());
    orders.push_back(o);
  };
  struct Case {
    std::vector<int> kinds;  // 0 device, 1 metrics, 3 status
    std::vector<int> want;   // positions in submission order
  };
  const Case cases[] = {
      {{1, 3, 1, 3}, {1, 3, 2, 0}},  // M1 S1 M2 S2 runs S1 S2 M2 M1
      {{0, 1, 3}, {2, 1, 0}},        // device, metrics, status runs status, metrics, device
  };
  for (const Case& c : cases) {
    orders.clear();
    options.max_batch_size = c.kinds.size();
    auto s = Make(options);
    std::vector<std::shared_ptr<WriteRequest>> submitted;
    for (int kind : c.kinds) {
      std::shared_ptr<WriteRequest> r;
      if (kind == 0) r = std::make_shared<DeviceWriteRequest>(DeviceUpdate{kDev, {}, At(1)});
      if (kind == 1) r = std::make_shared<MetricsWriteRequest>(Batch(kDev, 1));
      if (kind == 3) r = std::make_shared<StatusWriteRequest>(StatusUpdate());
      submitted.push_back(r);
      ASSERT_TRUE(s->SubmitWrite(r));
    }
    WaitForWrites(*s, static_cast<int64_t>(c.kinds.size()) + 1);
    s->Close();
    ASSERT_EQ(orders.size(), 1u);
    std::vector<const WriteRequest*> want;
    for (int i : c.want) want.push_back(submitted[i].get());
    EXPECT_EQ(orders[0], want);
  }
}

// The SQL requests of one batch share a commit: a failing one is undone alone,
// the others are stored as if each had run by itself, in batch order.
TEST_F(SchedulerTest, FailingRequestInABatchLeavesTheOthersStored) {
  constexpr char kDev2[] = "11111111-2222-4333-8444-666666666666";
  auto& pool = db_.db().Pool();
  for (const char* uuid : {kDev, kDev2}) {
    ASSERT_TRUE(pool.Exec("INSERT INTO devices (uuid, name, mac_address, \"key\", created, modified) "
                          "VALUES (?, 'ap', ?, 'k', '2024-01-01', '2024-01-01')",
                          {uuid, std::string(uuid).substr(24)})
                    .has_value());
  }
  std::atomic<int> ok{0}, failed{0};
  DBWriteSchedulerOptions options;
  options.batch_timeout = 10s;  // only a full batch runs
  options.max_batch_size = 5;
  options.on_done = [&](auto, bool success) { (success ? ok : failed)++; };
  auto s = Make(options);
  const core::TimePoint t = At(1714557600);  // 2024-05-01 10:00:00 UTC
  // Two updates of one device: the later one, run last, must be what stays.
  ASSERT_TRUE(s->SubmitDevice(DeviceUpdate{kDev, {}, t}));
  ASSERT_TRUE(s->SubmitWrite(std::make_shared<HalfWriteRequest>()));
  ASSERT_TRUE(s->SubmitDevice(DeviceUpdate{kDev, {}, t + 60s}));
  ASSERT_TRUE(s->SubmitDevice(DeviceUpdate{kDev2, {}, t + 120s}));
  ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 1'700'000'000)));
  WaitForWrites(*s, 6);
  s->Close();

  EXPECT_EQ(db_.Scalar("SELECT name || '|' || modified FROM devices WHERE uuid = '" + std::string(kDev) + "'"),
            "ap|2024-05-01 10:01:00");
  EXPECT_EQ(db_.Scalar("SELECT modified FROM devices WHERE uuid = '" + std::string(kDev2) + "'"),
            "2024-05-01 10:02:00");
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(failed.load(), 1);
  const DBSchedulerStats st = s->GetStats();
  EXPECT_EQ(st.TotalWrites, 5 + 1);
  EXPECT_EQ(st.FailedWrites, 1);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "SQLite請求執行失敗").size(), 1u);
  EXPECT_EQ(StoredKeys(std::string("metrics:") + kDev + ":cpu:"), 1u);
}

TEST_F(SchedulerTest, StatisticsCountRequestsAndSuccessfulBatches) {
  DBWriteSchedulerOptions options;
  options.batch_timeout = 10s;
  options.max_batch_size = 3;
  auto s = Make(options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 100 + i)));
  WaitForWrites(*s, 4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s->SubmitWrite(std::make_shared<FailingRequest>()));
  WaitForWrites(*s, 7);
  s->Close();
  const DBSchedulerStats st = s->GetStats();
  EXPECT_EQ(st.TotalWrites, 4 + 3);  // three successes and their batch, three failures without one
  EXPECT_EQ(st.FailedWrites, 3);
  EXPECT_GT(st.AverageLatency.count(), 0);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "混合數據庫寫入調度器已關閉").size(), 1u);
}

// The loop sleeps while nothing is queued; each request that comes then is
// written at the next tick, or at once when it fills a batch alone.
TEST_F(SchedulerTest, AnIdleLoopWritesTheNextRequest) {
  struct Case {
    std::chrono::nanoseconds tick;
    size_t batch;
  };
  for (const Case c : {Case{5ms, 100}, Case{std::chrono::hours(1), 1}}) {
    SCOPED_TRACE(c.batch);
    DBWriteSchedulerOptions options;
    options.batch_timeout = c.tick;
    options.max_batch_size = c.batch;
    std::atomic<int> batches{0};
    options.on_batch = [&](const std::vector<std::shared_ptr<WriteRequest>>&) { batches++; };
    auto s = Make(options);
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 100 + round)));
      qelvar::testing::WaitUntil([&] { return batches.load() >= round; });
      ASSERT_EQ(batches.load(), round);
    }
    s->Close();
  }
}

TEST_F(SchedulerTest, FullQueueDropsAndCloseDrainsEverything) {
  std::atomic<int> done{0};
  DBWriteSchedulerOptions options;
  options.on_done = [&](auto, bool ok) {
    if (ok) done++;
  };
  auto s = Make(options);
  // A request that holds the loop until the test lets it go.
  auto gate = std::make_shared<GateRequest>();
  ASSERT_TRUE(s->SubmitWrite(gate));
  gate->entered.wait(false);
  // Every submission returns at once while the loop is stuck.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 1'700'000'000 + i))) << i;
  EXPECT_FALSE(s->SubmitMetrics(Batch(kDev, 1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  const auto full = tests::EntriesWith(log_.Text(), "寫入隊列已滿");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(tests::EntryField(full[0], "queue_size"), 20000);
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "❌ 指標批次提交失敗").size(), 1u);
  EXPECT_EQ(s->GetStats().HighWaterMark, 20000);

  gate->open.test_and_set();
  gate->open.notify_all();
  s->Close();
  EXPECT_EQ(done.load(), 20001);
  EXPECT_FALSE(s->SubmitMetrics(Batch(kDev, 2)));  // refused after Close
  EXPECT_EQ(StoredKeys(std::string("metrics:") + kDev + ":cpu:"), 20000u);
}

TEST_F(SchedulerTest, SamplesOfOneBatchShareItsTime) {
  auto s = Make();
  ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 1'700'000'123, {"memory", "cpu", "disk"})));
  s->Close();
  EXPECT_EQ(StoredKeys(std::string("metrics:") + kDev), 3u);
  auto store = database::MetricsKVStore::Open(data_.path().string(), logger::Logger());
  for (std::string type : {"memory", "cpu", "disk"}) {
    EXPECT_TRUE((*store)->KV().Get(std::string("metrics:") + kDev + ":" + type + ":1700000123").has_value()) << type;
  }
}

// The samples of the metric requests of one batch go to the store in one commit.
TEST_F(SchedulerTest, MetricRequestsOfABatchShareOneStoreCommit) {
  std::vector<size_t> commits;  // samples per commit
  DBWriteSchedulerOptions options;
  options.batch_timeout = std::chrono::hours(1);
  options.max_batch_size = 3;
  options.store.on_sample_commit = [&](size_t n) { commits.push_back(n); };
  auto s = Make(options);
  ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 100, {"cpu", "memory"})));
  ASSERT_TRUE(s->SubmitMetrics(Batch(kDev, 101)));
  ASSERT_TRUE(s->SubmitMetrics(Batch("other-device", 102, {"cpu", "disk"})));
  WaitForWrites(*s, 3);
  EXPECT_EQ(commits, (std::vector<size_t>{5}));
  EXPECT_EQ(s->GetStats().FailedWrites, 0);
  s->Close();
  EXPECT_EQ(StoredKeys("metrics:"), 5u);
}

TEST_F(SchedulerTest, SQLFormsOfTheRequests) {
  orm::DB& db = db_.db();
  ASSERT_TRUE(db.Pool()
                  .Exec("INSERT INTO devices (uuid, name, mac_address, \"key\", created, modified) "
                        "VALUES (?, 'ap', 'aa:bb:cc:dd:ee:01', 'k', '2024-01-01', '2024-01-01')",
                        {kDev})
                  .has_value());
  const core::TimePoint t = At(1714557600);  // 2024-05-01 10:00:00 UTC
  auto& pool = db.Pool();

  // No row yet: the ping values come from the update.
  MonitoringStatusUpdate u{.DeviceUUID = kDev,
                           .Status = "ok",
                           .Uptime = 60,
                           .CPUUsage = 5,
                           .WifiClients = 3,
                           .PingStatus = "reachable",
                           .PingRTT = 2.5,
                           .PingLoss = 1,
                           .LastPingCheck = "lpc",
                           .Timestamp = t};
  ASSERT_TRUE(pool.InTx([&](sql::Tx& tx) { return StatusWriteRequest(u).Execute(tx); }).has_value());
  auto row = pool.QueryRow(
      "SELECT status, last_seen, ping_status, ping_rtt, last_ping_check, load_average, "
      "wifi_clients, created_at FROM monitoring_statuses WHERE device_uuid = ?",
      {kDev});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Text(0), "ok");
  EXPECT_EQ(row->Text(1), "2024-05-01 10:00:00");
  EXPECT_EQ(row->Text(2), "reachable");
  EXPECT_EQ(row->Real(3), 2.5);
  EXPECT_EQ(row->Text(4), "lpc");
  EXPECT_EQ(row->Text(5), "[0,0,0]");
  EXPECT_EQ(row->Int(6), 3);
  EXPECT_EQ(row->Text(7), "2024-05-01 10:00:00");

  // A row with a NULL last_ping_check: the ping columns survive, the time text fills the gap.
  ASSERT_TRUE(
      pool.Exec("UPDATE monitoring_statuses SET last_ping_check = NULL, ping_status = 'unreachable'").has_value());
  u.PingStatus = "ignored";
  u.Timestamp = t + 60s;
  ASSERT_TRUE(pool.InTx([&](sql::Tx& tx) { return StatusWriteRequest(u).Execute(tx); }).has_value());
  row = pool.QueryRow("SELECT ping_status, last_ping_check, COUNT(*) FROM monitoring_statuses", {});
  EXPECT_EQ(row->Text(0), "unreachable");
  EXPECT_EQ(row->Text(1), "2024-05-01 10:01:00");
  EXPECT_EQ(row->Int(2), 1);

  // The device request stamps "modified" only; metrics rows carry the batch time.
  ASSERT_TRUE(pool.InTx([&](sql::Tx& tx) {
                    return DeviceWriteRequest(DeviceUpdate{kDev, {{"name", "x"}}, t}).Execute(tx);
                  })
                  .has_value());
  EXPECT_EQ(db_.Scalar("SELECT modified || '|' || name FROM devices"), "2024-05-01 10:00:00|ap");
  MetricsBatch b(kDev, t);
  b.AddCustomMetric("ping", "", 0.5);
  b.AddChipTemperatureMetric(0);  // not added
  b.AddChipTemperatureMetric(48.5);
  ASSERT_TRUE(pool.InTx([&](sql::Tx& tx) { return MetricsWriteRequest(b).Execute(tx); }).has_value());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_metrics WHERE timestamp = '2024-05-01 10:00:00'"), 2);
  EXPECT_EQ(db_.Scalar("SELECT value FROM device_metrics WHERE metric_type = 'chip_temperature'"), "48.5");
}

}  // namespace
}  // namespace qelvar::services

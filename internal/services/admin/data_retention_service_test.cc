#include "internal/services/admin/data_retention_service.h"

#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "internal/repository/settings_repository.h"
#include "pkg/logger/logger.h"

namespace qelvar::services {
namespace {

using repository::testing::SchemaDB;
using std::chrono::hours;

std::string Stored(core::TimePoint t) { return core::FormatTime(t, core::kSQLTime); }

class RetentionTest : public ::testing::Test {
 protected:
  RetentionTest() {
    repo_ = repository::NewSettingsRepository(db_.db(), logger::Logger());
    EXPECT_TRUE(repo_->InitializeDefaultRetentionPolicies());
  }
  void Exec(const std::string& q, sql::Args args = {}) {
    auto r = db_.db().Pool().Exec(q, args);
    ASSERT_TRUE(r) << q << ": " << r.error().What();
  }
  int64_t Count(const std::string& q) { return db_.Count(q); }

  SchemaDB db_;
  std::shared_ptr<repository::SettingsRepository> repo_;
  core::TimePoint now_ = core::Now();
};

TEST_F(RetentionTest, EveryPolicyRemovesOnlyWhatItNames) {
  const core::TimePoint old = now_ - hours(24 * 400);
  const core::TimePoint fresh = now_ - hours(1);
  // Metrics: 12,000 old rows and one fresh.
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
      "INSERT INTO device_metrics (id, device_uuid, metric_type, value, timestamp) "
      "SELECT 'm' || i, 'd', 'cpu', 1, ? FROM n",
      {Stored(old)});
  Exec("INSERT INTO device_metrics (id, device_uuid, metric_type, value, timestamp) VALUES ('keep', 'd', 'cpu', 1, ?)",
       {Stored(fresh)});
  // Alerts: an old cleared one goes however recent its creation; active ones stay.
  Exec(
      "INSERT INTO alerts (id, device_uuid, type, condition, status, created_at, cleared_at) VALUES "
      "(1, 'd', 'cpu', 'c', 'cleared', ?, ?), (2, 'd', 'cpu', 'c', 'active', ?, NULL), "
      "(3, 'd', 'cpu', 'c', 'acknowledged', ?, NULL)",
      {Stored(fresh), Stored(old), Stored(old), Stored(old)});
  Exec("UPDATE alerts SET acknowledged_at = ? WHERE id = 3", {Stored(old)});
  // Upgrade operations: a finished old one goes, an old one in progress stays.
  Exec(
      "INSERT INTO upgrade_operations (id, device_uuid, status, created_at, completed_at) VALUES "
      "('u1', 'd', 'success', ?, ?), ('u2', 'd', 'in_progress', ?, NULL)",
      {Stored(old), Stored(old), Stored(old)});
  // Wi-Fi tables keep UTC text without a zone.
  Exec(
      "INSERT INTO wifi_clients (mac_address, created_at, updated_at) VALUES ('aa:bb:cc:dd:ee:01', ?, ?), "
      "('aa:bb:cc:dd:ee:02', ?, ?)",
      {core::FormatTime(old, core::kWifiTime, true), core::FormatTime(old, core::kWifiTime, true),
       core::FormatTime(fresh, core::kWifiTime, true), core::FormatTime(fresh, core::kWifiTime, true)});

  int prunes = 0;
  DataRetentionOptions o;
  o.prune_session_history = [&]() -> core::Result<int64_t> {
    ++prunes;
    return int64_t{3};
  };
  auto svc = NewDataRetentionService(db_.db(), repo_, logger::Logger(), o);
  svc->performCleanup(now_);

  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_metrics"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_metrics WHERE id = 'keep'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts WHERE id = 2"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM alerts"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM upgrade_operations"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM upgrade_operations WHERE id = 'u2'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM wifi_clients"), 1);
  EXPECT_EQ(prunes, 1);
}

TEST_F(RetentionTest, CutoffFollowsThePolicyDaysAndTheScheduleIsDaily) {
  ASSERT_TRUE(repo_->UpdateDataRetentionPolicy("monitoring", "device_metrics", 10));
  Exec(
      "INSERT INTO device_metrics (id, device_uuid, metric_type, value, timestamp) VALUES "
      "('older', 'd', 'cpu', 1, ?), ('newer', 'd', 'cpu', 1, ?)",
      {Stored(core::LocalDaysBefore(now_, 10) - hours(1)), Stored(core::LocalDaysBefore(now_, 10) + hours(1))});
  auto svc = NewDataRetentionService(db_.db(), repo_, logger::Logger());
  svc->performCleanup(now_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_metrics WHERE id = 'newer'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_metrics"), 1);

  const core::TimePoint next = DataRetentionService::NextRun(now_);
  EXPECT_GT(next, now_);
  EXPECT_LE(next - now_, hours(25));
  EXPECT_EQ(core::FormatTime(next, "15:04:05"), "02:00:00");

  ASSERT_TRUE(svc->Start());
  auto again = svc->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "data retention service is already running");
  svc->Stop();
  svc->Stop();  // nothing more
  EXPECT_FALSE(svc->IsRunning());
}

// Each batch is a transaction of its own of at most the largest batch, so a
// writer queued on the (first come, first served) writer lock waits behind
// one batch at most, however many rows a run removes.
TEST_F(RetentionTest, ARunCommitsBatchByBatch) {
  DataRetentionOptions o;
  o.batch_size = 100;
  auto svc = NewDataRetentionService(db_.db(), repo_, logger::Logger(), o);
  svc->performCleanup(now_);  // nothing to remove: one batch per table
  const int64_t idle = svc->BatchFigures().batches;
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1050) "
      "INSERT INTO device_metrics (id, device_uuid, metric_type, value, timestamp) "
      "SELECT 'm' || i, 'd', 'cpu', 1, ? FROM n",
      {Stored(now_ - hours(24 * 400))});
  svc->performCleanup(now_);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_metrics"), 0);
  // The metrics take ten full batches and a short one instead of one.
  EXPECT_EQ(svc->BatchFigures().batches - 2 * idle, 10);
}

}  // namespace
}  // namespace qelvar::services

/*
 * Stores monitoring and alert records in a database made for the test, reads them back, and checks
 * which values come from the creation hooks, the column defaults and the uniqueness rules. A
 * second group turns records into JSON and compares the keys and their order. The last test
 * follows an alert through soft deletion. The fixture is built anew for each test, so rows from
 * one test are not seen by the next and row numbers can be asserted.
 */
#include "internal/models/monitoring_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using namespace std::chrono_literals;
using testing::JsonKeys;

class MonitoringRecordsTest : public ::testing::Test {
 protected:
  // Declared before db_ because members are built in this order and destroyed in reverse: the
  // directory exists before the database opens in it and outlasts the database.
  sql::TestDir dir_;
  orm::DB db_ = testing::OpenRecordsDB<DeviceMetric, DeviceHealthStatus, MonitoringStatus, Chart,
                                       WirelessPerformanceMetric, AlertConfig, Alert, AlertHistory>(dir_);
};

TEST_F(MonitoringRecordsTest, CreationHooksStampTimes) {
  // A day back is far outside the one-minute margin used below, so a CreatedAt kept from the
  // caller would fail the check.
  const core::TimePoint yesterday = core::Now() - 24h;
  DeviceMetric metric;
  metric.DeviceUUID = "dev-1";
  metric.MetricType = "cpu_usage";
  metric.Value = 12.5;
  metric.Timestamp = yesterday;
  metric.CreatedAt = yesterday;
  ASSERT_TRUE(db_.Create(metric));
  auto got = db_.Get<DeviceMetric>(metric.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(core::IsUUID(metric.ID));
  EXPECT_GT(got->CreatedAt, core::Now() - 1min);  // the insert's time, not the caller's
  // The sample time belongs to the caller and must come through the insert unchanged, unlike
  // CreatedAt.
  EXPECT_EQ(got->Timestamp, yesterday);

  Alert alert;
  alert.DeviceUUID = "dev-1";
  alert.Type = "alert";
  alert.Condition = "cpu_high";
  alert.CreatedAt = yesterday;
  ASSERT_TRUE(db_.Create(alert));
  EXPECT_EQ(alert.ID, 1u);
  // Status was left empty on the record, so the row is read back to see what was stored.
  auto stored = db_.Get<Alert>(alert.ID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "active");  // the column default
  EXPECT_GT(stored->CreatedAt, yesterday);
  // Equality holds only if one instant is used for both stamps.
  EXPECT_EQ(stored->CreatedAt, stored->UpdatedAt);

  DeviceHealthStatus health;
  health.DeviceUUID = "dev-1";
  health.Status = "ok";
  ASSERT_TRUE(db_.Create(health));
  EXPECT_TRUE(core::IsUUID(health.ID));
  EXPECT_NE(health.UpdatedAt, core::TimePoint{});
  DeviceHealthStatus twice = health;
  // With the copied key left in place, the insert could fail on the primary key and the
  // device_uuid rule would go untested.
  twice.ID.clear();
  auto st = db_.Create(twice);
  ASSERT_FALSE(st);  // "unique": a table constraint on device_uuid
  EXPECT_NE(st.error().What().find("UNIQUE constraint failed: device_health_status.device_uuid"), std::string::npos);

  MonitoringStatus status;
  status.DeviceUUID = "dev-1";
  status.Status = "online";
  ASSERT_TRUE(db_.Create(status));
  MonitoringStatus other = status;
  // Zero asks for a new row number, which leaves the repeated device_uuid as the reason for the
  // refusal.
  other.ID = 0;
  EXPECT_FALSE(db_.Create(other));
  EXPECT_TRUE(*db_.HasIndex("idx_monitoring_statuses_device_uuid"));
}

TEST_F(MonitoringRecordsTest, JsonForms) {
  struct Case {
    std::string name;
    std::string json;
    std::vector<std::string> keys;
  } cases[] = {
      {"wireless sample",
       orm::ToJson(WirelessPerformanceMetric{}),
       {"id", "device_uuid", "interface", "band", "channel", "tx_per", "rx_per", "pbur", "rx_resource_drop",
        "tx_success", "tx_fail", "rx_success", "rx_crc_error", "current_bw_tx", "other_bw_tx", "timestamp",
        "created_at", "updated_at"}},
      {"alert without device",
       orm::ToJson(Alert{}),
       {"id", "created_at", "updated_at", "deleted_at", "device_uuid", "type", "condition", "status", "message",
        "details", "value", "threshold", "cleared_at", "clear_type", "acknowledged_at", "acknowledged_by"}},
      {"alert history",
       orm::ToJson(AlertHistory{}),
       {"id", "created_at", "updated_at", "deleted_at", "alert_id", "action", "performed_by", "details",
        "previous_status", "new_status"}},
      {"alert config",
       orm::ToJson(AlertConfig{}),
       {"id", "name", "metric_type", "condition", "threshold", "duration", "severity", "is_enabled", "created_at",
        "updated_at"}},
      {"metric",
       orm::ToJson(DeviceMetric{}),
       {"id", "device_uuid", "metric_type", "value", "unit", "key", "extra", "timestamp", "created_at"}},
  };
  // Vectors are compared whole, so a key that is added, dropped, renamed or moved fails the case.
  // The wireless and config records have a DeletedAt member but list no deleted_at key, while
  // alerts and their history do.
  for (const auto& c : cases) EXPECT_EQ(JsonKeys(c.json), c.keys) << c.name;

  // Filling the optional Device makes its key appear, which the default alert above lacks. An
  // unset DeletedAt is still written, as null.
  Alert alert;
  alert.Device = Device{};
  alert.ClearType = "manual";
  auto j = nlohmann::json::parse(orm::ToJson(alert));
  EXPECT_TRUE(j.contains("device"));
  EXPECT_TRUE(j["deleted_at"].is_null());
  EXPECT_EQ(j["clear_type"], "manual");

  // The column names keep the _count ending that the JSON keys current_bw_tx and other_bw_tx drop.
  EXPECT_TRUE(*db_.HasColumn("wireless_performance_metrics", "current_bw_tx_count"));
  EXPECT_TRUE(*db_.HasColumn("wireless_performance_metrics", "other_bw_tx_count"));

  DashboardStats stats;
  stats.Devices.Total = 3;
  stats.Devices.OK = 2;
  // Larger than 32 bits can hold (4294967295 at most), so a narrowed traffic counter would show up
  // in the text.
  stats.Traffic.Download = 5000000000;
  EXPECT_EQ(orm::ToJson(stats),
            R"({"devices":{"total":3,"ok":2,"warning":0,"problem":0,"critical":0,"unknown":0,"deactivated":0},)"
            R"("clients":{"total":0,"active":0,"inactive":0},"alerts":{"total":0,"critical":0,"warning":0},)"
            R"("traffic":{"download":5000000000,"upload":0}})");
}

TEST_F(MonitoringRecordsTest, SoftDeleteHidesAlerts) {
  Alert alert;
  alert.DeviceUUID = "dev-1";
  alert.Type = "warning";
  alert.Condition = "memory_high";
  ASSERT_TRUE(db_.Create(alert));
  // Delete marks the row through DeletedAt instead of removing it: the plain Get no longer finds
  // the alert, while the Unscoped query still returns it.
  ASSERT_TRUE(db_.Delete(alert));
  EXPECT_FALSE(db_.Get<Alert>(alert.ID));
  auto all = db_.Find<Alert>(orm::Query().Unscoped());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_TRUE(all->front().DeletedAt.has_value());
}

}  // namespace
}  // namespace qelvar::models

/*
 * Tests the report-path operations of the health monitor against a schema database, a key-value
 * store in a temporary directory and captured log text. The fixture runs each of its tests twice,
 * with the packaged flag off and on, because the two write paths treat the ping and load columns
 * and the health word differently. One test follows load figures into monitoring_statuses and
 * devices, the other follows the last-seen time into the key-value record. A plain test covers the
 * JSON number rules and the lock error match, which need no database.
 */
#include "internal/services/monitoring/health_monitor_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/monitoring/monitor_service.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/uuid.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HealthReportTest : public ::testing::TestWithParam<bool> {
 protected:
  HealthReportTest() : db_(GetParam()) {}
  bool packaged() const { return GetParam(); }

  // Creates the device first and sets its health word in a second write, so the starting word is
  // the given one whatever Create stores. The counter gives each device of a test its own MAC
  // address.
  std::string NewDevice(std::string health) {
    models::Device d;
    d.Name = "ap";
    d.MACAddress = fmt::format("02:00:00:00:01:{:02x}", ++n_);
    d.Key = std::string(64, 'b');
    auto repo = repository::NewDeviceRepository(db_.db(), {.packaged = packaged()});
    EXPECT_TRUE(repo->Create(d).has_value());
    EXPECT_TRUE(repo->UpdateHealthStatus(d.UUID, health).has_value());
    return d.UUID;
  }
  // Joins the row into one string so that a single comparison covers six columns. In SQL, joining
  // with NULL yields NULL, hence the COALESCE around the two columns that a report may leave
  // unset.
  std::string Row(const std::string& uuid) {
    return db_.Scalar(
        "SELECT status || '|' || cpu_usage || '|' || wifi_clients || '|' || uptime || '|' || COALESCE(ping_status, "
        "'<NULL>') || '|' || COALESCE(load_average, '<NULL>') FROM monitoring_statuses WHERE device_uuid = ?",
        {uuid});
  }

  repository::testing::SchemaDB db_;
  int n_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Paths, HealthReportTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

TEST_P(HealthReportTest, JSONReportWritesTheStatusRow) {
  // The instance has no open database of its own, so the calls below succeed only if they work
  // through the handle passed to them.
  HealthMonitorService bare(orm::DB(), nullptr, nullptr, logger::Logger(), {.packaged = packaged()});
  const std::string uuid = NewDevice("critical");
  const std::string warned = NewDevice("warning");
  ReportMonitoring f{.CPUUsage = 12.5,
                     .MemoryUsage = 40,
                     .DiskUsage = 5,
                     .PingLoss = 1,
                     .SignalStrength = -60,
                     .WifiClients = 7,
                     .Uptime = 3600};
  // Null figures must succeed without creating a row, which the count of 0 confirms.
  ASSERT_TRUE(bare.ProcessMonitoringDataSimple(db_.db(), uuid, nullptr).has_value());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM monitoring_statuses"), 0);

  ASSERT_TRUE(bare.ProcessMonitoringDataSimple(db_.db(), uuid, &f).has_value());
  // Plants values that the report does not carry. After the next report they show whether the
  // write reset these columns or left them alone.
  ASSERT_TRUE(db_.db()
                  .Pool()
                  .Exec("UPDATE monitoring_statuses SET ping_status = 'reachable', load_average = '[1,2,3]'")
                  .has_value());
  // The changed client count proves that the second report updated the row: 8 must replace 7,
  // while the count below stays at one row per device.
  f.WifiClients = 8;
  ASSERT_TRUE(bare.ProcessMonitoringDataSimple(db_.db(), uuid, &f).has_value());
  ASSERT_TRUE(bare.ProcessMonitoringDataSimple(db_.db(), warned, &f).has_value());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM monitoring_statuses WHERE device_uuid = ?", {uuid}), 1);
  const std::string health = db_.Scalar("SELECT health_status FROM devices WHERE uuid = ?", {uuid});
  const std::string warn_health = db_.Scalar("SELECT health_status FROM devices WHERE uuid = ?", {warned});
  if (packaged()) {
    // Every report resets the ping and load columns; the health word stays.
    EXPECT_EQ(Row(uuid), "ok|12.5|8|3600|unknown|[0,0,0]");
    EXPECT_EQ(health, "critical");
    // Its times are wall-clock text at UTC+08:00.
    const std::string seen = db_.Scalar("SELECT last_seen FROM monitoring_statuses WHERE device_uuid = ?", {uuid});
    auto t = database::ParseWallClockText(seen);
    ASSERT_TRUE(t.has_value()) << seen;
    // Reading the text in the wrong zone would shift it by hours, so a tolerance of one minute is
    // enough to catch it.
    EXPECT_LT(std::chrono::abs(core::Now() - *t), 1min);
  } else {
    EXPECT_EQ(Row(uuid), "ok|12.5|8|3600|reachable|[1,2,3]");
    EXPECT_EQ(health, "ok");  // lifted, without a status record
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM device_status_records"), 0);
  }
  // On both paths a "warning" device keeps its word; in default mode the report lifts "critical"
  // but not this one.
  EXPECT_EQ(warn_health, "warning");
}

TEST_P(HealthReportTest, LastSeenRecord) {
  database::testing::TempDir data;
  logger::testing::Capture log;
  MonitorServiceOptions o;
  o.packaged = packaged();
  // The monitor service gets a logger of its own, so the captured text comes from the two health
  // monitors alone.
  o.log = logger::Logger();
  auto monitor = NewMonitorService(db_.db(), data.path().string(), o);
  ASSERT_NE(monitor->KVStore(), nullptr);
  HealthMonitorService health(db_.db(), monitor, nullptr, tests::CaptureLogger(log.Fd()), {.packaged = packaged()});

  const std::string fresh = *core::NewUUID();
  // Taking the clock before and after the write brackets the stored time. A value cut to whole
  // seconds would fall below the lower bound.
  const core::TimePoint before_write = core::Now();
  ASSERT_TRUE(health.UpdateDeviceLastSeenTx(nullptr, fresh).has_value());
  const core::TimePoint after_write = core::Now();
  json rec = **monitor->KVStore()->GetMonitoringStatus(fresh);
  // The time of the write itself, fraction included: it is ordered against
  // configuration rows written in the same second.
  auto seen = core::ParseTime(core::kRFC3339, rec["last_seen"].get<std::string>());
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(*seen, before_write);
  EXPECT_LE(*seen, after_write);
  rec.erase("last_seen");
  EXPECT_EQ(rec, (json{{"device_uuid", fresh}, {"status", "unknown"}}));

  const std::string known = *core::NewUUID();
  // An existing record keeps its other fields and gains no device_uuid; only last_seen is
  // replaced.
  const json before = {{"status", "ok"}, {"cpu_usage", 3.5}, {"ping_status", "reachable"}, {"last_seen", "old"}};
  ASSERT_TRUE(monitor->KVStore()->WriteMonitoringStatus(known, before).has_value());
  ASSERT_TRUE(health.UpdateDeviceLastSeen(known).has_value());
  rec = **monitor->KVStore()->GetMonitoringStatus(known);
  EXPECT_NE(rec["last_seen"], "old");
  rec.erase("last_seen");
  EXPECT_EQ(rec, (json{{"status", "ok"}, {"cpu_usage", 3.5}, {"ping_status", "reachable"}}));

  // Without a store: a warning, a note, and success.
  HealthMonitorService storeless(db_.db(), nullptr, nullptr, tests::CaptureLogger(log.Fd()));
  ASSERT_TRUE(storeless.UpdateDeviceLastSeenTx(nullptr, known).has_value());
  // The capture also holds what the first monitor logged, so exactly one entry means its updates,
  // which had a store, did not log the note.
  EXPECT_EQ(tests::EntriesWith(log.Text(), "Last seen update completed with degraded functionality").size(), 1u);
}

TEST(HealthReport, FiguresFromJSON) {
  struct Case {
    const char* json;
    bool ok;
  };
  // A whole number in exponent form fits an integer field, so 1e5 passes and becomes 100000.
  // 4294967296 is 2^32, one past the largest 32-bit unsigned value, and fails for signal_strength.
  const Case cases[] = {
      {R"({"cpu_usage":12.5,"memory_usage":40,"wifi_clients":3,"uptime":1e5})", true},
      {R"({})", true},
      {R"({"wifi_clients":3.5})", false},
      {R"({"uptime":1e30})", false},
      {R"({"signal_strength":4294967296})", false},
      {R"({"cpu_usage":"12"})", false},
      {R"([1])", false},
  };
  for (const Case& c : cases) {
    auto r = ReportMonitoringFromJSON(json::parse(c.json));
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
  }
  auto r = ReportMonitoringFromJSON(json::parse(R"({"cpu_usage":12.5,"wifi_clients":3,"uptime":1e5})"));
  EXPECT_EQ(r->CPUUsage, 12.5);
  EXPECT_EQ(r->WifiClients, 3);
  EXPECT_EQ(r->Uptime, 100000);
  EXPECT_TRUE(isLockError(core::Error("Database Table Is Locked: x")));
  EXPECT_FALSE(isLockError(core::Error("no such table")));
}

}  // namespace
}  // namespace qelvar::services

/*
 * Exercises the sample's checks through the database mapper, in a database under a test directory,
 * instead of calling them directly. The table test changes one valid base sample per case, then
 * compares the returned error, the logged warnings, the presence of the row and the health rating.
 * The second test carries a single record through create, refused update, accepted update, JSON
 * and delete, so its steps depend on their order.
 */
#include "internal/models/device_monitoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::LogCapture;

// Each figure lies inside its range and below the warning limits, so a case's own change is the
// sole cause of what it sees. ID stays empty for creation to fill.
DeviceMonitoring Sample() {
  DeviceMonitoring m;
  m.DeviceUUID = "5d1c3c8e-2a47-4f0e-9a3c-7c5b1e2d4f60";
  m.CPUPercent = 20;
  m.MemoryPercent = 30;
  m.MemoryTotal = 1000;
  m.MemoryUsed = 300;
  m.Temperature = 45;
  m.Uptime = 60;
  return m;
}

TEST(DeviceMonitoringTest, CreateChecksWarningsAndHealth) {
  struct Case {
    std::string name;
    std::function<void(DeviceMonitoring&)> change;
    std::string error;                  // "" stores
    std::vector<std::string> warnings;  // logged after the insert
    // An empty string skips the rating check. The rating is computed from the struct in memory, so
    // even the refused "no device" case has one.
    std::string health;
  } cases[] = {
      {"plain", [](DeviceMonitoring&) {}, "", {}, "ok"},
      {"no device", [](DeviceMonitoring& m) { m.DeviceUUID.clear(); }, "device UUID is required", {}, "ok"},
      {"edges pass",
       [](DeviceMonitoring& m) {
         // Both range ends are inclusive: 100 and -40 are stored, though each still logs a
         // warning.
         m.CPUPercent = 100;
         m.Temperature = -40;
       },
       "",
       {"High CPU usage detected", "Low temperature detected"},
       "critical"},
      {"hot edge", [](DeviceMonitoring& m) { m.Temperature = 120; }, "", {"High temperature detected"}, "critical"},
      {"cpu over",
       [](DeviceMonitoring& m) { m.CPUPercent = 100.5; },
       "validation failed: [CPU percentage must be between 0 and 100]",
       {},
       ""},
      {"used over total",
       [](DeviceMonitoring& m) {
         // A total of 0 does not switch the comparison off: 1 used exceeds 0 and is refused.
         m.MemoryTotal = 0;
         m.MemoryUsed = 1;
       },
       "validation failed: [memory used cannot exceed memory total]",
       {},
       ""},
      {"two rules",
       [](DeviceMonitoring& m) {
         m.CPUPercent = -1;
         m.Temperature = 121;
       },
       "validation failed: [CPU percentage must be between 0 and 100 temperature must be between -40 and 120 degrees "
       "Celsius]",
       {},
       ""},
      {"negatives",
       [](DeviceMonitoring& m) {
         // Used -2 is not above total -1, so the used-over-total rule stays silent and just the
         // other four messages appear.
         m.MemoryTotal = -1;
         m.MemoryUsed = -2;
         m.Uptime = -1;
         m.MemoryPercent = 101;
       },
       "validation failed: [memory percentage must be between 0 and 100 memory total must be non-negative memory used "
       "must be non-negative uptime must be non-negative]",
       {},
       ""},
      {"NaN passes", [](DeviceMonitoring& m) { m.CPUPercent = std::nan(""); }, "", {}, "ok"},
      {"cpu 90 warns only in rating", [](DeviceMonitoring& m) { m.CPUPercent = 90; }, "", {}, "warning"},
      {"cpu 90.1", [](DeviceMonitoring& m) { m.CPUPercent = 90.1; }, "", {"High CPU usage detected"}, "critical"},
      {"all at the warning edges",
       [](DeviceMonitoring& m) {
         // The rating limits are strict: a figure equal to its limit is still "ok".
         m.CPUPercent = 70;
         m.MemoryPercent = 80;
         m.Temperature = 60;
       },
       "",
       {},
       "ok"},
      {"memory 96", [](DeviceMonitoring& m) { m.MemoryPercent = 96; }, "", {"High memory usage detected"}, "critical"},
      {"zero temperature", [](DeviceMonitoring& m) { m.Temperature = 0; }, "", {}, "ok"},
      {"cold", [](DeviceMonitoring& m) { m.Temperature = -5; }, "", {"Low temperature detected"}, "ok"},
      {"load",
       [](DeviceMonitoring& m) {
         // Load raises a warning but leaves the rating at "ok".
         m.LoadAvg = {10.5, 1, 1};
       },
       "",
       {"High load average detected"},
       "ok"},
  };
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<DeviceMonitoring>(dir);
  for (const auto& c : cases) {
    DeviceMonitoring m = Sample();
    c.change(m);
    LogCapture log;
    auto st = db.Create(m);
    log.Stop();
    EXPECT_EQ(ErrorText(st), c.error) << c.name;
    for (const std::string& w : c.warnings) EXPECT_TRUE(log.Has(w)) << c.name << ": " << w;
    // A case without listed warnings must log no WARN entry, refused ones included; a case with
    // some is checked for the presence of each.
    if (c.warnings.empty()) {
      EXPECT_FALSE(log.Has("\"level\":\"WARN\"")) << c.name;
    }
    const bool stored = db.Count<DeviceMonitoring>(orm::Where("id = ?", {m.ID})).value_or(0) == 1;
    EXPECT_EQ(stored, c.error.empty()) << c.name;
    if (!c.health.empty()) {
      EXPECT_EQ(m.GetHealthStatus(), c.health) << c.name;
    }
  }
}

TEST(DeviceMonitoringTest, DefaultsUpdateAndJson) {
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<DeviceMonitoring>(dir);
  DeviceMonitoring m = Sample();
  ASSERT_TRUE(db.Create(m));
  EXPECT_EQ(m.ID.size(), 36u);
  EXPECT_NE(m.CreatedAt, core::TimePoint{});

  // An update is range-checked too, and refused without writing.
  m.CPUPercent = 150;
  EXPECT_EQ(ErrorText(db.Save(m)), "validation failed: [CPU percentage must be between 0 and 100]");
  EXPECT_EQ(db.Get<DeviceMonitoring>(m.ID)->CPUPercent, 20);
  // The figure must be back in range first, or this save would be refused like the last one.
  m.CPUPercent = 25;
  m.DeviceUUID.clear();  // not checked on update
  EXPECT_TRUE(db.Save(m));

  m.LoadAvg = {0.5, 0.25, 0};
  auto j = nlohmann::json::parse(orm::ToJson(m));
  // Key order is checked on the raw text, because the parsed object sorts its keys.
  EXPECT_EQ(orm::ToJson(m).substr(0, 6), "{\"id\":");
  EXPECT_EQ(j.size(), 10u);
  EXPECT_EQ(j["load_avg"], nlohmann::json::parse("[0.5,0.25,0]"));

  ASSERT_TRUE(db.Delete(m));  // no deletion time: the row goes
  // Unscoped also counts soft-deleted rows, so 0 proves that the row is really gone.
  EXPECT_EQ(*db.Count<DeviceMonitoring>(orm::Query().Unscoped()), 0);
}

}  // namespace
}  // namespace qelvar::models

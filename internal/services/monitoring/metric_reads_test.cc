/*
 * Checks the chart, traffic, interface and dashboard reads of MetricReads against a schema
 * database and a monitor service in default mode, whose key-value store lives in a temporary
 * directory. Tests put rows into SQL with Sample and points into the store with KVPoint, then
 * compare what the readers return. Both the data and the reader take their times from one fixed
 * now_, so window edges, labels and fill points can be compared exactly.
 */
#include "internal/services/monitoring/metric_reads.h"

#include <gtest/gtest.h>

#include "internal/database/metrics_kv_store.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/monitoring/monitor_service.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;

class MetricReadsTest : public ::testing::Test {
 protected:
  MetricReadsTest() {
    MonitorServiceOptions o;
    // Set explicitly, because an empty option would fall back to logger::IsPackaged() and let the
    // build decide the mode.
    o.packaged = false;
    o.log = tests::CaptureLogger(log_.Fd());
    monitor_ = NewMonitorService(db_.db(), data_.path().string(), std::move(o));
    // Whole seconds, so key-value times (Unix seconds) compare exactly.
    now_ = core::TimePoint(std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()));
    reads_ = std::make_unique<MetricReads>(monitor_, [this] { return now_; });
  }

  // Writes one SQL row. ASSERT_TRUE returns from this helper only, so after a failed insert the
  // calling test still runs on.
  void Sample(const std::string& type, double value, core::TimePoint at, const std::string& key = "",
              const std::string& extra = "") {
    models::DeviceMetric m;
    m.DeviceUUID = kDev;
    m.MetricType = type;
    m.Value = value;
    m.Key = key;
    m.Extra = extra;
    m.Timestamp = at;
    ASSERT_TRUE(db_.db().Create(m).has_value());
  }
  void KVPoint(const std::string& type, double value, core::TimePoint at, const std::string& key = "") {
    // The store pointer stays null when the scheduler could not be opened; stopping here avoids a
    // null dereference on the next line.
    ASSERT_NE(monitor_->KVStore(), nullptr);
    ASSERT_TRUE(monitor_->KVStore()->WriteMetrics({{kDev, type, key, value, at}}).has_value());
  }
  // With last_seen at now_, the uptime places the boot at now_ minus `seconds`. The table holds
  // one row per device, so a second call in the same test would fail.
  void Uptime(int64_t seconds) {
    ASSERT_TRUE(db_.db()
                    .Pool()
                    .Exec("INSERT INTO monitoring_statuses (device_uuid, status, uptime, last_seen, created_at, "
                          "updated_at) VALUES (?, 'ok', ?, ?, ?, ?)",
                          {kDev, seconds, now_, now_, now_})
                    .has_value());
  }
  static std::string HHMM(core::TimePoint t) { return core::FormatTime(t, "15:04"); }

  static constexpr const char* kDev = "dev-1";
  repository::testing::SchemaDB db_;
  database::testing::TempDir data_;
  logger::testing::Capture log_;
  // Declared after the database, directory and log capture it uses: members are destroyed in
  // reverse order, so the service closes while those still exist.
  std::shared_ptr<MonitorService> monitor_;
  core::TimePoint now_;
  std::unique_ptr<MetricReads> reads_;
};

TEST(MetricPeriods, EachReaderListsItsOwnPeriods) {
  // The same text can differ by table: "6h" is 6 hours for kV2, but kChart does not list it and
  // gives 24. "99999d" also gives 24, so the number in an unlisted text is not evaluated.
  struct Case {
    PeriodTable table;
    const char* period;
    std::chrono::hours want;
  } cases[] = {
      {PeriodTable::kChart, "3d", 72h},     {PeriodTable::kChart, "6h", 24h},
      {PeriodTable::kChart, "365d", 8760h}, {PeriodTable::kV2, "6h", 6h},
      {PeriodTable::kV2, "3d", 24h},        {PeriodTable::kV2, "2w", 24h},
      {PeriodTable::kV2, "", 24h},          {PeriodTable::kTraffic, "12h", 12h},
      {PeriodTable::kTraffic, "1h", 1h},    {PeriodTable::kTraffic, "99999d", 24h},
  };
  for (const auto& c : cases) EXPECT_EQ(PeriodRange(c.table, c.period), c.want) << c.period;
}

TEST_F(MetricReadsTest, ChartsFromSQLAndFromTheStore) {
  // Lies inside 72 hours but outside 24, so its presence in a result shows which window was read.
  Sample("cpu", 30, now_ - 47h);
  Sample("cpu", 20, now_ - 2h);
  Sample("cpu", 10, now_ - 1h);
  Sample("signal", -60, now_ - 1h);

  // "3d" reads 1 day from the store, which is empty, and 3 days from SQL.
  auto c = reads_->GetChartDataV2(kDev, "cpu", "3d");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->values, (std::vector<double>{30, 20, 10}));  // oldest first
  EXPECT_EQ(c->labels.front(), HHMM(now_ - 47h));
  EXPECT_EQ(c->unit, "%");
  // An unlisted period is one day.
  c = reads_->GetChartDataV2(kDev, "cpu", "2w");
  EXPECT_EQ(c->values, (std::vector<double>{20, 10}));
  EXPECT_EQ(reads_->GetChartDataV2(kDev, "signal", "1d")->unit, "dBm");
  auto none = reads_->GetChartData(kDev, "rssi", "1d");
  // No rows is a successful, empty chart, and its JSON carries empty arrays rather than null.
  EXPECT_TRUE(none->labels.empty());
  EXPECT_EQ(none->unit, "");
  EXPECT_EQ(none->ToJSON(), R"({"labels":[],"values":[],"type":"rssi","unit":""})");

  // With points in the store, the store alone answers, in its order.
  KVPoint("signal", -70, now_ - 30min);
  KVPoint("signal", -65, now_ - 10min);
  c = reads_->GetChartDataV2(kDev, "signal", "1h");
  // The SQL row of -60 sits at the edge of this hour; its absence shows that the two sources are
  // not mixed.
  EXPECT_EQ(c->values, (std::vector<double>{-70, -65}));
  EXPECT_EQ(c->labels, (std::vector<std::string>{HHMM(now_ - 30min), HHMM(now_ - 10min)}));
  EXPECT_EQ(c->unit, "%");

  // Custom ranges: inclusive, and a reversed range selects nothing.
  auto rows = reads_->GetDeviceMetricsWithInterface(kDev, "cpu", "", now_ - 2h, now_ - 1h, 0);
  // Both bounds fall exactly on samples, so two rows come back only if each end is included.
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().Value, 10);  // newest first
  EXPECT_TRUE(reads_->GetDeviceMetricsWithInterface(kDev, "cpu", "", now_, now_ - 48h, 0)->empty());
  EXPECT_EQ(reads_->GetDeviceMetricsWithInterface(kDev, "cpu", "", now_ - 48h, now_, 1)->size(), 1u);
}

TEST_F(MetricReadsTest, TrafficChartWithoutSamplesIsTenZeroPoints) {
  auto t = reads_->GetTrafficChartDataV2(kDev, "eth0", "3d");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->labels.size(), 10u);
  // Ten points over 72 hours are 432 minutes apart. The label keeps the hour and a fixed ":00", so
  // a point at 07:12 reads 07:00.
  EXPECT_EQ(t->labels[1], core::FormatTime(now_ - 72h + std::chrono::minutes(72 * 60) / 10, "01-02 15") + ":00");
  EXPECT_EQ(t->rx_values, std::vector<double>(10, 0));
  EXPECT_EQ(t->interface, "eth0");
  EXPECT_EQ(reads_->GetDeviceInterfaces(kDev)->size(), 0u);
}

TEST_F(MetricReadsTest, TrafficChartFillTrimAndTail) {
  const auto start = now_ - 24h;
  // No boot time: the zero fill in front is trimmed away; a last sample 10
  // minutes old gets a point at now.
  Sample("traffic_rx", 500, start + 3h, "eth0");
  Sample("traffic_tx", 40, start + 3h, "eth0");
  Sample("traffic_rx", 900, now_ - 10min, "eth0");
  // Would appear between 500 and 900 if the interface filter let it through.
  Sample("traffic_rx", 1, now_ - 20min, "wan");
  auto t = reads_->GetTrafficChartData(kDev, "eth0", "1d");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rx_values, (std::vector<double>{500, 900, 900}));
  // Samples of one time form one point, and a direction without a sample counts as 0. The added
  // point at now repeats the last one, here 900 and 0.
  EXPECT_EQ(t->tx_values, (std::vector<double>{40, 0, 0}));
  EXPECT_EQ(t->labels.back(), HHMM(now_));
  EXPECT_EQ(*reads_->GetDeviceInterfaces(kDev), (std::vector<std::string>{"eth0", "wan"}));
}

// What the intake stores: default mode one "traffic" row per interface and
// report (received bytes as the value, the counters in the extra), packaged
// mode the store's per-direction series.
TEST_F(MetricReadsTest, InterfacesAndTrafficFromWhatTheIntakeStores) {
  Sample("traffic", 500, now_ - 20min, "eth0", R"({"rx_bytes":500,"tx_bytes":40})");
  Sample("traffic", 900, now_ - 10min, "eth0", R"({"rx_bytes":900,"tx_bytes":70})");
  Sample("traffic", 3, now_ - 10min, "lo", R"({"rx_bytes":3,"tx_bytes":3})");
  KVPoint("traffic_rx", 5, now_ - 200s, "phy0-ap0");
  KVPoint("traffic_rx", 6, now_ - 100s, "phy0-ap0");
  KVPoint("traffic_tx", 5, now_ - 100s, "wan");
  // Names from SQL and the store are merged, sorted and listed once, though phy0-ap0 has two
  // points.
  EXPECT_EQ(*reads_->GetDeviceInterfaces(kDev), (std::vector<std::string>{"eth0", "lo", "phy0-ap0", "wan"}));
  auto t = reads_->GetTrafficChartData(kDev, "eth0", "1d");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rx_values, (std::vector<double>{500, 900, 900}));
  // Sent bytes come from tx_bytes in the extra, since the row's value holds only the received
  // bytes.
  EXPECT_EQ(t->tx_values, (std::vector<double>{40, 70, 70}));
}

TEST_F(MetricReadsTest, TrafficChartKeepsTheFillAfterABoot) {
  const auto boot = now_ - 22h;
  Uptime(22 * 3600);
  Sample("traffic_rx", 0, boot - 1h, "eth0");  // before the boot: out of range
  Sample("traffic_rx", 7, boot + 2h, "eth0");
  Sample("traffic_rx", 9, now_ - 1min, "eth0");
  auto t = reads_->GetTrafficChartData(kDev, "eth0", "1d");
  ASSERT_TRUE(t.has_value());
  // The fill runs from the boot in 30-minute steps up to the first sample at 2 hours: 0, 30, 60
  // and 90 minutes give four zeros. The last sample is one minute old, so no point is added at
  // now.
  EXPECT_EQ(t->rx_values, (std::vector<double>{0, 0, 0, 0, 7, 9}));
  EXPECT_EQ(t->labels[1], HHMM(boot + 30min));
}

TEST_F(MetricReadsTest, TrafficChartThinsToEveryStepAndTheLast) {
  // Sample i has value i + 1 and lies 120 - i minutes back, so the one exactly an hour old is i =
  // 60, with value 61.
  for (int i = 0; i < 120; ++i) Sample("traffic_rx", i + 1, now_ - 120min + i * 1min, "eth0");
  auto t = reads_->GetTrafficChartData(kDev, "eth0", "1h");
  ASSERT_TRUE(t.has_value());
  // The 1 h range holds 60 samples, the first at its start: up to 99 stay.
  ASSERT_EQ(t->rx_values.size(), 60u);
  EXPECT_EQ(t->rx_values.front(), 61);
  EXPECT_EQ(t->rx_values.back(), 120);

  auto all = reads_->GetTrafficChartData(kDev, "eth0", "6h");
  // Of 120 samples every second one stays: indexes 0 to 118 make 60 points ending in value 119.
  // Index 119 falls between steps and is added as the last, giving 61.
  ASSERT_EQ(all->rx_values.size(), 61u);
  EXPECT_EQ(all->rx_values[59], 119);
  EXPECT_EQ(all->rx_values[60], 120);
}

TEST_F(MetricReadsTest, TrafficChartFromTheStoreMergesBySecond) {
  KVPoint("traffic_rx", 100, now_ - 200s, "eth0");
  KVPoint("traffic_rx", 200, now_ - 100s, "eth0");
  KVPoint("traffic_tx", 20, now_ - 100s, "eth0");
  auto t = reads_->GetTrafficChartDataV2(kDev, "eth0", "1h");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rx_values, (std::vector<double>{100, 200}));
  // The two series share one label list: the second with only a received point gets 0 for sent,
  // and the second with both becomes a single point.
  EXPECT_EQ(t->tx_values, (std::vector<double>{0, 20}));
}

TEST_F(MetricReadsTest, DashboardClientFigures) {
  auto exec = [&](const std::string& q) { ASSERT_TRUE(db_.db().Pool().Exec(q).has_value()) << q; };
  models::Device dev;
  dev.Name = "ap";
  dev.MACAddress = "02:00:00:00:03:01";
  dev.Key = std::string(64, 'd');
  // Must come before the sessions, which refer to dev.UUID.
  ASSERT_TRUE(repository::NewDeviceRepository(db_.db())->Create(dev).has_value());
  exec("INSERT INTO wifi_clients (mac_address) VALUES ('aa'), ('bb')");
  for (const char* mac : {"aa", "aa", "bb"}) {
    exec(fmt::format("INSERT INTO wifi_sessions (wifi_client_mac, device_uuid) VALUES ('{}', '{}')", mac, dev.UUID));
  }
  // A stop time closes the session of "bb", leaving the two of "aa" open.
  exec("UPDATE wifi_sessions SET stop_time = '2026-01-01 01:00:00' WHERE wifi_client_mac = 'bb'");
  auto d = reads_->GetDashboardStats();
  ASSERT_TRUE(d.has_value()) << d.error().What();
  // Counts open sessions, not clients: both belong to "aa".
  EXPECT_EQ(d->Clients.Active, 2);
  EXPECT_EQ(d->Clients.Total, 2);  // two distinct MACs, never fewer than the active sessions
  EXPECT_EQ(d->Clients.Inactive, 0);
  EXPECT_EQ(d->Alerts.Total, 0);
  EXPECT_EQ(d->Traffic.Download, 0);
}

}  // namespace
}  // namespace qelvar::services

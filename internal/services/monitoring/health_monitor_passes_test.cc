#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/alert_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/alerts/alerts.h"
#include "internal/services/monitoring/alert_hook.h"
#include "internal/services/monitoring/health_monitor_service.h"
#include "internal/services/monitoring/monitor_service.h"
#include "internal/services/monitoring/monitoring_service.h"
#include "internal/services/settings/settings.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RecordingAlerts : public AlertHook {
 public:
  core::Status CheckAndCreateAlertsWithStatus(std::string_view uuid, const models::MonitoringStatus& s) override {
    calls.push_back("status:" + std::string(uuid) + ":" + std::to_string(static_cast<int>(s.CPUUsage)));
    return core::Ok();
  }
  core::Status CheckAndCreateAlerts(std::string_view uuid) override {
    calls.push_back("plain:" + std::string(uuid));
    return core::Fail("no alert store");  // a failing check is logged, never fatal
  }
  std::vector<std::string> calls;
};

// A health monitor over a fresh schema, with a clock the test moves.
class HealthPassTest : public ::testing::Test {
 public:
  explicit HealthPassTest(bool packaged = false) : db_(packaged), packaged_(packaged) {
    monitor_ = NewMonitorService(db_.db(), data_.path().string(), MonitorOptions(packaged));
    now_ = core::Now();
  }

  MonitorServiceOptions MonitorOptions(bool packaged) {
    MonitorServiceOptions o;
    o.packaged = packaged;
    o.log = tests::CaptureLogger(log_.Fd());
    return o;
  }
  void Build(std::shared_ptr<ConfigManager> config = nullptr) {
    HealthMonitorOptions o{
        .retry_wait_1 = 1ms, .retry_wait_2 = 1ms, .clock = [this] { return now_; }, .packaged = packaged_};
    health_ = std::make_unique<HealthMonitorService>(db_.db(), monitor_, std::move(config),
                                                     tests::CaptureLogger(log_.Fd()), o);
  }
  // Leaves the 10 s grace period that follows construction.
  void PastGrace() { now_ += 11s; }

  std::string NewDevice(std::string health, core::TimePoint created, bool deactivated = false) {
    models::Device d;
    d.Name = "ap";
    d.MACAddress = fmt::format("02:00:00:00:02:{:02x}", ++n_);
    d.Key = std::string(64, 'c');
    auto repo = repository::NewDeviceRepository(db_.db(), {.packaged = packaged_});
    EXPECT_TRUE(repo->Create(d).has_value());
    Exec("UPDATE devices SET health_status = ?, created = ?, is_deactivated = ? WHERE uuid = ?",
         {health, created, deactivated, d.UUID});
    return d.UUID;
  }
  void SeedStatus(const std::string& uuid, core::TimePoint last_seen, double cpu = 10, double mem = 10,
                  double disk = 10) {
    models::MonitoringStatus s;
    s.DeviceUUID = uuid;
    s.Status = "ok";
    s.LastSeen = last_seen;
    s.CPUUsage = cpu;
    s.MemoryUsage = mem;
    s.DiskUsage = disk;
    s.LoadAverage = "[0,0,0]";
    s.PingStatus = "unknown";
    Exec("DELETE FROM monitoring_statuses WHERE device_uuid = ?", {uuid});
    ASSERT_TRUE(db_.db().Create(s).has_value());
  }
  void SeedConfig(const std::string& uuid, core::TimePoint updated) {
    Exec(
        "INSERT INTO configs (id, device_uuid, status, config, context, backend, checksum, error_message, "
        "created_at, updated_at) VALUES (?, ?, 'applied', '{}', '{}', 'openwrt', '', '', ?, ?)",
        {uuid + "-cfg", uuid, updated, updated});
  }
  void Exec(const std::string& q, sql::Args args) {
    auto r = db_.db().Pool().Exec(q, args);
    ASSERT_TRUE(r.has_value()) << q << ": " << r.error().What();
  }
  std::string Health(const std::string& uuid) {
    return db_.Scalar("SELECT health_status FROM devices WHERE uuid = ?", {uuid});
  }
  int64_t Records(const std::string& uuid) {
    return db_.Count("SELECT COUNT(*) FROM device_status_records WHERE device_uuid = ?", {uuid});
  }

  repository::testing::SchemaDB db_;
  bool packaged_;
  database::testing::TempDir data_;
  logger::testing::Capture log_;
  std::shared_ptr<MonitorService> monitor_;
  std::unique_ptr<HealthMonitorService> health_;
  core::TimePoint now_;
  int n_ = 0;
};

TEST(HealthRating, StrictThresholdsAndFirstMatchingRule) {
  HealthMonitorService h(orm::DB(), nullptr, nullptr, logger::Logger());
  auto load = [](double cpu, double mem, double disk) {
    models::MonitoringStatus s;
    s.CPUUsage = cpu;
    s.MemoryUsage = mem;
    s.DiskUsage = disk;
    return s;
  };
  const double nan = std::nan("");
  struct Case {
    std::chrono::nanoseconds since;
    std::optional<models::MonitoringStatus> load;
    std::string want;
  } cases[] = {
      {180s, std::nullopt, "ok"},           {180s + 1ns, std::nullopt, "problem"},
      {300s, std::nullopt, "problem"},      {300s + 1ns, load(0, 0, 0), "critical"},
      {0s, load(80, 0, 0), "ok"},           {0s, load(80.5, 0, 0), "problem"},
      {0s, load(90, 99, 99), "problem"},  // CPU "problem" hides the critical memory
      {0s, load(90.1, 0, 0), "critical"},   {0s, load(10, 92, 0), "ok"},
      {0s, load(10, 92.1, 0), "problem"},   {0s, load(10, 97.1, 0), "critical"},
      {0s, load(10, 10, 85), "ok"},         {0s, load(10, 10, 85.1), "problem"},
      {0s, load(10, 10, 95.1), "critical"}, {0s, load(nan, nan, nan), "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Rate(c.since, 180s, 300s, c.load ? &*c.load : nullptr), c.want)
        << c.since.count() << "ns cpu=" << (c.load ? c.load->CPUUsage : -1);
  }
}

// One periodic pass per case, each on its own device: sign of life, source,
// grace period and load figures.
TEST_F(HealthPassTest, PeriodicPassRatesFromTheNewestSignOfLife) {
  const core::TimePoint t0 = now_;
  Build();
  struct Case {
    const char* name;
    bool grace;
    std::string stored;
    std::optional<std::chrono::seconds> status_age, config_age;
    double cpu;
    std::chrono::seconds created_age;
    std::string want;
  } cases[] = {
      {"fresh status", false, "unknown", 10s, std::nullopt, 10, 1000s, "ok"},
      {"status 181 s: held first", false, "ok", 181s, std::nullopt, 10, 1000s, "ok"},
      {"status 181 s from problem", false, "critical", 181s, std::nullopt, 10, 1000s, "problem"},
      {"ok to critical at once", false, "ok", 301s, std::nullopt, 10, 1000s, "critical"},
      {"config report 200 s", false, "ok", std::nullopt, 200s, 10, 1000s, "ok"},
      {"config report 361 s", false, "critical", std::nullopt, 361s, 10, 1000s, "problem"},
      {"config report 601 s", false, "ok", std::nullopt, 601s, 10, 1000s, "critical"},
      {"equal times: the config row wins", false, "critical", 400s, 400s, 10, 1000s, "problem"},
      {"newer status wins", false, "problem", 20s, 700s, 10, 1000s, "ok"},
      {"config row hides load figures", false, "ok", 30s, 30s, 99, 1000s, "ok"},
      {"high CPU", false, "ok", 10s, std::nullopt, 95, 1000s, "critical"},
      {"grace: 400 s is problem", true, "critical", 400s, std::nullopt, 10, 1000s, "problem"},
      {"grace: 601 s is critical", true, "ok", 601s, std::nullopt, 10, 1000s, "critical"},
      {"never seen, created 100 s ago", false, "ok", std::nullopt, std::nullopt, 10, 100s, "ok"},
      {"never seen, created 200 s ago", false, "ok", std::nullopt, std::nullopt, 10, 200s, "unknown"},
  };
  for (bool grace : {true, false}) {
    now_ = grace ? t0 : t0 + 11s;
    std::vector<std::pair<const Case*, std::string>> devices;
    for (const auto& c : cases) {
      if (c.grace != grace) continue;
      const std::string uuid = NewDevice(c.stored, now_ - c.created_age);
      if (c.status_age) SeedStatus(uuid, now_ - *c.status_age, c.cpu);
      if (c.config_age) SeedConfig(uuid, now_ - *c.config_age);
      devices.emplace_back(&c, uuid);
    }
    health_->checkDeviceHealth();
    for (const auto& [c, uuid] : devices) {
      EXPECT_EQ(Health(uuid), c->want) << c->name;
      EXPECT_EQ(Records(uuid), c->want == c->stored ? 0 : 1) << c->name;
    }
  }
}

TEST_F(HealthPassTest, ProblemOfAHealthyDeviceIsConfirmedAfter30s) {
  Build();
  PastGrace();
  const std::string uuid = NewDevice("ok", now_ - 1h);
  SeedStatus(uuid, now_ - 200s);
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "ok");
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "首次檢測設備問題，等待確認").size(), 1u);
  now_ += 29s;
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "ok");
  now_ += 1s;
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "problem");
  EXPECT_EQ(Records(uuid), 1);
  auto confirmed = tests::EntriesWith(log_.Text(), "設備問題狀態已確認");
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_DOUBLE_EQ(confirmed[0]["context"]["confirmation_time_seconds"].get<double>(), 30.0);

  // Recovery clears the entry: the next problem waits again.
  SeedStatus(uuid, now_);
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "ok");
  now_ += 200s;
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "ok");

  // An entry that outlived a recovery while the stored word stayed "ok"
  // confirms a much later problem at once.
  const std::string other = NewDevice("ok", now_ - 1h);
  SeedStatus(other, now_ - 200s);
  health_->checkDeviceHealth();  // pending
  SeedStatus(other, now_);
  health_->checkDeviceHealth();  // "ok" again, stored "ok": the entry stays
  now_ += 24h;
  SeedStatus(other, now_ - 200s);
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(other), "problem");
}

TEST_F(HealthPassTest, StartupPassAndAlertChecks) {
  auto alerts = std::make_shared<RecordingAlerts>();
  Build();
  health_->SetAlertService(alerts);
  PastGrace();
  const std::string off = NewDevice("ok", now_ - 1h, /*deactivated=*/true);
  SeedStatus(off, now_ - 400s);
  const std::string silent = NewDevice("ok", now_ - 1h);
  const std::string busy = NewDevice("ok", now_ - 1h);
  SeedStatus(busy, now_ - 5s, 50);
  // Neither pass sees a soft-deleted device.
  const std::string gone = NewDevice("ok", now_ - 1h);
  SeedStatus(gone, now_ - 400s);
  Exec("UPDATE devices SET deleted_at = ? WHERE uuid = ?", {now_ - 1s, gone});

  health_->UpdateAllDeviceHealthStatus();
  EXPECT_EQ(Health(gone), "ok");
  EXPECT_EQ(Health(off), "critical");  // the start-up pass rates deactivated devices too
  EXPECT_EQ(Health(silent), "unknown");
  EXPECT_EQ(Health(busy), "ok");
  EXPECT_EQ(alerts->calls, (std::vector<std::string>{"plain:" + off, "plain:" + silent}));
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "檢查設備告警失敗").size(), 2u);
  auto done = tests::EntriesWith(log_.Text(), "設備健康狀態初始化完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["context"]["updated_count"], 2);
  EXPECT_EQ(done[0]["context"]["no_monitoring_data"], 1);

  // The status record holds the new word and an RFC 3339 time.
  json rec = json::parse(db_.Scalar("SELECT status FROM device_status_records WHERE device_uuid = ?", {off}));
  EXPECT_EQ(rec["health_status"], "critical");
  EXPECT_TRUE(core::ParseTime(core::kRFC3339Nano, rec["timestamp"].get<std::string>()).has_value());

  // The periodic pass leaves the deactivated device alone and asks the hook
  // about a device whose word stays, when its status carries load figures.
  alerts->calls.clear();
  SeedStatus(off, now_);
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(off), "critical");
  EXPECT_EQ(Health(gone), "ok");
  EXPECT_EQ(alerts->calls, (std::vector<std::string>{"status:" + busy + ":50"}));
}

TEST_F(HealthPassTest, CPUThresholdFollowsTheSettings) {
  auto config = NewConfigManager();
  config->Load({{"monitoring.alert_threshold_cpu", "not a number"}, {"monitoring.alert_threshold_memory", "70"}});
  Build(config);
  EXPECT_EQ(health_->CPUThreshold(), 80);
  EXPECT_EQ(health_->MemoryThreshold(), 70);
  PastGrace();
  const std::string uuid = NewDevice("ok", now_ - 1h);
  SeedStatus(uuid, now_, 55);
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "ok");
  config->Load({{"monitoring.alert_threshold_cpu", "50"}});
  health_->OnConfigChanged("monitoring.alert_threshold_cpu", "not a number", "50");
  health_->OnConfigChanged("monitoring.health_check_interval", "30", "5");
  EXPECT_EQ(health_->CPUThreshold(), 50);
  health_->checkDeviceHealth();  // held first, as a new problem of a healthy device
  now_ += 30s;
  SeedStatus(uuid, now_, 55);
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(uuid), "problem");
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "健康檢查時間配置已固定為OpenWISP最佳實踐，忽略配置變更").size(), 1u);
}

TEST_F(HealthPassTest, StartAndStopMonitoring) {
  Build();
  PastGrace();
  const std::string uuid = NewDevice("ok", now_ - 1h);
  SeedStatus(uuid, now_ - 400s);
  health_->StartMonitoring();  // both passes ran before it returned
  EXPECT_EQ(Health(uuid), "critical");
  health_->StopMonitoring();
  health_->StopMonitoring();
  EXPECT_EQ(tests::EntriesWith(log_.Text(), "停止設備健康監控服務").size(), 1u);
}

TEST_F(HealthPassTest, ProcessMonitoringDataKeepsZeroFiguresAndRatesTheLoad) {
  auto alerts = std::make_shared<RecordingAlerts>();
  Build();
  health_->SetAlertService(alerts);
  const std::string uuid = NewDevice("ok", now_ - 1h);
  ReportMonitoring f{.CPUUsage = 20, .MemoryUsage = 30, .WifiClients = 6};
  ASSERT_TRUE(health_->ProcessMonitoringData(uuid, &f).has_value());
  f = {.CPUUsage = 85};
  ASSERT_TRUE(health_->ProcessMonitoringData(uuid, &f).has_value());
  EXPECT_EQ(
      db_.Scalar("SELECT wifi_clients || '|' || memory_usage FROM monitoring_statuses WHERE device_uuid = ?", {uuid}),
      "6|30.0");
  EXPECT_EQ(Health(uuid), "problem");
  // Each call writes a status record and asks the alert service twice.
  EXPECT_EQ(Records(uuid), 2);
  EXPECT_EQ(alerts->calls.size(), 4u);
  EXPECT_TRUE(health_->ProcessMonitoringData(uuid, nullptr).has_value());
}

class PackagedHealthPassTest : public HealthPassTest {
 protected:
  PackagedHealthPassTest() : HealthPassTest(true) {}
};

// Packaged status rows hold wall-clock text at UTC+08:00; text that does not
// parse reads as a zero time.
TEST_F(PackagedHealthPassTest, StartupPassReadsWallClockText) {
  Build();
  PastGrace();
  const std::string fresh = NewDevice("unknown", now_ - 1h);
  const std::string garbled = NewDevice("ok", now_ - 1h);
  for (const auto& [uuid, seen] :
       {std::pair{fresh, database::FormatWallClockText(now_ - 5s)}, std::pair{garbled, std::string("yesterday")}}) {
    Exec(
        "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
        "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
        "signal_strength, last_ping_check, created_at, updated_at) VALUES (?, 'ok', ?, 0, 1, 1, 1, '[0,0,0]', "
        "'unknown', 0, 0, 0, 0, 0, ?, ?, ?)",
        {uuid, seen, seen, seen, seen});
  }
  // The packaged intake writes the status record only: the start-up pass
  // reads it as the periodic pass does.
  const std::string reported = NewDevice("ok", now_ - 1h);
  ASSERT_NE(monitor_->KVStore(), nullptr);
  ASSERT_TRUE(monitor_->KVStore()->WriteMonitoringStatus(
      reported, json{{"status", "ok"}, {"last_seen", database::FormatStatusTime(now_ - 5s)}, {"cpu_usage", 5.0}}));
  health_->UpdateAllDeviceHealthStatus();
  EXPECT_EQ(Health(fresh), "ok");
  EXPECT_EQ(Health(garbled), "critical");
  EXPECT_EQ(Health(reported), "ok");
  EXPECT_EQ(Records(reported), 0);
}

// A report that follows a configuration write within the same second is the
// newer sign of life: its load rates the device.
void ReportInTheSecondOfAConfigurationWriteRatesTheLoad(HealthPassTest& t) {
  t.Build();
  t.PastGrace();
  struct AP {
    double cpu, mem;
    std::string want;
    std::string uuid = {};
  } aps[] = {{95, 10, "critical"}, {10, 99, "critical"}, {85, 10, "problem"}, {10, 10, "ok"}};
  ASSERT_NE(t.monitor_->KVStore(), nullptr);
  for (AP& ap : aps) {
    ap.uuid = t.NewDevice("unknown", t.now_ - 1h);
    ASSERT_TRUE(t.monitor_->KVStore()->WriteMonitoringStatus(
        ap.uuid, json{{"status", "ok"}, {"cpu_usage", ap.cpu}, {"memory_usage", ap.mem}, {"disk_usage", 10.0}}));
    t.SeedConfig(ap.uuid, core::Now());
    ASSERT_TRUE(t.health_->UpdateDeviceLastSeenTx(nullptr, ap.uuid).has_value());
  }
  t.health_->checkDeviceHealth();
  for (const AP& ap : aps) EXPECT_EQ(t.Health(ap.uuid), ap.want) << "CPU " << ap.cpu << ", memory " << ap.mem;
}
TEST_F(HealthPassTest, ReportInTheSecondOfAConfigurationWriteRatesTheLoad) {
  ReportInTheSecondOfAConfigurationWriteRatesTheLoad(*this);
}
TEST_F(PackagedHealthPassTest, ReportInTheSecondOfAConfigurationWriteRatesTheLoad) {
  ReportInTheSecondOfAConfigurationWriteRatesTheLoad(*this);
}

// The figures a pass rates by follow every write of a status record, its
// removal, and a record that was written before the monitor service started.
TEST_F(HealthPassTest, RatedFiguresFollowTheStatusRecords) {
  Build();
  PastGrace();
  ASSERT_NE(monitor_->KVStore(), nullptr);
  const std::string before = NewDevice("unknown", now_ - 1h);
  const std::string later = NewDevice("unknown", now_ - 1h);
  const std::string cleared = NewDevice("unknown", now_ - 1h);
  auto record = [&](double cpu) {
    return json{{"status", "ok"}, {"cpu_usage", cpu}, {"last_seen", database::FormatStatusLastSeen(now_ - 5s)}};
  };
  ASSERT_TRUE(monitor_->KVStore()->WriteMonitoringStatus(before, record(95)));
  ASSERT_TRUE(monitor_->KVStore()->WriteMonitoringStatus(cleared, record(95)));
  // A second monitor service over the same store directory sees only what
  // the store holds: the records written before it started.
  monitor_->Close();
  monitor_ = NewMonitorService(db_.db(), data_.path().string(), MonitorOptions(false));
  ASSERT_NE(monitor_->KVStore(), nullptr);
  Build();
  PastGrace();
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(before), "critical");
  EXPECT_EQ(Health(cleared), "critical");
  EXPECT_EQ(Health(later), "unknown");
  // Written after the first pass: the record as text (the packaged intake's
  // write), a figure changed, and a device's data removed.
  ASSERT_TRUE(monitor_->KVStore()->WriteMonitoringStatusText(later, record(5).dump()));
  ASSERT_TRUE(monitor_->KVStore()->WriteMonitoringStatus(before, record(5)));
  ASSERT_TRUE(monitor_->KVStore()->ClearDeviceData(cleared));
  health_->checkDeviceHealth();
  EXPECT_EQ(Health(before), "ok");
  EXPECT_EQ(Health(later), "ok");
  EXPECT_EQ(Health(cleared), "unknown");
}

// Passes read and write in chunks of devices: across chunk boundaries every
// device is still rated from its own rows, and every change is stored.
void RatesEveryDeviceAcrossChunks(HealthPassTest& t, bool packaged) {
  t.Build();
  t.PastGrace();
  const core::TimePoint now = t.now_;
  constexpr int kDevices = 1203;
  std::vector<std::string> uuids;
  for (int i = 0; i < kDevices; ++i) uuids.push_back(t.NewDevice("ok", now - 1h));
  auto seen = [&](std::chrono::seconds age) -> sql::Value {
    return packaged ? sql::Value(database::FormatWallClockText(now - age)) : sql::Value(now - age);
  };
  // Device i: a fresh status (ok), a stale one (critical), or none, by i % 3;
  // every 5th also has a configuration row 100 s old.
  for (int i = 0; i < kDevices; ++i) {
    if (i % 3 != 2) {
      t.Exec(
          "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
          "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
          "signal_strength, last_ping_check, created_at, updated_at) VALUES (?, 'ok', ?, 0, 1, 1, 1, '[0,0,0]', "
          "'unknown', 0, 0, 0, 0, 0, ?, ?, ?)",
          {uuids[i], seen(i % 3 == 0 ? 5s : 1000s), seen(5s), seen(5s), seen(5s)});
    }
    if (i % 5 == 0) t.SeedConfig(uuids[i], now - 100s);
  }
  // Both passes: a configuration row newer than a stale status rates the
  // device by the report's thresholds (360 s / 600 s), and one without
  // status "ok"; the periodic pass then finds nothing to change.
  auto want = [](int i) {
    if (i % 5 == 0 && i % 3 != 0) return "ok";
    return i % 3 == 0 ? "ok" : i % 3 == 1 ? "critical" : "unknown";
  };
  t.health_->UpdateAllDeviceHealthStatus();
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_EQ(t.Health(uuids[i]), want(i)) << "start-up pass, device " << i;
    ASSERT_EQ(t.Records(uuids[i]), std::string(want(i)) == "ok" ? 0 : 1) << "start-up pass, device " << i;
  }
  t.health_->checkDeviceHealth();
  for (int i = 0; i < kDevices; ++i) {
    ASSERT_EQ(t.Health(uuids[i]), want(i)) << "periodic pass, device " << i;
    ASSERT_EQ(t.Records(uuids[i]), std::string(want(i)) == "ok" ? 0 : 1) << "periodic pass, device " << i;
  }
}

TEST_F(HealthPassTest, RatesEveryDeviceAcrossChunks) { RatesEveryDeviceAcrossChunks(*this, false); }
TEST_F(PackagedHealthPassTest, RatesEveryDeviceAcrossChunks) { RatesEveryDeviceAcrossChunks(*this, true); }

// Hands the alert service's one-device calls on, so a pass checks each device
// by itself (no chunk), as a hook without the chunk calls does.
class PerDeviceAlerts : public AlertHook {
 public:
  explicit PerDeviceAlerts(std::shared_ptr<AlertService> inner) : inner_(std::move(inner)) {}
  core::Status CheckAndCreateAlertsWithStatus(std::string_view uuid, const models::MonitoringStatus& s) override {
    return inner_->CheckAndCreateAlertsWithStatus(uuid, s);
  }
  core::Status CheckAndCreateAlerts(std::string_view uuid) override { return inner_->CheckAndCreateAlerts(uuid); }

 private:
  std::shared_ptr<AlertService> inner_;
};

// One fleet with a real alert service; `chunked` picks the path of the checks.
class AlertFleet : public HealthPassTest {
 public:
  void TestBody() override {}

  // Runs the start-up pass and two periodic passes 40 s apart over a fleet
  // that crosses a chunk boundary; gives what they left, with device names
  // in place of UUIDs and without times.
  std::string Run(bool chunked) {
    Build();
    PastGrace();
    auto log = tests::CaptureLogger(log_.Fd());
    auto devices = repository::NewDeviceRepository(db_.db(), {.packaged = false});
    auto notices = NewNotificationService(db_.db(), nullptr, log,
                                          {.packaged = false, .cache = {.now = nullptr, .start_sweep = false}});
    auto alerts = NewAlertService(
        repository::NewAlertRepository(db_.db(), log, {.packaged = false}), devices, NewMonitoringService(devices),
        notices, log,
        {.now = [this] { return now_; }, .cache = {.now = nullptr, .start_sweep = false}, .packaged = false});
    health_->SetAlertService(chunked ? std::shared_ptr<AlertHook>(alerts) : std::make_shared<PerDeviceAlerts>(alerts));
    alerts->SetHealthMonitorService(health_.get(), {.in_grace = [this] { return health_->IsInStartupGracePeriod(); }});

    std::map<std::string, std::string> names;  // uuid -> name
    for (int i = 0; i < 540; ++i) {
      // By i % 9: raises (CPU, memory, signal, health), clears of a stored
      // alert (recovered health, CPU back to normal), and devices that stay.
      const int kind = i % 9;
      const char* stored = kind == 1 ? "problem" : kind == 6 ? "critical" : "ok";
      const std::string uuid = NewDevice(stored, now_ - 1h);
      names[uuid] = fmt::format("ap-{:03d}", i);
      Exec("UPDATE devices SET name = ? WHERE uuid = ?", {names[uuid], uuid});
      const double cpu = kind == 0 ? 95 : 10, mem = kind == 2 ? 95 : 10;
      if (kind == 4 || kind == 6)
        SeedStatus(uuid, now_ - 400s);
      else if (kind != 5)
        SeedStatus(uuid, now_ - 5s, cpu, mem);
      if (kind == 8) Exec("UPDATE monitoring_statuses SET signal_strength = -80 WHERE device_uuid = ?", {uuid});
      if (kind == 1 || kind == 3) {
        Exec(
            "INSERT INTO alerts (device_uuid, type, condition, status, message, details, value, threshold, "
            "acknowledged_by, created_at, updated_at) VALUES (?, 'alert', ?, 'active', 'seeded', '', 1, 1, '', ?, ?)",
            {uuid, kind == 1 ? "health_problem" : "cpu_high", now_ - 1h, now_ - 1h});
      }
    }
    health_->UpdateAllDeviceHealthStatus();
    health_->checkDeviceHealth();
    now_ += 40s;
    health_->checkDeviceHealth();

    std::string out;
    auto dump = [&](const std::string& q) {
      auto rows = db_.db().Pool().Query(q);
      EXPECT_TRUE(rows) << q;
      if (!rows) return;
      for (const sql::Row& r : *rows) {
        for (size_t c = 0; c < r.size(); ++c) out += (r.IsNull(c) ? std::string("NULL") : r.Text(c)) + "|";
        out += "\n";
      }
    };
    dump(
        "SELECT id, device_uuid, type, condition, status, message, details, value, threshold, clear_type "
        "FROM alerts ORDER BY id");
    dump("SELECT alert_id, action, performed_by, previous_status, new_status FROM alert_histories ORDER BY id");
    dump("SELECT device_uuid, type, severity, title, message, metadata FROM notifications ORDER BY rowid");
    for (nlohmann::json& e : tests::ParseEntries(log_.Text())) {
      e.erase("timestamp");
      if (e.contains("context")) {
        // Each fleet has its own clock: the two runs may fall in different seconds.
        for (const char* k : {"timestamp", "created_at", "last_seen_utc", "now_utc", "duration_ms", "notification_id",
                              "id", "data_dir", "path"}) {
          e["context"].erase(k);
        }
      }
      out += e.dump() + "\n";
    }
    for (const auto& [uuid, name] : names) {
      for (size_t at = out.find(uuid); at != std::string::npos; at = out.find(uuid, at))
        out.replace(at, uuid.size(), name);
    }
    return out;
  }
};

TEST(HealthPassAlerts, ChunkedChecksLeaveWhatPerDeviceChecksLeave) {
  AlertFleet per_device, chunked;
  const std::string want = per_device.Run(false);
  const std::string got = chunked.Run(true);
  // The fleet raised, refreshed and cleared something.
  for (const char* part : {"cpu_high|active", "memory_high|active", "signal_strength_low|active",
                           "health_critical|active", "health_problem|cleared", "cpu_high|cleared", "cleared_auto"}) {
    EXPECT_NE(want.find(part), std::string::npos) << part;
  }
  // The first line that differs, not both texts whole.
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la)), more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    ASSERT_EQ(more_b ? lb : "<end>", more_a ? la : "<end>") << "line " << line;
  }
}

}  // namespace
}  // namespace qelvar::services

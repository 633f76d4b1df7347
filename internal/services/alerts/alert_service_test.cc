/*
 * Runs the alert service against a database fixture and a controllable clock, and reads the
 * results back as rows from the alert and notification tables. A test picks or creates a device,
 * changes a few figures of a harmless status, runs a check and then compares the stored alerts and
 * the newest notice. Time moves only when a test changes now_, which the service and its list
 * cache both read through callbacks. Helpers act on the current device_, so a test that reassigns
 * it switches checks and queries to the new device together.
 */
#include "internal/services/alerts/alert_service.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/alerts/notification_service.h"
#include "internal/services/monitoring/monitoring.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using repository::testing::SchemaDB;

// The real store with failures and pauses on demand.
class SpyStore : public repository::AlertRepository {
 public:
  // The braces turn off packaged mode explicitly, so the store under test does not depend on how
  // the process was started.
  explicit SpyStore(orm::DB db) : AlertRepository(std::move(db), logger::Logger{}, {.packaged = false}) {}

  core::Status Create(models::Alert& a) override {
    // A countdown rather than a flag: with the value 1 the next create fails and the one after it
    // reaches the real store. A failed create writes no row, because the base method is not
    // called.
    if (fail_creates > 0) {
      --fail_creates;
      return core::Fail("disk I/O error");
    }
    return AlertRepository::Create(a);
  }
  core::Result<std::vector<models::Alert>> GetActiveAlerts(std::string_view device_uuid) override {
    // Reads first and keeps the result, so whatever the hook changes is missing from the list the
    // check goes on to use. That is how a test puts an operator's action in the middle of a check.
    auto out = AlertRepository::GetActiveAlerts(device_uuid);
    // Runs between the check's read and its writes.
    if (after_read) std::exchange(after_read, nullptr)();
    return out;
  }

  int fail_creates = 0;
  std::function<void()> after_read;
};

// One row of the notifications table as the tests compare it. The metadata is a JSON null when the
// column is NULL, and the parsed document otherwise.
struct Notice {
  std::string severity, title, message;
  nlohmann::json metadata;
};

class AlertServiceTest : public ::testing::Test {
 protected:
  // The store and the notification service must exist before Restart, which hands both to the new
  // alert service. The hub is null, so notifications are stored without being pushed to anyone.
  AlertServiceTest() {
    device_ = Device("aa:bb:cc:00:00:01");
    store_ = std::make_shared<SpyStore>(db_.db());
    notifications_ = NewNotificationService(db_.db(), nullptr, logger::Logger{},
                                            {.packaged = false, .cache = {.now = nullptr, .start_sweep = false}});
    Restart();
  }

  // A fresh service (empty memory) over the same tables, as after a process restart.
  void Restart(bool with_notifications = true) {
    // Replaces only the alert service: tables, store and notification service carry over, while
    // what the old instance held in memory is gone. The clock lambdas read now_ at the time of
    // each call, so Advance affects a service that is already built.
    service_ = NewAlertService(store_, repository::NewDeviceRepository(db_.db()),
                               NewMonitoringService(repository::NewDeviceRepository(db_.db())),
                               with_notifications ? notifications_ : nullptr, logger::Logger{},
                               {.now = [this] { return now_; },
                                .cache = {.now = [this] { return now_; }, .start_sweep = false},
                                .packaged = false});
  }

  std::string Device(const std::string& mac) { return db_.StoreDevice(mac).UUID; }
  // Writes the column directly, because the health conditions follow the stored health_status of
  // the device and not a figure in the status passed to the check.
  void SetHealth(const std::string& health) {
    db_.db().Exec("UPDATE devices SET health_status = ? WHERE uuid = ?", {health, device_});
  }

  // A status with harmless figures unless changed.
  models::MonitoringStatus Status() const {
    models::MonitoringStatus s;
    s.CPUUsage = 10;
    s.MemoryUsage = 10;
    s.DiskUsage = 10;
    s.PingLoss = 0;
    s.SignalStrength = -50;
    // Last seen is the current test time, so a device counts as freshly reporting unless a test
    // moves this back.
    s.LastSeen = now_;
    return s;
  }
  void Check(const models::MonitoringStatus& s) {
    auto st = service_->CheckAndCreateAlertsWithStatus(device_, s);
    // ASSERT in a helper leaves only the helper, so after a failure here the test body continues
    // with its next statement.
    ASSERT_TRUE(st) << st.error().What();
  }
  // Starts from the harmless figures and applies one change, so a condition that a lambda does not
  // touch sees a normal value. In a later check this also acts as a recovery for conditions raised
  // earlier.
  void Check(const std::function<void(models::MonitoringStatus&)>& change) {
    models::MonitoringStatus s = Status();
    change(s);
    Check(s);
  }

  std::vector<models::Alert> Alerts(const std::string& condition, const std::string& status = "") {
    repository::AlertFilters f{{"condition", condition}, {"device_uuid", device_}};
    // An empty status leaves the filter out, so the result then includes active, acknowledged and
    // cleared alerts alike.
    if (!status.empty()) f["status"] = status;
    auto list = store_->GetAll(f);
    // EXPECT instead of ASSERT, because GoogleTest's fatal assertions need a function that returns
    // void. On failure the caller gets an empty list.
    EXPECT_TRUE(list);
    return list ? *list : std::vector<models::Alert>{};
  }
  std::vector<Notice> Notices() {
    std::vector<Notice> out;
    // The rows are stamped with core::Now() when they are created, not with the test clock, so the
    // order follows real creation time and back() is the newest notice however now_ was moved.
    auto rows = db_.db().Query("SELECT severity, title, message, metadata FROM notifications ORDER BY created_at");
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) {
      out.push_back(
          {r.Text(0), r.Text(1), r.Text(2), r.IsNull(3) ? nlohmann::json() : nlohmann::json::parse(r.Text(3))});
    }
    return out;
  }
  // Moves the test clock without sleeping. It can also be set directly, as the rate limiter test
  // does to hit exact offsets.
  void Advance(std::chrono::seconds d) { now_ += d; }

  // Declared first and therefore destroyed last, after the store and services that were built on
  // its handle.
  SchemaDB db_;
  std::string device_;
  std::shared_ptr<SpyStore> store_;
  std::shared_ptr<NotificationService> notifications_;
  std::shared_ptr<AlertService> service_;
  core::TimePoint now_ = core::Now();
};

// Pins the limits as strict comparisons: CPU at exactly 80 raises nothing and 80.1 does, while
// signal works downwards, with -70 still fine and -71 raising.
TEST_F(AlertServiceTest, ThresholdEdges) {
  struct Case {
    const char* name;
    std::function<void(models::MonitoringStatus&)> change;
    const char* condition;
    bool raised;
  };
  const std::vector<Case> cases = {
      {"cpu at 80", [](auto& s) { s.CPUUsage = 80; }, "cpu_high", false},
      {"cpu at 80.1", [](auto& s) { s.CPUUsage = 80.1; }, "cpu_high", true},
      {"memory at 92", [](auto& s) { s.MemoryUsage = 92; }, "memory_high", false},
      {"memory at 92.5", [](auto& s) { s.MemoryUsage = 92.5; }, "memory_high", true},
      {"signal at -70", [](auto& s) { s.SignalStrength = -70; }, "signal_strength_low", false},
      {"signal at -71", [](auto& s) { s.SignalStrength = -71; }, "signal_strength_low", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable refers into the vector, so the pointer difference is the index, giving
    // addresses ending in 00 to 05. A new device per case means the query below cannot pick up an
    // alert of an earlier case.
    device_ = Device("aa:bb:cc:00:01:" + fmt::format("{:02x}", &c - cases.data()));
    Check(c.change);
    const auto alerts = Alerts(c.condition);
    ASSERT_EQ(alerts.size(), c.raised ? 1u : 0u);
    if (c.raised) {
      EXPECT_EQ(alerts[0].Status, "active");
      // CPU, memory and signal alerts carry no detail text; only the health conditions in this
      // file do.
      EXPECT_EQ(alerts[0].Details, "");
    }
  }
  // The signal figure reaches the store as the number of the status.
  EXPECT_EQ(Alerts("signal_strength_low")[0].Value, -71);
  EXPECT_EQ(Alerts("signal_strength_low")[0].Threshold, -70);
}

// Packet loss must reach 40 in two samples in a row before an alert is raised, except that a
// single sample of 100 is enough. The samples 50, 50 give a warning and 85, 85 an alert, while 50
// followed by 39.9 gives nothing because the second sample breaks the run.
TEST_F(AlertServiceTest, PingConfirmation) {
  struct Case {
    std::vector<double> samples;
    const char* type;  // of the active ping alert after the samples; "" for none
  };
  const std::vector<Case> cases = {
      {{50, 50}, "warning"}, {{85, 85}, "alert"}, {{100}, "alert"}, {{39.9, 50}, ""}, {{50}, ""}, {{50, 39.9}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    device_ = Device(fmt::format("aa:bb:cc:00:02:{:02x}", i));
    for (double v : cases[i].samples) {
      Check([v](auto& s) { s.PingLoss = v; });
      Advance(30s);
    }
    const auto active = Alerts("ping_packet_loss_high", "active");
    // An empty type in the table stands for no active alert, so the expected count follows from
    // it.
    ASSERT_EQ(active.size(), std::string_view(cases[i].type).empty() ? 0u : 1u);
    if (!active.empty()) {
      EXPECT_EQ(active[0].Type, cases[i].type);
      EXPECT_EQ(active[0].Threshold, 40);
    }
  }

  // A refresh keeps the type it was raised with.
  device_ = Device("aa:bb:cc:00:02:ff");
  Check([](auto& s) { s.PingLoss = 50; });
  Advance(30s);
  Check([](auto& s) { s.PingLoss = 50; });
  // The alert was raised at 30 s and this check comes at 331 s, past the 300 s limiter window, so
  // the new value 90 is written to the existing alert instead of being held back.
  Advance(301s);
  Check([](auto& s) { s.PingLoss = 90; });
  auto active = Alerts("ping_packet_loss_high", "active");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Type, "warning");
  EXPECT_EQ(active[0].Value, 90);

  // After a restart the first high sample is unconfirmed: it clears the alert.
  Restart();
  Advance(30s);
  Check([](auto& s) { s.PingLoss = 60; });
  EXPECT_TRUE(Alerts("ping_packet_loss_high", "active").empty());
  EXPECT_EQ(Notices().back().title, "alerts.backend.notification.ping_cleared_title");
  Advance(30s);
  Check([](auto& s) { s.PingLoss = 60; });
  EXPECT_EQ(Alerts("ping_packet_loss_high", "active").size(), 1u);
}

// The window is counted from the raise at t0, not from the clear at 30 s. Raises at 60, 270 and
// 299 s are held back, and the one at exactly 300 s goes through, which makes two stored cpu_high
// alerts.
TEST_F(AlertServiceTest, RateLimiterWindowAndRetryAfterFailure) {
  const auto t0 = now_;
  Check([](auto& s) { s.CPUUsage = 95; });
  now_ = t0 + 30s;
  Check([](auto& s) { s.CPUUsage = 50; });  // the clear is not limited
  ASSERT_TRUE(Alerts("cpu_high", "active").empty());
  for (auto at : {60s, 270s, 299s}) {
    now_ = t0 + at;
    Check([](auto& s) { s.CPUUsage = 95; });
    EXPECT_TRUE(Alerts("cpu_high", "active").empty()) << at.count();
  }
  now_ = t0 + 300s;
  Check([](auto& s) { s.CPUUsage = 95; });
  EXPECT_EQ(Alerts("cpu_high", "active").size(), 1u);
  EXPECT_EQ(Alerts("cpu_high").size(), 2u);

  // A failed create gives its reservation back: the next check stores it.
  store_->fail_creates = 1;
  // Check also asserts that the call succeeded, so a store failure on one alert does not make the
  // whole check fail.
  Check([](auto& s) { s.MemoryUsage = 99; });
  EXPECT_TRUE(Alerts("memory_high").empty());
  // Only 30 s later, well inside the 300 s window: the raise can succeed here only if the failed
  // attempt does not count as one.
  Advance(30s);
  Check([](auto& s) { s.MemoryUsage = 99; });
  EXPECT_EQ(Alerts("memory_high", "active").size(), 1u);
}

// Follows one device from critical through problem to ok, and checks what the startup grace holds
// back, how the reason text is chosen and which notices the changes produce.
TEST_F(AlertServiceTest, HealthGraceDetailsAndTransitions) {
  HealthMonitorService monitor;
  // The grace runs for 10 s from the current test time, so the check at 5 s falls inside it and
  // the one at 11 s outside.
  service_->SetHealthMonitorService(&monitor, {.startup_time = now_, .period = 10s, .in_grace = nullptr});
  SetHealth("critical");
  // An active alert from before the restart is neither raised nor cleared in the grace.
  models::Alert old;
  old.DeviceUUID = device_;
  old.Type = "alert";
  old.Condition = "health_critical";
  old.Message = "Device health is critical";
  ASSERT_TRUE(store_->Create(old));
  Advance(5s);
  // A last-seen time 240 s back would give a reason text, so the empty Details below shows that
  // the check left the stored alert alone.
  Check([this](auto& s) { s.LastSeen = now_ - 240s; });
  auto critical = Alerts("health_critical");
  ASSERT_EQ(critical.size(), 1u);
  EXPECT_EQ(critical[0].Details, "");
  EXPECT_EQ(critical[0].Status, "active");
  // Takes the old alert out of the active set, so the active one found after the grace must be a
  // new raise and not a refresh.
  ASSERT_TRUE(store_->ClearAlert(old.ID, "manual"));

  Advance(6s);
  Check([this](auto& s) { s.LastSeen = now_ - 240s; });
  critical = Alerts("health_critical", "active");
  ASSERT_EQ(critical.size(), 1u);
  // The message is the base text plus the reason, and 240 s reads as 4 minutes.
  EXPECT_EQ(critical[0].Message, "Device health is critical - Device reporting delayed (last seen 4 minutes ago)");
  EXPECT_EQ(critical[0].Type, "alert");
  EXPECT_EQ(Notices().back().message, "alerts.backend.notification.device_offline_with_reason");
  EXPECT_EQ(Notices().back().metadata["detail"], "Device reporting delayed (last seen 4 minutes ago)");

  // "critical" to "problem" in one check: the one cleared, the other raised.
  SetHealth("problem");
  Advance(30s);
  // Memory at 50 is left out of the reason, which names only the figures that are high: CPU at 95
  // and disk at 90.
  Check([this](auto& s) {
    s.LastSeen = now_ - 10s;
    s.CPUUsage = 95;
    s.MemoryUsage = 50;
    s.DiskUsage = 90;
  });
  EXPECT_TRUE(Alerts("health_critical", "active").empty());
  auto problem = Alerts("health_problem", "active");
  ASSERT_EQ(problem.size(), 1u);
  EXPECT_EQ(problem[0].Details, "High resource usage: CPU: 95.0%, Disk: 90.0%");
  EXPECT_EQ(problem[0].Type, "warning");

  // The details follow the latest raise; the message keeps the first one.
  struct Detail {
    std::chrono::seconds age;
    const char* text;
  };
  for (const Detail& d :
       {Detail{10s, "Device health degraded"}, Detail{400s, "Device has not reported data for 7 minutes"}}) {
    // Each step waits out the 300 s window so that the refresh is written. The figures are back to
    // harmless, so the reason now depends on the last-seen age: 10 s gives the general text, and
    // 400 s, or 6 min 40 s, reads as 7 minutes.
    Advance(300s);
    Check([&](auto& s) { s.LastSeen = now_ - d.age; });
    problem = Alerts("health_problem", "active");
    // Still one alert: a repeated raise updates the active row instead of adding another.
    ASSERT_EQ(problem.size(), 1u);
    EXPECT_EQ(problem[0].Details, d.text);
    EXPECT_EQ(problem[0].Message, "Device health has problems - High resource usage: CPU: 95.0%, Disk: 90.0%");
  }

  SetHealth("ok");
  Advance(30s);
  Check(Status());
  EXPECT_TRUE(Alerts("health_problem", "active").empty());
  const Notice last = Notices().back();
  EXPECT_EQ(last.severity, "success");
  EXPECT_EQ(last.title, "alerts.backend.notification.device_online_title");
  EXPECT_EQ(last.message, "alerts.backend.notification.device_recovered");
}

// Raises and clears one condition per device and compares the translation keys and metadata that
// reach the notifications table.
TEST_F(AlertServiceTest, NotificationKeysAndMetadata) {
  struct Row {
    const char* condition;
    std::function<void(models::MonitoringStatus&)> raise;
    const char* severity;
    const char* meta_condition;
    const char* cleared_title;
    const char* cleared_message;
  };
  // Common prefix of the title and message keys; the rows hold only what follows it.
  const std::string n = "alerts.backend.notification.";
  const std::vector<Row> rows = {
      {"cpu_high", [](auto& s) { s.CPUUsage = 95; }, "error", "alerts.backend.condition.cpu_high", "cpu_cleared_title",
       "cpu_cleared"},
      {"memory_high", [](auto& s) { s.MemoryUsage = 95; }, "error", "alerts.backend.condition.memory_high",
       "memory_cleared_title", "memory_cleared"},
      {"ping_packet_loss_high", [](auto& s) { s.PingLoss = 100; }, "error", "alerts.backend.condition.ping_loss_high",
       "ping_cleared_title", "ping_cleared"},
      {"signal_strength_low", [](auto& s) { s.SignalStrength = -80; }, "warning",
       "alerts.backend.condition.signal_strength_low", "signal_cleared_title", "signal_cleared"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    device_ = Device(fmt::format("aa:bb:cc:00:03:{:02x}", i));
    // One check is enough for every row, the ping row included, because a loss of 100 needs no
    // second sample.
    Check(rows[i].raise);
    Notice raised = Notices().back();
    EXPECT_EQ(raised.severity, rows[i].severity);
    EXPECT_EQ(raised.title, n + "new_alert_title");
    EXPECT_EQ(raised.message, n + "new_alert_message");
    // A raise carries a translation key here, and for ping that key ends in ping_loss_high, not in
    // the stored name ping_packet_loss_high. The clear notice further down carries the stored name
    // itself.
    EXPECT_EQ(raised.metadata["condition"], rows[i].meta_condition);
    EXPECT_TRUE(raised.metadata["value"].is_number());
    EXPECT_TRUE(raised.metadata["threshold"].is_number());
    EXPECT_FALSE(raised.metadata.contains("detail"));
    EXPECT_EQ(raised.metadata["deviceName"], "ap-" + fmt::format("aa:bb:cc:00:03:{:02x}", i));

    Advance(30s);
    // Harmless figures 30 s later clear the alert, since clearing does not wait for the limiter
    // window.
    Check(Status());
    Notice cleared = Notices().back();
    EXPECT_EQ(cleared.severity, "success");
    EXPECT_EQ(cleared.title, n + rows[i].cleared_title);
    EXPECT_EQ(cleared.message, n + rows[i].cleared_message);
    EXPECT_EQ(cleared.metadata.size(), 2u);  // the condition and the device name
    EXPECT_EQ(cleared.metadata["condition"], rows[i].condition);
  }
  // A check through the monitoring service carries no last-seen time: no detail.
  device_ = Device("aa:bb:cc:00:03:ff");
  SetHealth("problem");
  ASSERT_TRUE(service_->CheckAndCreateAlerts(device_));
  auto problem = Alerts("health_problem", "active");
  ASSERT_EQ(problem.size(), 1u);
  EXPECT_EQ(problem[0].Message, "Device health has problems");
  EXPECT_EQ(Notices().back().title, n + "device_abnormal_title");
  EXPECT_EQ(Notices().back().message, n + "device_abnormal");
  EXPECT_EQ(Notices().back().metadata["condition"], "health_problem");
}

// Walks one alert through raise, acknowledgement, manual clear and deletion, with checks in
// between that must not undo the operator's changes, and pins when the cached list of active
// alerts is refreshed.
TEST_F(AlertServiceTest, OperatorChangesStayAndCacheInvalidation) {
  Check([](auto& s) { s.CPUUsage = 95; });
  const uint64_t id = Alerts("cpu_high")[0].ID;
  // Fills the list cache with one active alert, so the empty list read after the acknowledgement
  // proves that the cached entry was dropped.
  auto listed = service_->GetAlerts({{"status", "active"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  // An acknowledgement that lands between a check's read and its write stays.
  Advance(300s);
  // The check has already read the alert as active when this runs. Its later write of 97 must then
  // miss the row, which keeps the value 95.
  store_->after_read = [&] { ASSERT_TRUE(service_->AcknowledgeAlert(id, "alice")); };
  Check([](auto& s) { s.CPUUsage = 97; });
  auto a = service_->GetAlert(id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Status, "acknowledged");
  EXPECT_EQ(a->AcknowledgedBy, "alice");
  EXPECT_EQ(a->Value, 95);
  // The acknowledgement invalidated the list.
  listed = service_->GetAlerts({{"status", "active"}});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Not cleared automatically; the next raise past the limiter adds an active one beside it.
  Advance(30s);
  Check([](auto& s) { s.CPUUsage = 50; });
  EXPECT_EQ(service_->GetAlert(id)->Status, "acknowledged");
  Advance(300s);
  // The earlier cached list is over 300 s old by now, so this call reads the table again and
  // caches an empty list just before the next raise.
  EXPECT_TRUE(service_->GetAlerts({{"status", "active"}})->empty());
  Check([](auto& s) { s.CPUUsage = 96; });
  EXPECT_EQ(Alerts("cpu_high", "active").size(), 1u);
  // An automatic raise leaves the cached list alone until it expires.
  Advance(89s);
  EXPECT_TRUE(service_->GetAlerts({{"status", "active"}})->empty());
  Advance(2s);
  EXPECT_EQ(service_->GetAlerts({{"status", "active"}})->size(), 1u);

  struct Op {
    const char* name;
    std::function<core::Status()> call;
    const char* error;
  };
  // The refused operations must leave the alert as it was: the manual clear that follows still
  // finds it acknowledged.
  const std::vector<Op> errors = {
      {"acknowledge acknowledged", [&] { return service_->AcknowledgeAlert(id, "bob"); }, "alert is not active"},
      {"delete acknowledged", [&] { return service_->DeleteAlert(id); }, "only cleared alerts can be deleted"},
      {"acknowledge missing", [&] { return service_->AcknowledgeAlert(999, "bob"); }, "record not found"},
      {"delete missing", [&] { return service_->DeleteAlert(999); }, "failed to get alert: record not found"},
  };
  for (const Op& op : errors) {
    auto st = op.call();
    ASSERT_FALSE(st) << op.name;
    EXPECT_EQ(st.error().What(), op.error) << op.name;
  }
  ASSERT_TRUE(service_->ClearAlert(id, "bob"));
  auto again = service_->ClearAlert(id, "bob");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "alert is already cleared");
  auto history = service_->GetAlertHistory(id);
  ASSERT_TRUE(history && *history);
  // Three entries: the raise, the acknowledgement and the manual clear. The newest comes first,
  // and neither the check that lost to the acknowledgement nor the refused calls added one.
  ASSERT_EQ((*history)->size(), 3u);
  EXPECT_EQ((*history)->front().Action, "cleared_manual");
  EXPECT_EQ((*history)->front().PerformedBy, "bob");
  EXPECT_EQ((*history)->front().PreviousStatus, "acknowledged");
  // Allowed now because the alert is cleared. The total then drops to 1, the cpu_high alert raised
  // with the value 96.
  ASSERT_TRUE(service_->DeleteAlert(id));
  auto stats = service_->GetAlertStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("total_count"), 1);
  // Acknowledging, clearing by hand and deleting notify nothing: two raises only.
  int raises = 0;
  // Adds a bool as 0 or 1. A cpu_high raise has severity error, so this counts the raises with 95
  // and 96.
  for (const Notice& n : Notices()) raises += n.severity == "error";
  EXPECT_EQ(raises, 2);
}

// Without a notification service the check still stores the alert and its history entry, and only
// the notice is left out.
TEST_F(AlertServiceTest, WithoutNotificationServiceAlertsAndHistoryStillStored) {
  Restart(false);
  Check([](auto& s) { s.CPUUsage = 95; });
  auto alerts = Alerts("cpu_high");
  ASSERT_EQ(alerts.size(), 1u);
  auto history = store_->GetAlertHistory(alerts[0].ID);
  ASSERT_TRUE(history && *history);
  EXPECT_EQ((*history)->size(), 1u);
  EXPECT_TRUE(Notices().empty());
  // An unknown device is an error for the health monitor; nothing is looked at.
  auto st = service_->CheckAndCreateAlertsWithStatus("no-such-device", Status());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to get device: record not found");
}

}  // namespace
}  // namespace qelvar::services

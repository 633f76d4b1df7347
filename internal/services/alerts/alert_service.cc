/*
 * Turns a device's health word and load figures into stored alerts and serves the operators' work
 * on them. A check builds a CheckState, reads the device's active alerts once and runs one method
 * per condition, which raises through createOrUpdateAlertWithDetail or clears through
 * clearAlertIfExists. Raises pass a limiter keyed by device and condition, whose reservation is
 * given back when the write fails. The last health word and ping result of a device stay in memory
 * between checks, under mutexes of their own. The alert list and statistics are cached;
 * acknowledge, clear and delete drop that cache, checks do not touch it.
 */
#include "internal/services/alerts/alert_service.h"

#include <any>
#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/alerts/notification_service.h"
#include "internal/services/monitoring/monitoring.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/exception_text.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStatsKey = "alert:stats";
// Must stay the front of each list key, since invalidateCaches drops the lists by it. The
// statistics key begins with alert: and not alerts:, so it is dropped separately.
constexpr std::string_view kListPrefix = "alerts:";
constexpr auto kListLifetime = 90s;
constexpr auto kStatsLifetime = 120s;

// The detail's own limits for naming a high figure.
constexpr double kDetailCPU = 80;
constexpr double kDetailMemory = 92;
constexpr double kDetailDisk = 85;

constexpr std::string_view kTitleNewAlert = "alerts.backend.notification.new_alert_title";
constexpr std::string_view kMessageNewAlert = "alerts.backend.notification.new_alert_message";

std::string_view TableMessage(std::string_view condition) {
  if (condition == models::kConditionHealthCritical) return "Device health is critical";
  if (condition == models::kConditionHealthProblem) return "Device health has problems";
  if (condition == models::kConditionCPUHigh) return "CPU usage is above threshold";
  if (condition == models::kConditionMemoryHigh) return "Memory usage is above threshold";
  if (condition == models::kConditionPingPacketLossHigh) return "Ping packet loss is above threshold";
  if (condition == models::kConditionClientCountHigh) return "Client count is above threshold";
  if (condition == models::kConditionSignalStrengthLow) return "Signal strength is below threshold";
  return "";
}

struct RaiseKeys {
  std::string title, message, condition;
};

// The health conditions have texts of their own, in a form with and one without the reason, and
// pass the bare condition on. The load conditions share one general title and message, so the text
// key of the condition goes into the metadata to tell them apart; with_detail changes nothing for
// them.
RaiseKeys RaiseNotificationKeys(std::string_view condition, bool with_detail) {
  const std::string prefix = "alerts.backend.";
  if (condition == models::kConditionHealthProblem) {
    return {prefix + "notification.device_abnormal_title",
            prefix + (with_detail ? "notification.device_abnormal_with_reason" : "notification.device_abnormal"),
            std::string(condition)};
  }
  if (condition == models::kConditionHealthCritical) {
    return {prefix + "notification.device_offline_title",
            prefix + (with_detail ? "notification.device_offline_with_reason" : "notification.device_offline"),
            std::string(condition)};
  }
  std::string meta(condition);
  if (condition == models::kConditionCPUHigh) meta = prefix + "condition.cpu_high";
  if (condition == models::kConditionMemoryHigh) meta = prefix + "condition.memory_high";
  if (condition == models::kConditionPingPacketLossHigh) meta = prefix + "condition.ping_loss_high";
  if (condition == models::kConditionClientCountHigh) meta = prefix + "condition.client_count_high";
  if (condition == models::kConditionSignalStrengthLow) meta = prefix + "condition.signal_strength_low";
  return {std::string(kTitleNewAlert), std::string(kMessageNewAlert), meta};
}

std::pair<std::string, std::string> ClearNotificationKeys(std::string_view condition) {
  const std::string p = "alerts.backend.notification.";
  if (condition == models::kConditionCPUHigh) return {p + "cpu_cleared_title", p + "cpu_cleared"};
  if (condition == models::kConditionMemoryHigh) return {p + "memory_cleared_title", p + "memory_cleared"};
  if (condition == models::kConditionPingPacketLossHigh) return {p + "ping_cleared_title", p + "ping_cleared"};
  if (condition == models::kConditionClientCountHigh) {
    return {p + "client_count_cleared_title", p + "client_count_cleared"};
  }
  if (condition == models::kConditionSignalStrengthLow) return {p + "signal_cleared_title", p + "signal_cleared"};
  if (condition == models::kConditionHealthProblem || condition == models::kConditionHealthCritical) {
    return {p + "device_online_title", p + "device_recovered"};
  }
  return {p + "cleared_title", p + "condition_cleared"};
}

// A figure that is present and a number.
std::optional<double> Number(const std::optional<double>& v) {
  // Comparisons with NaN are false, so a NaN let through would take the else branch of a check
  // such as checkCPUAlert and clear an alert on no evidence.
  if (!v || std::isnan(*v)) return std::nullopt;
  return v;
}

}  // namespace

// What one check knows of its device; built by StateOf, filled by RunChecks and changed by the
// raise and clear steps, so that later conditions see what earlier ones did.
struct AlertService::CheckState {
  std::string uuid;
  std::string name;  // the device's name and health word, as loaded or as the caller holds them
  std::string health;
  bool name_known = false;  // true: notifications take `name` instead of loading the device
  // The device's active alert of each condition (lowest id), read once.
  std::map<std::string, models::Alert, std::less<>> active;
  // While this is set, no alert is written: a raise gives its reservation back and a clear returns
  // at once, since neither can tell which alerts exist.
  std::optional<core::Error> lookup_error;  // the one read failed
};

// The active alerts of a chunk's devices, by device, in id order.
class AlertService::ChunkAlerts : public AlertHook::Chunk {
 public:
  std::unordered_map<std::string, std::vector<models::Alert>> active;
  std::unordered_map<std::string, bool> covered;  // true until the device's check took its alerts
  std::optional<core::Error> error;
};

// An empty filter gives alerts:map[] and status=active gives alerts:map[status:active]; further
// pairs follow after a space, in the order the filters are iterated.
std::string AlertListCacheKey(const repository::AlertFilters& filters) {
  std::string key = std::string(kListPrefix) + "map[";
  bool first = true;
  for (const auto& [k, v] : filters) {
    if (!first) key += ' ';
    first = false;
    key += k + ":" + v;
  }
  return key + "]";
}

AlertService::AlertService(std::shared_ptr<repository::AlertRepository> alert_repo,
                           std::shared_ptr<repository::DeviceRepository> device_repo,
                           std::shared_ptr<MonitoringService> monitoring_service,
                           std::shared_ptr<NotificationService> notification_service, const logger::Logger& log,
                           AlertServiceOptions options)
    : alertRepo_(std::move(alert_repo)),
      deviceRepo_(std::move(device_repo)),
      monitoringService_(std::move(monitoring_service)),
      notificationService_(std::move(notification_service)),
      logger_(log.WithModule("alert_service")),
      options_(std::move(options)) {
  // Reads the member and not the parameter, which was moved from in the initializer list.
  statsCache_ = NewStatsCache(logger::NewModuleLogger({}), options_.cache);
}

std::shared_ptr<AlertService> NewAlertService(std::shared_ptr<repository::AlertRepository> alert_repo,
                                              std::shared_ptr<repository::DeviceRepository> device_repo,
                                              std::shared_ptr<MonitoringService> monitoring_service,
                                              std::shared_ptr<NotificationService> notification_service,
                                              const logger::Logger& log, AlertServiceOptions options) {
  return std::make_shared<AlertService>(std::move(alert_repo), std::move(device_repo), std::move(monitoring_service),
                                        std::move(notification_service), log, std::move(options));
}

core::TimePoint AlertService::Now() const { return options_.now ? options_.now() : core::Now(); }
bool AlertService::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// The pointer and the grace change under one lock, as checkHealthAlerts reads them together. That
// check only tests the pointer for null and never follows it.
void AlertService::SetHealthMonitorService(HealthMonitorService* health_monitor, StartupGrace grace) {
  std::unique_lock lock(linkMu_);
  healthMonitorService_ = health_monitor;
  grace_ = grace;
}

// ---------------------------------------------------------------------------
// Checks

void AlertService::RememberHealth(std::string_view uuid, std::string_view name, std::string_view health) {
  std::optional<models::HealthStatus> previous;
  {
    // The lock covers only the lookup; the value is copied so that the logging below runs without
    // it.
    std::shared_lock lock(healthMu_);
    auto it = lastHealthStatus_.find(std::string(uuid));
    if (it != lastHealthStatus_.end()) previous = it->second;
  }
  if (!previous) {
    logger_.Debug("設備健康狀態初始化", {{"device_uuid", uuid}, {"device_name", name}, {"health_status", health}});
  } else if (*previous != health) {
    logger_.Info(
        "設備健康狀態變化",
        {{"device_uuid", uuid}, {"device_name", name}, {"health_status", fmt::format("{}->{}", *previous, health)}});
  }
  // A health pass checks every device every 30 s: a word that stays is not written again.
  if (previous && *previous == health) return;
  std::unique_lock lock(healthMu_);
  lastHealthStatus_[std::string(uuid)] = std::string(health);
}

namespace {

AlertMetrics MetricsOf(const models::MonitoringStatus& status) {
  AlertMetrics m;
  m.cpu_usage = status.CPUUsage;
  m.memory_usage = status.MemoryUsage;
  m.disk_usage = status.DiskUsage;
  m.ping_packet_loss = status.PingLoss;
  m.avg_signal_strength = static_cast<double>(status.SignalStrength);
  m.last_seen = status.LastSeen;
  return m;
}

}  // namespace

// The figures for a check without a status. Disk usage and the last-seen time stay empty, so a
// health alert raised from them has no detail; a key missing from the map leaves its figure empty
// and its check is skipped. Without a monitoring service all are empty and only the health and
// client-count checks act.
AlertMetrics AlertService::LatestMetrics(std::string_view device_uuid) const {
  AlertMetrics m;
  if (!monitoringService_) return m;
  if (auto figures = monitoringService_->GetLatestMetrics(device_uuid)) {
    auto take = [&](const char* key, std::optional<double>& into) {
      auto it = figures->find(key);
      if (it != figures->end()) into = it->second;
    };
    take("cpu_usage", m.cpu_usage);
    take("memory_usage", m.memory_usage);
    take("ping_packet_loss", m.ping_packet_loss);
    take("avg_signal_strength", m.avg_signal_strength);
  }
  return m;
}

// The device is loaded for its health word and its name. name_known stays false, so a notification
// loads the device again for the name it has at that time.
core::Status AlertService::CheckAndCreateAlertsWithStatus(std::string_view device_uuid,
                                                          const models::MonitoringStatus& status) {
  auto device = deviceRepo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "failed to get device"));
  CheckState s = StateOf(*device);
  return RunChecks(s, MetricsOf(status), nullptr);
}

core::Status AlertService::CheckAndCreateAlerts(std::string_view device_uuid) {
  auto device = deviceRepo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "failed to get device"));
  CheckState s = StateOf(*device);
  return RunChecks(s, LatestMetrics(device_uuid), nullptr);
}

// One query for all the devices. A failure is kept in the chunk and not returned, so the check of
// each device reports it in its own log lines instead.
std::unique_ptr<AlertHook::Chunk> AlertService::ReadChunk(const std::vector<std::string>& device_uuids) {
  auto chunk = std::make_unique<ChunkAlerts>();
  // Marked for every device asked for, with or without alerts, so that RunChecks can tell a device
  // with none from one the chunk never read.
  for (const std::string& uuid : device_uuids) chunk->covered[uuid] = true;
  if (auto rows = alertRepo_->GetActiveAlertsOf(device_uuids)) {
    for (models::Alert& a : *rows) chunk->active[a.DeviceUUID].push_back(std::move(a));
  } else {
    chunk->error = rows.error();
  }
  return chunk;
}

core::Status AlertService::CheckWithStatus(const AlertSubject& device, const models::MonitoringStatus& status,
                                           Chunk* chunk) {
  CheckState s = StateOf(device);
  return RunChecks(s, MetricsOf(status), dynamic_cast<ChunkAlerts*>(chunk));
}

core::Status AlertService::Check(const AlertSubject& device, Chunk* chunk) {
  CheckState s = StateOf(device);
  return RunChecks(s, LatestMetrics(device.uuid), dynamic_cast<ChunkAlerts*>(chunk));
}

AlertService::CheckState AlertService::StateOf(const models::Device& device) {
  CheckState s;
  s.uuid = device.UUID;
  s.name = device.Name;
  s.health = device.HealthStatus;
  return s;
}

AlertService::CheckState AlertService::StateOf(const AlertSubject& device) {
  CheckState s;
  s.uuid = std::string(device.uuid);
  s.name = std::string(device.name);
  s.health = std::string(device.health);
  s.name_known = true;
  return s;
}

// Runs the conditions in a fixed order on one shared state. The result is Ok whatever happens
// inside: failed reads and writes are logged by the raise and clear steps, and callers get an
// error only from a failed device lookup.
core::Status AlertService::RunChecks(CheckState& s, const AlertMetrics& metrics, ChunkAlerts* chunk) {
  RememberHealth(s.uuid, s.name, s.health);
  // One read of the device's active alerts serves every condition: the
  // chunk's when it covers the device (once), else the device's own.
  std::optional<core::Result<std::vector<models::Alert>>> active;
  if (chunk != nullptr) {
    if (auto c = chunk->covered.find(s.uuid); c != chunk->covered.end() && c->second) {
      // The alerts are moved out below and the checks may change the rows, so a second check of
      // the same device must read afresh.
      c->second = false;
      if (chunk->error) {
        active = core::Fail(*chunk->error);
      } else if (auto it = chunk->active.find(s.uuid); it != chunk->active.end()) {
        active = std::move(it->second);
      } else {
        active = std::vector<models::Alert>{};
      }
    }
  }
  if (!active) active = alertRepo_->GetActiveAlerts(s.uuid);
  if (*active) {
    for (auto& a : **active) s.active.try_emplace(a.Condition, std::move(a));
  } else {
    s.lookup_error = active->error();
  }
  checkHealthAlerts(s, metrics);
  checkCPUAlert(s, metrics);
  checkMemoryAlert(s, metrics);
  checkPingAlert(s, metrics);
  checkClientCountAlert(s, 0);  // no client list reaches the check
  checkSignalStrengthAlert(s, metrics);
  return core::Ok();
}

// Works from the device's health word, not from the figures; those only explain it in the detail.
// The words critical and problem exclude each other, so either one clears the alert of the other.
void AlertService::checkHealthAlerts(CheckState& s, const AlertMetrics& m) {
  const models::HealthStatus& health = s.health;
  if (health != "critical" && health != "problem") {
    // Nothing to raise: the detail text is made only for an alert.
    clearAlertIfExists(s, models::kConditionHealthCritical);
    clearAlertIfExists(s, models::kConditionHealthProblem);
    return;
  }
  std::string detail;
  // Without a last-seen time the detail stays empty and the message is the bare table text.
  if (m.last_seen) {
    const double elapsed = std::chrono::duration<double>(Now() - *m.last_seen).count();
    // Three ranges of silence: 600 s gives no data for 10 minutes, 240 s gives delayed, last seen
    // 4 minutes ago, and at 180 s or less the device counts as reporting, so its high figures are
    // named instead.
    if (elapsed > 300) {
      detail = fmt::format("Device has not reported data for {:.0f} minutes", elapsed / 60);
    } else if (elapsed <= 180) {
      std::vector<std::string> items;
      if (auto v = Number(m.cpu_usage); v && *v > kDetailCPU) items.push_back(fmt::format("CPU: {:.1f}%", *v));
      if (auto v = Number(m.memory_usage); v && *v > kDetailMemory) {
        items.push_back(fmt::format("Memory: {:.1f}%", *v));
      }
      if (auto v = Number(m.disk_usage); v && *v > kDetailDisk) items.push_back(fmt::format("Disk: {:.1f}%", *v));
      detail = items.empty() ? "Device health degraded"
                             : "High resource usage: " + fmt::format("{}", fmt::join(items, ", "));
    } else {
      detail = fmt::format("Device reporting delayed (last seen {:.0f} minutes ago)", elapsed / 60);
    }
  }
  if (health == "critical") {
    bool in_grace = false;
    {
      std::shared_lock lock(linkMu_);
      // A grace applies only once a health monitor is linked; the in_grace function, when set,
      // decides in place of the start time and period. It runs with linkMu_ held shared, so it
      // must not call SetHealthMonitorService.
      in_grace = healthMonitorService_ != nullptr &&
                 (grace_.in_grace ? grace_.in_grace() : Now() - grace_.startup_time < grace_.period);
    }
    // Only the raising is held back: an active critical alert stays, and a problem alert is still
    // cleared below.
    if (in_grace) {
      logger_.Debug("在啟動寬限期內跳過health_critical告警創建",
                    {{"device_uuid", s.uuid}, {"health_status", health}, {"startup_grace_active", true}});
    } else {
      createOrUpdateAlertWithDetail(s, models::kAlertTypeAlert, models::kConditionHealthCritical, detail, 0, 0);
    }
  } else {
    clearAlertIfExists(s, models::kConditionHealthCritical);
  }
  if (health == "problem") {
    createOrUpdateAlertWithDetail(s, models::kAlertTypeWarning, models::kConditionHealthProblem, detail, 0, 0);
  } else {
    clearAlertIfExists(s, models::kConditionHealthProblem);
  }
}

// A missing figure leaves an active alert as it is, neither raised nor cleared. A figure equal to
// the threshold clears, as only a greater one raises.
void AlertService::checkCPUAlert(CheckState& s, const AlertMetrics& m) {
  auto v = Number(m.cpu_usage);
  if (!v) return;
  if (*v > kAlertCPUThreshold) {
    createOrUpdateAlertWithDetail(s, models::kAlertTypeAlert, models::kConditionCPUHigh, "", *v, kAlertCPUThreshold);
  } else {
    clearAlertIfExists(s, models::kConditionCPUHigh);
  }
}

void AlertService::checkMemoryAlert(CheckState& s, const AlertMetrics& m) {
  auto v = Number(m.memory_usage);
  if (!v) return;
  if (*v > kAlertMemoryThreshold) {
    createOrUpdateAlertWithDetail(s, models::kAlertTypeAlert, models::kConditionMemoryHigh, "", *v,
                                  kAlertMemoryThreshold);
  } else {
    clearAlertIfExists(s, models::kConditionMemoryHigh);
  }
}

// Raises only on the second high reading in a row, so one bad sample makes no alert; a loss of 100
// needs no second one. High here includes the threshold itself, unlike the CPU and memory checks.
void AlertService::checkPingAlert(CheckState& s, const AlertMetrics& m) {
  auto v = Number(m.ping_packet_loss);
  if (!v) return;
  std::optional<bool> previous;
  {
    std::shared_lock lock(pingMu_);
    auto it = pingLossHistory_.find(s.uuid);
    if (it != pingLossHistory_.end()) previous = it->second;
  }
  {
    // Stored before any branch returns, so the next check sees this reading; previous was read
    // first and still holds the one before.
    std::unique_lock lock(pingMu_);
    pingLossHistory_[s.uuid] = *v >= kAlertPingLossThreshold;
  }
  if (*v < kAlertPingLossThreshold) {
    clearAlertIfExists(s, models::kConditionPingPacketLossHigh);
    return;
  }
  if (previous.value_or(false)) {
    // The severity counts only for a new alert: an existing one gets just its value and detail
    // refreshed.
    createOrUpdateAlertWithDetail(s, *v >= kAlertPingLossSevere ? models::kAlertTypeAlert : models::kAlertTypeWarning,
                                  models::kConditionPingPacketLossHigh, "", *v, kAlertPingLossThreshold);
    return;
  }
  if (*v >= 100) {
    createOrUpdateAlertWithDetail(s, models::kAlertTypeAlert, models::kConditionPingPacketLossHigh, "", *v,
                                  kAlertPingLossThreshold);
    return;
  }
  logger_.Warn(
      "設備Ping丟包超過闾值，等待下次確認",
      {{"device_uuid", s.uuid}, {"device_name", s.name}, {"packet_loss", *v}, {"threshold", kAlertPingLossThreshold}});
  // An unconfirmed reading counts as not high. The history lives in memory, so after a restart the
  // first high reading below 100 clears an alert still active from before.
  clearAlertIfExists(s, models::kConditionPingPacketLossHigh);
}

void AlertService::checkClientCountAlert(CheckState& s, size_t client_count) {
  const double count = static_cast<double>(client_count);
  if (count > kAlertClientCountThreshold) {
    createOrUpdateAlertWithDetail(s, models::kAlertTypeWarning, models::kConditionClientCountHigh, "", count,
                                  kAlertClientCountThreshold);
  } else {
    clearAlertIfExists(s, models::kConditionClientCountHigh);
  }
}

// The one load check where a low figure raises; a figure equal to the threshold clears.
void AlertService::checkSignalStrengthAlert(CheckState& s, const AlertMetrics& m) {
  auto v = Number(m.avg_signal_strength);
  if (!v) return;
  if (*v < kAlertSignalThreshold) {
    createOrUpdateAlertWithDetail(s, models::kAlertTypeWarning, models::kConditionSignalStrengthLow, "", *v,
                                  kAlertSignalThreshold);
  } else {
    clearAlertIfExists(s, models::kConditionSignalStrengthLow);
  }
}

// ---------------------------------------------------------------------------
// Raise and clear

bool AlertService::passRateLimiter(const std::string& key, std::optional<core::TimePoint>& previous,
                                   core::TimePoint& reserved) {
  const core::TimePoint now = Now();
  // Test and entry happen under one lock, so two raises of the same key cannot both pass.
  std::unique_lock lock(limiterMu_);
  auto it = alertRateLimiter_.find(key);
  if (it != alertRateLimiter_.end()) {
    // A refused raise does not move the stored time, so the window runs from the last one that
    // passed, and repeated attempts cannot extend it.
    if (now - it->second < kAlertRateLimitWindow) return false;
    previous = it->second;
  }
  alertRateLimiter_[key] = now;
  reserved = now;
  return true;
}

// Takes back a reservation whose write failed. An earlier time put back is already older than the
// window, or passRateLimiter would have refused, so the next check may try at once.
void AlertService::restoreRateLimiter(const std::string& key, const std::optional<core::TimePoint>& previous,
                                      core::TimePoint reserved) {
  std::unique_lock lock(limiterMu_);
  auto it = alertRateLimiter_.find(key);
  if (it == alertRateLimiter_.end() || it->second != reserved) return;  // a later raise owns it now
  if (previous) {
    it->second = *previous;
  } else {
    alertRateLimiter_.erase(it);
  }
}

// Raises a condition: reserve in the limiter, then refresh the active alert if there is one, else
// create it with its history row and notification. The order matters, as a refused raise must
// write nothing; the limit therefore holds for refreshes too, and a stored value changes at most
// once per window.
void AlertService::createOrUpdateAlertWithDetail(CheckState& s, std::string_view type, std::string_view condition,
                                                 std::string_view detail, double value, double threshold) {
  const std::string key = s.uuid + "-" + std::string(condition);
  std::optional<core::TimePoint> previous;
  core::TimePoint reserved{};
  if (!passRateLimiter(key, previous, reserved)) {
    logger_.Debug("告警被限流跳過", {{"device_uuid", s.uuid}, {"alert_condition", condition}});
    return;
  }
  logger_.Warn("告警閾值觸發", {{"device_uuid", s.uuid},
                                {"alert_type", type},
                                {"alert_condition", condition},
                                {"value", value},
                                {"threshold", threshold},
                                {"detail", detail}});
  // A failure that stored nothing gives the reservation back, so the next check tries again.
  if (s.lookup_error) {
    logger_.Error("檢查現有告警失敗", {{"device_uuid", s.uuid}, logger::Err(*s.lookup_error)});
    restoreRateLimiter(key, previous, reserved);
    return;
  }
  auto found = s.active.find(condition);
  if (found != s.active.end()) {
    logger_.Debug("更新現有告警", {{"alert_id", found->second.ID}, {"device_uuid", s.uuid}});
    // Only the value and the detail are handed over: type, message and threshold stay as created,
    // and no history row or notification follows.
    if (auto st = alertRepo_->RefreshActiveAlert(found->second.ID, value, detail); !st) {
      logger_.Error("更新告警失敗", {{"alert_id", found->second.ID}, logger::Err(st.error())});
      restoreRateLimiter(key, previous, reserved);
      return;
    }
    found->second.Value = value;
    found->second.Details = std::string(detail);
    return;
  }

  models::Alert a;
  a.DeviceUUID = s.uuid;
  a.Type = std::string(type);
  a.Condition = std::string(condition);
  a.Status = std::string(models::kAlertActive);
  a.Message = std::string(TableMessage(condition));
  // For example: Device health is critical - Device has not reported data for 10 minutes.
  if (!detail.empty()) a.Message += " - " + std::string(detail);
  a.Details = std::string(detail);
  a.Value = value;
  a.Threshold = threshold;
  logger_.Audit("新告警已創建",
                {{"device_uuid", s.uuid}, {"alert_type", type}, {"alert_condition", condition}, {"severity", type}});
  if (auto st = alertRepo_->Create(a); !st) {
    logger_.Error("創建告警失敗", {{"device_uuid", s.uuid}, {"alert_condition", condition}, logger::Err(st.error())});
    restoreRateLimiter(key, previous, reserved);
    return;
  }
  logger_.Info("告警創建成功", {{"alert_id", a.ID}, {"device_uuid", s.uuid}, {"alert_condition", condition}});
  recordHistory(a.ID, "created", "system", "", models::kAlertActive);
  s.active.emplace(a.Condition, a);
  if (!notificationService_) return;
  // The alert is stored by now, so an exception from the notification is logged and goes no
  // further; the reservation stays, as the raise itself succeeded.
  try {
    createNotificationForAlert(s, a);
  } catch (...) {
    logger_.Error("創建告警通知時發生panic",
                  {{"device_uuid", s.uuid},
                   {"alert_condition", condition},
                   {"panic", core::ExceptionText(std::current_exception(), "unknown panic")}});
  }
}

void AlertService::createNotificationForAlert(const CheckState& s, const models::Alert& a) {
  std::string name = s.name;
  // The caller's name saves a read; otherwise the device is loaded, and if that fails no
  // notification is sent though the alert stands.
  if (!s.name_known) {
    auto device = deviceRepo_->GetByUUID(a.DeviceUUID);
    if (!device) {
      logger_.Error("獲取設備訊息用於通知失敗", {{"device_uuid", a.DeviceUUID}, logger::Err(device.error())});
      return;
    }
    name = device->Name;
  }
  const RaiseKeys keys = RaiseNotificationKeys(a.Condition, !a.Details.empty());
  nlohmann::json metadata = {{"value", a.Value}, {"threshold", a.Threshold}, {"condition", keys.condition}};
  if (!a.Details.empty()) metadata["detail"] = a.Details;
  const std::string_view severity = a.Type == models::kAlertTypeAlert ? "error" : "warning";
  (void)notificationService_->CreateDeviceNotificationWithMetadata(a.DeviceUUID, name, severity, keys.title,
                                                                   keys.message, std::move(metadata));
}

// Clears the active alert of a condition; without one it returns before any write, so checks may
// call it every time. The limiter entry stays, so a condition that comes back within
// kAlertRateLimitWindow of its last raise is refused until the window ends.
void AlertService::clearAlertIfExists(CheckState& s, std::string_view condition) {
  if (s.lookup_error) {
    logger_.Error("獲取現有告警失敗", {{"device_uuid", s.uuid}, logger::Err(*s.lookup_error)});
    return;
  }
  auto found = s.active.find(condition);
  if (found == s.active.end() || found->second.Status != models::kAlertActive) return;
  // Copied out because the erase below destroys the element found points to.
  const uint64_t id = found->second.ID;
  logger_.Audit("告警被自動清除", {{"alert_id", id}, {"device_uuid", s.uuid}, {"alert_condition", condition}});
  // Only while still active: an operator's acknowledgement or clear since the read stays.
  auto cleared = alertRepo_->ClearActiveAlert(id, models::kClearAuto);
  if (!cleared) {
    logger_.Error("清除告警失敗", {{"alert_id", id}, logger::Err(cleared.error())});
    return;
  }
  s.active.erase(found);
  // False means the row was no longer active, so something else has ended it and a history row or
  // notification would be wrong; the entry in the state is dropped all the same.
  if (!*cleared) return;
  recordHistory(id, "cleared_auto", "system", models::kAlertActive, models::kAlertCleared);
  logger_.Info("告警自動清除成功", {{"alert_id", id}, {"device_uuid", s.uuid}, {"alert_condition", condition}});
  if (!notificationService_) return;
  std::string name = s.name;
  if (!s.name_known) {
    auto device = deviceRepo_->GetByUUID(s.uuid);
    if (!device) return;
    name = device->Name;
  }
  const auto [title, message] = ClearNotificationKeys(condition);
  (void)notificationService_->CreateDeviceNotificationWithMetadata(s.uuid, name, "success", title, message,
                                                                   {{"condition", std::string(condition)}});
}

// A failed write is only logged: the change it describes is already stored and stands.
void AlertService::recordHistory(uint64_t alert_id, std::string_view action, std::string_view by,
                                 std::string_view previous, std::string_view next) {
  models::AlertHistory h;
  h.AlertID = alert_id;
  h.Action = std::string(action);
  h.PerformedBy = std::string(by);
  h.PreviousStatus = std::string(previous);
  h.NewStatus = std::string(next);
  if (auto st = alertRepo_->CreateHistory(h); !st) {
    logger_.Error("記錄告警歷史失敗", {{"alert_id", alert_id}, {"action", action}, logger::Err(st.error())});
  }
}

// ---------------------------------------------------------------------------
// Operator operations

void AlertService::invalidateCaches() {
  statsCache_->InvalidatePattern(kListPrefix);
  statsCache_->Invalidate(kStatsKey);
}

core::Result<models::Alert> AlertService::GetAlert(uint64_t id) { return alertRepo_->GetByID(id); }

core::Result<std::optional<std::vector<models::AlertHistory>>> AlertService::GetAlertHistory(uint64_t id) {
  return alertRepo_->GetAlertHistory(id);
}

core::Status AlertService::AcknowledgeAlert(uint64_t id, std::string_view by) {
  auto a = alertRepo_->GetByID(id);
  if (!a) return core::Fail(a.error());
  // The status is read first, so a wrong state gives a conflict and no write, no history row and
  // no dropped cache.
  if (a->Status != models::kAlertActive) return core::Fail(core::Error(core::kConflict, "alert is not active"));
  if (auto st = alertRepo_->AcknowledgeAlert(id, by); !st) return st;
  recordHistory(id, "acknowledged", by, models::kAlertActive, models::kAlertAcknowledged);
  invalidateCaches();
  return core::Ok();
}

core::Status AlertService::ClearAlert(uint64_t id, std::string_view by) {
  auto a = alertRepo_->GetByID(id);
  if (!a) return core::Fail(a.error());
  // An acknowledged alert can be cleared as well as an active one; the status read here goes into
  // the history as the previous one.
  if (a->Status == models::kAlertCleared) return core::Fail(core::Error(core::kConflict, "alert is already cleared"));
  if (auto st = alertRepo_->ClearAlert(id, models::kClearManual); !st) return st;
  recordHistory(id, "cleared_manual", by, a->Status, models::kAlertCleared);
  invalidateCaches();
  return core::Ok();
}

core::Status AlertService::DeleteAlert(uint64_t id) {
  auto a = alertRepo_->GetByID(id);
  if (!a) return core::Fail(core::Wrap(a.error(), "failed to get alert"));
  // An active or acknowledged alert has to be cleared first. Deletion writes no history row of its
  // own.
  if (a->Status != models::kAlertCleared)
    return core::Fail(core::Error(core::kConflict, "only cleared alerts can be deleted"));
  if (auto st = alertRepo_->Delete(id); !st) return st;
  invalidateCaches();
  return core::Ok();
}

core::Result<std::vector<models::Alert>> AlertService::GetAlerts(const repository::AlertFilters& filters) {
  auto cached = statsCache_->GetOrLoad(AlertListCacheKey(filters), kListLifetime, [&]() -> core::Result<std::any> {
    logger_.Debug("[ALERT-SERVICE] Loading alerts from database", {{"filters", AlertListCacheKey(filters)}});
    auto list = alertRepo_->GetAll(filters);
    if (!list) return core::Fail(list.error());
    return std::any(std::move(*list));
  });
  if (!cached) return core::Fail(cached.error());
  // The list travels as std::any, since the same cache also holds the statistics; the pointer form
  // of any_cast gives null on another type instead of throwing.
  const auto* list = std::any_cast<std::vector<models::Alert>>(&*cached);
  if (list == nullptr) return core::Fail("invalid cache data type");
  return *list;
}

core::Result<repository::AlertStats> AlertService::GetAlertStats() {
  const bool packaged = Packaged();
  auto cached = statsCache_->GetOrLoad(kStatsKey, kStatsLifetime, [&]() -> core::Result<std::any> {
    if (!packaged) logger_.Debug("告警統計緩存未命中，查詢數據庫");
    auto stats = alertRepo_->GetAlertStats();
    if (!stats) return core::Fail(stats.error());
    // The statistics are turned into JSON only for the debug line, so packaged builds skip the
    // work.
    if (!packaged) {
      nlohmann::json fields = nlohmann::json::object();
      for (const auto& [k, v] : *stats) fields[k] = v;
      logger_.Debug("告警統計查詢結果", {{"stats", logger::Value(fields)}});
    }
    return std::any(std::move(*stats));
  });
  if (!cached) return core::Fail(cached.error());
  const auto* stats = std::any_cast<repository::AlertStats>(&*cached);
  if (stats == nullptr) return core::Fail("invalid cache data type for alert stats");
  return *stats;
}

}  // namespace qelvar::services

/*
 * Turns a device's monitoring report into stored figures and records when a device was last seen.
 * ReportMonitoringFromJSON checks the JSON and fills a ReportMonitoring, which
 * ProcessMonitoringDataSimple writes to the device's monitoring_statuses row, by raw SQL in
 * packaged mode and through the ORM otherwise. UpdateDeviceLastSeen takes a separate path: it
 * wraps UpdateDeviceLastSeenTx in a retried transaction, yet the time itself goes to the key-value
 * store of the monitor service. The alert hook can be swapped while the service runs, so it is
 * reached through a mutex.
 */
#include "internal/services/monitoring/health_monitor_service.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/database/metrics_kv_store.h"
#include "internal/models/monitoring_records.h"
#include "internal/services/monitoring/alert_hook.h"
#include "internal/services/monitoring/monitor_service.h"
#include "pkg/logger/module_logger.h"

namespace qelvar::services {
namespace {

using logger::F;
using nlohmann::json;

constexpr std::string_view kModule = "health_monitor";

// Takes JSON numbers only, so the string "5" or a boolean fails instead of being converted. The
// key serves the error text alone.
core::Result<double> ReadDouble(const json& v, const char* key) {
  if (!v.is_number()) return core::Failf("monitoring.{}: not a number", key);
  const double d = v.get<double>();
  // NaN compares false with every threshold, so it must be stopped before it reaches a stored row.
  if (!std::isfinite(d)) return core::Failf("monitoring.{}: not a finite number", key);
  return d;
}

template <typename I>
core::Result<I> ReadInt(const json& v, const char* key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      // Compared as unsigned, because a value above the int64_t maximum would turn negative if it
      // were read as signed first. With a 32-bit I, 3000000000 exceeds 2147483647 and is refused.
      if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
        return core::Failf("monitoring.{}: out of range", key);
      return static_cast<I>(u);
    }
    const int64_t i = v.get<int64_t>();
    if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) {
      return core::Failf("monitoring.{}: out of range", key);
    }
    return static_cast<I>(i);
  }
  if (v.is_number_float()) {
    // 6.0 and 1e3 pass as 6 and 1000, while 6.5 fails the trunc test. The upper bound is the
    // negated minimum, a power of two that a double holds exactly; the maximum of a 64-bit type
    // would round up to 2^63 and let that value through to an overflowing cast.
    const double d = v.get<double>();
    // An integral value written with an exponent is still an integer.
    if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<I>::min()) &&
        d < -static_cast<double>(std::numeric_limits<I>::min())) {
      return static_cast<I>(d);
    }
    return core::Failf("monitoring.{}: not an integer of its range", key);
  }
  return core::Failf("monitoring.{}: not a number", key);
}

// The seven figures and the two times a report sets on a status row.
void ApplyFigures(models::MonitoringStatus& s, const ReportMonitoring& f, core::TimePoint now) {
  s.CPUUsage = f.CPUUsage;
  s.MemoryUsage = f.MemoryUsage;
  s.DiskUsage = f.DiskUsage;
  s.PingLoss = f.PingLoss;
  s.SignalStrength = f.SignalStrength;
  s.WifiClients = f.WifiClients;
  s.Uptime = f.Uptime;
  // Both times come from the caller's single clock reading. CreatedAt and Status are left alone,
  // so a new row must have them set by the caller.
  s.LastSeen = now;
  s.UpdatedAt = now;
}

}  // namespace

// A missing or null key keeps the field's default and unknown keys are ignored, so a partial
// report is valid. One bad value rejects the whole report.
core::Result<ReportMonitoring> ReportMonitoringFromJSON(const json& value) {
  if (!value.is_object()) return core::Fail("monitoring: not an object");
  ReportMonitoring r;
  auto take = [&](const char* key, auto& field) -> core::Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return core::Ok();
    using T = std::decay_t<decltype(field)>;
    // The field's own type picks the reader, so changing a field between integer and floating
    // point in ReportMonitoring also changes what JSON is accepted for it.
    if constexpr (std::is_floating_point_v<T>) {
      auto d = ReadDouble(*it, key);
      if (!d) return core::Fail(d.error());
      field = *d;
    } else {
      auto i = ReadInt<T>(*it, key);
      if (!i) return core::Fail(i.error());
      field = *i;
    }
    return core::Ok();
  };
  // The braced list runs all seven reads, left to right, before the loop looks at a result. With
  // several bad keys, the error returned is that of the first in this order.
  for (auto st : {take("cpu_usage", r.CPUUsage), take("memory_usage", r.MemoryUsage), take("disk_usage", r.DiskUsage),
                  take("ping_loss", r.PingLoss), take("signal_strength", r.SignalStrength),
                  take("wifi_clients", r.WifiClients), take("uptime", r.Uptime)}) {
    if (!st) return core::Fail(st.error());
  }
  return r;
}

// Recognises a lock conflict by its message, ignoring case. UpdateDeviceLastSeen retries on these
// three texts alone, so a change in the database's wording would end the retries.
bool isLockError(const core::Error& err) {
  std::string text = err.What();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("database is locked") != std::string::npos ||
         text.find("database table is locked") != std::string::npos ||
         text.find("database schema is locked") != std::string::npos;
}

HealthMonitorService::HealthMonitorService(orm::DB db, std::shared_ptr<MonitorService> monitor,
                                           std::shared_ptr<ConfigManager> config, logger::Logger log,
                                           HealthMonitorOptions options)
    : db_(std::move(db)),
      monitorService_(std::move(monitor)),
      configManager_(std::move(config)),
      logger_(std::move(log)),
      options_(options) {
  sampler_ = logger::NewLogSampler();
  sampler_->SetSampleRate("periodic_check", 0.05);
  sampler_->SetSampleRate("status_change", 1);
  // Runs last, once the members and the sampler are in place.
  InitPasses();
}

std::unique_ptr<HealthMonitorService> NewHealthMonitorService(orm::DB db, std::shared_ptr<MonitorService> monitor,
                                                              std::shared_ptr<ConfigManager> config) {
  const std::string_view level = logger::IsPackaged() ? "INFO" : "DEBUG";
  return std::make_unique<HealthMonitorService>(std::move(db), std::move(monitor), std::move(config),
                                                logger::NewModuleLogger({.module = kModule,
                                                                         .global_level = level,
                                                                         .own_level = level,
                                                                         .rate_interval = std::chrono::seconds(60),
                                                                         .rate_burst = 30}));
}

void HealthMonitorService::SetAlertService(std::shared_ptr<AlertHook> alerts) {
  std::lock_guard lk(alertMu_);
  alertService_ = std::move(alerts);
}

// Returns a shared copy made under the lock, so a caller can use the hook after releasing the
// mutex even if SetAlertService replaces it meanwhile. May be null when no hook was set.
std::shared_ptr<AlertHook> HealthMonitorService::AlertService() const {
  std::lock_guard lk(alertMu_);
  return alertService_;
}

// An explicit option wins over the process-wide setting, which lets one process run services in
// either mode.
bool HealthMonitorService::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// A null report is accepted and writes nothing. The two modes differ: the packaged one resets
// status, load average and ping fields on each report and leaves the devices table alone, while
// the other keeps those fields on an existing row and also lifts the device's health word.
core::Status HealthMonitorService::ProcessMonitoringDataSimple(orm::DB& db, std::string_view device_uuid,
                                                               const ReportMonitoring* figures) const {
  if (figures == nullptr) return core::Ok();
  const ReportMonitoring& f = *figures;
  const core::TimePoint now = core::Now();
  if (Packaged()) {
    if (!db.Valid()) {
      core::Error e("failed to get raw SQL connection: database handle is not open");
      logger_.Error("獲取原始SQL連接失敗", {logger::Err(e), F("module", kModule)});
      return core::Fail(e);
    }
    sql::Pool& pool = db.Pool();
    // Packaged rows hold times as wall-clock text, so this one string fills every time column of
    // the statement.
    const std::string t = database::FormatWallClockText(now);
    auto count = pool.QueryRow("SELECT COUNT(*) FROM monitoring_statuses WHERE device_uuid = ?", {device_uuid});
    if (!count) return core::Fail(count.error());
    if (count->Int(0) > 0) {
      // Values bind by position: device_uuid comes last here but first in the INSERT below.
      // created_at is not in the list, so the row keeps its first time.
      auto r = pool.Exec(
          "UPDATE monitoring_statuses SET status = ?, last_seen = ?, uptime = ?, cpu_usage = ?, memory_usage = ?, "
          "disk_usage = ?, load_average = ?, ping_status = ?, ping_rtt = ?, ping_loss = ?, uptime_percentage = ?, "
          "wifi_clients = ?, signal_strength = ?, last_ping_check = ?, updated_at = ? WHERE device_uuid = ?",
          {"ok", t, f.Uptime, f.CPUUsage, f.MemoryUsage, f.DiskUsage, "[0,0,0]", "unknown", 0.0, f.PingLoss, 0.0,
           f.WifiClients, f.SignalStrength, t, t, device_uuid});
      if (!r) {
        logger_.Error("更新監控狀態失敗",
                      {F("device_uuid", device_uuid), logger::Err(r.error()), F("module", kModule)});
        return core::Fail(r.error());
      }
    } else {
      auto r = pool.Exec(
          "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
          "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
          "signal_strength, last_ping_check, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {device_uuid, "ok", t, f.Uptime, f.CPUUsage, f.MemoryUsage, f.DiskUsage, "[0,0,0]", "unknown", 0.0,
           f.PingLoss, 0.0, f.WifiClients, f.SignalStrength, t, t, t});
      if (!r) {
        logger_.Error("創建監控狀態失敗",
                      {F("device_uuid", device_uuid), logger::Err(r.error()), F("module", kModule)});
        return core::Fail(r.error());
      }
    }
  } else {
    auto existing = db.First<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(device_uuid)}));
    core::Status st;
    // Only "record not found" leads to a new row. Any other read error is passed on, since it does
    // not show that the row is absent.
    if (!existing && core::Is(existing.error(), core::kRecordNotFound)) {
      models::MonitoringStatus s;
      s.DeviceUUID = std::string(device_uuid);
      s.Status = "ok";
      ApplyFigures(s, f, now);
      s.CreatedAt = now;
      st = db.Create(s);
    } else if (!existing) {
      st = core::Fail(existing.error());
    } else {
      ApplyFigures(*existing, f, now);
      st = db.Save(*existing);
    }
    // Returning here keeps the device's health word unchanged when its figures were not saved.
    if (!st) {
      logger_.Error("保存設備監控狀態失敗",
                    {F("device_uuid", device_uuid), logger::Err(st.error()), F("module", kModule)});
      return st;
    }
    // A report lifts an unhealthy device; "warning" and "ok" stay. The next
    // periodic pass rates the device anew.
    (void)db.Exec("UPDATE devices SET health_status = ? WHERE uuid = ? AND health_status IN (?, ?, ?)",
                  {"ok", device_uuid, "critical", "problem", "unknown"});
  }
  // The level is tested before the sampler, so the sampler is not consulted for messages that
  // would be dropped anyway.
  if (sampler_ && logger_.IsLevelEnabled("DEBUG") && sampler_->ShouldLog("monitoring_success", "DEBUG")) {
    logger_.Debug("監控數據處理成功", {F("device_uuid", device_uuid), F("cpu_usage", f.CPUUsage),
                                       F("memory_usage", f.MemoryUsage), F("module", kModule)});
  }
  return core::Ok();
}

// Best effort: it returns Ok on every path, and a missing store or failed write shows up only in
// the log. The transaction is not used, so rolling it back does not undo the store write.
core::Status HealthMonitorService::UpdateDeviceLastSeenTx(orm::DB* /*tx*/, std::string_view device_uuid) const {
  const core::TimePoint now = core::Now();
  const std::string last_seen = database::FormatStatusLastSeen(now);
  database::MetricsKVStore* store = monitorService_ ? monitorService_->KVStore() : nullptr;
  if (store == nullptr) {
    logger_.Warn("鍵值存儲不可用，跳過最後見時間更新",
                 {F("device_uuid", device_uuid), F("monitorService_nil", monitorService_ == nullptr)});
  } else {
    // Held from the read to the write, because the whole record is written back. Without it,
    // figures stored in between by another holder of this mutex would be overwritten with old
    // ones.
    std::lock_guard lk(store->StatusRecordMu(device_uuid));
    json record;
    if (auto rec = store->GetMonitoringStatus(device_uuid); rec && rec->has_value() && (*rec)->is_object()) {
      record = **rec;
    } else {
      // Used when the read fails, finds nothing or yields something other than an object. The
      // status stays "unknown" because a sign of life carries no load figures.
      record = json{{"device_uuid", std::string(device_uuid)}, {"status", "unknown"}};
    }
    // Replaces one key, so a record with cpu_usage 95 still has that figure afterwards.
    record["last_seen"] = last_seen;
    auto st = store->WriteMonitoringStatus(device_uuid, record);
    if (st) {
      logger_.Debug("最後見時間已寫入鍵值存儲", {F("device_uuid", device_uuid), F("last_seen", last_seen)});
      return core::Ok();
    }
    logger_.Warn("寫入鍵值存儲的最後見時間失敗", {F("device_uuid", device_uuid), logger::Err(st.error())});
  }
  logger_.Info("Last seen update completed with degraded functionality",
               {F("device_uuid", device_uuid), F("timestamp", last_seen)});
  return core::Ok();
}

// Makes at most three attempts, with retry_wait_1 after the first and retry_wait_2 after the
// second. As the callback always returns Ok, an error here comes from the transaction itself or
// from a handle that is not open.
core::Status HealthMonitorService::UpdateDeviceLastSeen(std::string_view device_uuid) const {
  core::Status last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    last = db_.Valid() ? orm::DB(db_).Transaction([&](orm::DB& tx) { return UpdateDeviceLastSeenTx(&tx, device_uuid); })
                       : core::Status(core::Fail("database handle is not open"));
    if (last) return last;
    // Leaves before sleeping, so there is no wait after the third attempt. A closed handle is no
    // lock error and ends the loop on the first pass.
    if (attempt == 2 || !isLockError(last.error())) break;
    std::this_thread::sleep_for(attempt == 0 ? options_.retry_wait_1 : options_.retry_wait_2);
  }
  logger_.Error("更新設備最後見時間失敗",
                {F("device_uuid", device_uuid), F("max_retries", 3), logger::Err(last.error()), F("module", kModule)});
  return last;
}

}  // namespace qelvar::services

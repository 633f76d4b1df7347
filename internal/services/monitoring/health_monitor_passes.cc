// The health monitor's passes: the start-up pass, the periodic pass with the
// confirmation of problems, the change steps, the loop and the settings watcher.
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/database/metrics_kv_store.h"
#include "internal/services/monitoring/alert_hook.h"
#include "internal/services/monitoring/health_monitor_service.h"
#include "internal/services/monitoring/monitor_service.h"
#include "internal/services/settings/settings.h"
#include "platform/core/time.h"

namespace qelvar::services {
namespace {

using logger::F;
using namespace std::chrono_literals;

constexpr std::string_view kModule = "health_monitor";
constexpr auto kHealthCheckInterval = 30s;
constexpr auto kOfflineThreshold = 180s;
constexpr auto kCriticalThreshold = 300s;
constexpr auto kReportOfflineThreshold = 360s;
constexpr auto kReportCriticalThreshold = 600s;
constexpr auto kGracePeriod = 10s;
constexpr std::string_view kCPUKey = "monitoring.alert_threshold_cpu";
constexpr std::string_view kMemoryKey = "monitoring.alert_threshold_memory";

std::string Dur(std::chrono::nanoseconds d) { return core::FormatDuration(d); }

// A threshold setting that is no finite number keeps the default.
double Threshold(const ConfigManager* config, std::string_view key, double fallback) {
  if (config == nullptr) return fallback;
  const double v = config->GetFloat(key, fallback);
  return std::isfinite(v) ? v : fallback;
}

// A pass's writes (health words, status records, and the alerts and
// notifications of its checks) go in one transaction per kBatchDevices
// devices: one commit each instead of one per row. The transaction begins at
// a chunk's first write, so a chunk with nothing to write keeps no writer of
// the fleet waiting. Without a batch (no database, or it cannot be had)
// every write commits by itself as before.
constexpr size_t kBatchDevices = 500;

class PassBatch {
 public:
  explicit PassBatch(const orm::DB& db) {
    if (!db.Valid()) return;
    if (auto b = db.Pool().BeginBatch()) batch_.emplace(std::move(*b));
  }
  // Called before each device: commits after every kBatchDevices of them.
  void Next() {
    if (batch_ && seen_ > 0 && seen_ % kBatchDevices == 0) (void)batch_->Flush();
    ++seen_;
  }

 private:
  std::optional<sql::WriteBatch> batch_;
  size_t seen_ = 0;
};

// The UUIDs of devices [from, from + kBatchDevices) as bound values.
using PassDevice = HealthMonitorService::PassDevice;

std::vector<sql::Value> ChunkUUIDs(const std::vector<PassDevice>& devices, size_t from) {
  std::vector<sql::Value> out;
  for (size_t i = from; i < devices.size() && i < from + kBatchDevices; ++i) out.emplace_back(devices[i].UUID);
  return out;
}

// A device's newest sign of life: its monitoring status, or its newest
// configuration report when that is newer or alone.
struct SignOfLife {
  std::optional<models::MonitoringStatus> status;  // present: not "unknown"
  std::optional<core::Error> status_error;         // the status read failed
  std::optional<core::TimePoint> time;             // none: no sign at all
  std::string_view source;                         // "monitoring" or "report-status"
  // The load figures the rating takes: the status's, for a "monitoring" sign.
  const models::MonitoringStatus* Load() const { return source == "monitoring" ? &*status : nullptr; }
};

// Both passes read the same signs of life, so a restart rates a device as the
// next periodic pass will: the status through the monitor service (the
// key-value record first, the SQL row after), read for each chunk of devices
// at its start, and the newest configuration row. The configuration rows of
// the whole fleet are read at the pass's first device, in one scan of the
// table (cheaper than an index lookup a device); when that read fails, the
// devices read theirs one by one.
class SignReader {
 public:
  SignReader(const orm::DB& db, MonitorService* monitor, bool packaged)
      : db_(db), monitor_(monitor), packaged_(packaged) {}

  // Called with each device in list order.
  SignOfLife Read(const std::vector<PassDevice>& devices, size_t index) {
    const PassDevice& d = devices[index];
    if (index % kBatchDevices == 0 && monitor_ != nullptr) {
      std::vector<std::string> uuids;
      for (const sql::Value& v : ChunkUUIDs(devices, index)) uuids.emplace_back(v.AsText());
      statuses_ = monitor_->GetMonitoringStatusesV2(uuids);
    }
    if (index == 0 && db_.Valid()) ReadRows();
    SignOfLife sign;
    if (monitor_ != nullptr) {
      auto& s = statuses_[index % kBatchDevices];
      if (!s)
        sign.status_error = s.error();
      else if (s->Status != "unknown")
        sign.status = std::move(*s);
    }
    const std::optional<core::TimePoint> config_time = ConfigTime(d.UUID);
    if (sign.status && (!config_time || sign.status->LastSeen > *config_time)) {
      sign.time = sign.status->LastSeen;
      sign.source = "monitoring";
    } else if (config_time) {
      sign.time = *config_time;
      sign.source = "report-status";
    }
    return sign;
  }

 private:
  // A configuration row as the sign of life reads it: its "updated_at" (none
  // when NULL or no time) and whether the path can read the row at all (the
  // packaged path's reader takes no NULL text).
  struct ConfigRow {
    std::optional<core::TimePoint> time;
    bool readable = true;
  };
  // `column`: "updated_at"; the next one: whether a text column is NULL.
  ConfigRow ReadRow(const sql::Row& r, size_t column) const {
    ConfigRow row;
    row.readable = !(packaged_ && r.Int(column + 1) != 0);
    if (!r.IsNull(column)) {
      if (auto t = r.Time(column)) row.time = *t;
    }
    return row;
  }
  static std::optional<core::TimePoint> TimeOf(const ConfigRow& row) { return row.readable ? row.time : std::nullopt; }

  // The newest row of each device by "updated_at" (a row without a time
  // sorts last, as NULL does). The rows come in any order: no sort.
  void ReadRows() {
    rows_.clear();
    orm::DB db = db_;
    auto rows = db.Pool().Query(
        "SELECT device_uuid, updated_at, error_message IS NULL OR checksum IS NULL OR backend IS NULL FROM configs");
    rows_read_ = rows.has_value();
    if (!rows) return;
    rows_.reserve(rows->size());
    for (const sql::Row& r : *rows) {
      ConfigRow row = ReadRow(r, 1);
      auto [it, fresh] = rows_.try_emplace(r.Text(0), row);
      if (!fresh && row.time && (!it->second.time || *row.time > *it->second.time)) it->second = row;
    }
  }

  std::optional<core::TimePoint> ConfigTime(const std::string& uuid) {
    if (!db_.Valid()) return std::nullopt;
    if (rows_read_) {
      auto it = rows_.find(uuid);
      return it == rows_.end() ? std::nullopt : TimeOf(it->second);
    }
    orm::DB db = db_;
    auto r = db.Pool().QueryRow(
        "SELECT updated_at, error_message IS NULL OR checksum IS NULL OR backend IS NULL FROM configs "
        "WHERE device_uuid = ? ORDER BY julianday(updated_at) DESC LIMIT 1",
        {uuid});
    if (!r) return std::nullopt;
    return TimeOf(ReadRow(*r, 0));
  }

  const orm::DB& db_;
  MonitorService* monitor_;
  bool packaged_;
  bool rows_read_ = false;
  std::vector<core::Result<models::MonitoringStatus>> statuses_;  // the chunk's, in list order
  std::unordered_map<std::string, ConfigRow> rows_;               // every device that has a row
};

}  // namespace

// The alert checks of a pass: the active alerts of a chunk of devices come
// from one read, made at the chunk's first check.
class PassAlerts {
 public:
  PassAlerts(std::shared_ptr<AlertHook> hook, const std::vector<PassDevice>& devices)
      : hook_(std::move(hook)), devices_(devices) {}
  // Called with each device's index in list order, before its checks.
  void At(size_t index) {
    if (index / kBatchDevices != chunk_index_) {
      chunk_.reset();
      read_ = false;
      chunk_index_ = index / kBatchDevices;
    }
  }
  AlertHook::Chunk* Chunk() {
    if (!read_ && hook_) {
      read_ = true;
      std::vector<std::string> uuids;
      const size_t from = chunk_index_ * kBatchDevices;
      for (size_t i = from; i < devices_.size() && i < from + kBatchDevices; ++i) uuids.push_back(devices_[i].UUID);
      chunk_ = hook_->ReadChunk(uuids);
    }
    return chunk_.get();
  }
  // The hook the chunk was read from: a hook attached during the pass reads its own.
  const std::shared_ptr<AlertHook>& Hook() const { return hook_; }

 private:
  std::shared_ptr<AlertHook> hook_;
  const std::vector<PassDevice>& devices_;
  size_t chunk_index_ = 0;
  bool read_ = false;
  std::unique_ptr<AlertHook::Chunk> chunk_;
};

namespace {

// The thresholds of a sign of life: doubled in the grace period; a
// configuration report, which comes less often, gets longer ones after it.
void Thresholds(std::string_view source, bool grace, std::chrono::nanoseconds& problem,
                std::chrono::nanoseconds& critical) {
  critical = kCriticalThreshold;
  problem = kOfflineThreshold;
  if (grace) {
    critical *= 2;
    problem *= 2;
  } else if (source == "report-status") {
    critical = kReportCriticalThreshold;
    problem = kReportOfflineThreshold;
  }
}

class Watcher : public ConfigWatcher {
 public:
  explicit Watcher(HealthMonitorService* owner) : owner_(owner) {}
  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) override {
    owner_->OnConfigChanged(key, old_value, new_value);
  }

 private:
  HealthMonitorService* owner_;
};

}  // namespace

HealthMonitorService::~HealthMonitorService() {
  {
    std::lock_guard lk(loopMu_);
    stopped_ = true;
  }
  loopCv_.notify_all();
  if (loop_.joinable()) loop_.join();
}

core::TimePoint HealthMonitorService::NowTime() const { return options_.clock ? options_.clock() : core::Now(); }

bool HealthMonitorService::IsInStartupGracePeriod() const { return NowTime() - startupTime_ < kGracePeriod; }

void HealthMonitorService::InitPasses() {
  startupTime_ = NowTime();
  logger_.Info("健康監控服務時間配置 (OpenWISP最佳實踐)",
               {F("device_report_interval", Dur(60s)), F("health_check_interval", Dur(kHealthCheckInterval)),
                F("problem_threshold", Dur(kOfflineThreshold)), F("critical_threshold", Dur(kCriticalThreshold)),
                F("module", kModule)});
  cpuThreshold_ = Threshold(configManager_.get(), kCPUKey, 80);
  memoryThreshold_ = Threshold(configManager_.get(), kMemoryKey, 92);
  if (configManager_) {
    watcher_ = std::make_shared<Watcher>(this);
    configManager_->RegisterWatcher(watcher_);
  }
}

void HealthMonitorService::OnConfigChanged(std::string_view key, std::string_view old_value,
                                           std::string_view new_value) {
  logger_.Info("健康監控服務接收到配置變更",
               {F("config_key", key), F("old_value", LoggedSettingValue(key, old_value)),
                F("new_value", LoggedSettingValue(key, new_value)), F("module", kModule)});
  if (key == kCPUKey) {
    cpuThreshold_ = Threshold(configManager_.get(), kCPUKey, 80);
    logger_.Info("更新CPU告警閾值", {F("threshold", cpuThreshold_.load()), F("unit", "%"), F("module", kModule)});
  } else if (key == kMemoryKey) {
    memoryThreshold_ = Threshold(configManager_.get(), kMemoryKey, 92);
    logger_.Info("更新記憶體告警閾值", {F("threshold", memoryThreshold_.load()), F("unit", "%"), F("module", kModule)});
  } else if (key == "monitoring.health_check_interval" || key == "monitoring.device_offline_timeout") {
    logger_.Info("健康檢查時間配置已固定為OpenWISP最佳實踐，忽略配置變更",
                 {F("ignored_config", key), F("module", kModule)});
  }
}

std::string HealthMonitorService::Rate(std::chrono::nanoseconds since, std::chrono::nanoseconds problem,
                                       std::chrono::nanoseconds critical, const models::MonitoringStatus* load) const {
  if (since > critical) return std::string(models::kHealthCritical);
  if (since > problem) return std::string(models::kHealthProblem);
  if (load == nullptr) return std::string(models::kHealthOK);
  // Comparisons with NaN are false, so a figure that is no number never rates.
  const double cpu = cpuThreshold_.load(), mem = memoryThreshold_.load();
  if (load->CPUUsage > cpu + 10) return std::string(models::kHealthCritical);
  if (load->CPUUsage > cpu) return std::string(models::kHealthProblem);
  if (load->MemoryUsage > mem + 5) return std::string(models::kHealthCritical);
  if (load->MemoryUsage > mem) return std::string(models::kHealthProblem);
  if (load->DiskUsage > 95) return std::string(models::kHealthCritical);
  if (load->DiskUsage > 85) return std::string(models::kHealthProblem);
  return std::string(models::kHealthOK);
}

core::Result<std::vector<PassDevice>> HealthMonitorService::ListDevices(bool active_only) {
  if (!db_.Valid()) return core::Fail("failed to get raw SQL connection: database handle is not open");
  orm::DB db = db_;
  // Soft-deleted rows stay out on both paths. A pass reads no more of a
  // device than its name, health word and creation time: with the whole
  // fleet in memory, whole device records are most of the time a pass takes.
  const std::string text = "SELECT uuid, name, health_status, created FROM devices WHERE deleted_at IS NULL";
  auto rows =
      active_only ? db.Pool().Query(text + " AND is_deactivated = ?", {sql::Value(false)}) : db.Pool().Query(text);
  if (!rows) return core::Fail(rows.error());
  std::vector<PassDevice> out;
  out.reserve(rows->size());
  for (const sql::Row& r : *rows) {
    auto created = r.Time(3);
    if (!created) return core::Fail(created.error());
    out.push_back({r.Text(0), r.Text(1), r.Text(2), *created});
  }
  return out;
}

void HealthMonitorService::UpdateAllDeviceHealthStatus() {
  auto devices = ListDevices(false);
  if (!devices) {
    logger_.Error("獲取所有設備失敗", {logger::Err(devices.error()), F("module", kModule)});
    return;
  }
  const core::TimePoint now = NowTime();
  int64_t total = static_cast<int64_t>(devices->size()), ok = 0, problem = 0, critical = 0, unknown = 0, updated = 0,
          no_data = 0, errors = 0;
  const bool grace = IsInStartupGracePeriod();
  PassBatch batch(db_);
  SignReader signs(db_, monitorService_.get(), Packaged());
  PassAlerts alerts(AlertService(), *devices);
  for (size_t index = 0; index < devices->size(); ++index) {
    PassDevice& d = (*devices)[index];
    batch.Next();
    alerts.At(index);
    try {
      const SignOfLife sign = signs.Read(*devices, index);
      std::string word;
      if (sign.status_error && !sign.time) {
        logger_.Error("獲取設備監控狀態失敗",
                      {F("device_name", d.Name), logger::Err(*sign.status_error), F("module", kModule)});
        ++errors;
        continue;
      }
      if (!sign.time) {
        ++no_data;
        if (d.HealthStatus == models::kHealthUnknown) continue;
        ++unknown;
        word = std::string(models::kHealthUnknown);
      } else {
        const auto since = now - *sign.time;
        std::chrono::nanoseconds crit{}, prob{};
        Thresholds(sign.source, grace, prob, crit);
        if (logger_.IsLevelEnabled("DEBUG")) {
          logger_.Debug(
              "健康狀態時間檢查",
              {F("device_name", d.Name), F("now_utc", core::FormatTime(now, core::kDateTime, true)),
               F("last_seen_utc", core::FormatTime(*sign.time, core::kDateTime, true)), F("time_since", Dur(since)),
               F("critical_threshold", Dur(crit)), F("offline_threshold", Dur(prob))});
        }
        if (grace && logger_.IsLevelEnabled("DEBUG")) {
          logger_.Debug("在啟動寬限期內使用寬鬆閾值",
                        {F("device_name", d.Name), F("startup_time_since", Dur(now - startupTime_)),
                         F("grace_period", Dur(kGracePeriod)), F("normal_critical_threshold", Dur(kCriticalThreshold)),
                         F("effective_critical_threshold", Dur(crit)), F("module", kModule)});
        }
        word = Rate(since, prob, crit, sign.Load());
        if (word == models::kHealthOK)
          ++ok;
        else if (word == models::kHealthProblem)
          ++problem;
        else
          ++critical;
      }
      if (word != d.HealthStatus) {
        // A configuration report says nothing of CPU or memory: as in the
        // periodic pass, no alert check rides on a rating made from one.
        if (sign.source == "report-status")
          updateHealthStatusWithoutMonitoringData(d, word);
        else
          updateHealthStatus(d, word, &alerts);
        ++updated;
      }
    } catch (const std::exception& e) {
      // One device's fault never ends the pass.
      ++errors;
      logger_.Error("設備健康檢查異常", {F("device_uuid", d.UUID), F("error", e.what()), F("module", kModule)});
    } catch (...) {
      ++errors;
      logger_.Error("設備健康檢查異常", {F("device_uuid", d.UUID), F("error", "unknown"), F("module", kModule)});
    }
  }
  if (updated > 0 || errors > 0 || no_data > 0) {
    logger_.Info("設備健康狀態初始化完成",
                 {F("total_devices", total), F("status_ok", ok), F("status_problem", problem),
                  F("status_critical", critical), F("status_unknown", unknown), F("updated_count", updated),
                  F("no_monitoring_data", no_data), F("errors", errors), F("module", kModule)});
  }
}

void HealthMonitorService::checkDeviceHealth() {
  auto devices = ListDevices(true);
  if (!devices) {
    logger_.Error("獲取設備進行健康檢查失敗", {logger::Err(devices.error()), F("module", kModule)});
    return;
  }
  const core::TimePoint now = NowTime();
  const bool grace = IsInStartupGracePeriod();
  PassBatch batch(db_);
  SignReader signs(db_, monitorService_.get(), Packaged());
  PassAlerts alerts(AlertService(), *devices);
  for (size_t index = 0; index < devices->size(); ++index) {
    PassDevice& d = (*devices)[index];
    batch.Next();
    alerts.At(index);
    try {
      const SignOfLife sign = signs.Read(*devices, index);
      if (!sign.time) {
        if (now - d.Created <= kOfflineThreshold) continue;
        if (d.HealthStatus != models::kHealthUnknown) {
          updateHealthStatusWithoutMonitoringData(d, std::string(models::kHealthUnknown));
        }
        continue;
      }
      const auto since = now - *sign.time;
      std::chrono::nanoseconds crit{}, prob{};
      Thresholds(sign.source, grace, prob, crit);
      if (grace && logger_.IsLevelEnabled("DEBUG")) {
        logger_.Debug("checkDeviceHealth使用啟動寬限期閾值",
                      {F("device_name", d.Name), F("startup_time_since", Dur(now - startupTime_)),
                       F("grace_period", Dur(kGracePeriod)), F("original_critical", Dur(kCriticalThreshold)),
                       F("effective_critical", Dur(crit)), F("module", kModule)});
      }
      const models::MonitoringStatus* load = sign.Load();
      const std::string word = Rate(since, prob, crit, load);
      if (!Confirm(d, word, sign.source, now)) continue;
      if (word != d.HealthStatus) {
        if (load)
          updateHealthStatusWithMonitoringData(d, word, *load, &alerts);
        else
          updateHealthStatusWithoutMonitoringData(d, word);
      } else if (load) {
        CheckAlerts(d, load, &alerts);
      }
    } catch (const std::exception& e) {
      logger_.Error("設備健康檢查異常", {F("device_uuid", d.UUID), F("error", e.what()), F("module", kModule)});
    } catch (...) {
      logger_.Error("設備健康檢查異常", {F("device_uuid", d.UUID), F("error", "unknown"), F("module", kModule)});
    }
  }
}

bool HealthMonitorService::Confirm(const PassDevice& d, const std::string& word, std::string_view source,
                                   core::TimePoint now) {
  if (d.HealthStatus == models::kHealthOK && word == models::kHealthProblem) {
    std::lock_guard lk(detectionMutex_);
    auto it = firstOfflineDetection_.find(d.UUID);
    if (it == firstOfflineDetection_.end()) {
      logger_.Info("首次檢測設備問題，等待確認",
                   {F("device_name", d.Name), F("device_uuid", d.UUID), F("data_source", source),
                    F("reason", "hysteresis_first_detection"), F("module", kModule)});
      firstOfflineDetection_[d.UUID] = now;
      return false;
    }
    const auto waited = now - it->second;
    if (waited >= kHealthCheckInterval) {
      logger_.Warn("設備問題狀態已確認", {F("device_name", d.Name), F("device_uuid", d.UUID),
                                          F("confirmation_time_seconds", std::chrono::duration<double>(waited).count()),
                                          F("data_source", source), F("module", kModule)});
      firstOfflineDetection_.erase(it);
      return true;
    }
    if (logger_.IsLevelEnabled("DEBUG") && sampler_ && sampler_->ShouldLog("hysteresis_waiting", "DEBUG")) {
      logger_.Debug(
          "設備狀態等待確認中",
          {F("device_name", d.Name), F("device_uuid", d.UUID),
           F("waiting_seconds", std::chrono::duration<double>(waited).count()),
           F("required_seconds", std::chrono::duration<double>(kHealthCheckInterval).count()), F("module", kModule)});
    }
    return false;
  }
  if (word == models::kHealthOK && d.HealthStatus != models::kHealthOK) {
    {
      std::lock_guard lk(detectionMutex_);
      firstOfflineDetection_.erase(d.UUID);
    }
    logger_.Info("設備恢復正常狀態",
                 {F("device_name", d.Name), F("device_uuid", d.UUID), F("old_status", d.HealthStatus),
                  F("new_status", word), F("data_source", source), F("module", kModule)});
  }
  return true;
}

bool HealthMonitorService::WriteHealth(PassDevice& d, const std::string& word) {
  core::Error last("database handle is not open");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (db_.Valid()) {
      orm::DB db = db_;
      auto r = db.Exec("UPDATE devices SET health_status = ? WHERE uuid = ?", {word, d.UUID});
      if (r) {
        d.HealthStatus = word;
        return true;
      }
      last = r.error();
    }
    if (attempt == 2 || !isLockError(last)) break;
    std::this_thread::sleep_for(attempt == 0 ? options_.retry_wait_1 : options_.retry_wait_2);
  }
  logger_.Error("更新設備健康狀態失敗", {F("device_uuid", d.UUID), logger::Err(last), F("module", kModule)});
  return false;
}

void HealthMonitorService::AddStatusRecord(const PassDevice& d, const std::string& word) {
  const core::TimePoint now = core::Now();
  models::DeviceStatusRecord rec;
  rec.DeviceUUID = d.UUID;
  nlohmann::json status = nlohmann::json::object();
  status["health_status"] = word;
  status["timestamp"] = core::FormatTime(now, core::kRFC3339Nano);
  rec.Status = orm::JSON(status);
  rec.CreatedAt = now;
  orm::DB db = db_;
  if (auto st = db.Create(rec); !st) {
    logger_.Error("創建健康狀態記錄失敗", {logger::Err(st.error()), F("module", kModule)});
  }
}

void HealthMonitorService::CheckAlerts(const PassDevice& d, const models::MonitoringStatus* status, PassAlerts* chunk) {
  std::shared_ptr<AlertHook> alerts = AlertService();
  if (!alerts) return;
  core::Status st;
  if (chunk != nullptr && chunk->Hook() == alerts) {
    // The device as the pass holds it: its health word was just written.
    const AlertSubject subject{d.UUID, d.Name, d.HealthStatus};
    st = status ? alerts->CheckWithStatus(subject, *status, chunk->Chunk()) : alerts->Check(subject, chunk->Chunk());
  } else {
    st = status ? alerts->CheckAndCreateAlertsWithStatus(d.UUID, *status) : alerts->CheckAndCreateAlerts(d.UUID);
  }
  if (!st) {
    logger_.Error("檢查設備告警失敗", {F("device_uuid", d.UUID), logger::Err(st.error()), F("module", kModule)});
  }
}

void HealthMonitorService::updateHealthStatusWithMonitoringData(PassDevice& d, const std::string& word,
                                                                const models::MonitoringStatus& status,
                                                                PassAlerts* chunk) {
  if (word != d.HealthStatus && logger_.IsLevelEnabled("DEBUG")) {
    logger_.Debug("更新設備健康狀態", {F("device_name", d.Name), F("old_status", d.HealthStatus), F("new_status", word),
                                       F("cpu", status.CPUUsage), F("mem", status.MemoryUsage), F("module", kModule)});
  }
  if (!WriteHealth(d, word)) return;
  // The alert service reads the device from the database: the write comes first.
  CheckAlerts(d, &status, chunk);
  AddStatusRecord(d, word);
}

void HealthMonitorService::updateHealthStatusWithoutMonitoringData(PassDevice& d, const std::string& word) {
  if (word != d.HealthStatus && logger_.IsLevelEnabled("DEBUG")) {
    logger_.Debug("更新設備健康狀態(無監控數據)", {F("device_name", d.Name), F("old_status", d.HealthStatus),
                                                   F("new_status", word), F("module", kModule)});
  }
  if (!WriteHealth(d, word)) return;
  AddStatusRecord(d, word);
}

void HealthMonitorService::updateHealthStatus(PassDevice& d, const std::string& word, PassAlerts* chunk) {
  updateHealthStatusWithoutMonitoringData(d, word);
  CheckAlerts(d, nullptr, chunk);
}

core::Status HealthMonitorService::ProcessMonitoringData(std::string_view device_uuid,
                                                         const ReportMonitoring* figures) {
  if (figures == nullptr) return core::Ok();
  if (!db_.Valid()) return core::Fail("database handle is not open");
  const ReportMonitoring& f = *figures;
  const core::TimePoint now = core::Now();
  orm::DB db = db_;
  const orm::Query where = orm::Where("device_uuid = ?", {sql::Value(device_uuid)});
  auto existing = db.First<models::MonitoringStatus>(where);
  core::Status st;
  if (!existing && core::Is(existing.error(), core::kRecordNotFound)) {
    models::MonitoringStatus s;
    s.DeviceUUID = std::string(device_uuid);
    s.Status = "ok";
    s.CPUUsage = f.CPUUsage;
    s.MemoryUsage = f.MemoryUsage;
    s.DiskUsage = f.DiskUsage;
    s.PingLoss = f.PingLoss;
    s.SignalStrength = f.SignalStrength;
    s.WifiClients = f.WifiClients;
    s.Uptime = f.Uptime;
    s.LastSeen = s.UpdatedAt = s.CreatedAt = now;
    st = db.Create(s);
  } else if (!existing) {
    st = core::Fail(existing.error());
  } else {
    // Only the figures that are not zero overwrite the stored ones.
    std::vector<orm::Assignment> set = {{"last_seen", sql::Value(now)}, {"updated_at", sql::Value(now)}};
    auto put = [&](const char* column, double v) {
      if (v != 0) set.emplace_back(column, sql::Value(v));
    };
    put("cpu_usage", f.CPUUsage);
    put("memory_usage", f.MemoryUsage);
    put("disk_usage", f.DiskUsage);
    put("ping_loss", f.PingLoss);
    if (f.SignalStrength != 0) set.emplace_back("signal_strength", sql::Value(int64_t{f.SignalStrength}));
    if (f.WifiClients != 0) set.emplace_back("wifi_clients", sql::Value(int64_t{f.WifiClients}));
    if (f.Uptime != 0) set.emplace_back("uptime", sql::Value(f.Uptime));
    auto r = db.UpdateWhere<models::MonitoringStatus>(where, set);
    st = r ? core::Ok() : core::Status(core::Fail(r.error()));
  }
  if (!st) {
    logger_.Error("保存設備監控狀態失敗",
                  {F("device_uuid", device_uuid), logger::Err(st.error()), F("module", kModule)});
    return st;
  }
  if (auto alerts = AlertService()) {
    if (auto stored = db.First<models::MonitoringStatus>(where)) {
      if (auto a = alerts->CheckAndCreateAlertsWithStatus(device_uuid, *stored); !a) {
        logger_.Warn("檢查設備告警失敗", {F("device_uuid", device_uuid), logger::Err(a.error()), F("module", kModule)});
      }
    }
  }
  auto device = db.First<models::Device>(orm::Where("uuid = ?", {sql::Value(device_uuid)}));
  if (device) {
    const bool high = f.CPUUsage > cpuThreshold_.load() || f.MemoryUsage > memoryThreshold_.load();
    PassDevice d{device->UUID, device->Name, device->HealthStatus, device->Created};
    updateHealthStatus(d, std::string(high ? models::kHealthProblem : models::kHealthOK), nullptr);
  }
  if (sampler_ && logger_.IsLevelEnabled("DEBUG") && sampler_->ShouldLog("monitoring_success", "DEBUG")) {
    logger_.Debug("監控數據處理成功", {F("device_uuid", device_uuid), F("cpu_usage", f.CPUUsage),
                                       F("memory_usage", f.MemoryUsage), F("module", kModule)});
  }
  return core::Ok();
}

void HealthMonitorService::StartMonitoring() {
  UpdateAllDeviceHealthStatus();
  checkDeviceHealth();
  {
    std::lock_guard lk(loopMu_);
    if (stopped_ || loop_.joinable()) return;
  }
  loop_ = std::jthread([this](std::stop_token stop) { LoopBody(stop); });
}

void HealthMonitorService::LoopBody(std::stop_token stop) {
  // Ticks sit on a fixed grid. A tick due during a pass is held (one at
  // most) and taken at once afterwards; later ones are dropped, so passes
  // never overlap.
  using steady = std::chrono::steady_clock;
  const auto origin = steady::now();
  auto next = origin + kHealthCheckInterval;
  while (true) {
    {
      std::unique_lock lk(loopMu_);
      loopCv_.wait_until(lk, stop, next, [&] { return stopped_; });
      if (stopped_ || stop.stop_requested()) return;
    }
    try {
      checkDeviceHealth();
    } catch (...) {
      // The loop outlives any pass.
      logger_.Error("健康檢查週期異常", {F("module", kModule)});
    }
    const auto now = steady::now();
    next += kHealthCheckInterval;
    if (next <= now) next = origin + ((now - origin) / kHealthCheckInterval) * kHealthCheckInterval;
  }
}

void HealthMonitorService::StopMonitoring() {
  {
    std::lock_guard lk(loopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  logger_.Info("停止設備健康監控服務", {F("operation", "service_stop"), F("module", kModule)});
  loopCv_.notify_all();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

}  // namespace qelvar::services

// HealthMonitorService: the health monitor. This file holds its record and
// the operations that the report paths call on it:
//  - ProcessMonitoringDataSimple stores the load figures of the agent's JSON
//    configuration status report as the device's monitoring_statuses row (and,
//    on the mapper path, lifts an unhealthy device back to "ok"); it uses only
//    the database handle it is given, so callers may run it on a bare instance
//    without logger or sampler, which then logs nothing;
//  - UpdateDeviceLastSeenTx records the device's last sign of life in its
//    key-value status record; it never fails, so it never rolls back a caller;
//  - UpdateDeviceLastSeen does the same inside a transaction of its own, with
//    retries on lock errors.
// The periodic health passes, thresholds and the alert hook join this record.
// Any thread may call these; they take no lock of the health monitor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "internal/models/monitoring_records.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class MonitorService;
class ConfigManager;
class AlertHook;
class ConfigWatcher;
class PassAlerts;

// The load figures of the JSON configuration status report ("monitoring").
struct ReportMonitoring {
  double CPUUsage = 0;     // "cpu_usage", percent
  double MemoryUsage = 0;  // "memory_usage"
  double DiskUsage = 0;    // "disk_usage"
  double PingLoss = 0;     // "ping_loss"
  int SignalStrength = 0;  // "signal_strength"
  int WifiClients = 0;     // "wifi_clients"
  int64_t Uptime = 0;      // "uptime", seconds
};

// Reads the figures from a JSON object: every key optional; a number that
// does not fit its field (a fraction in an integer, too large, not finite) or
// a value of another type fails.
core::Result<ReportMonitoring> ReportMonitoringFromJSON(const nlohmann::json& value);

// True when the error text, in lower case, holds "database is locked",
// "database table is locked" or "database schema is locked".
bool isLockError(const core::Error& err);

struct HealthMonitorOptions {
  // Waits of UpdateDeviceLastSeen after a lock error (before the 2nd, the 3rd attempt).
  std::chrono::nanoseconds retry_wait_1 = std::chrono::milliseconds(100);
  std::chrono::nanoseconds retry_wait_2 = std::chrono::milliseconds(200);
  // The wall clock of the passes and of the grace period (tests move it).
  std::function<core::TimePoint()> clock = nullptr;
  std::optional<bool> packaged;  // default: IS_PACKAGED == "true"
};

class HealthMonitorService {
 public:
  // A device as the passes read it: no more than they use.
  struct PassDevice {
    std::string UUID;
    std::string Name;
    models::HealthStatus HealthStatus;
    core::TimePoint Created{};
  };

  // A bare instance: no database, monitor service, logger or sampler.
  HealthMonitorService() = default;
  HealthMonitorService(orm::DB db, std::shared_ptr<MonitorService> monitor, std::shared_ptr<ConfigManager> config,
                       logger::Logger log, HealthMonitorOptions options = {});
  ~HealthMonitorService();
  HealthMonitorService(const HealthMonitorService&) = delete;
  HealthMonitorService& operator=(const HealthMonitorService&) = delete;

  // ---- the passes (health_monitor_passes.cc)
  // Runs the start-up pass and one periodic pass on the caller's thread, then
  // starts the loop task that runs a periodic pass every 30 s. Call once.
  void StartMonitoring();
  // Ends the loop; a pass under way runs to its end first. Call once.
  void StopMonitoring();
  // The settings watcher: the CPU and memory thresholds follow their settings.
  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value);
  bool IsInStartupGracePeriod() const;
  // The start-up pass: every device not soft-deleted, from the sign of life
  // the periodic pass reads, without the confirmation of problems.
  void UpdateAllDeviceHealthStatus();
  // The periodic pass: every device neither soft-deleted nor deactivated,
  // from its newest sign of life, with the 30 s confirmation of problems.
  void checkDeviceHealth();

  // The rating of both passes; `load` null when the sign of life carries no
  // load figures. Strict comparisons throughout.
  std::string Rate(std::chrono::nanoseconds since, std::chrono::nanoseconds problem, std::chrono::nanoseconds critical,
                   const models::MonitoringStatus* load) const;
  double CPUThreshold() const { return cpuThreshold_.load(); }
  double MemoryThreshold() const { return memoryThreshold_.load(); }

  // `figures` null: success, nothing written.
  core::Status ProcessMonitoringDataSimple(orm::DB& db, std::string_view device_uuid,
                                           const ReportMonitoring* figures) const;
  // Stores the figures on the mapper path (a figure of 0 keeps the stored
  // value), asks the alert service, then rates the device from CPU and memory
  // alone and applies the word. `figures` null: success, nothing written.
  core::Status ProcessMonitoringData(std::string_view device_uuid, const ReportMonitoring* figures);
  // `tx` is not used: the record lives in the key-value store. Always success.
  core::Status UpdateDeviceLastSeenTx(orm::DB* tx, std::string_view device_uuid) const;
  core::Status UpdateDeviceLastSeen(std::string_view device_uuid) const;

  const std::shared_ptr<MonitorService>& Monitor() const { return monitorService_; }

  // Attaches the alert service (null detaches it). Any thread; a pass under
  // way sees the new hook from its next device on.
  void SetAlertService(std::shared_ptr<AlertHook> alerts);
  std::shared_ptr<AlertHook> AlertService() const;

 private:
  bool Packaged() const;

  orm::DB db_;
  std::shared_ptr<MonitorService> monitorService_;
  std::shared_ptr<ConfigManager> configManager_;
  logger::Logger logger_;  // writes nothing on a bare instance
  std::shared_ptr<logger::LogSampler> sampler_;
  HealthMonitorOptions options_;

  void InitPasses();  // the constructor's thresholds, time line and watcher
  core::TimePoint NowTime() const;
  // Holds a new "problem" of a healthy device back until it has lasted 30 s;
  // true when the change may go through.
  bool Confirm(const PassDevice& d, const std::string& word, std::string_view source, core::TimePoint now);
  // `chunk`: the pass's alert chunk, null outside a pass.
  void updateHealthStatusWithMonitoringData(PassDevice& d, const std::string& word,
                                            const models::MonitoringStatus& status, PassAlerts* chunk);
  void updateHealthStatusWithoutMonitoringData(PassDevice& d, const std::string& word);
  void updateHealthStatus(PassDevice& d, const std::string& word, PassAlerts* chunk);
  bool WriteHealth(PassDevice& d, const std::string& word);
  void AddStatusRecord(const PassDevice& d, const std::string& word);
  void CheckAlerts(const PassDevice& d, const models::MonitoringStatus* status, PassAlerts* chunk);
  core::Result<std::vector<PassDevice>> ListDevices(bool active_only);
  void LoopBody(std::stop_token stop);

  std::atomic<double> cpuThreshold_{80};
  std::atomic<double> memoryThreshold_{92};
  core::TimePoint startupTime_{};
  std::shared_ptr<ConfigWatcher> watcher_;  // registered weakly with the settings cache

  std::mutex detectionMutex_;
  std::map<std::string, core::TimePoint> firstOfflineDetection_;  // guarded by detectionMutex_

  std::mutex loopMu_;  // guards stopped_ and wakes the loop
  std::condition_variable_any loopCv_;
  bool stopped_ = false;  // guarded by loopMu_
  std::jthread loop_;

  mutable std::mutex alertMu_;
  std::shared_ptr<AlertHook> alertService_;  // guarded by alertMu_
};

// The health monitor of the process, with the module logger "health_monitor".
std::unique_ptr<HealthMonitorService> NewHealthMonitorService(orm::DB db, std::shared_ptr<MonitorService> monitor,
                                                              std::shared_ptr<ConfigManager> config);

}  // namespace qelvar::services

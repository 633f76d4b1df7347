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

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class MonitorService;
class ConfigManager;
class AlertHook;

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
  std::optional<bool> packaged;  // default: IS_PACKAGED == "true"
};

class HealthMonitorService {
 public:
  // A bare instance: no database, monitor service, logger or sampler.
  HealthMonitorService() = default;
  HealthMonitorService(orm::DB db, std::shared_ptr<MonitorService> monitor, std::shared_ptr<ConfigManager> config,
                       logger::Logger log, HealthMonitorOptions options = {});

  // `figures` null: success, nothing written.
  core::Status ProcessMonitoringDataSimple(orm::DB& db, std::string_view device_uuid,
                                           const ReportMonitoring* figures) const;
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

  mutable std::mutex alertMu_;
  std::shared_ptr<AlertHook> alertService_;  // guarded by alertMu_
};

// The health monitor of the process, with the module logger "health_monitor".
std::unique_ptr<HealthMonitorService> NewHealthMonitorService(orm::DB db, std::shared_ptr<MonitorService> monitor,
                                                              std::shared_ptr<ConfigManager> config);

}  // namespace qelvar::services

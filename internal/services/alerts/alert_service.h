// AlertService: turns the health monitor's check of one device into
// threshold alerts. Seven fixed conditions (two on the health status, five on
// load and radio figures) are raised, refreshed while active, and cleared
// automatically once they no longer hold; raises and automatic clears create
// device notifications. Operators acknowledge, clear and delete alerts and
// read lists, history and counts through the shared statistics cache, which
// this service makes.
//
// Checks come from the health monitor's thread; operator calls from any
// number of request threads. Locks: pingMu_ guards pingLossHistory_,
// limiterMu_ guards alertRateLimiter_, healthMu_ guards lastHealthStatus_;
// none is held across a store or notification call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/models/device.h"
#include "internal/models/monitoring_records.h"
#include "internal/repository/alert_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/services/common/common.h"
#include "internal/services/monitoring/monitoring.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::services {

class HealthMonitorService;
class MonitoringService;
class NotificationService;

// The fixed thresholds of the conditions (not the health monitor's settings).
inline constexpr double kAlertCPUThreshold = 80;
inline constexpr double kAlertMemoryThreshold = 92;
inline constexpr double kAlertPingLossThreshold = 40;
inline constexpr double kAlertPingLossSevere = 80;
inline constexpr double kAlertClientCountThreshold = 100;
inline constexpr double kAlertSignalThreshold = -70;
inline constexpr std::chrono::seconds kAlertRateLimitWindow{300};

// The figures of one check; a missing figure plays no part.
struct AlertMetrics {
  std::optional<double> cpu_usage;
  std::optional<double> memory_usage;
  std::optional<double> disk_usage;
  std::optional<double> ping_packet_loss;
  std::optional<double> avg_signal_strength;
  std::optional<core::TimePoint> last_seen;
};

// The start-up grace of the health monitor: no "critical" raise or clear
// while less than `period` has passed since `startup_time`.
struct StartupGrace {
  core::TimePoint startup_time{};
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  // When set, asked in place of the two fields (the health monitor's own test).
  std::function<bool()> in_grace;
};

struct AlertServiceOptions {
  std::function<core::TimePoint()> now;  // default core::Now
  StatsCacheOptions cache;               // of the shared statistics cache
  std::optional<bool> packaged;          // default: the process mode
};

class AlertService : public AlertHook {
 public:
  AlertService(std::shared_ptr<repository::AlertRepository> alert_repo,
               std::shared_ptr<repository::DeviceRepository> device_repo,
               std::shared_ptr<MonitoringService> monitoring_service,
               std::shared_ptr<NotificationService> notification_service, const logger::Logger& log,
               AlertServiceOptions options = {});

  // Links the health monitor (null unlinks it) with its start-up grace.
  void SetHealthMonitorService(HealthMonitorService* health_monitor, StartupGrace grace);
  // The one shared statistics cache of the process.
  StatsCache* GetStatsCache() const { return statsCache_.get(); }

  // The full check from the device's latest monitoring status.
  core::Status CheckAndCreateAlertsWithStatus(std::string_view device_uuid,
                                              const models::MonitoringStatus& status) override;
  // The same check with the figures of the monitoring service.
  core::Status CheckAndCreateAlerts(std::string_view device_uuid) override;
  // A pass's chunk: the active alerts of its devices in one query; the
  // checks below take a device's from it once, then read their own.
  std::unique_ptr<Chunk> ReadChunk(const std::vector<std::string>& device_uuids) override;
  core::Status CheckWithStatus(const AlertSubject& device, const models::MonitoringStatus& status,
                               Chunk* chunk) override;
  core::Status Check(const AlertSubject& device, Chunk* chunk) override;

  core::Result<std::vector<models::Alert>> GetAlerts(const repository::AlertFilters& filters);
  core::Result<models::Alert> GetAlert(uint64_t id);
  core::Result<std::optional<std::vector<models::AlertHistory>>> GetAlertHistory(uint64_t id);
  core::Result<repository::AlertStats> GetAlertStats();
  core::Status AcknowledgeAlert(uint64_t id, std::string_view by);
  core::Status ClearAlert(uint64_t id, std::string_view by);
  core::Status DeleteAlert(uint64_t id);

 private:
  // What one check knows: the device and its active alerts by condition.
  struct CheckState;
  class ChunkAlerts;

  core::TimePoint Now() const;
  bool Packaged() const;
  static CheckState StateOf(const models::Device& device);
  static CheckState StateOf(const AlertSubject& device);
  AlertMetrics LatestMetrics(std::string_view device_uuid) const;
  core::Status RunChecks(CheckState& s, const AlertMetrics& metrics, ChunkAlerts* chunk);
  void RememberHealth(std::string_view uuid, std::string_view name, std::string_view health);

  void checkHealthAlerts(CheckState& s, const AlertMetrics& m);
  void checkCPUAlert(CheckState& s, const AlertMetrics& m);
  void checkMemoryAlert(CheckState& s, const AlertMetrics& m);
  void checkPingAlert(CheckState& s, const AlertMetrics& m);
  void checkClientCountAlert(CheckState& s, size_t client_count);
  void checkSignalStrengthAlert(CheckState& s, const AlertMetrics& m);

  // Reserves the device and condition for 300 s; false when reserved already.
  // `previous` receives the time it replaced, for giving it back.
  bool passRateLimiter(const std::string& key, std::optional<core::TimePoint>& previous, core::TimePoint& reserved);
  void restoreRateLimiter(const std::string& key, const std::optional<core::TimePoint>& previous,
                          core::TimePoint reserved);
  void createOrUpdateAlertWithDetail(CheckState& s, std::string_view type, std::string_view condition,
                                     std::string_view detail, double value, double threshold);
  void createNotificationForAlert(const CheckState& s, const models::Alert& alert);
  void clearAlertIfExists(CheckState& s, std::string_view condition);
  void recordHistory(uint64_t alert_id, std::string_view action, std::string_view by, std::string_view previous,
                     std::string_view next);
  void invalidateCaches();

  std::shared_ptr<repository::AlertRepository> alertRepo_;
  std::shared_ptr<repository::DeviceRepository> deviceRepo_;
  std::shared_ptr<MonitoringService> monitoringService_;
  std::shared_ptr<NotificationService> notificationService_;
  logger::Logger logger_;
  std::unique_ptr<StatsCache> statsCache_;
  AlertServiceOptions options_;

  mutable std::shared_mutex linkMu_;  // guards healthMonitorService_, grace_
  HealthMonitorService* healthMonitorService_ = nullptr;
  StartupGrace grace_;

  mutable std::shared_mutex pingMu_;
  std::unordered_map<std::string, bool> pingLossHistory_;  // last sample at or above 40
  mutable std::shared_mutex limiterMu_;
  std::unordered_map<std::string, core::TimePoint> alertRateLimiter_;  // "<uuid>-<condition>"
  mutable std::shared_mutex healthMu_;
  std::unordered_map<std::string, models::HealthStatus> lastHealthStatus_;
};

std::shared_ptr<AlertService> NewAlertService(std::shared_ptr<repository::AlertRepository> alert_repo,
                                              std::shared_ptr<repository::DeviceRepository> device_repo,
                                              std::shared_ptr<MonitoringService> monitoring_service,
                                              std::shared_ptr<NotificationService> notification_service,
                                              const logger::Logger& log, AlertServiceOptions options = {});

// The cache key of a list: "alerts:map[k:v k:v]" with the keys in order.
std::string AlertListCacheKey(const repository::AlertFilters& filters);

}  // namespace qelvar::services

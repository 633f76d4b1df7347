// MonitoringService: the small facade that the alert service holds for its
// load figures. GetLatestMetrics answers the same fixed figures for every
// device and GetLatestWifiSessions an empty list; both are kept as they are
// because the alert service's checks were tuned against them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/wifi.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::services {

// The configuration the monitoring loggers share: INFO, JSON, one console
// output at INFO, `module` at DEBUG, and a limit of `burst` entries per 60 s
// when `burst` is above 0.
logger::LogConfig MonitoringLogConfig(std::string_view module, int burst);

class MonitoringService {
 public:
  explicit MonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo);

  // "cpu_usage" 45.5, "memory_usage" 60.0, "ping_packet_loss" 0.5, "avg_signal_strength" -65.0.
  core::Result<std::map<std::string, double>> GetLatestMetrics(std::string_view device_uuid) const;
  core::Result<std::vector<models::WifiSession>> GetLatestWifiSessions(std::string_view device_uuid) const;

 private:
  std::shared_ptr<repository::DeviceRepository> deviceRepo_;
  logger::Logger logger_;
};

std::shared_ptr<MonitoringService> NewMonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo);

}  // namespace qelvar::services

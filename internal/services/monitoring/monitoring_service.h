// MonitoringService: the small facade that the alert service holds for a
// device's latest load figures. GetLatestWifiSessions answers an empty list.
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

class MonitorService;

class MonitoringService {
 public:
  explicit MonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo);

  // Where the figures come from; set once at start-up, before any read.
  void SetMonitorService(std::shared_ptr<MonitorService> monitor) { monitor_ = std::move(monitor); }

  // The device's latest status figures, "cpu_usage", "memory_usage",
  // "ping_packet_loss" and "avg_signal_strength", each only when its status
  // holds it: each member of the key-value status record that holds a number,
  // the others from the SQL status row. A device with no status, or no monitor
  // service, gives an empty map, never made-up figures, so a check never
  // clears a real alert on figures it did not see.
  core::Result<std::map<std::string, double>> GetLatestMetrics(std::string_view device_uuid) const;
  core::Result<std::vector<models::WifiSession>> GetLatestWifiSessions(std::string_view device_uuid) const;

 private:
  std::shared_ptr<repository::DeviceRepository> deviceRepo_;
  std::shared_ptr<MonitorService> monitor_;
  logger::Logger logger_;
};

std::shared_ptr<MonitoringService> NewMonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo);

}  // namespace qelvar::services

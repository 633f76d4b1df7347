// MonitorHandler: the monitoring handlers of "/api/v1/monitoring". Here the
// agents' metric post, POST "/api/v1/monitoring/device/:uuid/": the device key
// ("X-Device-Key", else the query "key"; never a form field) authenticates it,
// the body is a monitoring document in either of the agent's forms, and the
// monitor service stores it. One long-lived instance; any worker may call it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::services {
class DeviceService;
class MonitorService;
}  // namespace qelvar::services

namespace qelvar::handlers {

// The largest monitoring document taken (some 5,000 Wi-Fi clients); a larger
// body is refused before it is read.
inline constexpr size_t kMonitoringBodyLimit = size_t{4} << 20;

class MonitorHandler {
 public:
  // `devices` is the composition root's long-lived device service, never null.
  MonitorHandler(std::shared_ptr<services::MonitorService> monitor, std::shared_ptr<services::DeviceService> devices);

  void CollectDeviceMetrics(http::Context& c);

  // The operator's reads (monitor_handler_reads.cc): JSON objects of their
  // own, errors as {"error": text}.
  void GetDashboard(http::Context& c);
  void ListDeviceMonitoring(http::Context& c);
  void GetDeviceMonitoring(http::Context& c);
  void GetDeviceCharts(http::Context& c);
  void GetDeviceInterfaces(http::Context& c);
  // Records the device's last sign of life alone (for a body that cannot be read).
  core::Status updateLastSeenOnly(std::string_view device_uuid);

 private:
  std::shared_ptr<services::MonitorService> monitorService_;
  std::shared_ptr<services::DeviceService> deviceService_;
  logger::Logger logger_;
  std::shared_ptr<logger::LogSampler> rateLimiter_;
};

std::unique_ptr<MonitorHandler> NewMonitorHandler(std::shared_ptr<services::MonitorService> monitor,
                                                  std::shared_ptr<services::DeviceService> devices);

}  // namespace qelvar::handlers

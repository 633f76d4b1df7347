/*
 * Supplies a shared logger, its configuration, and a service whose two getters ignore the device
 * and answer with constant data.
 */
#include "internal/services/monitoring_service.h"

namespace qelvar::services {
namespace {

const logger::Logger& MonitoringLogger() {
  // Built once, on first use; each service then copies it.
  static const logger::Logger log = logger::NewLogger(MonitoringLogConfig("monitoring", 0)).WithModule("monitoring");
  return log;
}

}  // namespace

logger::LogConfig MonitoringLogConfig(std::string_view module, int burst) {
  logger::LogConfig cfg;
  cfg.GlobalLevel = "INFO";
  cfg.Format = "json";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = "INFO"}};
  cfg.ModuleLevels[std::string(module)] = "DEBUG";
  // With a burst of 0 or below the limit keeps the logger's own default.
  if (burst > 0) cfg.Performance.RateLimit = {.Enabled = true, .Interval = std::chrono::seconds(60), .Burst = burst};
  return cfg;
}

MonitoringService::MonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo)
    : deviceRepo_(std::move(device_repo)), logger_(MonitoringLogger()) {}

std::shared_ptr<MonitoringService> NewMonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo) {
  return std::make_shared<MonitoringService>(std::move(device_repo));
}

core::Result<std::map<std::string, double>> MonitoringService::GetLatestMetrics(std::string_view) const {
  return std::map<std::string, double>{
      {"cpu_usage", 45.5}, {"memory_usage", 60.0}, {"ping_packet_loss", 0.5}, {"avg_signal_strength", -65.0}};
}

// Succeeds for unknown devices too, so an empty list is no sign of a failed lookup.
core::Result<std::vector<models::WifiSession>> MonitoringService::GetLatestWifiSessions(std::string_view) const {
  return std::vector<models::WifiSession>{};
}

}  // namespace qelvar::services

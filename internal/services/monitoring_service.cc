#include "internal/services/monitoring_service.h"

namespace qelvar::services {
namespace {

const logger::Logger& MonitoringLogger() {
  static const logger::Logger log = [] {
    logger::LogConfig cfg;
    cfg.GlobalLevel = "INFO";
    cfg.Format = "json";
    cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = "INFO"}};
    cfg.ModuleLevels["monitoring"] = "DEBUG";
    return logger::NewLogger(std::move(cfg)).WithModule("monitoring");
  }();
  return log;
}

}  // namespace

MonitoringService::MonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo)
    : deviceRepo_(std::move(device_repo)), logger_(MonitoringLogger()) {}

std::shared_ptr<MonitoringService> NewMonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo) {
  return std::make_shared<MonitoringService>(std::move(device_repo));
}

core::Result<std::map<std::string, double>> MonitoringService::GetLatestMetrics(std::string_view) const {
  return std::map<std::string, double>{
      {"cpu_usage", 45.5}, {"memory_usage", 60.0}, {"ping_packet_loss", 0.5}, {"avg_signal_strength", -65.0}};
}

core::Result<std::vector<models::WifiSession>> MonitoringService::GetLatestWifiSessions(std::string_view) const {
  return std::vector<models::WifiSession>{};
}

}  // namespace qelvar::services

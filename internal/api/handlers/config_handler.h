// ConfigHandler: the agent protocol after registration. An access point's
// agent polls its checksum, downloads its configuration archive when the
// checksum changed, reports whether the configuration applied (with optional
// monitoring figures) and reports its model, OS and firmware version:
//
//   GET  /controller/checksum/:uuid/          (also /api/v1/controller/checksum/:uuid/)
//   GET  /controller/download-config/:uuid/
//   POST /controller/report-status/:uuid/
//   POST /controller/update-info/:uuid/
//   POST /api/v1/config/report-status/        (JSON)
//
// The same handler serves the operator's configuration routes of one device
// under /api/v1/controller/device/:uuid/ (read, edit, apply, templates,
// previews, rollback, conflicts, history) and the two batch stubs; those
// answer JSON and pass the user "system" where a service takes one
// (config_handler_rest.cc).
//
// The agent routes answer plain text without a line end ("text/plain;
// charset=utf-8"): agents read them with curl, grep and tail. They name the
// device by UUID, else by key, and compare the key in constant time; an
// unknown device or a wrong key is told to register again through the
// "X-Openwisp-" headers. Download also accepts an operator's access token.
//
// Built once at start-up; keeps no state between requests, so any number of
// requests use it at once. Every handler answers its own failures, escaped
// exceptions included.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/logger/logger.h"
#include "pkg/netjson/monitoring.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/http/context.h"

namespace qelvar::services {
class ConfigService;
class ConfigServiceWithValidation;
class DeviceService;
}  // namespace qelvar::services

namespace qelvar::handlers {

// The "monitoring" object of the JSON status report; 0 for an absent figure.
struct MonitoringFigures {
  double CPUUsage = 0;     // "cpu_usage"
  double MemoryUsage = 0;  // "memory_usage"
  double DiskUsage = 0;    // "disk_usage"
  double PingLoss = 0;     // "ping_loss"
  int SignalStrength = 0;  // "signal_strength"
  int WifiClients = 0;     // "wifi_clients"
  int64_t Uptime = 0;      // "uptime"
};

struct ConfigHandlerOptions {
  // True when an operator's access token validates and names an existing,
  // active user. Empty: no token is accepted.
  std::function<bool(std::string_view token)> validate_token = {};
  // The process-wide monitor service's intake of a monitoring document.
  // Empty until that service exists: the step then counts as failed.
  std::function<core::Status(std::string_view device_uuid, const netjson::NetJSONMonitoring& doc,
                             std::string_view client_ip)>
      collect_metrics = {};
  // The health monitor's write of the JSON report's figures. Empty as above.
  std::function<core::Status(std::string_view device_uuid, const MonitoringFigures& figures)> process_monitoring = {};
  // The device service of the agent's setters; default: one on the shared database handle.
  std::shared_ptr<services::DeviceService> devices = {};
  // The clock of the update-info recovery; default core::Now.
  std::function<core::TimePoint()> now = {};
};

class ConfigHandler {
 public:
  ConfigHandler(std::shared_ptr<services::ConfigService> service,
                std::shared_ptr<services::ConfigServiceWithValidation> service_with_validation,
                const logger::Logger& logger, ConfigHandlerOptions options = {});

  void GetConfigChecksumInternal(http::Context& c);
  void GetConfigChecksumOpenWISP(http::Context& c);
  // The check of both checksum routes on the I/O thread: true when the poll
  // needs no database (a missing key, or the checksum kept in memory for this
  // UUID and key, left on the context for the handler); it reads nothing else.
  bool ChecksumFromMemory(http::Context& c);
  void DownloadConfigInternal(http::Context& c);
  void ReportStatusInternal(http::Context& c);
  void UpdateInfoInternal(http::Context& c);
  void ReportConfigStatus(http::Context& c);

  // ---- operator routes
  void GetDeviceConfig(http::Context& c);
  void UpdateDeviceConfig(http::Context& c);
  void ApplyConfig(http::Context& c);
  void GetConfigHistory(http::Context& c);
  void DeleteConfigHistory(http::Context& c);
  void BatchDeleteConfigHistory(http::Context& c);
  void PreviewConfig(http::Context& c);
  void ValidateConfig(http::Context& c);
  void RollbackConfig(http::Context& c);
  void ApplyTemplate(http::Context& c);
  void UpdateTemplateOrder(http::Context& c);
  void GetTemplateConflicts(http::Context& c);
  void PreviewConfigDetailed(http::Context& c);
  void BatchApplyConfig(http::Context& c);
  void BatchValidateConfig(http::Context& c);

  const std::shared_ptr<services::ConfigServiceWithValidation>& ServiceWithValidation() const {
    return service_with_validation_;
  }

 private:
  void Checksum(http::Context& c);
  void Download(http::Context& c);
  void ReportForm(http::Context& c);
  void UpdateInfo(http::Context& c);
  void ReportJSON(http::Context& c);

  std::shared_ptr<services::ConfigService> service_;
  std::shared_ptr<services::ConfigServiceWithValidation> service_with_validation_;
  logger::Logger logger_;
  ConfigHandlerOptions options_;
};

}  // namespace qelvar::handlers

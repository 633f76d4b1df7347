/*
 * Takes in the metric posts of the agents. A request passes through fixed stages: device lookup
 * with its key, parsing of the body, then storage by the monitor service; the first stage that
 * fails sends the reply and ends the request. A body that cannot be parsed still refreshes the
 * device's last sign of life, since the device has been authenticated by then.
 */
#include "internal/api/handlers/monitor_handler.h"

#include <nlohmann/json.hpp>

#include "internal/api/handlers/device_common.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitoring.h"
#include "internal/utils/client_ip.h"
#include "pkg/netjson/monitoring.h"

namespace qelvar::handlers {
namespace {

using logger::F;

constexpr std::string_view kModule = "monitoring";

// Built once, on the first call, even if several threads arrive together; each handler then
// initialises its own logger from it.
const logger::Logger& HandlerLogger() {
  static const logger::Logger log = services::NewMonitoringLogger("monitoring", 10);
  return log;
}

// Shared by the unknown device, the failed lookup and the wrong key. The caller gets the same
// answer for the three, and only the log tells them apart.
void Unauthorized(http::Context& c) { c.JSON(401, {{"error", "Invalid device or key"}}); }

}  // namespace

MonitorHandler::MonitorHandler(std::shared_ptr<services::MonitorService> monitor,
                               std::shared_ptr<services::DeviceService> devices)
    : monitorService_(std::move(monitor)),
      deviceService_(std::move(devices)),
      logger_(HandlerLogger()),
      rateLimiter_(logger::NewLogSampler()) {
  rateLimiter_->SetSampleRate("monitoring", 0.1);
}

std::unique_ptr<MonitorHandler> NewMonitorHandler(std::shared_ptr<services::MonitorService> monitor,
                                                  std::shared_ptr<services::DeviceService> devices) {
  return std::make_unique<MonitorHandler>(std::move(monitor), std::move(devices));
}

void MonitorHandler::CollectDeviceMetrics(http::Context& c) {
  // A report logs a line for each interface without a radio, and more for a
  // new client: they go out together, in one write, when the handler ends.
  logger::LineBatch lines;
  const std::string uuid = c.Param("uuid");
  if (uuid.empty()) {
    c.JSON(400, {{"error", "Device UUID is required"}});
    return;
  }
  // The header first, then the query; a form field is never read.
  std::string key(c.GetHeader("X-Device-Key"));
  if (key.empty()) key = c.Query("key");
  const std::string client_ip = utils::ClientIP(c);

  const std::shared_ptr<services::DeviceService>& devices = deviceService_;
  auto device = devices->GetAgentDevice(uuid, key);
  if (!device) {
    // An unknown UUID is expected from agents not yet registered, so it is logged at DEBUG and
    // sampled; other lookup errors are logged as errors without sampling.
    if (core::Is(device.error(), services::kDeviceNotFound)) {
      // The level is tested first, so the sampler is not consulted when DEBUG is off.
      if (logger_.IsLevelEnabled("DEBUG") && rateLimiter_->ShouldLog("device_lookup", "DEBUG")) {
        logger_.Debug("設備查找失敗 - 設備可能尚未註冊",
                      {F("device_uuid", uuid), F("error", "device not found"), F("module", kModule)});
      }
    } else {
      logger_.Error("設備查找發生錯誤", {F("device_uuid", uuid), logger::Err(device.error()), F("module", kModule)});
    }
    Unauthorized(c);
    return;
  }
  if (!device->KeyMatches) {
    logger_.Warn("設備密鑰驗證失敗", {F("device_name", device->Name), F("device_uuid", uuid), F("client_ip", client_ip),
                                      F("module", kModule)});
    Unauthorized(c);
    return;
  }

  netjson::NetJSONMonitoring doc;
  if (auto st = doc.UnmarshalJSON(c.Body()); !st) {
    logger_.Error("監控數據JSON解析失敗",
                  {F("device_name", device->Name), F("device_uuid", uuid), F("client_ip", client_ip),
                   logger::Err(st.error()), F("content_type", c.GetHeader("Content-Type")), F("module", kModule)});
    // Bounds the size of the log line: a body of 2047 bytes is logged, one of 2048 is not.
    if (c.Body().size() < 2048) {
      logger_.Debug("監控數據原始JSON內容", {F("device_uuid", uuid), F("raw_body", c.Body()),
                                             F("body_size", static_cast<int64_t>(c.Body().size()))});
    }
    // A failure here is only logged; the agent still gets the 400 for its body.
    if (auto last = updateLastSeenOnly(device->UUID); !last) {
      logger_.Warn("更新Last Seen失敗", {F("device_uuid", device->UUID), logger::Err(last.error())});
    }
    c.JSON(400, {{"error", "Invalid monitoring data format"}});
    return;
  }

  // A null monitor service and a failed collection give the same 500. The last argument points at
  // this function's local device, so it is valid only during the call.
  if (!monitorService_ || !monitorService_->CollectMetrics(device->UUID, doc, client_ip, &*device)) {
    c.JSON(500, {{"error", "Failed to collect metrics"}});
    return;
  }
  c.JSON(200, {{"message", "Metrics collected successfully"}});
}

core::Status MonitorHandler::updateLastSeenOnly(std::string_view device_uuid) {
  services::HealthMonitorService* health = monitorService_ ? monitorService_->GetHealthMonitor() : nullptr;
  // Reports Ok although nothing was updated: the warning is logged here, and the caller would
  // otherwise log a second one.
  if (health == nullptr || !databaseAvailable()) {
    logger_.Warn("無法更新Last Seen - 監控服務不可用", {F("device_uuid", device_uuid), F("module", kModule)});
    return core::Ok();
  }
  return health->UpdateDeviceLastSeenTx(nullptr, device_uuid);
}

}  // namespace qelvar::handlers

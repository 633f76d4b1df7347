#include "internal/api/handlers/device_common.h"


#include "internal/api/handlers/loggers.h"
#include "internal/database/database.h"
#include "internal/repository/device_repository.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

// Written once by SetMonitorService before the server serves; read-only after.
std::shared_ptr<services::MonitorService>& MonitorSlot() {
  static auto* slot = new std::shared_ptr<services::MonitorService>();
  return *slot;
}

}  // namespace

void SetMonitorService(std::shared_ptr<services::MonitorService> monitor) {
  MonitorSlot() = std::move(monitor);
  DeviceLogger().Info("MonitorService已設置到handlers");
}

const std::shared_ptr<services::MonitorService>& GlobalMonitorService() { return MonitorSlot(); }

struct DeviceServiceHooks {
  services::WiFiSessionClearCallback wifi_clear;
  services::ConfigRefreshCallback refresh;
};

DeviceServiceHooks& HooksSlot() {
  static auto* slot = new DeviceServiceHooks();
  return *slot;
}

void SetDeviceServiceHooks(services::WiFiSessionClearCallback wifi_clear, services::ConfigRefreshCallback refresh) {
  HooksSlot() = {std::move(wifi_clear), std::move(refresh)};
}

void EndDeviceWiFiSessions(std::string_view device_uuid) {
  if (HooksSlot().wifi_clear) (void)HooksSlot().wifi_clear(device_uuid);
}

std::shared_ptr<services::DeviceService> createDeviceService() {
  orm::DB& db = database::DB();
  auto svc = std::make_shared<services::DeviceService>(db, repository::NewDeviceRepository(db));
  if (const auto& monitor = GlobalMonitorService()) svc->SetMonitorService(monitor);
  if (HooksSlot().wifi_clear) svc->SetWiFiSessionClearCallback(HooksSlot().wifi_clear);
  if (HooksSlot().refresh) svc->SetConfigRefreshCallback(HooksSlot().refresh);
  return svc;
}

std::string generateDeviceKey() { return openwisp::GenerateSharedSecret(); }

std::string safeMaskMAC(std::string_view mac) {
  const auto& masker = logger::ServiceMasker();
  return masker ? masker->MaskMAC(mac) : std::string(mac);
}

bool databaseAvailable() { return database::DB().Valid(); }

}  // namespace qelvar::handlers

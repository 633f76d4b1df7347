/*
 * Builds the services and repositories that handlers need for a request. The create and get
 * functions take the process-wide database handle, put new repositories on it and return a
 * service, a repository or one looked-up record. What outlives a request sits in two process-wide
 * slots, the monitor service and the device-service hooks. Their setters take no lock, so they
 * have to run before requests are served; createDeviceService then hands the contents to every
 * service it makes. The two sidebar counters work on the handle and logger passed by the caller
 * instead.
 */
#include "internal/api/handlers/device_common.h"

#include "internal/api/handlers/loggers.h"
#include "internal/api/handlers/sidebar_stats_handler.h"
#include "internal/database/database.h"
#include "internal/repository/capability_repository.h"
#include "internal/repository/config_repository.h"
#include "internal/repository/device_group_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/settings_repository.h"
#include "internal/repository/stats_repository.h"
#include "internal/repository/template_repository.h"
#include "internal/services/configuration/configuration.h"
#include "internal/services/templates/templates.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

// Written once by SetMonitorService before the server serves; read-only after.
std::shared_ptr<services::MonitorService>& MonitorSlot() {
  // Allocated on first use and never deleted, so no destructor runs at process exit while a late
  // thread may still read the slot.
  static auto* slot = new std::shared_ptr<services::MonitorService>();
  return *slot;
}

}  // namespace

void SetMonitorService(std::shared_ptr<services::MonitorService> monitor) {
  MonitorSlot() = std::move(monitor);
  DeviceLogger().Info("MonitorService已設置到handlers");
}

const std::shared_ptr<services::MonitorService>& GlobalMonitorService() { return MonitorSlot(); }

// Either hook may be empty; the code that uses them tests each one before calling it or passing it
// on.
struct DeviceServiceHooks {
  services::WiFiSessionClearCallback wifi_clear;
  services::ConfigRefreshCallback refresh;
};

DeviceServiceHooks& HooksSlot() {
  static auto* slot = new DeviceServiceHooks();
  return *slot;
}

void SetDeviceServiceHooks(services::WiFiSessionClearCallback wifi_clear, services::ConfigRefreshCallback refresh) {
  // Both hooks are replaced together, so an empty argument clears the hook that was there.
  HooksSlot() = {std::move(wifi_clear), std::move(refresh)};
}

void EndDeviceWiFiSessions(std::string_view device_uuid) {
  // The result is dropped on purpose: the function returns nothing, so a failure to end the
  // sessions is not reported to the caller.
  if (HooksSlot().wifi_clear) (void)HooksSlot().wifi_clear(device_uuid);
}

std::shared_ptr<services::DeviceService> createDeviceService() {
  orm::DB& db = database::DB();
  auto svc = std::make_shared<services::DeviceService>(db, repository::NewDeviceRepository(db));
  services::ConnectDeviceService(*svc, GlobalMonitorService());
  // The hooks are passed without std::move, so the slot stays filled for the next request's
  // service.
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

std::unique_ptr<services::DeviceGroupService> createDeviceGroupService(const logger::Logger& settings_log,
                                                                       const logger::Logger& config_log,
                                                                       std::string system_password) {
  orm::DB& db = database::DB();
  auto group_repo = repository::NewDeviceGroupRepository(db);
  auto device_repo = repository::NewDeviceRepository(db);
  auto template_repo = repository::NewTemplateRepository(db);
  auto config_repo = repository::NewConfigRepository(db);
  auto settings_repo = repository::NewSettingsRepository(db, settings_log);
  // The configuration service and the group service below share the same group of repository
  // objects, all on one database handle. The password is moved, so `system_password` must not be
  // read after this call.
  auto config = services::NewConfigService(config_repo, template_repo, device_repo, settings_repo, config_log,
                                           std::move(system_password));
  return services::NewDeviceGroupServiceWithAllDeps(group_repo, device_repo, template_repo, config);
}

std::shared_ptr<services::CapabilityValidator> createCapabilityValidator() {
  orm::DB& db = database::DB();
  return services::NewCapabilityValidator(repository::NewDeviceCapabilityRepository(db),
                                          repository::NewDeviceRepository(db));
}

std::shared_ptr<repository::ConfigRepository> createConfigRepository() {
  return repository::NewConfigRepository(database::DB());
}

core::Result<models::DeviceGroup> getDeviceGroup(std::string_view group_uuid) {
  // The repository is a temporary that lives until the end of this statement; the record or error
  // is returned by value.
  return repository::NewDeviceGroupRepository(database::DB())->GetByUUID(group_uuid);
}

core::Result<models::DeviceCapability> getDeviceCapability(std::string_view device_uuid) {
  return repository::NewDeviceCapabilityRepository(database::DB())->GetByDeviceUUID(device_uuid);
}

core::Status readSidebarCounts(const orm::DB& db, const logger::Logger& log, SidebarStats& out) {
  auto counts = repository::NewStatsRepository(db, log)->ReadSidebarCounts();
  // On a failed read the error goes back before `out` is touched, so the caller's earlier figures
  // stay as they were.
  if (!counts) return core::Fail(counts.error());
  out.DevicesOnline = out.DevicesTotal = counts->healthy_devices;
  out.TemplatesCount = counts->templates;
  out.DeviceGroupsCount = counts->device_groups;
  out.MonitoredDevicesCount = counts->monitored_devices;
  out.WifiClientsCount = counts->wifi_clients;
  return core::Ok();
}

int64_t countActiveWifiSessions(const orm::DB& db, const logger::Logger& log) {
  return repository::NewStatsRepository(db, log)->CountActiveWifiSessions();
}

}  // namespace qelvar::handlers

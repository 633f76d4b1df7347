// What the device handlers share: the per-request device service, the
// process-wide monitor-service slot it reads, and the key and MAC helpers of
// their log lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/models/capability.h"
#include "internal/models/device_group.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitoring.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {
class ConfigRepository;
}

namespace qelvar::services {
class CapabilityValidator;
class DeviceGroupService;
}  // namespace qelvar::services

namespace qelvar::handlers {

struct SidebarStats;

// Fills the monitor-service slot (GlobalMonitorService) and logs INFO
// "MonitorService已設置到handlers". The composition root calls it once, right
// after it made the monitor service and before the server serves; the slot is
// only read afterwards.
void SetMonitorService(std::shared_ptr<services::MonitorService> monitor);
const std::shared_ptr<services::MonitorService>& GlobalMonitorService();

// The process-wide hooks of every device service made here: ending a deleted
// device's Wi-Fi sessions and refreshing a configuration after a group change.
// Filled once by the composition root before the server serves.
void SetDeviceServiceHooks(services::WiFiSessionClearCallback wifi_clear, services::ConfigRefreshCallback refresh);
// Ends and stores the open Wi-Fi sessions of a device being deleted (nothing
// when the session engine did not start).
void EndDeviceWiFiSessions(std::string_view device_uuid);

// A fresh device service for one request: the process-wide database handle, a
// new DeviceRepository, the "device_service" logger, the monitor service of
// the slot when it is filled and the hooks above. Cannot fail.
std::shared_ptr<services::DeviceService> createDeviceService();

// A new device key (64 lower-case hex digits); "" when the random source failed.
std::string generateDeviceKey();

// The MAC for a log line: "aa:bb:cc:XX:XX:XX", or its first 8 characters and
// "[REDACTED]", or "[REDACTED]" for a text under 8 characters.
std::string safeMaskMAC(std::string_view mac);

// ---- What the other handlers build per request. This file is the one place
// of the handlers that makes repositories or reads the process-wide database
// handle; the rest see services and records only.

// Whether the process-wide database handle is open.
bool databaseAvailable();

// A device-group service over new repositories and a configuration service of
// its own with `system_password` (logging to `config_log`, its settings to `settings_log`).
std::unique_ptr<services::DeviceGroupService> createDeviceGroupService(const logger::Logger& settings_log,
                                                                       const logger::Logger& config_log,
                                                                       std::string system_password);
// A capability validator over new capability and device repositories; it
// reads the rules file as it is made.
std::shared_ptr<services::CapabilityValidator> createCapabilityValidator();
// A new configuration repository.
std::shared_ptr<repository::ConfigRepository> createConfigRepository();
// The group with its templates, or the group repository's error.
core::Result<models::DeviceGroup> getDeviceGroup(std::string_view group_uuid);
// The device's capability record, or the capability repository's error.
core::Result<models::DeviceCapability> getDeviceCapability(std::string_view device_uuid);
// The sidebar's SQL counters (all but the active sessions) into `out`, read
// by a stats repository on `db` whose failed counts log to `log`.
core::Status readSidebarCounts(const orm::DB& db, const logger::Logger& log, SidebarStats& out);
// The open Wi-Fi sessions counted by that repository; 0 when the count fails.
int64_t countActiveWifiSessions(const orm::DB& db, const logger::Logger& log);

}  // namespace qelvar::handlers

// DeviceService: the device logic between the device repository and its
// callers (registration, the device API, the agent protocol, monitoring):
// creating a device with its key, authentication record, firmware category
// and initial monitoring status; reading and editing one device; the agent's
// setters; the key check and the status report.
//
// The service keeps no state of its own besides its parts: the database
// handle, the repository, the "device_service" logger and two optional
// fields set before the server serves. Any thread may call it; per-request
// instances run side by side with the long-lived one. Concurrent edits of one
// device are not serialised: the last whole-row Update wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/models/device.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

using core::Result;
using core::Status;

class MonitorService;  // the monitoring service; owns the metrics store

// GetDevice, UpdateDevice and AuthenticateDevice answer a missing device with
// this error; the device API tests for its text.
inline constexpr core::ErrorKind kDeviceNotFound{"device not found"};

// CreateDevice found a live device with the MAC address already.
inline constexpr core::ErrorKind kDeviceMACExists{"device with this MAC address already exists"};

// Ends a device's open Wi-Fi sessions in memory; returns how many it ended.
using WiFiSessionClearCallback = std::function<int(std::string_view device_uuid)>;

// The services layer's module logger "device_service" (DEBUG, 100 per 60 s),
// built on first use; every DeviceService writes through it.
const logger::Logger& DeviceServiceLogger();

class DeviceService {
 public:
  DeviceService(orm::DB db, std::shared_ptr<repository::DeviceRepository> repo,
                logger::Logger log = DeviceServiceLogger());

  // Validates and normalises the MAC, refuses a MAC already present (before
  // the key is looked at), stores the device with the given or a new key, then
  // its authentication record, its model's firmware category and its initial
  // monitoring status; failures of those three are logged, never returned.
  // A storage error is "failed to create device: <cause>", cause kept.
  Result<models::Device> CreateDevice(const models::CreateDeviceRequest& req);
  Result<models::Device> GetDevice(std::string_view uuid);
  Result<models::Device> UpdateDevice(std::string_view uuid, const models::UpdateDeviceRequest& req);
  // The device when `key` equals its stored key (compared in constant time);
  // "device not found" or "invalid credentials" otherwise.
  Result<models::Device> AuthenticateDevice(std::string_view uuid, std::string_view key);
  // Rates the device from the report (load above 4: "problem"; memory above
  // 80 %: "problem", above 90 %: "critical"), saves it and stores a status record.
  Status UpdateDeviceStatus(std::string_view uuid, const models::StatusReport& report);
  // The newest configuration state, or the default one when there is none.
  Result<models::DeviceConfig> GetDeviceConfiguration(std::string_view uuid);

  // The agent's setters: load, change one field, save.
  Status UpdateDeviceIP(std::string_view uuid, std::string_view ip);
  Status UpdateDeviceModel(std::string_view uuid, std::string_view model);
  Status UpdateDeviceOS(std::string_view uuid, std::string_view os);
  Status UpdateDeviceFirmwareVersion(std::string_view uuid, std::string_view version);
  // Writes only the health column; an unknown UUID changes nothing.
  Status UpdateHealthStatus(std::string_view uuid, std::string_view health_status);

  // Stores the initial monitoring status unless the metrics store holds one.
  // Fails while there is no monitor service with a metrics store.
  Status EnsureMonitoringStatus(std::string_view uuid);
  // Adds the firmware category "<model>" of `organization` when missing.
  Status EnsureFirmwareCategoryForModel(std::string_view model, std::string_view organization);

  void SetWiFiSessionClearCallback(WiFiSessionClearCallback callback);
  void SetMonitorService(std::shared_ptr<MonitorService> monitor);

  const std::shared_ptr<repository::DeviceRepository>& Repository() const { return repo_; }
  const std::shared_ptr<MonitorService>& Monitor() const { return monitor_service_; }
  const WiFiSessionClearCallback& WiFiSessionClear() const { return wifi_session_clear_; }

 private:
  orm::DB db_;
  std::shared_ptr<repository::DeviceRepository> repo_;
  logger::Logger log_;
  std::shared_ptr<MonitorService> monitor_service_;
  WiFiSessionClearCallback wifi_session_clear_;
};

// The default configuration state of a device without a configuration record.
models::DeviceConfig DefaultDeviceConfig();

}  // namespace qelvar::services

// DeviceService: the device logic between the device repository and its
// callers (registration, the device API, the agent protocol, monitoring):
// creating a device with its key, authentication record, firmware category
// and initial monitoring status; reading and editing one device; the agent's
// setters; the key check and the status report.
//
// The service keeps no state of its own besides its parts: the database
// handle, the repository, the "device_service" logger and the optional hooks
// below, set before the server serves. Any thread may call it; per-request
// instances run side by side with the long-lived one. Concurrent edits of one
// device are not serialised: the last whole-row Update wins.
#pragma once

#include "platform/ssh/ssh.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/device.h"
#include "internal/models/monitoring_records.h"
#include "internal/repository/device_repository.h"
#include "internal/services/devices/agent_cache.h"
#include "internal/services/devices/udp_exchange.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::database {
class MetricsKVStore;
}  // namespace qelvar::database

namespace qelvar::services {

using core::Result;
using core::Status;

// GetDevice, UpdateDevice and AuthenticateDevice answer a missing device with
// this error; the device API tests for its text.
inline constexpr core::ErrorKind kDeviceNotFound{"device not found"};

// CreateDevice found a live device with the MAC address already.
inline constexpr core::ErrorKind kDeviceMACExists{"device with this MAC address already exists"};

// Ends a device's open Wi-Fi sessions in memory; returns how many it ended.
using WiFiSessionClearCallback = std::function<int(std::string_view device_uuid)>;

// Brings a device's stored configuration in line with its group (the
// configuration service's write-mode read).
using ConfigRefreshCallback = std::function<core::Status(std::string_view device_uuid)>;

// The monitoring statuses of a page of devices, one for every UUID asked
// (the monitoring service's batch read).
using BatchStatusReadCallback = std::function<core::Result<std::map<std::string, models::MonitoringStatus>>(
    const std::vector<std::string>& device_uuids)>;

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
  // The device an agent's request names, for a request that carries `key`:
  // from memory when this UUID and key were answered before and no identity
  // column of a device (uuid, key, name, deleted_at, last_ip, management_ip)
  // has been written since; from the row otherwise, with GetDevice's errors.
  // A wrong key is an answer (KeyMatches false), not an error.
  Result<models::AgentDevice> GetAgentDevice(std::string_view uuid, std::string_view key);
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

  // ---- lists with monitoring figures and fleet statistics (device_service_lists.cc)

  Result<models::PaginatedResult<models::DeviceWithMonitoring>> ListDevices(const models::ListParams& params);
  // "device not found" for a missing device.
  Result<models::DeviceWithMonitoring> GetDeviceWithMonitoring(std::string_view uuid);
  // "total", the five health words (active devices), "deactivated", and any
  // other health word met among active devices.
  Result<std::map<std::string, int64_t>> GetDeviceStats();
  // Same length and order as `devices`; a failed status or session read is
  // logged and leaves the figures it would have given at zero.
  std::vector<models::DeviceWithMonitoring> EnhanceDevicesWithMonitoringData(
      const std::vector<models::Device>& devices);

  // ---- deletion (device_service_delete.cc)

  // Empties the device's rows in every table that belongs to it, ends its
  // open Wi-Fi sessions (with the callback) and hard-deletes it.
  Status DeleteDevice(std::string_view uuid);
  Status HardDeleteByMAC(std::string_view mac);
  Status CleanupTestDevice(std::string_view mac);
  // Removes the template associations of the device's configuration; a
  // device without one is no error.
  Status CleanupDeviceAssociations(std::string_view uuid);

  // ---- commands to APs (device_commands.cc)

  struct UnmanageOutcome {
    bool accepted = false;
    std::string message;
    std::optional<core::Error> error;  // a local failure; a silent AP is a message, not an error
  };
  // One JSON datagram to <management IP>:8082 and at most one reply.
  UnmanageOutcome SendUnmanageCommand(const models::Device& device);
  // {"success": true, "message", "device": name} on success.
  struct CommandResult {
    std::string message;
    std::string device;
  };
  Result<CommandResult> UnmanageDevice(std::string_view uuid);
  Result<CommandResult> RebootDevice(std::string_view uuid);
  Result<CommandResult> FactoryResetDevice(std::string_view uuid);

  struct BulkEntry {
    std::string device_uuid;
    bool success = false;
    std::string device_name;
    std::string message;                  // on success
    std::string error;                    // on failure
    std::optional<CommandResult> result;  // bulk unmanage only
  };
  struct BulkResult {
    int64_t total = 0;
    int64_t success = 0;
    int64_t failed = 0;
    std::vector<BulkEntry> results;  // request order; failures are the "errors" items
    std::string message;
  };
  // Up to 16 devices at a time; results stay in request order and a UUID given
  // twice is processed twice.
  BulkResult BulkRebootDevices(const std::vector<std::string>& uuids);
  BulkResult BulkFactoryResetDevices(const std::vector<std::string>& uuids);
  BulkResult BulkUnmanageDevices(const std::vector<std::string>& uuids);

  void SetWiFiSessionClearCallback(WiFiSessionClearCallback callback);
  void SetConfigRefreshCallback(ConfigRefreshCallback callback);
  void SetBatchStatusReadCallback(BatchStatusReadCallback callback);
  // Where the metrics store of the monitoring service is found, for a new
  // device's initial status record: asked at each use, since the store may
  // open after this service is built (a full disk at start). The pointer it
  // gives keeps whatever owns the store alive; null while none is open.
  using MetricsStoreSource = std::function<std::shared_ptr<database::MetricsKVStore>()>;
  void SetMetricsStoreSource(MetricsStoreSource source);

  const std::shared_ptr<repository::DeviceRepository>& Repository() const { return repo_; }
  const WiFiSessionClearCallback& WiFiSessionClear() const { return wifi_session_clear_; }

 private:
  orm::DB db_;
  std::shared_ptr<repository::DeviceRepository> repo_;
  logger::Logger log_;
  WiFiSessionClearCallback wifi_session_clear_;
  ConfigRefreshCallback config_refresh_;
  BatchStatusReadCallback batch_status_read_;
  MetricsStoreSource metrics_store_;
  // GetAgentDevice's answers; kept only once the identity columns are watched.
  AgentCache<models::AgentDevice> agents_;
  std::once_flag agents_watch_;
  bool agents_watched_ = false;  // set once, under agents_watch_
};

// The default configuration state of a device without a configuration record.
models::DeviceConfig DefaultDeviceConfig();

// Limits and files of the device commands, the same for every DeviceService;
// set once at start-up (settings "ssh.*"), read by every command.
struct DeviceCommandSettings {
  std::chrono::milliseconds ssh_connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds ssh_handshake_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds ssh_command_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds ssh_keepalive_interval{std::chrono::seconds(30)};
  // Host-key pins per device UUID; empty: "<DATA_PATH>/ssh_known_hosts".
  std::filesystem::path known_hosts;
  int bulk_parallelism = 16;
  UdpExchangeOptions unmanage_exchange;  // the unmanage datagram and its reply
};
void SetDeviceCommandSettings(DeviceCommandSettings settings);
DeviceCommandSettings GetDeviceCommandSettings();
// The host-key file in effect.
std::filesystem::path KnownHostsFile();
// The host-key pin of one device in that file, shared by every SSH login of
// the process (commands, upgrades).
std::function<core::Status(const ssh::HostKey&)> DeviceHostKeyCheck(std::string device_uuid);

// The service over `repo` with the "device_service" logger.
std::shared_ptr<DeviceService> NewDeviceService(orm::DB db, std::shared_ptr<repository::DeviceRepository> repo);

}  // namespace qelvar::services

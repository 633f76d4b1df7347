// Service: the discovery coordinator, the one object the rest of the system
// drives discovery through. It starts and stops the listener, announcer and
// scanner by mode, keeps the operators' list of discovered APs (the
// listener's own records, narrowed by a filter), runs the confirm and
// reclaim handshakes, and answers status and statistics.
//
// Locks, in this order: `mu_` (running flag, mode, filter, components,
// controller URL, config, sessions, updater), then `devices_mu_` (list
// membership), then the components' own locks (a record's fields are read
// and written only under its listener's lock). Components that are dropped
// are destroyed after `mu_` is released, since their threads may wait for it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/discovery/multicast.h"
#include "internal/discovery/protocol.h"
#include "internal/discovery/scanner.h"
#include "internal/discovery/unicast.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::discovery {

struct Config {
  std::string ACID;
  std::string Organization;
  std::string ACURL;
  std::string SharedSecret;  // the registration secret in effect
  std::string SystemUUID;
  std::string SystemSecret;  // kept; carried by no message
  std::optional<logger::Logger> Logger;
  std::chrono::nanoseconds SessionTimeout{0};  // 0: 60 s
  bool EnableScanner = false;
  std::string ManagementIP;
  std::string ManagementMask;
  std::vector<std::string> ScanRanges;
  // Test hooks; the defaults are the real ones.
  std::function<core::TimePoint()> Now;
  UnicastOptions Unicast;
  uint16_t AgentPort = kAgentPort;
  bool RunSessionSweep = true;
};

// One confirm or reclaim, kept under its token until it expires.
struct ConfirmSession {
  std::string MAC;
  std::string SessionToken;
  std::string SharedSecret;
  core::TimePoint CreatedAt{};
  core::TimePoint ExpiresAt{};
  std::string Status;
};

class Service : public ScanContextSource {
 public:
  explicit Service(Config config);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void SetConfigUpdater(ConfigUpdater updater);
  core::Status StartWithModeAndFilter(const std::string& mode, const std::string& filter);
  core::Status Stop();
  core::Status StopAll();
  void ClearDevices();
  bool IsRunning() const;
  std::string GetCurrentMode() const;
  bool HasNetworkWarning() const;
  std::vector<DiscoveredDevice> GetDiscoveredDevices() const;
  core::Result<DiscoveredDevice> GetDevice(const std::string& mac) const;
  core::Status ConfirmDeviceWithOptions(const std::string& mac, const std::string& device_ip, bool force_reclaim);
  nlohmann::json GetStats() const;
  core::Status SetDiscoveryInterval(std::chrono::nanoseconds interval);

  // The per-AP secret of a MAC (any spelling).
  std::string GenerateSharedSecret(const std::string& mac) const;
  // Removes the sessions past their expiry; the sweep runs it every 60 s.
  void CleanupExpiredSessions();
  size_t ActiveSessions() const;
  std::shared_ptr<UnicastService> Listener() const;

  ScanContext GetScanContext() const override;

 private:
  struct Listed {
    DeviceRecord record;
    std::shared_ptr<std::shared_mutex> mu;  // the record's listener lock
  };

  core::TimePoint Now() const;
  // Management address refresh; `at_start` also stores the address and the scan range. Caller holds mu_.
  void RefreshManagementAddressLocked(bool at_start);
  core::Status StartScannerLocked(std::unique_ptr<Scanner>& retired);
  void OnDeviceDiscovered(const std::shared_ptr<std::shared_mutex>& record_mu, const DeviceRecord& record, bool is_new);
  void OnDeviceEvicted(const DeviceRecord& record);
  std::vector<std::string> ActiveServicesLocked() const;
  core::Status SendConfirmMessageLocked(const std::string& device_ip, const std::string& token, bool force_reclaim);
  std::string GenerateSessionTokenHex() const;
  void StartSessionSweepLocked();

  logger::Logger parent_;
  logger::Logger log_;  // module "discovery"

  mutable std::shared_mutex mu_;
  Config config_;
  std::unique_ptr<MulticastService> multicast_;
  std::shared_ptr<UnicastService> unicast_;
  std::unique_ptr<Scanner> scanner_;
  std::string ac_id_;
  std::string organization_;
  std::string ac_url_;
  std::string shared_secret_;
  std::string system_uuid_;
  std::string system_secret_;
  std::map<std::string, ConfirmSession> confirm_sessions_;
  std::chrono::nanoseconds session_timeout_;
  std::string current_mode_;
  bool is_running_ = false;
  ConfigUpdater config_updater_;
  std::string current_filter_ = "all";
  uint64_t sweep_task_ = 0;  // the shared timer's id of the session sweep; 0 until the first start

  mutable std::shared_mutex devices_mu_;
  std::map<std::string, Listed> discovered_devices_;
};

// Null only when the configuration cannot make one (never in practice).
std::unique_ptr<Service> NewService(Config config);

// "10.9.0.0/24" for "10.9.0.87" and "255.255.255.0"; "invalid IP address: %s", "invalid netmask: %s".
core::Result<std::string> CalculateNetworkRange(const std::string& ip, const std::string& netmask);

}  // namespace qelvar::discovery

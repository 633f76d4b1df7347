/*
 * Coordinates the multicast announcer, the range scanner and the unicast listener, and keeps the
 * list of APs found. A start refreshes the management address, brings up the listener, then
 * whatever the mode asks for; the listener reports APs through callbacks that fill
 * discovered_devices_. mu_ guards configuration and components, devices_mu_ guards the list, and
 * each record has its listener's mutex; where they nest, they are taken in that order. Stop leaves
 * listener and list in place, while StopAll ends the listener too. Components are destroyed after
 * mu_ is released, because their threads may be waiting for it.
 */
#include "internal/discovery/service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/discovery/udp.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/timer.h"

namespace qelvar::discovery {
namespace {

using logger::Masker;

logger::Logger OwnLogger() {
  return logger::NewModuleLogger({.sensitive = {"password", "secret", "token", "key"}, .output_level = "DEBUG"});
}

// Same bracketed, space-separated form as the scanner's range list.
std::string JoinErrors(const std::vector<core::Error>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += errors[i].What();
  }
  out.push_back(']');
  return out;
}

}  // namespace

core::Result<std::string> CalculateNetworkRange(const std::string& ip, const std::string& netmask) {
  auto addr = ParseIPv4(ip);
  if (!addr) return core::Failf("invalid IP address: {}", ip);
  auto mask = ParseIPv4(netmask);
  std::optional<int> bits = mask ? MaskBits(*mask) : std::nullopt;
  if (!bits) return core::Failf("invalid netmask: {}", netmask);
  return fmt::format("{}/{}", FormatIPv4(*addr & *mask), *bits);
}

std::unique_ptr<Service> NewService(Config config) { return std::make_unique<Service>(std::move(config)); }

// parent_ reads the argument and log_ reads parent_, so both must be declared ahead of config_,
// which takes the argument by move. Members are initialised in declaration order, whatever this
// list says.
Service::Service(Config config)
    : parent_(config.Logger ? *config.Logger : OwnLogger()),
      log_(parent_.WithModule("discovery")),
      config_(std::move(config)) {
  session_timeout_ = config_.SessionTimeout.count() == 0 ? std::chrono::seconds(60) : config_.SessionTimeout;
  // Ranges given in the configuration win here. Otherwise the management network is used, and the
  // fixed /24 remains if address or mask is missing or invalid.
  if (config_.EnableScanner && config_.ScanRanges.empty()) {
    std::string range = "10.9.0.0/24";
    if (!config_.ManagementIP.empty() && !config_.ManagementMask.empty()) {
      if (auto r = CalculateNetworkRange(config_.ManagementIP, config_.ManagementMask)) range = *r;
    }
    config_.ScanRanges = {range};
  }
  // The system UUID takes precedence as the announced controller ID; ACID is the fallback.
  ac_id_ = config_.SystemUUID.empty() ? config_.ACID : config_.SystemUUID;
  organization_ = config_.Organization;
  ac_url_ = config_.ACURL;
  shared_secret_ = config_.SharedSecret;
  system_uuid_ = config_.SystemUUID;
  system_secret_ = config_.SystemSecret;
}

// Components are moved out under the lock and end with the locals, after it is released. A scanner
// worker may be waiting for mu_ in GetScanContext, and joining it with the lock held would
// deadlock.
Service::~Service() {
  uint64_t sweep;
  std::unique_ptr<MulticastService> multicast;
  std::unique_ptr<Scanner> scanner;
  std::shared_ptr<UnicastService> unicast;
  {
    std::unique_lock lock(mu_);
    sweep = sweep_task_;
    multicast = std::move(multicast_);
    scanner = std::move(scanner_);
    unicast = std::move(unicast_);
  }
  if (sweep != 0) core::TimerThread::Shared().Cancel(sweep);
}

core::TimePoint Service::Now() const { return config_.Now ? config_.Now() : core::Now(); }

// The scanner picks up a new updater with its next probe, through GetScanContext. A multicast
// service receives the updater when a start builds it.
void Service::SetConfigUpdater(ConfigUpdater updater) {
  std::unique_lock lock(mu_);
  config_updater_ = std::move(updater);
}

// Needs mu_ held exclusively. The updater is called under that lock, so it must not call back into
// methods of this class that take it. With at_start false, nothing but ac_url_ changes.
void Service::RefreshManagementAddressLocked(bool at_start) {
  if (!config_updater_) return;
  auto [ip, mask] = config_updater_();
  if (!ip.empty()) {
    // Only the host part is replaced: if ac_url_ carries port 9000, the new URL keeps 9000. Port
    // 8080 applies when there was no URL at all.
    std::string port = "8080";
    if (!ac_url_.empty()) port = PortOfURL(ac_url_);
    ac_url_ = fmt::format("http://{}:{}", ip, port);
    if (at_start) {
      config_.ManagementIP = ip;
      log_.Info("使用最新的管理IP設定", {{"management_ip", ip}, {"ac_url", ac_url_}, {"original_port", port}});
    }
  }
  if (!at_start) return;
  if (!mask.empty()) config_.ManagementMask = mask;
  if (config_.EnableScanner && !config_.ManagementIP.empty() && !config_.ManagementMask.empty()) {
    if (auto r = CalculateNetworkRange(config_.ManagementIP, config_.ManagementMask)) {
      // Replaces the whole list, including ranges set in the configuration, so that the scan
      // follows the management network. If the calculation fails, the previous ranges stay.
      config_.ScanRanges = {*r};
      log_.Info("基於新管理IP更新掃描範圍", {{"scan_range", *r}, {"management_ip", config_.ManagementIP}});
    }
  }
}

// The previous scanner is handed to the caller through retired, because its destructor joins
// threads that may need mu_. The caller must declare that pointer before its lock so that it is
// destroyed after the unlock.
core::Status Service::StartScannerLocked(std::unique_ptr<Scanner>& retired) {
  ScannerConfig sc;
  // The fallback is needed here as well: the constructor fills the ranges only if EnableScanner is
  // set, while the modes "unicast" and "both" start a scanner without looking at that flag.
  sc.Ranges = config_.ScanRanges.empty() ? std::vector<std::string>{"10.9.0.0/24"} : config_.ScanRanges;
  sc.Interval = std::chrono::seconds(30);
  sc.Timeout = std::chrono::seconds(2);
  sc.ParallelWorkers = 10;
  sc.Port = config_.AgentPort;
  retired = std::move(scanner_);
  scanner_ = std::make_unique<Scanner>(sc, this, parent_);
  // The first scan begins at once on its own thread, but its probes wait in GetScanContext until
  // the caller lets go of mu_.
  return scanner_->Start();
}

void Service::StartSessionSweepLocked() {
  // A non-zero id means the timer is already registered, so repeated starts do not add a second
  // one. Stop and StopAll leave it running; the destructor cancels it.
  if (sweep_task_ != 0 || !config_.RunSessionSweep) return;
  sweep_task_ = core::TimerThread::Shared().Every(std::chrono::seconds(60), [this] { CleanupExpiredSessions(); });
}

// For multicast and scanner, having the object counts as active, since both stop methods drop it.
// The listener object can outlive its running state, hence the extra question.
std::vector<std::string> Service::ActiveServicesLocked() const {
  std::vector<std::string> out;
  if (multicast_) out.push_back("multicast");
  if (unicast_ && unicast_->IsRunning()) out.push_back("unicast");
  if (scanner_) out.push_back("scanner");
  return out;
}

core::Status Service::StartWithModeAndFilter(const std::string& mode, const std::string& filter) {
  // Dropped components end after the lock is released: their threads may wait for it.
  std::unique_ptr<Scanner> retired_scanner;
  std::unique_ptr<MulticastService> retired_multicast;
  std::unique_lock lock(mu_);
  if (is_running_) return core::Fail("discovery service is already running");
  // The list survives Stop, so old entries are dropped at the next start. Taking devices_mu_
  // inside mu_ follows the lock order.
  ClearDevices();
  current_filter_ = filter;
  // Has to come before any component is built: the multicast service is constructed with ac_url_
  // and the management address, and the scanner copies the ranges.
  RefreshManagementAddressLocked(true);
  current_mode_ = mode;
  log_.Info("啟動設備發現服務", {{"discovery_mode", mode}, {"filter", filter}, {"ac_id", ac_id_}});

  // The listener object is kept across Stop, so its callbacks are registered once per object.
  // Registering before Start means that no early AP goes unreported.
  if (!unicast_) {
    unicast_ = NewUnicastService(parent_, config_.Unicast);
    // The list stores this mutex beside each record, so an entry can still be locked and read
    // after StopAll has dropped the listener.
    auto record_mu = unicast_->Mutex();
    unicast_->RegisterCallback(
        [this, record_mu](const DeviceRecord& r, bool is_new) { OnDeviceDiscovered(record_mu, r, is_new); });
    unicast_->RegisterEvictionCallback([this](const DeviceRecord& r) { OnDeviceEvicted(r); });
  }
  // The listener runs before anything is announced or probed; otherwise early answers would find
  // no receiver.
  if (!unicast_->IsRunning()) {
    if (auto st = unicast_->Start(); !st) return core::Fail(core::Wrap(st.error(), "failed to start unicast service"));
    log_.Info("啟動新的單播服務", {{"port", static_cast<int>(unicast_->LocalPort())}});
  } else {
    log_.Info("重用現有單播服務");
  }
  auto start_multicast = [&]() -> core::Status {
    // The old service is moved aside first, so that the assignment on the next line does not
    // destroy it under the lock.
    retired_multicast = std::move(multicast_);
    multicast_ = std::make_unique<MulticastService>(ac_id_, organization_, config_.ManagementIP, ac_url_, parent_);
    multicast_->SetConfigUpdater(config_updater_);
    return multicast_->Start();
  };
  if (mode == "unicast") {
    if (auto st = StartScannerLocked(retired_scanner); !st) {
      (void)unicast_->Stop();
      return core::Fail(core::Wrap(st.error(), "failed to start scanner"));
    }
  } else if (mode == "multicast" || mode == "both") {
    if (auto st = start_multicast(); !st) {
      (void)unicast_->Stop();
      return core::Fail(core::Wrap(st.error(), "failed to start multicast service"));
    }
    if (mode == "both") {
      // If the scanner fails in "both" mode, the multicast service already running is stopped and
      // retired and the listener is stopped, so no half of the pair stays active.
      if (auto st = StartScannerLocked(retired_scanner); !st) {
        log_.Error("在雙重模式下啟動掃描器失敗", {logger::Err(st.error())});
        (void)multicast_->Stop();
        retired_multicast = std::move(multicast_);
        (void)unicast_->Stop();
        return core::Fail(core::Wrap(st.error(), "failed to start scanner service"));
      }
    }
  } else {
    return core::Failf("invalid discovery mode: {}", mode);
  }
  StartSessionSweepLocked();
  // Set only after everything has started; the failure returns above leave it false, so another
  // start can be tried.
  is_running_ = true;
  nlohmann::json active = ActiveServicesLocked();
  log_.Info("設備發現服務已啟動", {{"mode", mode}, {"filter", filter}, {"active_services", active}});
  return core::Ok();
}

// Ends announcing and probing but keeps the listener, the records and the confirm sessions. Both
// retired pointers are declared before the lock, so the objects are destroyed after it is
// released, when a waiting probe can finish.
core::Status Service::Stop() {
  std::unique_ptr<Scanner> retired_scanner;
  std::unique_ptr<MulticastService> retired_multicast;
  std::unique_lock lock(mu_);
  if (!is_running_) return core::Fail("discovery service is not running");
  std::vector<core::Error> errors;
  if (multicast_) {
    // An error is collected rather than returned, so the remaining components are still stopped.
    if (auto st = multicast_->Stop(); !st) errors.push_back(core::Wrap(st.error(), "multicast stop error"));
    retired_multicast = std::move(multicast_);
  }
  if (scanner_) {
    if (auto st = scanner_->Stop(); !st) errors.push_back(core::Wrap(st.error(), "scanner stop error"));
    retired_scanner = std::move(scanner_);
  }
  if (unicast_) {
    unicast_->ResetDevicesOnlineStatus();
    log_.Info("保持單播監聽器活躍以處理設備確認", {{"unicast_port", static_cast<int>(kUnicastPort)}});
  }
  is_running_ = false;
  current_mode_.clear();
  // The listener keeps reporting APs after this point. With "all" in place, OnDeviceDiscovered
  // also lists managed ones, which "unmanaged_only" would have dropped.
  current_filter_ = "all";
  // The state is already cleared at this point, so even after an error a second Stop reports that
  // the service is not running.
  if (!errors.empty()) return core::Failf("errors stopping discovery service: {}", JoinErrors(errors));
  size_t retained;
  {
    std::shared_lock list(devices_mu_);
    retained = discovered_devices_.size();
  }
  log_.Info("設備發現服務已停止（保留單播監聽器和設備數據）",
            {{"retained_devices", retained}, {"active_sessions", confirm_sessions_.size()}});
  return core::Ok();
}

// Does not require a running service: after a plain Stop it is the way to end the listener that
// was left active, and with nothing left it succeeds. The device list is kept. As unicast_ is
// dropped, the next start builds a new listener and registers the callbacks again.
core::Status Service::StopAll() {
  std::unique_ptr<Scanner> retired_scanner;
  std::unique_ptr<MulticastService> retired_multicast;
  std::shared_ptr<UnicastService> retired_unicast;
  std::unique_lock lock(mu_);
  std::vector<core::Error> errors;
  if (multicast_) {
    if (auto st = multicast_->Stop(); !st) errors.push_back(core::Wrap(st.error(), "multicast stop error"));
    retired_multicast = std::move(multicast_);
  }
  if (unicast_) {
    if (auto st = unicast_->Stop(); !st) errors.push_back(core::Wrap(st.error(), "unicast stop error"));
    retired_unicast = std::move(unicast_);
  }
  if (scanner_) {
    if (auto st = scanner_->Stop(); !st) errors.push_back(core::Wrap(st.error(), "scanner stop error"));
    retired_scanner = std::move(scanner_);
  }
  is_running_ = false;
  current_mode_.clear();
  current_filter_ = "all";
  if (!errors.empty()) return core::Failf("errors stopping all services: {}", JoinErrors(errors));
  log_.Info("所有發現服務已停止");
  return core::Ok();
}

void Service::ClearDevices() {
  std::unique_lock list(devices_mu_);
  discovered_devices_.clear();
  log_.Info("已清除發現的設備");
}

bool Service::IsRunning() const {
  std::shared_lock lock(mu_);
  return is_running_;
}

std::string Service::GetCurrentMode() const {
  std::shared_lock lock(mu_);
  return current_mode_;
}

// False whenever no multicast service exists, so also in "unicast" mode after a fresh start.
bool Service::HasNetworkWarning() const {
  std::shared_lock lock(mu_);
  return multicast_ && multicast_->IsUsingFallback();
}

// Null before the first start and after StopAll. The returned pointer shares ownership, so the
// listener stays alive for the caller even if StopAll runs meanwhile.
std::shared_ptr<UnicastService> Service::Listener() const {
  std::shared_lock lock(mu_);
  return unicast_;
}

// Callback of the listener. It holds one lock at a time: filter, record copy and list entry are
// handled in separate blocks. Keeping the record lock while taking devices_mu_ would reverse the
// order used by GetDevice and could deadlock.
void Service::OnDeviceDiscovered(const std::shared_ptr<std::shared_mutex>& record_mu, const DeviceRecord& record,
                                 bool is_new) {
  std::string filter;
  {
    std::shared_lock lock(mu_);
    filter = current_filter_;
  }
  DiscoveredDevice copy;
  {
    std::shared_lock lock(*record_mu);
    copy = *record;
  }
  // Only the exact text "unmanaged_only" filters; any other value lets every AP through.
  if (filter == "unmanaged_only" && copy.Status == "managed") {
    log_.Debug("由於過濾器跳過已管理設備", {{"mac_address", Masker::MaskMAC(copy.Device.MAC)}});
    return;
  }
  {
    std::unique_lock list(devices_mu_);
    // The shared record is stored, not the copy, so later changes by the listener are visible to
    // readers of the list without another callback. An AP reported again replaces its own entry.
    discovered_devices_[UpperMAC(copy.Device.MAC)] = Listed{record, record_mu};
  }
  const std::string masked = Masker::MaskMAC(copy.Device.MAC);
  if (is_new) {
    log_.Info("發現新設備並已存儲", {{"mac_address", masked},
                                     {"hostname", copy.Device.Hostname},
                                     {"device_status", copy.Status},
                                     {"device_ip", copy.Network.IP},
                                     {"device_model", copy.Device.Model},
                                     {"discovery_method", "unknown"}});
    log_.Audit("新設備發現事件", {{"mac_address", masked},
                                  {"device_ip", copy.Network.IP},
                                  {"hostname", copy.Device.Hostname},
                                  {"action", "device_discovered"}});
  } else if (!copy.Online) {
    log_.Debug("設備離線", {{"mac_address", masked}, {"last_seen", core::FormatTime(copy.LastSeen, core::kDateTime)}});
  }
}

void Service::OnDeviceEvicted(const DeviceRecord& record) {
  std::unique_lock list(devices_mu_);
  for (auto it = discovered_devices_.begin(); it != discovered_devices_.end(); ++it) {
    // Compares record identity rather than the MAC. An entry that already points to a newer record
    // for the same AP is left alone, and no record lock is needed to read the address.
    if (it->second.record == record) {
      discovered_devices_.erase(it);
      return;
    }
  }
}

std::vector<DiscoveredDevice> Service::GetDiscoveredDevices() const {
  std::vector<DiscoveredDevice> out;
  {
    std::shared_lock list(devices_mu_);
    out.reserve(discovered_devices_.size());
    for (const auto& [mac, listed] : discovered_devices_) {
      // Each record is copied under its own listener's mutex, inside devices_mu_. The result is a
      // set of independent copies, though not one single moment across all APs.
      std::shared_lock lock(*listed.mu);
      out.push_back(*listed.record);
    }
  }
  // Oldest first, with the MAC breaking ties, so the order does not depend on the container.
  // Sorting works on the copies and needs no lock.
  std::sort(out.begin(), out.end(), [](const DiscoveredDevice& a, const DiscoveredDevice& b) {
    if (a.DiscoveredAt != b.DiscoveredAt) return a.DiscoveredAt < b.DiscoveredAt;
    return a.Device.MAC < b.Device.MAC;
  });
  return out;
}

// Letter case does not matter: "aa:bb" finds the entry "AA:BB", and the error text shows the
// upper-case form. The returned copy is made before either lock is released.
core::Result<DiscoveredDevice> Service::GetDevice(const std::string& mac) const {
  const std::string key = UpperMAC(mac);
  std::shared_lock list(devices_mu_);
  auto it = discovered_devices_.find(key);
  if (it == discovered_devices_.end()) return core::Failf("device not found: {}", key);
  std::shared_lock lock(*it->second.mu);
  return *it->second.record;
}

nlohmann::json Service::GetStats() const {
  std::shared_lock lock(mu_);
  nlohmann::json stats = {{"is_running", is_running_},
                          {"ac_id", ac_id_},
                          {"organization", organization_},
                          {"active_sessions", confirm_sessions_.size()}};
  if (multicast_) stats["multicast"] = multicast_->GetStats();
  // Counts the listener's own table, which can differ from the coordinator's list, for instance
  // when the filter kept managed APs out. Without a listener or a multicast service, the matching
  // member is absent.
  if (unicast_) stats["discovered_devices"] = unicast_->DeviceCount();
  return stats;
}

// Applies to multicast announcements alone; the scanner keeps its 30 s. A shared lock is enough
// because the pointer is only read.
core::Status Service::SetDiscoveryInterval(std::chrono::nanoseconds interval) {
  std::shared_lock lock(mu_);
  if (!multicast_) return core::Fail(core::Error(core::kConflict, "multicast service not running"));
  multicast_->UpdateInterval(interval);
  return core::Ok();
}

// Called by the scanner's workers for each probe. It returns copies, so a worker sends without
// holding mu_, and the shared listener pointer stays valid until the probe ends.
ScanContext Service::GetScanContext() const {
  std::shared_lock lock(mu_);
  return ScanContext{ac_id_, ac_url_, config_.Organization, config_.ManagementIP, config_updater_, unicast_};
}

}  // namespace qelvar::discovery

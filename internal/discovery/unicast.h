// UnicastService: the controller's receiving end of discovery, on UDP 8081.
//
// One receive thread reads datagrams (2048 bytes at most; longer ones are
// dropped unread) and hands each to a bounded pool of 4 workers with a queue
// of 1024; when the queue is full the datagram is dropped and counted. A
// worker decodes the datagram, updates the table of discovered APs (keyed by
// upper-case MAC, at most 10,000 records), handles capability reports, and
// then calls the registered callbacks with the table's own record. A sweeper
// thread marks silent APs offline (30 s) and expires cached capability
// reports (60 s). The table, the cache and the callbacks outlive Stop; the
// object owns them until it is destroyed.
//
// Locking: `mu_` (shared by the records, see Mutex) guards the running flag,
// the table and every field of every record in it, the callbacks and the
// capability cache. Callbacks run with no lock of this service held, so they
// may take other locks (the coordinator's). Destroy the object only where no
// lock that a callback takes is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/discovery/protocol.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::core {
class WorkerPool;
}

namespace qelvar::discovery {

using DeviceRecord = std::shared_ptr<DiscoveredDevice>;
// The record and whether this response created it.
using DeviceDiscoveryCallback = std::function<void(const DeviceRecord& device, bool is_new)>;
// A record that left the table to make room for a new AP.
using DeviceEvictionCallback = std::function<void(const DeviceRecord& device)>;

// The defaults are the protocol's; tests move the ports and the clock.
struct UnicastOptions {
  std::string listen_address = "0.0.0.0";
  uint16_t port = kUnicastPort;  // 0: any free port
  uint16_t agent_port = kAgentPort;
  std::function<core::TimePoint()> now;  // default core::Now
  size_t max_devices = 10000;
  size_t workers = 4;
  size_t queue_capacity = 1024;
  std::optional<orm::DB> db;  // capability store; default the process handle
  bool run_sweeps = true;     // false: the caller runs the two sweeps
};

// One verified capability report waiting for the AP's registration.
struct CachedCapability {
  std::string Capabilities;  // the document's bytes as received
  std::string CapabilityHash;
  std::string SessionToken;
  discovery::DeviceInfo DeviceInfo;
  core::TimePoint CachedAt{};
  core::TimePoint ExpiresAt{};
  std::string SourceIP;  // the sender of the report (dotted form)
};

class UnicastService {
 public:
  UnicastService(const logger::Logger& parent, UnicastOptions options = {});
  ~UnicastService();
  UnicastService(const UnicastService&) = delete;
  UnicastService& operator=(const UnicastService&) = delete;

  // "unicast service is already running", "failed to resolve unicast address: ...",
  // "failed to listen on unicast port: ..."; nothing runs after a failure.
  core::Status Start();
  // "unicast service is not running".
  core::Status Stop();
  bool IsRunning() const;

  void RegisterCallback(DeviceDiscoveryCallback callback);
  void RegisterEvictionCallback(DeviceEvictionCallback callback);

  // Copies of every record, in no particular order.
  std::vector<DiscoveredDevice> GetDevices() const;
  size_t DeviceCount() const;
  // Copies of the records whose network ip is `ip` (the scanner's skip rule).
  std::vector<DiscoveredDevice> GetDevicesAt(const std::string& ip) const;
  // A copy of one record taken under the lock.
  DiscoveredDevice Copy(const DeviceRecord& record) const;
  // The lock of the records, for holders of records outside this object.
  const std::shared_ptr<std::shared_mutex>& Mutex() const { return mu_; }

  // Token and status "pending" for the MAC exactly as given; "device not found: <mac>".
  core::Status UpdateDeviceSession(const std::string& mac, const std::string& token);
  // Every record offline; no callbacks.
  void ResetDevicesOnlineStatus();

  // One datagram from `source_ip` (dotted form); the receive loop's workers call it.
  void ProcessMessage(std::string_view data, const std::string& source_ip);

  void HandleCapabilityReportWithDB(const CapabilityReportMessage& report, const std::string& source_ip);
  // Stores the report cached for `mac` as the capability record of
  // `device_uuid`, only when that registered device has this MAC and the
  // registration result comes from `source_ip`, the report's own sender: a
  // datagram from anyone else on the LAN changes no device. A refused save
  // keeps the entry for the AP's own result.
  core::Status SaveCachedCapabilityToDB(std::string_view mac, std::string_view device_uuid, std::string_view source_ip);
  void CleanupExpiredCapabilityCache();
  std::optional<CachedCapability> GetCachedCapability(std::string_view mac) const;
  // Marks records silent for more than 30 s offline and tells the callbacks.
  void CleanupOfflineDevices();

  // The bound port while running (the configured one, or the system's pick for 0).
  uint16_t LocalPort() const;
  // Datagrams dropped because the queue was full.
  uint64_t DroppedDatagrams() const { return dropped_.load(); }

 private:
  struct Event {
    DeviceRecord record;
    bool is_new;
  };

  core::TimePoint Now() const;
  orm::DB Store() const;  // options_.db, else the process handle
  void ReceiveLoop(std::stop_token stop, int fd);
  void SweepLoop(std::stop_token stop);
  void Dispatch(std::string_view data, const std::string& source_ip);
  void TryOtherShapes(std::string_view data, const std::string& source_ip);
  void HandleResponse(const ResponseMessage& m, const std::string& source_ip);
  void HandleConfirmResponse(const ConfirmResponseMessage& m, const std::string& source_ip);
  void HandleRegistrationResult(const RegistrationResultMessage& m, const std::string& source_ip);
  void RunCallbacks(const std::vector<Event>& events, std::string_view failure_message) const;
  // Makes room for one new record; false when every record is online. Caller holds mu_.
  bool MakeRoomLocked(std::vector<DeviceRecord>& evicted);
  void SendCapabilityResponse(const std::string& ip, const std::string& mac, std::string_view status,
                              std::string_view message, const std::string& token, int64_t code);
  bool WarnDue(std::atomic<int64_t>& last_ns);

  logger::Logger log_;       // module "unicast"
  logger::Logger drop_log_;  // the same module, never thinned by a shared limiter (we throttle it ourselves)
  UnicastOptions options_;
  const std::chrono::seconds cleanup_interval_{30};
  const std::chrono::seconds online_timeout_{30};
  const std::chrono::seconds capability_cache_ttl_{300};

  std::shared_ptr<std::shared_mutex> mu_ = std::make_shared<std::shared_mutex>();
  bool running_ = false;
  int fd_ = -1;
  uint16_t local_port_ = 0;
  std::map<std::string, DeviceRecord> devices_;
  bool maybe_offline_ = true;  // false once a full table was found with no offline record
  std::vector<DeviceDiscoveryCallback> callbacks_;
  std::vector<DeviceEvictionCallback> eviction_callbacks_;
  std::map<std::string, CachedCapability> capability_cache_;

  std::unique_ptr<core::WorkerPool> pool_;
  std::jthread receive_thread_;
  std::jthread sweep_thread_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> table_full_drops_{0};
  std::atomic<int64_t> last_drop_warn_ns_{0};
  std::atomic<int64_t> last_full_warn_ns_{0};
};

std::shared_ptr<UnicastService> NewUnicastService(const logger::Logger& parent, UnicastOptions options = {});

}  // namespace qelvar::discovery

// PingService: the ping prober. Every 300 s a distributor walks the device
// list and queues each device's address (management IP, else last IP; only
// IPv4 or IPv6 literals); five workers run the system `ping` on each and store
// reachability, reply time and loss through the monitor service, then the
// device's 7-day uptime percentage. Start once, Stop once; Stop drops what is
// queued, kills the running ping children and stores nothing for them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/models/device.h"
#include "pkg/logger/logger.h"
#include "platform/core/bounded_queue.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class MonitorService;
class DeviceService;

struct PingResult {
  bool Reachable = false;
  double RTTms = 0;
  double LossPercent = 100;
};

// One page of the device list, as DeviceService::ListDevices gives it.
using DeviceLister =
    std::function<core::Result<models::PaginatedResult<models::DeviceWithMonitoring>>(const models::ListParams&)>;

struct PingServiceOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(300);
  std::chrono::nanoseconds run_limit = std::chrono::seconds(30);  // one run of the command
  std::string command = "ping";                                   // looked up on PATH
  int workers = 5;
  size_t queue_size = 100;
  int page_size = 1000;
  DeviceLister list = nullptr;                       // default: the device service's list
  std::optional<logger::Logger> log = std::nullopt;  // default: the "ping_service" module logger
};

class PingService {
 public:
  PingService(orm::DB db, std::shared_ptr<MonitorService> monitor, std::shared_ptr<DeviceService> devices,
              PingServiceOptions options = {});
  ~PingService();
  PingService(const PingService&) = delete;
  PingService& operator=(const PingService&) = delete;

  // Starts the workers and the distributor and returns.
  void Start();
  // Stops the distributor, drops the queue, kills running pings and waits for
  // every worker. Safe to call when never started; later calls do nothing.
  void Stop();

  // ---- the pieces, reachable for tests
  struct Target {
    std::string uuid;
    std::string name;
    std::string address;
  };
  // One cycle: every page of the list, each device with an address queued.
  void distributeDevices();
  void pingDevice(const Target& target);
  // Runs `ping -c 10 -W 1 -- <address>`; unreachable when the command cannot
  // start, exits non-zero, or is killed at the run limit (or by Stop).
  PingResult executePing(const std::string& address, bool* cut_short = nullptr);
  void updateUptimePercentage(std::string_view device_uuid);

  // The address of a device, "" when it has none or it is no IP literal.
  static std::string AddressOf(const models::Device& d);
  static PingResult parsePingOutput(std::string_view output, const logger::Logger* log = nullptr);
  static std::string maskIP(std::string_view ip);

 private:
  void Distributor(std::stop_token stop);
  void Distribute();
  void Worker(int id);
  bool Stopping() const { return stopping_.load(); }

  orm::DB db_;
  std::shared_ptr<MonitorService> monitorService_;
  std::shared_ptr<DeviceService> deviceService_;
  PingServiceOptions options_;
  logger::Logger logger_;

  core::BoundedQueue<Target> queue_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};

  std::mutex mu_;  // guards children_ and wakes the distributor's wait
  std::condition_variable_any wake_;
  std::set<pid_t> children_;  // running ping processes

  std::jthread distributor_;
  std::vector<std::jthread> workers_;
};

std::shared_ptr<PingService> NewPingService(orm::DB db, std::shared_ptr<MonitorService> monitor,
                                            std::shared_ptr<DeviceService> devices);

}  // namespace qelvar::services

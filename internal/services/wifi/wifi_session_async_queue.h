// WifiAsyncQueue: lets the packaged-mode monitoring intake hand an AP's client
// tables to the Wi-Fi session engine without waiting. A bounded FIFO of 10000
// requests; two workers apply them with UpdateWifiClients. Owned by the
// monitoring service; any thread may enqueue. Requests older than 5 minutes
// when taken are dropped; a failed update is logged, never retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/services/wifi/wifi_client_table.h"
#include "pkg/logger/logger.h"
#include "platform/core/bounded_queue.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::services {

class WifiSessionV3Service;

struct WifiUpdateRequest {
  std::string DeviceUUID;
  WifiClientTable ClientsData;
  core::TimePoint Timestamp{};
  bool DeviceKnown = false;  // the sender read the device just before queuing
};

class WifiAsyncQueue {
 public:
  // `device_known`: the sender read the device itself moments before, so the
  // engine need not look it up again.
  using UpdateFn =
      std::function<core::Status(std::string_view device_uuid, const WifiClientTable& clients, bool device_known)>;
  static constexpr size_t kMaxQueueSize = 10000;
  static constexpr int kWorkers = 2;

  // `now` is the clock of the age check (tests inject one).
  WifiAsyncQueue(UpdateFn update, logger::Logger log, std::function<core::TimePoint()> now = core::Now);
  ~WifiAsyncQueue();
  WifiAsyncQueue(const WifiAsyncQueue&) = delete;
  WifiAsyncQueue& operator=(const WifiAsyncQueue&) = delete;

  // Queues the table without waiting; false when the queue is full (the
  // request is dropped with a warning) or closed.
  bool EnqueueUpdate(std::string_view device_uuid, WifiClientTable clients_data, bool device_known = false);
  // {"queue_size", "max_size", "workers"}
  nlohmann::json GetStats() const;
  // Stops both workers (each finishes the request it applies) and discards
  // what still waits. A second call does nothing.
  void Close();

 private:
  void worker(int worker_id, std::stop_token stop);
  void processUpdate(const WifiUpdateRequest& req, int worker_id);

  UpdateFn update_;
  logger::Logger logger_;
  std::function<core::TimePoint()> now_;
  core::BoundedQueue<std::shared_ptr<WifiUpdateRequest>> queue_{kMaxQueueSize};
  std::vector<std::jthread> workers_;
  std::atomic<bool> closed_{false};
};

// The queue of the session engine (not owned; it outlives the queue).
std::unique_ptr<WifiAsyncQueue> NewWifiAsyncQueue(WifiSessionV3Service* service, logger::Logger log);

}  // namespace qelvar::services

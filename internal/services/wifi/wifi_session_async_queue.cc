/*
 * Moves client-table updates off the caller's thread: EnqueueUpdate wraps the table in a
 * timestamped request and pushes it, and worker threads pop requests and pass them to the update
 * function. The callback's outcome reaches only the log, not the sender. Closing first raises a
 * flag that turns new requests away, then stops and joins the workers, and finally closes the
 * queue.
 */
#include "internal/services/wifi/wifi_session_async_queue.h"

#include <nlohmann/json.hpp>

#include "internal/services/wifi/wifi_session_service.h"

namespace qelvar::services {

using logger::Err;

namespace {
int64_t Keys(const WifiClientTable& t) { return static_cast<int64_t>(t.size()); }
}  // namespace

// An empty clock function falls back to core::Now. The threads start in the body, when every
// member they use is already constructed.
WifiAsyncQueue::WifiAsyncQueue(UpdateFn update, logger::Logger log, std::function<core::TimePoint()> now)
    : update_(std::move(update)), logger_(std::move(log)), now_(now ? std::move(now) : core::Now) {
  for (int id = 0; id < kWorkers; ++id) {
    workers_.emplace_back([this, id](std::stop_token stop) { worker(id, stop); });
  }
}

WifiAsyncQueue::~WifiAsyncQueue() { Close(); }

// True means queued, not applied: the request may still expire, fail or be discarded by Close.
// Entries must have a null Source, because the request keeps only that pointer and the JSON behind
// it may be gone when a worker runs.
bool WifiAsyncQueue::EnqueueUpdate(std::string_view device_uuid, WifiClientTable clients_data, bool device_known) {
  if (closed_.load()) return false;
  auto req = std::make_shared<WifiUpdateRequest>();
  req->DeviceUUID = std::string(device_uuid);
  req->ClientsData = std::move(clients_data);
  // Read from the same clock as the age check in processUpdate, so the age is the time spent
  // waiting in the queue.
  req->Timestamp = now_();
  req->DeviceKnown = device_known;
  // Counted before the push, since afterwards a worker may already be using the request.
  const int64_t keys = Keys(req->ClientsData);
  if (queue_.TryPush(req)) return true;
  // The push can also fail because Close ran after the first check; the second look keeps that
  // from being logged as a full queue.
  if (!closed_.load()) {
    logger_.Warn("WiFi异步队列已满，跳过此次更新", {{"device_uuid", req->DeviceUUID},
                                                    {"clients_data_keys", keys},
                                                    {"max_queue_size", static_cast<int64_t>(kMaxQueueSize)},
                                                    {"module", "wifi_async_queue"}});
  }
  return false;
}

nlohmann::json WifiAsyncQueue::GetStats() const {
  // The size is a momentary reading, as workers may be taking requests meanwhile. Pairs that each
  // begin with a string make this a JSON object, not an array.
  return {{"queue_size", queue_.Size()}, {"max_size", kMaxQueueSize}, {"workers", kWorkers}};
}

void WifiAsyncQueue::Close() {
  // The exchange lets one caller do the shutdown. A concurrent second caller returns at once,
  // without waiting for the workers. The update function must not call this, as its worker would
  // then join itself.
  if (closed_.exchange(true)) return;
  logger_.Info("正在关闭WiFi异步队列",
               {{"pending_requests", static_cast<int64_t>(queue_.Size())}, {"module", "wifi_async_queue"}});
  // Both are told to stop before either is joined; otherwise the second would go on taking
  // requests while the first finishes.
  for (auto& w : workers_) w.request_stop();
  workers_.clear();  // joins; a worker applying a request finishes it first
  queue_.Close();
  logger_.Info("WiFi异步队列已关闭", {{"module", "wifi_async_queue"}});
}

void WifiAsyncQueue::worker(int worker_id, std::stop_token stop) {
  logger_.Debug("WiFi异步队列工作协程启动", {{"worker_id", worker_id}, {"module", "wifi_async_queue"}});
  // Checked before each Pop, so after a stop request the waiting requests are left in the queue,
  // not drained.
  while (!stop.stop_requested()) {
    std::optional<std::shared_ptr<WifiUpdateRequest>> req = queue_.Pop(stop);
    if (!req) break;
    // An exception leaving a thread function would end the process. Caught here, it costs one
    // request and the worker goes on to the next.
    try {
      processUpdate(**req, worker_id);
    } catch (...) {
      logger_.Error("异步WiFi客户端更新失败", {{"device_uuid", (*req)->DeviceUUID},
                                               {"error", "unexpected failure"},
                                               {"worker_id", worker_id},
                                               {"module", "wifi_async_queue"}});
    }
  }
  logger_.Info("WiFi异步队列工作协程停止", {{"worker_id", worker_id}, {"module", "wifi_async_queue"}});
}

void WifiAsyncQueue::processUpdate(const WifiUpdateRequest& req, int worker_id) {
  // The duration uses the steady clock, which adjustments of the system time cannot distort; the
  // age uses the injected one.
  const auto start = std::chrono::steady_clock::now();
  const auto age = now_() - req.Timestamp;
  // The limit is exclusive: a request taken exactly 5 minutes after queuing is still applied, one
  // taken a second later is dropped.
  if (age > std::chrono::minutes(5)) {
    logger_.Warn(
        "跳过过期的WiFi更新请求",
        {{"device_uuid", req.DeviceUUID}, {"age", age}, {"worker_id", worker_id}, {"module", "wifi_async_queue"}});
    return;
  }
  const core::Status st = update_(req.DeviceUUID, req.ClientsData, req.DeviceKnown);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t keys = Keys(req.ClientsData);
  if (!st) {
    logger_.Error("异步WiFi客户端更新失败", {{"device_uuid", req.DeviceUUID},
                                             {"clients_data_keys", keys},
                                             {"duration", elapsed},
                                             {"error", st.error().What()},
                                             {"worker_id", worker_id},
                                             {"module", "wifi_async_queue"}});
    return;
  }
  // Reached only after success; a slow failure has its duration in the error entry above. A slow
  // update matters because it occupies one of the two workers.
  if (elapsed > std::chrono::seconds(1)) {
    logger_.Warn("WiFi客户端更新耗时较长", {{"device_uuid", req.DeviceUUID},
                                            {"clients_data_keys", keys},
                                            {"duration", elapsed},
                                            {"worker_id", worker_id},
                                            {"module", "wifi_async_queue"}});
  }
}

std::unique_ptr<WifiAsyncQueue> NewWifiAsyncQueue(WifiSessionV3Service* service, logger::Logger log) {
  return std::make_unique<WifiAsyncQueue>(
      [service](std::string_view uuid, const WifiClientTable& clients, bool device_known) {
        // Runs on a worker thread, possibly on both at once for different requests. The returned
        // status is what processUpdate logs as success or failure.
        return service->UpdateWifiClients(uuid, clients, device_known);
      },
      std::move(log));
}

}  // namespace qelvar::services

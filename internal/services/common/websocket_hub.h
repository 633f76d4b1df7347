// WebSocketHub pushes server-side events to the operators' browsers on
// "/ws/firmware-upgrade": upgrade progress to the browsers that follow a
// device or a batch (and the start and batch events to all), notifications to
// every browser. One hub per process, made by InitWebSocketHub and kept in
// GlobalWebSocketHub; producers on any thread call it.
//
// The hub loop takes new clients, ended clients and broadcasts from three
// hand-offs without a buffer: a sender waits until the loop has handled its
// item, which never waits on a browser. Messages reach a browser through the
// connection's own bounded send queue (256), written by the connection's
// writer on the I/O threads; a full queue drops the client on a broadcast and
// only skips the message on a progress event.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/time.h"
#include "platform/http/websocket.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

inline constexpr size_t kWebSocketSendQueueSize = 256;  // messages waiting per client
inline constexpr size_t kWebSocketReadLimit = 512;      // bytes of one browser message
inline constexpr std::chrono::seconds kWebSocketPongWait{60};
inline constexpr std::chrono::seconds kWebSocketPingPeriod{54};
inline constexpr std::chrono::seconds kWebSocketWriteWait{10};

// The connection settings of a hub client: the limits above, the default
// origin rule with `allowed_origins` (full origins) besides the own host.
http::WebSocketOptions HubConnectionOptions(std::vector<std::string> allowed_origins = {});

// One upgrade event, written as a JSON object with its keys in field order.
struct UpgradeProgressMessage {
  std::string Type;         // "upgrade_started", "upgrade_progress", "batch_started", ...
  std::string OperationID;  // left out when empty
  std::string BatchID;      // left out when empty
  std::string DeviceUUID;   // left out when empty
  int Progress = 0;         // percent
  std::string Status;
  std::string Message;
  core::TimePoint Timestamp{};  // RFC 3339 in local time, up to nine fraction digits
  orm::JSON AdditionalData;     // left out when absent or empty
};

// The types that go to every client besides the subscribers.
bool IsBroadcastProgressType(std::string_view type);

class WebSocketHub;

// One connected browser. Made by ServeWS and owned by the hub while it is
// registered; its reader runs in the connection's callbacks on an I/O thread
// and its writer is the connection's own (queue, pings, write deadline).
class WebSocketClient : public std::enable_shared_from_this<WebSocketClient> {
 public:
  // "ip:port" of the browser.
  const std::string& RemoteAddr() const { return conn_->RemoteAddr(); }

 private:
  friend class WebSocketHub;
  WebSocketClient(std::weak_ptr<WebSocketHub> hub, std::shared_ptr<http::WebSocket> conn);

  // Installs the reader on the connection.
  void readPump();
  void OnMessage(std::string_view message);
  void OnClose(const http::WebSocketCloseInfo& info);
  // The reader's end: hands the client to unregister and closes the connection.
  void EndReader();

  std::weak_ptr<WebSocketHub> hub_;
  std::shared_ptr<http::WebSocket> conn_;
  std::atomic<bool> reader_ended_{false};
  // Guarded by the hub's mu_: the ids subscribed to, in order, repeats kept.
  std::vector<std::string> deviceUUIDs_;
  std::vector<std::string> batchIDs_;
};

class WebSocketHub : public std::enable_shared_from_this<WebSocketHub> {
 public:
  // Use NewWebSocketHub; the loop starts with Start (or a caller's Run).
  explicit WebSocketHub(const logger::Logger& logger);
  // Stops the loop and waits for it.
  ~WebSocketHub();
  WebSocketHub(const WebSocketHub&) = delete;
  WebSocketHub& operator=(const WebSocketHub&) = delete;

  // The hub loop; returns only once `stop` is requested or Stop is called.
  void Run(std::stop_token stop = {});
  // Runs the loop on a background task owned by the hub.
  void Start();
  // Ends the loop; senders waiting on a hand-off give up.
  void Stop();

  // Takes over a connection just upgraded by the handler (call it before the
  // handler returns): registers its client and installs its reader.
  void ServeWS(std::shared_ptr<http::WebSocket> conn);

  // Offers the message to its receivers' queues; never waits on a client.
  void SendUpgradeProgress(const UpgradeProgressMessage& message);
  // Sends {"type":"notification","data":<data_json>} to every client;
  // `data_json` is an encoded JSON value (a record's orm::ToJson form). Waits
  // only for the hub loop.
  void BroadcastNotification(std::string_view data_json);

  // Ignored unless the client is registered.
  void SubscribeToDevice(WebSocketClient& client, std::string_view device_uuid);
  void SubscribeToBatch(WebSocketClient& client, std::string_view batch_id);

  // Registered clients, and subscribers of one device or batch.
  size_t ClientCount() const;
  size_t DeviceSubscriberCount(std::string_view device_uuid) const;
  size_t BatchSubscriberCount(std::string_view batch_id) const;

 private:
  friend class WebSocketClient;

  // A hand-off without a buffer: one item at a time; its sender waits until
  // the loop has handled it (done reaches the item's number).
  struct HandOff {
    bool full = false;
    std::shared_ptr<WebSocketClient> client;
    std::string message;
    uint64_t put = 0;
    uint64_t done = 0;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ClientSet = std::unordered_set<WebSocketClient*>;
  using SubscriptionMap = std::unordered_map<std::string, ClientSet, StringHash, std::equal_to<>>;

  // False when the hub stopped first.
  bool Hand(HandOff& slot, std::shared_ptr<WebSocketClient> client, std::string message);
  void Register(const std::shared_ptr<WebSocketClient>& client);
  void Unregister(const std::shared_ptr<WebSocketClient>& client);
  void Broadcast(const std::string& message);
  void Subscribe(SubscriptionMap& map, std::vector<std::string> WebSocketClient::*ids, WebSocketClient& client,
                 std::string_view id);
  // Under the write lock: out of every set, queue closed.
  void DropLocked(WebSocketClient& client);

  logger::Logger logger_;  // module "websocket_hub"

  mutable std::shared_mutex mu_;  // guards clients_, deviceClients_, batchClients_ and the clients' id lists
  std::unordered_map<WebSocketClient*, std::shared_ptr<WebSocketClient>> clients_;
  SubscriptionMap deviceClients_;
  SubscriptionMap batchClients_;

  std::mutex hand_mu_;                 // guards register_, unregister_, broadcast_ and stopping_
  std::condition_variable loop_cv_;    // an item was put, or stopping_
  std::condition_variable sender_cv_;  // an item was taken or handled, or stopping_
  HandOff register_;
  HandOff unregister_;
  HandOff broadcast_;
  bool stopping_ = false;
  std::atomic<bool> started_{false};  // the loop runs (set once by Start)

  std::jthread loop_;
};

// A hub with empty sets and maps; not started. Cannot fail.
std::shared_ptr<WebSocketHub> NewWebSocketHub(const logger::Logger& logger);

// Makes the hub, stores it in GlobalWebSocketHub and starts its loop. The
// composition root calls it once, first, with its own logger.
std::shared_ptr<WebSocketHub> InitWebSocketHub(const logger::Logger& logger);
// The process's hub; null until InitWebSocketHub.
std::shared_ptr<WebSocketHub> GlobalWebSocketHub();

}  // namespace qelvar::services

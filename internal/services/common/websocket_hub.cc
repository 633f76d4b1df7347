/*
 * Moves events from producer threads to browser connections along two paths. Registration,
 * unregistration and notifications pass through Hand to the loop in Run, which handles them one by
 * one and wakes the sender afterwards; upgrade progress skips the loop and is queued straight from
 * the caller's thread. hand_mu_ covers the hand-offs and mu_ the client and subscription maps, and
 * no sender holds mu_ while it waits in Hand. The subscription maps hold raw pointers, so a client
 * enters them only while registered and leaves them in DropLocked before its owning entry is
 * erased.
 */
#include "internal/services/common/websocket_hub.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {
namespace {

// Other types, "upgrade_progress" among them, reach only the subscribers of the message's device
// or batch.
constexpr std::array<std::string_view, 5> kBroadcastProgressTypes = {
    "upgrade_started", "batch_started", "batch_progress", "batch_completed", "batch_failed"};

// No body: the close frame carries no status code.
constexpr int kCloseWithoutStatus = 0;

std::atomic<std::shared_ptr<WebSocketHub>>& Slot() {
  static std::atomic<std::shared_ptr<WebSocketHub>> slot;
  return slot;
}

std::string EncodeProgress(const UpgradeProgressMessage& m) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("type").String(m.Type);
  if (!m.OperationID.empty()) w.Key("operation_id").String(m.OperationID);
  if (!m.BatchID.empty()) w.Key("batch_id").String(m.BatchID);
  if (!m.DeviceUUID.empty()) w.Key("device_uuid").String(m.DeviceUUID);
  w.Key("progress").Int(m.Progress);
  w.Key("status").String(m.Status);
  w.Key("message").String(m.Message);
  w.Key("timestamp").String(core::FormatTime(m.Timestamp, core::kRFC3339Nano));
  if (m.AdditionalData && !m.AdditionalData.get().empty()) {
    w.Key("additional_data").Value(m.AdditionalData.get());
  }
  w.EndObject();
  return out;
}

std::string CloseErrorText(const http::WebSocketCloseInfo& info) {
  std::string text = fmt::format("websocket: close {}", info.code);
  if (!info.reason.empty()) text += ": " + info.reason;
  return text;
}

}  // namespace

http::WebSocketOptions HubConnectionOptions(std::vector<std::string> allowed_origins) {
  http::WebSocketOptions o;
  o.read_limit = kWebSocketReadLimit;
  o.pong_wait = kWebSocketPongWait;
  o.ping_period = kWebSocketPingPeriod;
  o.write_wait = kWebSocketWriteWait;
  o.send_queue = kWebSocketSendQueueSize;
  o.allowed_origins = std::move(allowed_origins);
  return o;
}

bool IsBroadcastProgressType(std::string_view type) {
  return std::find(kBroadcastProgressTypes.begin(), kBroadcastProgressTypes.end(), type) !=
         kBroadcastProgressTypes.end();
}

// ---- client ------------------------------------------------------------------

WebSocketClient::WebSocketClient(std::weak_ptr<WebSocketHub> hub, std::shared_ptr<http::WebSocket> conn)
    : hub_(std::move(hub)), conn_(std::move(conn)) {}

// Separate from the constructor because shared_from_this works only once a shared_ptr owns the
// client, which ServeWS sees to.
void WebSocketClient::readPump() {
  // The connection keeps these callbacks, and so this client, until it ends;
  // OnClose lets go of them.
  std::shared_ptr<WebSocketClient> self = shared_from_this();
  conn_->OnMessage([self](std::string_view message, bool) { self->OnMessage(message); });
  conn_->OnClose([self](const http::WebSocketCloseInfo& info) { self->OnClose(info); });
}

// Text that is not a JSON object ends the connection, while an object with a missing or unknown
// type, or without a string id, is ignored. A subscription goes directly to the hub on the calling
// thread, not through the loop.
void WebSocketClient::OnMessage(std::string_view message) {
  if (reader_ended_.load()) return;
  nlohmann::json doc = core::ParseJsonOrDiscarded(message);
  if (doc.is_discarded() || !doc.is_object()) {
    EndReader();
    return;
  }
  auto text = [&doc](const char* key) -> const std::string* {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* type = text("type");
  if (type == nullptr) return;
  std::shared_ptr<WebSocketHub> hub = hub_.lock();
  if (!hub) return;
  if (*type == "subscribe_device") {
    if (const std::string* id = text("device_id")) hub->SubscribeToDevice(*this, *id);
  } else if (*type == "subscribe_batch") {
    if (const std::string* id = text("batch_id")) hub->SubscribeToBatch(*this, *id);
  }
}

void WebSocketClient::OnClose(const http::WebSocketCloseInfo& info) {
  conn_->OnMessage(nullptr);
  conn_->OnClose(nullptr);
  if (reader_ended_.load()) return;
  // Going away and a lost connection are the usual ways a page leaves.
  if (info.by_peer && info.code != 1001 && info.code != 1006) {
    if (std::shared_ptr<WebSocketHub> hub = hub_.lock()) {
      const std::string error = CloseErrorText(info);
      hub->logger_.Error("WebSocket連接異常關閉",
                         {{"error", error}, {"client_ip", RemoteAddr()}, {"module", "websocket_client"}});
    }
  }
  EndReader();
}

void WebSocketClient::EndReader() {
  // exchange lets one caller through, so a bad message followed by the close event unregisters
  // once. Hand blocks until the loop has handled the item, so this must never run on the loop's
  // own thread.
  if (reader_ended_.exchange(true)) return;
  if (std::shared_ptr<WebSocketHub> hub = hub_.lock()) hub->Hand(hub->unregister_, shared_from_this(), {});
  // Needed in its own right when the hub is gone or stopped, as the loop then does not close the
  // connection through DropLocked.
  conn_->Close(kCloseWithoutStatus);
}

// ---- hub -----------------------------------------------------------------------

WebSocketHub::WebSocketHub(const logger::Logger& logger) : logger_(logger.WithModule("websocket_hub")) {}

WebSocketHub::~WebSocketHub() {
  Stop();
  if (loop_.joinable()) loop_.join();
}

std::shared_ptr<WebSocketHub> NewWebSocketHub(const logger::Logger& logger) {
  return std::make_shared<WebSocketHub>(logger);
}

void WebSocketHub::Start() {
  loop_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  started_ = true;
}

void WebSocketHub::Stop() {
  // Before the lock, not under it: request_stop runs Run's stop callback on this thread, which
  // calls Stop again and takes hand_mu_ itself. The nested request_stop finds the stop already
  // requested and does nothing.
  loop_.request_stop();
  std::lock_guard lock(hand_mu_);
  // Never set back, so a stopped hub cannot be started again.
  stopping_ = true;
  loop_cv_.notify_all();
  sender_cv_.notify_all();
}

bool WebSocketHub::Hand(HandOff& slot, std::shared_ptr<WebSocketClient> client, std::string message) {
  std::unique_lock lock(hand_mu_);
  sender_cv_.wait(lock, [&] { return stopping_ || !slot.full; });
  if (stopping_) return false;
  slot.full = true;
  slot.client = std::move(client);
  slot.message = std::move(message);
  // The number tells senders apart. The slot is free again once the loop takes item 1, so another
  // sender may put item 2 while 1 is still being handled; done = 1 then releases the first sender
  // and leaves the second waiting.
  const uint64_t mine = ++slot.put;
  loop_cv_.notify_one();
  sender_cv_.wait(lock, [&] { return stopping_ || slot.done >= mine; });
  return slot.done >= mine;
}

void WebSocketHub::Run(std::stop_token stop) {
  std::stop_callback on_stop(stop, [this] { Stop(); });
  std::array<HandOff*, 3> slots = {&register_, &unregister_, &broadcast_};
  size_t first = 0;  // rotates, so a busy hand-off never starves the others
  for (;;) {
    std::unique_lock lock(hand_mu_);
    loop_cv_.wait(lock, [&] {
      return stopping_ || std::any_of(slots.begin(), slots.end(), [](const HandOff* s) { return s->full; });
    });
    if (stopping_) return;
    HandOff* slot = nullptr;
    for (size_t i = 0; i < slots.size() && slot == nullptr; ++i) {
      // With first = 1 and both register_ and broadcast_ full, the order is unregister_,
      // broadcast_, register_, so the broadcast is taken; the next pass starts at 2.
      HandOff* s = slots[(first + i) % slots.size()];
      if (s->full) slot = s;
    }
    first = (first + 1) % slots.size();
    // Read before the slot is freed, since the next sender raises put.
    const uint64_t number = slot->put;
    std::shared_ptr<WebSocketClient> client = std::move(slot->client);
    std::string message = std::move(slot->message);
    slot->full = false;
    lock.unlock();

    if (slot == &register_) {
      Register(client);
    } else if (slot == &unregister_) {
      Unregister(client);
    } else {
      Broadcast(message);
    }
    client.reset();

    lock.lock();
    slot->done = number;
    sender_cv_.notify_all();
  }
}

void WebSocketHub::Register(const std::shared_ptr<WebSocketClient>& client) {
  {
    std::unique_lock lock(mu_);
    clients_.emplace(client.get(), client);
  }
  logger_.Info("WebSocket client registered");
}

void WebSocketHub::Unregister(const std::shared_ptr<WebSocketClient>& client) {
  {
    std::unique_lock lock(mu_);
    // A broadcast that met a full queue may have dropped the client already.
    if (clients_.contains(client.get())) DropLocked(*client);
  }
  logger_.Info("WebSocket client unregistered");
}

void WebSocketHub::Broadcast(const std::string& message) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<WebSocketClient>> full;
  for (const auto& [raw, client] : clients_) {
    // Collected here and dropped after the loop, because DropLocked erases from the map being
    // walked; the copied pointers also keep each client alive through its own drop.
    if (!raw->conn_->Send(message)) full.push_back(client);
  }
  for (const auto& client : full) DropLocked(*client);
}

void WebSocketHub::DropLocked(WebSocketClient& client) {
  auto leave = [&client](SubscriptionMap& map, std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      auto it = map.find(id);
      // The id list keeps repeats: after subscribing to "d1" twice, the first pass may remove the
      // set and the second finds none.
      if (it == map.end()) continue;
      it->second.erase(&client);
      if (it->second.empty()) map.erase(it);
    }
    ids.clear();
  };
  leave(deviceClients_, client.deviceUUIDs_);
  leave(batchClients_, client.batchIDs_);
  // Queued messages are still written, then the close frame.
  client.conn_->Close(kCloseWithoutStatus);
  // Last: this may release the client.
  clients_.erase(&client);
}

void WebSocketHub::ServeWS(std::shared_ptr<http::WebSocket> conn) {
  std::shared_ptr<WebSocketClient> client(new WebSocketClient(weak_from_this(), conn));
  // The connection starts reading and writing only after the handler has
  // returned, so installing the reader first loses nothing.
  client->readPump();
  // Waits until the client is registered, so the first subscription it sends is not ignored; a
  // stopped hub refuses, and the browser is told 1001, going away.
  if (!Hand(register_, client, {})) conn->Close(1001);
}

void WebSocketHub::SendUpgradeProgress(const UpgradeProgressMessage& message) {
  std::string encoded;
  try {
    encoded = EncodeProgress(message);
  } catch (const std::exception& e) {
    logger_.Error("Failed to marshal upgrade progress message", {{"error", e.what()}});
    return;
  }
  // Held through the sends: clients are removed only under the write lock, so the raw pointers
  // below stay valid.
  std::shared_lock lock(mu_);
  std::vector<WebSocketClient*> receivers;
  auto gather = [&](const SubscriptionMap& map, const std::string& id) {
    if (id.empty()) return;
    if (auto it = map.find(id); it != map.end())
      receivers.insert(receivers.end(), it->second.begin(), it->second.end());
  };
  if (IsBroadcastProgressType(message.Type)) {
    for (const auto& entry : clients_) receivers.push_back(entry.first);
  } else {
    gather(deviceClients_, message.DeviceUUID);
    gather(batchClients_, message.BatchID);
  }
  // A client that follows both the device and the batch was gathered twice. Sorting brings equal
  // pointers together so that unique leaves one: A, B, A becomes A, A, B and then A, B.
  std::sort(receivers.begin(), receivers.end());
  receivers.erase(std::unique(receivers.begin(), receivers.end()), receivers.end());
  for (WebSocketClient* client : receivers) {
    // A connection already closing is on its way out; only a full queue is news.
    if (!client->conn_->Send(encoded) && !client->conn_->IsClosed()) {
      logger_.Warn("Client send channel is full, skipping");
    }
  }
}

void WebSocketHub::BroadcastNotification(std::string_view data_json) {
  // The text is pasted into the envelope as it is, so it must be one complete JSON value: {"id":1}
  // becomes {"type":"notification","data":{"id":1}}.
  if (!nlohmann::json::accept(data_json)) {
    logger_.Error("Failed to marshal notification message", {{"error", "the notification is not a JSON value"}});
    return;
  }
  if (started_) {
    // With the loop running and nobody connected it would send to no one:
    // skip the hand-off, which costs the sender two thread switches (many
    // thousands of alerts at start-up).
    std::shared_lock lock(mu_);
    if (clients_.empty()) return;
  }
  std::string message = R"({"type":"notification","data":)";
  message.append(data_json);
  message.push_back('}');
  // mu_ is released by now; held, it would block the loop, which needs it for writing, while this
  // sender waits for the loop.
  Hand(broadcast_, nullptr, std::move(message));
}

void WebSocketHub::SubscribeToDevice(WebSocketClient& client, std::string_view device_uuid) {
  Subscribe(deviceClients_, &WebSocketClient::deviceUUIDs_, client, device_uuid);
}

void WebSocketHub::SubscribeToBatch(WebSocketClient& client, std::string_view batch_id) {
  Subscribe(batchClients_, &WebSocketClient::batchIDs_, client, batch_id);
}

void WebSocketHub::Subscribe(SubscriptionMap& map, std::vector<std::string> WebSocketClient::*ids,
                             WebSocketClient& client, std::string_view id) {
  std::unique_lock lock(mu_);
  // Checked under the same lock as the insertion: a client added after its drop would leave a
  // dangling pointer in the set, as DropLocked has already run for it.
  if (!clients_.contains(&client)) return;
  auto it = map.find(id);
  if (it == map.end()) it = map.emplace(std::string(id), ClientSet{}).first;
  it->second.insert(&client);
  (client.*ids).emplace_back(id);
}

size_t WebSocketHub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

size_t WebSocketHub::DeviceSubscriberCount(std::string_view device_uuid) const {
  std::shared_lock lock(mu_);
  auto it = deviceClients_.find(device_uuid);
  return it == deviceClients_.end() ? 0 : it->second.size();
}

size_t WebSocketHub::BatchSubscriberCount(std::string_view batch_id) const {
  std::shared_lock lock(mu_);
  auto it = batchClients_.find(batch_id);
  return it == batchClients_.end() ? 0 : it->second.size();
}

// ---- the process's hub -----------------------------------------------------------

std::shared_ptr<WebSocketHub> InitWebSocketHub(const logger::Logger& logger) {
  std::shared_ptr<WebSocketHub> hub = NewWebSocketHub(logger);
  hub->Start();
  // Published after Start, so whoever gets the hub from the slot finds its loop launched.
  Slot().store(hub);
  return hub;
}

std::shared_ptr<WebSocketHub> GlobalWebSocketHub() { return Slot().load(); }

}  // namespace qelvar::services

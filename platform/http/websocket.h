// A WebSocket connection after Context::UpgradeWebSocket: no compression, no
// subprotocol, text and binary messages, a read limit, ping/pong keep-alive
// and close codes. It runs on the I/O threads and holds no worker.
//
// Set OnMessage and OnClose before the handler returns: the connection starts
// (answers 101 and reads) only after the chain has ended. Both callbacks run on
// an I/O thread and must not block; hand slow work to a pool. Send and Close
// may be called from any thread.
//
//   auto ws = c.UpgradeWebSocket({.read_limit = 512, .pong_wait = 60s, .ping_period = 54s});
//   if (!ws) return;  // 400 or 403 is already set
//   (*ws)->OnMessage([w = std::weak_ptr(*ws)](std::string_view msg, bool) {
//     if (auto s = w.lock()) s->Send(std::string(msg));
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qelvar::http {

class Context;

// The largest incoming message of a connection that names no limit of its own.
inline constexpr size_t kDefaultWebSocketReadLimit = 64 * 1024;

struct WebSocketOptions {
  // Largest incoming message in bytes; a larger one closes the connection
  // (1009). 0: kDefaultWebSocketReadLimit; there is no unlimited.
  size_t read_limit = kDefaultWebSocketReadLimit;
  // The peer must answer a pong within this time of the opening and of each
  // earlier pong, or the connection is closed; other messages do not extend it. 0: no deadline.
  std::chrono::milliseconds pong_wait{0};
  // Interval of the server's pings. 0: none.
  std::chrono::milliseconds ping_period{0};
  // Deadline of each write, the close handshake included.
  std::chrono::milliseconds write_wait{10000};
  // Messages waiting to be written; Send refuses beyond this.
  size_t send_queue = 256;
  // Full origins ("https://ui.example:8443") accepted besides the request's own host.
  std::vector<std::string> allowed_origins{};
  // Replaces the origin rule when set: true accepts the request.
  std::function<bool(const Context&)> check_origin{};
};

// The default origin rule: no Origin header, an Origin whose host and port
// equal the Host header (letter case ignored), or an Origin in `allowed`.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed);

struct WebSocketCloseInfo {
  // The peer's close code when `by_peer`; otherwise 1006 (connection lost,
  // deadline passed), 1002 (a frame against the protocol, such as a length
  // with its top bit set), 1009 (message over the read limit) or the code of
  // our own Close.
  int code = 1006;
  std::string reason;
  bool by_peer = false;
  std::string error;  // what ended the connection, when it was not a close frame
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Called for each complete message; `text` tells text from binary frames.
  void OnMessage(std::function<void(std::string_view message, bool text)> fn);
  // Called once when the connection has ended, whichever side ended it.
  void OnClose(std::function<void(const WebSocketCloseInfo&)> fn);

  // Queues one message; false when the queue is full or the connection is closing.
  bool Send(std::string text);
  bool SendBinary(std::string data);
  // Like Send, but waits while the queue is full; false once the connection
  // is closing. Never call it from an I/O thread (OnMessage, OnClose).
  bool SendWait(std::string text);
  // Writes what is queued, then a close frame with `code`, then ends the connection.
  void Close(int code = 1000, std::string reason = {});
  // Writes what is queued, then ends the TCP connection without a close frame.
  void Drop();

  // "ip:port" of the peer.
  const std::string& RemoteAddr() const;
  bool IsClosed() const;

  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qelvar::http

// What the entry point needs of an HTTP server: serve until shut down, then
// shut down within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/core/result.h"

namespace qelvar::server {

// ListenAndServe's result once Shutdown has been called.
inline constexpr core::ErrorKind kServerClosed{"http: Server closed"};

struct HttpServerSettings {
  std::string address;  // "host:port"; an empty host listens on every interface
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 1 << 20;
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Binds the address and serves until Shutdown, then fails with kServerClosed.
  // A bind failure reads "listen tcp <address>: bind: address already in use".
  virtual core::Status ListenAndServe() = 0;
  // Stops listening and waits up to `limit` for running requests. Any thread.
  virtual core::Status Shutdown(std::chrono::nanoseconds limit) = 0;
};

// The stand-in until the HTTP layer is wired: one thread, every request gets
// a plain-text "404 page not found" and the connection is closed.
std::unique_ptr<HttpServer> NewBareListener(HttpServerSettings settings);

}  // namespace qelvar::server

// What the entry point needs of an HTTP server: serve until shut down, then
// shut down within a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/http/server.h"

namespace qelvar::http {
class Engine;
}

namespace qelvar::server {

// ListenAndServe's result once Shutdown has been called.
inline constexpr const core::ErrorKind& kServerClosed = http::kServerClosed;

struct HttpServerSettings {
  std::string address;  // "host:port"; an empty host listens on every interface
  // Zero or negative: the 15 s default, so no connection is left without a limit.
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  size_t max_header_bytes = 1 << 20;
  int64_t io_threads = 0;  // 0 or less: one per core
  // Each client address's part of the connections and of the bodies read at
  // once; 0 or less: an eighth of each bound.
  int64_t max_connections_per_client = 0;
  int64_t max_body_reads_per_client = 0;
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

// The HTTP layer's server over `engine`, which must outlive it.
std::unique_ptr<HttpServer> NewHttpServer(http::Engine& engine, const HttpServerSettings& settings);

// The transport options of `settings`.
http::ServerOptions ServerOptionsFor(const HttpServerSettings& settings);

}  // namespace qelvar::server

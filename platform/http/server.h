// The HTTP/1.1 server over an Engine: a listener, one session per connection
// (keep-alive and pipelining, requests answered in order), a few I/O threads
// that read and write, and a bounded worker pool that runs the handler
// chains, so a handler may block on SQLite, SSH or disk without stalling
// other connections; a request that its route's io_thread_check finds
// answerable from memory runs its chain on the I/O thread instead. File
// replies and WebSocket sessions are driven by the I/O threads and hold no
// worker.
//
// Limits: the whole request (head and body) within `read_timeout` of its first
// byte, each write within `write_timeout`, `idle_timeout` between requests,
// heads up to `max_header_bytes` (431 beyond), bodies up to the route's limit
// (413 beyond). A malformed request is answered 400 and the connection closed,
// and so is a Transfer-Encoding whose last coding is not "chunked" (501 for a
// coding before it, see FramingRefusal).
// When the worker queue is full the request is answered 503
// {"error": "server busy"} by the I/O thread. A route's head check (a guard)
// runs before its body is read; open connections, bodies read at once and
// uploads in flight are bounded, and the first two shared out among client
// addresses (ServerOptions).
//
//   http::Server server(engine, {.address = ":8080"});
//   if (auto st = server.Listen(); !st) return Fail(st.error());
//   std::jthread t([&] { server.Serve(); });
//   ...
//   server.Shutdown(std::chrono::seconds(30));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/codec.h"
#include "platform/http/router.h"

namespace qelvar::http {

// The error Serve returns once Shutdown has stopped it.
inline constexpr core::ErrorKind kServerClosed{"http: Server closed"};

struct ServerOptions {
  // "host:port"; ":port" (or an empty host) listens on every address.
  std::string address = ":8080";
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{15000};
  std::chrono::milliseconds idle_timeout{60000};
  size_t max_header_bytes = size_t{1} << 20;
  size_t io_threads = 0;  // 0: one per core
  size_t worker_threads = 32;
  size_t worker_queue = 1024;
  // Open connections (WebSockets included); at the bound accepting waits
  // until one closes.
  size_t max_connections = 4096;
  // Request bodies being read into memory at once, and bodies being spooled
  // (uploads); a request beyond either is answered 503 {"error": "server
  // busy"} without its body being read.
  size_t max_body_reads = 64;
  size_t max_uploads = 4;
  // Each client address's part of max_connections and of max_body_reads; 0:
  // an eighth of the bound (ClientShare in admission.h). A client holding its
  // share of connections has further ones closed at once; one holding its
  // share of bodies is answered 503 as above. Near max_connections the idle
  // connections of the clients holding the most are closed first.
  size_t max_connections_per_client = 0;
  size_t max_body_reads_per_client = 0;
  // From a head that announces a body to the body's first byte (after any
  // 100 Continue); the connection is closed when it passes.
  std::chrono::milliseconds body_start_timeout{5000};
  // Header fields, query parameters and form fields (or multipart parts) of a
  // request, each kind on its own: beyond, 431 for header fields, else 400
  // {"error": "too many ..."}, before any handler runs.
  size_t max_fields = kDefaultMaxFields;
  // Where spooled request bodies go (unlinked at once); empty: TMPDIR, else /tmp.
  std::string spool_dir{};
  // Transport failures (accept errors, escaped exceptions); stderr when empty.
  std::function<void(std::string_view)> error_log{};
};

class Server {
 public:
  // `engine` must outlive the server; it is frozen when serving starts.
  Server(Engine& engine, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text names the address and the cause,
  // "listen tcp :8080: bind: address already in use".
  core::Status Listen();
  // The bound port (after Listen), useful with port 0.
  uint16_t Port() const;
  // Runs the I/O threads (the calling thread is one of them) until Shutdown
  // has finished; then returns an error of kind kServerClosed.
  core::Status Serve();
  core::Status ListenAndServe();

  // Stops accepting, closes idle connections, sends WebSocket peers 1001 and
  // waits up to `limit` for running requests to end; then closes what is left.
  // An error (kind core::kTimeout) when the limit passed first.
  core::Status Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::http

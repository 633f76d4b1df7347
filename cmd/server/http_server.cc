/*
 * Turns the entry point's settings into options for the HTTP layer's server and keeps that server
 * behind the HttpServer interface. NewHttpServer builds an EngineServer, whose constructor passes
 * the settings through ServerOptionsFor; after that its two methods only forward.
 */
#include "cmd/server/http_server.h"

#include "platform/http/router.h"

namespace qelvar::server {
namespace {

using std::chrono::milliseconds;

// A positive duration below one millisecond is raised to 1 ms: 500 us would truncate to 0 and no
// longer be the limit that was asked for.
milliseconds OrDefault(std::chrono::nanoseconds d, milliseconds fallback) {
  if (d.count() <= 0) return fallback;
  const auto ms = std::chrono::duration_cast<milliseconds>(d);
  return ms.count() > 0 ? ms : milliseconds(1);
}

class EngineServer final : public HttpServer {
 public:
  EngineServer(http::Engine& engine, const HttpServerSettings& settings)
      : server_(engine, ServerOptionsFor(settings)) {}

  core::Status ListenAndServe() override { return server_.ListenAndServe(); }

  core::Status Shutdown(std::chrono::nanoseconds limit) override {
    // Truncates, so 1.9 ms becomes 1 ms.
    return server_.Shutdown(std::chrono::duration_cast<milliseconds>(limit));
  }

 private:
  http::Server server_;
};

}  // namespace

http::ServerOptions ServerOptionsFor(const HttpServerSettings& settings) {
  http::ServerOptions o;
  o.address = settings.address;
  o.read_timeout = OrDefault(settings.read_timeout, std::chrono::seconds(15));
  o.write_timeout = OrDefault(settings.write_timeout, std::chrono::seconds(15));
  o.idle_timeout = OrDefault(settings.idle_timeout, std::chrono::seconds(60));
  o.max_header_bytes = settings.max_header_bytes;
  // Negative values become 0 before the cast; -1 cast directly would turn into a huge size_t.
  o.io_threads = settings.io_threads > 0 ? static_cast<size_t>(settings.io_threads) : 0;
  o.max_connections_per_client =
      settings.max_connections_per_client > 0 ? static_cast<size_t>(settings.max_connections_per_client) : 0;
  o.max_body_reads_per_client =
      settings.max_body_reads_per_client > 0 ? static_cast<size_t>(settings.max_body_reads_per_client) : 0;
  return o;
}

std::unique_ptr<HttpServer> NewHttpServer(http::Engine& engine, const HttpServerSettings& settings) {
  return std::make_unique<EngineServer>(engine, settings);
}

}  // namespace qelvar::server

// Test helpers for the hub and its handler: an HTTP server on a free loopback
// port over a test's engine, and a bounded wait for state the hub's loop or
// the I/O threads change.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/wait_testing.h"
#include "platform/http/server.h"

namespace qelvar::services::testing {

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = qelvar::testing::kEventLimit) {
  return qelvar::testing::WaitUntil(done, limit);
}

// Add the routes to `engine`, then Start; stopped when destroyed.
struct LoopbackServer {
  http::Engine engine;
  std::unique_ptr<http::Server> server;
  std::jthread serve;

  void Start() {
    server = std::make_unique<http::Server>(engine, http::ServerOptions{.address = "127.0.0.1:0"});
    auto st = server->Listen();
    ASSERT_TRUE(st) << st.error().What();
    serve = std::jthread([this] { (void)server->Serve(); });
  }
  uint16_t Port() const { return server->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }
  ~LoopbackServer() {
    if (!server) return;
    (void)server->Shutdown(qelvar::testing::kEventLimit);
    if (serve.joinable()) serve.join();
  }
};

}  // namespace qelvar::services::testing

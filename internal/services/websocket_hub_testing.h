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

#include "platform/http/server.h"

namespace qelvar::services::testing {

inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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
    (void)server->Shutdown(std::chrono::seconds(5));
    if (serve.joinable()) serve.join();
  }
};

}  // namespace qelvar::services::testing

// Test-only: waiting for what another thread or process is sure to do.
// Header-only, so any test may include it without linking more.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qelvar::testing {

// How long a test waits for an event that is sure to come: a reply, a line, a
// file, a state another thread sets. It is far above the slowest run seen on a
// machine busy on every core; a passing test never waits it out.
inline constexpr std::chrono::seconds kEventLimit{120};

// Polls `done` until it holds; false when `limit` passed first.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kEventLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qelvar::testing

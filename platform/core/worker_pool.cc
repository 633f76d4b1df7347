#include "platform/core/worker_pool.h"

#include <cstdio>
#include <exception>

namespace qelvar::core {

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity, std::string name)
    : name_(std::move(name)), queue_(queue_capacity) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this](std::stop_token stop) {
      while (auto task = queue_.Pop(stop)) {
        try {
          (*task)();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[%s] task failed: %s\n", name_.c_str(), e.what());
        } catch (...) {
          std::fprintf(stderr, "[%s] task failed with an unknown exception\n", name_.c_str());
        }
      }
    });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) { return queue_.Push(std::move(task)); }

bool WorkerPool::TrySubmit(std::function<void()> task) { return queue_.TryPush(std::move(task)); }

void WorkerPool::Shutdown() {
  queue_.Close();
  std::lock_guard lock(shutdown_mu_);
  const auto self = std::this_thread::get_id();
  for (auto& w : workers_) {
    // A task that shuts its own pool down cannot wait for itself.
    if (w.get_id() == self) {
      w.detach();
    } else if (w.joinable()) {
      w.join();
    }
  }
}

}  // namespace qelvar::core

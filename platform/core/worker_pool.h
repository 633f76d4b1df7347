// A bounded pool of worker threads for short asynchronous work. Submit blocks
// while the queue is full; TrySubmit refuses instead. Shutdown stops taking
// work, finishes what is queued and joins the workers. A task that throws is
// caught and logged on stderr; the worker goes on.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/bounded_queue.h"

namespace qelvar::core {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t queue_capacity, std::string name = "pool");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool Submit(std::function<void()> task);
  bool TrySubmit(std::function<void()> task);
  void Shutdown();
  size_t Threads() const { return workers_.size(); }
  size_t Queued() const { return queue_.Size(); }

 private:
  std::string name_;
  BoundedQueue<std::function<void()>> queue_;
  std::mutex shutdown_mu_;  // serialises Shutdown's joins
  std::vector<std::jthread> workers_;
};

}  // namespace qelvar::core

// A bounded pool of worker threads for short asynchronous work. Submit blocks
// while the queue is full; TrySubmit refuses instead. Shutdown stops taking
// work, finishes what is queued and joins the workers. A task that throws is
// caught and logged on stderr; the worker goes on.
//
// Workers that run out of work poll for a moment before they sleep. A task
// submitted while one polls (or is waking up) costs the submitter no wake-up;
// otherwise it wakes the worker asleep the shortest time (its cache still
// warm), and a worker that takes a task and sees more waiting wakes the next.
// The queue's capacity counts the tasks no worker has taken yet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  size_t Queued() const;

 private:
  struct Worker;
  bool Put(std::function<void()>& task, bool wait);
  Worker* WakeOneLocked();
  void Loop(Worker& self);

  std::string name_;
  const size_t capacity_;
  size_t max_spinners_ = 1;
  std::vector<std::unique_ptr<Worker>> state_;  // one per thread, fixed at construction

  mutable std::mutex mu_;  // guards the fields below down to push_waiters_, and each Worker
  std::condition_variable not_full_;
  std::vector<std::function<void()>> ring_;  // queued tasks: count_ of them from head_
  size_t head_ = 0;
  size_t count_ = 0;
  std::vector<Worker*> idle_;  // asleep, most recently last
  bool closed_ = false;
  size_t spinners_ = 0;  // workers polling for work
  size_t claimers_ = 0;  // workers polling or woken and not yet back at the queue
  size_t push_waiters_ = 0;

  std::atomic<size_t> pending_{0};  // count_, for polling workers to read without the lock
  std::mutex shutdown_mu_;          // serialises Shutdown's joins
  std::vector<std::jthread> workers_;
};

}  // namespace qelvar::core

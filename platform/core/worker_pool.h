// A bounded pool of worker threads for short asynchronous work. Submit blocks
// while the queue is full; TrySubmit refuses instead. Shutdown stops taking
// work, finishes what is queued and joins the workers. A task that throws is
// caught and logged on stderr; the worker goes on.
//
// Few workers run at once while tasks keep moving: a submitter wakes a
// sleeping worker (the one asleep the shortest time, its cache still warm)
// only while fewer than a handful run, so short tasks are served by a few
// hot threads without a wake-up each and without crowding each other's
// locks. A watcher thread looks at the queue every millisecond while the
// pool is in use; when tasks wait and none was taken since its last look,
// the running workers are blocked (on a database, a peer, the disk) and it
// wakes a sleeping worker for each waiting task. The queue's capacity counts
// the tasks no worker has taken yet.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qelvar::core {

// The cores this process may run on (its affinity mask, so a process started
// under taskset sizes itself to its share), at least 1.
size_t UsableCores();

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
  void Watch();

  std::string name_;
  const size_t capacity_;
  size_t eager_ = 1;  // workers a submitter may wake without waiting for the watcher
  std::vector<std::unique_ptr<Worker>> state_;  // one per thread, fixed at construction

  mutable std::mutex mu_;  // guards the fields below down to watcher_asleep_, and each Worker
  std::condition_variable not_full_;
  std::vector<std::function<void()>> ring_;  // queued tasks: count_ of them from head_
  size_t head_ = 0;
  size_t count_ = 0;
  std::vector<Worker*> idle_;  // asleep, most recently last
  bool closed_ = false;
  size_t running_ = 0;   // workers running a task
  size_t claimers_ = 0;  // workers woken and not yet back at the queue
  size_t push_waiters_ = 0;
  uint64_t puts_ = 0;   // tasks queued so far
  uint64_t takes_ = 0;  // tasks taken so far
  bool watcher_asleep_ = false;  // until the next task: the pool was quiet a while
  std::condition_variable watcher_wake_;

  std::mutex shutdown_mu_;  // serialises Shutdown's joins
  std::vector<std::jthread> workers_;
  std::jthread watcher_;
};

}  // namespace qelvar::core

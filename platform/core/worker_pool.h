// A bounded pool of worker threads for short asynchronous work. Submit blocks
// while the queue is full; TrySubmit refuses instead. Shutdown stops taking
// work, finishes what is queued and joins the workers; called from one of the
// pool's own tasks, it runs what is still queued itself and lets its own
// worker end once that task returns. A task that throws is caught and logged
// on stderr; the worker goes on.
//
// A task waits in the queue only while every worker is running one: a
// submitter wakes a sleeping worker (the one asleep the shortest time, its
// cache still warm) for each task no woken worker is on its way to. A worker
// blocked on a database, a peer or the disk thus never holds up the tasks
// behind it while others sleep. The queue's capacity counts the tasks no
// worker has taken yet.
#pragma once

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
  struct State;

  // The queue and the workers' bookkeeping. Each thread holds it too, so a
  // task that destroys the pool it runs on (its owner went away with it)
  // leaves its own worker a queue to look at before that worker ends.
  std::shared_ptr<State> state_;
  std::mutex shutdown_mu_;  // serialises Shutdown's joins
  std::vector<std::jthread> workers_;
};

}  // namespace qelvar::core

#include "platform/core/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdio>
#include <exception>

namespace qelvar::core {

namespace {

void NameThread(const std::string& name) {
  // Named after the pool, so profilers and top tell the pools apart.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

size_t UsableCores() {
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return cpus > 0 ? cpus : 1;
}

namespace {

// Each worker sleeps on a condition of its own, so a wake-up reaches exactly
// the worker it is meant for.
struct Worker {
  std::condition_variable wake;
  bool released = false;  // by a wake-up or Shutdown; guarded by State::mu
};

}  // namespace

struct WorkerPool::State {
  State(std::string pool_name, size_t threads, size_t queue_capacity)
      : name(std::move(pool_name)), capacity(queue_capacity == 0 ? 1 : queue_capacity), ring(capacity) {
    idle.reserve(threads);
    workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers.push_back(std::make_unique<Worker>());
  }

  bool Put(std::function<void()>& task, bool wait);
  Worker* WakeOneLocked();
  std::function<void()> TakeLocked();
  void Run(std::function<void()>& task) const;
  void Loop(Worker& self);

  const std::string name;
  const size_t capacity;
  std::vector<std::unique_ptr<Worker>> workers;  // one per thread, fixed at construction

  mutable std::mutex mu;  // guards the fields below, and each Worker
  std::condition_variable not_full;
  std::vector<std::function<void()>> ring;  // queued tasks: count of them from head
  size_t head = 0;
  size_t count = 0;
  std::vector<Worker*> idle;  // asleep, most recently last
  bool closed = false;
  size_t claimers = 0;  // workers woken and not yet back at the queue
  size_t push_waiters = 0;
};

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity, std::string name) {
  if (threads == 0) threads = 1;
  state_ = std::make_shared<State>(std::move(name), threads, queue_capacity);
  workers_.reserve(threads);
  for (auto& w : state_->workers) {
    workers_.emplace_back([state = state_, w = w.get()] {
      NameThread(state->name);
      state->Loop(*w);
    });
  }
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) { return state_->Put(task, true); }

bool WorkerPool::TrySubmit(std::function<void()> task) { return state_->Put(task, false); }

size_t WorkerPool::Queued() const {
  std::lock_guard lock(state_->mu);
  return state_->count;
}

bool WorkerPool::State::Put(std::function<void()>& task, bool wait) {
  std::unique_lock lock(mu);
  if (wait && !closed && count >= capacity) {
    ++push_waiters;
    not_full.wait(lock, [&] { return closed || count < capacity; });
    --push_waiters;
  }
  if (closed || count >= capacity) return false;
  ring[(head + count) % capacity] = std::move(task);
  ++count;
  // Every queued task has a worker on its way while one sleeps: a running
  // worker may be blocked for long (on the database, a peer, the disk), so
  // none is counted on to come back for it.
  Worker* w = claimers < count ? WakeOneLocked() : nullptr;
  lock.unlock();
  if (w != nullptr) w->wake.notify_one();
  return true;
}

Worker* WorkerPool::State::WakeOneLocked() {
  if (idle.empty()) return nullptr;
  Worker* w = idle.back();
  idle.pop_back();
  w->released = true;
  ++claimers;
  return w;
}

std::function<void()> WorkerPool::State::TakeLocked() {
  std::function<void()> task = std::move(ring[head]);
  ring[head] = nullptr;
  head = (head + 1) % capacity;
  --count;
  if (push_waiters > 0) not_full.notify_one();
  return task;
}

void WorkerPool::State::Run(std::function<void()>& task) const {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%s] task failed: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[%s] task failed with an unknown exception\n", name.c_str());
  }
  task = nullptr;
}

void WorkerPool::State::Loop(Worker& self) {
  std::function<void()> task;
  std::unique_lock lock(mu);
  for (;;) {
    if (count > 0) {
      task = TakeLocked();
      lock.unlock();
      Run(task);
      lock.lock();
    } else if (closed) {
      return;
    } else {
      idle.push_back(&self);
      self.released = false;
      self.wake.wait(lock, [&] { return self.released; });
      --claimers;  // counted by whoever woke this worker
    }
  }
}

void WorkerPool::Shutdown() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      while (Worker* w = s.WakeOneLocked()) w->wake.notify_one();
      s.not_full.notify_all();
    }
  }
  std::lock_guard lock(shutdown_mu_);
  const auto self = std::this_thread::get_id();
  bool own_task = false;
  for (auto& w : workers_) {
    // A task that shuts its own pool down cannot wait for itself: its worker
    // ends on its own once the task returns.
    if (w.get_id() == self) {
      w.detach();
      own_task = true;
    } else if (w.joinable()) {
      w.join();
    }
  }
  if (!own_task) return;
  // The other workers have ended; what they left queued runs here, before the
  // pool's owner is gone.
  std::unique_lock queue(s.mu);
  while (s.count > 0) {
    std::function<void()> task = s.TakeLocked();
    queue.unlock();
    s.Run(task);
    queue.lock();
  }
}

}  // namespace qelvar::core

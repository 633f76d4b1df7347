#include "platform/core/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace qelvar::core {

namespace {

constexpr auto kWatchPeriod = std::chrono::milliseconds(1);
constexpr int kQuietLooks = 100;  // looks without a new task before the watcher sleeps

// About half the cores this process may use: enough to keep short tasks
// moving, few enough not to queue up on each other's locks.
size_t EagerWorkers(size_t threads) {
  const size_t cpus = UsableCores();
  size_t eager = cpus / 2 < 2 ? 2 : cpus / 2;
  return eager < threads ? eager : threads;
}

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

// Each worker sleeps on a condition of its own, so a wake-up reaches exactly
// the worker it is meant for.
struct WorkerPool::Worker {
  std::condition_variable wake;
  bool released = false;  // by a wake-up or Shutdown; guarded by mu_
};

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity, std::string name)
    : name_(std::move(name)), capacity_(queue_capacity == 0 ? 1 : queue_capacity), ring_(capacity_) {
  if (threads == 0) threads = 1;
  eager_ = EagerWorkers(threads);
  idle_.reserve(threads);
  state_.reserve(threads);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    state_.push_back(std::make_unique<Worker>());
    Worker* w = state_.back().get();
    workers_.emplace_back([this, w] {
      NameThread(name_);
      Loop(*w);
    });
  }
  watcher_ = std::jthread([this] {
    NameThread(name_);
    Watch();
  });
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> task) { return Put(task, true); }

bool WorkerPool::TrySubmit(std::function<void()> task) { return Put(task, false); }

size_t WorkerPool::Queued() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool WorkerPool::Put(std::function<void()>& task, bool wait) {
  std::unique_lock lock(mu_);
  if (wait && !closed_ && count_ >= capacity_) {
    ++push_waiters_;
    not_full_.wait(lock, [&] { return closed_ || count_ < capacity_; });
    --push_waiters_;
  }
  if (closed_ || count_ >= capacity_) return false;
  ring_[(head_ + count_) % capacity_] = std::move(task);
  ++count_;
  ++puts_;
  // A worker already waking takes it, and so does a running one once done,
  // unless only few run: then one more is woken now.
  Worker* w = claimers_ == 0 && running_ < eager_ ? WakeOneLocked() : nullptr;
  const bool kick = watcher_asleep_;
  watcher_asleep_ = false;
  lock.unlock();
  if (w != nullptr) w->wake.notify_one();
  if (kick) watcher_wake_.notify_one();
  return true;
}

WorkerPool::Worker* WorkerPool::WakeOneLocked() {
  if (idle_.empty()) return nullptr;
  Worker* w = idle_.back();
  idle_.pop_back();
  w->released = true;
  ++claimers_;
  return w;
}

void WorkerPool::Loop(Worker& self) {
  std::function<void()> task;
  std::unique_lock lock(mu_);
  for (;;) {
    if (count_ > 0) {
      task = std::move(ring_[head_]);
      ring_[head_] = nullptr;
      head_ = (head_ + 1) % capacity_;
      --count_;
      ++takes_;
      ++running_;
      if (push_waiters_ > 0) not_full_.notify_one();
      Worker* next = count_ > 0 && claimers_ == 0 && running_ < eager_ ? WakeOneLocked() : nullptr;
      lock.unlock();
      if (next != nullptr) next->wake.notify_one();
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[%s] task failed: %s\n", name_.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "[%s] task failed with an unknown exception\n", name_.c_str());
      }
      task = nullptr;
      lock.lock();
      --running_;
    } else if (closed_) {
      return;
    } else {
      idle_.push_back(&self);
      self.released = false;
      self.wake.wait(lock, [&] { return self.released; });
      --claimers_;  // counted by whoever woke this worker
    }
  }
}

void WorkerPool::Watch() {
  std::unique_lock lock(mu_);
  uint64_t seen_puts = puts_;
  uint64_t seen_takes = takes_;
  int quiet = 0;
  while (!closed_) {
    if (quiet >= kQuietLooks) {
      watcher_asleep_ = true;
      watcher_wake_.wait(lock, [&] { return closed_ || !watcher_asleep_; });
      quiet = 0;
    } else {
      watcher_wake_.wait_for(lock, kWatchPeriod);
    }
    if (closed_) break;
    quiet = puts_ == seen_puts && count_ == 0 ? quiet + 1 : 0;
    seen_puts = puts_;
    if (count_ > 0 && takes_ == seen_takes) {
      // Tasks wait and none moved: whoever runs is blocked.
      std::vector<Worker*> woken;
      for (size_t i = claimers_; i < count_; ++i) {
        Worker* w = WakeOneLocked();
        if (w == nullptr) break;
        woken.push_back(w);
      }
      lock.unlock();
      for (Worker* w : woken) w->wake.notify_one();
      lock.lock();
    }
    seen_takes = takes_;
  }
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      while (Worker* w = WakeOneLocked()) w->wake.notify_one();
      not_full_.notify_all();
      watcher_wake_.notify_all();
    }
  }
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
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace qelvar::core

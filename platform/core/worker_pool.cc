#include "platform/core/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>

namespace qelvar::core {

namespace {

// A worker that runs out of work polls for the next task this long before it
// sleeps: under a steady stream of short tasks the submitter then hands off
// with a store instead of a wake-up. Few workers poll at once, so an idle
// pool costs a core for at most this long after its last task.
constexpr auto kSpin = std::chrono::microseconds(50);
constexpr size_t kMaxSpinners = 2;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Each worker sleeps on a condition of its own, so a wake-up reaches exactly
// the worker it is meant for.
struct WorkerPool::Worker {
  std::condition_variable wake;
  bool released = false;  // by a wake-up or Shutdown; guarded by mu_
};

WorkerPool::WorkerPool(size_t threads, size_t queue_capacity, std::string name)
    : name_(std::move(name)), capacity_(queue_capacity == 0 ? 1 : queue_capacity), ring_(capacity_) {
  if (threads == 0) threads = 1;
  max_spinners_ = threads < kMaxSpinners ? threads : kMaxSpinners;
  idle_.reserve(threads);
  state_.reserve(threads);
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    state_.push_back(std::make_unique<Worker>());
    Worker* w = state_.back().get();
    workers_.emplace_back([this, w] {
      // Named after the pool, so profilers and top tell the pools apart.
      ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
      Loop(*w);
    });
  }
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
  pending_.store(count_, std::memory_order_release);
  // A worker already polling or waking up takes it; the submitter wakes one
  // only when there is none, and that worker wakes the next if more wait.
  Worker* w = claimers_ == 0 ? WakeOneLocked() : nullptr;
  lock.unlock();
  if (w != nullptr) w->wake.notify_one();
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
  bool spun = false;  // polled once without finding work: sleep next
  std::unique_lock lock(mu_);
  for (;;) {
    if (count_ > 0) {
      task = std::move(ring_[head_]);
      ring_[head_] = nullptr;
      head_ = (head_ + 1) % capacity_;
      --count_;
      pending_.store(count_, std::memory_order_relaxed);
      if (push_waiters_ > 0) not_full_.notify_one();
      Worker* next = count_ > 0 && claimers_ == 0 ? WakeOneLocked() : nullptr;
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
      spun = false;
      lock.lock();
    } else if (closed_) {
      return;
    } else if (!spun && spinners_ < max_spinners_) {
      ++spinners_;
      ++claimers_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned i = 1; pending_.load(std::memory_order_acquire) == 0; ++i) {
        CpuRelax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --spinners_;
      --claimers_;
      spun = true;
    } else {
      idle_.push_back(&self);
      self.released = false;
      self.wake.wait(lock, [&] { return self.released; });
      --claimers_;  // counted by whoever woke this worker
      spun = false;
    }
  }
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      while (Worker* w = WakeOneLocked()) w->wake.notify_one();
      not_full_.notify_all();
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
}

}  // namespace qelvar::core

#include "platform/core/timer.h"

#include <cstdio>
#include <exception>

namespace qelvar::core {

TimerThread::TimerThread() : thread_([this](std::stop_token stop) { Run(stop); }) {}

TimerThread::~TimerThread() { Stop(); }

TimerThread& TimerThread::Shared() {
  // Never destroyed: the process ends with _Exit while the thread may still run.
  static TimerThread* shared = new TimerThread();
  return *shared;
}

TimerThread::TaskId TimerThread::Every(Duration interval, std::function<void()> fn) {
  if (interval <= Duration::zero() || !fn) return 0;
  return Schedule(interval, interval, std::move(fn));
}

TimerThread::TaskId TimerThread::After(Duration delay, std::function<void()> fn) {
  if (!fn) return 0;
  return Schedule(delay < Duration::zero() ? Duration::zero() : delay, Duration::zero(), std::move(fn));
}

TimerThread::TaskId TimerThread::Schedule(Duration delay, Duration interval, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const TaskId id = next_id_++;
  const SteadyTime due = std::chrono::steady_clock::now() + delay;
  tasks_.emplace(id, Task{due, interval, std::move(fn)});
  due_.emplace(due, id);
  cv_.notify_all();
  return id;
}

void TimerThread::Cancel(TaskId id) {
  std::function<void()> drop;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    due_.erase({it->second.due, id});
    drop = std::move(it->second.fn);
    tasks_.erase(it);
  }
  // The timer thread itself (a task cancelling itself) must not wait for itself.
  if (std::this_thread::get_id() != thread_.get_id()) {
    idle_cv_.wait(lock, [&] { return running_id_ != id; });
  }
}

void TimerThread::Stop() {
  thread_.request_stop();
  cv_.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void TimerThread::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const SteadyTime due = due_.begin()->first;
    const TaskId id = due_.begin()->second;
    if (due > std::chrono::steady_clock::now()) {
      cv_.wait_until(lock, stop, due, [&] { return !due_.empty() && due_.begin()->first < due; });
      continue;
    }
    due_.erase(due_.begin());
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    std::function<void()> fn = std::move(it->second.fn);
    running_id_ = id;
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[TIMER] task %llu failed: %s\n", static_cast<unsigned long long>(id), e.what());
    } catch (...) {
      std::fprintf(stderr, "[TIMER] task %llu failed with an unknown exception\n",
                   static_cast<unsigned long long>(id));
    }
    lock.lock();
    running_id_ = 0;
    it = tasks_.find(id);
    if (it != tasks_.end() && it->second.interval > Duration::zero()) {
      // Keep the period, but never run a backlog of missed turns.
      const auto now = std::chrono::steady_clock::now();
      SteadyTime next = due + it->second.interval;
      if (next < now) next = now + it->second.interval;
      it->second.due = next;
      it->second.fn = std::move(fn);
      due_.emplace(next, id);
    } else if (it != tasks_.end()) {
      tasks_.erase(it);
    }
    idle_cv_.notify_all();
    if (fn) {
      // A cancelled or finished task's state is destroyed without the lock held.
      lock.unlock();
      fn = nullptr;
      lock.lock();
    }
  }
}

}  // namespace qelvar::core

#include "platform/core/timer.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>

namespace qelvar::core {

struct TimerThread::State {
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Task {
    SteadyTime due;
    Duration interval;         // zero for one-shot tasks
    std::function<void()> fn;  // empty while the task runs
  };

  void Run(std::stop_token stop);

  std::mutex mu;                        // guards the fields below
  std::condition_variable_any cv;       // a task was added, or stop
  std::condition_variable_any idle_cv;  // the running task finished
  std::map<TaskId, Task> tasks;
  std::set<std::pair<SteadyTime, TaskId>> due;  // waiting tasks by due time
  TaskId next_id = 1;
  TaskId running_id = 0;
};

TimerThread::TimerThread()
    : state_(std::make_shared<State>()), thread_([state = state_](std::stop_token stop) { state->Run(stop); }) {}

TimerThread::~TimerThread() {
  Stop();
  // Destroyed by one of its own tasks: the thread ends once that task returns.
  if (thread_.joinable()) thread_.detach();
}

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
  State& s = *state_;
  std::lock_guard lock(s.mu);
  const TaskId id = s.next_id++;
  const auto due = std::chrono::steady_clock::now() + delay;
  s.tasks.emplace(id, State::Task{due, interval, std::move(fn)});
  s.due.emplace(due, id);
  s.cv.notify_all();
  return id;
}

void TimerThread::Cancel(TaskId id) {
  State& s = *state_;
  std::function<void()> drop;  // destroyed after the lock is released
  std::unique_lock lock(s.mu);
  if (auto it = s.tasks.find(id); it != s.tasks.end()) {
    s.due.erase({it->second.due, id});
    drop = std::move(it->second.fn);
    s.tasks.erase(it);
  }
  // The timer thread itself (a task cancelling itself) must not wait for itself.
  if (std::this_thread::get_id() != thread_.get_id()) {
    s.idle_cv.wait(lock, [&] { return s.running_id != id; });
  }
}

void TimerThread::Stop() {
  thread_.request_stop();
  state_->cv.notify_all();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void TimerThread::State::Run(std::stop_token stop) {
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    if (due.empty()) {
      cv.wait(lock, stop, [&] { return !due.empty(); });
      continue;
    }
    const SteadyTime next_due = due.begin()->first;
    const TaskId id = due.begin()->second;
    if (next_due > std::chrono::steady_clock::now()) {
      cv.wait_until(lock, stop, next_due, [&] { return !due.empty() && due.begin()->first < next_due; });
      continue;
    }
    due.erase(due.begin());
    auto it = tasks.find(id);
    if (it == tasks.end()) continue;
    std::function<void()> fn = std::move(it->second.fn);
    running_id = id;
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[TIMER] task %llu failed: %s\n", static_cast<unsigned long long>(id), e.what());
    } catch (...) {
      std::fprintf(stderr, "[TIMER] task %llu failed with an unknown exception\n", static_cast<unsigned long long>(id));
    }
    lock.lock();
    running_id = 0;
    it = tasks.find(id);
    if (it != tasks.end() && it->second.interval > Duration::zero()) {
      // Keep the period, but never run a backlog of missed turns.
      const auto now = std::chrono::steady_clock::now();
      SteadyTime next = next_due + it->second.interval;
      if (next < now) next = now + it->second.interval;
      it->second.due = next;
      it->second.fn = std::move(fn);
      due.emplace(next, id);
    } else if (it != tasks.end()) {
      tasks.erase(it);
    }
    idle_cv.notify_all();
    if (fn) {
      // A cancelled or finished task's state is destroyed without the lock held.
      lock.unlock();
      fn = nullptr;
      lock.lock();
    }
  }
}

}  // namespace qelvar::core

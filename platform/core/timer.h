// One shared timer thread for periodic and delayed work, so that dozens of
// small periodic jobs (log limiter clean-ups, pool monitors) need no thread of
// their own. Tasks must be short; long work belongs on a thread or a pool.
// A task that throws is caught and reported on stderr; periodic tasks keep running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qelvar::core {

class TimerThread {
 public:
  using TaskId = uint64_t;
  using Duration = std::chrono::nanoseconds;

  TimerThread();
  ~TimerThread();
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // The process-wide instance, made (and its thread started) on first use.
  static TimerThread& Shared();

  // Runs `fn` every `interval`, first after one interval. Interval must be > 0
  // (0 is returned and nothing scheduled otherwise).
  TaskId Every(Duration interval, std::function<void()> fn);
  // Runs `fn` once after `delay`.
  TaskId After(Duration delay, std::function<void()> fn);
  // Cancels a task; once Cancel returns the task is not running and will not run again.
  void Cancel(TaskId id);
  void Stop();

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Task {
    SteadyTime due;
    Duration interval;  // zero for one-shot tasks
    std::function<void()> fn;  // empty while the task runs
  };
  TaskId Schedule(Duration delay, Duration interval, std::function<void()> fn);
  void Run(std::stop_token stop);

  std::mutex mu_;  // guards tasks_, due_, next_id_, running_id_
  std::condition_variable_any cv_;       // a task was added, or stop
  std::condition_variable_any idle_cv_;  // the running task finished
  std::map<TaskId, Task> tasks_;
  std::set<std::pair<SteadyTime, TaskId>> due_;  // waiting tasks by due time
  TaskId next_id_ = 1;
  TaskId running_id_ = 0;
  std::jthread thread_;
};

}  // namespace qelvar::core

// One shared timer thread for periodic and delayed work, so that dozens of
// small periodic jobs (log limiter clean-ups, pool monitors) need no thread of
// their own. Tasks must be short; long work belongs on a thread or a pool.
// A task that throws is caught and reported on stderr; periodic tasks keep running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
  // Cancels a task; once Cancel returns the task is not running and will not
  // run again (from the timer's own thread: will not run again).
  void Cancel(TaskId id);
  // Stops the thread and waits for it, unless called from a task on it.
  void Stop();

 private:
  struct State;
  TaskId Schedule(Duration delay, Duration interval, std::function<void()> fn);

  // The tasks and their order. The thread holds it too, so a task that
  // destroys the timer it runs on leaves the thread a state to finish with.
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace qelvar::core

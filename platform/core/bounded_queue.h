// A bounded blocking queue between threads. Push blocks while full, Pop while
// empty; Close wakes every waiter: pushes then fail and pops drain what is left.
// TakeUpTo serves a consumer that gathers batches: a push wakes it only once
// the batch it waits for is complete, not once per item.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace qelvar::core {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False once closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushLocked(std::move(item));
    return true;
  }

  // False when full or closed; never blocks.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(item));
    return true;
  }

  // Blocks while empty. Empty optional once closed and drained, or when `stop` is requested.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return TakeLocked();
  }

  // Like Pop, but gives up after `timeout`.
  template <typename Rep, typename Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, stop, timeout, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    return TakeLocked();
  }

  // Waits until `count` items are queued, the queue is closed, `deadline`
  // passes or `stop` is requested, then moves up to `count` of the queued
  // items to the end of `out` (none, when none is queued). One such waiter at
  // a time.
  template <typename Clock, typename Duration>
  void TakeUpTo(size_t count, std::chrono::time_point<Clock, Duration> deadline, std::stop_token stop,
                std::vector<T>& out) {
    std::unique_lock lock(mu_);
    batch_wake_ = std::max<size_t>(count, 1);
    batch_ready_.wait_until(lock, stop, deadline, [&] { return closed_ || items_.size() >= batch_wake_; });
    batch_wake_ = kNoBatchWaiter;
    const size_t n = std::min(count, items_.size());
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n > 0) not_full_.notify_all();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    batch_ready_.notify_all();
    not_full_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  static constexpr size_t kNoBatchWaiter = std::numeric_limits<size_t>::max();

  void PushLocked(T item) {
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    if (items_.size() >= batch_wake_) batch_ready_.notify_one();
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_, batch_wake_, closed_
  std::condition_variable_any not_empty_;
  std::condition_variable_any batch_ready_;  // TakeUpTo's waiter
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  size_t batch_wake_ = kNoBatchWaiter;  // the queue length that wakes TakeUpTo's waiter
  bool closed_ = false;
};

}  // namespace qelvar::core

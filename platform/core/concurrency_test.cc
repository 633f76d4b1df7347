// BoundedQueue, WorkerPool and TimerThread. Waits are on events with generous
// limits, never on how fast something happens.
#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/bounded_queue.h"
#include "platform/core/timer.h"
#include "platform/core/wait_testing.h"
#include "platform/core/worker_pool.h"

namespace qelvar::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = qelvar::testing::kEventLimit;

TEST(BoundedQueue, CapacityAndOrder) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.PopFor(1ms), 2);
  EXPECT_EQ(q.PopFor(1ms), std::nullopt);
}

TEST(BoundedQueue, CloseWakesWaitersAndDrains) {
  BoundedQueue<int> q(1);
  auto popper = std::async(std::launch::async, [&] { return q.Pop(); });
  ASSERT_TRUE(q.Push(7));
  EXPECT_EQ(popper.get(), 7);

  ASSERT_TRUE(q.Push(8));
  auto blocked_push = std::async(std::launch::async, [&] { return q.Push(9); });  // full: waits
  auto blocked_pop = std::async(std::launch::async, [&] {
    BoundedQueue<int> other(1);
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    return other.Pop(stop.get_token());  // a stop request wakes it too
  });
  q.Close();
  ASSERT_EQ(blocked_push.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(blocked_push.get());
  EXPECT_EQ(blocked_pop.get(), std::nullopt);
  EXPECT_EQ(q.Pop(), 8);  // what was queued before Close is still delivered
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push(10));
}

// The batch taker returns once its batch is complete (its deadline is hours
// away), at its deadline with what is queued, and on Close or a stop request.
TEST(BoundedQueue, TakeUpToWaitsForItsBatch) {
  BoundedQueue<int> q(10);
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(24);
  std::vector<int> got;
  std::latch waiting(1);
  auto taker = std::async(std::launch::async, [&] {
    waiting.count_down();
    q.TakeUpTo(3, far, {}, got);
  });
  waiting.wait();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(q.TryPush(i));
  ASSERT_EQ(taker.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));  // at most the batch; the rest stays, in order

  q.TakeUpTo(5, std::chrono::steady_clock::now(), {}, got);  // a deadline passed: what there is
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { q.TakeUpTo(2, far, stop.get_token(), got); });
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  auto closed = std::async(std::launch::async, [&] { q.TakeUpTo(2, far, {}, got); });
  ASSERT_TRUE(q.TryPush(5));
  q.Close();
  ASSERT_EQ(closed.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(WorkerPool, RunsEverythingAndSurvivesThrowingTasks) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(3, 4, "test");
    EXPECT_EQ(pool.Threads(), 3u);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.Submit([&, i] {
        if (i % 5 == 0) throw std::runtime_error("boom");
        done.fetch_add(1);
      }));
    }
    pool.Shutdown();  // finishes what is queued
    EXPECT_EQ(done.load(), 40);
    EXPECT_FALSE(pool.Submit([] {}));
    EXPECT_FALSE(pool.TrySubmit([] {}));
  }
}

TEST(WorkerPool, FullQueueRefusesTrySubmitAndHoldsSubmit) {
  WorkerPool pool(1, 1);
  std::latch release(1);
  std::latch started(1);
  ASSERT_TRUE(pool.Submit([&] {
    started.count_down();
    release.wait();
  }));
  started.wait();
  EXPECT_TRUE(pool.TrySubmit([] {}));   // fills the queue
  EXPECT_FALSE(pool.TrySubmit([] {}));  // full
  std::atomic<bool> third_ran{false};
  auto blocked = std::async(std::launch::async, [&] { return pool.Submit([&] { third_ran = true; }); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  release.count_down();
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  pool.Shutdown();
  EXPECT_TRUE(third_ran.load());
}

// Tasks that wait for each other need every worker at once: the pool must
// not keep a task queued behind blocked workers while others sleep.
TEST(WorkerPool, BlockedWorkersDoNotHoldUpTheQueue) {
  constexpr int kThreads = 12;
  WorkerPool pool(kThreads, kThreads);
  std::latch all_running(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      all_running.count_down();
      all_running.wait();
    }));
  }
  auto done = std::async(std::launch::async, [&] { all_running.wait(); });
  EXPECT_EQ(done.wait_for(kPatience), std::future_status::ready);
}

// Wake-ups of sleeping workers from several threads at once: each task runs
// exactly once.
TEST(WorkerPool, ManySubmittersLoseNothing) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(4, 8);
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) ASSERT_TRUE(pool.Submit([&] { done.fetch_add(1); }));
      });
    }
    submitters.clear();
    pool.Shutdown();
  }
  EXPECT_EQ(done.load(), 20000);
}

// An owner that goes away with the last task holding it destroys its pool on
// one of the pool's own workers: what is still queued runs first, and the
// worker must not touch the pool once its task returns.
TEST(WorkerPool, ATaskMayDestroyThePoolItRunsOn) {
  for (size_t threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    auto pool = std::make_unique<WorkerPool>(threads, 8, "test");
    std::latch go(1);
    std::atomic<int> queued_ran{0};
    std::promise<int> destroyed;
    ASSERT_TRUE(pool->Submit([&] {
      go.wait();
      pool.reset();
      destroyed.set_value(queued_ran.load());
    }));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->Submit([&] { queued_ran.fetch_add(1); }));
    go.count_down();
    auto seen = destroyed.get_future();
    ASSERT_EQ(seen.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(seen.get(), 5);
  }
}

TEST(TimerThread, PeriodicThenCancel) {
  TimerThread timer;
  std::atomic<int> runs{0};
  std::promise<void> third;
  const auto id = timer.Every(1ms, [&] {
    if (runs.fetch_add(1) + 1 == 3) third.set_value();
    if (runs.load() % 2 == 0) throw std::runtime_error("periodic tasks survive a throw");
  });
  ASSERT_NE(id, 0u);
  ASSERT_EQ(third.get_future().wait_for(kPatience), std::future_status::ready);
  timer.Cancel(id);
  const int after_cancel = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after_cancel);
}

TEST(TimerThread, NonPositiveIntervalSchedulesNothing) {
  TimerThread timer;
  EXPECT_EQ(timer.Every(0ns, [] {}), 0u);
  EXPECT_EQ(timer.Every(-5s, [] {}), 0u);
}

TEST(TimerThread, OrderedByDueTimeAndOneShot) {
  TimerThread timer;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      order.push_back(n);
      if (order.size() == 3) all.set_value();
    };
  };
  // Gaps far above how long a busy machine may hold this thread between calls.
  timer.After(2s, record(3));
  timer.After(0ms, record(1));
  timer.After(1s, record(2));
  ASSERT_EQ(all.get_future().wait_for(kPatience), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(TimerThread, CancelWaitsForRunningTaskAndSelfCancelReturns) {
  TimerThread timer;
  std::latch started(1);
  std::atomic<bool> finished{false};
  const auto slow = timer.After(0ms, [&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  started.wait();
  timer.Cancel(slow);
  EXPECT_TRUE(finished.load());  // Cancel returned only once the task was done

  std::promise<void> cancelled;
  std::atomic<TimerThread::TaskId> self{0};
  std::atomic<int> runs{0};
  std::latch id_set(1);
  self = timer.Every(1ms, [&] {
    id_set.wait();
    runs.fetch_add(1);
    timer.Cancel(self.load());  // must not wait for itself
    cancelled.set_value();
  });
  id_set.count_down();
  ASSERT_EQ(cancelled.get_future().wait_for(kPatience), std::future_status::ready);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 1);
}

// Its own task may stop the timer, cancel itself (neither waits for the
// task) and destroy it.
TEST(TimerThread, ATaskMayDestroyTheTimerItRunsOn) {
  auto timer = std::make_unique<TimerThread>();
  std::atomic<TimerThread::TaskId> self{0};
  std::latch id_set(1);
  std::promise<void> destroyed;
  self = timer->After(0ms, [&] {
    id_set.wait();
    timer->Stop();
    timer->Cancel(self.load());
    timer.reset();
    destroyed.set_value();
  });
  id_set.count_down();
  EXPECT_EQ(destroyed.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(TimerThread, SharedIsOneInstance) {
  EXPECT_EQ(&TimerThread::Shared(), &TimerThread::Shared());
  std::promise<void> ran;
  TimerThread::Shared().After(0ms, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

}  // namespace
}  // namespace qelvar::core

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/timer.h"
#include "platform/core/wait_testing.h"

namespace qelvar::logger {
namespace {

using std::chrono::seconds;
using testing::Capture;
using testing::FakeClock;
using testing::FixedTime;

class LimiterTest : public ::testing::Test {
 protected:
  TaskOptions Options(bool start_task = false) {
    TaskOptions o;
    o.now = clock_.Fn();
    o.notice_fd = notices_.Fd();
    o.packaged = false;
    o.start_task = start_task;
    return o;
  }
  int CountNotices(std::string_view text) {
    int n = 0;
    for (const auto& line : notices_.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  FakeClock clock_{FixedTime()};
  Capture notices_;
};

TEST_F(LimiterTest, Burst30OneModuleInfo) {
  auto rl = NewRateLimiter(seconds(60), 30, Options());
  int admitted = 0;
  for (int i = 1; i <= 30; ++i) {
    bool ok = rl->Allow("a", "INFO");
    EXPECT_EQ(ok, i <= 15) << i;
    admitted += ok;
  }
  EXPECT_EQ(admitted, 15);
  // The refusals filled the global window: other modules, even WARN, are refused.
  EXPECT_FALSE(rl->Allow("b", "WARN"));
  EXPECT_FALSE(rl->Allow("", "INFO"));
  // ERROR, FATAL and AUDIT pass and are not counted.
  EXPECT_TRUE(rl->Allow("a", "ERROR"));
  EXPECT_TRUE(rl->Allow("b", "FATAL"));
  EXPECT_TRUE(rl->Allow("c", "AUDIT"));
  nlohmann::json stats = rl->GetStatistics();
  EXPECT_EQ(stats["global_count"], 30);
  EXPECT_EQ(stats["global_current"], 30);
  EXPECT_EQ(stats["modules"]["a"]["INFO"], 15);
  EXPECT_EQ(stats["interval"], "1m0s");
  EXPECT_EQ(stats["burst"], 30);
  // The windows close once a whole interval passes without entries.
  clock_.Advance(seconds(60) + std::chrono::nanoseconds(1));
  EXPECT_TRUE(rl->Allow("a", "INFO"));
  EXPECT_TRUE(rl->Allow("b", "WARN"));
  // Notices: construction only (counts 15 and 30 are not multiples of 50 or 100).
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 初始化限流器: interval=1m0s, burst=30"), 1);
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 限流器初始化完成"), 1);
  EXPECT_EQ(CountNotices("限流觸發"), 0);
}

// A full global window refuses until its oldest entry is a whole interval
// old, to the nanosecond; a reset or a new configuration opens it at once.
TEST_F(LimiterTest, FullWindowRefusesUntilItsOldestEntryLeaves) {
  auto rl = NewRateLimiter(seconds(60), 4, Options());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(rl->Allow("", "INFO")) << i;
    clock_.Advance(seconds(1));
  }
  // Entries at 0, 1, 2 and 3 s; now 4 s.
  EXPECT_FALSE(rl->Allow("", "INFO"));
  clock_.Advance(seconds(56));
  EXPECT_FALSE(rl->Allow("m", "WARN"));  // 60 s: the first entry is still inside
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(rl->Allow("", "INFO"));
  EXPECT_FALSE(rl->Allow("", "INFO"));  // full again: 1, 2, 3 and 60 s
  clock_.Advance(seconds(1));
  EXPECT_TRUE(rl->Allow("", "INFO"));
  EXPECT_FALSE(rl->Allow("", "INFO"));
  rl->Reset();
  EXPECT_TRUE(rl->Allow("", "INFO"));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl->Allow("", "INFO"));
  EXPECT_FALSE(rl->Allow("", "INFO"));
  rl->UpdateConfig(seconds(60), 5);
  EXPECT_TRUE(rl->Allow("", "INFO"));
  EXPECT_EQ(rl->GetStatistics()["global_count"], 1);
}

TEST_F(LimiterTest, GlobalWindowFilledByManyModules) {
  auto rl = NewRateLimiter(seconds(60), 30, Options());
  for (int m = 0; m < 10; ++m) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl->Allow(fmt::format("m{}", m), "DEBUG"));
  }
  EXPECT_FALSE(rl->Allow("fresh", "INFO"));
  EXPECT_TRUE(rl->Allow("fresh", "ERROR"));
  // Level limits per module: DEBUG 30/4 = 7, WARN 30*3/4 = 22.
  auto other = NewRateLimiter(seconds(60), 30, Options());
  int debug = 0, warn = 0;
  for (int i = 0; i < 10; ++i) debug += other->Allow("x", "DEBUG");
  other->Reset();
  for (int i = 0; i < 30; ++i) warn += other->Allow("y", "WARN");
  EXPECT_EQ(debug, 7);
  EXPECT_EQ(warn, 22);
}

TEST_F(LimiterTest, EmptyModuleUsesGlobalWindowOnly) {
  auto rl = NewRateLimiter(seconds(60), 30, Options());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(rl->Allow("", "INFO")) << i;
  EXPECT_FALSE(rl->Allow("", "INFO"));
}

TEST_F(LimiterTest, RefusalNoticesEveryTimeOrNever) {
  // burst 100, empty module: the global count sits at 100 during the refusals.
  auto rl = NewRateLimiter(seconds(60), 100, Options());
  for (int i = 0; i < 100; ++i) rl->Allow("", "DEBUG");
  EXPECT_FALSE(rl->Allow("m", "DEBUG"));
  EXPECT_FALSE(rl->Allow("m", "DEBUG"));
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 全局限流觸發: module=m, level=DEBUG, global_count=100"), 2);
  // burst 200, INFO limit 100 for one module: its count sits at 100.
  auto rl2 = NewRateLimiter(seconds(60), 200, Options());
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(rl2->Allow("a", "INFO"));
  EXPECT_FALSE(rl2->Allow("a", "INFO"));
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 模塊限流觸發: module=a, level=INFO, count=100"), 1);
  // The notice line starts with the local date and time.
  std::string first = notices_.Lines().at(0);
  EXPECT_EQ(first.substr(4, 1), "/");
  EXPECT_EQ(first.substr(19, 15), " [RATE_LIMITER]");
}

TEST_F(LimiterTest, CleanupForgetsModulesAfterTenIntervals) {
  auto rl = NewRateLimiter(seconds(60), 30, Options());
  for (int i = 0; i < 15; ++i) rl->Allow("busy", "INFO");
  EXPECT_FALSE(rl->Allow("busy", "INFO"));
  clock_.Advance(seconds(300));
  rl->Cleanup();  // level counter empty and dropped, module counter kept
  EXPECT_EQ(rl->GetStatistics()["module_count"], 1);
  EXPECT_TRUE(rl->GetStatistics()["modules"]["busy"].empty());
  clock_.Advance(seconds(301));  // now more than ten intervals after the first entry
  EXPECT_TRUE(rl->Allow("busy", "INFO"));
  rl->Cleanup();
  EXPECT_EQ(rl->GetStatistics()["module_count"], 0);
  // Its windows start empty again: 15 more INFO entries pass.
  int admitted = 0;
  for (int i = 0; i < 20; ++i) admitted += rl->Allow("busy", "INFO");
  EXPECT_EQ(admitted, 15);
}

TEST_F(LimiterTest, CleanupNoticeWhenManyModulesGo) {
  auto rl = NewRateLimiter(seconds(1), 30, Options());
  for (int m = 0; m < 12; ++m) rl->Allow(fmt::format("m{}", m), "INFO");
  clock_.Advance(seconds(11));
  rl->Cleanup();
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 清理統計: modules 12->0 (清理12), global_timestamps 12->0"), 1);
  rl->Cleanup();  // nothing removed, few times: no notice
  EXPECT_EQ(CountNotices("清理統計"), 1);
}

TEST_F(LimiterTest, UpdateConfigAndNonPositiveInterval) {
  auto rl = NewRateLimiter(seconds(60), 30, Options());
  for (int i = 0; i < 5; ++i) rl->Allow("a", "INFO");
  rl->UpdateConfig(seconds(30), 10);
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 更新配置: old_interval=1m0s, new_interval=30s, old_burst=30, new_burst=10"),
            1);
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 配置更新完成: 清理了1個模塊, 5個全局時間戳"), 1);
  EXPECT_EQ(rl->GetStatistics()["burst"], 10);
  EXPECT_EQ(rl->GetStatistics()["global_current"], 0);

  core::TimerThread timer;
  TaskOptions o = Options(true);
  o.timer = &timer;
  auto zero = NewRateLimiter(std::chrono::nanoseconds(0), 30, o);
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 清理協程發生 panic: non-positive interval for NewTicker"), 1);
  EXPECT_TRUE(zero->Allow("a", "INFO"));  // still limits, without periodic clean-ups

  // Packaged mode: no notices at all.
  TaskOptions packaged = Options(true);
  packaged.packaged = true;
  size_t before = notices_.Lines().size();
  NewRateLimiter(seconds(60), 30, packaged);
  EXPECT_EQ(notices_.Lines().size(), before);
}

TEST_F(LimiterTest, PeriodicCleanupRunsOnTheTimer) {
  core::TimerThread timer;
  TaskOptions o = Options(true);
  o.timer = &timer;
  o.now = nullptr;  // real clock
  auto rl = NewRateLimiter(std::chrono::milliseconds(5), 30, o);
  EXPECT_EQ(CountNotices("[RATE_LIMITER] 啟動清理協程: interval=5ms"), 1);
  rl->Allow("a", "INFO");
  // More than ten intervals after its first entry a clean-up forgets the module.
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return rl->GetStatistics()["module_count"] == 0; }));
  rl.reset();  // cancels its task
}

TEST_F(LimiterTest, LogSampler) {
  auto s = NewLogSampler(Options());
  s->SetSampleRate("k", 0.1);
  std::vector<int> passed;
  for (int i = 1; i <= 25; ++i) {
    if (s->ShouldLog("k", "DEBUG")) passed.push_back(i);
  }
  EXPECT_EQ(passed, (std::vector<int>{10, 20}));
  EXPECT_TRUE(s->ShouldLog("k", "ERROR"));
  EXPECT_TRUE(s->ShouldLog("k", "AUDIT"));

  // No stored rate: INFO every second call, WARN always, one count for all levels.
  EXPECT_FALSE(s->ShouldLog("d", "INFO"));   // count 1
  EXPECT_TRUE(s->ShouldLog("d", "INFO"));    // count 2
  EXPECT_TRUE(s->ShouldLog("d", "WARN"));    // count 3
  EXPECT_TRUE(s->ShouldLog("d", "INFO"));    // count 4
  EXPECT_FALSE(s->ShouldLog("d", "DEBUG"));  // count 5; 0.1 needs a multiple of 10

  s->SetSampleRate("big", 1.7);
  s->SetSampleRate("neg", -1);
  EXPECT_FALSE(s->ShouldLog("neg", "WARN"));
  EXPECT_TRUE(s->ShouldLog("neg", "ERROR"));
  EXPECT_TRUE(s->ShouldLog("big", "DEBUG"));
  s->SetSampleRate("k", 0.3);
  nlohmann::json stats = s->GetStatistics();
  EXPECT_EQ(stats["k"]["total_calls"], 25);
  EXPECT_DOUBLE_EQ(stats["k"]["sample_rate"].get<double>(), 0.3);
  EXPECT_EQ(stats["k"]["sampled_logs"], 7);
  EXPECT_EQ(stats["d"]["sample_rate"], 0);
  EXPECT_EQ(stats["d"]["sampled_logs"], 0);
  EXPECT_EQ(stats["big"]["sample_rate"], 1);
  EXPECT_EQ(stats["neg"]["total_calls"], 1);
  EXPECT_EQ(CountNotices("[LOG_SAMPLER] 初始化日誌採樣器"), 1);
  EXPECT_EQ(CountNotices("[LOG_SAMPLER] 設置採樣率: module=neg, rate=0.00"), 1);
  EXPECT_EQ(CountNotices("[LOG_SAMPLER] 更新採樣率: module=k, old_rate=0.10, new_rate=0.30"), 1);
}

TEST_F(LimiterTest, ShouldSampleDrawsFromTheClock) {
  auto at = [](int64_t ns) { return core::TimePoint(std::chrono::nanoseconds(1'000'000'000'000 + ns)); };
  int half = 0;
  for (int64_t ns = 0; ns < 100; ++ns) {
    EXPECT_FALSE(ShouldSample(0.005, at(ns)));
    EXPECT_TRUE(ShouldSample(1, at(ns)));
    EXPECT_FALSE(ShouldSample(0, at(ns)));
    half += ShouldSample(0.5, at(ns));
  }
  EXPECT_EQ(half, 50);
  EXPECT_TRUE(ShouldSample(0.5, at(49)));
  EXPECT_FALSE(ShouldSample(0.5, at(50)));
}

TEST_F(LimiterTest, AdaptiveSampler) {
  clock_.Set(core::TimePoint(std::chrono::seconds(1'700'000'000)));  // ns % 100 == 0
  auto s = NewAdaptiveSampler(50, seconds(60), Options());
  EXPECT_EQ(CountNotices("[ADAPTIVE_SAMPLER] 初始化自適應採樣器: target_rate=50/s, window=1m0s"), 1);
  for (int i = 0; i < 6000; ++i) EXPECT_TRUE(s->ShouldLog(i % 2 ? "a" : "b", "DEBUG"));
  EXPECT_TRUE(s->ShouldLog("a", "ERROR"));  // not recorded
  s->AdjustSampleRates();                   // observed 100/s: rates halve
  EXPECT_DOUBLE_EQ(s->CurrentRate("a"), 0.5);
  EXPECT_DOUBLE_EQ(s->CurrentRate("b"), 0.5);
  EXPECT_EQ(CountNotices("[ADAPTIVE_SAMPLER] 降低採樣率: current_rate=100.0/s, target=50/s, adjustment=0.500, "
                         "modules_adjusted=2"),
            1);
  EXPECT_EQ(s->GetAdaptiveStats()["modules"]["a"]["sample_rate"], "50.00%");
  clock_.Advance(std::chrono::nanoseconds(10));
  EXPECT_TRUE(s->ShouldLog("a", "INFO"));  // draw 10 < 50
  clock_.Advance(std::chrono::nanoseconds(50));
  EXPECT_FALSE(s->ShouldLog("a", "INFO"));  // draw 60
  EXPECT_TRUE(s->ShouldLog("a", "AUDIT"));

  // A quiet window: each module trims its own list when it is next called;
  // two calls in 60 s are far below half the target, so every rate grows by a fifth.
  clock_.Advance(seconds(61));
  s->ShouldLog("a", "INFO");
  s->ShouldLog("b", "INFO");
  s->AdjustSampleRates();
  EXPECT_DOUBLE_EQ(s->CurrentRate("a"), 0.6);
  EXPECT_EQ(CountNotices("[ADAPTIVE_SAMPLER] 提高採樣率: current_rate=0.0/s, target=50/s, modules_adjusted=2"), 1);
  for (int i = 0; i < 10; ++i) s->AdjustSampleRates();
  EXPECT_DOUBLE_EQ(s->CurrentRate("b"), 1.0);
  EXPECT_EQ(s->GetAdaptiveStats()["target_rate"], 50);
}

TEST_F(LimiterTest, AdaptiveSamplerPackagedLetsEverythingThrough) {
  TaskOptions o = Options(true);
  o.packaged = true;
  core::TimerThread timer;
  o.timer = &timer;
  auto s = NewAdaptiveSampler(1, seconds(2), o);
  EXPECT_EQ(notices_.Text(), "");
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(s->ShouldLog("m", "DEBUG"));
  EXPECT_DOUBLE_EQ(s->CurrentRate("m"), 1.0);
}

TEST_F(LimiterTest, AdaptiveTaskOnTheTimerAndZeroWindow) {
  core::TimerThread timer;
  TaskOptions o = Options(true);
  o.timer = &timer;
  auto zero = NewAdaptiveSampler(10, std::chrono::nanoseconds(1), o);
  EXPECT_EQ(CountNotices("[ADAPTIVE_SAMPLER] 調整協程發生 panic: non-positive interval for NewTicker"), 1);
  EXPECT_EQ(CountNotices("[ADAPTIVE_SAMPLER] 自適應採樣器初始化完成"), 1);
  o.now = nullptr;
  auto s = NewAdaptiveSampler(1, std::chrono::milliseconds(10), o);
  EXPECT_EQ(CountNotices("[ADAPTIVE_SAMPLER] 啟動自適應調整協程: adjustment_interval=5ms"), 1);
  for (int i = 0; i < 100; ++i) s->ShouldLog("m", "DEBUG");
  // 100 calls in 10 ms is far above 1/s: a periodic adjustment lowers the rate.
  qelvar::testing::WaitUntil([&] { return s->CurrentRate("m") < 1.0; });
  EXPECT_LT(s->CurrentRate("m"), 1.0);
}

}  // namespace
}  // namespace qelvar::logger

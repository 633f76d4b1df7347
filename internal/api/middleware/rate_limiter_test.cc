#include "internal/api/middleware/rate_limiter.h"

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/test_capture.h"
#include "platform/core/timer.h"
#include "platform/core/wait_testing.h"

namespace qelvar::middleware {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2024-05-01 12:00:00 UTC, the start of a clock minute.
const core::TimePoint kNoon{seconds(1714564800)};

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A limiter on a hand-moved clock, its passes run by hand, its entries (and the
// settings cache's) written as text lines to a temporary file.
class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiterTest() : clock_(kNoon) {
    logger::LoggerOptions lo;
    lo.text_form = true;
    lo.packaged = true;
    lo.stderr_fd = log_.Fd();
    services::ConfigManagerOptions co;
    co.log = lo;
    cache_ = services::NewConfigManager(co);
    logger::LogConfig cfg;
    cfg.GlobalLevel = "DEBUG";
    base_log_ = logger::NewLogger(cfg, lo);
  }

  std::shared_ptr<RateLimiter> Make(size_t max_visitors = RateLimiterOptions{}.max_visitors) {
    RateLimiterOptions o;
    o.now = clock_.Fn();
    o.start_tasks = false;
    o.max_visitors = max_visitors;
    return NewRateLimiter(cache_, base_log_, std::move(o));
  }
  // `n` requests from `ip` at the clock's time; the number allowed.
  int Send(RateLimiter& l, int n, std::string_view ip = "10.0.0.1", std::string_view path = "/api/v1/devices") {
    int allowed = 0;
    for (int i = 0; i < n; ++i) allowed += l.Check(ip, path, clock_.Now()).allowed ? 1 : 0;
    return allowed;
  }
  std::string Log() const { return log_.Text(); }

  logger::testing::FakeClock clock_;
  logger::testing::Capture log_;
  std::shared_ptr<services::ConfigManager> cache_;
  logger::Logger base_log_;
};

TEST_F(RateLimiterTest, EmptyCacheLimitIs3000AndThe3001stIsRefused) {
  auto l = Make();
  EXPECT_NE(Log().find("Rate limiter initialized | service=rate_limiter, default_rate=3000"), std::string::npos);
  clock_.Set(kNoon + seconds(2));
  int refused = 0;
  RateLimitVerdict last;
  for (int i = 0; i < 3001; ++i) {
    last = l->Check("10.0.0.1", "/controller/checksum/abc/", clock_.Now());
    refused += last.allowed ? 0 : 1;
  }
  EXPECT_EQ(refused, 1);
  EXPECT_FALSE(last.allowed);
  EXPECT_EQ(last.Body(), R"({"error":"Rate limit exceeded","message":"Maximum 3000 requests per minute"})");
  EXPECT_EQ(Count(Log(), "[AUDIT] [middleware.ratelimit] Rate limit exceeded"), 1u);
  EXPECT_NE(Log().find("error_code=RATELIMIT001"), std::string::npos);
}

TEST_F(RateLimiterTest, WindowEdgeAndNextMinute) {
  cache_->Load({{"api.rate_limit", "1000"}});
  auto l = Make();
  clock_.Set(kNoon + seconds(59));
  EXPECT_EQ(Send(*l, 1000), 1000);
  auto refused = l->Check("10.0.0.1", "/api/v1/devices", clock_.Now());
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.message, "Maximum 1000 requests per minute");
  clock_.Set(kNoon + minutes(1) - nanoseconds(1));
  EXPECT_EQ(Send(*l, 1), 0);
  // The next clock minute starts afresh: twice the limit within two seconds.
  clock_.Set(kNoon + minutes(1));
  EXPECT_EQ(Send(*l, 1001), 1000);
  // Another client has its own count.
  EXPECT_EQ(Send(*l, 5, "10.0.0.2"), 5);

  auto info = l->GetVisitorInfo("10.0.0.1");
  EXPECT_EQ(info["exists"], true);
  EXPECT_EQ(info["current_count"], 1000);
  EXPECT_EQ(info["blocked_count"], 3);
  EXPECT_EQ(info["total_requests"], 2003);
  EXPECT_EQ(l->GetVisitorInfo("10.9.9.9"), (nlohmann::json{{"exists", false}}));
}

TEST_F(RateLimiterTest, OddLimits) {
  struct Case {
    const char* value;
    int allowed_of_5;
  };
  for (const Case& c : {Case{"0", 1}, Case{"-3", 1}, Case{"1", 1}, Case{"abc", 5}, Case{"2.5", 5}, Case{"", 5},
                        Case{"9000000000000", 5}}) {
    SCOPED_TRACE(c.value);
    cache_->Load({{"api.rate_limit", c.value}});
    auto l = Make();
    clock_.Set(kNoon);
    EXPECT_EQ(Send(*l, 5), c.allowed_of_5);
    // The first request of each minute always passes.
    clock_.Set(kNoon + minutes(1));
    EXPECT_EQ(Send(*l, 1), 1);
  }
}

// The limit is kept between requests, yet a change of the settings counts
// from the next request on, told to the watchers or not; a value that does
// not parse is read, and its failure logged, on every request as before.
TEST_F(RateLimiterTest, LimitFollowsTheSettingsAtOnce) {
  cache_->Load({{"api.rate_limit", "3"}});
  auto l = Make();
  clock_.Set(kNoon);
  EXPECT_EQ(Send(*l, 5), 3);
  cache_->Load({{"api.rate_limit", "5"}});
  EXPECT_EQ(Send(*l, 5), 2);
  ASSERT_TRUE(cache_->UpdateConfig("api.rate_limit", "1"));
  EXPECT_EQ(l->Check("10.0.0.1", "/api/v1/devices", clock_.Now()).message, "Maximum 1 requests per minute");
  // The watchers hear of the change on the manager's own thread: its line is
  // awaited, or that thread could still be writing once the test has ended.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
    return Log().find("Resetting rate limiter statistics") != std::string::npos;
  })) << Log();
  const size_t failures = Count(Log(), "解析整數配置失敗");
  cache_->Load({{"api.rate_limit", "x1"}});
  EXPECT_EQ(Send(*l, 2), 2);  // the default, 3000
  EXPECT_EQ(Count(Log(), "解析整數配置失敗"), failures + 2);
}

TEST_F(RateLimiterTest, ExemptPathsAreNeverCounted) {
  cache_->Load({{"api.rate_limit", "1"}});
  auto l = Make();
  for (const char* path : {"/health", "/healthz", "/metrics", "/ws/logs", "/api/v1/controller/device/abc/",
                           "/api/v1/monitoring/alerts/stats/", "/api/v1/stats/sidebar"}) {
    for (int i = 0; i < 3; ++i) {
      auto v = l->Check("10.0.0.1", path, clock_.Now());
      EXPECT_TRUE(v.allowed && v.exempt) << path;
    }
  }
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.1")["exists"], false);
  // The agent protocol and unknown paths are counted.
  EXPECT_EQ(Send(*l, 2, "10.0.0.1", "/controller/checksum/x/"), 1);
  EXPECT_EQ(Send(*l, 1, "10.0.0.1", "/no/such/route"), 0);
  EXPECT_EQ(Send(*l, 1, "10.0.0.1", "/api/v1/monitoring/alert"), 0);
}

TEST_F(RateLimiterTest, RefusalsAbuseAndThresholdEntries) {
  cache_->Load({{"api.rate_limit", "10"}});
  auto l = Make();
  EXPECT_EQ(Send(*l, 10), 10);
  // 9 and 10 of 10 are above 80 percent.
  EXPECT_EQ(Count(Log(), "Rate limit threshold approaching"), 2u);
  EXPECT_EQ(Send(*l, 11), 0);
  EXPECT_EQ(Count(Log(), "Potential abuse detected"), 1u);  // from the 11th refusal on
  EXPECT_EQ(Send(*l, 1), 0);
  EXPECT_EQ(Count(Log(), "Potential abuse detected"), 2u);
  auto info = l->GetVisitorInfo("10.0.0.1");
  EXPECT_EQ(info["current_count"], 10);
  EXPECT_EQ(info["blocked_count"], 12);
  EXPECT_EQ(info["total_requests"], 22);
}

TEST_F(RateLimiterTest, CleanupForgetsClientsIdleOver600Seconds) {
  cache_->Load({{"api.rate_limit", "2"}});
  auto l = Make();
  EXPECT_EQ(Send(*l, 3, "10.0.0.1"), 2);
  clock_.Advance(seconds(300));
  EXPECT_EQ(Send(*l, 1, "10.0.0.2"), 1);

  clock_.Set(kNoon + seconds(600));
  l->PerformCleanup();
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.1")["exists"], true);  // exactly 600 s idle stays
  clock_.Set(kNoon + seconds(600) + nanoseconds(1));
  l->PerformCleanup();
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.1")["exists"], false);
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.2")["exists"], true);
  EXPECT_NE(Log().find("Rate limiter cleanup completed | initial_visitors=2, cleaned_visitors=1, remaining_visitors=1"),
            std::string::npos)
      << Log();
  // A returning client starts again, its refusals forgotten.
  EXPECT_EQ(Send(*l, 1, "10.0.0.1"), 1);
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.1")["blocked_count"], 0);
}

// New addresses past the bound (as one client behind a trusted proxy can
// send them, one per request) push out the clients seen longest ago; a
// client that keeps coming keeps its count.
TEST_F(RateLimiterTest, TableHoldsAtMostItsBoundForgettingTheLongestIdleFirst) {
  cache_->Load({{"api.rate_limit", "3"}});
  constexpr size_t kBound = 512;  // 16 in each of the 32 shards
  auto l = Make(kBound);
  EXPECT_EQ(Send(*l, 4, "10.0.0.1"), 3);
  for (int i = 0; i < 5000; ++i) {
    clock_.Advance(std::chrono::milliseconds(1));
    if (i % 16 == 0) {
      EXPECT_EQ(Send(*l, 1, "10.0.0.1"), 0) << "still refused after " << i << " strangers";
    }
    l->Check(fmt::format("198.51.{}.{}", i / 256, i % 256), "/api/v1/devices", clock_.Now());
    ASSERT_LE(l->GetStatistics()["current_visitors"].get<size_t>(), kBound) << i;
  }
  EXPECT_EQ(l->GetVisitorInfo("198.51.0.0")["exists"], false) << "the first stranger went long ago";
  EXPECT_EQ(l->GetVisitorInfo("198.51.19.135")["exists"], true) << "the last one is kept";
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.1")["blocked_count"], 1 + 5000 / 16 + 1);
  // BlockVisitor adds within the bound too.
  for (int i = 0; i < 200; ++i) l->BlockVisitor(fmt::format("203.0.113.{}", i), "flood");
  EXPECT_LE(l->GetStatistics()["current_visitors"].get<size_t>(), kBound);
}

TEST_F(RateLimiterTest, BlockVisitorRefusesUntilTheMinuteEnds) {
  cache_->Load({{"api.rate_limit", "100"}});
  auto l = Make();
  clock_.Set(kNoon + seconds(20));
  l->BlockVisitor("10.0.0.7", "manual");
  EXPECT_NE(Log().find("Visitor blocked by admin action | client_ip=10.0.0.7, reason=manual, blocked_until="),
            std::string::npos)
      << Log();
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.7")["current_count"], 200);
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.7")["blocked_count"], 10);
  EXPECT_EQ(Send(*l, 1, "10.0.0.7"), 0);
  clock_.Set(kNoon + seconds(59));
  EXPECT_EQ(Send(*l, 1, "10.0.0.7"), 0);
  clock_.Set(kNoon + seconds(60));
  EXPECT_EQ(Send(*l, 1, "10.0.0.7"), 1);

  // A known client keeps its history; a non-positive limit still blocks.
  cache_->Load({{"api.rate_limit", "-4"}});
  l->BlockVisitor("10.0.0.7", "again");
  EXPECT_EQ(l->GetVisitorInfo("10.0.0.7")["blocked_count"], 22);  // 10 + 2 refusals + 10
  EXPECT_EQ(Send(*l, 1, "10.0.0.7"), 0);
  // So does a limit past what a minute's count holds.
  cache_->Load({{"api.rate_limit", "9000000000000"}});
  l->BlockVisitor("10.0.0.7", "again");
  EXPECT_EQ(Send(*l, 1, "10.0.0.7"), 0);
}

TEST_F(RateLimiterTest, StatisticsEntriesOnlyWhenFiguresMoved) {
  cache_->Load({{"api.rate_limit", "100"}});
  auto l = Make();
  EXPECT_EQ(cache_->GetConfigStats()["watchers"], 1);
  const std::string entry = "Rate limiter statistics | ";
  l->ReportStats();
  EXPECT_EQ(Count(Log(), entry), 0u);  // no traffic yet

  clock_.Set(kNoon + seconds(10));
  Send(*l, 4);
  l->ReportStats();
  EXPECT_NE(Log().find(entry + "total_requests=4, total_blocked=0, unique_visitors=1, current_visitors=1, "
                               "avg_requests_per_second=0.40, block_rate_percent=0.00"),
            std::string::npos)
      << Log();
  l->ReportStats();
  Send(*l, 49);
  l->ReportStats();
  EXPECT_EQ(Count(Log(), entry), 1u);  // 49 more is not enough
  Send(*l, 1);
  l->ReportStats();
  EXPECT_EQ(Count(Log(), entry), 2u);
  Send(*l, 50);  // 46 allowed, 4 refused
  l->ReportStats();
  EXPECT_EQ(Count(Log(), entry), 3u);
  EXPECT_NE(Log().find("total_requests=100, total_blocked=4"), std::string::npos) << Log();

  auto stats = l->GetStatistics();
  EXPECT_EQ(stats["total_requests"], 100);
  EXPECT_EQ(stats["block_rate_percent"], "3.85");
  EXPECT_EQ(stats["top_visitors"].size(), 1u);
  EXPECT_EQ(stats["top_visitors"][0]["ip"], "10.0.0.1");

  // A change of the limit restarts the figures; other keys change nothing.
  l->OnConfigChanged("backup.path", "a", "b");
  EXPECT_EQ(l->GetStatistics()["total_requests"], 100);
  l->OnConfigChanged("api.rate_limit", "100", "10");
  EXPECT_EQ(l->GetStatistics()["total_requests"], 0);
  EXPECT_NE(Log().find("Rate limit configuration changed"), std::string::npos);

  // And so does an hour's passing, at the next statistics pass.
  Send(*l, 1, "10.0.0.2");
  clock_.Advance(hours(1) + seconds(1));
  l->ReportStats();
  EXPECT_EQ(l->GetStatistics()["total_requests"], 0);
  EXPECT_EQ(l->GetStatistics()["current_visitors"], 2);  // visitors stay
}

TEST_F(RateLimiterTest, ConcurrentCallersKeepTheLockOrder) {
  cache_->Load({{"api.rate_limit", "50"}});
  auto l = Make();
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      const std::string ip = "10.0.1." + std::to_string(t);
      while (!stop) l->Check(ip, "/api/v1/devices", clock_.Now());
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      l->GetStatistics();
      l->ReportStats();
      l->OnConfigChanged("api.rate_limit", "50", "50");
      l->BlockVisitor("10.0.1.0", "test");
      l->PerformCleanup();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  threads.clear();
  EXPECT_LE(l->GetStatistics()["current_visitors"], 3);
}

// Clients spread over the shards and several threads per client: every
// request is counted once, and each client gets exactly its limit.
TEST_F(RateLimiterTest, CountsStayExactUnderConcurrentClients) {
  cache_->Load({{"api.rate_limit", "500"}});
  auto l = Make();
  constexpr int kThreads = 4, kClients = 8, kPerClientAndThread = 200;
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        int mine = 0;
        for (int i = 0; i < kPerClientAndThread; ++i) {
          for (int c = 0; c < kClients; ++c)
            mine += l->Check("10.2.0." + std::to_string(c), "/api/v1/devices", clock_.Now()).allowed;
        }
        allowed += mine;
      });
    }
  }
  constexpr int kPerClient = kThreads * kPerClientAndThread;
  EXPECT_EQ(allowed, kClients * 500);
  const auto stats = l->GetStatistics();
  EXPECT_EQ(stats["total_requests"], kClients * 500);
  EXPECT_EQ(stats["total_blocked"], kClients * (kPerClient - 500));
  EXPECT_EQ(stats["unique_visitors"], kClients);
  EXPECT_EQ(stats["current_visitors"], kClients);
  for (int c = 0; c < kClients; ++c) {
    const auto v = l->GetVisitorInfo("10.2.0." + std::to_string(c));
    EXPECT_EQ(v["current_count"], 500);
    EXPECT_EQ(v["total_requests"], kPerClient);
    EXPECT_EQ(v["blocked_count"], kPerClient - 500);
  }
}

TEST_F(RateLimiterTest, TasksRunOnTheTimerUntilStop) {
  core::TimerThread timer;
  RateLimiterOptions o;
  o.now = clock_.Fn();
  o.timer = &timer;
  auto l = NewRateLimiter(cache_, base_log_, o);
  Send(*l, 1);
  l->Stop();
  EXPECT_NE(Log().find("Stopping rate limiter | final_visitor_count=1"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Rate limiter statistics | total_requests=1"), std::string::npos);
  EXPECT_NE(Log().find("Rate limiter stopped successfully"), std::string::npos);
  l.reset();  // cancels the statistics task
  timer.Stop();
}

}  // namespace
}  // namespace qelvar::middleware

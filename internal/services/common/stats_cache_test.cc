/*
 * Checks the cache's time limits, eviction, invalidation, JSON decoding and shared loading against
 * a clock that moves only by hand. Each test builds its own cache through MakeCache with the sweep
 * off, so expired entries leave only when the test itself makes them. The concurrent tests use two
 * latches: one tells that the loader is running, which means that its key is already registered,
 * and the other holds it there until the test lets it finish.
 */
#include "internal/services/common/stats_cache.h"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelvar::services {
namespace {

using std::chrono::seconds;

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because loading threads read the time inside the cache while the test thread owns the
  // clock.
  std::atomic<int64_t> ns{1'700'000'000'000'000'000};
  core::TimePoint Now() const { return core::TimePoint(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// The cache keeps a reference to the clock, so each test declares the clock first and it is
// destroyed last.
std::unique_ptr<StatsCache> MakeCache(FakeClock& clock) {
  return NewStatsCache(logger::Logger(), {.now = [&clock] { return clock.Now(); }, .start_sweep = false});
}

// v must hold a value; a stored type other than int makes any_cast throw.
int IntOf(const std::optional<std::any>& v) { return std::any_cast<int>(*v); }

TEST(StatsCacheTest, ExpiryAndStats) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  cache->Set("a", 1, seconds(10));
  cache->Set("b", 2, seconds(0));  // default 60 s
  clock.Advance(seconds(10));
  ASSERT_TRUE(cache->Get("a"));  // exactly at ExpiresAt: still valid
  EXPECT_EQ(IntOf(cache->Get("a")), 1);
  auto stats = cache->GetStats();
  EXPECT_EQ(stats["total_entries"], 2);
  EXPECT_EQ(stats["valid_entries"], 1);  // "a" is not after its ExpiresAt
  EXPECT_EQ(stats["max_size"], 1000);
  EXPECT_EQ(stats["default_ttl"], "1m0s");

  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache->Get("a"));
  EXPECT_EQ(cache->GetStats()["total_entries"], 2);  // expired but not swept
  // 10 s + 1 ns + 50 s - 1 ns puts the clock at exactly 60 s, the last instant at which "b" is
  // valid.
  clock.Advance(seconds(50) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(cache->Get("b"));
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache->Get("b"));

  cache->Set("c", 3, seconds(30));
  // Both "a" and "b" are past their limits at 60 s + 1 ns, so the sweep leaves just "c".
  cache->CleanupExpired();
  EXPECT_EQ(cache->GetStats()["total_entries"], 1);
  EXPECT_EQ(IntOf(cache->Get("c")), 3);

  cache->SetDefaultTTL(seconds(5));
  cache->Set("d", 4, seconds(0));
  // The new default applies to entries stored after it was set: "d" ends after 5 s, while "c"
  // still has 24 of its 30 s left.
  clock.Advance(seconds(6));
  EXPECT_FALSE(cache->Get("d"));
  EXPECT_TRUE(cache->Get("c"));
}

TEST(StatsCacheTest, EvictsOldestAtCapacity) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  for (int i = 0; i < 1000; ++i) {
    cache->Set("k" + std::to_string(i), i, seconds(600));
    // One millisecond apart, so every CachedAt differs and k0 is plainly the oldest; the whole
    // fill takes 1 s of the 600 s limit, so nothing expires.
    clock.Advance(seconds(0) + std::chrono::milliseconds(1));
  }
  cache->Set("new", -1, seconds(600));
  EXPECT_EQ(cache->GetStats()["total_entries"], 1000);
  EXPECT_FALSE(cache->Get("k0"));
  EXPECT_TRUE(cache->Get("new"));

  // A present key also evicts first: 999 entries remain.
  cache->Set("k500", 5, seconds(600));
  EXPECT_EQ(cache->GetStats()["total_entries"], 999);
  EXPECT_FALSE(cache->Get("k1"));
  EXPECT_EQ(IntOf(cache->Get("k500")), 5);

  // Refill to 1000, then re-set the oldest key itself: it is evicted and stored again.
  cache->Set("filler", 0, seconds(600));
  // Storing into 999 entries evicts nothing, and with k0 and k1 gone k2 is now the oldest.
  ASSERT_EQ(cache->GetStats()["total_entries"], 1000);
  cache->Set("k2", 22, seconds(600));
  EXPECT_EQ(cache->GetStats()["total_entries"], 1000);
  EXPECT_EQ(IntOf(cache->Get("k2")), 22);
}

TEST(StatsCacheTest, InvalidateAndPattern) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  cache->Set("alerts:map[]", 1, seconds(90));
  cache->Set("alerts:map[level:critical]", 2, seconds(90));
  cache->Set("alert:stats", 3, seconds(120));
  cache->Set("sidebar:stats", 4, seconds(60));
  // "alert:stats" parts from the prefix at its sixth character, ':' against 's', and so stays.
  cache->InvalidatePattern("alerts:");
  EXPECT_FALSE(cache->Get("alerts:map[]"));
  EXPECT_FALSE(cache->Get("alerts:map[level:critical]"));
  EXPECT_TRUE(cache->Get("alert:stats"));
  cache->Invalidate("sidebar:stats");
  cache->Invalidate("absent");
  EXPECT_FALSE(cache->Get("sidebar:stats"));
  EXPECT_TRUE(cache->Get("alert:stats"));
  cache->InvalidatePattern("");
  EXPECT_EQ(cache->GetStats()["total_entries"], 0);
}

TEST(StatsCacheTest, JsonValues) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  ASSERT_TRUE(cache->SetJSON("j", nlohmann::json{{"n", 3}}, seconds(0)));
  nlohmann::json out;
  ASSERT_TRUE(cache->GetJSON("j", &out));
  EXPECT_EQ(out["n"], 3);
  cache->Set("v", nlohmann::json::array({1, 2}), seconds(0));
  ASSERT_TRUE(cache->GetJSON("v", &out));
  EXPECT_EQ(out, nlohmann::json::array({1, 2}));
  // Storing a StatsCacheJSON by hand gets text past SetJSON's encoder, which is how the parse
  // failure in GetJSON is reached.
  cache->Set("bad", StatsCacheJSON{"{not json"}, seconds(0));
  EXPECT_FALSE(cache->GetJSON("bad", &out));
  EXPECT_FALSE(cache->GetJSON("missing", &out));
  // A value that cannot be encoded stores nothing.
  EXPECT_FALSE(cache->SetJSON("u", nlohmann::json(std::string("\xff")), seconds(0)));
  EXPECT_FALSE(cache->Get("u"));
}

TEST(StatsCacheTest, GetOrLoadLoadsOncePerKey) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  std::atomic<int> calls{0};
  std::latch loader_entered(1);
  std::latch release_loader(1);
  auto slow = [&]() -> core::Result<std::any> {
    ++calls;
    loader_entered.count_down();
    release_loader.wait();
    return std::any(7);
  };
  core::Result<std::any> first, second;
  std::thread a([&] { first = cache->GetOrLoad("k", seconds(30), slow); });
  // Once the loader is entered, a has registered the key, so b cannot become a second loader.
  loader_entered.wait();
  std::thread b([&] { second = cache->GetOrLoad("k", seconds(30), slow); });
  // b either waits on a's load or arrives after it stored; it never loads itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release_loader.count_down();
  a.join();
  b.join();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::any_cast<int>(*first), 7);
  EXPECT_EQ(std::any_cast<int>(*second), 7);
  // A hit needs no loader.
  auto hit = cache->GetOrLoad("k", seconds(30), [&]() -> core::Result<std::any> { return core::Fail("no"); });
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::any_cast<int>(*hit), 7);
}

TEST(StatsCacheTest, FailedOrThrowingLoadReleasesWaiters) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    std::latch loader_entered(1);
    std::latch release_loader(1);
    core::Result<std::any> first, second;
    std::thread a([&] {
      first = cache->GetOrLoad("k", seconds(30), [&]() -> core::Result<std::any> {
        loader_entered.count_down();
        release_loader.wait();
        if (throws) throw std::runtime_error("boom");
        return core::Fail("db down");
      });
    });
    loader_entered.wait();
    // Records which of two valid orders occurred: b waited on a's failed load, or came after the
    // key was withdrawn and ran its own loader.
    std::atomic<bool> second_loaded{false};
    std::thread b([&] {
      second = cache->GetOrLoad("k", seconds(30), [&]() -> core::Result<std::any> {
        second_loaded = true;
        return std::any(1);
      });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release_loader.count_down();
    a.join();
    b.join();
    EXPECT_FALSE(first);
    if (!second_loaded) {
      // It waited: absent value, no error.
      ASSERT_TRUE(second);
      EXPECT_FALSE(second->has_value());
    }
    // b may have stored 1; without this the call below would hit it and not return 9.
    cache->Invalidate("k");
    // The next call loads again.
    auto again = cache->GetOrLoad("k", seconds(30), [] { return core::Result<std::any>(std::any(9)); });
    ASSERT_TRUE(again);
    EXPECT_EQ(std::any_cast<int>(*again), 9);
    cache->Invalidate("k");
  }
}

TEST(StatsCacheTest, ClearDuringLoadStillStores) {
  FakeClock clock;
  auto cache = MakeCache(clock);
  cache->Set("other", 1, seconds(30));
  std::latch loader_entered(1);
  std::latch release_loader(1);
  std::thread a([&] {
    (void)cache->GetOrLoad("k", seconds(30), [&]() -> core::Result<std::any> {
      loader_entered.count_down();
      release_loader.wait();
      return std::any(5);
    });
  });
  loader_entered.wait();
  // Clear empties cache_ but leaves loading_keys_ as it is, so the running load still stores its
  // result afterwards.
  cache->Clear();
  EXPECT_FALSE(cache->Get("other"));
  release_loader.count_down();
  a.join();
  EXPECT_EQ(IntOf(cache->Get("k")), 5);
}

}  // namespace
}  // namespace qelvar::services

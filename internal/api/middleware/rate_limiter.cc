/*
 * Counts requests per client IP in fixed clock minutes and refuses those over the configured
 * limit. Clients are spread by hash over shards with their own lock, map and totals, so different
 * clients seldom wait for one another. Check reads the limit, AllowRequest finds or adds the
 * visitor, and Count updates it with atomics under a shared lock; changing a map takes the
 * exclusive lock. Two timer tasks drop idle visitors and report totals. NewRateLimiter ties these
 * together: it registers the config watcher and starts the tasks if asked, and Stop ends the
 * cleanup.
 */
#include "internal/api/middleware/rate_limiter.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/timer.h"

namespace qelvar::middleware {
namespace {

using std::chrono::seconds;

constexpr std::string_view kLimitKey = "api.rate_limit";
constexpr int64_t kDefaultLimit = 3000;
constexpr auto kCleanupInterval = std::chrono::seconds(300);
constexpr auto kStatsInterval = std::chrono::seconds(60);
// Longer than the one-minute window, so dropping a visitor idle this long loses no count that
// still matters.
constexpr auto kIdleLimit = std::chrono::seconds(600);

// Compared as prefixes. An entry with a final slash exempts what lies below it but not the same
// path without the slash.
constexpr std::array<std::string_view, 11> kExemptPaths = {
    "/health",
    "/metrics",
    "/ws/logs",
    "/api/v1/monitoring/alerts/",
    "/api/v1/monitoring/alerts/stats/",
    "/api/v1/stats/sidebar",
    "/api/v1/notifications/stats/",
    "/api/v1/monitoring/devices/",
    "/api/v1/monitoring/status/",
    "/api/v1/controller/device/",
    "/api/v1/controller/group/",
};

// A client's minute and its count, packed in one word (see Visitor).
constexpr uint64_t kFullCount = 0xffffffff;  // refuses the rest of the minute
// Windows follow the clock, not a client's first request: 12:00:59 and 12:01:00 fall in different
// minutes.
uint64_t MinuteOf(core::TimePoint t) {
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count());
}
core::TimePoint MinuteStart(uint64_t minute) {
  return core::TimePoint(std::chrono::minutes(static_cast<int64_t>(minute)));
}
// Minute and count share a word so that one atomic step can change both. The count must fit in 32
// bits or it would spill into the minute; Count and BlockVisitor cap it for that reason. Minute 5
// with count 3 is 5 * 2^32 + 3.
uint64_t Pack(uint64_t minute, uint64_t count) { return minute << 32 | count; }
uint64_t MinuteIn(uint64_t word) { return word >> 32; }
uint64_t CountIn(uint64_t word) { return word & kFullCount; }

int64_t Nanos(core::TimePoint t) { return t.time_since_epoch().count(); }
core::TimePoint FromNanos(int64_t n) { return core::TimePoint(std::chrono::nanoseconds(n)); }

double SecondsBetween(core::TimePoint from, core::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string Rfc3339(core::TimePoint t) { return core::FormatTime(t, core::kRFC3339); }

std::string Fixed2(double v) { return fmt::format("{:.2f}", v); }

// Requests per second over a client's life up to `last`; 0 when it has none.
double AverageRate(int64_t total, core::TimePoint first, core::TimePoint last) {
  const double age = SecondsBetween(first, last);
  return age > 0 ? static_cast<double>(total) / age : 0;
}
// The requests figure holds allowed requests alone, so the sum is everything judged: 90 allowed
// and 10 blocked give 10 percent.
double BlockRatePercent(int64_t requests, int64_t blocked) {
  const int64_t all = requests + blocked;
  return all == 0 ? 0.0 : static_cast<double>(blocked) * 100.0 / static_cast<double>(all);
}

using core::MillisSince;

logger::Value UserId(const RateLimitRequest& r) { return r.user_id ? logger::Value(*r.user_id) : logger::Value(); }

}  // namespace

std::string RateLimitVerdict::Body() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("error").String(error).Key("message").String(message).EndObject();
  return out;
}

bool RateLimiter::IsExemptPath(std::string_view path) {
  // substr shortens its length to what the path has, so a path shorter than the entry simply
  // compares unequal.
  return std::any_of(kExemptPaths.begin(), kExemptPaths.end(),
                     [&](std::string_view p) { return path.substr(0, p.size()) == p; });
}

RateLimiter::RateLimiter(std::shared_ptr<services::ConfigManager> config, const logger::Logger& log,
                         RateLimiterOptions options)
    : config_manager_(std::move(config)),
      logger_(log.WithModule("middleware.ratelimit")),
      options_(std::move(options)),
      timer_(options_.timer != nullptr ? options_.timer : &core::TimerThread::Shared()) {
  last_reset_time_ = Now();
  // The bound shared out, the remainder one each to the first shards.
  const size_t bound = std::max(options_.max_visitors, kShards);
  // With 8 shards and a bound of 100 the first four would hold 13 and the others 12. The bound is
  // at least kShards, so no capacity is 0; MakeRoom would then try to evict from an empty map.
  for (size_t i = 0; i < kShards; ++i) shards_[i].capacity = bound / kShards + (i < bound % kShards ? 1 : 0);
}

RateLimiter::~RateLimiter() {
  // An id of 0 means there is nothing to cancel: the task was never started, or Stop has already
  // taken it.
  if (cleanup_task_ != 0) timer_->Cancel(cleanup_task_);
  if (stats_task_ != 0) timer_->Cancel(stats_task_);
}

std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<services::ConfigManager> config, const logger::Logger& log,
                                            RateLimiterOptions options) {
  // The watcher and the tasks need a shared_ptr that owns the limiter, and none exists while the
  // constructor runs: weak_from_this in Start would be empty and the tasks would do nothing. That
  // is why this work happens here.
  std::shared_ptr<RateLimiter> limiter(new RateLimiter(std::move(config), log, std::move(options)));
  limiter->config_manager_->RegisterWatcher(limiter);
  limiter->logger_.Info("Rate limiter initialized", {{"service", "rate_limiter"}, {"default_rate", limiter->Limit()}});
  if (limiter->options_.start_tasks) limiter->Start();
  return limiter;
}

// To be called once at most. A second call would overwrite the ids, and the first pair of tasks
// could no longer be cancelled.
void RateLimiter::Start() {
  // The tasks hold the limiter weakly: a limiter that is gone stops them.
  std::weak_ptr<RateLimiter> weak = weak_from_this();
  const uint64_t cleanup = timer_->Every(kCleanupInterval, [weak] {
    if (auto self = weak.lock()) self->PerformCleanup();
  });
  stats_task_ = timer_->Every(kStatsInterval, [weak] {
    if (auto self = weak.lock()) self->ReportStats();
  });
  // Stop claims the cleanup id under this same lock.
  std::lock_guard lock(stats_mu_);
  cleanup_task_ = cleanup;
}

// A clock given in the options drives cleanup, reports, resets and admin blocks. Check does not
// use it; its caller passes the time.
core::TimePoint RateLimiter::Now() const { return options_.now ? options_.now() : core::Now(); }

// One attempt at reading a sequence lock. An odd sequence means a write is under way, and a
// changed one at the end means the pair may be mixed. In those cases, or when the cached
// generation is another one, the result is false, `limit` must not be used, and the caller reads
// the settings instead of waiting.
bool RateLimiter::CachedLimit::Read(uint64_t generation, int64_t& limit) const {
  const uint64_t before = sequence_.load(std::memory_order_acquire);
  if ((before & 1) != 0 || generation_.load(std::memory_order_relaxed) != generation) return false;
  limit = limit_.load(std::memory_order_relaxed);
  // Keeps the two loads above from moving past the second look at the sequence; otherwise a mixed
  // pair could pass the test.
  std::atomic_thread_fence(std::memory_order_acquire);
  return sequence_.load(std::memory_order_relaxed) == before;
}

// The mutex admits one writer at a time, so the sequence steps from even to odd and back, for
// example 4, 5, 6.
void RateLimiter::CachedLimit::Write(uint64_t generation, int64_t limit) {
  std::lock_guard lock(write_mu_);
  const uint64_t s = sequence_.load(std::memory_order_relaxed);
  sequence_.store(s + 1, std::memory_order_relaxed);
  // A reader that sees one of the new values, and then passes its own fence, must also see the odd
  // sequence and give up.
  std::atomic_thread_fence(std::memory_order_release);
  generation_.store(generation, std::memory_order_relaxed);
  limit_.store(limit, std::memory_order_relaxed);
  // The release store publishes both values: a reader that acquires the new even number sees the
  // pair that belongs to it.
  sequence_.store(s + 2, std::memory_order_release);
}

int64_t RateLimiter::Limit() const {
  // Taken before the value. In the other order a change in between could file the old limit under
  // the new generation, and it would be served until the next change.
  const uint64_t generation = config_manager_->Generation();
  int64_t limit = 0;
  if (limit_.Read(generation, limit)) return limit;
  // Read at or after `generation`: a value kept for it is never older than it.
  const std::string text = config_manager_->GetString(kLimitKey, "");
  limit = config_manager_->GetInt(kLimitKey, kDefaultLimit);
  // Only a missing value or plain decimal digits are kept; any other text
  // (one that fails to parse is logged each time) is read on every request.
  if (text.empty() || text == std::to_string(limit)) limit_.Write(generation, limit);
  return limit;
}

RateLimiter::Shard& RateLimiter::ShardOf(std::string_view client_ip) {
  return shards_[Shard::Hash{}(client_ip) % kShards];
}

// Must pick the same shard as the overload above, or lookups would miss visitors that AllowRequest
// stored.
const RateLimiter::Shard& RateLimiter::ShardOf(std::string_view client_ip) const {
  return shards_[Shard::Hash{}(client_ip) % kShards];
}

// Locks one shard after another, so the sum is not a snapshot of a single moment. The caller must
// hold no shard lock, since a shared_mutex may not be locked twice by one thread.
size_t RateLimiter::VisitorCount() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.visitors.size();
  }
  return n;
}

RateLimiter::StatsFigures RateLimiter::Totals() const {
  StatsFigures f;
  int64_t last_update = 0;
  for (const Shard& shard : shards_) {
    f.requests += shard.requests.load(std::memory_order_relaxed);
    f.blocked += shard.blocked.load(std::memory_order_relaxed);
    f.unique += shard.unique.load(std::memory_order_relaxed);
    last_update = std::max(last_update, shard.last_update.load(std::memory_order_relaxed));
  }
  {
    std::lock_guard lock(stats_mu_);
    f.last_reset = last_reset_time_;
  }
  // Measured up to the latest judged request, not up to the present, so idle time does not dilute
  // the rate: 600 requests in the first 60 seconds still give 10 per second an hour later. Without
  // a request since the reset the difference is not positive and the rate keeps its default.
  const double since = SecondsBetween(f.last_reset, FromNanos(last_update));
  if (since > 0) f.per_second = static_cast<double>(f.requests) / since;
  return f;
}

RateLimitVerdict RateLimiter::Check(std::string_view client_ip, std::string_view path, core::TimePoint now,
                                    const RateLimitRequest& request) {
  RateLimitVerdict verdict;
  if (IsExemptPath(path)) {
    verdict.exempt = true;
    return verdict;
  }
  const auto start = std::chrono::steady_clock::now();
  // In a packaged build the debug entries are left out whatever the level.
  const bool debug = !logger::IsPackaged() && logger_.IsLevelEnabled(logger::Level::kDebug);
  if (debug) {
    logger_.Debug("Starting rate limit check", {{"client_ip", client_ip},
                                                {"request_id", request.request_id},
                                                {"user_id", UserId(request)},
                                                {"path", path},
                                                {"method", request.method}});
  }
  const int64_t limit = Limit();
  verdict.limit = limit;
  const Figures f = AllowRequest(client_ip, limit, now);

  if (f.allowed) {
    // A limit of 0 or less still lets the first request of a minute through; infinity stands for
    // its usage without dividing by zero, and makes the warning below fire.
    const double usage = limit > 0 ? static_cast<double>(f.count) * 100.0 / static_cast<double>(limit)
                                   : std::numeric_limits<double>::infinity();
    const int64_t duration_ms = MillisSince(start);
    if (debug) {
      logger_.Debug("Rate limit check passed", {{"client_ip", client_ip},
                                                {"request_id", request.request_id},
                                                {"user_id", UserId(request)},
                                                {"current_count", f.count},
                                                {"rate_limit", limit},
                                                {"usage_percent", usage},
                                                {"duration_ms", duration_ms}});
    }
    // With a limit of 3000, request 2400 is exactly 80 percent and stays quiet; request 2401 is
    // the first to warn.
    if (usage > 80) {
      logger_.Warn("Rate limit threshold approaching", {{"client_ip", client_ip},
                                                        {"user_id", UserId(request)},
                                                        {"usage_percent", usage},
                                                        {"current_count", f.count},
                                                        {"rate_limit", limit}});
    }
    // The visitor count locks the shards in turn, so it is taken just for a slow check.
    if (duration_ms > 50) {
      logger_.Warn("Slow rate limit check detected", {{"duration_ms", duration_ms},
                                                      {"threshold_ms", 50},
                                                      {"client_ip", client_ip},
                                                      {"visitor_count", static_cast<int64_t>(VisitorCount())}});
    }
    return verdict;
  }

  // The count shown stays where the refusal found it, while the total includes refused requests.
  logger_.Audit("Rate limit exceeded", {{"client_ip", client_ip},
                                        {"user_agent", request.user_agent},
                                        {"request_id", request.request_id},
                                        {"user_id", UserId(request)},
                                        {"path", path},
                                        {"method", request.method},
                                        {"rate_limit", limit},
                                        {"current_count", f.count},
                                        {"blocked_count", f.blocked_count},
                                        {"total_requests", f.total_requests},
                                        {"error_code", "RATELIMIT001"},
                                        {"duration_ms", MillisSince(start)}});
  // The blocked count lasts as long as the visitor's entry, across minutes. BlockVisitor adds 10
  // to it, so a client blocked by an admin gets here with its first refused request: 10 + 1 = 11.
  if (f.blocked_count > 10) {
    logger_.Warn("Potential abuse detected", {{"client_ip", client_ip},
                                              {"blocked_count", f.blocked_count},
                                              {"total_requests", f.total_requests},
                                              {"avg_rate", f.avg_request_rate},
                                              {"first_seen", Rfc3339(f.first_seen)}});
  }
  verdict.allowed = false;
  verdict.error = "Rate limit exceeded";
  verdict.message = fmt::format("Maximum {} requests per minute", limit);
  return verdict;
}

RateLimiter::Figures RateLimiter::AllowRequest(std::string_view client_ip, int64_t limit, core::TimePoint now) {
  const uint64_t minute = MinuteOf(now);
  Shard& shard = ShardOf(client_ip);
  shard.last_update.store(Nanos(now), std::memory_order_relaxed);
  {
    // A known client needs the shared lock alone, because Count changes atomics and not the map.
    std::shared_lock lock(shard.mu);
    if (auto it = shard.visitors.find(client_ip); it != shard.visitors.end()) {
      return Count(shard, it->second, limit, minute, now);
    }
  }
  std::unique_lock lock(shard.mu);
  // Another thread may have added the client between the two locks. Without this second look, the
  // code below would set that visitor's count back to 1.
  if (auto it = shard.visitors.find(client_ip); it != shard.visitors.end()) {
    return Count(shard, it->second, limit, minute, now);
  }
  MakeRoom(shard);
  Visitor& v = shard.visitors.try_emplace(std::string(client_ip)).first->second;
  // The exclusive lock hides the entry until its fields are filled, so first_seen needs no atomic
  // although others later read it under the shared lock.
  v.first_seen = now;
  v.last_seen.store(Nanos(now), std::memory_order_relaxed);
  v.minute_count.store(Pack(minute, 1), std::memory_order_relaxed);
  v.total_requests.store(1, std::memory_order_relaxed);
  // Counts entries added, not distinct clients: one that was evicted or cleaned up and comes back
  // is counted again.
  shard.unique.fetch_add(1, std::memory_order_relaxed);
  shard.requests.fetch_add(1, std::memory_order_relaxed);
  // A new client's first request passes whatever the limit, as the first of a new minute does in
  // Count.
  return Figures{.allowed = true,
                 .count = 1,
                 .blocked_count = 0,
                 .total_requests = 1,
                 .avg_request_rate = 0,
                 .first_seen = now,
                 .window = {},
                 .last_seen = {}};
}

// Evicts the visitors seen longest ago once the shard is full. The caller must hold the shard's
// exclusive lock. An evicted client loses its counts and block, and starts afresh with its next
// request.
void RateLimiter::MakeRoom(Shard& shard) {
  if (shard.visitors.size() < shard.capacity) return;
  using Entry = std::pair<int64_t, decltype(shard.visitors)::iterator>;
  std::vector<Entry> by_age;
  by_age.reserve(shard.visitors.size());
  for (auto it = shard.visitors.begin(); it != shard.visitors.end(); ++it) {
    by_age.emplace_back(it->second.last_seen.load(std::memory_order_relaxed), it);
  }
  // An eighth at a time, so a run of new clients sorts the shard once per
  // eighth of its size, not once per client.
  const size_t drop = std::max<size_t>(1, by_age.size() / 8);
  // Moves the oldest entries to the front without sorting the rest: with 800 visitors, drop is 100
  // and position 99 is the pivot. Below 16 visitors one entry goes.
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop - 1), by_age.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Erasing one entry leaves the iterators to the others valid, so those collected above can still
  // be used.
  for (size_t i = 0; i < drop; ++i) shard.visitors.erase(by_age[i].second);
}

// The caller holds the shard's lock; shared is enough, so several threads may be counting the same
// visitor at once.
RateLimiter::Figures RateLimiter::Count(Shard& shard, Visitor& v, int64_t limit, uint64_t minute, core::TimePoint now) {
  v.last_seen.store(Nanos(now), std::memory_order_relaxed);
  const int64_t total = v.total_requests.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t word = v.minute_count.load(std::memory_order_relaxed);
  uint64_t count = 0;
  bool allowed = true;
  // A failed exchange loads the latest word, and the next round judges that one. With a limit of 3
  // and a count of 2, two racing requests cannot both pass: one stores 3, the other then reads 3
  // and is refused.
  for (;;) {
    if (MinuteIn(word) != minute) {
      count = 1;  // a new minute: its first request always passes
    } else {
      count = CountIn(word);
      // The full count is tested apart from the limit, because a limit above 32 bits would
      // otherwise let a fully blocked client in.
      allowed = count != kFullCount && static_cast<int64_t>(count) < limit;
      // A refusal leaves the word alone, so the count rests at the limit however many attempts
      // follow.
      if (!allowed) break;
      // Stops one below the full count, so that ordinary counting under a huge limit never turns
      // into a block.
      count = std::min(count + 1, kFullCount - 1);
    }
    if (v.minute_count.compare_exchange_weak(word, Pack(minute, count), std::memory_order_relaxed)) break;
  }
  int64_t blocked = 0;
  // The shard's totals keep allowed and blocked requests apart, while the visitor's total has
  // already counted both.
  if (allowed) {
    shard.requests.fetch_add(1, std::memory_order_relaxed);
    blocked = v.blocked_count.load(std::memory_order_relaxed);
  } else {
    shard.blocked.fetch_add(1, std::memory_order_relaxed);
    blocked = v.blocked_count.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return Figures{.allowed = allowed,
                 .count = static_cast<int64_t>(count),
                 .blocked_count = blocked,
                 .total_requests = total,
                 .avg_request_rate = AverageRate(total, v.first_seen, now),
                 .first_seen = v.first_seen,
                 .window = {},
                 .last_seen = {}};
}

// The word is loaded once, so count and window belong together; the other figures may be a request
// ahead or behind. The count can be from a past minute, since a visitor's word changes with its
// next request and not with the clock.
RateLimiter::Figures RateLimiter::FiguresOf(const Visitor& v) {
  Figures f;
  f.first_seen = v.first_seen;
  const uint64_t word = v.minute_count.load(std::memory_order_relaxed);
  f.count = static_cast<int64_t>(CountIn(word));
  f.window = MinuteStart(MinuteIn(word));
  f.blocked_count = v.blocked_count.load(std::memory_order_relaxed);
  f.total_requests = v.total_requests.load(std::memory_order_relaxed);
  f.last_seen = FromNanos(v.last_seen.load(std::memory_order_relaxed));
  f.avg_request_rate = AverageRate(f.total_requests, v.first_seen, f.last_seen);
  return f;
}

void RateLimiter::PerformCleanup() {
  const auto start = std::chrono::steady_clock::now();
  const core::TimePoint now = Now();
  size_t initial = 0;
  size_t remaining = 0;
  // One shard is locked at a time, so requests for clients in the others go on during the pass.
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    initial += shard.visitors.size();
    std::erase_if(shard.visitors, [&](const auto& kv) {
      // A visitor idle for exactly 600 seconds stays; it must be longer.
      return now - FromNanos(kv.second.last_seen.load(std::memory_order_relaxed)) > kIdleLimit;
    });
    remaining += shard.visitors.size();
  }
  const int64_t duration_ms = MillisSince(start);
  // A pass that removed nothing is reported just when debug logging is on.
  if (initial != remaining || logger_.IsLevelEnabled(logger::Level::kDebug)) {
    logger_.Info("Rate limiter cleanup completed", {{"initial_visitors", static_cast<int64_t>(initial)},
                                                    {"cleaned_visitors", static_cast<int64_t>(initial - remaining)},
                                                    {"remaining_visitors", static_cast<int64_t>(remaining)},
                                                    {"cleanup_duration_ms", duration_ms}});
  }
  if (duration_ms > 1000) {
    logger_.Warn("Slow rate limiter cleanup detected",
                 {{"cleanup_duration_ms", duration_ms}, {"visitor_count", static_cast<int64_t>(remaining)}});
  }
}

void RateLimiter::ReportStats() {
  const int64_t current_visitors = static_cast<int64_t>(VisitorCount());
  // Gathered before stats_mu_ is taken below: Totals locks it too, and a std::mutex locked twice
  // by one thread is undefined behaviour.
  const StatsFigures f = Totals();
  bool write = false;
  {
    std::lock_guard lock(stats_mu_);
    // Writes for the first traffic, for a changed blocked total, or after 50 more requests: with
    // 120 last logged and no change in blocked, 169 stays quiet and 170 is written.
    write = (last_logged_requests_ == 0 && last_logged_blocked_ == 0 && f.requests > 0) ||
            (f.blocked > 0 && f.blocked != last_logged_blocked_) || f.requests - last_logged_requests_ >= 50;
    if (write) {
      last_logged_requests_ = f.requests;
      last_logged_blocked_ = f.blocked;
    }
  }
  if (write) {
    logger_.Info("Rate limiter statistics", {{"total_requests", f.requests},
                                             {"total_blocked", f.blocked},
                                             {"unique_visitors", f.unique},
                                             {"current_visitors", current_visitors},
                                             {"avg_requests_per_second", Fixed2(f.per_second)},
                                             {"block_rate_percent", Fixed2(BlockRatePercent(f.requests, f.blocked))}});
  }
  // The reset follows the entry, so figures due for the log are written before they are cleared.
  if (Now() - f.last_reset > std::chrono::hours(1)) ResetStats();
}

// Clears the shards' totals and leaves the visitors alone, so a reset does not let a refused
// client back in. Requests may be counted while it runs, as the shards are cleared one by one
// without their locks.
void RateLimiter::ResetStats() {
  const core::TimePoint now = Now();
  logger_.Debug("Resetting rate limiter statistics");
  for (Shard& shard : shards_) {
    shard.requests.store(0, std::memory_order_relaxed);
    shard.blocked.store(0, std::memory_order_relaxed);
    shard.unique.store(0, std::memory_order_relaxed);
  }
  std::lock_guard lock(stats_mu_);
  last_reset_time_ = now;
}

void RateLimiter::OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) {
  if (key != kLimitKey) return;
  logger_.Info("Rate limit configuration changed",
               {{"config_key", key}, {"old_value", old_value}, {"new_value", new_value}});
  // The new limit is not stored here; Limit fetches it when the generation moves on. Visitors keep
  // their counts, so the new limit applies to the minute already begun.
  ResetStats();
}

nlohmann::json RateLimiter::GetStatistics() const {
  const StatsFigures f = Totals();
  nlohmann::json top = nlohmann::json::array();
  size_t current = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    current += shard.visitors.size();
    for (const auto& [ip, v] : shard.visitors) {
      // Takes the first five visitors met in shard and map order, without ranking them. The break
      // leaves the inner loop alone, so the later shards are still added to the current total.
      if (top.size() == 5) break;
      const Figures f = FiguresOf(v);
      top.push_back({{"ip", ip},
                     {"count", f.count},
                     {"blocked", f.blocked_count},
                     {"total", f.total_requests},
                     {"avg_rate", Fixed2(f.avg_request_rate)},
                     {"first_seen", Rfc3339(f.first_seen)},
                     {"last_seen", Rfc3339(f.last_seen)}});
    }
  }
  logger_.Debug("Rate limiter statistics retrieved",
                {{"stats_requested", true}, {"current_visitors", static_cast<int64_t>(current)}});
  return nlohmann::json{{"total_requests", f.requests},
                        {"total_blocked", f.blocked},
                        {"unique_visitors", f.unique},
                        {"current_visitors", current},
                        {"avg_requests_per_second", Fixed2(f.per_second)},
                        {"block_rate_percent", Fixed2(BlockRatePercent(f.requests, f.blocked))},
                        {"last_reset", Rfc3339(f.last_reset)},
                        {"top_visitors", std::move(top)}};
}

nlohmann::json RateLimiter::GetVisitorInfo(std::string_view client_ip) const {
  const Shard& shard = ShardOf(client_ip);
  std::shared_lock lock(shard.mu);
  auto it = shard.visitors.find(client_ip);
  // An unknown client is reported as such and not added.
  if (it == shard.visitors.end()) return nlohmann::json{{"exists", false}};
  const Visitor& v = it->second;
  const Figures f = FiguresOf(v);
  return nlohmann::json{{"exists", true},
                        {"current_count", f.count},
                        {"blocked_count", f.blocked_count},
                        {"total_requests", f.total_requests},
                        {"avg_rate", Fixed2(f.avg_request_rate)},
                        {"first_seen", Rfc3339(f.first_seen)},
                        {"last_seen", Rfc3339(f.last_seen)},
                        {"window_start", Rfc3339(f.window)}};
}

// Blocks by raising the client's count for the current minute to where Count refuses it. The block
// ends with that minute, as the first request of the next one starts again at 1.
void RateLimiter::BlockVisitor(std::string_view client_ip, std::string_view reason) {
  const core::TimePoint now = Now();
  const int64_t limit = Limit();  // before the shard's lock: the settings cache's lock comes after it
  Shard& shard = ShardOf(client_ip);
  std::unique_lock lock(shard.mu);
  // Room is made first and for a newcomer alone. After the insert, the new entry has no last_seen
  // yet and could be the one picked as oldest.
  if (!shard.visitors.contains(client_ip)) MakeRoom(shard);
  auto [it, created] = shard.visitors.try_emplace(std::string(client_ip));
  Visitor& v = it->second;
  // A known client keeps its first and last times, so its history and rate go on unbroken.
  if (created) {
    v.last_seen.store(Nanos(now), std::memory_order_relaxed);
    v.first_seen = now;
  }
  const uint64_t minute = MinuteOf(now);
  // Twice the limit; past the count's room, the full count, which refuses
  // whatever the limit. With a limit of 0 or less a count of 0 already
  // refuses (twice a negative limit would let the client in).
  const uint64_t count = limit <= 0                                      ? 0
                         : static_cast<uint64_t>(limit) > kFullCount / 2 ? kFullCount
                                                                         : static_cast<uint64_t>(limit) * 2;
  // With a limit of 3000 the count becomes 6000, which still refuses if the limit is raised to
  // 6000 within the minute. A limit of 3 billion doubled would not fit in 32 bits, so the full
  // count is stored. The exclusive lock keeps Count out, so a plain store cannot overwrite a
  // request being counted.
  v.minute_count.store(Pack(minute, count), std::memory_order_relaxed);
  v.blocked_count.fetch_add(10, std::memory_order_relaxed);
  // A block made at 10:15:40 is logged as lasting until 10:16:00.
  logger_.Audit(
      "Visitor blocked by admin action",
      {{"client_ip", client_ip}, {"reason", reason}, {"blocked_until", Rfc3339(MinuteStart(minute) + seconds(60))}});
}

void RateLimiter::Stop() {
  logger_.Info("Stopping rate limiter", {{"final_visitor_count", static_cast<int64_t>(VisitorCount())}});
  uint64_t task = 0;
  {
    std::lock_guard lock(stats_mu_);
    // Leaves 0 behind, so a second Stop or the destructor does not cancel the task again.
    std::swap(task, cleanup_task_);
  }
  // Cancel waits for a running pass, which takes the shards' locks: never under a lock.
  if (task != 0) timer_->Cancel(task);
  // Follows the usual conditions, so a last statistics entry appears just when the figures have
  // moved enough.
  ReportStats();
  logger_.Info("Rate limiter stopped successfully");
}

}  // namespace qelvar::middleware

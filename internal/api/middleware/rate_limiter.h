// The API rate limiter's logic: each client IP gets "api.rate_limit" requests
// (3000 while the setting is missing) per clock minute of UTC time; the first
// request of each minute always passes. The HTTP middleware calls Check for
// every request it judges and answers 429 with the verdict's body when refused.
// A count of one client's minute stops at 2^32 - 2 (a limit above it lets
// every request of the minute through). The table of clients is bounded:
// when a new client finds it full, the clients seen longest ago are
// forgotten first, as the clean-up would forget them later (so a stream of
// new addresses, spoofed behind a trusted proxy, cannot grow it).
//
// Two tasks on the shared timer: clean-up of clients idle for over 600 s every
// 300 s (until Stop), and the statistics entry every 60 s. Thread-safe. Lock
// order: one shard's lock (never two at once) before stats_mu_, then the
// settings cache's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "internal/services/settings/settings.h"
#include "pkg/logger/logger.h"
#include "platform/core/time.h"

namespace qelvar::core {
class TimerThread;
}

namespace qelvar::middleware {

// What the request brings besides its client IP and path; only logged.
struct RateLimitRequest {
  std::string_view method;
  std::string_view user_agent;
  std::string_view request_id;
  std::optional<std::string_view> user_id;  // absent: logged as null
};

struct RateLimitVerdict {
  bool allowed = true;
  bool exempt = false;  // an exempt path: nothing was counted
  int64_t limit = 0;
  // The 429 reply's members, set when refused.
  std::string error;    // "Rate limit exceeded"
  std::string message;  // "Maximum <limit> requests per minute"
  // {"error": ..., "message": ...} in that order.
  std::string Body() const;
};

struct RateLimiterOptions {
  std::function<core::TimePoint()> now;  // the tasks' clock; default core::Now
  core::TimerThread* timer = nullptr;    // default core::TimerThread::Shared()
  bool start_tasks = true;               // false: tests run the passes by hand
  // Clients kept at most (at least one per shard of the table, 32).
  size_t max_visitors = 200000;
};

class RateLimiter : public services::ConfigWatcher, public std::enable_shared_from_this<RateLimiter> {
 public:
  ~RateLimiter() override;
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // The request check at `now`. Exempt paths ("/health", "/metrics", ... and
  // everything below them) pass uncounted.
  RateLimitVerdict Check(std::string_view client_ip, std::string_view path, core::TimePoint now,
                         const RateLimitRequest& request = {});

  // Only "api.rate_limit" matters: its change restarts the statistics.
  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) override;

  nlohmann::json GetStatistics() const;
  nlohmann::json GetVisitorInfo(std::string_view client_ip) const;
  // Refuses the client until the current minute ends.
  void BlockVisitor(std::string_view client_ip, std::string_view reason);
  // Stops the clean-up task and writes the statistics once more.
  void Stop();

  // The two periodic passes, public for tests.
  void PerformCleanup();
  void ReportStats();

  static bool IsExemptPath(std::string_view path);

 private:
  friend std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<services::ConfigManager>, const logger::Logger&,
                                                     RateLimiterOptions);
  RateLimiter(std::shared_ptr<services::ConfigManager> config, const logger::Logger& log, RateLimiterOptions options);
  void Start();

  // One client. A request finds it under its shard's shared lock and counts
  // in atomics: the requests of one client (every AP behind one NAT) never
  // queue for a lock. Made under the shard's exclusive lock, which also
  // orders `first_seen` before any read.
  struct Visitor {
    // The minute counted (minutes since the epoch) in the high half, its
    // requests in the low half: a request's check and count are one
    // compare-and-swap.
    std::atomic<uint64_t> minute_count{0};
    std::atomic<int64_t> blocked_count{0};
    std::atomic<int64_t> total_requests{0};
    std::atomic<int64_t> last_seen{0};  // nanoseconds since the epoch
    core::TimePoint first_seen;
  };
  struct Figures {  // a visitor as it stood at the decision, or as read
    bool allowed = false;
    int64_t count = 0;
    int64_t blocked_count = 0;
    int64_t total_requests = 0;
    double avg_request_rate = 0;
    core::TimePoint first_seen;
    core::TimePoint window;     // the minute counted; read only
    core::TimePoint last_seen;  // read only
  };
  struct StatsFigures {  // a copy of the counters
    int64_t requests = 0;
    int64_t blocked = 0;
    int64_t unique = 0;
    double per_second = 0;
    core::TimePoint last_reset;
  };
  // The clients whose IPs hash to one shard, and the statistics of their
  // requests: a request locks only its own shard, so clients on other shards
  // never wait for it, and no lock is shared by every request.
  struct alignas(64) Shard {
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Guards the map: shared to find a client and count, exclusive to add or
    // remove one.
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, Visitor, Hash, std::equal_to<>> visitors;
    size_t capacity = 0;               // visitors kept at most; set once by the constructor
    std::atomic<int64_t> requests{0};  // allowed since the statistics' last reset
    std::atomic<int64_t> blocked{0};
    std::atomic<int64_t> unique{0};
    std::atomic<int64_t> last_update{0};  // of the latest counted request, nanoseconds since the epoch
  };
  static constexpr size_t kShards = 32;

  // The limit as last read from the settings, for the settings generation
  // it was read at: a request reads two atomics instead of the settings
  // cache and its lock. A sequence lock: odd while a refresh writes.
  class CachedLimit {
   public:
    bool Read(uint64_t generation, int64_t& limit) const;
    void Write(uint64_t generation, int64_t limit);

   private:
    std::atomic<uint64_t> sequence_{0};
    std::atomic<uint64_t> generation_{std::numeric_limits<uint64_t>::max()};
    std::atomic<int64_t> limit_{0};
    std::mutex write_mu_;  // one refresh at a time
  };

  core::TimePoint Now() const;
  int64_t Limit() const;
  Figures AllowRequest(std::string_view client_ip, int64_t limit, core::TimePoint now);
  // Counts a request of the visitor found in `shard` (under its lock, shared or exclusive).
  static Figures Count(Shard& shard, Visitor& v, int64_t limit, uint64_t minute, core::TimePoint now);
  static Figures FiguresOf(const Visitor& v);  // its atomics, read one by one
  // Under the shard's exclusive lock, before a client is added: when the
  // shard is full, forgets the eighth of its clients seen longest ago.
  static void MakeRoom(Shard& shard);
  Shard& ShardOf(std::string_view client_ip);
  const Shard& ShardOf(std::string_view client_ip) const;
  StatsFigures Totals() const;  // reads each shard's counters, then locks stats_mu_
  void ResetStats();
  size_t VisitorCount() const;

  const std::shared_ptr<services::ConfigManager> config_manager_;
  const logger::Logger logger_;  // module "middleware.ratelimit"
  const RateLimiterOptions options_;
  core::TimerThread* timer_;
  uint64_t stats_task_ = 0;  // set once by Start

  mutable CachedLimit limit_;
  Shard shards_[kShards];
  mutable std::mutex stats_mu_;  // guards the fields below
  uint64_t cleanup_task_ = 0;    // set by Start, cleared by Stop
  core::TimePoint last_reset_time_;
  int64_t last_logged_requests_ = 0;
  int64_t last_logged_blocked_ = 0;
};

// Registers the limiter as a watcher of `config` and starts its two tasks.
// `log` is the composition root's logger; the limiter derives its module from it.
std::shared_ptr<RateLimiter> NewRateLimiter(std::shared_ptr<services::ConfigManager> config, const logger::Logger& log,
                                            RateLimiterOptions options = {});

}  // namespace qelvar::middleware

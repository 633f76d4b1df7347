// StatsCache: an in-process cache of computed statistics, each entry with its
// own time limit. Readers ask for a key; only a missing or expired entry is
// computed again, by one caller at a time per key (GetOrLoad).
//
// Any thread may use an instance. Lock order: loading_mu_ before mu_; the
// loader runs outside both. A sweep on the shared timer thread removes expired
// entries every 60 s for as long as the instance lives.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::services {

// JSON text stored by SetJSON, kept apart from plain text values.
struct StatsCacheJSON {
  std::string text;
};

struct StatsCacheEntry {
  std::any Data;
  core::TimePoint CachedAt;
  core::TimePoint ExpiresAt;
  int64_t Version = 0;  // Unix seconds at the store
};

struct StatsCacheOptions {
  std::function<core::TimePoint()> now;  // default core::Now
  bool start_sweep = true;               // false: tests call CleanupExpired themselves
};

class StatsCache {
 public:
  using Duration = std::chrono::nanoseconds;
  // Returns the value to store, or the error of a failed load.
  using Loader = std::function<core::Result<std::any>()>;

  StatsCache(logger::Logger log, StatsCacheOptions options);
  ~StatsCache();
  StatsCache(const StatsCache&) = delete;
  StatsCache& operator=(const StatsCache&) = delete;

  // The value of a valid entry (valid up to and including ExpiresAt).
  std::optional<std::any> Get(std::string_view key) const;
  // A valid entry decoded into `target`: JSON text stored by SetJSON is parsed,
  // a stored JSON value is copied; any other value is not decodable.
  bool GetJSON(std::string_view key, nlohmann::json* target) const;
  // ttl 0 means the default time limit.
  void Set(std::string_view key, std::any value, Duration ttl);
  core::Status SetJSON(std::string_view key, const nlohmann::json& value, Duration ttl);
  void Invalidate(std::string_view key);
  // Plain byte prefix; "" removes everything.
  void InvalidatePattern(std::string_view prefix);
  // A hit, or one load per key at a time. A caller that waited on another's
  // load gets that load's entry, or an empty value and no error when it failed.
  // A loader that throws counts as a failed load.
  core::Result<std::any> GetOrLoad(std::string_view key, Duration ttl, const Loader& loader);
  void Clear();
  // {"total_entries", "valid_entries", "max_size", "default_ttl"}
  nlohmann::json GetStats() const;
  void SetDefaultTTL(Duration ttl);

  // One sweep pass (what the periodic task runs).
  void CleanupExpired();

  static constexpr size_t kMaxCacheSize = 1000;

 private:
  core::TimePoint Now() const;
  void EvictOldest();  // mu_ held for writing

  logger::Logger log_;
  StatsCacheOptions options_;

  mutable std::shared_mutex mu_;  // guards cache_, default_ttl_
  std::map<std::string, StatsCacheEntry, std::less<>> cache_;
  Duration default_ttl_ = std::chrono::seconds(60);

  std::mutex loading_mu_;  // guards loading_keys_
  std::map<std::string, std::shared_future<void>, std::less<>> loading_keys_;

  uint64_t sweep_task_ = 0;
};

std::unique_ptr<StatsCache> NewStatsCache(logger::Logger log, StatsCacheOptions options = {});

}  // namespace qelvar::services

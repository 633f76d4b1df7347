/*
 * Keeps computed values in an ordered map and hands out copies until their time limit passes.
 * Reads take mu_ shared; Set, the invalidations and the sweep take it exclusively. GetOrLoad adds
 * a second layer: it registers a shared future per key under loading_mu_, runs the loader with no
 * lock held, stores through Set, and only then withdraws the future and wakes the waiters. An
 * expired entry stays in the map, and counts towards its size, until it is overwritten, evicted,
 * invalidated, cleared or swept.
 */
#include "internal/services/common/stats_cache.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/timer.h"

namespace qelvar::services {

namespace {
constexpr std::chrono::seconds kSweepInterval(60);
}

StatsCache::StatsCache(logger::Logger log, StatsCacheOptions options)
    : log_(std::move(log)), options_(std::move(options)) {
  if (options_.start_sweep) {
    sweep_task_ = core::TimerThread::Shared().Every(kSweepInterval, [this] { CleanupExpired(); });
  }
}

StatsCache::~StatsCache() {
  // The task captures this, so it is cancelled before the members go; 0 means that no sweep was
  // started.
  if (sweep_task_ != 0) core::TimerThread::Shared().Cancel(sweep_task_);
}

std::unique_ptr<StatsCache> NewStatsCache(logger::Logger log, StatsCacheOptions options) {
  return std::make_unique<StatsCache>(std::move(log), std::move(options));
}

core::TimePoint StatsCache::Now() const { return options_.now ? options_.now() : core::Now(); }

std::optional<std::any> StatsCache::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end() || Now() > it->second.ExpiresAt) return std::nullopt;
  return it->second.Data;
}

bool StatsCache::GetJSON(std::string_view key, nlohmann::json* target) const {
  auto value = Get(key);
  if (!value) return false;
  // The pointer form of any_cast yields null on another type instead of throwing, so the stored
  // type picks the branch. On each false return *target keeps its former content.
  if (const auto* text = std::any_cast<StatsCacheJSON>(&*value)) {
    auto parsed = core::ParseJsonOrDiscarded(text->text);
    if (parsed.is_discarded()) {
      std::string err = "invalid JSON text";
      log_.Error("[STATS-CACHE] Failed to unmarshal cached JSON", {{"key", key}, {"error", err}});
      return false;
    }
    *target = std::move(parsed);
    return true;
  }
  if (const auto* json = std::any_cast<nlohmann::json>(&*value)) {
    *target = *json;
    return true;
  }
  // Only JSON values can be encoded; anything else has no JSON form.
  return false;
}

// Scans the whole map, so an eviction costs time linear in its size. The strict comparison keeps
// the first key in map order when two entries have the same CachedAt.
void StatsCache::EvictOldest() {
  auto oldest = cache_.end();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (oldest == cache_.end() || it->second.CachedAt < oldest->second.CachedAt) oldest = it;
  }
  if (oldest == cache_.end()) return;
  log_.Debug("[STATS-CACHE] Evicted oldest entry", {{"key", oldest->first}});
  cache_.erase(oldest);
}

void StatsCache::Set(std::string_view key, std::any value, Duration ttl) {
  size_t size = 0;
  {
    std::unique_lock lock(mu_);
    // The size is tested before the key is looked up, so storing a present key in a full map
    // evicts too: 1000 entries become 999 and stay 999, or return to 1000 when the key itself was
    // the oldest. Evicting first also means that the iterator found below cannot be the erased
    // one.
    if (cache_.size() >= kMaxCacheSize) EvictOldest();
    if (ttl == Duration::zero()) ttl = default_ttl_;
    const auto now = Now();
    StatsCacheEntry entry{std::move(value), now, now + ttl,
                          std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      cache_.emplace(std::string(key), std::move(entry));
    } else {
      it->second = std::move(entry);
    }
    size = cache_.size();
  }
  if (log_.IsLevelEnabled(logger::Level::kDebug)) {
    log_.Debug("[STATS-CACHE] Cache set", {{"key", key}, {"ttl", ttl}, {"cache_size", size}});
  }
}

core::Status StatsCache::SetJSON(std::string_view key, const nlohmann::json& value, Duration ttl) {
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8; the error is returned before Set, so an
    // earlier entry under the key stays.
    text = value.dump();
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
  Set(key, StatsCacheJSON{std::move(text)}, ttl);
  return core::Ok();
}

void StatsCache::Invalidate(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = cache_.find(key);
  if (it != cache_.end()) cache_.erase(it);
}

void StatsCache::InvalidatePattern(std::string_view prefix) {
  std::unique_lock lock(mu_);
  // Keys sharing a prefix are adjacent in the ordered map, so the walk starts at the first one and
  // stops at the first mismatch.
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix);) {
    it = cache_.erase(it);
  }
}

core::Result<std::any> StatsCache::GetOrLoad(std::string_view key, Duration ttl, const Loader& loader) {
  if (auto hit = Get(key)) {
    log_.Debug("[STATS-CACHE] Cache hit (GetOrLoad)", {{"key", key}});
    return std::move(*hit);
  }
  std::promise<void> done;
  {
    std::unique_lock lock(loading_mu_);
    // Looks again under loading_mu_: a load may have stored its value and withdrawn its future
    // since the first Get, and without this check the caller would compute it a second time.
    if (auto hit = Get(key)) return std::move(*hit);
    auto it = loading_keys_.find(key);
    if (it != loading_keys_.end()) {
      // The future is copied because the loading thread erases the map's one before it signals,
      // and the lock goes first because that erase needs loading_mu_.
      auto wait_for = it->second;
      lock.unlock();
      wait_for.wait();
      if (auto hit = Get(key)) return std::move(*hit);
      return std::any{};
    }
    loading_keys_.emplace(std::string(key), done.get_future().share());
  }
  // Whatever way the load ends, the key's signal goes and the waiters are released.
  struct Release {
    StatsCache* cache;
    std::string_view key;
    std::promise<void>& done;
    ~Release() {
      {
        std::lock_guard lock(cache->loading_mu_);
        auto it = cache->loading_keys_.find(key);
        if (it != cache->loading_keys_.end()) cache->loading_keys_.erase(it);
      }
      done.set_value();
    }
  } release{this, key, done};

  log_.Debug("[STATS-CACHE] Loading data", {{"key", key}});
  core::Result<std::any> loaded = core::Fail("loader failed");
  try {
    loaded = loader();
  } catch (const std::exception& e) {
    loaded = core::Failf("loader failed: {}", e.what());
  } catch (...) {
    loaded = core::Fail("loader failed");
  }
  if (!loaded) {
    log_.Error("[STATS-CACHE] Failed to load data", {{"key", key}, {"error", loaded.error()}});
    return loaded;
  }
  // Stored before release is destroyed at return, so that a woken waiter finds the entry.
  Set(key, *loaded, ttl);
  return loaded;
}

void StatsCache::Clear() {
  {
    std::unique_lock lock(mu_);
    cache_.clear();
  }
  log_.Info("[STATS-CACHE] Cache cleared");
}

nlohmann::json StatsCache::GetStats() const {
  std::shared_lock lock(mu_);
  const auto now = Now();
  int64_t valid = 0;
  for (const auto& [key, entry] : cache_) {
    if (entry.ExpiresAt > now) ++valid;
  }
  return nlohmann::json{{"total_entries", static_cast<int64_t>(cache_.size())},
                        {"valid_entries", valid},
                        {"max_size", static_cast<int64_t>(kMaxCacheSize)},
                        {"default_ttl", core::FormatDuration(default_ttl_)}};
}

void StatsCache::SetDefaultTTL(Duration ttl) {
  std::unique_lock lock(mu_);
  default_ttl_ = ttl;
}

void StatsCache::CleanupExpired() {
  size_t removed = 0;
  size_t remaining = 0;
  {
    std::unique_lock lock(mu_);
    const auto now = Now();
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.ExpiresAt < now) {
        it = cache_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    remaining = cache_.size();
  }
  if (removed > 0) {
    log_.Debug("[STATS-CACHE] Cleaned up expired entries", {{"count", removed}, {"cache_size", remaining}});
  }
}

}  // namespace qelvar::services

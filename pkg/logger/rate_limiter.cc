// RateLimiter: sliding windows per logger and per module and level.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/internal.h"
#include "pkg/logger/logger.h"
#include "platform/core/timer.h"

namespace qelvar::logger {
namespace {

using Counter = RateLimiter::Counter;

// A negative burst reserves nothing; cast straight to size_t it would become a huge size and
// reserve would throw.
Counter NewCounter(int burst) {
  Counter c;
  c.timestamps.reserve(static_cast<size_t>(std::max(burst, 0)));
  return c;
}

// Drops times strictly before now - interval from the front.
void Trim(Counter& c, core::TimePoint now, std::chrono::nanoseconds interval) {
  detail::TrimFront(c.timestamps, c.head, now - interval);
}

// count is a running total that Trim does not lower, while Size() follows the window. The notices
// in Allow depend on count.
void Pass(Counter& c, core::TimePoint now) {
  c.timestamps.push_back(now);
  ++c.count;
}

// Integer division rounds down: a burst of 25 gives INFO 12, WARN 18 and DEBUG 6. A burst of 3
// gives DEBUG 0, so a module's DEBUG entries are then all refused.
int LevelLimit(std::string_view level, int burst) {
  if (level == "INFO") return burst / 2;
  if (level == "WARN") return burst * 3 / 4;
  if (level == "DEBUG" || level == "TRACE") return burst / 4;
  return burst;
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int burst, TaskOptions options)
    : options_(std::move(options)), interval_(interval), burst_(burst), global_counter_(NewCounter(burst)) {
  last_cleanup_ = Now();
}

RateLimiter::~RateLimiter() {
  // An id of 0 means that no task was started, as in the packaged case.
  if (task_id_ != 0) detail::TimerOf(options_).Cancel(task_id_);
}

core::TimePoint RateLimiter::Now() const { return detail::NowOf(options_.now); }

void RateLimiter::Notice(std::string_view text) const { detail::WriteNotice(options_.notice_fd, Now(), text); }

std::shared_ptr<RateLimiter> NewRateLimiter(std::chrono::nanoseconds interval, int burst, TaskOptions options) {
  // Read before options is moved into the limiter on the next line.
  bool packaged = detail::Packaged(options.packaged);
  std::shared_ptr<RateLimiter> rl(new RateLimiter(interval, burst, std::move(options)));
  if (packaged) return rl;
  rl->Notice(fmt::format("[RATE_LIMITER] 初始化限流器: interval={}, burst={}", core::FormatDuration(interval), burst));
  // Must wait until a shared_ptr owns the limiter: StartTask calls weak_from_this, which gives an
  // empty pointer inside the constructor.
  rl->StartTask();
  rl->Notice("[RATE_LIMITER] 限流器初始化完成");
  return rl;
}

void RateLimiter::StartTask() {
  // The task holds a weak pointer, so it neither keeps the limiter alive nor touches one that is
  // gone.
  std::weak_ptr<RateLimiter> weak = weak_from_this();
  task_id_ = detail::StartPeriodic(
      options_, interval_, fmt::format("[RATE_LIMITER] 啟動清理協程: interval={}", core::FormatDuration(interval_)),
      "[RATE_LIMITER] 清理協程發生 panic: ", "[RATE_LIMITER] 清理過程發生 panic 並已恢復: ", [weak] {
        if (auto self = weak.lock()) self->Cleanup();
      });
}

bool RateLimiter::Allow(std::string_view module, std::string_view level) {
  if (IsNeverDropped(level)) return true;
  // Refuses without taking the lock while the global window is known to be full. The comparison
  // includes equality because Trim keeps a time that is exactly one interval old: with an interval
  // of 1s and the oldest pass at 0s, an entry at 1s is still refused.
  if (Now().time_since_epoch().count() <= full_until_.load(std::memory_order_acquire)) return false;
  std::unique_lock lock(mu_);
  // Read again under the lock so that times are appended in lock order; Trim works from the front
  // and expects the oldest there.
  core::TimePoint now = Now();

  Trim(global_counter_, now, interval_);
  if (static_cast<int64_t>(global_counter_.Size()) >= burst_) {
    // While count stands at a multiple of 100, each refusal writes the notice and sets no
    // shortcut, so later calls reach this branch again. With a burst of 25, count is 25 at the
    // first refusal and the other branch runs.
    if (global_counter_.count % 100 == 0) {
      Notice(fmt::format("[RATE_LIMITER] 全局限流觸發: module={}, level={}, global_count={}", module, level,
                         global_counter_.count));
    } else if (global_counter_.Size() > 0) {
      // Full until its oldest time leaves the window; the count, and with it
      // the notice's turn, moves only on a pass.
      SetFullUntil((global_counter_.timestamps[global_counter_.head] + interval_).time_since_epoch().count());
    }
    return false;
  }
  // The global place is taken before the module check, so an entry refused further down has still
  // used one.
  Pass(global_counter_, now);
  if (module.empty()) return true;

  auto mit = module_counters_.find(module);
  if (mit == module_counters_.end()) {
    // The creation time is stored as last_reset. Allow does not move it, so Cleanup judges a
    // module by age, not by idleness.
    mit = module_counters_.emplace(std::string(module), ModuleCounter{{}, now}).first;
  }
  auto& counts = mit->second.counts;
  auto cit = counts.find(level);
  if (cit == counts.end()) cit = counts.emplace(std::string(level), NewCounter(burst_)).first;
  Counter& c = cit->second;
  Trim(c, now, interval_);
  if (static_cast<int64_t>(c.Size()) >= LevelLimit(level, burst_)) {
    if (c.count % 50 == 0) {
      Notice(fmt::format("[RATE_LIMITER] 模塊限流觸發: module={}, level={}, count={}", module, level, c.count));
    }
    return false;
  }
  Pass(c, now);
  return true;
}

void RateLimiter::Cleanup() {
  std::unique_lock lock(mu_);
  core::TimePoint now = Now();
  size_t modules_before = module_counters_.size();
  size_t global_before = global_counter_.Size();
  Trim(global_counter_, now, interval_);
  size_t removed = 0;
  for (auto it = module_counters_.begin(); it != module_counters_.end();) {
    // With an interval of 1s, counters created at 0s go at the first cleanup after 10s, and the
    // module's next entry starts new ones.
    if (now - it->second.last_reset > 10 * interval_) {
      it = module_counters_.erase(it);
      ++removed;
      continue;
    }
    auto& counts = it->second.counts;
    for (auto cit = counts.begin(); cit != counts.end();) {
      Trim(cit->second, now, interval_);
      // erase returns the following iterator; advancing the erased one would be invalid.
      cit = cit->second.Size() == 0 ? counts.erase(cit) : std::next(cit);
    }
    ++it;
  }
  last_cleanup_ = now;
  if (removed > 10 || global_before > 2 * static_cast<size_t>(std::max(burst_, 0))) {
    Notice(fmt::format("[RATE_LIMITER] 清理統計: modules {}->{} (清理{}), global_timestamps {}->{}", modules_before,
                       module_counters_.size(), removed, global_before, global_counter_.Size()));
  }
}

// Nothing is trimmed here, so the sizes can include times that have left the window since the last
// Allow or Cleanup.
nlohmann::json RateLimiter::GetStatistics() const {
  std::shared_lock lock(mu_);
  nlohmann::json modules = nlohmann::json::object();
  for (const auto& [name, mc] : module_counters_) {
    nlohmann::json levels = nlohmann::json::object();
    for (const auto& [level, c] : mc.counts) levels[level] = c.Size();
    modules[name] = std::move(levels);
  }
  return {
      {"global_count", global_counter_.count},
      {"global_current", global_counter_.Size()},
      {"module_count", module_counters_.size()},
      {"interval", core::FormatDuration(interval_)},
      {"burst", burst_},
      {"last_cleanup", core::FormatTime(last_cleanup_, core::kRFC3339)},
      {"modules", std::move(modules)},
  };
}

void RateLimiter::Reset() {
  std::unique_lock lock(mu_);
  // Without this, Allow would go on refusing from the old full window and never look at the
  // emptied counter.
  SetFullUntil(std::numeric_limits<int64_t>::min());
  global_counter_ = NewCounter(burst_);
  module_counters_.clear();
  last_cleanup_ = Now();
}

void RateLimiter::UpdateConfig(std::chrono::nanoseconds interval, int burst) {
  {
    // The shared lock has its own scope because the same thread takes the unique lock below, and a
    // shared lock cannot be upgraded.
    std::shared_lock lock(mu_);
    Notice(fmt::format("[RATE_LIMITER] 更新配置: old_interval={}, new_interval={}, old_burst={}, new_burst={}",
                       core::FormatDuration(interval_), core::FormatDuration(interval), burst_, burst));
  }
  size_t modules = 0;
  size_t globals = 0;
  {
    std::unique_lock lock(mu_);
    // Both sizes are taken before the counters are emptied, for the closing notice.
    modules = module_counters_.size();
    globals = global_counter_.Size();
    interval_ = interval;
    burst_ = burst;
    SetFullUntil(std::numeric_limits<int64_t>::min());
    global_counter_ = NewCounter(burst);
    module_counters_.clear();
  }
  Notice(fmt::format("[RATE_LIMITER] 配置更新完成: 清理了{}個模塊, {}個全局時間戳", modules, globals));
}

}  // namespace qelvar::logger

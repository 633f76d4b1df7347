// LogSampler (one in N per key) and AdaptiveSampler (rates that follow a target).
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/internal.h"
#include "pkg/logger/logger.h"
#include "platform/core/timer.h"

namespace qelvar::logger {

// The draw comes from the last two digits of the time count, not from a random source, so the same
// time gives the same answer. A rate of 0.25 passes draws 0 to 24. The product is cut to a whole
// number, so 0.005 passes nothing.
bool ShouldSample(double rate, core::TimePoint now) {
  if (rate >= 1) return true;
  if (rate <= 0) return false;
  int64_t draw = now.time_since_epoch().count() % 100;
  // The remainder is negative for times before the epoch; -1 becomes 99.
  if (draw < 0) draw += 100;
  return draw < static_cast<int64_t>(rate * 100);
}

bool ShouldSample(double rate) { return ShouldSample(rate, core::Now()); }

// ---------------------------------------------------------------------------

LogSampler::LogSampler(TaskOptions options) : options_(std::move(options)) {
  if (!detail::Packaged(options_.packaged)) {
    detail::WriteNotice(options_.notice_fd, detail::NowOf(options_.now), "[LOG_SAMPLER] 初始化日誌採樣器");
  }
}

std::shared_ptr<LogSampler> NewLogSampler(TaskOptions options) {
  return std::make_shared<LogSampler>(std::move(options));
}

void LogSampler::SetSampleRate(std::string_view key, double rate) {
  // Out-of-range rates are pulled in: 1.5 is stored as 1 and -1 as 0.
  rate = std::clamp(rate, 0.0, 1.0);
  std::unique_lock lock(mu_);
  auto it = sample_rates_.find(key);
  std::optional<double> old;
  if (it == sample_rates_.end()) {
    sample_rates_.emplace(std::string(key), rate);
  } else {
    old = it->second;
    it->second = rate;
  }
  // mu_ is still held from here on, so notices appear in the order in which the rates were set.
  if (detail::Packaged(options_.packaged)) return;
  std::string text =
      old ? fmt::format("[LOG_SAMPLER] 更新採樣率: module={}, old_rate={:.2f}, new_rate={:.2f}", key, *old, rate)
          : fmt::format("[LOG_SAMPLER] 設置採樣率: module={}, rate={:.2f}", key, rate);
  detail::WriteNotice(options_.notice_fd, detail::NowOf(options_.now), text);
}

bool LogSampler::ShouldLog(std::string_view key, std::string_view level) {
  if (IsNeverDropped(level)) return true;
  std::unique_lock lock(mu_);
  double rate = 1.0;
  // A rate set for the key replaces the level defaults, whatever the level. Without one, INFO
  // passes one in two, DEBUG and TRACE one in ten, and other levels pass in full.
  if (auto it = sample_rates_.find(key); it != sample_rates_.end()) {
    rate = it->second;
  } else if (level == "INFO") {
    rate = 0.5;
  } else if (level == "DEBUG" || level == "TRACE") {
    rate = 0.1;
  }
  auto cit = counters_.find(key);
  if (cit == counters_.end()) cit = counters_.emplace(std::string(key), 0).first;
  // Counted before the rate is applied, so the total includes dropped entries. All levels of a key
  // that get this far share the one counter.
  int64_t count = ++cit->second;
  if (rate >= 1) return true;
  if (rate <= 0) return false;
  // The rate lies strictly between 0 and 1 here, so n is at least 1 and the remainder below is
  // defined. A rate of 0.3 gives 3, passing the 3rd, 6th and 9th entry; above 0.5, n is 1 and each
  // entry passes.
  int64_t n = static_cast<int64_t>(1 / rate);
  return count % n == 0;
}

nlohmann::json LogSampler::GetStatistics() const {
  std::shared_lock lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, count] : counters_) {
    auto it = sample_rates_.find(key);
    // The level defaults of ShouldLog are not applied here, so a key without a set rate is listed
    // with 0. sampled_logs is worked out from the rate and not tallied: 7 calls at 0.5 show 3.
    double rate = it == sample_rates_.end() ? 0.0 : it->second;
    out[key] = {{"total_calls", count},
                {"sample_rate", rate},
                {"sampled_logs", static_cast<int64_t>(static_cast<double>(count) * rate)}};
  }
  return out;
}

// ---------------------------------------------------------------------------

AdaptiveSampler::AdaptiveSampler(int target_rate, std::chrono::nanoseconds window, TaskOptions options)
    : options_(std::move(options)), target_rate_(target_rate), window_(window) {
  last_adjustment_ = Now();
}

AdaptiveSampler::~AdaptiveSampler() {
  // No task is registered while the id is 0.
  if (task_id_ != 0) detail::TimerOf(options_).Cancel(task_id_);
}

core::TimePoint AdaptiveSampler::Now() const { return detail::NowOf(options_.now); }

std::shared_ptr<AdaptiveSampler> NewAdaptiveSampler(int target_rate, std::chrono::nanoseconds window,
                                                    TaskOptions options) {
  // This flag and the descriptor are copied first because options is moved into the sampler below.
  bool packaged = detail::Packaged(options.packaged);
  int fd = options.notice_fd;
  std::shared_ptr<AdaptiveSampler> s(new AdaptiveSampler(target_rate, window, std::move(options)));
  if (packaged) return s;
  detail::WriteNotice(fd, s->Now(),
                      fmt::format("[ADAPTIVE_SAMPLER] 初始化自適應採樣器: target_rate={}/s, window={}", target_rate,
                                  core::FormatDuration(window)));
  // Not possible in the constructor, since weak_from_this needs a shared_ptr that already owns the
  // sampler.
  s->StartTask();
  detail::WriteNotice(fd, s->Now(), "[ADAPTIVE_SAMPLER] 自適應採樣器初始化完成");
  return s;
}

void AdaptiveSampler::StartTask() {
  // Adjusting twice per window lets the rates react before a whole window has passed.
  std::chrono::nanoseconds every = window_ / 2;
  std::weak_ptr<AdaptiveSampler> weak = weak_from_this();
  task_id_ = detail::StartPeriodic(
      options_, every,
      fmt::format("[ADAPTIVE_SAMPLER] 啟動自適應調整協程: adjustment_interval={}", core::FormatDuration(every)),
      "[ADAPTIVE_SAMPLER] 調整協程發生 panic: ", "[ADAPTIVE_SAMPLER] 調整過程發生 panic 並已恢復: ", [weak] {
        if (auto self = weak.lock()) self->AdjustSampleRates();
      });
}

bool AdaptiveSampler::ShouldLog(std::string_view module, std::string_view level) {
  if (IsNeverDropped(level)) return true;
  std::unique_lock lock(mu_);
  core::TimePoint now = Now();
  auto it = module_stats_.find(module);
  if (it == module_stats_.end()) it = module_stats_.emplace(std::string(module), ModuleStats{}).first;
  ModuleStats& st = it->second;
  // Recorded before the sampling decision, so the observed rate counts the entries offered, not
  // those written. Levels that are never dropped return earlier and are not counted.
  st.recent_logs.push_back(now);
  detail::TrimFront(st.recent_logs, st.head, now - window_);
  return ShouldSample(st.current_rate, now);
}

void AdaptiveSampler::AdjustSampleRates() {
  std::unique_lock lock(mu_);
  core::TimePoint now = Now();
  size_t total = 0;
  // Times before head have already left the window but are still stored, so they are subtracted.
  for (const auto& [name, st] : module_stats_) total += st.recent_logs.size() - st.head;
  double seconds = std::chrono::duration<double>(window_).count();
  // An empty window counts as no load instead of dividing by zero.
  double observed = seconds > 0 ? static_cast<double>(total) / seconds : 0;
  if (observed > target_rate_) {
    // With a target of 100 and 200 observed, the factor is 0.5 and each rate is halved. As dropped
    // entries count as load too, the rates are halved again on each run while the load stays
    // there.
    double factor = target_rate_ / observed;
    int changed = 0;
    for (auto& [name, st] : module_stats_) {
      // The floor keeps a module from falling silent: ShouldSample turns 0.01 into one draw in
      // 100, and anything lower into none.
      double rate = std::max(st.current_rate * factor, 0.01);
      if (rate != st.current_rate) ++changed;
      st.current_rate = rate;
    }
    detail::WriteNotice(options_.notice_fd, now,
                        fmt::format("[ADAPTIVE_SAMPLER] 降低採樣率: current_rate={:.1f}/s, target={}/s, "
                                    "adjustment={:.3f}, modules_adjusted={}",
                                    observed, target_rate_, factor, changed));
  } else if (observed < 0.5 * target_rate_) {
    int changed = 0;
    for (auto& [name, st] : module_stats_) {
      // Recovery is gradual, 0.5 becoming 0.6 and then 0.72, and ends at 1.
      double rate = std::min(st.current_rate * 1.2, 1.0);
      if (rate != st.current_rate) ++changed;
      st.current_rate = rate;
    }
    // Once all rates are back at 1, quiet periods would otherwise write this notice on each run.
    if (changed > 0) {
      detail::WriteNotice(options_.notice_fd, now,
                          fmt::format("[ADAPTIVE_SAMPLER] 提高採樣率: current_rate={:.1f}/s, target={}/s, "
                                      "modules_adjusted={}",
                                      observed, target_rate_, changed));
    }
  }
  // Marks the last run, even one that left the rates alone.
  last_adjustment_ = now;
}

double AdaptiveSampler::CurrentRate(std::string_view module) const {
  std::shared_lock lock(mu_);
  auto it = module_stats_.find(module);
  // A module that has not logged yet is reported as unsampled.
  return it == module_stats_.end() ? 1.0 : it->second.current_rate;
}

nlohmann::json AdaptiveSampler::GetAdaptiveStats() const {
  std::shared_lock lock(mu_);
  nlohmann::json modules = nlohmann::json::object();
  for (const auto& [name, st] : module_stats_) {
    modules[name] = {{"recent_logs", st.recent_logs.size() - st.head},
                     {"sample_rate", fmt::format("{:.2f}%", st.current_rate * 100)}};
  }
  return {{"target_rate", target_rate_},
          {"window", core::FormatDuration(window_)},
          {"last_adjustment", core::FormatTime(last_adjustment_, core::kRFC3339)},
          {"modules", std::move(modules)}};
}

}  // namespace qelvar::logger

/*
 * Holds the system settings as strings in memory and serves them through typed getters that fall
 * back to the caller's default. Initialize fills the map from the repository and starts the
 * periodic Reload, which merges in rows that differ; Load and UpdateConfigs write to the map
 * alone. Writers take mu_ exclusively and readers share it. Reload and UpdateConfigs gather their
 * changes under the lock and hand them to the watchers through a worker pool once it is released.
 */
#include "internal/services/settings/config_manager.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/models/base_model.h"
#include "internal/repository/settings_repository.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/timer.h"
#include "platform/core/worker_pool.h"

namespace qelvar::services {
namespace {

logger::Logger ManagerLogger(const logger::LoggerOptions& options) {
  const std::string_view level = logger::IsPackaged() ? "INFO" : "DEBUG";
  return logger::NewModuleLogger({.module = "config_manager",
                                  .global_level = level,
                                  .own_level = level,
                                  .rate_interval = std::chrono::seconds(1),
                                  .rate_burst = 20,
                                  .sensitive = {"password", "secret", "key", "token"}},
                                 options);
}

// The parse errors read as the standard conversions' ("strconv.ParseInt:
// parsing "x": invalid syntax"); a sensitive value stays out of the text.
std::string SyntaxError(std::string_view func, std::string_view key, std::string_view value, bool range = false) {
  const char* what = range ? "value out of range" : "invalid syntax";
  if (IsSensitiveKey(key)) return fmt::format("strconv.{}: {}", func, what);
  return fmt::format("strconv.{}: parsing \"{}\": {}", func, value, what);
}

// Runs `parse` (a from_chars call) over the whole text, which may also start
// with "+": from_chars takes "-" but not "+". Not std::errc() on failure.
template <typename Parse>
std::errc ParseNumber(std::string_view text, Parse parse) {
  std::string_view body = text.substr(!text.empty() && text.front() == '+' ? 1 : 0);
  // A shorter body means a "+" was removed; a second sign is then refused, or "+-5" would be read
  // as -5. A lone "+" leaves nothing and fails as well.
  if (body.empty() || (body.size() < text.size() && (body.front() == '+' || body.front() == '-'))) {
    return std::errc::invalid_argument;
  }
  auto [end, err] = parse(body.data(), body.data() + body.size());
  if (err != std::errc()) return err;
  // from_chars stops quietly at the first character it cannot use, so "12ab" gives 12 without an
  // error. Only a parse that reached the end counts.
  return end == body.data() + body.size() ? std::errc() : std::errc::invalid_argument;
}

}  // namespace

bool IsSensitiveKey(std::string_view key) {
  // Fragments match anywhere in the key, so "author_name" is sensitive through "auth". In
  // ConfigManager a match changes what is logged, not what is stored or returned.
  static constexpr std::array<std::string_view, 13> kFragments = {
      "password", "secret",       "key",           "token", "auth", "private",    "credential",
      "api_key",  "access_token", "refresh_token", "jwt",   "cert", "certificate"};
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::any_of(kFragments.begin(), kFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

std::string LoggedSettingValue(std::string_view key, std::string_view value) {
  // An empty value is passed through even for a sensitive key, so a log tells an unset secret from
  // a hidden one.
  if (value.empty() || !IsSensitiveKey(key)) return std::string(value);
  return "[REDACTED]";
}

// Without a repository ReadStore fails, and with it Initialize and Reload; values then come
// through Load and UpdateConfigs.
ConfigManager::ConfigManager(ConfigManagerOptions options) : ConfigManager(nullptr, std::move(options)) {}

// Members are built in their declared order, which must keep logger_ before options_, as it reads
// options.log before the move, and pool_ after options_, whose sizes it uses.
ConfigManager::ConfigManager(std::shared_ptr<repository::SettingsRepository> repo, ConfigManagerOptions options)
    : logger_(ManagerLogger(options.log)),
      settings_repo_(std::move(repo)),
      options_(std::move(options)),
      pool_(std::make_unique<core::WorkerPool>(options_.notify_threads, options_.notify_queue, "config-watchers")) {
  logger_.Info("配置管理器實例已創建");
}

// Pending notifications run (or are dropped) before the cache goes away.
ConfigManager::~ConfigManager() { pool_->Shutdown(); }

// The manager must be owned by a shared_ptr: StartReloadTimer takes a weak pointer from it, and
// without an owner that would be empty and the tick would do nothing.
std::shared_ptr<ConfigManager> NewConfigManager(ConfigManagerOptions options) {
  return std::make_shared<ConfigManager>(std::move(options));
}

std::shared_ptr<ConfigManager> NewConfigManager(std::shared_ptr<repository::SettingsRepository> repo,
                                                ConfigManagerOptions options) {
  return std::make_shared<ConfigManager>(std::move(repo), std::move(options));
}

void ConfigManager::LogLoaded(std::string_view key, std::string_view value) const {
  if (IsSensitiveKey(key)) {
    logger_.Debug("已載入敏感配置項", {{"key", key}, {"value_length", static_cast<int64_t>(value.size())}});
  } else {
    logger_.Debug("已載入配置項", {{"key", key}, {"value", value}});
  }
}

// Submits one job for each pair of change and watcher: 3 changes and 2 watchers make 6 jobs. Call
// it without mu_. Submit can wait for room in the queue, and a watcher that reads a setting in its
// callback needs mu_ to finish, so holding the lock here could block both for good.
void ConfigManager::Deliver(const std::vector<std::weak_ptr<ConfigWatcher>>& watchers,
                            const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    for (const auto& weak : watchers) {
      // A full queue makes the notifier wait; a closed pool (the manager going
      // away) drops the notice.
      (void)pool_->Submit([weak, change] {
        if (auto w = weak.lock()) w->OnConfigChanged(change.key, change.old_value, change.new_value);
      });
    }
  }
}

core::Result<std::vector<models::SystemSettings>> ConfigManager::ReadStore() const {
  if (!settings_repo_) return core::Fail("settings repository is not set");
  return settings_repo_->GetSystemSettings();
}

core::Status ConfigManager::Initialize() {
  logger_.Info("開始初始化配置管理器");
  const auto start = std::chrono::steady_clock::now();
  // The store is read before mu_ is taken, so getters are not held up by the query, and a failure
  // leaves the cache and the timer as they were.
  auto rows = ReadStore();
  if (!rows) {
    logger_.Error("加載系統設置失敗", {{"error", rows.error()}});
    return core::Failf("failed to load system settings: {}", rows.error().What());
  }
  bool start_timer = false;
  {
    std::unique_lock lock(mu_);
    int64_t sensitive = 0;
    for (const auto& row : *rows) {
      configs_[row.Key] = row.Value;
      LogLoaded(row.Key, row.Value);
      if (IsSensitiveKey(row.Key)) ++sensitive;
    }
    // Raised after the map is filled and with release order, so code that sees the new number
    // through an acquire load also sees the writes before it.
    generation_.fetch_add(1, std::memory_order_release);
    const int64_t ms = models::MillisSince(start);
    logger_.Info("配置管理器初始化完成", {{"loaded_configs", static_cast<int64_t>(rows->size())},
                                          {"sensitive_configs", sensitive},
                                          {"duration_ms", ms}});
    if (ms > 1000) {
      logger_.Warn("配置初始化耗時過長",
                   {{"duration_ms", ms}, {"threshold_ms", 1000}, {"config_count", static_cast<int64_t>(rows->size())}});
    }
    // The flag is tested and set under the lock, so repeated or concurrent calls start one timer.
    // A failed first call returns earlier and leaves the start to a later one.
    start_timer = !reload_started_;
    reload_started_ = true;
  }
  if (start_timer) StartReloadTimer();
  return core::Ok();
}

void ConfigManager::StartReloadTimer() {
  // The timer holds a weak pointer, so it does not keep the manager alive, and a tick after the
  // manager's end does nothing.
  std::weak_ptr<ConfigManager> weak = weak_from_this();
  auto tick = [weak] {
    auto self = weak.lock();
    if (!self) return;
    if (auto st = self->Reload(); !st) self->logger_.Error("定期重載配置失敗", {{"error", st.error()}});
  };
  if (options_.schedule) {
    options_.schedule(kConfigReloadInterval, std::move(tick));
  } else {
    core::TimerThread::Shared().Every(kConfigReloadInterval, std::move(tick));
  }
  // The text is fixed and must change together with kConfigReloadInterval.
  logger_.Info("配置自動重載計時器已啟動", {{"interval", "5m"}});
}

// Compares the store's rows with the cache. With a=1, b=2 cached and rows a=1, b=3, c=4, a is
// skipped, b is reported with old value "2" and c with an empty one. Keys without a row are not
// visited and keep their cached value.
core::Status ConfigManager::Reload() {
  logger_.Info("開始重新載入系統配置");
  const auto start = std::chrono::steady_clock::now();
  auto rows = ReadStore();
  if (!rows) {
    logger_.Error("重新載入系統設置失敗", {{"error", rows.error()}});
    return core::Failf("failed to reload system settings: {}", rows.error().What());
  }
  std::vector<Change> changes;
  std::vector<std::weak_ptr<ConfigWatcher>> watchers;
  {
    std::unique_lock lock(mu_);
    int64_t changed = 0;
    int64_t added = 0;
    for (const auto& row : *rows) {
      auto it = configs_.find(row.Key);
      const bool known = it != configs_.end();
      if (known && it->second == row.Value) continue;
      // Copied before the assignment below, which overwrites the string that `it` refers to.
      std::string old_value = known ? it->second : std::string();
      configs_[row.Key] = row.Value;
      const bool sensitive = IsSensitiveKey(row.Key);
      if (known) {
        ++changed;
        if (sensitive) {
          logger_.Audit("敏感配置項已變更", {{"key", row.Key},
                                             {"operation", "config_changed"},
                                             {"old_value_length", static_cast<int64_t>(old_value.size())},
                                             {"new_value_length", static_cast<int64_t>(row.Value.size())}});
        } else {
          logger_.Audit(
              "配置項已變更",
              {{"key", row.Key}, {"old_value", old_value}, {"new_value", row.Value}, {"operation", "config_changed"}});
        }
      } else {
        ++added;
        if (sensitive) {
          logger_.Info("新增敏感配置項", {{"key", row.Key}, {"value_length", static_cast<int64_t>(row.Value.size())}});
        } else {
          logger_.Info("新增配置項", {{"key", row.Key}, {"value", row.Value}});
        }
      }
      // Comes after the logging, because old_value is moved away here.
      changes.push_back(Change{row.Key, std::move(old_value), row.Value});
    }
    // The time runs from before the store read, so it includes the query and the wait for mu_.
    const int64_t ms = models::MillisSince(start);
    const int64_t total = static_cast<int64_t>(rows->size());
    const int64_t watcher_count = static_cast<int64_t>(watchers_.size());
    if (changed + added > 0) {
      logger_.Info("系統配置重載完成", {{"total_configs", total},
                                        {"changed_configs", changed},
                                        {"new_configs", added},
                                        {"watcher_count", watcher_count},
                                        {"duration_ms", ms}});
    } else {
      logger_.Debug("系統配置重載完成（無變化）",
                    {{"total_configs", total}, {"watcher_count", watcher_count}, {"duration_ms", ms}});
    }
    if (ms > 2000)
      logger_.Warn("配置重載耗時過長", {{"duration_ms", ms}, {"threshold_ms", 2000}, {"config_count", total}});
    // Without changes both vectors stay empty, Deliver does nothing and the generation does not
    // move.
    if (!changes.empty()) {
      watchers = watchers_;
      generation_.fetch_add(1, std::memory_order_release);
    }
  }
  Deliver(watchers, changes);
  return core::Ok();
}

core::Status ConfigManager::UpdateConfig(std::string_view key, std::string_view value) {
  return UpdateConfigs({{std::string(key), std::string(value)}});
}

// Applies the whole batch under one lock and raises the generation once. The repository is not
// written, so the caller must store the values too; otherwise the next Reload puts differing
// stored values back.
core::Status ConfigManager::UpdateConfigs(const std::map<std::string, std::string>& values) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::weak_ptr<ConfigWatcher>> watchers;
  std::vector<Change> changes;
  changes.reserve(values.size());
  {
    std::unique_lock lock(mu_);
    watchers = watchers_;
    const int64_t watcher_count = static_cast<int64_t>(watchers_.size());
    for (const auto& [key, value] : values) {
      Change& change = changes.emplace_back(Change{key, "", value});
      auto it = configs_.find(key);
      if (it != configs_.end()) change.old_value = it->second;
      configs_[change.key] = change.new_value;
      if (IsSensitiveKey(key)) {
        logger_.Audit("敏感配置項通過API更新", {{"key", key},
                                                {"operation", "api_update"},
                                                {"old_value_length", static_cast<int64_t>(change.old_value.size())},
                                                {"new_value_length", static_cast<int64_t>(value.size())},
                                                {"watcher_count", watcher_count},
                                                {"duration_ms", models::MillisSince(start)}});
      } else {
        logger_.Audit("配置項通過API更新", {{"key", key},
                                            {"old_value", change.old_value},
                                            {"new_value", value},
                                            {"operation", "api_update"},
                                            {"watcher_count", watcher_count},
                                            {"duration_ms", models::MillisSince(start)}});
      }
    }
    // Rises even when no value differs, unlike in Reload.
    generation_.fetch_add(1, std::memory_order_release);
  }
  // Every watcher hears of every save, changed or not.
  Deliver(watchers, changes);
  return core::Ok();
}

// Returns a copy, because a writer may replace the stored string once the lock is gone. A key that
// is present but empty yields "" and not the fallback; NonEmpty is what treats missing and empty
// alike.
std::string ConfigManager::GetString(std::string_view key, std::string_view fallback) const {
  std::shared_lock lock(mu_);
  auto it = configs_.find(key);
  if (it != configs_.end()) return it->second;
  return std::string(fallback);
}

std::optional<std::string> ConfigManager::NonEmpty(std::string_view key, const logger::Value& fallback) const {
  std::string value = GetString(key, "");
  if (value.empty()) {
    if (logger_.IsLevelEnabled(logger::Level::kDebug)) {
      logger_.Debug("配置項為空，使用默認值", {{"key", key}, {"default_value", fallback}});
    }
    return std::nullopt;
  }
  return value;
}

void ConfigManager::ParseFailed(std::string_view message, std::string_view key, std::string_view value,
                                std::string_view error, const logger::Value& fallback) const {
  if (IsSensitiveKey(key)) {
    logger_.Error(message, {{"key", key},
                            {"value_length", static_cast<int64_t>(value.size())},
                            {"error", error},
                            {"default_value", fallback}});
    return;
  }
  logger_.Error(message, {{"key", key}, {"value", value}, {"error", error}, {"default_value", fallback}});
}

int64_t ConfigManager::GetInt(std::string_view key, int64_t fallback) const {
  auto value = NonEmpty(key, fallback);
  if (!value) return fallback;
  int64_t n = 0;
  // "+42" gives 42, "12.5" is a syntax error, and "9223372036854775808", one above the largest
  // int64_t, is out of range; both errors return the fallback.
  std::errc ec = ParseNumber(*value, [&n](const char* b, const char* e) { return std::from_chars(b, e, n, 10); });
  if (ec != std::errc()) {
    ParseFailed("解析整數配置失敗", key, *value,
                SyntaxError("ParseInt", key, *value, ec == std::errc::result_out_of_range), fallback);
    return fallback;
  }
  return n;
}

bool ConfigManager::GetBool(std::string_view key, bool fallback) const {
  auto value = NonEmpty(key, fallback);
  if (!value) return fallback;
  // The spelling must match exactly, so "yes" or "tRUE" is logged as an error and gives the
  // fallback.
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), *value) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), *value) != kFalse.end()) return false;
  ParseFailed("解析布爾配置失敗", key, *value, SyntaxError("ParseBool", key, *value), fallback);
  return fallback;
}

double ConfigManager::GetFloat(std::string_view key, double fallback) const {
  auto value = NonEmpty(key, fallback);
  if (!value) return fallback;
  double d = 0;
  // from_chars also reads "nan(chars)", which is no standard spelling.
  std::errc ec = value->find('(') != std::string::npos ? std::errc::invalid_argument
                                                       : ParseNumber(*value, [&d](const char* b, const char* e) {
                                                           return std::from_chars(b, e, d, std::chars_format::general);
                                                         });
  if (ec != std::errc()) {
    ParseFailed("解析浮點配置失敗", key, *value,
                SyntaxError("ParseFloat", key, *value, ec == std::errc::result_out_of_range), fallback);
    return fallback;
  }
  return d;
}

std::chrono::nanoseconds ConfigManager::GetDuration(std::string_view key, std::chrono::nanoseconds fallback) const {
  // The text is a whole number of seconds. Asking with fallback 0 makes missing, empty and
  // unreadable text look like a stored 0, and all of them lead to the caller's fallback.
  const int64_t n = GetInt(key, 0);
  if (n == 0) return fallback;
  // Seconds beyond what nanoseconds can hold are held at the limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // kMax is 9223372036. A larger number would overflow when the seconds are turned into
  // nanoseconds; a negative one down to -kMax is passed on as it is.
  return std::chrono::seconds(std::clamp(n, -kMax, kMax));
}

// The list holds weak pointers, so the caller must keep the watcher alive. Registering twice
// brings each notice twice, and earlier changes are not replayed.
void ConfigManager::RegisterWatcher(std::weak_ptr<ConfigWatcher> watcher) {
  std::unique_lock lock(mu_);
  watchers_.push_back(std::move(watcher));
}

// Fills the cache without the repository and without telling watchers. A key listed twice ends
// with its last value, and cached keys not listed stay.
void ConfigManager::Load(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::unique_lock lock(mu_);
  for (const auto& [key, value] : rows) {
    configs_[key] = value;
    LogLoaded(key, value);
  }
  generation_.fetch_add(1, std::memory_order_release);
}

nlohmann::json ConfigManager::GetConfigStats() const {
  // One shared lock covers the counts, so they belong to the same moment.
  std::shared_lock lock(mu_);
  const auto sensitive =
      std::count_if(configs_.begin(), configs_.end(), [](const auto& kv) { return IsSensitiveKey(kv.first); });
  return nlohmann::json{
      {"total_configs", configs_.size()}, {"sensitive_configs", sensitive}, {"watchers", watchers_.size()}};
}

}  // namespace qelvar::services

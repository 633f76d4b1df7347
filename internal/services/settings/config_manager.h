// ConfigManager is the in-memory cache of the system settings (key to text
// value) that hot and periodic paths read instead of the database, and the
// bus on which setting changes reach the registered ConfigWatchers. Typed
// getters parse the text on every read and fall back to the caller's value.
// Initialize loads the store and reloads it every 300 s on the shared timer;
// a reload tells the watchers of every new or changed key, UpdateConfigs (a
// save through the API) of every saved key. Each notification is one task on
// the manager's bounded worker pool, started after the cache lock is
// released, so a watcher that reads the cache never waits for its notifier.
// One instance per process, shared by reference; every method is safe from
// any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/settings.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::core {
class WorkerPool;
}
namespace qelvar::repository {
class SettingsRepository;
}

namespace qelvar::services {

// Told of a setting change: the key, the value cached before (empty when the
// key was not cached) and the new value. Called on a task of its own, in no
// promised order with other notifications; a watcher guards its own state.
class ConfigWatcher {
 public:
  virtual ~ConfigWatcher() = default;
  virtual void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) = 0;
};

// True when the lower-case key holds a fragment such as "password", "token"
// or "cert": such values are logged by length only.
bool IsSensitiveKey(std::string_view key);
// A setting's value as a log line may show it: "[REDACTED]" for a sensitive
// key (empty stays empty), the value itself otherwise. Every watcher that logs
// a value goes through it.
std::string LoggedSettingValue(std::string_view key, std::string_view value);

inline constexpr std::chrono::seconds kConfigReloadInterval{300};

struct ConfigManagerOptions {
  logger::LoggerOptions log;  // for the module logger "config_manager"; default the real process
  // Starts the periodic reload: calls `task` every `interval` until the process
  // ends. Default: the shared timer thread. Tests keep the task and run it by hand.
  std::function<void(std::chrono::nanoseconds interval, std::function<void()> task)> schedule;
  // Threads and queue of the notification pool; a full queue makes the
  // notifier wait (never with the cache lock held).
  size_t notify_threads = 2;
  size_t notify_queue = 1024;
};

class ConfigManager : public std::enable_shared_from_this<ConfigManager> {
 public:
  explicit ConfigManager(ConfigManagerOptions options = {});
  ConfigManager(std::shared_ptr<repository::SettingsRepository> repo, ConfigManagerOptions options = {});
  ~ConfigManager();
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // The cached text, even when it is empty; else the fallback.
  std::string GetString(std::string_view key, std::string_view fallback) const;
  // An optional sign and decimal digits within 64 bits; else the fallback.
  int64_t GetInt(std::string_view key, int64_t fallback) const;
  // "1" "t" "T" "TRUE" "true" "True", or "0" "f" "F" "FALSE" "false" "False"; else the fallback.
  bool GetBool(std::string_view key, bool fallback) const;
  // Decimal floating point (sign, fraction, exponent; inf and nan too); else the fallback.
  double GetFloat(std::string_view key, double fallback) const;
  // GetInt as whole seconds; 0 (or no value) gives the fallback.
  std::chrono::nanoseconds GetDuration(std::string_view key, std::chrono::nanoseconds fallback) const;

  // Moves on every change of the cached values (a load, a reload that found
  // changes, a save), before a watcher is told: a reader that keeps a value
  // it derived from the cache reads again when this moved.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Appends a watcher; there is no way to unregister. The cache holds it
  // weakly: a watcher that is gone is skipped.
  void RegisterWatcher(std::weak_ptr<ConfigWatcher> watcher);

  // Loads every live setting (no watcher is told) and starts the reload every
  // 300 s; "failed to load system settings: <cause>" leaves the cache empty
  // and starts no reload. Later calls load again but start no second reload.
  core::Status Initialize();
  // Re-reads the store: every new key (old value "") and every changed one is
  // stored and delivered; keys gone from the store stay cached.
  // "failed to reload system settings: <cause>" changes nothing.
  core::Status Reload();
  // A save through the API: stores the value and tells every watcher, also
  // when the value did not change. Writing the store is the caller's job.
  core::Status UpdateConfig(std::string_view key, std::string_view value);
  // A save of several keys at once: every value is stored before any watcher
  // is told, so a watcher reading another key of the same save sees its new
  // value (a backup enabled with its path goes to that path).
  core::Status UpdateConfigs(const std::map<std::string, std::string>& values);

  // Stores each (key, value) as the initial load does: no watcher is told.
  void Load(const std::vector<std::pair<std::string, std::string>>& rows);

  // {"total_configs", "sensitive_configs", "watchers"}
  nlohmann::json GetConfigStats() const;

 private:
  // The typed getters' shared start: the text, or nothing (after the
  // "empty" entry) when the key is absent or cached empty.
  std::optional<std::string> NonEmpty(std::string_view key, const logger::Value& fallback) const;
  void ParseFailed(std::string_view message, std::string_view key, std::string_view value, std::string_view error,
                   const logger::Value& fallback) const;

  struct Change {
    std::string key;
    std::string old_value;
    std::string new_value;
  };
  // One task per watcher and change; called without mu_ held.
  void Deliver(const std::vector<std::weak_ptr<ConfigWatcher>>& watchers, const std::vector<Change>& changes);
  void StartReloadTimer();
  core::Result<std::vector<models::SystemSettings>> ReadStore() const;
  void LogLoaded(std::string_view key, std::string_view value) const;

  logger::Logger logger_;  // module "config_manager"
  std::shared_ptr<repository::SettingsRepository> settings_repo_;
  ConfigManagerOptions options_;
  std::unique_ptr<core::WorkerPool> pool_;                   // the notifications
  mutable std::shared_mutex mu_;                             // guards configs_, watchers_ and reload_started_
  std::map<std::string, std::string, std::less<>> configs_;  // never shrinks
  std::atomic<uint64_t> generation_{0};                      // moved under mu_ after each change
  std::vector<std::weak_ptr<ConfigWatcher>> watchers_;       // registration order
  bool reload_started_ = false;
};

// An empty cache that loads nothing: every getter gives its fallback until
// UpdateConfig or Load fills keys in.
std::shared_ptr<ConfigManager> NewConfigManager(ConfigManagerOptions options = {});
// The cache over the settings store; logs "配置管理器實例已創建". Initialize loads it.
std::shared_ptr<ConfigManager> NewConfigManager(std::shared_ptr<repository::SettingsRepository> repo,
                                                ConfigManagerOptions options = {});

}  // namespace qelvar::services

// internal/services: the services, where the system's logic lives between the
// HTTP handlers above and the repositories below.
//
// ConfigManager is the in-memory cache of the system settings (key to text
// value) that hot and periodic paths read instead of the database, and the
// bus on which setting changes reach the registered ConfigWatchers. Typed
// getters parse the text on every read and fall back to the caller's value.
// One instance per process, shared by reference; every method is safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"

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

struct ConfigManagerOptions {
  logger::LoggerOptions log;  // for the module logger "config_manager"; default the real process
};

class ConfigManager {
 public:
  explicit ConfigManager(ConfigManagerOptions options = {});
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

  // Appends a watcher; there is no way to unregister. The cache holds it
  // weakly: a watcher that is gone is skipped.
  void RegisterWatcher(std::weak_ptr<ConfigWatcher> watcher);

  // Stores each (key, value) as the initial load does: no watcher is told.
  void Load(const std::vector<std::pair<std::string, std::string>>& rows);

  // {"total_configs", "sensitive_configs", "watchers"}
  nlohmann::json GetConfigStats() const;

 private:
  // The typed getters' shared start: the text, or nothing (after the
  // "empty" entry) when the key is absent or cached empty.
  std::optional<std::string> NonEmpty(std::string_view key, const logger::Value& fallback) const;
  void ParseFailed(std::string_view message, std::string_view key, std::string_view value,
                   std::string_view error, const logger::Value& fallback) const;

  logger::Logger logger_;  // module "config_manager"
  mutable std::shared_mutex mu_;  // guards configs_ and watchers_
  std::map<std::string, std::string, std::less<>> configs_;  // never shrinks
  std::vector<std::weak_ptr<ConfigWatcher>> watchers_;       // registration order
};

std::shared_ptr<ConfigManager> NewConfigManager(ConfigManagerOptions options = {});

}  // namespace qelvar::services

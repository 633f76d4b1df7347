/*
 * Keeps settings as text in a map and parses them at each typed read. A typed getter copies the
 * text out under a shared lock and parses the copy after releasing it; text that is empty or
 * doesn't parse gives the caller's fallback and a log entry instead of an error. Load and
 * RegisterWatcher take the same lock exclusively. Whether a key looks sensitive decides what these
 * entries show of its value: the length in place of the text.
 */
#include "internal/services/config_manager.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qelvar::services {
namespace {

// Uses one level for the global, console and module settings: INFO in a packaged build, DEBUG
// otherwise. The entries for empty and loaded settings are debug ones.
logger::Logger ManagerLogger(const logger::LoggerOptions& options) {
  const std::string level = logger::IsPackaged() ? "INFO" : "DEBUG";
  logger::LogConfig cfg;
  cfg.GlobalLevel = level;
  cfg.Format = "json";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = level}};
  cfg.ModuleLevels["config_manager"] = level;
  cfg.Performance.RateLimit = {.Enabled = true, .Interval = std::chrono::seconds(1), .Burst = 20};
  cfg.SensitiveFields = {"password", "secret", "key", "token"};
  return logger::NewLogger(std::move(cfg), options).WithModule("config_manager");
}

// The parse errors read as the standard conversions' ("strconv.ParseInt:
// parsing "x": invalid syntax"); a sensitive value stays out of the text.
std::string SyntaxError(std::string_view func, std::string_view key, std::string_view value, bool range = false) {
  const char* what = range ? "value out of range" : "invalid syntax";
  // The text ends up in the "error" field, so quoting the value here would undo what ParseFailed
  // leaves out.
  if (IsSensitiveKey(key)) return fmt::format("strconv.{}: {}", func, what);
  return fmt::format("strconv.{}: parsing \"{}\": {}", func, value, what);
}

// Runs `parse` (a from_chars call) over the whole text, which may also start
// with "+": from_chars takes "-" but not "+". Not std::errc() on failure.
template <typename Parse>
std::errc ParseNumber(std::string_view text, Parse parse) {
  // Drops one leading plus: "+5" is parsed as "5", while "-5" stays whole.
  std::string_view body = text.substr(!text.empty() && text.front() == '+' ? 1 : 0);
  // Rejects "" and a lone "+". After a stripped plus a second sign is refused too, otherwise "+-5"
  // would be read as -5.
  if (body.empty() || (body.size() < text.size() && (body.front() == '+' || body.front() == '-'))) {
    return std::errc::invalid_argument;
  }
  auto [end, err] = parse(body.data(), body.data() + body.size());
  if (err != std::errc()) return err;
  // from_chars stops at the first character it can't use and still reports success: "12x" gives 12
  // with end at the x, so leftover text has to be turned into an error here.
  return end == body.data() + body.size() ? std::errc() : std::errc::invalid_argument;
}

}  // namespace

// Matches fragments anywhere in the key, so "API_KEY" is sensitive and so is "monkey", which
// contains "key".
bool IsSensitiveKey(std::string_view key) {
  static constexpr std::array<std::string_view, 13> kFragments = {
      "password", "secret",        "key",           "token", "auth", "private",    "credential",
      "api_key",  "access_token",  "refresh_token", "jwt",   "cert", "certificate"};
  std::string lower(key);
  // Lowers ASCII letters only, so the result doesn't depend on the process locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return std::any_of(kFragments.begin(), kFragments.end(),
                     [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

ConfigManager::ConfigManager(ConfigManagerOptions options) : logger_(ManagerLogger(options.log)) {
  logger_.Info("配置管理器實例已創建");
}

std::shared_ptr<ConfigManager> NewConfigManager(ConfigManagerOptions options) {
  return std::make_shared<ConfigManager>(std::move(options));
}

// Returns a copy made under the lock, so a later Load can't change the text in the caller's hands.
std::string ConfigManager::GetString(std::string_view key, std::string_view fallback) const {
  std::shared_lock lock(mu_);
  auto it = configs_.find(key);
  if (it != configs_.end()) return it->second;
  return std::string(fallback);
}

std::optional<std::string> ConfigManager::NonEmpty(std::string_view key, const logger::Value& fallback) const {
  // With "" as the fallback, an absent key and one cached as empty look the same from here on.
  std::string value = GetString(key, "");
  if (value.empty()) {
    // Checked first so that the fields aren't built on every read of an unset key when debug is
    // off.
    if (logger_.IsLevelEnabled(logger::Level::kDebug)) {
      logger_.Debug("配置項為空，使用默認值", {{"key", key}, {"default_value", fallback}});
    }
    return std::nullopt;
  }
  return value;
}

// Callers pass an error text from SyntaxError, which has already left out a sensitive value.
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
  // Base 10 without prefixes: "0x10" stops at the x and fails. A failed parse may leave a number
  // in n, which is why the error is checked before n is used.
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
  // Compared exactly, so "yes", "tRUE" or " true" is a parse failure and gives the fallback.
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
  std::errc ec = value->find('(') != std::string::npos
                     ? std::errc::invalid_argument
                     : ParseNumber(*value, [&d](const char* b, const char* e) {
                         // The general format takes "1.5" and "2e3" but not hexadecimal: "0x1p3"
                         // stops at the x and is refused.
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
  // Asks with 0 in place of the fallback, so absent, empty, unparsable and "0" all end in the next
  // line, and log entries show 0 as the default. A negative number passes through: "-5" gives
  // minus five seconds.
  const int64_t n = GetInt(key, 0);
  if (n == 0) return fallback;
  // Seconds beyond what nanoseconds can hold are held at the limit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // The return converts to nanoseconds by multiplying by 1,000,000,000. The clamp to 9,223,372,036
  // seconds either way keeps that product within 64 bits.
  return std::chrono::seconds(std::clamp(n, -kMax, kMax));
}

void ConfigManager::RegisterWatcher(std::weak_ptr<ConfigWatcher> watcher) {
  std::unique_lock lock(mu_);
  watchers_.push_back(std::move(watcher));
}

void ConfigManager::Load(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Held for the whole batch, so a getter sees either none of the rows or all of them.
  std::unique_lock lock(mu_);
  for (const auto& [key, value] : rows) {
    // Overwrites, so the last of two rows with the same key wins; keys missing from the rows keep
    // their cached value.
    configs_[key] = value;
    if (IsSensitiveKey(key)) {
      logger_.Debug("已載入敏感配置項", {{"key", key}, {"value_length", static_cast<int64_t>(value.size())}});
    } else {
      logger_.Debug("已載入配置項", {{"key", key}, {"value", value}});
    }
  }
}

nlohmann::json ConfigManager::GetConfigStats() const {
  std::shared_lock lock(mu_);
  const auto sensitive =
      std::count_if(configs_.begin(), configs_.end(), [](const auto& kv) { return IsSensitiveKey(kv.first); });
  // The watcher count includes those already destroyed, since their weak pointers stay in the
  // list.
  return nlohmann::json{{"total_configs", configs_.size()},
                        {"sensitive_configs", sensitive},
                        {"watchers", watchers_.size()}};
}

}  // namespace qelvar::services

/*
 * Checks how a config manager stores text values, converts them on typed reads and reports
 * fallbacks in its log. The fixture gives each of its tests a new manager whose log goes to a
 * capture, so a test loads key and value pairs, reads them through the getters and then searches
 * the captured text. The last test needs no manager and checks which key names count as sensitive.
 */
#include "internal/services/config_manager.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/test_capture.h"

namespace qelvar::services {
namespace {

using std::chrono::seconds;

// The logging library masks every field named like "key", so entries show key=[REDACTED].
class ConfigManagerTest : public ::testing::Test {
 protected:
  ConfigManagerTest() {
    ConfigManagerOptions o;
    o.log.text_form = true;  // text lines, no rate limiter: every entry is seen
    o.log.packaged = true;
    o.log.stderr_fd = log_.Fd();
    cache_ = NewConfigManager(std::move(o));
  }
  std::string Log() const { return log_.Text(); }

  // Declared before cache_, so on destruction the manager's pointer is released while the capture
  // behind its file descriptor still exists.
  logger::testing::Capture log_;
  std::shared_ptr<ConfigManager> cache_;
};

TEST_F(ConfigManagerTest, EmptyCacheGivesEveryFallback) {
  EXPECT_EQ(cache_->GetString("api.rate_limit", "x"), "x");
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  EXPECT_TRUE(cache_->GetBool("notification.enabled", true));
  EXPECT_EQ(cache_->GetFloat("monitoring.alert_threshold_cpu", 80), 80);
  EXPECT_EQ(cache_->GetDuration("backup.interval", seconds(7)), seconds(7));
  EXPECT_NE(Log().find("配置項為空，使用默認值 | key=[REDACTED], default_value=3000"), std::string::npos) << Log();
  EXPECT_NE(Log().find("配置管理器實例已創建"), std::string::npos);
}

// An empty string is a stored value, not a missing one: GetString returns it instead of ./backups,
// while the integer, bool and float getters find nothing to parse and return 7, false and 1.5.
TEST_F(ConfigManagerTest, EmptyValueIsCachedButTypedGettersFallBack) {
  cache_->Load({{"backup.path", ""}});
  EXPECT_EQ(cache_->GetString("backup.path", "./backups"), "");
  EXPECT_EQ(cache_->GetInt("backup.path", 7), 7);
  EXPECT_FALSE(cache_->GetBool("backup.path", false));
  EXPECT_EQ(cache_->GetFloat("backup.path", 1.5), 1.5);
  EXPECT_EQ(Log().find("解析"), std::string::npos);  // empty is no parse error
}

// One row per text, with the result expected from each getter. Integers are strict decimal:
// 9223372036854775807 is the largest int64 and passes, while one more falls back in GetInt but
// still reads as a float. Surrounding spaces, hexadecimal and an overflowing 1e400 fall back in
// all three getters.
TEST_F(ConfigManagerTest, ParseRules) {
  struct Case {
    std::string value;
    std::optional<int64_t> as_int;  // nullopt: the fallback, with an error entry
    std::optional<bool> as_bool;
    std::optional<double> as_float;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1000", 1000, std::nullopt, 1000},
      {"+42", 42, std::nullopt, 42},
      {"-5", -5, std::nullopt, -5},
      {"1000.5", std::nullopt, std::nullopt, 1000.5},
      {" 1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), std::nullopt, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, std::nullopt, 9223372036854775808.0},
      {"+-1", std::nullopt, std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt, std::nullopt},
      {"1", 1, true, 1},
      {"0", 0, false, 0},
      {"t", std::nullopt, true, std::nullopt},
      {"T", std::nullopt, true, std::nullopt},
      {"TRUE", std::nullopt, true, std::nullopt},
      {"true", std::nullopt, true, std::nullopt},
      {"True", std::nullopt, true, std::nullopt},
      {"f", std::nullopt, false, std::nullopt},
      {"F", std::nullopt, false, std::nullopt},
      {"FALSE", std::nullopt, false, std::nullopt},
      {"false", std::nullopt, false, std::nullopt},
      {"False", std::nullopt, false, std::nullopt},
      {"tRUE", std::nullopt, std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt, std::nullopt},
      {"on", std::nullopt, std::nullopt, std::nullopt},
      {" true", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, 1000},
      {"-.5", std::nullopt, std::nullopt, -0.5},
      {"+Inf", std::nullopt, std::nullopt, inf},
      {"-infinity", std::nullopt, std::nullopt, -inf},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"0x1p3", std::nullopt, std::nullopt, std::nullopt},
      {"nan(1)", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("value \"" + c.value + "\"");
    // The same key is loaded again in each round, so the reads below also depend on a later Load
    // replacing the earlier value.
    cache_->Load({{"k.value", c.value}});
    EXPECT_EQ(cache_->GetInt("k.value", -77), c.as_int.value_or(-77));
    // Each fallback is the opposite of what a match would give, so both are seen.
    EXPECT_EQ(cache_->GetBool("k.value", false), c.as_bool.value_or(false));
    EXPECT_EQ(cache_->GetBool("k.value", true), c.as_bool.value_or(true));
    EXPECT_EQ(cache_->GetFloat("k.value", -7.5), c.as_float.value_or(-7.5));
  }
  // NaN compares unequal to itself, so it cannot be a row in the table and needs isnan.
  cache_->Load({{"k.nan", "NaN"}});
  EXPECT_TRUE(std::isnan(cache_->GetFloat("k.nan", 1)));
}

TEST_F(ConfigManagerTest, ParseFailuresAreLoggedAtEveryRead) {
  cache_->Load({{"api.rate_limit", "1000.5"}, {"smtp.password", "hunter2"}});
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  const std::string log = Log();
  const std::string entry =
      "[ERROR] [config_manager] 解析整數配置失敗 | key=[REDACTED], value=1000.5, "
      "error=strconv.ParseInt: parsing \"1000.5\": invalid syntax, default_value=3000";
  // The second search starts one character past the first hit, so it succeeds only if the second
  // read logged its own entry.
  size_t first = log.find(entry);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(entry, first + 1), std::string::npos);

  // A sensitive key's value never reaches the log, not even inside the error.
  EXPECT_FALSE(cache_->GetBool("smtp.password", false));
  // Log() is read again because the copy above was taken before the bool read.
  EXPECT_EQ(Log().find("hunter2"), std::string::npos) << Log();
  EXPECT_NE(Log().find("解析布爾配置失敗"), std::string::npos);
}

// Zero counts as unset and gives the fallback of 9 seconds, but a negative number is kept, so -5
// becomes minus five seconds. A unit suffix is not understood: 5s fails to parse and also gives 9.
TEST_F(ConfigManagerTest, DurationIsWholeSeconds) {
  cache_->Load({{"d.zero", "0"}, {"d.neg", "-5"}, {"d.pos", "30"}, {"d.bad", "5s"}});
  EXPECT_EQ(cache_->GetDuration("d.zero", seconds(9)), seconds(9));
  EXPECT_EQ(cache_->GetDuration("d.neg", seconds(9)), seconds(-5));
  EXPECT_EQ(cache_->GetDuration("d.pos", seconds(9)), seconds(30));
  EXPECT_EQ(cache_->GetDuration("d.bad", seconds(9)), seconds(9));
  EXPECT_EQ(cache_->GetDuration("d.none", seconds(9)), seconds(9));
}

struct NullWatcher : ConfigWatcher {
  void OnConfigChanged(std::string_view, std::string_view, std::string_view) override {}
};

TEST_F(ConfigManagerTest, WatchersAndStats) {
  auto w = std::make_shared<NullWatcher>();
  cache_->RegisterWatcher(w);
  // Registration does not merge duplicates: the same pointer registered twice counts as two
  // watchers in the stats below.
  cache_->RegisterWatcher(w);
  cache_->Load({{"api.rate_limit", "10"}, {"smtp.password", "x"}, {"security.jwt_access_token_expiry", "30"}});
  auto stats = cache_->GetConfigStats();
  EXPECT_EQ(stats["total_configs"], 3);
  EXPECT_EQ(stats["sensitive_configs"], 2);
  EXPECT_EQ(stats["watchers"], 2);
  // The initial load tells nobody and shows sensitive values by length only.
  EXPECT_NE(Log().find("已載入敏感配置項"), std::string::npos);
  EXPECT_NE(Log().find("已載入配置項 | key=[REDACTED], value=10"), std::string::npos) << Log();
}

// The match ignores letter case, as SMTP.PASSWORD shows, and an empty key is not sensitive.
TEST(SensitiveKeyTest, Fragments) {
  for (const char* k : {"smtp.password", "SMTP.PASSWORD", "jwt.secret", "api.key", "security.jwt_expiry", "tls.cert",
                        "auth.mode", "ssh.private", "x.credential"}) {
    EXPECT_TRUE(IsSensitiveKey(k)) << k;
  }
  for (const char* k : {"api.rate_limit", "backup.path", "notification.enabled", ""}) {
    EXPECT_FALSE(IsSensitiveKey(k)) << k;
  }
}

}  // namespace
}  // namespace qelvar::services

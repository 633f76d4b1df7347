/*
 * Checks the settings cache through its public calls and through the text it logs. One fixture
 * uses a cache with no store, filled by Load, for the parsing, fallback and log rules. The other
 * puts the cache over a real settings table, catches the reload task handed to the schedule hook
 * and runs it by hand, so no test waits 300 s. Notifications arrive on worker threads, so the
 * watchers here record calls under a mutex and the tests wait for an expected count before they
 * compare.
 */
#include "internal/services/settings/config_manager.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/repository/settings_repository.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/wait_testing.h"

namespace qelvar::services {
namespace {

using std::chrono::seconds;

// The logging library masks every field named like "key", so entries show key=[REDACTED].
class ConfigManagerTest : public ::testing::Test {
 protected:
  // The options go in by move, so the capture's descriptor has to be set first. From the creation
  // entry on, what the cache logs can then be searched through Log().
  ConfigManagerTest() {
    ConfigManagerOptions o;
    o.log.text_form = true;  // text lines, no rate limiter: every entry is seen
    o.log.packaged = true;
    o.log.stderr_fd = log_.Fd();
    cache_ = NewConfigManager(std::move(o));
  }
  std::string Log() const { return log_.Text(); }

  // Declared before cache_, so it is destroyed after it: the cache holds this capture's descriptor
  // for its whole life and may still log while it shuts down.
  logger::testing::Capture log_;
  std::shared_ptr<ConfigManager> cache_;
};

// Each fallback is a value that a zero-initialised result would not give (3000, true, 80, 7 s), so
// a getter that returned a default-constructed value would fail here.
TEST_F(ConfigManagerTest, EmptyCacheGivesEveryFallback) {
  EXPECT_EQ(cache_->GetString("api.rate_limit", "x"), "x");
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  EXPECT_TRUE(cache_->GetBool("notification.enabled", true));
  EXPECT_EQ(cache_->GetFloat("monitoring.alert_threshold_cpu", 80), 80);
  EXPECT_EQ(cache_->GetDuration("backup.interval", seconds(7)), seconds(7));
  EXPECT_NE(Log().find("配置項為空，使用默認值 | key=[REDACTED], default_value=3000"), std::string::npos) << Log();
  EXPECT_NE(Log().find("配置管理器實例已創建"), std::string::npos);
}

// GetString tells a key cached as "" from an absent one and returns the empty text, while the
// typed getters treat both alike and give the fallback.
TEST_F(ConfigManagerTest, EmptyValueIsCachedButTypedGettersFallBack) {
  cache_->Load({{"backup.path", ""}});
  EXPECT_EQ(cache_->GetString("backup.path", "./backups"), "");
  EXPECT_EQ(cache_->GetInt("backup.path", 7), 7);
  EXPECT_FALSE(cache_->GetBool("backup.path", false));
  EXPECT_EQ(cache_->GetFloat("backup.path", 1.5), 1.5);
  EXPECT_EQ(Log().find("解析"), std::string::npos);  // empty is no parse error
}

// One table drives three getters over the same text, since a value can be valid for one type and
// not for another. For example "1e3" is 1000 as a float but falls back as an integer and as a
// boolean, and "9223372036854775808" is one above the int64 maximum, so it falls back as an
// integer yet still parses as a float.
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
    // Every case reuses one key, so this also relies on Load replacing a value that is already
    // cached.
    cache_->Load({{"k.value", c.value}});
    // The fallbacks -77 and -7.5 occur nowhere in the table, so a fallback can't be mistaken for a
    // parsed value.
    EXPECT_EQ(cache_->GetInt("k.value", -77), c.as_int.value_or(-77));
    // Each fallback is the opposite of what a match would give, so both are seen.
    EXPECT_EQ(cache_->GetBool("k.value", false), c.as_bool.value_or(false));
    EXPECT_EQ(cache_->GetBool("k.value", true), c.as_bool.value_or(true));
    EXPECT_EQ(cache_->GetFloat("k.value", -7.5), c.as_float.value_or(-7.5));
  }
  // NaN compares unequal even to itself, so it can't be a row of the table and is checked with
  // isnan.
  cache_->Load({{"k.nan", "NaN"}});
  EXPECT_TRUE(std::isnan(cache_->GetFloat("k.nan", 1)));
}

// A bad value is reported on each read, not just the first, so two reads must leave two identical
// entries.
TEST_F(ConfigManagerTest, ParseFailuresAreLoggedAtEveryRead) {
  cache_->Load({{"api.rate_limit", "1000.5"}, {"smtp.password", "hunter2"}});
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  const std::string log = Log();
  const std::string entry =
      "[ERROR] [config_manager] 解析整數配置失敗 | key=[REDACTED], value=1000.5, "
      "error=strconv.ParseInt: parsing \"1000.5\": invalid syntax, default_value=3000";
  // The second search starts one character past the first hit; starting at the hit itself would
  // find the same entry again and prove nothing.
  size_t first = log.find(entry);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(entry, first + 1), std::string::npos);

  // A sensitive key's value never reaches the log, not even inside the error.
  EXPECT_FALSE(cache_->GetBool("smtp.password", false));
  // Log() is called again because the copy in log was taken before the password was read.
  EXPECT_EQ(Log().find("hunter2"), std::string::npos) << Log();
  EXPECT_NE(Log().find("解析布爾配置失敗"), std::string::npos);
}

// "0" counts as no value and gives the 9 s fallback, but "-5" passes through as minus five
// seconds. "5s" is not an integer, so the unit suffix leads to the fallback too.
TEST_F(ConfigManagerTest, DurationIsWholeSeconds) {
  cache_->Load({{"d.zero", "0"}, {"d.neg", "-5"}, {"d.pos", "30"}, {"d.bad", "5s"}});
  EXPECT_EQ(cache_->GetDuration("d.zero", seconds(9)), seconds(9));
  EXPECT_EQ(cache_->GetDuration("d.neg", seconds(9)), seconds(-5));
  EXPECT_EQ(cache_->GetDuration("d.pos", seconds(9)), seconds(30));
  EXPECT_EQ(cache_->GetDuration("d.bad", seconds(9)), seconds(9));
  EXPECT_EQ(cache_->GetDuration("d.none", seconds(9)), seconds(9));
}

// Ignores what it is told; it exists to be counted in the statistics.
struct NullWatcher : ConfigWatcher {
  void OnConfigChanged(std::string_view, std::string_view, std::string_view) override {}
};

// Registering the same watcher twice gives two entries, as duplicates are not merged. Of the three
// keys two are sensitive: smtp.password, and security.jwt_access_token_expiry through its name,
// although its value is just a number.
TEST_F(ConfigManagerTest, WatchersAndStats) {
  auto w = std::make_shared<NullWatcher>();
  cache_->RegisterWatcher(w);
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

// Records every notification; tests wait for the count they expect.
class RecordingWatcher : public ConfigWatcher {
 public:
  using Call = std::tuple<std::string, std::string, std::string>;
  // The cache is read before mu_ is taken. If the notifier still held the cache lock exclusively
  // while it waited for this call, the read would block and the waiting test would see too few
  // calls.
  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) override {
    if (reader_ != nullptr) (void)reader_->GetString(key, "");  // reads the cache from inside a notice
    std::lock_guard lock(mu_);
    calls_.emplace_back(key, old_value, new_value);
    cv_.notify_all();
  }
  // The calls once there are `n` of them (sorted: delivery order is not promised).
  std::multiset<Call> WaitFor(size_t n) {
    // A timeout is not reported here: the calls seen so far are returned, and the caller's
    // comparison then fails and shows which are absent. The multiset keeps duplicates, which
    // matters when the same save is delivered twice.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, qelvar::testing::kEventLimit, [&] { return calls_.size() >= n; });
    return {calls_.begin(), calls_.end()};
  }
  // Takes a snapshot without waiting, so it can show that nothing has arrived yet but can't serve
  // to wait for a delivery.
  size_t Count() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Call it before the first change is made: reader_ is read on the pool's threads without mu_.
  void ReadFrom(ConfigManager* cache) { reader_ = cache; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  ConfigManager* reader_ = nullptr;
};

// The cache over a real settings store, its 300 s reload run by hand.
class ConfigManagerStoreTest : public ::testing::Test {
 protected:
  ConfigManagerStoreTest() {
    repo_ = repository::NewSettingsRepository(db_.db(), logger::Logger(), {.packaged = false, .stdout_fd = 1});
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and can't be used
    // in a constructor.
    EXPECT_TRUE(repo_->InitializeDefaultSettings());
    ConfigManagerOptions o;
    o.log.text_form = true;
    o.log.packaged = true;
    o.log.stderr_fd = log_.Fd();
    o.notify_queue = 8;  // small, so a burst of saves waits for room
    // Stands in for the timer: it keeps the task and its interval and runs nothing. tick_ stays
    // empty until the cache asks for a reload, so testing tick_ tells whether one was started.
    o.schedule = [this](std::chrono::nanoseconds interval, std::function<void()> task) {
      interval_ = interval;
      tick_ = std::move(task);
    };
    cache_ = NewConfigManager(repo_, std::move(o));
    cache_->RegisterWatcher(first_);
    cache_->RegisterWatcher(second_);
  }
  // Writes the table directly, behind the cache's back, so the new value becomes visible through a
  // reload. A key without a row is left alone without an error, as an UPDATE that matches nothing
  // succeeds.
  void Set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_.db().Pool().Exec("UPDATE system_settings SET value = ? WHERE key = ?", {value, key}));
  }
  std::string Log() const { return log_.Text(); }

  repository::testing::SchemaDB db_;
  logger::testing::Capture log_;
  std::shared_ptr<repository::SettingsRepository> repo_;
  std::shared_ptr<ConfigManager> cache_;
  // The cache holds watchers weakly, so the fixture must own them; both are built before the
  // constructor body registers them.
  std::shared_ptr<RecordingWatcher> first_ = std::make_shared<RecordingWatcher>();
  std::shared_ptr<RecordingWatcher> second_ = std::make_shared<RecordingWatcher>();
  std::function<void()> tick_;
  std::chrono::nanoseconds interval_{0};
};

// The stored values differ from the fallbacks passed in (1000 against 3000, false against true),
// so a key that failed to load would show.
TEST_F(ConfigManagerStoreTest, InitializeLoadsWithoutTellingWatchers) {
  ASSERT_TRUE(cache_->Initialize());
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 1000);
  EXPECT_EQ(cache_->GetString("smtp.host", "x"), "");  // cached empty
  EXPECT_FALSE(cache_->GetBool("backup.enabled", true));
  EXPECT_EQ(cache_->GetConfigStats()["total_configs"], 28);
  EXPECT_EQ(cache_->GetConfigStats()["watchers"], 2);
  EXPECT_EQ(interval_, std::chrono::seconds(300));
  ASSERT_TRUE(tick_);
  EXPECT_NE(Log().find("配置自動重載計時器已啟動 | interval=5m"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("hunter"), std::string::npos);
  EXPECT_EQ(first_->Count(), 0u);
}

TEST_F(ConfigManagerStoreTest, FailedInitializeStartsNoReload) {
  ASSERT_TRUE(db_.db().Pool().Exec("DROP TABLE system_settings"));
  auto st = cache_->Initialize();
  ASSERT_FALSE(st);
  // rfind with position 0 matches at the start only, so this tests the prefix and leaves the
  // database's own wording open.
  EXPECT_EQ(st.error().What().rfind("failed to load system settings: ", 0), 0u) << st.error().What();
  EXPECT_FALSE(tick_);
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 3000);
  // A save through the API still fills the cache and tells the watchers.
  ASSERT_TRUE(cache_->UpdateConfig("api.rate_limit", "50"));
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 3000), 50);
  EXPECT_EQ(first_->WaitFor(1), std::multiset<RecordingWatcher::Call>({{"api.rate_limit", "", "50"}}));
}

TEST_F(ConfigManagerStoreTest, ReloadDeliversNewAndChangedKeys) {
  ASSERT_TRUE(cache_->Initialize());
  // From here on the first watcher reads the cache inside every notice, so the deliveries below
  // also check that the cache lock is free by then.
  first_->ReadFrom(cache_.get());
  // Nothing changed: nobody is told.
  tick_();
  EXPECT_NE(Log().find("系統配置重載完成（無變化）"), std::string::npos);

  Set("api.rate_limit", "2000");
  Set("smtp.password", "hunter2");
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO system_settings (id, created_at, updated_at, key, value) VALUES "
                           "('n', datetime('now'), datetime('now'), 'wizard.step', '3')"));
  ASSERT_TRUE(db_.db().Pool().Exec("DELETE FROM system_settings WHERE key = 'backup.path'"));
  tick_();
  // Four rows were touched but three notices are due: the deleted backup.path causes none.
  // smtp.password has the old value "" because its default is cached empty, wizard.step because it
  // was not cached at all.
  const std::multiset<RecordingWatcher::Call> want = {
      {"api.rate_limit", "1000", "2000"}, {"smtp.password", "", "hunter2"}, {"wizard.step", "", "3"}};
  EXPECT_EQ(first_->WaitFor(3), want);
  EXPECT_EQ(second_->WaitFor(3), want);
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 0), 2000);
  EXPECT_EQ(cache_->GetString("backup.path", "gone"), "./backups");  // removed rows stay cached
  // Changes are audited; a sensitive value shows by its length only.
  EXPECT_NE(Log().find("配置項已變更"), std::string::npos);
  EXPECT_NE(Log().find("old_value=1000, new_value=2000"), std::string::npos) << Log();
  EXPECT_NE(Log().find("敏感配置項已變更"), std::string::npos);
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);

  // A failed reload keeps the cache.
  ASSERT_TRUE(db_.db().Pool().Exec("DROP TABLE system_settings"));
  // The failure is checked on both paths: Reload returns it to its caller, while the periodic task
  // has no caller and logs it.
  EXPECT_FALSE(cache_->Reload());
  tick_();
  EXPECT_NE(Log().find("定期重載配置失敗"), std::string::npos);
  EXPECT_EQ(cache_->GetInt("api.rate_limit", 0), 2000);
}

// The stored default is already "true", so neither save changes anything, yet each must be
// delivered with equal old and new values.
TEST_F(ConfigManagerStoreTest, EverySaveIsDelivered) {
  ASSERT_TRUE(cache_->Initialize());
  first_->ReadFrom(cache_.get());
  ASSERT_TRUE(cache_->UpdateConfig("notification.enabled", "true"));
  ASSERT_TRUE(cache_->UpdateConfig("notification.enabled", "true"));
  const std::multiset<RecordingWatcher::Call> want = {{"notification.enabled", "true", "true"},
                                                      {"notification.enabled", "true", "true"}};
  EXPECT_EQ(first_->WaitFor(2), want);
  EXPECT_EQ(second_->WaitFor(2), want);
  EXPECT_NE(Log().find("配置項通過API更新"), std::string::npos);

  // Many saves at once stay within the pool's bounds and all arrive.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(cache_->UpdateConfig("api.rate_limit", std::to_string(i)));
  // 302 is the two saves above plus 300 here. With two watchers the loop creates 600 tasks for a
  // queue of 8, so the saving thread has to wait for room and no task may be dropped.
  EXPECT_EQ(first_->WaitFor(302).size(), 302u);
  EXPECT_EQ(second_->WaitFor(302).size(), 302u);
}

// A watcher told of one key of a save reads the other keys of that save at
// their new values: a backup enabled with its path goes to that path.
TEST_F(ConfigManagerStoreTest, OneSaveOfSeveralKeysIsSeenWhole) {
  class PathReader : public ConfigWatcher {
   public:
    explicit PathReader(ConfigManager* cache) : cache_(cache) {}
    void OnConfigChanged(std::string_view key, std::string_view, std::string_view) override {
      // Each save brings a notice for both keys; taking just this one leaves a single recorded
      // path per save.
      if (key != "backup.enabled") return;
      std::lock_guard lock(mu_);
      seen_.push_back(cache_->GetString("backup.path", ""));
      cv_.notify_all();
    }
    std::vector<std::string> WaitFor(size_t n) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, qelvar::testing::kEventLimit, [&] { return seen_.size() >= n; });
      return seen_;
    }

   private:
    // Not owned; the fixture's cache outlives the reader's use in this test.
    ConfigManager* cache_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> seen_;
  };
  ASSERT_TRUE(cache_->Initialize());
  auto reader = std::make_shared<PathReader>(cache_.get());
  cache_->RegisterWatcher(reader);
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    const std::string path = "/srv/backups/" + std::to_string(i);
    ASSERT_TRUE(cache_->UpdateConfigs({{"backup.enabled", i % 2 ? "true" : "false"}, {"backup.path", path}}));
    want.push_back(path);
    // Waiting in every round keeps the paths in save order and makes sure the reader has looked
    // before the next save replaces backup.path.
    ASSERT_EQ(reader->WaitFor(want.size()), want);
  }
  // 50 saves of two keys each make 100 notices for a watcher that takes them all.
  EXPECT_EQ(first_->WaitFor(100).size(), 100u);
}

// The fragment may stand anywhere in the key and in any case, as SMTP.PASSWORD shows. The empty
// key holds no fragment and is not sensitive.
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

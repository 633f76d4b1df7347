// The settings store on a real database with the full schema, on both
// storage paths.
#include "internal/repository/settings_repository.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::repository {
namespace {

// The bool parameter picks the storage path, so each test body runs twice. GoogleTest builds a new
// fixture object for every run, which gives each one its own database handle and its own empty
// captures.
class SettingsRepositoryTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }
  // The path is set explicitly here, so a run does not depend on how the test binary itself was
  // built. The repository gets its own descriptor for standard output, separate from the log, so a
  // test can read back what was printed there.
  std::shared_ptr<SettingsRepository> Repo() {
    return NewSettingsRepository(db_.db(), log_, {.packaged = packaged(), .stdout_fd = stdout_.Fd()});
  }
  size_t Logged(std::string_view message) const { return tests::EntriesWith(capture_.Text(), message).size(); }
  // Gives the newest matching entry. Without a match it is a null JSON value, and indexing that
  // with ["context"]["created"] yields null again, so the comparison fails as a normal expectation
  // instead of throwing.
  nlohmann::json Entry(std::string_view message) const {
    auto e = tests::EntriesWith(capture_.Text(), message);
    return e.empty() ? nlohmann::json() : e.back();
  }
  std::string Value(std::string_view key) {
    return db_.Scalar("SELECT value FROM system_settings WHERE key = ?", {key});
  }
  // The password goes in as plain text because later tests present "first-pass" as the current
  // password. EXPECT_TRUE is used since the ASSERT macros need a function that returns void. The
  // returned record carries the UUID the tests pass on.
  models::User AddUser(const std::string& name) {
    models::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Password = "first-pass";
    EXPECT_TRUE(db_.db().Create(u));
    return u;
  }

  testing::SchemaDB db_{GetParam()};
  logger::testing::Capture capture_;
  logger::testing::Capture stdout_;
  // Must stay declared after capture_: members are initialized in declaration order, and this
  // initializer already asks capture_ for its descriptor.
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
};

// The parameter name ends up in the test name, so a failure shows its path as /mapper or
// /packaged.
INSTANTIATE_TEST_SUITE_P(BothPaths, SettingsRepositoryTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "packaged" : "mapper"; });

TEST_P(SettingsRepositoryTest, SeedingCreatesWhatIsMissingOnce) {
  auto repo = Repo();
  ASSERT_TRUE(repo->InitializeDefaultSettings());
  ASSERT_TRUE(repo->InitializeDefaultRetentionPolicies());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM system_settings"), 28);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM data_retention_policies"), 10);
  EXPECT_EQ(Entry("系統設定初始化完成")["context"]["created"], 28);
  EXPECT_EQ(Entry("資料保留政策初始化完成")["context"]["created"], 10);
  EXPECT_EQ(Value("api.rate_limit"), "1000");
  // The adjacent raw strings join into one text that is compared byte for byte, so key order and
  // spacing of the stored JSON matter as much as its values.
  EXPECT_EQ(db_.Scalar("SELECT options FROM system_settings WHERE key = 'security.jwt_access_token_expiry'"),
            R"([{"value":"15","label":"15 minutes","description":"High security, frequent refresh"},)"
            R"({"value":"30","label":"30 minutes","description":"Balanced security and usability"},)"
            R"({"value":"60","label":"1 hour","description":"Extended session, less secure"},)"
            R"({"value":"120","label":"2 hours","description":"Long session, lower security"}])");
  EXPECT_EQ(db_.Scalar("SELECT read_only FROM system_settings WHERE key = 'monitoring.health_check_interval'"), "1");

  // Again: nothing created, nothing logged.
  ASSERT_TRUE(repo->InitializeDefaultSettings());
  // The log counts below stay at 1 because the capture still holds the entry of the first run; a
  // second entry would make them 2.
  ASSERT_TRUE(repo->InitializeDefaultRetentionPolicies());
  EXPECT_EQ(Logged("系統設定初始化完成"), 1u);
  EXPECT_EQ(Logged("資料保留政策初始化完成"), 1u);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM system_settings"), 28);
}

TEST_P(SettingsRepositoryTest, SeedingRespectsDeletedKeysAndCategories) {
  auto repo = Repo();
  // An operator removed a setting; the upgrade-operations policy exists under another sub-category.
  ASSERT_TRUE(
      db_.db().Pool().Exec("INSERT INTO system_settings (id, created_at, updated_at, deleted_at, key, value) VALUES "
                           "('gone', datetime('now'), datetime('now'), datetime('now'), 'backup.path', '/old')"));
  // Only the category matches a seeded policy; the sub-category differs. Seeding must still treat
  // the policy as present, which leaves 10 - 1 = 9 to create and one row in this category at the
  // end.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO data_retention_policies (id, created_at, updated_at, category, sub_category, retention_days) "
      "VALUES ('p', datetime('now'), datetime('now'), 'upgrade_operations', 'failed_only', 60)"));
  ASSERT_TRUE(repo->InitializeDefaultSettings());
  ASSERT_TRUE(repo->InitializeDefaultRetentionPolicies());
  // The soft-deleted backup.path row counts as existing, so seeding does not bring back a setting
  // that was removed.
  EXPECT_EQ(Entry("系統設定初始化完成")["context"]["existed"], 1);
  EXPECT_EQ(Entry("資料保留政策初始化完成")["context"]["created"], 9);
  auto row = repo->GetSystemSettingByKey("backup.path");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());  // deleted rows stay invisible
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM data_retention_policies WHERE category = 'upgrade_operations'"), 1);
}

TEST_P(SettingsRepositoryTest, ReadingAllSettings) {
  auto repo = Repo();
  // This read comes before any seeding on purpose: it is where the two paths differ. The mapper
  // branch seeds by hand afterwards, so both continue with 28 rows and reach 29 after the insert
  // below.
  auto empty = repo->GetSystemSettings();
  ASSERT_TRUE(empty) << empty.error().What();
  if (packaged()) {
    // An empty table is seeded by the first packaged read.
    ASSERT_EQ(empty->size(), 28u);
    EXPECT_EQ(empty->front().Key, "api.concurrent_limit");
    EXPECT_EQ(empty->back().Key, "smtp.username");
    EXPECT_NE(stdout_.Text().find("[WARNING] No system settings found, initializing defaults"), std::string::npos);
  } else {
    EXPECT_TRUE(empty->empty());
    ASSERT_TRUE(repo->InitializeDefaultSettings());
  }
  // A row written elsewhere with NULL texts reads them as empty.
  ASSERT_TRUE(db_.db().Pool().Exec(
      "INSERT INTO system_settings (id, created_at, updated_at, key, value, description, default_value, options, "
      "read_only) VALUES ('w', datetime('now'), datetime('now'), 'wizard.done', 'yes', NULL, NULL, NULL, NULL)"));
  auto row = repo->GetSystemSettingByKey("wizard.done");
  // Two levels are checked: the outer result says the query worked, the inner optional says a row
  // was found. An unknown key is therefore a success without a value, as no.such.key shows.
  ASSERT_TRUE(row && row->has_value());
  EXPECT_EQ((*row)->Description, "");
  EXPECT_EQ((*row)->Options, "");
  EXPECT_FALSE((*row)->ReadOnly);
  auto none = repo->GetSystemSettingByKey("no.such.key");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto all = repo->GetSystemSettings();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 29u);
  EXPECT_EQ(all->front().Key, "wizard.done");  // no category sorts first
}

TEST_P(SettingsRepositoryTest, BulkUpdateIsAtomic) {
  auto repo = Repo();
  ASSERT_TRUE(repo->InitializeDefaultSettings());
  // An unknown key neither fails the batch nor adds a row: api.rate_limit still changes and the
  // table keeps its 28 rows.
  ASSERT_TRUE(repo->BulkUpdateSystemSettings({{"api.rate_limit", "2000"}, {"no.such.key", "x"}}));
  EXPECT_EQ(Value("api.rate_limit"), "2000");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM system_settings"), 28);

  // One statement fails (the keys run in order: api.rate_limit first): nothing stays changed.
  ASSERT_TRUE(
      db_.db().Pool().Exec("CREATE TRIGGER refuse_backup BEFORE UPDATE ON system_settings WHEN NEW.key = 'backup.path' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  // The trigger aborts the second update after the first has run. Reading 2000 afterwards, the
  // value of the earlier successful batch, shows that the 3000 was rolled back.
  auto st = repo->BulkUpdateSystemSettings({{"api.rate_limit", "3000"}, {"backup.path", "/elsewhere"}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("refused by test"), std::string::npos);
  EXPECT_EQ(Value("api.rate_limit"), "2000");
  EXPECT_EQ(Value("backup.path"), "./backups");
  EXPECT_EQ(Logged("更新單一系統設定失敗"), 1u);
  // The hand-written path also moves updated_at; the mapper path changes the value alone.
  ASSERT_TRUE(db_.db().Pool().Exec("UPDATE system_settings SET updated_at = 'stale' WHERE key = 'api.timeout'"));
  ASSERT_TRUE(repo->UpdateSystemSetting("api.timeout", "45"));
  EXPECT_EQ(Value("api.timeout"), "45");
  // Compares two booleans to cover both paths in one line: packaged expects "stale" to be gone
  // (false == false), the mapper expects it to remain (true == true).
  EXPECT_EQ(db_.Scalar("SELECT updated_at FROM system_settings WHERE key = 'api.timeout'") == "stale", !packaged());
}

TEST_P(SettingsRepositoryTest, UserEmailAndPassword) {
  auto repo = Repo();
  const models::User a = AddUser("anna");
  const models::User b = AddUser("bert");
  EXPECT_TRUE(repo->UpdateUserEmail(a.UUID, "anna@example.com"));  // the own address passes
  auto taken = repo->UpdateUserEmail(a.UUID, "bert@example.com");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().What(), "email already in use");
  EXPECT_TRUE(repo->UpdateUserEmail(a.UUID, "anna@new.example.com"));
  EXPECT_EQ(db_.Scalar("SELECT email FROM users WHERE uuid = ?", {a.UUID}), "anna@new.example.com");

  // Kept to show that a rejected change leaves the stored hash exactly as it was.
  const std::string hash = db_.Scalar("SELECT password FROM users WHERE uuid = ?", {b.UUID});
  auto wrong = repo->UpdateUserPassword(b.UUID, "not-it", "second-pass");
  ASSERT_FALSE(wrong);
  // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
  // wrapped cause after it open.
  EXPECT_EQ(wrong.error().What().rfind("current password is incorrect: ", 0), 0u) << wrong.error().What();
  EXPECT_EQ(db_.Scalar("SELECT password FROM users WHERE uuid = ?", {b.UUID}), hash);
  auto missing = repo->UpdateUserPassword("0b2c8c3a-0000-4000-8000-000000000000", "x", "second-pass");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What().rfind("user not found: ", 0), 0u);
  // 73 bytes is one more than bcrypt accepts. The current password is right, so the failure comes
  // from hashing the new one, and the next call can still log in with "first-pass" because nothing
  // was stored.
  auto long_pass = repo->UpdateUserPassword(b.UUID, "first-pass", std::string(73, 'x'));
  ASSERT_FALSE(long_pass);
  EXPECT_EQ(long_pass.error().What(), "failed to set new password: bcrypt: password length exceeds 72 bytes");
  ASSERT_TRUE(repo->UpdateUserPassword(b.UUID, "first-pass", "second-pass"));
  auto user = repo->GetUserByID(b.UUID);
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->CheckPassword("second-pass"));
}

TEST_P(SettingsRepositoryTest, RetentionPolicies) {
  auto repo = Repo();
  ASSERT_TRUE(repo->InitializeDefaultRetentionPolicies());
  auto policies = repo->GetDataRetentionPolicies();
  ASSERT_TRUE(policies);
  ASSERT_EQ(policies->size(), 10u);
  EXPECT_EQ(policies->front().Category, "alerts");
  EXPECT_EQ(policies->front().SubCategory, "acknowledged_alerts");

  // An empty sub-category means different things here. The mapper path changes both policies of
  // the category, while the packaged path looks for a policy that matches the pair and reports an
  // error when there is none.
  auto logs = repo->UpdateDataRetentionPolicy("logs", "", 45);
  if (packaged()) {
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().What(), "no retention policy found for category=logs, subCategory=");
  } else {
    ASSERT_TRUE(logs);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM data_retention_policies WHERE category = 'logs' AND retention_days = 45"),
              2);
  }
  // For this category the empty sub-category finds a policy on both paths, so the new value can be
  // read back with the same pair.
  ASSERT_TRUE(repo->UpdateDataRetentionPolicy("upgrade_operations", "", 100));
  auto one = repo->GetDataRetentionPolicy("upgrade_operations", "");
  ASSERT_TRUE(one && one->has_value());
  EXPECT_EQ((*one)->RetentionDays, 100);
}

TEST_P(SettingsRepositoryTest, SSHKeys) {
  auto repo = Repo();
  auto none = repo->GetSSHKeys();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  models::SSHKey key;
  key.Name = "ops";
  key.PublicKey = "ssh-ed25519 AAAA ops";
  key.KeyType = "ed25519";
  key.KeySize = 256;
  key.Fingerprint = "SHA256:abc";
  ASSERT_TRUE(repo->CreateSSHKey(key));
  // 36 characters is the length of a UUID in its usual text form, 32 hex digits and 4 hyphens;
  // creation fills it into the caller's key.
  EXPECT_EQ(key.ID.size(), 36u);
  ASSERT_TRUE(repo->DeleteSSHKey(key.ID));
  ASSERT_TRUE(repo->DeleteSSHKey(key.ID));  // no live key: no error
  auto gone = repo->GetSSHKey(key.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().What(), "SSH key not found");
  // Deletion keeps the row, so the fingerprint stays taken.
  models::SSHKey again = key;
  // Without its id the copy is a new record, so the refusal below comes from the fingerprint and
  // not from a repeated primary key.
  again.ID.clear();
  EXPECT_FALSE(repo->CreateSSHKey(again));

  models::SSHKey weak = key;
  weak.ID.clear();
  weak.KeyType = "rsa";
  weak.KeySize = 0;
  // A fresh fingerprint rules out the uniqueness error, which leaves the RSA key size of 0 as the
  // only reason to refuse this key.
  weak.Fingerprint = "SHA256:weak";
  auto st = repo->CreateSSHKey(weak);
  if (packaged()) {
    EXPECT_TRUE(st);  // stored without the record's checks
  } else {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "RSA金鑰大小必須至少2048位");
  }
}

TEST_P(SettingsRepositoryTest, UserSettingsCreatedAndSaved) {
  auto repo = Repo();
  models::UserSettings s;
  s.UserID = "7d1f3a7e-0000-4000-8000-000000000000";
  s.Username = "admin";
  s.Timezone = "UTC";
  s.Language = "en";
  s.NotificationPrefs = "{}";
  ASSERT_TRUE(repo->CreateUserSettings(s));
  EXPECT_FALSE(repo->CreateUserSettings(s));  // one row per user
  s.Language = "de";
  ASSERT_TRUE(repo->UpdateUserSettings(s));
  auto read = repo->GetUserSettings(s.UserID);
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->Language, "de");
  // Missing user settings are a success without a value, unlike a missing SSH key, which is an
  // error.
  auto none = repo->GetUserSettings("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace qelvar::repository

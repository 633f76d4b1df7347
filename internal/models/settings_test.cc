/*
 * Checks the settings records by writing them to a test database and comparing the returned
 * status, the stored row and the captured log text. The table-driven tests build one record per
 * case, capture the log around the create call alone and then compare. A separate test repeats the
 * updates on a pool limited to one connection, so a hook that asked the pool for a second one
 * would hang. The last test needs no database and pins the built-in default lists by position,
 * count and content.
 */
#include "internal/models/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

// `dir_` is declared before `db_`, so the database object is destroyed first, while its directory
// object still exists. `TearDown` closes the pool before either goes.
class SettingsRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenRecordsDB<SystemSettings, DataRetentionPolicy, SSHKey, UserSettings>(dir_);
  }
  void TearDown() override { db_.Pool().Close(); }
  // Gives -1 when the query fails, so a broken query can't pass for an empty table. The table name
  // goes into the SQL as it stands, so pass a literal.
  int64_t Rows(const std::string& table) {
    auto r = db_.Pool().QueryRow("SELECT count(*) FROM " + table);
    return r ? r->Int(0) : -1;
  }

  sql::TestDir dir_;
  orm::DB db_;
};

// The cases sit on the edges of the range: 3650 days is stored and 3651 is refused. The three
// warning cases are stored as well, since passing a recommendation is no error.
TEST_F(SettingsRecordsTest, RetentionDaysAreCheckedOnCreateAndUpdate) {
  struct Case {
    const char* name;
    std::string category;
    int days;
    std::string error;
    std::string warning;
  };
  const Case cases[] = {
      {"zero", "logs", 0, "保留天數必須大於0", ""},
      {"negative", "logs", -1, "保留天數必須大於0", ""},
      {"too many", "configs", 3651, "保留天數不能超過3650天", ""},
      {"upper bound", "configs", 3650, "", ""},
      {"alerts above 365", "alerts", 366, "", "告警數據保留期過長"},
      {"monitoring above 730", "monitoring", 731, "", "監控數據保留期過長"},
      {"logs above 90", "logs", 91, "", "日誌數據保留期過長"},
      {"no recommendation", "upgrade_operations", 3000, "", ""},
  };
  // The counter gives each case its own sub-category ("sub0", "sub1" and so on), so the unique
  // pair can't refuse a row and hide the error under test.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataRetentionPolicy p;
    p.ID = *core::NewUUID();
    p.Category = c.category;
    p.SubCategory = "sub" + std::to_string(n++);
    p.RetentionDays = c.days;
    LogCapture logs;
    auto st = db_.Create(p);
    logs.Stop();
    EXPECT_EQ(ErrorText(st), c.error);
    // Looks for each warning text in both directions: the expected one must appear and the others
    // must not. A case with an empty `warning` therefore expects none of the three.
    for (const char* w : {"告警數據保留期過長", "監控數據保留期過長", "日誌數據保留期過長"}) {
      EXPECT_EQ(logs.Has(w), c.warning == w) << w;
    }
    // A refused create must leave no row, so a row is found exactly when no error was expected.
    auto stored = db_.First<DataRetentionPolicy>(orm::Where("id = ?", {sql::Value(p.ID)}));
    EXPECT_EQ(stored.has_value(), c.error.empty());
  }

  // An update is checked the same way and leaves the row as it was.
  DataRetentionPolicy p;
  p.ID = *core::NewUUID();
  p.Category = "alerts";
  p.SubCategory = "cleared_alerts";
  p.RetentionDays = 30;
  ASSERT_TRUE(db_.Create(p));
  // The refused save with 0 days must not reach the table. The next save shows this, as its logged
  // change starts from the stored 30 and not from 0.
  p.RetentionDays = 0;
  EXPECT_EQ(ErrorText(db_.Save(p)), "保留天數必須大於0");
  p.RetentionDays = 60;
  LogCapture logs;
  ASSERT_TRUE(db_.Save(p));
  logs.Stop();
  EXPECT_TRUE(logs.Has("更新數據保留策略"));
  EXPECT_TRUE(logs.Has("\"retention_days_change\":{\"from\":30,\"to\":60}")) << logs.Text();
  auto stored = db_.First<DataRetentionPolicy>(orm::Where("id = ?", {sql::Value(p.ID)}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RetentionDays, 60);
  // The pair (category, sub_category) is unique.
  DataRetentionPolicy twin = p;
  // With a fresh ID the primary key differs, which leaves the repeated pair to trigger the
  // constraint.
  twin.ID = *core::NewUUID();
  EXPECT_THAT(ErrorText(db_.Create(twin)), HasSubstr("UNIQUE constraint failed"));
}

// The early cases fill in one more field at a time. "no name" also lacks the public key and the
// fingerprint, yet must report the name, which proves the order of the checks.
TEST_F(SettingsRecordsTest, SSHKeyChecksTakeTheFirstFailure) {
  struct Case {
    const char* name;
    std::string key_name, public_key, fingerprint, type;
    int size;
    std::string error;
    bool warns_large;
  };
  const Case cases[] = {
      {"no name", "", "", "", "rsa", 0, "金鑰名稱不能為空", false},
      {"no public key", "k", "", "", "rsa", 0, "公鑰內容不能為空", false},
      {"no fingerprint", "k", "ssh-rsa AAAA", "", "rsa", 0, "指紋不能為空", false},
      {"upper-case type", "k", "ssh-rsa AAAA", "fp1", "RSA", 4096, "不支援的金鑰類型: RSA", false},
      {"small rsa", "k", "ssh-rsa AAAA", "fp2", "rsa", 2047, "RSA金鑰大小必須至少2048位", false},
      {"large rsa", "k", "ssh-rsa AAAA", "fp3", "rsa", 8192, "", true},
      {"ed25519 without size", "k", "ssh-ed25519 AAAA", "fp4", "ed25519", 0, "", false},
      {"ecdsa", "k", "ecdsa-sha2-nistp256 AAAA", "fp5", "ecdsa", 256, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SSHKey k;
    k.ID = *core::NewUUID();
    k.Name = c.key_name;
    k.PublicKey = c.public_key;
    k.Fingerprint = c.fingerprint;
    k.KeyType = c.type;
    k.KeySize = c.size;
    LogCapture logs;
    auto st = db_.Create(k);
    logs.Stop();
    EXPECT_EQ(ErrorText(st), c.error);
    EXPECT_EQ(logs.Has("RSA金鑰大小過大"), c.warns_large);
    // Only stored keys are searched for. Two refused cases have an empty public key, and an empty
    // string is a substring of every text, so the `Not` matcher would fail on them.
    if (st) {
      EXPECT_THAT(logs.Text(), Not(HasSubstr(c.public_key)));
      EXPECT_TRUE(logs.Has("masked_public_key"));
    }
  }
  // Five of the eight cases are refused, which leaves the large RSA key, the ed25519 key and the
  // ecdsa key.
  EXPECT_EQ(Rows("ssh_keys"), 3);
}

TEST_F(SettingsRecordsTest, SecretSettingValuesAreLoggedOnlyMasked) {
  SystemSettings s;
  s.ID = *core::NewUUID();
  s.Key = "smtp.password";
  s.Value = "hunter2-very-secret";
  s.Category = "smtp";
  // One capture spans both the create and the save, and the two values differ, so a leak from
  // either hook would show up.
  LogCapture logs;
  ASSERT_TRUE(db_.Create(s));
  s.Value = "another-secret-value";
  ASSERT_TRUE(db_.Save(s));
  logs.Stop();
  const std::string text = logs.Text();
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("another-secret")));
  // The one to three characters between the name and the hash leave room for JSON punctuation,
  // such as the three in `":"`.
  EXPECT_THAT(text, ::testing::ContainsRegex("masked_value.{1,3}sha256:[0-9a-f]{8}"));
  EXPECT_THAT(text, HasSubstr("[REDACTED]"));
  // The type column default and no key filled by the hook.
  auto stored = db_.First<SystemSettings>(orm::Where("key = ?", {sql::Value("smtp.password")}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Type, "string");
  EXPECT_EQ(stored->ID, s.ID);

  // An ordinary key shows its value; a category change alone logs no change set.
  SystemSettings rate;
  rate.ID = *core::NewUUID();
  rate.Key = "api.rate_limit";
  rate.Value = "1000";
  // Created before the capture starts, so the count below covers just the two saves: 1000 to 2000
  // logs once, the category change adds nothing.
  ASSERT_TRUE(db_.Create(rate));
  rate.Value = "2000";
  LogCapture changed;
  ASSERT_TRUE(db_.Save(rate));
  rate.Category = "other";
  ASSERT_TRUE(db_.Save(rate));
  changed.Stop();
  EXPECT_EQ(changed.Count("更新系統設置"), 1);
  EXPECT_THAT(changed.Text(), HasSubstr("\"from\":\"1000\",\"to\":\"2000\""));

  // The JSON name is "readonly" without an underscore, and clients depend on that spelling.
  const std::string json = orm::ToJson(*stored);
  EXPECT_THAT(json, HasSubstr("\"readonly\":false"));
  EXPECT_THAT(json, Not(HasSubstr("read_only")));
}

TEST_F(SettingsRecordsTest, UserSettingsTakeTheBaseHooksAndColumnDefaults) {
  UserSettings u;
  u.UserID = "u1";
  u.Username = "alice";
  ASSERT_TRUE(db_.Create(u));
  // ID was left empty, so the base hook must have filled it. A UUID in text form has 36
  // characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(u.ID.size(), 36u);
  // Reads the columns with plain SQL, so the result shows what the table holds and not what the
  // record object holds in memory.
  auto row = db_.Pool().QueryRow("SELECT timezone, language, notification_prefs FROM user_settings");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "UTC");
  EXPECT_EQ(row->Text(1), "en");
  EXPECT_EQ(row->Text(2), "{}");
}

// The update hooks read the stored row on the statement's own connection: with
// a single pooled connection, held by the write, a read through the pool
// would never get one.
TEST(SettingsHooksTest, ReadOnTheStatementsOwnConnection) {
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<SystemSettings, DataRetentionPolicy, SSHKey>(dir, /*max_open=*/1);
  SystemSettings s;
  s.ID = *core::NewUUID();
  s.Key = "api.timeout";
  s.Value = "30";
  ASSERT_TRUE(db.Create(s));
  s.Value = "60";
  LogCapture logs;
  ASSERT_TRUE(db.Save(s));

  DataRetentionPolicy p;
  p.ID = *core::NewUUID();
  p.Category = "logs";
  p.RetentionDays = 30;
  ASSERT_TRUE(db.Create(p));
  p.RetentionDays = 60;
  ASSERT_TRUE(db.Save(p));

  SSHKey k;
  k.ID = *core::NewUUID();
  k.Name = "controller";
  k.PublicKey = "ssh-ed25519 AAAA";
  k.KeyType = "ed25519";
  k.Fingerprint = "SHA256:abc";
  ASSERT_TRUE(db.Create(k));
  // Nothing is expected in the log for the key. That this save returns at all shows its hook did
  // not wait for a second connection.
  k.LastUsed = core::Now();
  ASSERT_TRUE(db.Save(k));
  logs.Stop();
  EXPECT_TRUE(logs.Has("更新系統設置"));
  EXPECT_TRUE(logs.Has("更新數據保留策略"));
  db.Pool().Close();
}

TEST(DefaultSettingsTest, ListsHoldTheShippedRows) {
  const auto settings = GetDefaultSystemSettings();
  ASSERT_EQ(settings.size(), 28u);
  EXPECT_EQ(settings.front().Key, "api.timeout");
  EXPECT_EQ(settings.back().Key, "security.password_min_length");
  int read_only = 0;
  for (const auto& s : settings) {
    SCOPED_TRACE(s.Key);
    read_only += s.ReadOnly ? 1 : 0;
    EXPECT_EQ(s.Value, s.DefaultValue);
    EXPECT_TRUE(s.ID.empty());
    // The category must equal the part of the key before its first dot, so "api.timeout" belongs
    // to "api".
    EXPECT_EQ(s.Category, s.Key.substr(0, s.Key.find('.')));
    EXPECT_EQ(s.Options.empty(), s.Type != "select");
    if (s.Key == "smtp.host" || s.Key == "smtp.username" || s.Key == "smtp.password" || s.Key == "smtp.from_email") {
      EXPECT_EQ(s.Value, "") << "a fresh install sends no mail";
    }
  }
  EXPECT_EQ(read_only, 3);
  // Compares the whole text, so the order of the members and the lack of spaces between them count
  // too. Adding or moving a default setting shifts the indexes used here and below.
  EXPECT_EQ(settings[3].Options,
            "[{\"value\":\"realtime\",\"label\":\"Real-time Monitoring\",\"description\":\"30s intervals - Best for "
            "critical devices\"},{\"value\":\"balanced\",\"label\":\"Balanced Performance\",\"description\":\"60s "
            "intervals - Recommended for most deployments\"},{\"value\":\"power_saving\",\"label\":\"Power "
            "Saving\",\"description\":\"120s intervals - Optimized for battery-powered devices\"}]");
  EXPECT_EQ(nlohmann::json::parse(settings[25].Options).size(), 5u);
  EXPECT_EQ(settings[20].Type, "password");

  const auto policies = GetDefaultDataRetentionPolicies();
  ASSERT_EQ(policies.size(), 10u);
  EXPECT_EQ(policies[6].Category, "upgrade_operations");
  EXPECT_EQ(policies[6].SubCategory, "");
  EXPECT_EQ(policies[6].RetentionDays, 365);
  // Runs the shipped policies through the retention check, so a default outside 1 to 3650 days
  // fails here.
  for (const auto& p : policies) EXPECT_TRUE(p.ValidateRetentionDays());
}

}  // namespace
}  // namespace qelvar::models

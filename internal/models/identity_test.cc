/*
 * Exercises SystemIdentity through database creates, saves and deletes, and ParseUUIDForm()
 * directly. The fixture opens a new database for each test; the connection test opens its own with
 * a pool of one. Log output is captured around some of the calls that handle a secret and searched
 * to show that the secret does not appear.
 */
#include "internal/models/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/models/records_testing.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;

class IdentityRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::OpenRecordsDB<SystemIdentity>(dir_); }
  void TearDown() override { db_.Pool().Close(); }
  // Counts by plain SQL, apart from the record code under test; -1 marks a failed query, which no
  // real count can equal.
  int64_t Rows() {
    auto r = db_.Pool().QueryRow("SELECT count(*) FROM system_identity");
    return r ? r->Int(0) : -1;
  }

  // Declared before db_ so that it is destroyed after it, as members go in reverse order.
  sql::TestDir dir_;
  orm::DB db_;
};

TEST_F(IdentityRecordTest, CreateChecksTheUUIDAndTheSecretLength) {
  struct Case {
    const char* name;
    std::string uuid;
    std::string secret;
    std::string error_prefix;  // empty: written
  };
  // The cases share one table, so just one may be accepted. An empty UUID is generated, which lets
  // the first case reach the length check with 31 characters, one short of the limit; the other
  // secrets have exactly 32.
  const Case cases[] = {
      {"31-character secret", "", std::string(31, 's'), "系統密鑰長度必須至少32字符"},
      {"not a UUID", "not-a-uuid", std::string(32, 's'), "系統UUID格式無效: invalid UUID length: 10"},
      {"bad urn prefix", "urx:uuid:0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d", std::string(32, 's'),
       "系統UUID格式無效: invalid urn prefix"},
      {"bad hex", "0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0g", std::string(32, 's'),
       "系統UUID格式無效: invalid UUID format"},
      {"32 characters in braces", "{0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d}", std::string(32, 's'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemIdentity id;
    id.SystemUUID = c.uuid;
    id.SystemSecret = c.secret;
    LogCapture logs;
    auto st = db_.Create(id);
    logs.Stop();
    EXPECT_THAT(logs.Text(), Not(HasSubstr(c.secret)));
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(st) << ErrorText(st);
    } else {
      EXPECT_THAT(ErrorText(st), StartsWith(c.error_prefix));
    }
  }
  EXPECT_EQ(Rows(), 1);
}

TEST_F(IdentityRecordTest, OneRowThatIsNeverDeletedAndASecretNeverShown) {
  SystemIdentity id;
  LogCapture logs;
  ASSERT_TRUE(db_.Create(id));
  logs.Stop();
  EXPECT_EQ(id.SystemUUID.size(), 36u);
  // Index 14 opens the third group, which holds the version digit: 4 means a random UUID.
  EXPECT_EQ(id.SystemUUID[14], '4');
  ASSERT_EQ(id.SystemSecret.size(), 128u);
  EXPECT_EQ(id.SystemSecret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_THAT(logs.Text(), Not(HasSubstr(id.SystemSecret)));

  SystemIdentity second;
  // Long enough to pass the length check, so that the row count is what refuses it.
  second.SystemSecret = std::string(40, 'z');
  EXPECT_EQ(ErrorText(db_.Create(second)), "系統身份已存在，每個系統只能有一個身份");
  EXPECT_EQ(ErrorText(db_.Delete(id)), "禁止刪除系統身份");
  EXPECT_EQ(ErrorText(db_.HardDelete(id)), "禁止刪除系統身份");
  EXPECT_EQ(Rows(), 1);

  // An update logs the secret's change only as redacted and moves LastUpdatedAt.
  const std::string old_secret = id.SystemSecret;
  ASSERT_TRUE(id.RegenerateSecret());
  EXPECT_NE(id.SystemSecret, old_secret);
  // Taken after RegenerateSecret() has set LastUpdatedAt, so the check below concerns the time set
  // by the save.
  const auto before = core::Now();
  LogCapture update;
  ASSERT_TRUE(db_.Save(id));
  update.Stop();
  EXPECT_GE(id.LastUpdatedAt, before);
  EXPECT_TRUE(update.Has("[REDACTED]"));
  EXPECT_THAT(update.Text(), Not(HasSubstr(id.SystemSecret)));
  EXPECT_THAT(update.Text(), Not(HasSubstr(old_secret)));

  EXPECT_TRUE(id.ValidateSecret(id.SystemSecret));
  EXPECT_FALSE(id.ValidateSecret(old_secret));
  EXPECT_FALSE(id.ValidateSecret(""));

  const std::string json = orm::ToJson(id);
  EXPECT_THAT(json, Not(HasSubstr("system_secret")));
  EXPECT_THAT(json, HasSubstr("\"system_uuid\":\"" + id.SystemUUID + "\""));
}

// The one-row count and the update's read run on the statement's own
// connection: a single pooled connection is enough.
TEST(IdentityHooksTest, ReadOnTheStatementsOwnConnection) {
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<SystemIdentity>(dir, /*max_open=*/1);
  SystemIdentity id;
  ASSERT_TRUE(db.Create(id));
  SystemIdentity second;
  // This error needs a count that succeeded, so the hook did read while the insert held the sole
  // connection.
  EXPECT_EQ(ErrorText(db.Create(second)), "系統身份已存在，每個系統只能有一個身份");
  ASSERT_TRUE(id.RegenerateSecret());
  EXPECT_TRUE(db.Save(id));
  db.Pool().Close();
}

TEST(ParseUUIDFormTest, AcceptsTheFourForms) {
  for (const char* ok : {"0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d", "0B7D3C1E5A3F4B8E9C1D2F6A7E8B9C0D",
                         "{0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d}", "URN:UUID:0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d"}) {
    EXPECT_TRUE(ParseUUIDForm(ok)) << ok;
  }
  // In turn: length 0, a wrong character where index 8 needs a hyphen, 38 characters without
  // braces, and a non-hex digit in the bare form.
  for (const char* bad : {"", "0b7d3c1e+5a3f-4b8e-9c1d-2f6a7e8b9c0d", "(0b7d3c1e-5a3f-4b8e-9c1d-2f6a7e8b9c0d)",
                          "0b7d3c1e5a3f4b8e9c1d2f6a7e8b9c0z"}) {
    EXPECT_FALSE(ParseUUIDForm(bad)) << bad;
  }
}

}  // namespace
}  // namespace qelvar::models

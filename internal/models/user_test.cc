/*
 * Runs the create, update and password methods of the user and password reset records against a
 * database opened afresh for each test. Most tests walk a table of cases: each case builds a
 * record, passes it through the mapper or a method, then compares the returned status, the record
 * in memory and the stored row. Log output is captured around the call under test and stopped
 * before it is read, so that plain passwords and reset codes can be shown to stay out of it. The
 * logger's rate limits outlive a case, so tests that expect a certain line reset them first.
 */
#include "internal/models/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

// Reference bcrypt vectors ("U*U" and a 72-byte password).
constexpr std::string_view kUStarU = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
constexpr std::string_view k72Hash = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
// 10 digits, 26 lower-case letters, 26 upper-case letters and 10 digits again make 72 bytes, the
// longest input bcrypt takes into account.
constexpr std::string_view k72 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The rate limit of "models.user" (burst 5 a second) would drop warnings of
// back-to-back cases; each case starts with a fresh allowance.
void FreshLimits() {
  for (const char* module : {"models.user", "models.password_reset"}) {
    // A logger may have no limiter, hence the test before the reset.
    if (const auto& limiter = ModelLogger(module).GetRateLimiter()) limiter->Reset();
  }
}

class UserRecordsTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so rows of one test are not seen by the
  // next and the row counts below can be exact.
  void SetUp() override { db_ = testing::OpenRecordsDB<User, PasswordReset>(dir_); }
  void TearDown() override { db_.Pool().Close(); }

  // Gives -1 when the query fails, which keeps a broken query apart from an empty table (0). The
  // table name is joined into the text because a placeholder cannot stand for an identifier;
  // callers pass literals.
  int64_t Rows(const std::string& table) {
    auto r = db_.Pool().QueryRow("SELECT count(*) FROM " + table);
    return r ? r->Int(0) : -1;
  }
  std::string StoredPassword(const std::string& username) {
    auto r = db_.Pool().QueryRow("SELECT password FROM users WHERE username = ?", {sql::Value(username)});
    return r ? r->Text(0) : "<none>";
  }
  static User NewUser(std::string username, std::string password) {
    User u;
    // Must come before the move below, which leaves username with unspecified content.
    u.Email = username + "@example.com";  // unique like the name
    u.Username = std::move(username);
    u.Password = std::move(password);
    return u;
  }

  // Declared before db_ so that it is destroyed after it: the directory outlives the database
  // object that was opened in it.
  sql::TestDir dir_;
  orm::DB db_;
};

TEST_F(UserRecordsTest, CreateHashesEveryValueThatIsNotABcryptHash) {
  std::string b_hash(kUStarU);
  // Index 2 is the version letter: in "$2a$05$" the bytes 0 to 3 are '$', '2', 'a', '$'. The rest
  // of the hash stays valid.
  b_hash[2] = 'b';
  std::string x_hash(kUStarU);
  x_hash[2] = 'x';
  struct Case {
    const char* name;
    std::string password;
    bool stored_unchanged;  // taken as an existing hash
    std::string error;
  };
  // Length alone must not pass for a hash. The third case has 7 + 52 + 1 = 60 bytes and a proper
  // prefix, but ends in '!', which is outside the bcrypt alphabet, so it has to be hashed like any
  // other password.
  const Case cases[] = {
      {"59 bytes", std::string(59, 'p'), false, ""},
      {"60 bytes of plain text", std::string(60, 'p'), false, ""},
      {"60 bytes that look almost like a hash", "$2a$05$" + std::string(52, 'a') + "!", false, ""},
      {"old $2x$ form", x_hash, false, ""},
      {"72 bytes", std::string(k72), false, ""},
      {"73 bytes", std::string(73, 'p'), false, "bcrypt: password length exceeds 72 bytes"},
      {"$2a$ hash", std::string(kUStarU), true, ""},
      {"$2b$ hash", b_hash, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate name for each case, and with it a separate e-mail, keeps a clash with an earlier
    // row from being mistaken for the result under test.
    const std::string username = "user" + std::to_string(n++);
    User u = NewUser(username, c.password);
    LogCapture logs;
    auto st = db_.Create(u);
    logs.Stop();
    // Checked ahead of the error branch, so a refused password is covered as well as a stored one.
    EXPECT_THAT(logs.Text(), Not(HasSubstr(c.password)));
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorText(st), c.error);
      EXPECT_EQ(StoredPassword(username), "<none>");
      continue;
    }
    ASSERT_TRUE(st) << ErrorText(st);
    const std::string stored = StoredPassword(username);
    if (c.stored_unchanged) {
      EXPECT_EQ(stored, c.password);
      continue;
    }
    // New hashes carry cost 08 while the reference vectors carry 05, so this prefix shows that the
    // value was hashed during the create and not copied from a fixture.
    EXPECT_EQ(stored.substr(0, 7), "$2a$08$") << stored;
    EXPECT_TRUE(crypto::IsBcryptHash(stored));
    EXPECT_TRUE(u.CheckPassword(c.password)) << "the plain text still logs in";
  }
}

TEST_F(UserRecordsTest, CheckPasswordAcceptsOnlyTheMatchingBcryptHash) {
  std::string b_hash(kUStarU);
  b_hash[2] = 'b';
  struct Case {
    const char* name;
    std::string stored;
    std::string plain;
    bool match;
  };
  // The 73-byte case matters because bcrypt reads at most 72 bytes: without a length check the
  // extra "x" would be ignored and the password would match. The last four cases show that a
  // stored value which is not a bcrypt hash fails even when it equals the input.
  const Case cases[] = {
      {"$2a$ vector", std::string(kUStarU), "U*U", true},
      {"$2b$ vector", b_hash, "U*U", true},
      {"72-byte vector", std::string(k72Hash), std::string(k72), true},
      {"wrong password", std::string(kUStarU), "U*U*", false},
      {"beyond 72 bytes never matches", std::string(k72Hash), std::string(k72) + "x", false},
      {"plain text stored", "secret", "secret", false},
      {"DES form stored", "abJnggxhB/yWI", "U*U", false},
      {"MD5-crypt stored", "$1$saltsalt$qjXMvbEw8oaL.CzflDugX/", "U*U", false},
      {"empty stored", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u;
    // The user is built by hand and not stored; the check works on the record's own Password
    // field.
    u.UUID = *core::NewUUID();
    u.Username = "alice";
    u.Password = c.stored;
    FreshLimits();
    LogCapture logs;
    auto st = u.CheckPassword(c.plain);
    logs.Stop();
    EXPECT_EQ(st.has_value(), c.match) << ErrorText(st);
    if (c.match) {
      EXPECT_EQ(logs.Count("User authentication successful"), 1);
    } else {
      // The logger writes the first few repeats of one failure and counts the
      // rest, so a later case may find its line folded into that count.
      EXPECT_LE(logs.Count("User password check failed"), 1);
      EXPECT_EQ(logs.Count("User authentication successful"), 0);
      // The reason can be looked for only when the line itself was written and not folded into the
      // count.
      if (logs.Count("User password check failed") == 1) {
        EXPECT_TRUE(logs.Has("invalid password"));
      }
    }
  }
}

TEST_F(UserRecordsTest, CreateFillsDefaultsAndWarnsOnAnEmailWithoutAt) {
  struct Case {
    const char* name;
    User user;
    std::string error;
    bool warns;
  };
  User inactive = NewUser("carol", "secret1");
  inactive.IsActive = false;  // the column default true wins on create
  // Already a hash: fewer debug lines ahead of the warning.
  User bad_mail = NewUser("dave", std::string(kUStarU));
  bad_mail.Email = "dave.example.com";
  User admin = NewUser("erin", "secret1");
  admin.Role = "admin";
  const Case cases[] = {
      {"no username", NewUser("", "secret1"), "username is required", false},
      {"no password", NewUser("bob", ""), "password is required", false},
      {"defaults", inactive, "", false},
      {"e-mail without @", bad_mail, "", true},
      {"own role", admin, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and Create writes the generated keys into the record.
    User u = c.user;
    FreshLimits();
    LogCapture logs;
    auto st = db_.Create(u);
    logs.Stop();
    EXPECT_EQ(ErrorText(st), c.error);
    EXPECT_EQ(logs.Has("User created with invalid email format"), c.warns);
    if (!c.error.empty()) continue;
    // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. ID and UUID are
    // generated separately, hence the test that they differ.
    EXPECT_EQ(u.ID.size(), 36u);
    EXPECT_EQ(u.UUID.size(), 36u);
    EXPECT_NE(u.ID, u.UUID);
    auto stored = db_.First<User>(orm::Where("uuid = ?", {sql::Value(u.UUID)}));
    ASSERT_TRUE(stored) << stored.error().What();
    // An empty role becomes "user", as for carol, while erin keeps "admin".
    EXPECT_EQ(stored->Role, c.user.Role.empty() ? "user" : c.user.Role);
    EXPECT_TRUE(stored->IsActive);
    EXPECT_FALSE(stored->SetupCompleted);
    EXPECT_FALSE(stored->LastLogin.has_value());
  }
  // Five cases less the two refused ones leave carol, dave and erin.
  EXPECT_EQ(Rows("users"), 3);
}

TEST_F(UserRecordsTest, UpdateRefusesAnEmptyUsernameAndNeverHashes) {
  User u = NewUser("frank", "secret1");
  ASSERT_TRUE(db_.Create(u));
  const std::string hash = u.Password;

  User nameless = u;
  // Only full_name is assigned below, yet the update is refused, because the name is checked on
  // the record passed in and not among the assignments.
  nameless.Username.clear();
  auto st = db_.Updates(nameless, {orm::Assignment("full_name", sql::Value("F"))});
  EXPECT_EQ(ErrorText(st), "username cannot be empty");
  EXPECT_EQ(StoredPassword("frank"), hash);

  LogCapture logs;
  ASSERT_TRUE(db_.Updates(
      u, {orm::Assignment("role", sql::Value("admin")), orm::Assignment("password", sql::Value("plain-now"))}));
  logs.Stop();
  EXPECT_TRUE(logs.Has("User role updated"));
  EXPECT_TRUE(logs.Has("User password updated"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("plain-now")));
  // The update hook leaves hashing to whoever calls SetPassword first.
  EXPECT_EQ(StoredPassword("frank"), "plain-now");

  ASSERT_TRUE(u.SetPassword("renewed"));
  ASSERT_TRUE(db_.Save(u));
  EXPECT_TRUE(u.CheckPassword("renewed"));
  EXPECT_EQ(ErrorText(u.SetPassword(std::string(73, 'x'))), "bcrypt: password length exceeds 72 bytes");
  EXPECT_TRUE(u.CheckPassword("renewed")) << "a refused password leaves the hash as it was";
}

TEST_F(UserRecordsTest, JsonFormsHoldNoSecrets) {
  User u = NewUser("grace", "secret1");
  u.Email = "grace@example.com";
  ASSERT_TRUE(db_.Create(u));
  const auto user_json = nlohmann::json::parse(orm::ToJson(u));
  std::vector<std::string> keys;
  for (auto it = user_json.begin(); it != user_json.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the text keeps field order.
  const std::string text = orm::ToJson(u);
  EXPECT_LT(text.find("\"id\""), text.find("\"uuid\""));
  EXPECT_LT(text.find("\"deleted_at\""), text.find("\"username\""));
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("id", "created_at", "updated_at", "deleted_at", "uuid", "username",
                                                    "email", "avatar", "full_name", "role", "is_active",
                                                    "setup_completed", "last_login"));
  EXPECT_TRUE(user_json["last_login"].is_null());
  // Searches the whole text for the hash prefix, so a hash written under some other key would be
  // found too.
  EXPECT_THAT(text, Not(HasSubstr("$2a$")));

  LoginResponse resp;
  resp.AccessToken = "a";
  resp.RefreshToken = "r";
  resp.ExpiresIn = 1800;
  resp.User = u;
  resp.SetupCompleted = true;
  const std::string login = orm::ToJson(resp);
  EXPECT_THAT(login,
              HasSubstr("{\"access_token\":\"a\",\"refresh_token\":\"r\",\"expires_in\":1800,\"user\":{\"id\":"));
  EXPECT_THAT(login, HasSubstr("},\"setup_completed\":true}"));
  EXPECT_THAT(login, Not(HasSubstr("password")));

  PasswordReset r;
  r.UserID = u.ID;
  r.Email = u.Email;
  r.ResetCode = "482913";
  ASSERT_TRUE(db_.Create(r));
  const std::string reset = orm::ToJson(r);
  EXPECT_THAT(reset, Not(HasSubstr("reset_code")));
  EXPECT_THAT(reset, Not(HasSubstr("482913")));
  EXPECT_THAT(reset, HasSubstr("\"used\":false"));
}

TEST_F(UserRecordsTest, PasswordResetFillsItsKeysAndExpiry) {
  struct Case {
    const char* name;
    std::string user_id;
    std::string email;
    std::string error;
  };
  const Case cases[] = {
      {"no user", "", "a@example.com", "user ID is required"},
      {"no e-mail", "u1", "", "email is required"},
      {"valid", "u1", "a@example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordReset r;
    r.UserID = c.user_id;
    r.Email = c.email;
    r.ResetCode = "123456";
    // The expiry is set from a clock reading inside Create, so it is bounded by readings taken
    // before and after, each plus the lifetime, instead of being compared with one exact value.
    const auto before = core::Now();
    LogCapture logs;
    auto st = db_.Create(r);
    logs.Stop();
    EXPECT_EQ(ErrorText(st), c.error);
    EXPECT_THAT(logs.Text(), Not(HasSubstr("123456")));
    if (!c.error.empty()) continue;
    EXPECT_EQ(r.ID.size(), 36u);
    EXPECT_EQ(r.UUID.size(), 36u);
    EXPECT_GE(r.ExpiresAt, before + kPasswordResetLifetime);
    EXPECT_LE(r.ExpiresAt, core::Now() + kPasswordResetLifetime);
    // The limit itself still counts as valid; one nanosecond later the code has expired.
    EXPECT_FALSE(r.IsExpiredAt(r.ExpiresAt));
    EXPECT_TRUE(r.IsExpiredAt(r.ExpiresAt + std::chrono::nanoseconds(1)));
    EXPECT_FALSE(r.IsExpired());
  }
  EXPECT_EQ(Rows("password_resets"), 1);
}

}  // namespace
}  // namespace qelvar::models

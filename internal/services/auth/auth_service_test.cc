// AuthService over a real database with the full schema, on both storage
// paths, with the clock injected where time matters.
#include "internal/services/auth/auth_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/auth/auth_service_testing.h"
#include "pkg/logger/test_capture.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using std::chrono::seconds;
using testing::SignFor;
using testing::Spec;
using testing::TokenSpec;
using testing::WriteUser;

// Base fixture for both storage paths: the test parameter picks the mode of the schema database
// and of the service together. Each test gets its own database, clock and log capture.
class AuthServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  // Builds a service on the fixture's database and clock. Services made in one test share the
  // rows, but each has its own user cache, token manager and count of wrong codes.
  std::shared_ptr<AuthService> Make(std::optional<AuthConfig> config = std::nullopt) {
    AuthServiceOptions o;
    o.packaged = packaged();
    // The service reads its time through this function, so advancing clock_ ages the cached user,
    // the reset codes and the wrong-code counts without waiting.
    o.now = clock_.Fn();
    // The token manager's own lines go to a separate capture, so whatever Entries finds was
    // written by the service itself.
    o.token.log.stdout_fd = discard_.Fd();
    o.token.log.text_form = false;
    // UpdateConfig writes through a logger of its own, which defaults to the process one. Without
    // this redirection its lines would never reach capture_ and the UpdateConfig test would find
    // nothing.
    logger::LoggerOptions config_log;
    config_log.stdout_fd = capture_.Fd();
    config_log.text_form = false;
    config_log.packaged = false;
    o.config_log = config_log;
    // The null e-mail service makes ForgotPassword take its "mail not configured" branch; codes
    // are still stored.
    return NewAuthService(db_.db(), std::string(testing::kTestSecret), nullptr, config, log_, o);
  }
  // Picks the captured entries that carry this message. Tests of what must not be logged search
  // the raw text of Log() instead, since a secret could turn up in any field.
  std::vector<nlohmann::json> Entries(std::string_view message) const {
    return tests::EntriesWith(capture_.Text(), message);
  }
  std::string Log() const { return capture_.Text(); }

  repository::testing::SchemaDB db_{GetParam()};
  logger::testing::FakeClock clock_{core::Now()};
  logger::testing::Capture capture_;
  logger::testing::Capture discard_;
  // Declared after capture_ because members are initialised in declaration order and this one
  // takes the capture's descriptor.
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
};

// Runs each test of this fixture twice, with the suffix "mapper" for false and "packaged" for
// true. A derived fixture needs its own instantiation and does not run these tests again.
INSTANTIATE_TEST_SUITE_P(BothPaths, AuthServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "packaged" : "mapper"; });

// Each lifetime takes its default by itself: 30 min with a zero refresh lifetime keeps the 30 min
// and turns only the zero into 168 h.
TEST_P(AuthServiceTest, LifetimesDefaultWhenZero) {
  EXPECT_EQ(Make()->Config().AccessTokenExpiry, std::chrono::hours(1));
  EXPECT_EQ(Make()->Config().RefreshTokenExpiry, std::chrono::hours(168));
  auto auth = Make(AuthConfig{std::chrono::minutes(30), std::chrono::nanoseconds(0)});
  EXPECT_EQ(auth->Config().AccessTokenExpiry, std::chrono::minutes(30));
  EXPECT_EQ(auth->Config().RefreshTokenExpiry, std::chrono::hours(168));
}

// The guards' check takes access tokens only: neither a refresh token nor a
// token issued before tokens were typed.
TEST_P(AuthServiceTest, ValidateTokenTakesAccessTokensOnly) {
  auto auth = Make();
  const models::User u = WriteUser(db_.db(), Spec("carol"));
  auto access = auth->ValidateToken(SignFor(u));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->Username, "carol");
  for (const auto& spec : {TokenSpec::Refresh(), TokenSpec::Untyped(false), TokenSpec::Untyped(true)}) {
    auto refused = auth->ValidateToken(SignFor(u, spec));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(core::Is(refused.error(), jwt::ErrWrongTokenType)) << refused.error().What();
  }
  // Signed with another secret and otherwise like the accepted token above, so only the signature
  // can be the reason for the refusal.
  EXPECT_FALSE(auth->ValidateToken(SignFor(u, TokenSpec::Secret("nope"))));
  EXPECT_FALSE(Entries("Token驗證失敗").empty());
}

// The cache may serve a changed (here: deactivated) user until its 300 s pass.
TEST_P(AuthServiceTest, OneUserCache) {
  auto auth = Make();
  const models::User a = WriteUser(db_.db(), Spec("alice"));
  const models::User b = WriteUser(db_.db(), Spec("bobby"));
  // Writes the flag straight to the table, so the service does not learn of it and its cache keeps
  // the old record. Despite the name, passing true activates the user again.
  auto deactivate = [&](const models::User& u, bool active) {
    ASSERT_TRUE(db_.db().Exec("UPDATE users SET is_active = ? WHERE uuid = ?", {active, u.UUID}));
  };

  // This read fills the cache and sets the entry's expiry to 300 s from the clock's present time.
  auto first = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->IsActive);
  deactivate(a, false);
  // One second before the expiry. The row already says inactive, so an active answer can only come
  // from the cache.
  clock_.Advance(seconds(299));
  auto hit = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get(), first->get());  // same record: no read
  EXPECT_TRUE((*hit)->IsActive);
  // Now exactly 300 s after the first read, and the entry no longer counts. It also shows that the
  // hit at 299 s did not renew it, which would have kept it until 599 s.
  clock_.Advance(seconds(1));  // the entry's 300 s are over
  auto expired = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(expired);
  EXPECT_FALSE((*expired)->IsActive);

  // A lookup of another user replaces the entry; a hit does not extend it.
  deactivate(a, true);
  // Reading bobby pushes alice out of the single slot. The clock has not moved, so her active flag
  // in the next answer proves that her row was read again.
  ASSERT_TRUE(auth->GetUserByID(b.UUID));
  auto again = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->IsActive);

  // The cache holds alice as active and the row now says inactive; only an emptied cache can give
  // the inactive answer below.
  deactivate(a, false);
  auth->ClearUserCache();
  auto cleared = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE((*cleared)->IsActive);

  // Forgetting another user keeps the entry; forgetting its user drops it.
  deactivate(a, true);
  // The cached alice is inactive while her row is active. Dropping bobby must leave her stale
  // record in place, and dropping alice must bring the row's value.
  auth->ForgetUser(b.UUID);
  EXPECT_FALSE((*auth->GetUserByID(a.UUID))->IsActive);
  auth->ForgetUser(a.UUID);
  EXPECT_TRUE((*auth->GetUserByID(a.UUID))->IsActive);
}

TEST_P(AuthServiceTest, MissingUserIsNotFoundAndNotCached) {
  auto auth = Make();
  auto missing = auth->GetUserByID("6f1c3c1e-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrUserNotFound));
  EXPECT_FALSE(Entries("用戶查詢失敗：用戶不存在").empty());

  const models::User u = WriteUser(db_.db(), Spec("dave"));
  // A soft delete keeps the row and only sets deleted_at, yet the lookup must treat it like a
  // missing user. Dave was not looked up before, so no cached record can answer.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET deleted_at = ? WHERE uuid = ?", {core::Now(), u.UUID}));
  auto deleted = auth->GetUserByID(u.UUID);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(core::Is(deleted.error(), ErrUserNotFound));
}

}  // namespace
}  // namespace qelvar::services

namespace qelvar::services {
namespace {

// ---------------------------------------------------------------------------
// The default administrator and login

class AuthFlowTest : public AuthServiceTest {
 protected:
  // Like Make, with the initial administrator's password and address set. It creates no user;
  // CreateDefaultAdminUser does, or Login on an empty table in packaged mode.
  std::shared_ptr<AuthService> Admin(std::optional<AuthConfig> config = std::nullopt) {
    auto auth = Make(config);
    auth->SetInitialAdminAccount("tulip947", "admin@qelvar.local");
    return auth;
  }
  int64_t Count(const std::string& q, sql::Args args = {}) { return db_.Count(q, args); }
  // Gives one value as text, with a NULL read as "<NULL>". Queries join several columns with "||"
  // so that one comparison checks them all; booleans show as 1 or 0.
  std::string Scalar(const std::string& q, sql::Args args = {}) { return db_.Scalar(q, args); }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, AuthFlowTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "packaged" : "mapper"; });

TEST_P(AuthFlowTest, DefaultAdministratorOnceOnAFreshTable) {
  auto auth = Admin();
  ASSERT_TRUE(auth->CreateDefaultAdminUser());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Scalar("SELECT email FROM users WHERE username = 'admin'"), "admin@qelvar.local");
  EXPECT_EQ(Scalar("SELECT role || '/' || is_active || '/' || setup_completed || '/' || full_name FROM users"),
            "admin/1/0/System Administrator");
  // The administrator's row carries one and the same value in uuid and id.
  EXPECT_EQ(Scalar("SELECT uuid = id FROM users"), "1");
  EXPECT_FALSE(Entries("系統初始化").empty());
  // With a live user present the second call succeeds without inserting, so it can run at every
  // start.
  ASSERT_TRUE(auth->CreateDefaultAdminUser());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_FALSE(Entries("用戶已存在，跳過創建默認管理員").empty());
  // Both configured values are searched for in the whole log, after one call that created the user
  // and one that skipped it.
  EXPECT_EQ(Log().find("tulip947"), std::string::npos);
  EXPECT_EQ(Log().find("admin@qelvar.local"), std::string::npos);

  auto login = auth->Login("admin", "tulip947");
  ASSERT_TRUE(login) << login.error().What();
  // Login works before the first setup is done; the flag in the answer is what tells the caller
  // that it is still open.
  EXPECT_FALSE(login->SetupCompleted);
  EXPECT_EQ(login->User.Username, "admin");
}

// The decision to create looks at live users only, while the unique user name also covers
// soft-deleted rows. The steps here play these two rules against each other.
TEST_P(AuthFlowTest, DefaultAdministratorEdges) {
  // No configured password: nothing is created.
  auto bare = Make();
  EXPECT_FALSE(bare->CreateDefaultAdminUser());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
  // Only soft-deleted users: created; a deleted "admin" holds the unique name.
  models::User old = WriteUser(db_.db(), Spec("admin"));
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET deleted_at = ? WHERE uuid = ?", {core::Now(), old.UUID}));
  // No live user is left, so the insert is tried and fails on the name of the deleted row. The
  // database's own message stays in the returned error.
  auto st = Admin()->CreateDefaultAdminUser();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("UNIQUE"), std::string::npos) << st.error().What();
  // Renaming the deleted row frees the name "admin", and the same call then succeeds. The table
  // ends with two rows, one of them live.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET username = 'old-admin' WHERE uuid = ?", {old.UUID}));
  ASSERT_TRUE(Admin()->CreateDefaultAdminUser());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE deleted_at IS NULL"), 1);
}

TEST_P(AuthFlowTest, Login) {
  auto auth = Admin(AuthConfig{std::chrono::minutes(30), std::chrono::hours(168)});
  const models::User u = WriteUser(db_.db(), Spec("operator"));
  // The second argument of Spec is the active flag, so this user has a valid password but may not
  // log in.
  WriteUser(db_.db(), Spec("sleeper", false));

  auto by_name = auth->Login("operator", "s3cret-pass");
  ASSERT_TRUE(by_name) << by_name.error().What();
  // ExpiresIn is in seconds: 30 min of access lifetime gives 1800, the same distance as between
  // the issue and expiry times in the token's claims below.
  EXPECT_EQ(by_name->ExpiresIn, 1800);
  EXPECT_TRUE(by_name->SetupCompleted);
  ASSERT_TRUE(by_name->User.LastLogin.has_value());
  // The login time must be in the row as well as in the answer, so the stored value is checked
  // separately.
  EXPECT_NE(Scalar("SELECT last_login FROM users WHERE uuid = ?", {u.UUID}), "<NULL>");
  auto claims = auth->ValidateToken(by_name->AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Email, "operator@example.com");
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 1800);
  const std::string json = orm::ToJson(*by_name);
  EXPECT_EQ(json.find("password"), std::string::npos);
  // Position 1 is right after the opening brace: access_token is the first key and the JSON has no
  // space before it.
  EXPECT_EQ(json.find("\"access_token\""), 1u);

  EXPECT_TRUE(auth->Login("operator@example.com", "s3cret-pass"));
  struct Case {
    const char* name;
    const char* password;
    const core::ErrorKind& want;
  };
  // An unknown name and a wrong password give the same error kind. The inactive user gets
  // ErrUserInactive even with a wrong password, so the active flag is checked before the password.
  const Case cases[] = {
      {"operator", "wrong", ErrInvalidCredentials},
      {"nobody", "s3cret-pass", ErrInvalidCredentials},
      {"sleeper", "wrong", ErrUserInactive},
      {"sleeper", "s3cret-pass", ErrUserInactive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = auth->Login(c.name, c.password);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), c.want)) << r.error().What();
  }
  EXPECT_FALSE(Entries("用戶登錄失敗：密碼驗證失敗").empty());
  EXPECT_EQ(Log().find("s3cret-pass"), std::string::npos);
  // Searched with its quotes, so that only a field holding the complete name would match, not a
  // message that contains the word.
  EXPECT_EQ(Log().find("\"operator\""), std::string::npos);  // names only masked

  // A failed update of the last login still lets the login succeed.
  ASSERT_TRUE(
      db_.db().Pool().Exec("CREATE TRIGGER no_last_login BEFORE UPDATE OF last_login ON users "
                           "BEGIN SELECT RAISE(ABORT, 'read only'); END"));
  // The trigger aborts every write of last_login, so that update fails after the password was
  // accepted. The user still gets the tokens and the failure is only logged.
  EXPECT_TRUE(auth->Login("operator", "s3cret-pass"));
  EXPECT_FALSE(Entries("用戶登錄更新登錄時間失敗").empty());
}

TEST_P(AuthFlowTest, LoginOnAnEmptyTable) {
  auto auth = Admin();
  auto r = auth->Login("admin", "tulip947");
  // The paths differ by design: the mapper path answers as for an unknown user and leaves the
  // table empty, while packaged mode creates the administrator during the login.
  if (!packaged()) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidCredentials));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 0);
    return;
  }
  // Packaged mode creates the administrator first.
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->SetupCompleted);
}

TEST_P(AuthFlowTest, RefreshToken) {
  auto auth = Admin();
  models::User u = WriteUser(db_.db(), Spec("rita"));
  auto login = auth->Login("rita", "s3cret-pass");
  ASSERT_TRUE(login);
  auto fresh = auth->RefreshToken(login->RefreshToken);
  ASSERT_TRUE(fresh) << fresh.error().What();
  EXPECT_EQ(fresh->User.UUID, u.UUID);
  EXPECT_TRUE(auth->RefreshToken(login->RefreshToken));  // the presented token stays valid
  // Only a refresh token buys a pair.
  for (const std::string& other : {login->AccessToken, SignFor(u, TokenSpec::Untyped(true))}) {
    auto refused = auth->RefreshToken(other);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(core::Is(refused.error(), jwt::ErrWrongTokenType)) << refused.error().What();
  }

  // The new access token carries the stored values.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET username = 'rita2', role = 'viewer' WHERE uuid = ?", {u.UUID}));
  // The row was changed behind the service's back and the clock stands still, so the new name and
  // role show that a refresh reads the row and uses neither the cache nor the old token's claims.
  auto renamed = auth->RefreshToken(login->RefreshToken);
  ASSERT_TRUE(renamed);
  auto claims = auth->ValidateToken(renamed->AccessToken);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Username, "rita2");
  EXPECT_EQ(claims->Role, "viewer");

  ASSERT_TRUE(db_.db().Exec("UPDATE users SET is_active = 0 WHERE uuid = ?", {u.UUID}));
  // The refresh token itself is still valid; the user's present state refuses it. Deactivating a
  // user thus stops new pairs at once.
  auto inactive = auth->RefreshToken(login->RefreshToken);
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(core::Is(inactive.error(), ErrUserInactive));
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET deleted_at = ? WHERE uuid = ?", {core::Now(), u.UUID}));
  auto deleted = auth->RefreshToken(login->RefreshToken);
  ASSERT_FALSE(deleted);
  // The row is inactive and deleted by now, and the answer is "not found": deleted rows are left
  // out before the active flag is looked at.
  EXPECT_TRUE(core::Is(deleted.error(), ErrUserNotFound));
  EXPECT_FALSE(auth->RefreshToken(""));
  EXPECT_FALSE(auth->RefreshToken("garbage"));
  EXPECT_FALSE(auth->RefreshToken(SignFor(u, TokenSpec::Lifetime(seconds(-5)))));
}

TEST_P(AuthFlowTest, UpdateConfig) {
  auto auth = Admin();
  WriteUser(db_.db(), Spec("uma"));
  // An empty configuration keeps the lifetimes in force, here the defaults, instead of resetting
  // anything.
  auth->UpdateConfig(std::nullopt);
  EXPECT_EQ(auth->Config().AccessTokenExpiry, std::chrono::hours(1));
  EXPECT_FALSE(Entries("收到空配置，跳過更新").empty());
  // The same lifetimes still rebuild the manager (its "no change" line is DEBUG, below the logger's INFO).
  auth->UpdateConfig(AuthConfig{std::chrono::hours(1), std::chrono::hours(168)});
  // Exactly one entry: the empty configuration before it must not have logged an update.
  EXPECT_EQ(Entries("認證服務配置更新").size(), 1u);
  EXPECT_TRUE(Entries("Token 過期時間已更新").empty());
  auth->UpdateConfig(AuthConfig{std::chrono::minutes(15), std::chrono::hours(72)});
  auto entry = Entries("Token 過期時間已更新");
  ASSERT_EQ(entry.size(), 1u);
  // Durations are logged in hours, minutes and seconds form, so 15 min reads "15m0s".
  EXPECT_EQ(tests::EntryField(entry[0], "new_access_expiry"), "15m0s");
  auto login = auth->Login("uma", "s3cret-pass");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->ExpiresIn, 900);
  // The login answer gives only the access lifetime, so the refresh token has to be opened to see
  // its own. Another manager with the same secret can do that; its one-hour lifetimes do not
  // matter, because the times compared are those inside the token.
  auto claims = jwt::NewTokenManager(std::string(testing::kTestSecret), std::chrono::hours(1), std::chrono::hours(1))
                    ->ValidateToken(login->RefreshToken, jwt::TokenType::kRefresh);
  ASSERT_TRUE(claims);
  EXPECT_EQ(*claims->ExpiresAt - *claims->IssuedAt, 72 * 3600);
}

// ---------------------------------------------------------------------------
// Reset codes and the first login

class ResetTest : public AuthFlowTest {
 protected:
  // A code row as ForgotPassword stores it, with a code the test knows.
  std::string AddCode(const models::User& u, const std::string& code, core::TimePoint expires) {
    const std::string id = *core::NewUUID();
    // The table holds only the SHA-256 of a code, so a code issued by ForgotPassword cannot be
    // read back. Storing the hash of a known code lets the tests redeem it.
    EXPECT_TRUE(db_.db().Pool().Exec(
        "INSERT INTO password_resets (id, created_at, updated_at, user_id, email, reset_code, expires_at, used) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
        {id, core::Now(), core::Now(), u.UUID, u.Email, crypto::Sha256Hex(code), expires}));
    return id;
  }
  // Gives "used/live": "0/1" is an open code, "1/1" a redeemed one. It suits rows that still
  // exist; voided codes are counted instead, because the packaged path deletes their rows.
  std::string Open(const std::string& id) {
    return Scalar("SELECT used || '/' || (deleted_at IS NULL) FROM password_resets WHERE id = ?", {id});
  }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, ResetTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "packaged" : "mapper"; });

TEST_P(ResetTest, ForgotPasswordStoresOneOpenCode) {
  auto auth = Admin();
  const models::User u = WriteUser(db_.db(), Spec("fred"));
  // The third argument of Spec leaves the setup uncompleted, which makes ForgotPassword refuse
  // this user although the address exists.
  WriteUser(db_.db(), Spec("newbie", true, false));

  // The address is compared exactly, so different letter case means another, unknown address.
  auto upper = auth->ForgotPassword("FRED@example.com");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(core::Is(upper.error(), ErrUserNotFound));
  auto unsetup = auth->ForgotPassword("newbie@example.com");
  ASSERT_FALSE(unsetup);
  EXPECT_TRUE(core::Is(unsetup.error(), ErrSetupNotCompleted));
  // Both refusals come before anything is stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets"), 0);

  // Mail is not configured: the code is stored all the same.
  ASSERT_TRUE(auth->ForgotPassword("fred@example.com"));
  ASSERT_TRUE(auth->ForgotPassword("fred@example.com"));
  EXPECT_FALSE(Entries("郵件服務未配置，無法發送重置郵件").empty());
  // The second request voided the first code: deleted by hand-written SQL, marked deleted by the mapper.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets WHERE used = 0 AND deleted_at IS NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets"), packaged() ? 1 : 2);
  // 64 characters are the hex form of a SHA-256 hash; the six digits themselves would give 6.
  EXPECT_EQ(Scalar("SELECT length(reset_code) || '/' || email FROM password_resets WHERE deleted_at IS NULL"),
            "64/fred@example.com");
  // The hand-written SQL leaves the uuid column empty and the mapper fills it, so a reader of this
  // table must not rely on it.
  EXPECT_EQ(Scalar("SELECT uuid IS NULL FROM password_resets WHERE deleted_at IS NULL"), packaged() ? "1" : "0");
  // julianday counts in days, so the difference times 1440 is in minutes. The rounding takes up
  // the floating-point error before the comparison with the 15 min lifetime.
  EXPECT_EQ(Scalar("SELECT CAST(round((julianday(expires_at) - julianday(created_at)) * 1440) AS INTEGER) "
                   "FROM password_resets WHERE deleted_at IS NULL"),
            "15");
  EXPECT_NE(u.UUID, "");
}

TEST_P(ResetTest, ResetPasswordRedeemsOnce) {
  auto auth = Admin();
  const models::User u = WriteUser(db_.db(), Spec("gina", false));  // inactive users may reset too
  const models::User other = WriteUser(db_.db(), Spec("hank"));
  const core::TimePoint expires = clock_.Now() + std::chrono::minutes(15);
  const std::string id = AddCode(u, "012345", expires);

  // A code belongs to one address: gina's code with hank's address is refused as any wrong code,
  // and her row stays untouched.
  auto wrong_mail = auth->ResetPassword(other.Email, "012345", "brand-new");
  ASSERT_FALSE(wrong_mail);
  EXPECT_TRUE(core::Is(wrong_mail.error(), ErrInvalidResetCode));
  // bcrypt takes at most 72 bytes, so 73 fail. This is not an invalid code, and the code must
  // survive the failure so that the user can try again with a shorter password.
  auto too_long = auth->ResetPassword(u.Email, "012345", std::string(73, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().What(), "failed to set new password: bcrypt: password length exceeds 72 bytes");
  EXPECT_EQ(Open(id), "0/1");  // still redeemable

  // Accepted at the instant of its expiry, refused after it (the row unchanged).
  clock_.Set(expires + std::chrono::nanoseconds(1));
  auto late = auth->ResetPassword(u.Email, "012345", "brand-new");
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), ErrInvalidResetCode));
  EXPECT_EQ(Open(id), "0/1");
  clock_.Set(expires);
  ASSERT_TRUE(auth->ResetPassword(u.Email, "012345", "brand-new"));
  EXPECT_EQ(Open(id), "1/1");
  auto again = auth->ResetPassword(u.Email, "012345", "another-one");
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::Is(again.error(), ErrInvalidResetCode));

  // Login refuses an inactive user before it looks at the password. Without this update the old
  // password would fail for the wrong reason and the new one could not be shown to work.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET is_active = 1 WHERE uuid = ?", {u.UUID}));
  EXPECT_FALSE(auth->Login("gina", "s3cret-pass"));
  EXPECT_TRUE(auth->Login("gina", "brand-new"));
  EXPECT_EQ(Log().find("012345"), std::string::npos);
  EXPECT_EQ(Log().find("brand-new"), std::string::npos);
}

TEST_P(ResetTest, FiveWrongCodesVoidTheOpenOnes) {
  auto auth = Admin();
  const models::User u = WriteUser(db_.db(), Spec("ivan"));
  const std::string id = AddCode(u, "424242", clock_.Now() + std::chrono::minutes(15));
  // Four wrong tries, one below the limit, with the clock standing still so that all fall in one
  // window. The code must still be open afterwards.
  for (int i = 0; i < kMaxWrongResetCodes - 1; ++i) {
    auto r = auth->ResetPassword(u.Email, "000000", "brand-new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Is(r.error(), ErrInvalidResetCode));
  }
  EXPECT_EQ(Open(id), "0/1");
  // Another wrong code than before: tries are counted for the address, not for the code that was
  // typed.
  EXPECT_FALSE(auth->ResetPassword(u.Email, "999999", "brand-new"));  // the fifth
  EXPECT_EQ(Count("SELECT COUNT(*) FROM password_resets WHERE used = 0 AND deleted_at IS NULL"), 0);
  // The right code comes too late, because voiding hit the open row itself; the answer does not
  // differ from that for a wrong code.
  auto voided = auth->ResetPassword(u.Email, "424242", "brand-new");
  ASSERT_FALSE(voided);
  EXPECT_TRUE(core::Is(voided.error(), ErrInvalidResetCode));

  // A fresh code works; counts older than 15 minutes are forgotten.
  const std::string next = AddCode(u, "111111", clock_.Now() + std::chrono::hours(1));
  for (int i = 0; i < kMaxWrongResetCodes - 2; ++i) EXPECT_FALSE(auth->ResetPassword(u.Email, "000000", "x-pass"));
  // Three tries before this step and two after it make five, which would void the code if the old
  // count lasted. It stays open, so a count is dropped once it is exactly 15 min old.
  clock_.Advance(kWrongResetCodeWindow);
  EXPECT_FALSE(auth->ResetPassword(u.Email, "000000", "x-pass"));
  EXPECT_FALSE(auth->ResetPassword(u.Email, "000000", "x-pass"));
  EXPECT_EQ(Open(next), "0/1");
  EXPECT_TRUE(auth->ResetPassword(u.Email, "111111", "brand-new"));
}

TEST_P(ResetTest, CompleteInitialSetup) {
  auto repo = repository::NewSettingsRepository(db_.db(), logger::Logger(), {.packaged = packaged(), .stdout_fd = 1});
  // Seeds the settings first, so that the setup meets an existing management address row; the end
  // of the test covers the missing one.
  ASSERT_TRUE(repo->InitializeDefaultSettings());
  auto auth = Admin();
  ASSERT_TRUE(auth->CreateDefaultAdminUser());
  const std::string admin = Scalar("SELECT uuid FROM users WHERE username = 'admin'");
  const models::User other = WriteUser(db_.db(), Spec("jane"));
  // Reads value, category, type and description in one string, so a change to any of them shows.
  auto ip = [&] {
    return Scalar(
        "SELECT value || '/' || category || '/' || type || '/' || description FROM "
        "system_settings WHERE key = 'network.management_ip'");
  };
  const std::string seeded = ip();

  // An empty management address means "not given": e-mail, password and flag are set and the
  // setting keeps its seeded value.
  ASSERT_TRUE(auth->CompleteInitialSetup(admin, "ops@example.com", "first-own-pass", ""));
  EXPECT_EQ(ip(), seeded);
  EXPECT_EQ(Scalar("SELECT email || '/' || setup_completed FROM users WHERE uuid = ?", {admin}), "ops@example.com/1");
  // The setup can run again for a user who has completed it, and keeping the own address does not
  // break the unique rule. In the setting only the value changes; the seeded description stays.
  ASSERT_TRUE(auth->CompleteInitialSetup(admin, "ops@example.com", "second-pass", "192.168.10.5"));
  EXPECT_EQ(ip(), "192.168.10.5/network/string/Qelvar management IP address for AP discovery");
  auto login = auth->Login("admin", "second-pass");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->SetupCompleted);
  EXPECT_FALSE(auth->Login("admin", "tulip947"));

  // Another user's address: nothing changes.
  auto taken = auth->CompleteInitialSetup(admin, other.Email, "third-pass", "10.1.1.1");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().What().find("failed to update user: UNIQUE constraint failed"), std::string::npos)
      << taken.error().What();
  EXPECT_TRUE(auth->Login("admin", "second-pass"));
  EXPECT_EQ(ip().substr(0, 12), "192.168.10.5");

  auto missing = auth->CompleteInitialSetup("3f1a1a1a-0000-4000-8000-000000000000", "x@example.com", "pass-word", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrUserNotFound));

  // Without the setting it is created.
  ASSERT_TRUE(db_.db().Pool().Exec("DELETE FROM system_settings WHERE key = 'network.management_ip'"));
  ASSERT_TRUE(auth->CompleteInitialSetup(admin, "ops@example.com", "second-pass", "10.0.0.9"));
  // The description differs from the seeded one, which shows that the row was inserted by the
  // setup and not restored from the defaults.
  EXPECT_EQ(ip(), "10.0.0.9/network/string/Management IP address");
  EXPECT_EQ(Log().find("second-pass"), std::string::npos);
  EXPECT_EQ(Log().find("10.0.0.9"), std::string::npos);  // addresses only masked
}

}  // namespace
}  // namespace qelvar::services

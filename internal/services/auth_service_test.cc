// AuthService over a real database with the full schema, on both storage
// paths, with the clock injected where time matters.
#include "internal/services/auth_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/auth_service_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using std::chrono::seconds;
using testing::SignFor;
using testing::Spec;
using testing::TokenSpec;
using testing::WriteUser;

// Every TEST_P here runs twice. The bool goes to both the schema database and the service options,
// so the two use the same storage path.
class AuthServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  // Without a config the service falls back to its own token lifetimes. Services made in one test
  // share the database, the clock and the log.
  std::shared_ptr<AuthService> Make(std::optional<AuthConfig> config = std::nullopt) {
    AuthServiceOptions o;
    o.packaged = packaged();
    o.now = clock_.Fn();
    // The token layer logs to a separate capture, so Entries and Log see only what is written
    // through log_ and config_log.
    o.token.log.stdout_fd = discard_.Fd();
    o.token.log.text_form = false;
    logger::LoggerOptions config_log;
    config_log.stdout_fd = capture_.Fd();
    config_log.text_form = false;
    config_log.packaged = false;
    o.config_log = config_log;
    // The secret has to match the one SignFor signs with by default, or ValidateToken would refuse
    // every token in these tests.
    return NewAuthService(db_.db(), std::string(testing::kTestSecret), nullptr, config, log_, o);
  }
  std::vector<nlohmann::json> Entries(std::string_view message) const {
    return tests::EntriesWith(capture_.Text(), message);
  }
  std::string Log() const { return capture_.Text(); }

  repository::testing::SchemaDB db_{GetParam()};
  // Starts at the real time; OneUserCache then moves it with Advance instead of waiting out the
  // 300 s.
  logger::testing::FakeClock clock_{core::Now()};
  logger::testing::Capture capture_;
  logger::testing::Capture discard_;
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
};

INSTANTIATE_TEST_SUITE_P(BothPaths, AuthServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "packaged" : "mapper"; });

TEST_P(AuthServiceTest, LifetimesDefaultWhenZero) {
  EXPECT_EQ(Make()->Config().AccessTokenExpiry, std::chrono::hours(1));
  EXPECT_EQ(Make()->Config().RefreshTokenExpiry, std::chrono::hours(168));
  // Zero means "use the default" for each lifetime by itself: the 30 minutes are kept while the
  // refresh lifetime becomes 168 hours.
  auto auth = Make(AuthConfig{std::chrono::minutes(30), std::chrono::nanoseconds(0)});
  EXPECT_EQ(auth->Config().AccessTokenExpiry, std::chrono::minutes(30));
  EXPECT_EQ(auth->Config().RefreshTokenExpiry, std::chrono::hours(168));
}

TEST_P(AuthServiceTest, ValidateTokenTakesEitherKind) {
  auto auth = Make();
  const models::User u = WriteUser(db_.db(), Spec("carol"));
  auto access = auth->ValidateToken(SignFor(u));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->Username, "carol");
  auto refresh = auth->ValidateToken(SignFor(u, TokenSpec::Refresh()));
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->UserID, u.UUID);
  // A refresh token identifies the user by UUID only, so code that accepts either kind must not
  // count on the name.
  EXPECT_EQ(refresh->Username, "");
  EXPECT_FALSE(auth->ValidateToken(SignFor(u, TokenSpec::Secret("nope"))));
  EXPECT_FALSE(Entries("Token驗證失敗").empty());
}

// The cache may serve a changed (here: deactivated) user until its 300 s pass.
TEST_P(AuthServiceTest, OneUserCache) {
  auto auth = Make();
  const models::User a = WriteUser(db_.db(), Spec("alice"));
  const models::User b = WriteUser(db_.db(), Spec("bobby"));
  // Sets is_active to the given value, so it also reactivates. It writes by SQL past the service,
  // which therefore gets no hint to drop its cached record.
  auto deactivate = [&](const models::User& u, bool active) {
    ASSERT_TRUE(db_.db().Exec("UPDATE users SET is_active = ? WHERE uuid = ?", {active, u.UUID}));
  };

  auto first = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)->IsActive);
  deactivate(a, false);
  clock_.Advance(seconds(299));
  auto hit = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->get(), first->get());  // same record: no read
  EXPECT_TRUE((*hit)->IsActive);
  clock_.Advance(seconds(1));  // the entry's 300 s are over
  // 299 + 1 = 300: at exactly 300 s the entry no longer counts, and the new read sees the
  // deactivated row.
  auto expired = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(expired);
  EXPECT_FALSE((*expired)->IsActive);

  // A lookup of another user replaces the entry; a hit does not extend it.
  deactivate(a, true);
  // The clock stands still from here on, so only the lookup of the other user can have pushed out
  // the inactive record of the first.
  ASSERT_TRUE(auth->GetUserByID(b.UUID));
  auto again = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->IsActive);

  deactivate(a, false);
  // Without this call the next lookup would still return the active record cached just above.
  auth->ClearUserCache();
  auto cleared = auth->GetUserByID(a.UUID);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE((*cleared)->IsActive);
}

TEST_P(AuthServiceTest, MissingUserIsNotFoundAndNotCached) {
  auto auth = Make();
  auto missing = auth->GetUserByID("6f1c3c1e-0000-4000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), ErrUserNotFound));
  EXPECT_FALSE(Entries("用戶查詢失敗：用戶不存在").empty());

  const models::User u = WriteUser(db_.db(), Spec("dave"));
  // The row stays in the table with deleted_at set; the lookup must report it just like a UUID
  // that has no row.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET deleted_at = ? WHERE uuid = ?", {core::Now(), u.UUID}));
  auto deleted = auth->GetUserByID(u.UUID);
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(core::Is(deleted.error(), ErrUserNotFound));
}

TEST(MaskTest, Texts) {
  struct Case {
    std::string in, text, email, ip;
  };
  // Up to two characters are hidden whole, five or six keep one at each end, seven or more keep
  // two: "10.0.0" gives "1***0", "fe80::1" gives "fe***:1". An empty text gives "***" from
  // maskText but stays empty in the other two.
  const Case cases[] = {
      {"", "***", "", ""},
      {"ab", "***", "***", "***"},
      {"admin", "a***n", "a***n", "a***n"},
      {"operator", "op***or", "op***or", "op***or"},
      {"jo@example.com", "jo***om", "***@example.com", "jo***om"},
      {"alice@example.com", "al***om", "a***e@example.com", "al***om"},
      {"a@b@c", "a***c", "a***c", "a***c"},
      {"192.168.1.20", "19***20", "19***20", "192.168.***.20"},
      {"fe80::1", "fe***:1", "fe***:1", "fe***:1"},
      {"10.0.0", "1***0", "1***0", "1***0"},
      {"1.2.3.4.5", "1.***.5", "1.***.5", "1.***.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskText(c.in), c.text);
    // Masks the part before a single "@" and keeps the domain; "jo" is too short to show any of
    // it. With two "@" it falls back to the plain text form.
    EXPECT_EQ(maskEmail(c.in), c.email);
    // Exactly four dotted parts hide the third; three or five parts, or an IPv6 address, get the
    // plain text form.
    EXPECT_EQ(maskIP(c.in), c.ip);
  }
}

}  // namespace
}  // namespace qelvar::services

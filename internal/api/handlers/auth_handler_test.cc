// The seven authentication routes in-process, behind their guards, over a
// real database: binding refusals, the error mapping and the reply forms.
#include "internal/api/handlers/auth_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/auth.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/auth/auth_service_testing.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/router.h"
#include "tests/log_entries.h"

namespace qelvar::handlers {
namespace {

using nlohmann::json;
using services::testing::Spec;
using services::testing::WriteUser;

// Each TEST_F gets a fresh fixture, so accounts, reset rows and log entries never carry over from
// one test to the next. The routes hold a raw pointer to `handler_`, which is declared before
// `engine_` and therefore destroyed after it.
class AuthHandlerTest : public ::testing::Test {
 protected:
  AuthHandlerTest() {
    // The service logs to `log_`, which the tests read back through Log(); what goes to `discard_`
    // is not read by any test here.
    auth_ = services::testing::TestAuthService(db_.db(), log_, discard_.Fd());
    handler_ = NewAuthHandler(auth_, nullptr, log_);
    AuthHandler* h = handler_.get();
    // Turns a member function pointer into a route handler. The lambda keeps only the raw `h`, so
    // it is valid as long as `handler_` is.
    auto bind = [h](void (AuthHandler::*m)(http::Context&)) { return [h, m](http::Context& c) { (h->*m)(c); }; };
    engine_.POST("/api/v1/auth/login", bind(&AuthHandler::Login));
    engine_.POST("/api/v1/auth/refresh", bind(&AuthHandler::RefreshToken));
    engine_.POST("/api/v1/auth/logout", bind(&AuthHandler::Logout));
    engine_.POST("/api/v1/auth/forgot-password", bind(&AuthHandler::ForgotPassword));
    engine_.POST("/api/v1/auth/reset-password", bind(&AuthHandler::ResetPassword));
    // Only this route and complete-setup have a guard, so only they need a token; the other five
    // are reached without one.
    engine_.GET("/api/v1/auth/me", middleware::AuthMiddleware(auth_, log_), bind(&AuthHandler::GetCurrentUser));
    engine_.POST("/api/v1/auth/complete-setup", middleware::SetupAuthMiddleware(auth_, log_),
                 bind(&AuthHandler::CompleteInitialSetup));
    // Three accounts for three situations: "operator" is active and set up, "sleeper" is inactive,
    // and "newbie" is active but has not finished its first setup. Only the first is kept, for
    // signing tokens and comparing the UUID.
    user_ = WriteUser(db_.db(), Spec("operator"));
    WriteUser(db_.db(), Spec("sleeper", false));
    WriteUser(db_.db(), Spec("newbie", true, false));
  }

  // Serves one request through the engine without a socket. An empty `token` leaves the
  // Authorization header out altogether, which is how a request without credentials is made.
  http::Response Do(std::string method, std::string path, std::string body, std::string token = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(path);
    r.body = std::move(body);
    r.headers.Set("Content-Type", "text/plain");  // the body is read as JSON whatever the type
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    return engine_.Serve(std::move(r));
  }
  // Parsing with exceptions off gives a discarded value for a body that is not JSON, so a
  // comparison fails in the test instead of throwing out of it.
  static json Body(const http::Response& r) { return json::parse(r.body, nullptr, false); }
  std::string Log() const { return capture_.Text(); }

  repository::testing::SchemaDB db_;
  logger::testing::Capture capture_;
  logger::testing::Capture discard_;
  // Initialised from `capture_`, so it has to stay declared below it.
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
  std::shared_ptr<services::AuthService> auth_;
  std::unique_ptr<AuthHandler> handler_;
  http::Engine engine_;
  models::User user_;
};

// A body that fails binding must get the one fixed 400 reply, whatever was wrong with it.
TEST_F(AuthHandlerTest, BadBodiesNeverReachTheService) {
  struct Case {
    const char* path;
    std::string body;
  };
  // Each body has a single fault, so each rule is tested alone: a missing or empty field, a
  // malformed address, a reset code of five digits beside a valid password, then a password of
  // five characters beside a valid code.
  const Case cases[] = {
      {"/api/v1/auth/login", "not json"},
      {"/api/v1/auth/login", R"({"username": "operator"})"},
      {"/api/v1/auth/login", R"({"username": "", "password": "x"})"},
      {"/api/v1/auth/refresh", "{}"},
      {"/api/v1/auth/forgot-password", R"({"email": "not-an-address"})"},
      {"/api/v1/auth/reset-password",
       R"({"email": "operator@example.com", "reset_code": "12345", "new_password": "abcdef"})"},
      {"/api/v1/auth/reset-password",
       R"({"email": "operator@example.com", "reset_code": "123456", "new_password": "abcde"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"error", "invalid request"}}));
  }
  // The service's own start messages for login and reset must be absent; the 400 alone would not
  // show that the service was never entered.
  EXPECT_TRUE(tests::EntriesWith(Log(), "用戶登錄服務處理開始").empty());
  EXPECT_TRUE(tests::EntriesWith(Log(), "密碼重置服務處理開始").empty());
  // This route is guarded, so a valid token is sent; without it the refusal could come from the
  // guard and say nothing about the body.
  const std::string token = services::testing::SignFor(user_);
  // Again one fault each: an IPv4 part above 255, a password of three characters, and an array
  // where an object is needed.
  for (const char* body : {R"({"email": "a@example.com", "new_password": "abcdef", "management_ip": "300.1.1.1"})",
                           R"({"email": "a@example.com", "new_password": "abc"})", "[]"}) {
    SCOPED_TRACE(body);
    auto r = Do("POST", "/api/v1/auth/complete-setup", body, token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r), json({{"error", "invalid request"}}));
  }
}

// Follows one account through refused logins, a good login, a refresh with the token just issued,
// and logout.
TEST_F(AuthHandlerTest, Login) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A wrong password and an unknown name get the same text, so the reply does not tell which names
  // exist. The inactive account is sent with its right password and gets a text of its own.
  const Case cases[] = {
      {R"({"username": "operator", "password": "wrong"})", 401, "invalid username or password"},
      {R"({"username": "ghost", "password": "s3cret-pass"})", 401, "invalid username or password"},
      {R"({"username": "sleeper", "password": "s3cret-pass"})", 401, "user account is inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", "/api/v1/auth/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), json({{"error", c.error}}));
  }
  // One audit entry for each refused attempt, in the order sent: the first two are the wrong
  // password and the unknown name.
  auto audits = tests::EntriesWith(Log(), "登錄嘗試失敗");
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(tests::EntryField(audits[0], "reason"), "invalid_credentials");
  EXPECT_EQ(tests::EntryField(audits[1], "reason"), "invalid_credentials");

  // The "username" field also accepts the account's e-mail address.
  auto ok = Do("POST", "/api/v1/auth/login", R"({"username": "operator@example.com", "password": "s3cret-pass"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Checked on the raw text, since nlohmann's json sorts object keys and loses the order on the
  // wire. `rfind(x, 0) == 0` means "starts with x".
  EXPECT_EQ(ok.body.rfind(R"({"access_token":")", 0), 0u);
  const json b = Body(ok);
  EXPECT_EQ(b["expires_in"], 3600);
  EXPECT_EQ(b["setup_completed"], true);
  EXPECT_EQ(b["user"]["uuid"], user_.UUID);
  EXPECT_FALSE(b["user"].contains("password"));
  // "$2a$" opens a bcrypt hash; searching the whole body catches a leaked hash under any key, not
  // just "password".
  EXPECT_EQ(ok.body.find("$2a$"), std::string::npos);
  // The password was sent in both refused and accepted logins by now, so this covers the log of
  // both paths.
  EXPECT_EQ(Log().find("s3cret-pass"), std::string::npos);

  auto refreshed = Do("POST", "/api/v1/auth/refresh", json({{"refresh_token", b["refresh_token"]}}).dump());
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_TRUE(Body(refreshed).contains("access_token"));
  // Non-empty, so it passes binding and is refused as a token: 401 here, where "{}" gives 400.
  auto bad = Do("POST", "/api/v1/auth/refresh", R"({"refresh_token": "a.b.c"})");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(Body(bad), json({{"error", "invalid or expired refresh token"}}));

  // Logout needs neither a token nor a body.
  auto out = Do("POST", "/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(Body(out), json({{"message", "logout successful"}}));
}

// Checks that the reply has exactly the twelve keys and that they come in the declared order.
TEST_F(AuthHandlerTest, CurrentUserHasTwelveKeys) {
  auto r = Do("GET", "/api/v1/auth/me", "", services::testing::SignFor(user_));
  ASSERT_EQ(r.status, 200) << r.body;
  const json b = Body(r);
  std::vector<std::string> keys;
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  // In field order on the wire.
  size_t last = 0;
  // Offsets in the raw body must rise from key to key. The quotes belong to the search text, so
  // "id" is not found inside "uuid". Two different keys cannot share an offset, so `at + 1 > last`
  // is a strict order from the second key on.
  for (const char* k : {"\"id\"", "\"uuid\"", "\"username\"", "\"email\"", "\"full_name\"", "\"role\"", "\"avatar\"",
                        "\"is_active\"", "\"setup_completed\"", "\"created_at\"", "\"updated_at\"", "\"last_login\""}) {
    const size_t at = r.body.find(k);
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at + 1, last) << k;
    last = at;
  }
  // The loop found all twelve names, so a count of twelve leaves no room for an extra key.
  EXPECT_EQ(keys.size(), 12u);
  // The token was signed directly and nobody has logged in on this database, so the key is present
  // with null.
  EXPECT_TRUE(b["last_login"].is_null());
  EXPECT_EQ(b["username"], "operator");
  auto created = core::ParseTime(core::kRFC3339Nano, b["created_at"].get<std::string>());
  EXPECT_TRUE(created) << b["created_at"];
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", "").status, 401);
}

TEST_F(AuthHandlerTest, ForgotAndResetAnswers) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    json want;
  };
  // Order matters: the third case stores a reset code, so the fourth is refused while a reset row
  // for that address exists.
  const Case cases[] = {
      {"/api/v1/auth/forgot-password", R"({"email": "ghost@example.com"})", 400, {{"error", "email not registered"}}},
      {"/api/v1/auth/forgot-password",
       R"({"email": "newbie@example.com"})",
       400,
       {{"error", "please complete initial setup first"}}},
      {"/api/v1/auth/forgot-password",
       R"({"email": "operator@example.com"})",
       200,
       {{"message", "reset code has been sent"}}},  // no mail service: stored all the same
      {"/api/v1/auth/reset-password",
       R"({"email": "operator@example.com", "reset_code": "999999", "new_password": "abcdef"})",
       400,
       {{"error", "invalid or expired reset code"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Body(r), c.want);
  }
  // One row: the two refused requests stored nothing, and the failed reset did not remove the
  // stored one.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM password_resets"), 1);
  EXPECT_EQ(Log().find("operator@example.com"), std::string::npos);
}

TEST_F(AuthHandlerTest, CompleteSetup) {
  // The operator's setup is already complete, and the route still accepts its token.
  const std::string token = services::testing::SignFor(user_);
  auto ok =
      Do("POST", "/api/v1/auth/complete-setup", R"({"email": "ops@example.com", "new_password": "abcdef"})", token);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok), json({{"message", "initial setup completed successfully"}}));
  // The body had no "management_ip", so no setting may be written for it.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM system_settings WHERE key = 'network.management_ip'"), 0);

  // A database failure sends the service's text under "details".
  ASSERT_TRUE(
      db_.db().Pool().Exec("CREATE TRIGGER no_users_update BEFORE UPDATE ON users "
                           "BEGIN SELECT RAISE(ABORT, 'users are read-only'); END"));
  auto failed = Do("POST", "/api/v1/auth/complete-setup",
                   R"({"email": "ops@example.com", "new_password": "abcdef", "management_ip": "10.0.0.2"})", token);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed)["error"], "failed to complete setup");
  // The service's prefix followed by the trigger's message, which shows the database's cause
  // reaching the client.
  EXPECT_EQ(Body(failed)["details"], "failed to update user: users are read-only");
  EXPECT_EQ(failed.body.rfind(R"({"details":)", 0), 0u);  // map replies in byte order
}

}  // namespace
}  // namespace qelvar::handlers

// The four guards in-process on a real engine, over a real database with user
// rows written by the test and tokens signed by the test.
#include "internal/api/middleware/auth.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/auth/auth_service_testing.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/router.h"
#include "tests/log_entries.h"

namespace qelvar::middleware {
namespace {

using nlohmann::json;
using services::testing::SignFor;
using services::testing::TokenSpec;
using services::testing::WriteUser;

// Each test gets a fresh database, service and engine. The routes all end in the same echo
// handler, so the status and body together show what the guard decided and what it published.
// Members are built in declaration order, so capture_ exists before log_ takes its descriptor, and
// auth_ is filled in the constructor body once db_, discard_ and log_ are ready.
class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    // The token code gets a log of its own, sent to discard_, so its output cannot add to the
    // entries the tests count in capture_.
    services::AuthServiceOptions o;
    o.token.log.stdout_fd = discard_.Fd();
    o.token.log.text_form = false;
    auth_ =
        services::NewAuthService(db_.db(), std::string(services::testing::kTestSecret), nullptr, std::nullopt, log_, o);
    active_ = WriteUser(db_.db(), services::testing::Spec("operator"));
    inactive_ = WriteUser(db_.db(), services::testing::Spec("sleeper", false));
    // The handler echoes the four keys, so a test sees what the guard published.
    auto echo = [](http::Context& c) {
      // The echo reports presence apart from content: has_keys is false when "user_id" was not
      // set, a case that a text read with GetString does not tell from an empty value.
      auto user = CurrentUser(c);
      c.JSON(200, {{"user_id", c.GetString("user_id")},
                   {"username", c.GetString("username")},
                   {"user_role", c.GetString("user_role")},
                   {"has_user", user != nullptr},
                   {"has_keys", c.Get("user_id") != nullptr}});
    };
    // The first two paths begin with a prefix isSensitiveEndpoint knows and the third does not.
    // AcceptedRequestsPublishTheOperator relies on that difference when it counts the success
    // entries.
    for (const char* path : {"/api/v1/auth/me", "/api/v1/settings/system", "/api/v1/controller/device/"}) {
      engine_.GET(path, AuthMiddleware(auth_, log_), echo);
    }
    engine_.POST("/api/v1/auth/complete-setup", SetupAuthMiddleware(auth_, log_), echo);
    engine_.GET("/api/v1/logs/download/:filename", AuthMiddlewareWithQuery(auth_, log_), echo);
    engine_.GET("/optional", OptionalAuth(auth_, log_), echo);
  }

  // Serves one request in-process. An empty authorization sends no header at all, so the "" rows
  // of the tables below test a missing header and not one with an empty value.
  http::Response Do(std::string method, std::string target, std::string authorization = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    return engine_.Serve(std::move(r));
  }
  // The last argument turns parse exceptions off: a body that is not JSON becomes a discarded
  // value, and comparing it with the expected object fails the check instead of throwing.
  static json Body(const http::Response& r) { return json::parse(r.body, nullptr, false); }
  // Reads everything captured since the test began, so counts add up over the requests of one
  // test.
  std::vector<json> Entries(std::string_view message) const { return tests::EntriesWith(capture_.Text(), message); }

  repository::testing::SchemaDB db_;
  logger::testing::Capture capture_;
  logger::testing::Capture discard_;
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
  std::shared_ptr<services::AuthService> auth_;
  models::User active_;
  models::User inactive_;
  http::Engine engine_;
};

// Covers the refusals a request can cause with its header or an inactive account. AUTH004 needs a
// user that vanished after the token was signed and has a test of its own below.
TEST_F(GuardTest, AuthMiddlewareRefusals) {
  const std::string good = SignFor(active_);
  struct Case {
    std::string authorization;
    std::string error;
    std::string code;
    std::string message;  // the entry that carries the code
  };
  // The four AUTH002 rows each break the header rule in one way: a lower-case scheme, no token,
  // two blanks, a third word. The AUTH003 rows reach token validation: one expired a minute ago,
  // one is signed with another secret and one is no token at all. The AUTH005 row validates and
  // fails only on the user's state.
  const Case cases[] = {
      {"", "authorization header required", "AUTH001", "Authentication failed: missing authorization header"},
      {"bearer " + good, "invalid authorization header format", "AUTH002",
       "Authentication failed: invalid authorization header format"},
      {"Bearer", "invalid authorization header format", "AUTH002",
       "Authentication failed: invalid authorization header format"},
      {"Bearer  " + good, "invalid authorization header format", "AUTH002",
       "Authentication failed: invalid authorization header format"},
      {"Bearer " + good + " extra", "invalid authorization header format", "AUTH002",
       "Authentication failed: invalid authorization header format"},
      {"Bearer " + SignFor(active_, TokenSpec::Lifetime(std::chrono::seconds(-60))), "invalid or expired token",
       "AUTH003", "Authentication failed: invalid or expired token"},
      {"Bearer " + SignFor(active_, TokenSpec::Secret("another-secret")), "invalid or expired token", "AUTH003",
       "Authentication failed: invalid or expired token"},
      {"Bearer not.a.token", "invalid or expired token", "AUTH003", "Authentication failed: invalid or expired token"},
      {"Bearer " + SignFor(inactive_), "user account is inactive", "AUTH005",
       "Authentication failed: inactive user account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto r = Do("GET", "/api/v1/auth/me", c.authorization);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(Body(r), json({{"error", c.error}}));
    auto entries = Entries(c.message);
    // Must stop the test when nothing was logged, since back() on an empty vector is undefined.
    ASSERT_FALSE(entries.empty());
    // Rows share messages (four of them log the AUTH002 text), so the newest entry is taken as the
    // one for this row.
    EXPECT_EQ(entries.back()["level"], "AUDIT");
    EXPECT_EQ(tests::EntryField(entries.back(), "error_code"), c.code);
  }
  // No entry carries any part of a token.
  EXPECT_EQ(capture_.Text().find(good.substr(good.rfind('.') + 1)), std::string::npos);
}

// The order of steps matters: the first request fills the user cache, the row is then marked
// deleted, and only clearing the cache makes the guard see the change.
TEST_F(GuardTest, DeletedUserIsRefusedOnceNotCached) {
  const models::User gone = WriteUser(db_.db(), services::testing::Spec("departed"));
  const std::string token = SignFor(gone);
  ASSERT_EQ(Do("GET", "/api/v1/auth/me", "Bearer " + token).status, 200);  // now cached
  // Written straight to the table, past the service, so nothing tells the cache that its user is
  // gone.
  ASSERT_TRUE(db_.db().Exec("UPDATE users SET deleted_at = ? WHERE uuid = ?", {core::Now(), gone.UUID}));
  // The one-user cache may serve the deleted user until it is replaced.
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", "Bearer " + token).status, 200);
  // From here the user has to be looked up in the database again. The token is still valid, which
  // is why the refusal is "user not found" and not "invalid or expired token".
  auth_->ClearUserCache();
  auto r = Do("GET", "/api/v1/auth/me", "Bearer " + token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Body(r), json({{"error", "user not found"}}));
  auto entries = Entries("User lookup failed during authentication");
  // The two accepted requests before must not have logged this message, so exactly one entry is
  // expected.
  ASSERT_EQ(entries.size(), 1u);
  // A failed lookup is logged as ERROR, unlike the refusals in AuthMiddlewareRefusals, which are
  // AUDIT entries.
  EXPECT_EQ(entries[0]["level"], "ERROR");
  EXPECT_EQ(tests::EntryField(entries[0], "error_code"), "AUTH004");
  EXPECT_EQ(entries[0]["user_id"], gone.UUID);
}

// The success entry is counted after each of the first two requests. The HS512 request comes last
// because its path is sensitive too and would change the count.
TEST_F(GuardTest, AcceptedRequestsPublishTheOperator) {
  const std::string header = "Bearer " + SignFor(active_);
  auto r = Do("GET", "/api/v1/settings/system", header);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json({{"user_id", active_.UUID},
                           {"username", "operator"},
                           {"user_role", "admin"},
                           {"has_user", true},
                           {"has_keys", true}}));
  EXPECT_EQ(Entries("Authentication successful").size(), 1u);
  // Other paths pass without the audit entry.
  EXPECT_EQ(Do("GET", "/api/v1/controller/device/", header).status, 200);
  // Still one: "/api/v1/controller/device/" has none of the sensitive prefixes, so the second
  // accepted request added nothing.
  EXPECT_EQ(Entries("Authentication successful").size(), 1u);
  // HS384 and HS512 under the same secret pass too.
  EXPECT_EQ(Do("GET", "/api/v1/auth/me", "Bearer " + SignFor(active_, TokenSpec::Alg("HS512"))).status, 200);
}

TEST(SensitiveEndpointTest, Prefixes) {
  // "/api/v1/config/applyall" matches because that prefix has no closing slash, so whatever
  // follows "apply" is accepted.
  for (const char* p : {"/api/v1/auth/me", "/api/v1/users/x", "/api/v1/system/info", "/api/v1/settings/system",
                        "/api/v1/backup/", "/api/v1/config/apply", "/api/v1/config/applyall"}) {
    EXPECT_TRUE(isSensitiveEndpoint(p)) << p;
  }
  // The near misses: "Settings" differs in case, "/api/v1/auth" lacks the slash its prefix ends
  // with, and "/api/v1/config/" stops before "apply".
  for (const char* p :
       {"/api/v1/Settings/system", "/api/v1/auth", "/api/v1/config/", "/api/v1/controller/device/", "", "/health"}) {
    EXPECT_FALSE(isSensitiveEndpoint(p)) << p;
  }
}

TEST_F(GuardTest, SetupGuard) {
  // A user whose setup is already completed passes.
  auto r = Do("POST", "/api/v1/auth/complete-setup", "Bearer " + SignFor(active_));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["user_id"], active_.UUID);
  struct Case {
    std::string authorization;
    std::string error;
  };
  // One row for each stage at which the guard can refuse: no header, a wrong scheme, a bad
  // signature and an inactive user. The reply texts are those of AuthMiddleware.
  const Case cases[] = {
      {"", "authorization header required"},
      {"Token abc", "invalid authorization header format"},
      {"Bearer " + SignFor(active_, TokenSpec::Secret("other")), "invalid or expired token"},
      {"Bearer " + SignFor(inactive_), "user account is inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    auto refused = Do("POST", "/api/v1/auth/complete-setup", c.authorization);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(Body(refused), json({{"error", c.error}}));
  }
  // The first row above sent no header, so an entry would be here if this guard logged the refusal
  // in the words of AuthMiddleware.
  EXPECT_TRUE(Entries("Authentication failed: missing authorization header").empty());  // no audit codes here
}

// Every guard (header, complete-setup, query token and the handlers' own
// check) takes an access token only; a refresh token and a token issued
// before tokens were typed are refused as invalid.
TEST_F(GuardTest, GuardsTakeAccessTokensOnly) {
  struct Token {
    std::string name;
    std::string text;
    bool passes;
  };
  // All four are signed for the same active user, so a different outcome can only come from the
  // kind of token.
  const Token tokens[] = {
      {"access", SignFor(active_), true},
      {"refresh", SignFor(active_, TokenSpec::Refresh()), false},
      {"untyped access", SignFor(active_, TokenSpec::Untyped(false)), false},
      {"untyped refresh", SignFor(active_, TokenSpec::Untyped(true)), false},
  };
  struct Guard {
    std::string method;
    std::string target;  // the token is appended to a target ending in "="
  };
  // The download route is listed twice because its guard has two ways in: the header when no query
  // token is given, and the query parameter.
  const Guard guards[] = {
      {"GET", "/api/v1/auth/me"},
      {"POST", "/api/v1/auth/complete-setup"},
      {"GET", "/api/v1/logs/download/x.log"},
      {"GET", "/api/v1/logs/download/x.log?token="},
  };
  for (const Token& t : tokens) {
    SCOPED_TRACE(t.name);
    for (const Guard& g : guards) {
      SCOPED_TRACE(g.target);
      // A query target is sent without a header, so a refused query token cannot be hidden by a
      // good header, nor the other way round.
      const bool in_query = g.target.ends_with("=");
      auto r = Do(g.method, in_query ? g.target + t.text : g.target, in_query ? "" : "Bearer " + t.text);
      EXPECT_EQ(r.status, t.passes ? 200 : 401) << r.body;
      if (!t.passes) {
        EXPECT_EQ(Body(r), json({{"error", "invalid or expired token"}}));
      }
    }
    EXPECT_EQ(CheckQueryToken(*auth_, t.text).ok(), t.passes);
  }
}

TEST_F(GuardTest, QueryTokenGuard) {
  const std::string good = SignFor(active_);
  const std::string path = "/api/v1/logs/download/x.log";
  struct Case {
    std::string target;
    std::string authorization;
    int status;
    std::string error;
  };
  // The query parameter wins once it has a value: "?token=bad" is refused although the header is
  // good. An empty "?token=" counts as not given and falls back to the header. A malformed header
  // there is treated like no token, so the fifth row answers "authorization required" and not the
  // format text AuthMiddleware uses.
  const Case cases[] = {
      {path + "?token=" + good, "", 200, ""},
      {path, "Bearer " + good, 200, ""},
      {path + "?token=bad", "Bearer " + good, 401, "invalid or expired token"},
      {path, "", 401, "authorization required"},
      {path + "?token=", "bearer " + good, 401, "authorization required"},
      {path + "?token=" + SignFor(inactive_), "", 401, "user account is inactive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.authorization);
    auto r = Do("GET", c.target, c.authorization);
    EXPECT_EQ(r.status, c.status);
    // An accepted request carries the echo's body, so only refusals are compared with an error
    // text.
    if (c.status == 401) {
      EXPECT_EQ(Body(r), json({{"error", c.error}}));
    }
  }
  EXPECT_FALSE(Entries("Authentication failed: no token provided").empty());
  EXPECT_FALSE(Entries("Authentication failed: invalid token").empty());

  // The same check for the handlers that read the token themselves.
  EXPECT_TRUE(CheckQueryToken(*auth_, good).ok());
  EXPECT_EQ(CheckQueryToken(*auth_, "").RefusalText(), "authorization required");
  EXPECT_EQ(CheckQueryToken(*auth_, SignFor(inactive_)).RefusalText(), "user account is inactive");
}

TEST_F(GuardTest, OptionalAuthNeverRefuses) {
  // The header fails one stage later from row to row: missing, malformed, invalid token, inactive
  // user. The last one shows that a user who was found but is inactive is not published either.
  const std::string cases[] = {"", "Bearer", "Bearer garbage", "Bearer " + SignFor(inactive_)};
  for (const std::string& authorization : cases) {
    SCOPED_TRACE(authorization);
    auto r = Do("GET", "/optional", authorization);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Body(r)["has_keys"], false);
    EXPECT_EQ(Body(r)["has_user"], false);
  }
  // Without an accepted request the checks above would also pass for a guard that publishes
  // nothing at all.
  auto r = Do("GET", "/optional", "Bearer " + SignFor(active_));
  EXPECT_EQ(Body(r)["user_id"], active_.UUID);
  EXPECT_EQ(Body(r)["has_user"], true);
}

TEST(ParseBearerTest, HeaderRule) {
  std::string token;
  EXPECT_EQ(ParseBearer("", token), HeaderToken::kMissing);
  EXPECT_EQ(ParseBearer("Bearer abc", token), HeaderToken::kPresent);
  EXPECT_EQ(token, "abc");
  // Nothing is trimmed or folded: a leading blank, a second blank and a lower-case scheme are all
  // malformed, and a token may not contain a blank. The content of token after a refusal is left
  // unchecked.
  for (const char* bad : {"Bearer", "bearer abc", "Bearer  abc", "Bearer a b", "Basic abc", " Bearer abc"}) {
    EXPECT_EQ(ParseBearer(bad, token), HeaderToken::kMalformed) << bad;
  }
}

}  // namespace
}  // namespace qelvar::middleware

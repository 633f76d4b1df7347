// Test helpers for code that authenticates operators: user rows written
// straight into a test database and tokens signed the way the token manager
// signs them. Header-only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/models/user.h"
#include "internal/services/auth/auth_service.h"
#include "pkg/jwt/jwt.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::services::testing {

inline constexpr std::string_view kTestSecret = "auth-test-signing-secret";

struct UserSpec {
  std::string username = "operator";
  std::string password = "s3cret-pass";
  std::string email;  // empty: "<username>@example.com"
  bool active = true;
  bool setup_completed = true;
  std::string role = "admin";
};

// An authentication service over `db` signing with kTestSecret, its token
// manager's lines going to `token_log_fd`.
inline std::shared_ptr<AuthService> TestAuthService(orm::DB& db, const logger::Logger& log, int token_log_fd) {
  AuthServiceOptions o;
  o.packaged = false;
  o.token.log.stdout_fd = token_log_fd;
  o.token.log.text_form = false;
  return NewAuthService(db, std::string(kTestSecret), nullptr, std::nullopt, log, o);
}

inline UserSpec Spec(std::string username, bool active = true, bool setup_completed = true) {
  UserSpec s;
  s.username = std::move(username);
  s.active = active;
  s.setup_completed = setup_completed;
  return s;
}

// Creates the user through the mapper (the password hashed by the record).
inline models::User WriteUser(orm::DB& db, const UserSpec& spec = {}) {
  models::User u;
  u.Username = spec.username;
  u.Password = spec.password;
  u.Email = spec.email.empty() ? spec.username + "@example.com" : spec.email;
  u.FullName = "Test " + spec.username;
  u.Role = spec.role;
  u.SetupCompleted = spec.setup_completed;
  auto st = db.Create(u);
  EXPECT_TRUE(st) << (st ? "" : st.error().What());
  // A create always stores the column default (active); switch it off afterwards.
  if (!spec.active) {
    auto off = db.Exec("UPDATE users SET is_active = 0 WHERE uuid = ?", {u.UUID});
    EXPECT_TRUE(off) << (off ? "" : off.error().What());
    u.IsActive = false;
  }
  if (!spec.setup_completed) {
    auto off = db.Exec("UPDATE users SET setup_completed = 0 WHERE uuid = ?", {u.UUID});
    EXPECT_TRUE(off);
  }
  return u;
}

struct TokenSpec {
  static TokenSpec Lifetime(std::chrono::seconds d) {
    TokenSpec t;
    t.lifetime = d;
    return t;
  }
  static TokenSpec Alg(std::string_view alg) {
    TokenSpec t;
    t.alg = alg;
    return t;
  }
  static TokenSpec Refresh() {
    TokenSpec t;
    t.refresh = true;
    return t;
  }
  static TokenSpec Untyped(bool refresh) {
    TokenSpec t;
    t.refresh = refresh;
    t.untyped = true;
    return t;
  }
  static TokenSpec Secret(std::string_view secret) {
    TokenSpec t;
    t.secret = secret;
    return t;
  }

  std::chrono::seconds lifetime{3600};  // negative: already expired
  std::string_view alg = "HS256";
  bool refresh = false;  // only "user_id" filled in
  bool untyped = false;  // no "token_type", as tokens were once issued
  std::string_view secret = kTestSecret;
};

inline std::string SignFor(const models::User& u, const TokenSpec& spec = {}) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count();
  jwt::Claims c;
  c.UserID = u.UUID;
  if (!spec.refresh) {
    c.Username = u.Username;
    c.Email = u.Email;
    c.Role = u.Role;
  }
  if (!spec.untyped) c.Type = jwt::TokenTypeName(spec.refresh ? jwt::TokenType::kRefresh : jwt::TokenType::kAccess);
  c.ExpiresAt = now + spec.lifetime.count();
  c.NotBefore = spec.lifetime.count() < 0 ? now + spec.lifetime.count() - 10 : now;
  c.IssuedAt = *c.NotBefore;
  auto token = jwt::SignToken(c, spec.secret, spec.alg);
  EXPECT_TRUE(token) << (token ? "" : token.error().What());
  return token ? *token : std::string();
}

}  // namespace qelvar::services::testing

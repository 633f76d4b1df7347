// The authentication guards of the management routes. Each checks the access
// token with AuthService::ValidateToken, loads its user with GetUserByID and,
// on success, publishes the operator in the request context under "user_id",
// "username", "user_role" (texts) and "user" (the shared User record, read
// only). A refusal answers 401 {"error": <text>} and stops the chain.
//
//   AuthMiddleware           "Authorization: Bearer <token>"; refusals AUTH001..AUTH005
//   SetupAuthMiddleware      the same checks, quieter logs (first-login completion)
//   AuthMiddlewareWithQuery  the "token" query parameter, else the header
//   OptionalAuth             never refuses; sets the keys only for a valid active user
//
// A guard is built once per place the route table attaches it and holds only
// the shared service and its module logger, so any number of requests run it
// at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/models/user.h"
#include "internal/services/auth/auth.h"
#include "pkg/jwt/jwt.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::middleware {

// Request-context keys of the logged-in operator.
inline constexpr std::string_view kContextUserID = "user_id";
inline constexpr std::string_view kContextUsername = "username";
inline constexpr std::string_view kContextUserRole = "user_role";
inline constexpr std::string_view kContextUser = "user";

// The operator a guard put into the request; null when none did.
std::shared_ptr<const models::User> CurrentUser(const http::Context& c);

http::HandlerFunc AuthMiddleware(std::shared_ptr<services::AuthService> auth, const logger::Logger& log);
http::HandlerFunc SetupAuthMiddleware(std::shared_ptr<services::AuthService> auth, const logger::Logger& log);
http::HandlerFunc AuthMiddlewareWithQuery(std::shared_ptr<services::AuthService> auth, const logger::Logger& log);
http::HandlerFunc OptionalAuth(std::shared_ptr<services::AuthService> auth, const logger::Logger& log);

// True when the path begins, byte for byte, with "/api/v1/auth/",
// "/api/v1/users/", "/api/v1/system/", "/api/v1/settings/", "/api/v1/backup/"
// or "/api/v1/config/apply".
bool isSensitiveEndpoint(std::string_view path);

// The "Authorization" rule: exactly "Bearer", one blank and the token.
enum class HeaderToken { kMissing, kMalformed, kPresent };
HeaderToken ParseBearer(std::string_view header, std::string& token);

// The check AuthMiddlewareWithQuery makes, for the WebSocket handlers that read
// the "token" query parameter themselves ("/ws/ssh", "/ws/logs"): a token is
// given, it validates, its user exists and is active.
enum class TokenRefusal { kNone, kNoToken, kInvalidToken, kUserNotFound, kInactive };
struct TokenCheck {
  TokenRefusal refusal = TokenRefusal::kNone;
  jwt::Claims claims;                        // set once the token validated
  std::shared_ptr<const models::User> user;  // set once the user was found
  core::Error cause;                         // the service's error behind a refusal (log only)

  bool ok() const { return refusal == TokenRefusal::kNone; }
  // The 401 text: "authorization required", "invalid or expired token",
  // "user not found" or "user account is inactive"; empty when accepted.
  std::string_view RefusalText() const;
};
TokenCheck CheckQueryToken(services::AuthService& auth, std::string_view token);

// The checks of the guards from the request head alone (http::RouteOptions::
// head_check), so that a request refused for its credentials is answered
// before a byte of its body is read. Each leaves its verdict in the context,
// and the guard it stands for (HeaderTokenHeadCheck for AuthMiddleware and
// SetupAuthMiddleware, QueryTokenHeadCheck for AuthMiddlewareWithQuery) takes
// it from there instead of checking again; it logs and refuses as always.
std::function<bool(http::Context&)> HeaderTokenHeadCheck(std::shared_ptr<services::AuthService> auth);
std::function<bool(http::Context&)> QueryTokenHeadCheck(std::shared_ptr<services::AuthService> auth);

}  // namespace qelvar::middleware

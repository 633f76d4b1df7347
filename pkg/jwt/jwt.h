// pkg/jwt: the bearer tokens of the management API. JSON Web Tokens in the
// compact form, signed with HMAC (HS256; HS384 and HS512 are accepted too),
// written and checked here on platform/crypto rather than by a token library.
//
// The TokenManager holds the signing secret and the two token lifetimes and
// nothing else that changes: any number of threads may issue and validate
// tokens with one manager at once. It keeps no record of issued tokens.
// An empty secret signs nothing and accepts nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::jwt {

// The manager's own failures.
inline constexpr core::ErrorKind ErrInvalidToken{"invalid token"};
inline constexpr core::ErrorKind ErrTokenExpired{"token has expired"};
// A valid token of the other kind, or one that names no kind (issued before
// tokens were typed): the holder logs in again.
inline constexpr core::ErrorKind ErrWrongTokenType{"wrong token type"};

// What a token may be used for: an access token opens the guarded routes, a
// refresh token only buys a new pair. Written as claim "token_type".
enum class TokenType { kAccess, kRefresh };
std::string_view TokenTypeName(TokenType type);

// Kinds of the parse failures; each error's text names the detail
// ("token is malformed: could not base64 decode header").
inline constexpr core::ErrorKind kTokenMalformed{"token is malformed"};
inline constexpr core::ErrorKind kTokenUnverifiable{"token is unverifiable"};
inline constexpr core::ErrorKind kTokenSignatureInvalid{"token signature is invalid"};
inline constexpr core::ErrorKind kTokenInvalidClaims{"token has invalid claims"};
inline constexpr core::ErrorKind kEmptySigningKey{"token signing key is empty"};

// The payload of every token. The registered claims are written only when
// set; times are whole seconds since the Unix epoch.
struct Claims {
  std::string UserID;                  // "user_id"
  std::string Username;                // "username"
  std::string Email;                   // "email"
  std::string Role;                    // "role"
  std::string Type;                    // "token_type": "access" or "refresh"; empty in an untyped token
  std::optional<std::string> Issuer;   // "iss"
  std::optional<std::string> Subject;  // "sub"
  std::vector<std::string> Audience;   // "aud": one text or a list
  std::optional<int64_t> ExpiresAt;    // "exp"
  std::optional<int64_t> NotBefore;    // "nbf"
  std::optional<int64_t> IssuedAt;     // "iat"
  std::optional<std::string> ID;       // "jti"
};

// The payload JSON: the four custom keys always, "token_type" when set, then
// the set registered ones, in the order of the fields above.
std::string EncodeClaims(const Claims& claims);

// A compact token of `claims` under the header {"alg": alg, "typ": "JWT"},
// alg one of "HS256", "HS384", "HS512". Fails on another alg or an empty key.
core::Result<std::string> SignToken(const Claims& claims, std::string_view secret, std::string_view alg = "HS256");

// Splits, decodes and checks a token: signature (HMAC family only, compared in
// constant time), then "exp" (now must lie before it) and "nbf" (now must not
// lie more than `not_before_leeway` before it). `on_other_method` is called
// with the "alg" of a known non-HMAC method (none, RSA, RSA-PSS, ECDSA, EdDSA)
// before it is refused.
core::Result<Claims> ParseToken(std::string_view token, std::string_view secret, core::TimePoint now,
                                const std::function<void(std::string_view alg)>& on_other_method = {},
                                std::chrono::seconds not_before_leeway = {});

// How far the manager lets a token's "nbf" lie ahead of its clock. Every token
// that passes the signature check was signed with this server's secret, and
// this server makes "nbf" its issue time; one from the future means that the
// clock stepped back since (an NTP correction on a board without a real-time
// clock, a wrong time zone). Such tokens stay valid until their "exp", as
// ever; only a token deferred further than any correction is "not valid yet".
inline constexpr std::chrono::seconds kClockStepLeeway = std::chrono::hours(24);

// For tests and benchmarks; the defaults are the real process.
struct TokenManagerOptions {
  std::function<core::TimePoint()> now;  // default core::Now
  logger::LoggerOptions log;             // for the manager's own logger
};

class TokenManager {
 public:
  struct TokenPair {
    std::string AccessToken;
    std::string RefreshToken;
  };

  const std::string& GetSecretKey() const { return secret_key_; }
  std::chrono::nanoseconds AccessTokenExpiry() const { return access_token_expiry_; }
  std::chrono::nanoseconds RefreshTokenExpiry() const { return refresh_token_expiry_; }

  core::Result<std::string> GenerateAccessToken(std::string_view user_id, std::string_view username,
                                                std::string_view email, std::string_view role) const;
  core::Result<std::string> GenerateRefreshToken(std::string_view user_id) const;
  // The access token first, then the refresh token, each from its own clock reading.
  core::Result<TokenPair> GenerateTokenPair(std::string_view user_id, std::string_view username, std::string_view email,
                                            std::string_view role) const;
  // Only a token of kind `want` passes (ErrWrongTokenType otherwise, untyped
  // tokens included). A token is refused from the second its "exp" names on,
  // and before its "nbf" less kClockStepLeeway.
  core::Result<Claims> ValidateToken(std::string_view token, TokenType want) const;
  // {"access_token_expiry", "refresh_token_expiry", "sampler_stats"}
  nlohmann::json GetStatistics() const;

 private:
  friend std::shared_ptr<TokenManager> NewTokenManager(std::string, std::chrono::nanoseconds, std::chrono::nanoseconds,
                                                       TokenManagerOptions);
  TokenManager(std::string secret, std::chrono::nanoseconds access, std::chrono::nanoseconds refresh,
               TokenManagerOptions options);
  core::TimePoint Now() const;
  core::Result<std::string> Issue(const Claims& base, std::chrono::nanoseconds lifetime) const;

  const std::string secret_key_;
  const std::chrono::nanoseconds access_token_expiry_;
  const std::chrono::nanoseconds refresh_token_expiry_;
  const std::function<core::TimePoint()> now_;
  logger::Logger logger_;                        // module "jwt"; names no output
  std::shared_ptr<logger::LogSampler> sampler_;  // reported by GetStatistics only
};

// Never fails; an empty secret gives a manager that refuses every call.
std::shared_ptr<TokenManager> NewTokenManager(std::string secret, std::chrono::nanoseconds access_expiry,
                                              std::chrono::nanoseconds refresh_expiry,
                                              TokenManagerOptions options = {});

}  // namespace qelvar::jwt

/*
 * Authenticates requests by bearer token and either refuses them with 401 or publishes the user in
 * the request context before the next handler runs. A token passes through parsing, validation and
 * a user lookup, and the outcome is kept as a Verdict. A head check can make that decision early
 * and leave it in the context; the guard that follows reuses it and does the logging and replying.
 * A head check must therefore run before its guard, on the same context, and be of the same kind,
 * header or query. The optional guard works apart from this: it decides for itself and never
 * refuses.
 */
#include "internal/api/middleware/auth.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/middleware/log_fields.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/log_masking.h"

namespace qelvar::middleware {
namespace {

using logger::F;
using utils::maskText;
using Steady = std::chrono::steady_clock;

// Milliseconds; a request is reported as slow only above this value, so 500 is not and 501 is.
constexpr int64_t kSlowAuthMs = 500;

// What every guard reads from the request before it decides.
struct RequestFacts {
  // Declared first so that it is initialized first, and the time spent collecting the other facts
  // is counted. When a head check made the decision earlier, that work is not in the measured
  // time.
  Steady::time_point start = Steady::now();
  std::string client_ip;
  std::string user_agent;
  std::string request_id;
  std::string path;

  explicit RequestFacts(const http::Context& c)
      : client_ip(utils::ClientIP(c)),
        user_agent(c.GetHeader("User-Agent")),
        request_id(c.GetString("request_id")),
        path(c.Path()) {}
  int64_t Millis() const { return MillisSince(start); }
};

// Aborts the handler chain as well as writing the reply; the guards return right after it and so
// do not reach c.Next().
void Refuse(http::Context& c, std::string_view text) { c.AbortWithStatusJSON(401, nlohmann::json{{"error", text}}); }

// The four keys; the two texts that differ by guard are passed in.
void Publish(http::Context& c, std::string user_id, std::string username,
             const std::shared_ptr<const models::User>& user) {
  c.Set(std::string(kContextUserID), std::move(user_id));
  c.Set(std::string(kContextUsername), std::move(username));
  c.Set(std::string(kContextUserRole), user->Role);
  // Stored as a shared pointer to const, the exact type CurrentUser asks for. Changing one side
  // alone would make the lookup miss.
  c.Set(std::string(kContextUser), user);
}

// For guards that take both texts from the stored user record; the query guard takes them from the
// token's claims instead.
void PublishUser(http::Context& c, const std::shared_ptr<const models::User>& user) {
  Publish(c, user->UUID, user->Username, user);
}

}  // namespace

// Returns null when no guard has published a user, for example after OptionalAuth let an anonymous
// request through, so handlers behind that guard must check the result.
std::shared_ptr<const models::User> CurrentUser(const http::Context& c) {
  const auto* user = c.GetAs<std::shared_ptr<const models::User>>(kContextUser);
  return user == nullptr ? nullptr : *user;
}

bool isSensitiveEndpoint(std::string_view path) {
  // A trailing slash is part of the match: "/api/v1/users/5" is sensitive, "/api/v1/users" is not.
  // The last entry has none, so it also covers longer paths that begin with it.
  static constexpr std::array<std::string_view, 6> kPrefixes = {"/api/v1/auth/",   "/api/v1/users/",
                                                                "/api/v1/system/", "/api/v1/settings/",
                                                                "/api/v1/backup/", "/api/v1/config/apply"};
  for (std::string_view p : kPrefixes) {
    // substr shortens the piece when the path is shorter than the prefix, so the comparison fails
    // without reading past the end.
    if (path.substr(0, p.size()) == p) return true;
  }
  return false;
}

// Writes token only when it returns kPresent; otherwise the caller's string is left as it was.
HeaderToken ParseBearer(std::string_view header, std::string& token) {
  if (header.empty()) return HeaderToken::kMissing;
  // Split at every single blank: exactly two pieces, the first "Bearer".
  const size_t blank = header.find(' ');
  // "Bearer" alone has no blank and "Bearer a b" has two, so both are malformed, as is "Bearer  a"
  // with a doubled blank. "Bearer " passes with an empty token, which is left to the later checks.
  if (blank == std::string_view::npos || header.find(' ', blank + 1) != std::string_view::npos) {
    return HeaderToken::kMalformed;
  }
  // The comparison is case-sensitive, so "bearer x" is malformed.
  if (header.substr(0, blank) != "Bearer") return HeaderToken::kMalformed;
  token = std::string(header.substr(blank + 1));
  return HeaderToken::kPresent;
}

std::string_view TokenCheck::RefusalText() const {
  switch (refusal) {
    case TokenRefusal::kNone:
      return "";
    case TokenRefusal::kNoToken:
      return "authorization required";
    case TokenRefusal::kInvalidToken:
      return "invalid or expired token";
    case TokenRefusal::kUserNotFound:
      return "user not found";
    case TokenRefusal::kInactive:
      return "user account is inactive";
  }
  // Reached only for a value outside the listed ones. With no default label in the switch, a
  // compiler can warn when a new refusal is not handled.
  return "";
}

namespace {

// The token validates and names an existing, active user.
TokenCheck CheckToken(services::AuthService& auth, std::string_view token) {
  // The refusal is assigned only on failure; a passing check leaves it at its default.
  TokenCheck out;
  auto claims = auth.ValidateToken(token);
  if (!claims) {
    out.refusal = TokenRefusal::kInvalidToken;
    out.cause = claims.error();
    return out;
  }
  // The claims are stored before the lookup so that a guard can still log the user's ID or name
  // when no user is found.
  out.claims = std::move(*claims);
  auto user = auth.GetUserByID(out.claims.UserID);
  if (!user) {
    out.refusal = TokenRefusal::kUserNotFound;
    out.cause = user.error();
    return out;
  }
  out.user = std::move(*user);
  // The user is filled in even for an inactive account, because the guard logs who it was. After
  // the two earlier refusals the pointer has not been set, so it must not be followed.
  if (!out.user->IsActive) out.refusal = TokenRefusal::kInactive;
  return out;
}

// What a guard decides, made once per request: by the head check when the
// request has a body to come, else by the guard itself.
struct Verdict {
  // The default lets a query verdict, which never sets this field, be judged by its token check
  // alone.
  HeaderToken header = HeaderToken::kPresent;  // the header guards only
  TokenCheck check;
  bool Refused() const { return header != HeaderToken::kPresent || !check.ok(); }
};
constexpr std::string_view kVerdictKey = "auth.verdict";

Verdict DecideHeader(services::AuthService& auth, const http::Context& c) {
  Verdict v;
  std::string token;
  v.header = ParseBearer(c.GetHeader("Authorization"), token);
  // Without a usable header the check is left untouched and says nothing about the request, so
  // readers must look at the header state first.
  if (v.header == HeaderToken::kPresent) v.check = CheckToken(auth, token);
  return v;
}

Verdict DecideQuery(services::AuthService& auth, const http::Context& c) {
  // A non-empty query parameter always wins over the header.
  std::string token = c.Query("token");
  // The header is a fallback only. A missing or malformed one leaves the token empty, so "Basic
  // abc" ends as "no token" here and not as a format error.
  if (token.empty() && ParseBearer(c.GetHeader("Authorization"), token) != HeaderToken::kPresent) token.clear();
  Verdict v;
  v.check = CheckQueryToken(auth, token);
  return v;
}

// The verdict the head check left, else a fresh one.
template <class Decide>
std::shared_ptr<const Verdict> VerdictOf(http::Context& c, Decide decide) {
  // Reusing the kept verdict spares a second validation and user lookup. Nothing records which
  // rule produced it, so a route must pair the header head check with a header guard and the query
  // one with the query guard.
  if (const auto* kept = c.GetAs<std::shared_ptr<const Verdict>>(kVerdictKey)) return *kept;
  return std::make_shared<const Verdict>(decide());
}

template <class Decide>
std::function<bool(http::Context&)> HeadCheck(std::shared_ptr<services::AuthService> auth, Decide decide) {
  // Capturing the shared pointer keeps the service alive for as long as the returned function
  // exists.
  return [auth = std::move(auth), decide](http::Context& c) {
    auto v = std::make_shared<const Verdict>(decide(*auth, c));
    // Read before the move below, which leaves v empty.
    const bool refused = v->Refused();
    // Stored for refusals too, so that a guard running afterwards can log the reason and send the
    // matching text.
    c.Set(std::string(kVerdictKey), std::move(v));
    return !refused;
  };
}

}  // namespace

TokenCheck CheckQueryToken(services::AuthService& auth, std::string_view token) {
  // An empty token gets its own refusal and never reaches the validator, so the caller is told
  // that authorization is required, not that the token is invalid.
  if (token.empty()) {
    TokenCheck out;
    out.refusal = TokenRefusal::kNoToken;
    return out;
  }
  return CheckToken(auth, token);
}

std::function<bool(http::Context&)> HeaderTokenHeadCheck(std::shared_ptr<services::AuthService> auth) {
  return HeadCheck(std::move(auth), DecideHeader);
}

std::function<bool(http::Context&)> QueryTokenHeadCheck(std::shared_ptr<services::AuthService> auth) {
  return HeadCheck(std::move(auth), DecideQuery);
}

namespace {

// AuthMiddleware and SetupAuthMiddleware make the same checks and refusals;
// the setup guard logs less (no error codes, no sensitive-path audit, no
// slow warning) and at other levels.
http::HandlerFunc HeaderGuard(std::shared_ptr<services::AuthService> auth, logger::Logger l, bool setup) {
  return [auth = std::move(auth), l = std::move(l), setup](http::Context& c) {
    const RequestFacts r(c);
    // The lambda runs only when no head check left a verdict. The shared pointer held here keeps
    // the references taken from it below valid until the handler returns.
    const auto verdict = VerdictOf(c, [&] { return DecideHeader(*auth, c); });
    const TokenCheck& check = verdict->check;
    // Settled before the token check is read, since for these two states that check was never
    // made.
    switch (verdict->header) {
      case HeaderToken::kMissing:
        if (setup) {
          l.Debug("Setup auth: missing authorization header", {F("client_ip", r.client_ip), F("path", r.path)});
        } else {
          l.Audit("Authentication failed: missing authorization header",
                  {F("client_ip", r.client_ip), F("user_agent", r.user_agent), F("request_id", r.request_id),
                   F("error_code", "AUTH001"), F("path", r.path), F("duration_ms", r.Millis())});
        }
        return Refuse(c, "authorization header required");
      case HeaderToken::kMalformed:
        if (setup) {
          l.Debug("Setup auth: invalid authorization header format",
                  {F("client_ip", r.client_ip), F("auth_header_format", "invalid")});
        } else {
          l.Audit("Authentication failed: invalid authorization header format",
                  {F("client_ip", r.client_ip), F("user_agent", r.user_agent), F("request_id", r.request_id),
                   F("error_code", "AUTH002"), F("auth_header_format", "invalid"), F("duration_ms", r.Millis())});
        }
        return Refuse(c, "invalid authorization header format");
      case HeaderToken::kPresent:
        break;
    }
    l.Debug(setup ? "Validating JWT token for setup" : "Validating JWT token",
            {F("client_ip", r.client_ip), F("request_id", r.request_id)});
    // The caller never learns whether the token was malformed, forged or expired.
    if (check.refusal == TokenRefusal::kInvalidToken) {
      if (setup) {
        l.Warn("Setup auth: invalid or expired token", {F("client_ip", r.client_ip), F("user_agent", r.user_agent),
                                                        F("request_id", r.request_id), logger::Err(check.cause)});
      } else {
        l.Audit("Authentication failed: invalid or expired token",
                {F("client_ip", r.client_ip), F("user_agent", r.user_agent), F("request_id", r.request_id),
                 F("error_code", "AUTH003"), logger::Err(check.cause), F("duration_ms", r.Millis())});
      }
      return Refuse(c, "invalid or expired token");
    }
    // A database failure looks like an unknown user to the caller.
    if (check.refusal == TokenRefusal::kUserNotFound) {
      if (setup) {
        l.Error("User lookup failed during setup authentication",
                {F("client_ip", r.client_ip), F("request_id", r.request_id), F("user_id", check.claims.UserID),
                 logger::Err(check.cause)});
      } else {
        l.Error("User lookup failed during authentication",
                {F("client_ip", r.client_ip), F("request_id", r.request_id), F("user_id", check.claims.UserID),
                 logger::Err(check.cause), F("error_code", "AUTH004"), F("duration_ms", r.Millis())});
      }
      return Refuse(c, "user not found");
    }
    // Set at this point: the two refusals that come without a user have already returned.
    const auto& u = check.user;
    const std::string name = maskText(u->Username);
    // The setup guard lets through any active user, setup completed or not.
    if (!u->IsActive) {
      if (setup) {
        l.Warn("Setup auth: inactive user account",
               {F("client_ip", r.client_ip), F("user_agent", r.user_agent), F("request_id", r.request_id),
                F("user_id", u->UUID), F("username", name)});
      } else {
        l.Audit("Authentication failed: inactive user account",
                {F("client_ip", r.client_ip), F("user_agent", r.user_agent), F("request_id", r.request_id),
                 F("user_id", u->UUID), F("username", name), F("error_code", "AUTH005"), F("duration_ms", r.Millis())});
      }
      return Refuse(c, "user account is inactive");
    }
    // Published before c.Next(), so that later handlers find the user in the context.
    PublishUser(c, u);
    if (setup) {
      l.Debug("Setup authentication successful",
              {F("client_ip", r.client_ip), F("request_id", r.request_id), F("user_id", u->UUID), F("username", name),
               F("path", r.path), F("duration_ms", r.Millis())});
      // Leaves here, ahead of the sensitive-path audit and the slow warning, which belong to the
      // normal guard.
      return c.Next();
    }
    if (isSensitiveEndpoint(r.path)) {
      l.Audit("Authentication successful",
              {F("client_ip", r.client_ip), F("request_id", r.request_id), F("user_id", u->UUID), F("username", name),
               F("user_role", u->Role), F("path", r.path), F("duration_ms", r.Millis())});
    }
    // Taken once so that the test and the logged number agree, and before c.Next(), so the
    // handler's own time does not count as authentication.
    if (const int64_t ms = r.Millis(); ms > kSlowAuthMs) {
      l.Warn("Slow authentication detected",
             {F("user_id", u->UUID), F("duration_ms", ms), F("threshold_ms", kSlowAuthMs), F("path", r.path)});
    }
    c.Next();
  };
}

}  // namespace

http::HandlerFunc AuthMiddleware(std::shared_ptr<services::AuthService> auth, const logger::Logger& log) {
  // The flag picks the logging style; both guards share one path for decisions and replies, so a
  // change in HeaderGuard affects both.
  return HeaderGuard(std::move(auth), log.WithModule("middleware.auth"), false);
}

http::HandlerFunc SetupAuthMiddleware(std::shared_ptr<services::AuthService> auth, const logger::Logger& log) {
  return HeaderGuard(std::move(auth), log.WithModule("middleware.setup_auth"), true);
}

http::HandlerFunc AuthMiddlewareWithQuery(std::shared_ptr<services::AuthService> auth, const logger::Logger& log) {
  return [auth = std::move(auth), l = log.WithModule("middleware.auth")](http::Context& c) {
    const RequestFacts r(c);
    const auto verdict = VerdictOf(c, [&] { return DecideQuery(*auth, c); });
    const TokenCheck& check = verdict->check;
    // This switch only writes log lines. The reply is sent in one place after it, which also
    // refuses an inactive account although no line is written for one here.
    switch (check.refusal) {
      case TokenRefusal::kNoToken:
        l.Audit("Authentication failed: no token provided", {F("client_ip", r.client_ip), F("user_agent", r.user_agent),
                                                             F("request_id", r.request_id), F("path", r.path)});
        break;
      case TokenRefusal::kInvalidToken:
        l.Audit("Authentication failed: invalid token",
                {F("client_ip", r.client_ip), F("user_agent", r.user_agent), F("request_id", r.request_id),
                 logger::Err(check.cause), F("path", r.path)});
        break;
      case TokenRefusal::kUserNotFound:
        l.Audit("Authentication failed: user not found",
                {F("client_ip", r.client_ip), F("username", maskText(check.claims.Username)),
                 F("request_id", r.request_id), F("path", r.path)});
        break;
      case TokenRefusal::kInactive:
      case TokenRefusal::kNone:
        break;
    }
    if (!check.ok()) return Refuse(c, check.RefusalText());
    // The claims name the operator here; a refresh token leaves "username" empty.
    Publish(c, check.claims.UserID, check.claims.Username, check.user);
    if (l.IsLevelEnabled(logger::Level::kDebug)) {  // the masked copy only for a line that is written
      l.Debug("Authentication successful",
              {F("username", maskText(check.claims.Username)), F("duration_ms", r.Millis())});
    }
    c.Next();
  };
}

// Lets each request continue, with a user published only when the header holds a valid token for
// an active account. The other cases log at debug level and go on as anonymous, so handlers behind
// it must not assume a user.
http::HandlerFunc OptionalAuth(std::shared_ptr<services::AuthService> auth, const logger::Logger& log) {
  return [auth = std::move(auth), l = log.WithModule("middleware.auth.optional")](http::Context& c) {
    const RequestFacts r(c);
    std::string token;
    switch (ParseBearer(c.GetHeader("Authorization"), token)) {
      case HeaderToken::kMissing:
        l.Debug("Unauthenticated request (optional auth)",
                {F("client_ip", r.client_ip), F("request_id", r.request_id), F("path", r.path)});
        return c.Next();
      case HeaderToken::kMalformed:
        l.Debug("Invalid auth header format in optional auth",
                {F("client_ip", r.client_ip), F("request_id", r.request_id)});
        return c.Next();
      case HeaderToken::kPresent:
        break;
    }
    // Validates directly instead of using a kept verdict, so a head check on such a route would
    // not save this work.
    auto claims = auth->ValidateToken(token);
    if (!claims) {
      l.Debug("Invalid token in optional auth",
              {F("client_ip", r.client_ip), F("request_id", r.request_id), logger::Err(claims.error())});
      return c.Next();
    }
    auto user = auth->GetUserByID(claims->UserID);
    // The order matters: the user is examined only after the lookup is known to have succeeded.
    if (!user || !(*user)->IsActive) {
      l.Debug("User lookup failed or inactive in optional auth",
              {F("client_ip", r.client_ip), F("request_id", r.request_id), F("user_id", claims->UserID),
               F("is_active", user ? (*user)->IsActive : false)});
      return c.Next();
    }
    PublishUser(c, *user);
    // Only a successful authentication is timed, since the anonymous paths have returned by now.
    if (const int64_t ms = r.Millis(); ms > kSlowAuthMs) {
      l.Warn("Optional authentication slow", {F("duration_ms", ms), F("threshold_ms", kSlowAuthMs),
                                              F("user_id", (*user)->UUID), F("username", maskText((*user)->Username))});
    }
    c.Next();
  };
}

}  // namespace qelvar::middleware

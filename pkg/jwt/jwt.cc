/*
 * Issues and checks JSON Web Tokens signed with an HMAC. SignToken encodes header and claims and
 * appends the MAC over exactly that text; ParseToken takes a token apart, picks the hash from its
 * "alg", compares the MAC and then checks the times. TokenManager holds the secret, both lifetimes
 * and the clock: its generators go through Issue to SignToken with HS256, and ValidateToken runs
 * ParseToken before it checks the token type and writes the log entries. The claims reach a caller
 * only after the signature has matched.
 */
#include "pkg/jwt/jwt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/module_logger.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/crypto/crypto.h"

namespace qelvar::jwt {
namespace {

using core::Error;
using core::Fail;
using core::Result;
using core::TimePoint;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kTyp = "JWT";

// The names that lead to a use of the secret, compared exactly, so "hs256" gives nothing.
// SignToken and ParseToken both ask here and so accept the same set.
std::optional<crypto::HmacHash> HmacOf(std::string_view alg) {
  if (alg == "HS256") return crypto::HmacHash::kSha256;
  if (alg == "HS384") return crypto::HmacHash::kSha384;
  if (alg == "HS512") return crypto::HmacHash::kSha512;
  return std::nullopt;
}

// Methods a token may name that we recognise but never accept: they reach the
// key check (and its warning) and are refused there.
bool IsKnownOtherMethod(std::string_view alg) {
  // The difference shows in the result: a token naming "RS256" is reported through the callback
  // and refused with ErrInvalidToken, while an unlisted name such as "HS999" gets
  // kTokenUnverifiable and no callback.
  static constexpr std::array<std::string_view, 11> kOthers = {"none",  "RS256", "RS384", "RS512", "PS256", "PS384",
                                                               "PS512", "ES256", "ES384", "ES512", "EdDSA"};
  return std::find(kOthers.begin(), kOthers.end(), alg) != kOthers.end();
}

// The error carries kTokenMalformed; the cause is added as text only, as in "...: could not base64
// decode header: <cause>".
Error Malformed(std::string_view what, const Error* cause = nullptr) {
  std::string text = fmt::format("{}: {}", kTokenMalformed.text, what);
  if (cause != nullptr) text += ": " + cause->What();
  return Error(kTokenMalformed, std::move(text));
}

Error Unverifiable(std::string_view what) {
  return Error(kTokenUnverifiable, fmt::format("{}: {}", kTokenUnverifiable.text, what));
}

Error InvalidClaims(std::string_view what) {
  return Error(kTokenInvalidClaims, fmt::format("{}: {}", kTokenInvalidClaims.text, what));
}

// Seconds kept within what a nanosecond time point can hold (about 1678 to 2262).
TimePoint FromSeconds(int64_t s) {
  // The largest int64 divided by a billion is 9223372036, and one less leaves a second to spare.
  // Without the clamp a claim such as 9000000000000000000 would overflow when the seconds are
  // turned into nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  return TimePoint(seconds(std::clamp(s, -kMax, kMax)));
}

// Rounds down before 1970 as well: -0.5 s gives -1, where duration_cast would give 0.
int64_t FloorSeconds(TimePoint t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }

// Goes through FromSeconds, so a claim out of range is shown as the nearest date that can be held.
std::string Rfc3339(int64_t s) { return core::FormatTime(FromSeconds(s), core::kRFC3339); }

// Null is accepted and leaves `out` as it was, so for these claims a null, a missing key and an
// empty text end up the same. A value of another type is an error.
bool ReadText(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The optional keeps a missing or null claim apart from an empty text, and EncodeClaims writes
// only claims that are set.
bool ReadText(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A time claim: any JSON number, its fraction dropped.
bool ReadTime(const nlohmann::json& v, std::optional<int64_t>& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    out = u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_float()) {
    // Rounds towards zero, so 1700000000.9 becomes 1700000000.
    double d = std::trunc(v.get<double>());
    // Just below 2^63, about 9.223e18. Casting a double outside the int64 range is undefined, so
    // the clamp has to come before the cast.
    constexpr double kLimit = 9.2e18;
    out = static_cast<int64_t>(std::clamp(d, -kLimit, kLimit));
    return true;
  }
  return false;
}

// Takes the claim as one text or as a list of texts, both of which JWT allows. On a wrong element
// the texts before it stay in `out`, so the result is not to be used after false.
bool ReadAudience(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return true;
  }
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Keys outside this list are passed over, because `ok` stays true when no name matches. The first
// claim of a wrong type ends the loop with `c` partly filled; ParseToken then fails and drops it.
bool DecodeClaims(const nlohmann::json& doc, Claims& c) {
  if (!doc.is_object()) return false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    bool ok = true;
    if (k == "user_id")
      ok = ReadText(v, c.UserID);
    else if (k == "username")
      ok = ReadText(v, c.Username);
    else if (k == "email")
      ok = ReadText(v, c.Email);
    else if (k == "role")
      ok = ReadText(v, c.Role);
    else if (k == "token_type")
      ok = ReadText(v, c.Type);
    else if (k == "iss")
      ok = ReadText(v, c.Issuer);
    else if (k == "sub")
      ok = ReadText(v, c.Subject);
    else if (k == "aud")
      ok = ReadAudience(v, c.Audience);
    else if (k == "exp")
      ok = ReadTime(v, c.ExpiresAt);
    else if (k == "nbf")
      ok = ReadTime(v, c.NotBefore);
    else if (k == "iat")
      ok = ReadTime(v, c.IssuedAt);
    else if (k == "jti")
      ok = ReadText(v, c.ID);
    if (!ok) return false;
  }
  return true;
}

// The key order and spacing matter beyond style: CanonicalHeaderAlg recognises a header by
// comparing its encoded bytes with the output of this function.
std::string EncodeHeader(std::string_view alg) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject().Key("alg").String(alg).Key("typ").String(kTyp).EndObject();
  return out;
}

// The alg of a header exactly as SignToken writes it, or nothing.
std::optional<std::string> CanonicalHeaderAlg(std::string_view encoded) {
  // Built once, on the first call. A header with the same meaning but other spacing or key order
  // matches none of these and takes the decoding path in ParseToken, which reads the same "alg"
  // from it.
  static const std::array<std::pair<std::string, std::string>, 3> kHeaders = {{
      {crypto::Base64UrlEncode(EncodeHeader("HS256")), "HS256"},
      {crypto::Base64UrlEncode(EncodeHeader("HS384")), "HS384"},
      {crypto::Base64UrlEncode(EncodeHeader("HS512")), "HS512"},
  }};
  for (const auto& [text, alg] : kHeaders) {
    if (encoded == text) return alg;
  }
  return std::nullopt;
}

}  // namespace

// These names are stored in "token_type" and compared in ValidateToken, so changing one makes
// tokens already issued fail the type check.
std::string_view TokenTypeName(TokenType type) { return type == TokenType::kAccess ? "access" : "refresh"; }

// The four user claims are written even when empty, so a refresh token carries "username":"",
// "email":"" and "role":"". The others appear only when set.
std::string EncodeClaims(const Claims& c) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("user_id").String(c.UserID);
  w.Key("username").String(c.Username);
  w.Key("email").String(c.Email);
  w.Key("role").String(c.Role);
  if (!c.Type.empty()) w.Key("token_type").String(c.Type);
  if (c.Issuer) w.Key("iss").String(*c.Issuer);
  if (c.Subject) w.Key("sub").String(*c.Subject);
  // One audience is written as plain text, two or more as a list, none leaves the claim out.
  // ReadAudience takes both forms back.
  if (c.Audience.size() == 1) {
    w.Key("aud").String(c.Audience.front());
  } else if (!c.Audience.empty()) {
    w.Key("aud").BeginArray();
    for (const auto& a : c.Audience) w.String(a);
    w.EndArray();
  }
  if (c.ExpiresAt) w.Key("exp").Int(*c.ExpiresAt);
  if (c.NotBefore) w.Key("nbf").Int(*c.NotBefore);
  if (c.IssuedAt) w.Key("iat").Int(*c.IssuedAt);
  if (c.ID) w.Key("jti").String(*c.ID);
  w.EndObject();
  return out;
}

Result<std::string> SignToken(const Claims& claims, std::string_view secret, std::string_view alg) {
  auto hash = HmacOf(alg);
  if (!hash) return core::Failf("unsupported signing method {}", alg);
  // Refused before anything is signed; ParseToken likewise refuses to check a token with an empty
  // secret.
  if (secret.empty()) return Fail(kEmptySigningKey);
  std::string token = crypto::Base64UrlEncode(EncodeHeader(alg));
  token.push_back('.');
  token += crypto::Base64UrlEncode(EncodeClaims(claims));
  // At this point `token` is "header.claims", with the first dot and without the second: the same
  // bytes ParseToken takes as signing_input. The MAC is encoded only afterwards.
  std::string mac = crypto::Hmac(*hash, secret, token);
  if (mac.empty()) return Fail("HMAC signing failed");
  token.push_back('.');
  token += crypto::Base64UrlEncode(mac);
  return token;
}

// The order of the checks decides which error a token gets: shape, header, claims, "alg", key,
// signature, then times. A token with unreadable claims is therefore malformed whatever its
// signature is, and an expired one with a wrong signature is refused for the signature.
Result<Claims> ParseToken(std::string_view token, std::string_view secret, TimePoint now,
                          const std::function<void(std::string_view alg)>& on_other_method,
                          std::chrono::seconds not_before_leeway) {
  const size_t dot1 = token.find('.');
  // Without a first dot the second search is skipped, because npos + 1 wraps to 0 and would search
  // from the start again. The next check then wants exactly two dots.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Malformed("token contains an invalid number of segments"));
  }
  // The parts are views into `token`. For "aa.bb.cc" the dots are at 2 and 5, which gives "aa",
  // "bb", "cc" and the signing input "aa.bb".
  const std::string_view header_part = token.substr(0, dot1);
  const std::string_view claims_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_part = token.substr(dot2 + 1);
  const std::string_view signing_input = token.substr(0, dot2);

  // Our own headers are met on every request: skip decoding them.
  std::optional<std::string> fast_alg = CanonicalHeaderAlg(header_part);
  // Stays null when the header was recognised; it is read again below only under the same
  // condition.
  nlohmann::json header;
  if (!fast_alg) {
    auto header_text = crypto::Base64UrlDecode(header_part);
    if (!header_text) return Fail(Malformed("could not base64 decode header", &header_text.error()));
    header = core::ParseJsonOrDiscarded(*header_text);
    if (header.is_discarded() || !header.is_object()) return Fail(Malformed("could not JSON decode header"));
  }

  // Decoded ahead of the signature check so that broken claims are reported as malformed. Nothing
  // acts on their values until the MAC has matched.
  auto claims_text = crypto::Base64UrlDecode(claims_part);
  if (!claims_text) return Fail(Malformed("could not base64 decode claim", &claims_text.error()));
  auto claims_doc = core::ParseJsonOrDiscarded(*claims_text);
  Claims claims;
  if (claims_doc.is_discarded() || !DecodeClaims(claims_doc, claims)) {
    return Fail(Malformed("could not JSON decode claim"));
  }

  if (!fast_alg) {
    auto alg_it = header.find("alg");
    if (alg_it == header.end() || !alg_it->is_string()) {
      return Fail(Unverifiable("signing method (alg) is unavailable"));
    }
    fast_alg = alg_it->get<std::string>();
  }
  const std::string& alg = *fast_alg;
  auto hash = HmacOf(alg);
  if (!hash && !IsKnownOtherMethod(alg)) return Fail(Unverifiable("signing method (alg) is unavailable"));

  // Serves only to choose the error: a signature that is not base64url makes the token malformed,
  // not wrongly signed.
  auto signature_decodes = [&]() -> core::Status {
    if (auto sig = crypto::Base64UrlDecode(signature_part); !sig) {
      return Fail(Malformed("could not base64 decode signature", &sig.error()));
    }
    return core::Ok();
  };

  // The key check: only the HMAC family gets the secret.
  if (!hash || secret.empty()) {
    // Comes before the callback and the key errors, so the callback hears only of tokens whose
    // three parts all decode.
    if (auto ok = signature_decodes(); !ok) return Fail(ok.error());
    if (!hash) {
      // The callback may be left empty, and calling an empty std::function throws.
      if (on_other_method) on_other_method(alg);
      return Fail(core::Wrap(Error(ErrInvalidToken), "token is unverifiable: error while executing keyfunc"));
    }
    return Fail(core::Wrap(Error(kEmptySigningKey), "token is unverifiable: error while executing keyfunc"));
  }

  // Compared as text, so that a changed last character (whose low bits a
  // lenient decoder would drop) is refused too. A signature equal to ours is
  // valid base64url; only a differing one needs decoding for its error.
  const std::string expected = crypto::Base64UrlEncode(crypto::Hmac(*hash, secret, signing_input));
  if (!crypto::ConstantTimeEquals(expected, signature_part)) {
    if (auto ok = signature_decodes(); !ok) return Fail(ok.error());
    return Fail(Error(kTokenSignatureInvalid, "token signature is invalid: signature is invalid"));
  }

  // With "exp" at 100, a clock at 99.9 floors to 99 and passes, and 100.0 is refused.
  const int64_t now_s = FloorSeconds(now);
  // Whole-second claims: now < exp holds exactly when floor(now) < exp.
  if (claims.ExpiresAt && now_s >= *claims.ExpiresAt) return Fail(InvalidClaims("token is expired"));
  // The leeway helps "nbf" alone: with "nbf" at 100 and a leeway of 5 the token is accepted from
  // second 95 on. Expiry gets none.
  if (claims.NotBefore && now_s + not_before_leeway.count() < *claims.NotBefore) {
    return Fail(InvalidClaims("token is not valid yet"));
  }
  return claims;
}

// ---------------------------------------------------------------------------

namespace {

logger::Logger ManagerLogger(const logger::LoggerOptions& options) {
  // No outputs: in the JSON form these entries are built by nobody.
  return logger::NewModuleLogger({.module = "jwt",
                                  .own_level = "DEBUG",
                                  .rate_interval = std::chrono::seconds(60),
                                  .rate_burst = 100,
                                  .sensitive = {"secret", "token", "key"},
                                  .console = false},
                                 options);
}

using core::MillisSince;

}  // namespace

// Only options.now is moved out, so options.log is still whole when the logger and the sampler
// read it.
TokenManager::TokenManager(std::string secret, nanoseconds access, nanoseconds refresh, TokenManagerOptions options)
    : secret_key_(std::move(secret)),
      access_token_expiry_(access),
      refresh_token_expiry_(refresh),
      now_(std::move(options.now)),
      logger_(ManagerLogger(options.log)),
      sampler_(logger::NewLogSampler(options.log.limiter)) {
  sampler_->SetSampleRate("jwt.debug", 0.2);
  sampler_->SetSampleRate("jwt.trace", 0.1);
  logger_.Info("JWT token manager initialized", {{"access_expiry", core::FormatDuration(access_token_expiry_)},
                                                 {"refresh_expiry", core::FormatDuration(refresh_token_expiry_)}});
}

std::shared_ptr<TokenManager> NewTokenManager(std::string secret, nanoseconds access_expiry, nanoseconds refresh_expiry,
                                              TokenManagerOptions options) {
  return std::shared_ptr<TokenManager>(
      new TokenManager(std::move(secret), access_expiry, refresh_expiry, std::move(options)));
}

// Issue and ValidateToken both read the time here, so a clock given in the options governs the
// claims and their checks alike. Durations in the log use the steady clock instead.
TimePoint TokenManager::Now() const { return now_ ? now_() : core::Now(); }

Result<std::string> TokenManager::Issue(const Claims& base, nanoseconds lifetime) const {
  // One clock reading: "iat" and "nbf" are the same second, "exp" one lifetime on.
  const TimePoint now = Now();
  Claims c = base;
  // Rounded down after the lifetime is added: 100.7 s plus 900 s gives 1000, so a token can live
  // up to a second less than its lifetime. The three times replace whatever `base` had in them.
  c.ExpiresAt = FloorSeconds(now + lifetime);
  c.IssuedAt = FloorSeconds(now);
  // Valid from the second of issue, so a clock stepping back slightly would put "nbf" in the
  // future; ValidateToken passes kClockStepLeeway for that.
  c.NotBefore = c.IssuedAt;
  return SignToken(c, secret_key_, "HS256");
}

Result<std::string> TokenManager::GenerateAccessToken(std::string_view user_id, std::string_view username,
                                                      std::string_view email, std::string_view role) const {
  Claims c;
  c.UserID = user_id;
  c.Username = username;
  c.Email = email;
  c.Role = role;
  // ValidateToken refuses a token without the type it asks for, so each generator has to set this.
  c.Type = TokenTypeName(TokenType::kAccess);
  auto token = Issue(c, access_token_expiry_);
  if (!token) {
    logger_.Error("access token 生成失敗", {{"user_id", user_id}, logger::Err(token.error())});
  }
  return token;
}

// Carries the user id and the type only. Whoever exchanges it for an access token has to get name,
// email and role from elsewhere.
Result<std::string> TokenManager::GenerateRefreshToken(std::string_view user_id) const {
  Claims c;
  c.UserID = user_id;
  c.Type = TokenTypeName(TokenType::kRefresh);
  auto token = Issue(c, refresh_token_expiry_);
  if (!token) {
    logger_.Error("refresh token 生成失敗", {{"user_id", user_id}, logger::Err(token.error())});
  }
  return token;
}

// Gives both tokens or an error; when the second one fails, the first is dropped. A failure is
// logged by the generator and again here. Each token reads the clock for itself, so the two "iat"
// values can differ.
Result<TokenManager::TokenPair> TokenManager::GenerateTokenPair(std::string_view user_id, std::string_view username,
                                                                std::string_view email, std::string_view role) const {
  auto access = GenerateAccessToken(user_id, username, email, role);
  if (!access) {
    logger_.Error("token pair 生成失敗 - access token 錯誤", {{"user_id", user_id}, logger::Err(access.error())});
    return Fail(access.error());
  }
  auto refresh = GenerateRefreshToken(user_id);
  if (!refresh) {
    logger_.Error("token pair 生成失敗 - refresh token 錯誤", {{"user_id", user_id}, logger::Err(refresh.error())});
    return Fail(refresh.error());
  }
  return TokenPair{std::move(*access), std::move(*refresh)};
}

Result<Claims> TokenManager::ValidateToken(std::string_view token, TokenType want) const {
  const auto start = std::chrono::steady_clock::now();
  auto parsed = ParseToken(
      token, secret_key_, Now(),
      [this](std::string_view alg) {
        logger_.Warn("無效的 JWT 簽名方法", {{"method", alg}});
      },
      kClockStepLeeway);
  // Covers ParseToken alone; the log entries further down reuse this figure.
  const int64_t duration_ms = MillisSince(start);
  // A token already expired normally ends here, with ParseToken's kTokenInvalidClaims and not with
  // ErrTokenExpired.
  if (!parsed) {
    logger_.Error("JWT token 解析失敗", {logger::Err(parsed.error()), {"duration_ms", duration_ms}});
    return parsed;
  }
  const Claims& c = *parsed;
  // A token without a type matches neither name and is refused too; the log then shows "none" for
  // it.
  if (c.Type != TokenTypeName(want)) {
    logger_.Warn("JWT token 類型不符",
                 {{"user_id", c.UserID},
                  {"expected", TokenTypeName(want)},
                  {"presented", c.Type.empty() ? std::string_view("none") : std::string_view(c.Type)}});
    return Fail(ErrWrongTokenType);
  }

  const TimePoint now = Now();
  if (c.ExpiresAt) {
    const TimePoint expires = FromSeconds(*c.ExpiresAt);
    // ParseToken has already compared "exp" with an earlier reading of the clock, so this catches
    // a token that ran out between the two readings.
    if (expires < now) {
      const int64_t since = std::chrono::duration_cast<seconds>(now - expires).count();
      logger_.Warn("JWT token 已過期", {{"user_id", c.UserID},
                                        {"expires_at", Rfc3339(*c.ExpiresAt)},
                                        {"expired_since_seconds", since},
                                        {"duration_ms", duration_ms}});
      return Fail(ErrTokenExpired);
    }
    const auto remaining = expires - now;
    if (remaining < std::chrono::minutes(5)) {
      // The fraction is dropped: 4 min 59 s is logged as 4, and less than a minute as 0.
      const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(remaining).count();
      logger_.Warn("JWT token 即將過期", {{"user_id", c.UserID}, {"expires_in_minutes", minutes}});
    }
  }
  // An "iat" ahead of the clock (a step back since) is no fresh login.
  if (c.IssuedAt && now >= FromSeconds(*c.IssuedAt) && now - FromSeconds(*c.IssuedAt) < std::chrono::seconds(30)) {
    const std::string issued = Rfc3339(*c.IssuedAt);
    const std::string expires = c.ExpiresAt ? Rfc3339(*c.ExpiresAt) : std::string();
    logger_.Audit("JWT token 驗證成功", {{"user_id", c.UserID},
                                         {"username", c.Username},
                                         {"role", c.Role},
                                         {"issued_at", issued},
                                         {"expires_at", expires},
                                         {"duration_ms", duration_ms}});
  }
  // The limit stands twice, in the condition and in the logged threshold_ms; change both together.
  if (duration_ms > 20) {
    logger_.Warn("JWT token 驗證性能警告", {{"duration_ms", duration_ms}, {"threshold_ms", 20}});
  }
  return parsed;
}

// Holds the lifetimes as text and the sampler's figures; the secret is not part of it.
nlohmann::json TokenManager::GetStatistics() const {
  nlohmann::json out = nlohmann::json::object();
  out["access_token_expiry"] = core::FormatDuration(access_token_expiry_);
  out["refresh_token_expiry"] = core::FormatDuration(refresh_token_expiry_);
  out["sampler_stats"] = sampler_->GetStatistics();
  return out;
}

}  // namespace qelvar::jwt

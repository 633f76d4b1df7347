#include "pkg/jwt/jwt.h"

#include <atomic>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/test_capture.h"
#include "platform/crypto/crypto.h"

namespace qelvar::jwt {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kSecret = "test-secret-0123456789";

// 2024-05-01 12:00:00 UTC.
core::TimePoint At(int64_t unix_seconds, int64_t extra_ns = 0) {
  return core::TimePoint(seconds(unix_seconds)) + nanoseconds(extra_ns);
}
constexpr int64_t kNoon = 1714564800;

std::string B64(std::string_view s) { return crypto::Base64UrlEncode(s); }

// A token built by hand, so that tests can choose any header and payload.
std::string Craft(std::string_view header, std::string_view payload, std::string_view key,
                  crypto::HmacHash hash = crypto::HmacHash::kSha256) {
  std::string input = B64(header) + "." + B64(payload);
  return input + "." + B64(crypto::Hmac(hash, key, input));
}

std::string Payload(int64_t iat, int64_t exp) {
  return R"({"user_id":"11111111-2222-4333-8444-555555555555","username":"alice","email":"a@example.com",)"
         R"("role":"admin","token_type":"access","exp":)" +
         std::to_string(exp) + R"(,"nbf":)" + std::to_string(iat) + R"(,"iat":)" + std::to_string(iat) + "}";
}

// A manager on a hand-moved clock whose entries go, as text lines, to a temporary file.
class JwtTest : public ::testing::Test {
 protected:
  std::shared_ptr<TokenManager> Manager(std::string secret = std::string(kSecret),
                                        const logger::testing::Capture* log = nullptr) {
    if (log == nullptr) log = &log_;
    TokenManagerOptions o;
    o.now = clock_.Fn();
    o.log.text_form = true;
    o.log.packaged = true;
    o.log.stderr_fd = log->Fd();
    o.log.limiter.packaged = true;
    o.log.limiter.notice_fd = log->Fd();
    return NewTokenManager(std::move(secret), hours(1), hours(168), std::move(o));
  }
  bool Logged(std::string_view text) const { return log_.Text().find(text) != std::string::npos; }

  logger::testing::FakeClock clock_{At(kNoon, 700'000'000)};
  logger::testing::Capture log_;
};

std::string Part(const std::string& token, int i) {
  size_t start = 0;
  for (int k = 0; k < i; ++k) start = token.find('.', start) + 1;
  size_t end = token.find('.', start);
  return token.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(JwtTest, IssuedTokensHaveTheFixedLayout) {
  auto m = Manager();
  auto access = m->GenerateAccessToken("11111111-2222-4333-8444-555555555555", "alice", "a@example.com", "admin");
  ASSERT_TRUE(access) << access.error().What();
  EXPECT_EQ(access->find('='), std::string::npos);
  EXPECT_EQ(*crypto::Base64UrlDecode(Part(*access, 0)), R"({"alg":"HS256","typ":"JWT"})");
  // Issued at 12:00:00.7: the fraction is dropped, and expiry is one hour on.
  EXPECT_EQ(*crypto::Base64UrlDecode(Part(*access, 1)), Payload(kNoon, kNoon + 3600));
  std::string input = Part(*access, 0) + "." + Part(*access, 1);
  EXPECT_EQ(Part(*access, 2), B64(crypto::HmacSha256(kSecret, input)));

  auto refresh = m->GenerateRefreshToken("u-1");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(*crypto::Base64UrlDecode(Part(*refresh, 1)),
            R"({"user_id":"u-1","username":"","email":"","role":"","token_type":"refresh","exp":)" +
                std::to_string(kNoon + 168 * 3600) + R"(,"nbf":)" + std::to_string(kNoon) + R"(,"iat":)" +
                std::to_string(kNoon) + "}");

  auto pair = m->GenerateTokenPair("u-1", "bob", "b@example.com", "user");
  ASSERT_TRUE(pair);
  auto claims = m->ValidateToken(pair->RefreshToken, TokenType::kRefresh);
  ASSERT_TRUE(claims) << claims.error().What();
  EXPECT_EQ(claims->UserID, "u-1");
  EXPECT_EQ(claims->Username, "");
  claims = m->ValidateToken(pair->AccessToken, TokenType::kAccess);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Username, "bob");
  EXPECT_EQ(claims->Role, "user");
  EXPECT_EQ(claims->IssuedAt, kNoon);
  EXPECT_EQ(claims->ExpiresAt, kNoon + 3600);
}

TEST_F(JwtTest, ValidationTable) {
  const std::string good = Payload(kNoon, kNoon + 3600);
  const std::string hs256 = Craft(R"({"alg":"HS256","typ":"JWT"})", good, kSecret);
  std::string tampered_last = hs256;
  tampered_last.back() = tampered_last.back() == 'A' ? 'B' : 'A';
  std::string tampered_mid = hs256;
  char& mid = tampered_mid[tampered_mid.rfind('.') + 10];
  mid = mid == 'x' ? 'y' : 'x';
  const std::string junk_sig = B64("not a real signature");

  struct Case {
    std::string name;
    std::string token;
    int64_t at_offset_ns;  // from 12:00:00
    bool ok;
    std::string error;       // part of the error text when refused
    std::string method_log;  // the "method" of the expected WARN, empty when none
  };
  const Case cases[] = {
      {"hs256", hs256, 1'000'000'000, true, "", ""},
      {"hs384 same secret", Craft(R"({"alg":"HS384","typ":"JWT"})", good, kSecret, crypto::HmacHash::kSha384),
       1'000'000'000, true, "", ""},
      {"hs512 same secret", Craft(R"({"alg":"HS512","typ":"JWT"})", good, kSecret, crypto::HmacHash::kSha512),
       1'000'000'000, true, "", ""},
      {"no exp passes the time checks",
       Craft(R"({"alg":"HS256"})", R"({"user_id":"u","token_type":"access"})", kSecret), 0, true, "", ""},
      {"last signature character changed", tampered_last, 0, false, "signature is invalid", ""},
      {"middle signature character changed", tampered_mid, 0, false, "signature is invalid", ""},
      {"other secret", Craft(R"({"alg":"HS256","typ":"JWT"})", good, "other"), 0, false, "signature is invalid", ""},
      {"hs384 header with hs256 mac", Craft(R"({"alg":"HS384"})", good, kSecret), 0, false, "signature is invalid", ""},
      {"alg none", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(good) + ".", 0, false, "invalid token", "none"},
      {"rsa", B64(R"({"alg":"RS256","typ":"JWT"})") + "." + B64(good) + "." + junk_sig, 0, false, "invalid token",
       "RS256"},
      {"ecdsa", B64(R"({"alg":"ES256","typ":"JWT"})") + "." + B64(good) + "." + junk_sig, 0, false, "invalid token",
       "ES256"},
      {"unknown alg", B64(R"({"alg":"XX1"})") + "." + B64(good) + "." + junk_sig, 0, false, "unavailable", ""},
      {"missing alg", Craft(R"({"typ":"JWT"})", good, kSecret), 0, false, "unavailable", ""},
      {"expired at the instant exp names", hs256, 3600'000'000'000, false, "token is expired", ""},
      {"one nanosecond before exp", hs256, 3600'000'000'000 - 1, true, "", ""},
      {"nbf an hour ahead: the clock stepped back",
       Craft(R"({"alg":"HS256"})", Payload(kNoon + 3600, kNoon + 7200), kSecret), 0, true, "", ""},
      {"nbf further ahead than any clock step",
       Craft(R"({"alg":"HS256"})", Payload(kNoon + 86410, kNoon + 90000), kSecret), 9'999'999'999, false,
       "not valid yet", ""},
      {"valid from nbf less the clock step leeway",
       Craft(R"({"alg":"HS256"})", Payload(kNoon + 86410, kNoon + 90000), kSecret), 10'000'000'000, true, "", ""},
      {"two segments", B64("{}") + "." + B64("{}"), 0, false, "invalid number of segments", ""},
      {"four segments", hs256 + ".x", 0, false, "invalid number of segments", ""},
      {"padded header", B64(R"({"alg":"HS256"})") + "=." + B64(good) + ".x", 0, false, "could not base64 decode header",
       ""},
      {"payload not json", Craft(R"({"alg":"HS256"})", "{nope", kSecret), 0, false, "could not JSON decode claim", ""},
      {"user_id not a text", Craft(R"({"alg":"HS256"})", R"({"user_id":5})", kSecret), 0, false,
       "could not JSON decode claim", ""},
      {"exp not a number", Craft(R"({"alg":"HS256"})", R"({"exp":"soon"})", kSecret), 0, false,
       "could not JSON decode claim", ""},
      {"empty", "", 0, false, "invalid number of segments", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger::testing::Capture log;
    TokenManagerOptions o;
    clock_.Set(At(kNoon, c.at_offset_ns));
    o.now = clock_.Fn();
    o.log.text_form = true;
    o.log.packaged = true;
    o.log.stderr_fd = log.Fd();
    o.log.limiter.packaged = true;
    auto m = NewTokenManager(std::string(kSecret), hours(1), hours(168), std::move(o));
    auto r = m->ValidateToken(c.token, TokenType::kAccess);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("accepted") : r.error().What());
    if (!r) {
      EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
      EXPECT_NE(log.Text().find("[ERROR] [jwt] JWT token 解析失敗"), std::string::npos);
    }
    bool warned = log.Text().find("無效的 JWT 簽名方法") != std::string::npos;
    EXPECT_EQ(warned, !c.method_log.empty()) << log.Text();
    if (warned) {
      EXPECT_NE(log.Text().find("method=" + c.method_log), std::string::npos) << log.Text();
    }
    // No entry ever carries the token.
    if (c.token.size() > 20) {
      EXPECT_EQ(log.Text().find(Part(c.token, 1)), std::string::npos);
    }
  }
}

// Each token opens only what its kind is for; a token without a kind, or
// with a kind of its own, opens nothing.
TEST_F(JwtTest, TokenTypeTable) {
  auto m = Manager();
  auto pair = m->GenerateTokenPair("u-1", "alice", "a@example.com", "admin");
  ASSERT_TRUE(pair);
  auto typed = [](std::string_view type) {
    return R"({"user_id":"u-1","username":"alice","email":"","role":"admin")" +
           (type.empty() ? std::string() : R"(,"token_type":")" + std::string(type) + "\"") + R"(,"exp":)" +
           std::to_string(kNoon + 3600) + "}";
  };
  struct Case {
    std::string name;
    std::string token;
    bool as_access;
    bool as_refresh;
  };
  const Case cases[] = {
      {"issued access", pair->AccessToken, true, false},
      {"issued refresh", pair->RefreshToken, false, true},
      {"untyped (issued before types)", Craft(R"({"alg":"HS256"})", typed(""), kSecret), false, false},
      {"unknown type", Craft(R"({"alg":"HS256"})", typed("admin"), kSecret), false, false},
      {"type in another case", Craft(R"({"alg":"HS256"})", typed("Access"), kSecret), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [want, ok] :
         {std::pair{TokenType::kAccess, c.as_access}, std::pair{TokenType::kRefresh, c.as_refresh}}) {
      auto r = m->ValidateToken(c.token, want);
      EXPECT_EQ(r.has_value(), ok) << TokenTypeName(want);
      if (!r) {
        EXPECT_TRUE(core::Is(r.error(), ErrWrongTokenType)) << r.error().What();
      }
    }
  }
  EXPECT_TRUE(Logged("JWT token 類型不符"));
}

TEST_F(JwtTest, NearExpiryWarnsAndTheAuditCoversOnlyTheFirst30Seconds) {
  auto m = Manager();
  clock_.Set(At(kNoon));
  auto token = m->GenerateAccessToken("u-1", "alice", "", "admin");
  ASSERT_TRUE(token);

  clock_.Set(At(kNoon + 29, 999'000'000));
  ASSERT_TRUE(m->ValidateToken(*token, TokenType::kAccess));
  EXPECT_TRUE(Logged("[AUDIT] [jwt] JWT token 驗證成功 | user_id=u-1, username=alice, role=admin"));
  EXPECT_FALSE(Logged("即將過期"));

  logger::testing::Capture later_log;
  auto later = Manager(std::string(kSecret), &later_log);
  clock_.Set(At(kNoon + 30));
  ASSERT_TRUE(later->ValidateToken(*token, TokenType::kAccess));
  EXPECT_EQ(later_log.Text().find("驗證成功"), std::string::npos);

  // Four minutes (and a bit) left: accepted with the warning.
  clock_.Set(At(kNoon + 3600 - 4 * 60 - 10));
  ASSERT_TRUE(later->ValidateToken(*token, TokenType::kAccess));
  EXPECT_NE(later_log.Text().find("[WARN] [jwt] JWT token 即將過期 | user_id=u-1, expires_in_minutes=4"),
            std::string::npos);
}

// After the clock steps back (an NTP correction), the tokens issued before
// the step are still this server's own: both kinds keep working until their
// "exp", and none of their validations passes for a fresh login's.
TEST_F(JwtTest, TokensOutliveAStepOfTheClockBack) {
  auto m = Manager();
  auto pair = m->GenerateTokenPair("u1", "alice", "a@example.com", "admin");  // at 12:00:00.7
  ASSERT_TRUE(pair) << pair.error().What();
  for (const seconds step : {seconds(1), seconds(hours(1)), seconds(hours(23))}) {
    SCOPED_TRACE(step.count());
    clock_.Set(At(kNoon, 700'000'000) - step);
    auto access = m->ValidateToken(pair->AccessToken, TokenType::kAccess);
    EXPECT_TRUE(access) << access.error().What();
    auto refresh = m->ValidateToken(pair->RefreshToken, TokenType::kRefresh);
    EXPECT_TRUE(refresh) << refresh.error().What();
    EXPECT_FALSE(Logged("JWT token 驗證成功")) << log_.Text();
  }
  // Expiry still holds on the stepped clock.
  clock_.Set(At(kNoon + 3600));
  auto late = m->ValidateToken(pair->AccessToken, TokenType::kAccess);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().What().find("token is expired"), std::string::npos) << late.error().What();
  // Further back than any correction: not valid yet.
  clock_.Set(At(kNoon) - hours(25));
  auto early = m->ValidateToken(pair->RefreshToken, TokenType::kRefresh);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().What().find("not valid yet"), std::string::npos) << early.error().What();
}

TEST_F(JwtTest, ExpiryDuringValidationGivesTokenExpired) {
  // The second clock reading (after the signature and time checks) has passed "exp".
  std::atomic<int> calls{0};
  TokenManagerOptions o;
  o.now = [&calls] { return calls++ == 0 ? At(kNoon + 3599, 900'000'000) : At(kNoon + 3600, 1); };
  o.log.text_form = true;
  o.log.packaged = true;
  o.log.stderr_fd = log_.Fd();
  o.log.limiter.packaged = true;
  auto m = NewTokenManager(std::string(kSecret), hours(1), hours(168), std::move(o));
  auto r = m->ValidateToken(Craft(R"({"alg":"HS256"})", Payload(kNoon, kNoon + 3600), kSecret), TokenType::kAccess);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrTokenExpired));
  EXPECT_EQ(r.error().What(), "token has expired");
  EXPECT_TRUE(Logged("JWT token 已過期"));
  EXPECT_TRUE(Logged("expired_since_seconds=0"));
}

TEST_F(JwtTest, EmptySecretSignsAndAcceptsNothing) {
  auto m = Manager("");
  auto access = m->GenerateAccessToken("u-1", "alice", "", "admin");
  ASSERT_FALSE(access);
  EXPECT_TRUE(core::Is(access.error(), kEmptySigningKey));
  EXPECT_TRUE(Logged("access token 生成失敗"));
  EXPECT_FALSE(m->GenerateRefreshToken("u-1"));
  auto pair = m->GenerateTokenPair("u-1", "alice", "", "admin");
  ASSERT_FALSE(pair);
  EXPECT_TRUE(Logged("token pair 生成失敗 - access token 錯誤"));
  EXPECT_FALSE(SignToken(Claims{}, "", "HS256"));

  // A token MACed under the empty key is refused by a manager with the empty key.
  auto r = m->ValidateToken(Craft(R"({"alg":"HS256"})", Payload(kNoon, kNoon + 3600), ""), TokenType::kAccess);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), kEmptySigningKey));
}

TEST_F(JwtTest, JsonFormLoggerWritesNothing) {
  logger::testing::Capture out;
  logger::testing::Capture err;
  TokenManagerOptions o;
  o.now = clock_.Fn();
  o.log.text_form = false;
  o.log.packaged = false;
  o.log.stdout_fd = out.Fd();
  o.log.stderr_fd = err.Fd();
  o.log.limiter.start_task = false;
  o.log.limiter.notice_fd = err.Fd();
  auto m = NewTokenManager(std::string(kSecret), hours(1), hours(168), std::move(o));
  EXPECT_FALSE(m->ValidateToken(B64(R"({"alg":"none"})") + "." + B64("{}") + ".", TokenType::kAccess));
  EXPECT_FALSE(m->ValidateToken("garbage", TokenType::kAccess));
  EXPECT_EQ(out.Text(), "");
}

TEST_F(JwtTest, StatisticsAndInitEntry) {
  auto m = Manager();
  EXPECT_TRUE(Logged("JWT token manager initialized | access_expiry=1h0m0s, refresh_expiry=168h0m0s"));
  auto stats = m->GetStatistics();
  EXPECT_EQ(stats["access_token_expiry"], "1h0m0s");
  EXPECT_EQ(stats["refresh_token_expiry"], "168h0m0s");
  EXPECT_TRUE(stats["sampler_stats"].is_object());
  EXPECT_EQ(m->GetSecretKey(), kSecret);
}

TEST(ClaimsTest, RegisteredClaimsOnlyWhenSet) {
  Claims c;
  c.UserID = "u";
  EXPECT_EQ(EncodeClaims(c), R"({"user_id":"u","username":"","email":"","role":""})");
  c.Issuer = "me";
  c.Audience = {"a", "b"};
  c.ExpiresAt = 10;
  c.ID = "j<1>";
  EXPECT_EQ(
      EncodeClaims(c),
      R"({"user_id":"u","username":"","email":"","role":"","iss":"me","aud":["a","b"],"exp":10,"jti":"j\u003c1\u003e"})");
  auto token = SignToken(c, kSecret, "HS512");
  ASSERT_TRUE(token);
  auto back = ParseToken(*token, kSecret, At(5));
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->Audience, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->ID, "j<1>");
  EXPECT_FALSE(SignToken(c, kSecret, "RS256"));
}

}  // namespace
}  // namespace qelvar::jwt

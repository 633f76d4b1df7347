/*
 * Checks the log masks with tables of inputs and exact expected texts. The query cases run against
 * a masker built in the test, the request cases against whatever masker a simple logger ends up
 * with, and the last table sends each input through the text, email and IP masks together.
 */
#include "internal/utils/log_masking.h"

#include <gtest/gtest.h>

#include "platform/http/context.h"

namespace qelvar::utils {
namespace {

TEST(LogMaskingTest, QueryValuesOfSensitiveNamesAreRedacted) {
  // Only "token" is listed, yet "access_token" and "refresh_token" must be masked too, so the
  // cases rely on the masker matching more than the exact name. The value "token" in "next=token"
  // must stay, since only names count.
  const auto masker = logger::NewMasker({"token"});
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", ""},
      {"page=2", "page=2"},
      {"token=eyJhbGciOi.x.y", "token=[REDACTED]"},
      {"page=2&token=abc&%74oken=x&pwd", "page=2&token=[REDACTED]&%74oken=[REDACTED]&pwd"},
      {"access_token=a&refresh_token=b&x=1", "access_token=[REDACTED]&refresh_token=[REDACTED]&x=1"},
      {"token=&next=token", "token=[REDACTED]&next=token"},
      {"a=1&&token=z", "a=1&&token=[REDACTED]"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskQuery(tc.query, *masker), tc.want) << tc.query;
}

TEST(LogMaskingTest, RequestTargetKeepsThePathAndMasksTheQuery) {
  // No field names are given here, so these cases need "token" to be sensitive in the masker that
  // MaskerOf finds.
  const logger::Logger log = logger::NewSimpleLogger("log_masking_test");
  struct Case {
    const char* target;
    const char* uri;
    const char* query;
  } cases[] = {
      {"/ws/logs?token=secret.jwt.value", "/ws/logs?token=[REDACTED]", "token=[REDACTED]"},
      {"/api/v1/monitoring/wifi-session/7/trends?hours=6&token=t",
       "/api/v1/monitoring/wifi-session/7/trends?hours=6&token=[REDACTED]", "hours=6&token=[REDACTED]"},
      {"/api/v1/logs/stats", "/api/v1/logs/stats", ""},
  };
  for (const auto& tc : cases) {
    http::Request req;
    req.target = tc.target;
    http::Context c(std::move(req));
    EXPECT_EQ(MaskedRequestURI(c, log), tc.uri) << tc.target;
    EXPECT_EQ(MaskedQuery(c, log), tc.query) << tc.target;
  }
}

TEST(MaskTest, Texts) {
  struct Case {
    std::string in, text, email, ip;
  };
  // Where the email or IP column equals the text column, the input did not have that shape and
  // fell back. Empty input differs: "***" as text, but "" as email and IP.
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
    EXPECT_EQ(maskEmail(c.in), c.email);
    EXPECT_EQ(maskIP(c.in), c.ip);
  }
}

}  // namespace
}  // namespace qelvar::utils

/*
 * Checks that secrets are masked on their way through a logger and by the masker's own methods.
 * The table-driven tests send each case through a logger in the JSON and the text form, join what
 * the two captures received, and search that for the secret and for its masked replacement. The
 * other tests call a masker directly to pin the edges of name matching, free text patterns, single
 * fields, shortened values and config summaries. Fresh captures for each run keep one case's
 * output from satisfying another's check.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"
#include "pkg/logger/test_capture.h"

namespace qelvar::logger {
namespace {

using testing::Capture;
using testing::CaptureOptions;
using testing::FakeClock;
using testing::FixedTime;

// Six digits more than the 64 the mask takes, so the expected text ends in six plain a's.
const std::string kHex70(70, 'a');
// The first 32 digits are masked and the last eight stay. They differ from the b's, so the tail
// shows exactly where the mask stopped.
const std::string kHex40 = std::string(32, 'b') + "cdef0123";

// Every case is logged through both line forms. `secret` must appear in
// neither; `shown` is the masked text expected in both.
struct Case {
  std::string name;
  std::string message;
  // Logged only when it holds exactly one pair; with none or several, the message goes out without
  // fields.
  std::vector<std::pair<std::string, std::string>> text_fields;  // key, text value
  // For the hex cases this is just the masked part of the run, as the digits after it are expected
  // to stay.
  std::string secret;
  std::string shown;
};

std::vector<Case> Cases() {
  return {
      {"password colon", "login password: hunter2 ok", {}, "hunter2", "password: [REDACTED] ok"},
      {"password equals spaced", "Password = abc9", {}, "abc9", "Password =[REDACTED]"},
      {"key value stops at blank", "key=abc7 def", {}, "abc7", "key=[REDACTED] def"},
      {"keyword inside a word", "monkey=banana", {}, "banana", "monkey=[REDACTED]"},
      {"secret keyword", "SECRET:topsecret1", {}, "topsecret1", "SECRET: [REDACTED]"},
      {"64+ hex run", "digest " + kHex70, {}, kHex70.substr(0, 64), "digest [REDACTED]aaaaaa"},
      {"32 hex checksum", "checksum " + kHex40, {}, kHex40.substr(0, 32), "checksum [REDACTED]cdef0123"},
      {"bearer header", "Authorization: Bearer eyJ.abc-DEF_9", {}, "eyJ.abc-DEF_9", "Authorization: [REDACTED]"},
      {"bearer alone", "sent Bearer tok.en/9 now", {}, "tok.en/9", "sent [REDACTED] now"},
      {"invalid utf-8 inside a secret",
       "pwd=ab\xff"
       "cdzq",
       {},
       "cdzq",
       "pwd=[REDACTED]"},
      {"sensitive field name", "m", {{"password", "pw-123"}}, "pw-123", "[REDACTED]"},
      {"fragment field name", "m", {{"device_key", "dk-456"}}, "dk-456", "[REDACTED]"},
      {"configured field name", "m", {{"PSK_VALUE", "psk-789"}}, "psk-789", "[REDACTED]"},
      {"text value pattern", "m", {{"note", "secret=s3cr3t-x"}}, "s3cr3t-x", "secret=[REDACTED]"},
      {"Authorization field", "m", {{"Authorization", "Basic dXNlcg=="}}, "dXNlcg==", "[REDACTED]"},
  };
}

class MaskerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.GlobalLevel = "DEBUG";
    cfg_.Outputs = {OutputConfig{.Type = "console"}};
    // psk_value is configured in lower case and logged as PSK_VALUE, so the match has to ignore
    // case.
    cfg_.SensitiveFields = {"Password", "psk_value"};
  }
  LogConfig cfg_;
  FakeClock clock_{FixedTime()};
};

TEST_F(MaskerTest, NoSecretReachesEitherForm) {
  for (bool text_form : {false, true}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, text_form ? "text" : "json"));
      Capture out, err;
      Logger log = NewLogger(cfg_, CaptureOptions(out, err, text_form, clock_.Fn())).WithModule("m");
      std::vector<Field> fields;
      for (const auto& [k, v] : c.text_fields) fields.emplace_back(k, v);
      // One entry with the fields, one with the secret text as an error.
      core::Error err_value(c.message);
      if (fields.size() == 1) {
        log.Info(c.message, {fields[0]});
      } else {
        log.Info(c.message);
      }
      // The message goes in again as an error value and as a text field, so the case fails if only
      // the message itself is masked.
      log.Error("failed", {{"error", err_value}, {"detail", c.message}});
      // With both captures joined, a secret is found whichever of them the entry went to.
      std::string written = out.Text() + err.Text();
      EXPECT_EQ(written.find(c.secret), std::string::npos) << written;
      std::string shown = c.shown;
      // JSON output holds the escaped form, so the expected text is escaped as well and loses its
      // quotes: an 18-character text dumps to 20 characters, and substr(1, 18) takes what lies
      // between the quotes.
      if (!text_form) shown = nlohmann::json(shown).dump().substr(1, shown.size());
      EXPECT_NE(written.find(shown), std::string::npos) << written;
    }
  }
}

TEST_F(MaskerTest, StructuredValuesInBothForms) {
  // Covers a sensitive name in an inner object, a bearer pattern inside a list element, and a null
  // under a sensitive name.
  nlohmann::json nested = {{"inner", {{"password", "pw-nested"}, {"name", "ok"}}},
                           {"list", {"Bearer tok-in-list", 3}},
                           {"api_key", nullptr}};
  for (bool text_form : {false, true}) {
    SCOPED_TRACE(text_form ? "text" : "json");
    Capture out, err;
    Logger log = NewLogger(cfg_, CaptureOptions(out, err, text_form, clock_.Fn()));
    // Values that are not text must be replaced under a sensitive name too. The logger writes
    // [REDACTED] for this 42, where MaskField gives [int].
    log.Info("cfg", {{"cfg", nested}, {"token", 42}, {"secret_bytes", Value::Bytes(std::vector<uint8_t>(16, 7))}});
    std::string written = out.Text() + err.Text();
    EXPECT_EQ(written.find("pw-nested"), std::string::npos) << written;
    EXPECT_EQ(written.find("tok-in-list"), std::string::npos) << written;
    // The neighbour with an ordinary name must survive, so the nested object is masked value by
    // value and not as a whole.
    EXPECT_NE(written.find("\"ok\""), std::string::npos) << written;
    if (text_form) {
      EXPECT_NE(written.find("token=[REDACTED]"), std::string::npos) << written;
      EXPECT_NE(written.find("secret_bytes=[REDACTED]"), std::string::npos) << written;
    } else {
      EXPECT_NE(written.find(R"("token":"[REDACTED]")"), std::string::npos) << written;
      // A nested null under a sensitive name is replaced, whereas MaskField leaves a null as it
      // is.
      EXPECT_NE(written.find(R"("api_key":"[REDACTED]")"), std::string::npos) << written;
      EXPECT_NE(written.find(R"("secret_bytes":"[REDACTED]")"), std::string::npos) << written;
    }
  }
}

TEST(MaskerOps, NameTest) {
  auto m = NewMasker({"Password", "psk_value"});
  // Built-in words match inside a longer name, which is why keys_count and author are expected to
  // be sensitive as well.
  for (std::string_view name : {"password", "PSK_VALUE", "device_key", "config_key", "keys_count", "Authorization",
                                "author", "private_key", "refresh_token", "user_credential", "PWD"}) {
    EXPECT_TRUE(m->IsSensitiveField(name)) << name;
  }
  // psk is only a part of the configured psk_value and must not match it; the empty name matches
  // nothing.
  for (std::string_view name : {"user_id", "client_ip", "mac_address", "psk", "message", ""}) {
    EXPECT_FALSE(m->IsSensitiveField(name)) << name;
  }
}

TEST(MaskerOps, FreeTextEdges) {
  auto m = NewMasker({});
  EXPECT_EQ(m->MaskString("bearer abc"), "bearer abc");  // pattern 5 is case-sensitive
  EXPECT_EQ(m->MaskString("nothing here"), "nothing here");
  // The value ends at the next blank, so y stays. Blanks before the equals sign are kept and the
  // one after it is swallowed, while a=1 has no keyword and is left alone.
  EXPECT_EQ(m->MaskString("a=1 token = x y"), "a=1 token =[REDACTED] y");
  // The colon form writes one blank after the colon even where the input had none, and every match
  // in the text is replaced.
  EXPECT_EQ(m->MaskString("pwd:a pwd:b"), "pwd: [REDACTED] pwd: [REDACTED]");
  // The keywords in any case still mask; separators without one never do.
  for (std::string_view text :
       {"PassWD=x", "my PASSWORD: x", "PwD=x", "ToKeN=x", "x AUTH:y", "api_Key = x", "SeCrEt=x"}) {
    EXPECT_NE(m->MaskString(text).find("[REDACTED]"), std::string::npos) << text;
  }
  // Colons and equals signs alone must not trigger a mask, nor a shortened keyword (pass) or a
  // split one (to ken).
  for (std::string_view text : {"mac=02:00:00:02:00:00", "at 2026-12-17 03:27:24 +0000 UTC", "pass=word", "to ken=x"}) {
    EXPECT_EQ(m->MaskString(text), text);
  }
  std::string scratch;
  std::string_view same = "plain text";
  // Comparing the data pointers, not the text, proves that the view still refers to the input.
  EXPECT_EQ(m->MaskString(same, scratch).data(), same.data());  // no copy when nothing matches
}

TEST(MaskerOps, MaskField) {
  auto m = NewMasker({});
  struct Case {
    Field in;
    std::string want;
  };
  std::vector<uint8_t> bytes(16, 1);
  // A sensitive name turns text into [REDACTED] but other kinds into their type, and bytes into
  // their length. Empty text stays empty, and an ordinary name still has its text searched for
  // patterns.
  const Case cases[] = {
      {F("token", ""), ""},
      {F("token", "abc"), "[REDACTED]"},
      {F("token", 42), "[int]"},
      {F("token", int64_t{42}), "[int64]"},
      {F("token", 1.5), "[float64]"},
      {F("token", Value::Bytes(bytes)), "[BINARY DATA: 16 bytes]"},
      {F("note", "password=abc"), "password=[REDACTED]"},
  };
  for (const Case& c : cases) {
    MaskedField got = m->MaskField(c.in);
    EXPECT_EQ(got.Key(), c.in.Key);
    EXPECT_EQ(got.Val().Text(), c.want) << c.in.Key;
  }
  EXPECT_EQ(m->MaskField(F("token", nullptr)).Val().kind(), Value::Kind::kNull);
  // An ordinary number comes back as a number, not as text, so AsInt still works on it.
  EXPECT_EQ(m->MaskField(F("count", 5)).Val().AsInt(), 5);
  // Usable straight in a logging call.
  Capture out, err;
  FakeClock clock(FixedTime());
  Logger log = NewSimpleLogger("x", CaptureOptions(out, err, true, clock.Fn()));
  log.Info("m", {log.MaskField(F("secret", "s1")), F("n", 1)});
  EXPECT_NE(err.Text().find("| secret=[REDACTED], n=1"), std::string::npos) << err.Text();
}

TEST(MaskerOps, ShorteningHelpers) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, want;
  };
  // A colon-separated MAC keeps three octets, while the dashed one keeps its first eight
  // characters and a seven-character input keeps none. An IPv4 address keeps two parts and loses
  // its port. A four-letter mail name keeps its first and last letter, a two-letter one keeps
  // neither.
  const Case cases[] = {
      {Masker::MaskMAC, "aa:BB:cc:dd:ee:ff", "aa:BB:cc:XX:XX:XX"},
      {Masker::MaskMAC, "aa-bb-cc-dd-ee-ff", "aa-bb-cc[REDACTED]"},
      {Masker::MaskMAC, "aa:bb:c", "[REDACTED]"},
      {Masker::MaskMAC, "", "[REDACTED]"},
      {Masker::MaskIP, "192.168.1.20", "192.168.XXX.XXX"},
      {Masker::MaskIP, "10.0.0.1:8080", "10.0.XXX.XXX"},
      {Masker::MaskIP, "fe80:1234::1:2", "fe80:1234:XXXX:XXXX:..."},
      {Masker::MaskIP, "::1", "[REDACTED IP]"},
      {Masker::MaskIP, "host", "[REDACTED IP]"},
      {Masker::MaskEmail, "john@example.com", "j***n@example.com"},
      {Masker::MaskEmail, "jo@example.com", "***@example.com"},
      {Masker::MaskEmail, "a@b@c", "[REDACTED]"},
      {Masker::MaskEmail, "nobody", "[REDACTED]"},
      {Masker::HashSensitive, "", ""},
      {Masker::HashSensitive, "hello", "sha256:2cf24dba"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
  // The prefix sha256: has seven characters and eight hex digits follow, so the size is 15
  // whatever the input.
  EXPECT_EQ(Masker::HashSensitive("anything at all").size(), 15u);
}

TEST(MaskerOps, MaskConfig) {
  auto m = ServiceMasker();
  // Neither key is sensitive here; has_sensitive has to come from the text stored under b.
  nlohmann::json with_secret = {{"a", 1}, {"b", "password=x"}};
  nlohmann::json got = m->MaskConfig(with_secret);
  EXPECT_EQ(got["type"], "map[string]interface {}");
  EXPECT_EQ(got["keys_count"], 2);
  EXPECT_EQ(got["has_sensitive"], true);
  EXPECT_EQ(got["checksum"].get<std::string>().size(), 8u);
  EXPECT_EQ(got.dump().find("password=x"), std::string::npos);
  EXPECT_EQ(m->MaskConfig(nlohmann::json{{"a", 1}})["has_sensitive"], false);
  // A value that is not an object yields its type and nothing else.
  EXPECT_EQ(m->MaskConfig(7).dump(), R"({"type":"int"})");
  EXPECT_TRUE(m->IsSensitiveField("token"));
}

}  // namespace
}  // namespace qelvar::logger

/*
 * Checks the way from JSON text to canonical bytes and their hash, and the fields read out of a
 * parsed tree. The table cases compare exact output bytes, since the hash is taken over those
 * bytes and any change in escaping, key order or number form would change it. The hash test then
 * feeds different spellings of one document and documents that must be refused. The last test
 * reads radios, device and schema version from one document with odd entries and one with almost
 * nothing in it.
 */
#include "internal/discovery/capability.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace qelvar::discovery {
namespace {

// Either failure comes back as text with its own prefix, so a broken case shows the reason in the
// EXPECT_EQ output.
std::string Canonical(std::string_view doc) {
  auto tree = ParseJson(doc);
  if (!tree) return "parse error: " + tree.error().What();
  auto c = JCSCanonicalizer().Canonicalize(*tree);
  return c ? *c : "error: " + c.error().What();
}

TEST(JCS, CanonicalForms) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x<y"]})", R"({"a":[true,null,"x\u003cy"],"b":1})"},
      {" { \"a\" : 1.0 , \"a\" : 2 } ", R"({"a":2})"},  // last duplicate wins
      {"[-0, -0.0, 0]", "[-0,-0,0]"},
      {"[1e21, 1e-7, 1.5e-7, 100000000000000000000, 1e-6, 0.1, 5.0, 10e-1, 1E0]",
       "[1e+21,1e-7,1.5e-7,100000000000000000000,0.000001,0.1,5,1,1]"},
      {R"(["\u2028\u2029&>"])", R"(["\u2028\u2029\u0026\u003e"])"},
      {R"(["\b\f\n\r\t\u0001\u007f\/"])", "[\"\\b\\f\\n\\r\\t\\u0001\x7f/\"]"},
      {"[\"\xff\", \"\\udc00\"]", "[\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\"]"},
      // Code point order: U+1F600 (4 bytes) sorts after U+FFFD, unlike UTF-16 order.
      {"{\"\xF0\x9F\x98\x80\":1,\"\xEF\xBF\xBD\":2,\"\xEE\x80\x80\":3}",
       "{\"\xEE\x80\x80\":3,\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.in), c.out) << c.in;
}

TEST(JCS, Hash) {
  const std::string canonical = R"({"a":[true,null,"x\u003cy"],"b":1})";
  const std::string expected = crypto::Base64UrlEncode(crypto::Sha256(canonical));
  // A SHA-256 digest is 32 bytes, 256 bits; at 6 bits a character without padding that makes 43.
  EXPECT_EQ(expected.size(), 43u);
  // The spellings differ in member order, whitespace, the escape of "<" and the number (1, 1.0,
  // 10e-1), yet must share one hash.
  for (const char* doc : {R"({"b":1,"a":[true,null,"x<y"]})", "{\n \"a\": [true, null, \"x\\u003cy\"], \"b\": 1.0}",
                          R"({"b":10e-1,"a":[true,null,"x\u003Cy"]})"}) {
    auto h = CalculateCapabilityHash(doc);
    ASSERT_TRUE(h) << doc;
    EXPECT_EQ(*h, expected) << doc;
  }
  // Text after the top-level value fails in parsing, hence the unmarshal prefix.
  auto bad = CalculateCapabilityHash("{\"a\":1} x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What().rfind("failed to unmarshal capabilities: ", 0), 0u);
  auto empty = CalculateCapabilityHash("");
  EXPECT_FALSE(empty);
  // 1e400 is valid JSON grammar and parses; it fails only once it is turned into a double, hence
  // the other prefix.
  auto huge = CalculateCapabilityHash("[1e400]");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().What().rfind("failed to canonicalize: ", 0), 0u);
  EXPECT_EQ(Canonical("[1e-400]"), "[0]");
}

TEST(Capabilities, Extraction) {
  auto doc = ParseJson(R"({"device":{"vendor":"V","model":"M","serial_number":5},
    "capabilities":{"schema_version":"1.1","radios":[
      {"band":"2.4G","he":{"supported":true}},{"band":"6G"},{"band":"5g","eht":{"supported":true}},7,
      {"band":"5G","he":{"supported":"yes"}}]}})");
  ASSERT_TRUE(doc);
  // The bare 7 and the string "yes" are malformed; the flags set by the entries around them must
  // still come through.
  RadioSummary s = ExtractRadioSummary(*doc);
  EXPECT_TRUE(s.Has24G);
  EXPECT_TRUE(s.Has5G);
  EXPECT_TRUE(s.Has6G);
  EXPECT_TRUE(s.SupportsWiFi6);
  EXPECT_TRUE(s.SupportsWiFi6E);
  EXPECT_TRUE(s.SupportsWiFi7);
  DocumentDeviceInfo d = ExtractDeviceInfo(*doc);
  EXPECT_EQ(d.Vendor, "V");
  // The serial number is the number 5, not a string, and reads as empty rather than "5".
  EXPECT_EQ(d.SerialNumber, "");
  EXPECT_EQ(ExtractSchemaVersion(*doc), "1.1");

  auto bare = ParseJson(R"({"radios":[{"band":"5G"}]})");
  EXPECT_EQ(
      ExtractRadioSummary(*bare).ToJson(),
      R"({"has_2_4g":false,"has_5g":false,"has_6g":false,"supports_wifi6":false,"supports_wifi6e":false,"supports_wifi7":false})");
  EXPECT_EQ(ExtractSchemaVersion(*bare), "unknown");
  EXPECT_EQ(GenerateSessionToken().size(), 43u);
  EXPECT_NE(GenerateSessionToken(), GenerateSessionToken());
}

}  // namespace
}  // namespace qelvar::discovery

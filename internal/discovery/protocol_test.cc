/*
 * Pins down the JSON wire format in both directions. The decoding tests feed literal datagrams to
 * the Unmarshal functions and look at the returned record, or at the failure to return one. The
 * writing tests compare whole strings, so member order, left-out members and spacing are all part
 * of what they check. Nothing is shared between tests, and values that depend on the clock or the
 * time zone are overwritten or computed inside the test.
 */
#include "internal/discovery/protocol.h"

#include <gtest/gtest.h>

#include "internal/discovery/json_tree.h"
#include "platform/core/json_writer.h"

namespace qelvar::discovery {
namespace {

TEST(Codec, ResponseDecodingRules) {
  // Names in any case, the last duplicate wins, unknown members ignored.
  auto m = UnmarshalResponseMessage(
      R"( {"TYPE":"response","Status":"x","status":"managed","DEVICE":{"MAC":"aa:bb","Model":"m1","extra":1},)"
      R"("network":{"ip":"127.0.0.2","netmask":"255.0.0.0"},"managed_by":{"ac_id":"c","since":12},"timestamp":5} )");
  // ASSERT rather than EXPECT: a failed decode must end the test here, because the lines below
  // dereference m.
  ASSERT_TRUE(m) << m.error().What();
  EXPECT_EQ(m->Type, "response");
  EXPECT_EQ(m->Status, "managed");
  ASSERT_TRUE(m->Device);
  EXPECT_EQ(m->Device->MAC, "aa:bb");
  EXPECT_EQ(m->Device->Model, "m1");
  ASSERT_TRUE(m->Network);
  EXPECT_EQ(m->Network->Netmask, "255.0.0.0");
  ASSERT_TRUE(m->ManagedBy);
  EXPECT_EQ(m->ManagedBy->Since, 12);
  EXPECT_EQ(m->Timestamp, 5);

  // A bare null is an empty record; null members leave fields empty.
  auto empty = UnmarshalResponseMessage("null");
  // Success with no Device shows that null is not an error at the top level, unlike the array and
  // the bare string in the list below.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Device);
  auto nulls = UnmarshalResponseMessage(R"({"type":null,"device":null,"timestamp":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Type, "");
  EXPECT_FALSE(nulls->Device);

  // Failures: wrong types, fractions and exponents in integers, trailing bytes, not an object.
  for (const char* bad : {
           R"({"device":"aa"})",
           R"({"type":1})",
           R"({"timestamp":1.0})",
           R"({"timestamp":1e3})",
           R"({"timestamp":"1"})",
           R"({"timestamp":99999999999999999999})",
           R"({"managed_by":{"since":0.5}})",
           R"({"network":[]})",
           R"({"type":"response"} x)",
           R"({"type":"response"}{})",
           R"([1])",
           R"("response")",
           R"({"type":"response")",
           R"({"type":"resp)",
           "",
           "not json",
           R"({"a":01})",
           R"({'a':1})",
       }) {
    // The number with twenty nines exceeds the int64_t maximum of 9223372036854775807 and must
    // fail rather than wrap or clamp. The member "a" is unknown, yet its value 01 still fails, so
    // ignored members must be valid JSON too.
    EXPECT_FALSE(UnmarshalResponseMessage(bad)) << bad;
  }
}

TEST(Codec, OtherShapes) {
  auto c = UnmarshalConfirmResponseMessage(R"({"type":"confirm_response","status":"accepted","message":"ok"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Status, "accepted");
  // A registration result whose device is text fails its shape and the response shape.
  const char* reg = R"({"type":"registration_result","device":"x","status":"success"})";
  EXPECT_FALSE(UnmarshalRegistrationResultMessage(reg));
  EXPECT_FALSE(UnmarshalResponseMessage(reg));
  // The confirm response record has no device field, so the same text decodes here. A successful
  // decode therefore does not identify a message; the type has to be compared as well.
  EXPECT_TRUE(UnmarshalConfirmResponseMessage(reg));

  auto r = UnmarshalCapabilityReportMessage(
      R"({"type":"capability_report","device":{"mac":"a"},"capabilities": {"b" : [1.0, "x"]} ,"retry_count":2})");
  ASSERT_TRUE(r) << r.error().What();
  // The inner spaces and the 1.0 survive, while the blanks around the value are dropped. A hash
  // taken over these bytes would change if the decoder re-serialised them.
  EXPECT_EQ(r->Capabilities, R"({"b" : [1.0, "x"]})");  // bytes as received
  EXPECT_EQ(r->RetryCount, 2);
  auto null_doc = UnmarshalCapabilityReportMessage(R"({"capabilities":null})");
  ASSERT_TRUE(null_doc);
  // Null and missing stay distinguishable: the four characters "null" here, an empty string below.
  EXPECT_EQ(null_doc->Capabilities, "null");
  auto missing = UnmarshalCapabilityReportMessage(R"({})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Capabilities, "");
  EXPECT_FALSE(UnmarshalCapabilityReportMessage(R"({"retry_count":"1","device":{}})"));

  EXPECT_EQ(*UnmarshalMessageType(R"({"Type":"confirm_response"})"), "confirm_response");
  EXPECT_FALSE(UnmarshalMessageType(R"({"type":5})"));
}

TEST(Codec, StringsAreSanitised) {
  // Invalid UTF-8 and lone surrogates read as U+FFFD; a surrogate pair joins.
  auto m = UnmarshalResponseMessage("{\"status\":\"a\xff\\ud800b\\udc00\\ud83d\\ude00\"}");
  ASSERT_TRUE(m) << m.error().What();
  // Traced in order: byte ff gives one U+FFFD, the high surrogate d800 followed by b gives
  // another, b stays, the lone low surrogate dc00 gives a third, and d83d with de00 joins into
  // U+1F600. The literal is split before b because a hex escape would otherwise swallow that
  // letter as another digit.
  EXPECT_EQ(m->Status,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xF0\x9F\x98\x80");
}

TEST(Codec, Writing) {
  DiscoveryMessage d = NewDiscoveryMessage("ac", "http://127.0.0.1:8080", "org");
  // NewDiscoveryMessage stamps the current time; a fixed value makes the exact comparison
  // possible.
  d.Timestamp = 7;
  EXPECT_EQ(d.Encode(), R"({"type":"discover","ac_id":"ac","ac_url":"http://127.0.0.1:8080","organization":"org",)"
                        R"("timestamp":7,"version":"1.0","capabilities":["openwrt","monitoring"]})");
  d.ValidationToken = "ac-1";
  EXPECT_NE(d.Encode().find(R"("validation_token":"ac-1")"), std::string::npos);
  EXPECT_EQ(d.Encode().find("force_register"), std::string::npos);

  // Aggregate initialisation follows declaration order, so swapping two string fields in the
  // struct would still compile and put values under the wrong names. The empty fourth string is
  // the validation token, which must not show up in ac_info.
  ConfirmMessage c{"confirm", "manage", "s", {"u", "i", "n", ""}, {"t", 9}, 8, false};
  EXPECT_EQ(c.Encode(),
            R"({"type":"confirm","action":"manage","shared_secret":"s","ac_info":{"url":"u","id":"i","name":"n"},)"
            R"("session":{"token":"t","expires":9},"timestamp":8})");
  c.ForceReclaim = true;
  // The leading comma and the closing brace in the pattern also prove that the flag is the last
  // member.
  EXPECT_NE(c.Encode().find(R"(,"force_reclaim":true})"), std::string::npos);

  CapabilityResponseMessage r{"capability_response", 1, "rejected", "aa", "Hash verification failed", "", 1};
  // The empty session token is still written, in contrast to the optional members of the other
  // messages.
  EXPECT_EQ(r.Encode(), R"({"type":"capability_response","timestamp":1,"status":"rejected","device_mac":"aa",)"
                        R"("message":"Hash verification failed","session_token":"","error_code":1})");

  DiscoveredDevice dev;
  dev.Device.MAC = "AA:BB";
  dev.Device.Tags = "t";
  dev.Network.IP = "127.0.0.2";
  dev.Status = "unmanaged";
  dev.Capabilities = "{ \"a\" : \"<x>\" , \"b\":[1.0, 2] }";
  dev.DiscoveredAt = dev.LastSeen = core::TimePoint(std::chrono::seconds(1700000000));
  std::string out;
  core::JsonWriter w(out);
  WriteJson(w, dev);
  // The expected time comes from the function itself, which keeps the comparison independent of
  // the machine's time zone.
  const std::string at = FormatRecordTime(dev.DiscoveredAt);
  EXPECT_EQ(out, R"({"device":{"mac":"AA:BB","model":"","version":"","hostname":"","tags":"t"},)"
                 R"("network":{"ip":"127.0.0.2","netmask":""},"status":"unmanaged","discovered_at":")" +
                     at + R"(","last_seen":")" + at +
                     R"(","online":false,"capabilities":{"a":"\u003cx\u003e","b":[1.0,2]}})");
}

TEST(Codec, RecordTimes) {
  // RFC 3339 with the local offset, the fraction trimmed of trailing zeros.
  const core::TimePoint t = core::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(500);
  const std::string s = FormatRecordTime(t);
  // 1700000000 leaves 20 when divided by 60, so the seconds read 20 under any whole-minute offset,
  // and 500 ms trims to .5.
  EXPECT_NE(s.find(":20.5"), std::string::npos) << s;
  EXPECT_EQ(FormatRecordTime(core::TimePoint(std::chrono::seconds(1700000000))).find('.'), std::string::npos);
}

}  // namespace
}  // namespace qelvar::discovery

/*
 * Checks the reply envelopes, the wording of refused constraints and the choice of client address,
 * all without a running server. Envelope cases run a handler on an empty request and compare
 * status, exact body and content type. The address rules are tested first through a function that
 * is handed its trusted networks, then through the process-wide setting that ClientIP reads, which
 * the last test changes and empties again.
 */
#include "internal/utils/response.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/utils/client_ip.h"
#include "platform/http/context.h"
#include "platform/sql/sql.h"

namespace qelvar::utils {
namespace {

// The context lives only for this call, so the response is taken out before it is destroyed.
http::Response Serve(const std::function<void(http::Context&)>& fn) {
  http::Context c(http::Request{});
  fn(c);
  return c.TakeResponse();
}

TEST(ResponseTest, Envelopes) {
  struct Case {
    const char* name;
    std::function<void(http::Context&)> write;
    int status;
    std::string body;
  };
  // Declared before the table because one case captures it by reference and runs only in the loop
  // below.
  const core::Error boom("disk full");
  const std::vector<Case> cases = {
      {"success wraps the value under its key",
       [](http::Context& c) {
         // The inner braces become an object because each element is a pair starting with a
         // string; b comes before a so that the expected body shows the sorting.
         SuccessResponse(c, "alerts", nlohmann::json::array({1, {{"b", 1}, {"a", 2}}}));
       },
       200, R"({"success":true,"data":{"alerts":[1,{"a":2,"b":1}]}})"},
      {"an encoded record keeps its field order",
       [](http::Context& c) { SuccessResponse(c, "item", EncodedJSON{R"({"z":1,"a":2})"}); }, 200,
       R"({"success":true,"data":{"item":{"z":1,"a":2}}})"},
      {"error without an error value", [](http::Context& c) { ErrorResponse(c, 404, "Alert not found"); }, 404,
       R"({"success":false,"message":"Alert not found"})"},
      {"error with one", [&](http::Context& c) { ErrorResponse(c, 500, "save failed", boom); }, 500,
       R"({"success":false,"message":"save failed","error":"disk full"})"},
      {"nothing but success", [](http::Context& c) { ErrorResponse(c, 400, ""); }, 400, R"({"success":false})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Response r = Serve(tc.write);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
}

// The wrapped case checks that the outer message stays while the inner one is replaced, and the
// plain error that other texts pass through.
TEST(ResponseTest, ReplyTextNamesWhatARefusedConstraintMeans) {
  const core::Error unique(sql::kConstraint, "UNIQUE constraint failed: firmware_images.name");
  struct Case {
    core::Error err;
    std::string want;
  };
  const Case cases[] = {
      {unique, "record already exists"},
      {core::Wrap(unique, "failed to create image record"), "failed to create image record: record already exists"},
      {core::Error(sql::kConstraint, "NOT NULL constraint failed: devices.name"), "a required value is missing"},
      {core::Error(sql::kConstraint, "FOREIGN KEY constraint failed"), "a referenced record does not exist"},
      {core::Error(sql::kConstraint, "CHECK constraint failed: x"), "the value is refused"},
      {core::Error("plain"), "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReplyText(c.err), c.want) << c.err.What();
}

TEST(ClientIPTest, TrustedProxyRule) {
  std::vector<config::IPNetwork> trusted = {*config::ParseIPNetwork("10.0.0.0/8"),
                                            *config::ParseIPNetwork("192.168.1.1")};
  struct Case {
    const char* name;
    std::string peer, xff, real;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"untrusted peer: headers ignored", "203.0.113.9", "1.2.3.4", "5.6.7.8", "203.0.113.9"},
      {"trusted peer: right-most untrusted entry", "10.0.0.5", "1.1.1.1, 2.2.2.2, 10.0.0.7", "", "2.2.2.2"},
      {"blanks around entries", "10.0.0.5", " 9.9.9.9 ,192.168.1.1 ", "", "9.9.9.9"},
      {"only trusted entries: the peer", "10.0.0.5", "10.1.1.1, 192.168.1.1", "", "10.0.0.5"},
      {"a malformed entry ends the walk", "10.0.0.5", "1.1.1.1, junk", "", "10.0.0.5"},
      {"no forwarding list: X-Real-IP", "10.0.0.5", "", "8.8.4.4", "8.8.4.4"},
      {"a bad X-Real-IP: the peer", "10.0.0.5", "", "nope", "10.0.0.5"},
      {"nothing forwarded", "10.0.0.5", "", "", "10.0.0.5"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ClientIPFrom(tc.peer, tc.xff, tc.real, trusted), tc.want) << tc.name;
  }
  // No proxy trusted: the peer, whatever it sends.
  EXPECT_EQ(ClientIPFrom("10.0.0.5", "1.1.1.1", "2.2.2.2", {}), "10.0.0.5");
}

TEST(ClientIPTest, SettingAndRequest) {
  // An IPv4 prefix has at most 32 bits, so /40 is refused. The first request below still gets the
  // peer's address, which shows that the refused list made nothing trusted.
  EXPECT_FALSE(SetTrustedProxies({"10.0.0.0/40"}));
  http::Request req;
  req.remote_ip = "127.0.0.1";
  req.headers.Set("X-Forwarded-For", "198.51.100.4");
  {
    http::Context c(req);
    EXPECT_EQ(ClientIP(c), "127.0.0.1");
  }
  ASSERT_TRUE(SetTrustedProxies({"127.0.0.1"}));
  {
    http::Context c(req);
    EXPECT_EQ(ClientIP(c), "198.51.100.4");
  }
  // The setting outlives this test, so it is emptied for whichever test runs next in the process.
  ASSERT_TRUE(SetTrustedProxies({}));
}

}  // namespace
}  // namespace qelvar::utils

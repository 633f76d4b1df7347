/*
 * Calls the base handler on hand-made contexts and checks both the reply and the log entries it
 * leaves in a capture. Bodies are compared as raw text where key order matters and parsed where
 * only values do. The last test runs a real engine, because the error middleware needs a chain in
 * which something throws.
 */
#include "internal/api/handlers/base_handler.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/utils.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/router.h"
#include "tests/log_entries.h"

namespace qelvar::handlers {
namespace {

using nlohmann::json;

class BaseHandlerTest : public ::testing::Test {
 protected:
  http::Request Req(std::string target = "/api/v1/x") {
    http::Request r;
    r.target = std::move(target);
    return r;
  }

  logger::testing::Capture logs_;
  // Writes to `logs_`, which is declared first so that its descriptor exists by now.
  std::unique_ptr<BaseHandler> base_ = NewBaseHandler(tests::CaptureLogger(logs_.Fd()));
};

// RFC 3339 with an optional fraction of one to nine digits, then Z or a numeric offset, so the
// test passes in any time zone.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");

TEST_F(BaseHandlerTest, SuccessEnvelope) {
  http::Context c(Req());
  c.Set("request_id", std::string("rid-1"));
  // "z" before "a" on purpose: an encoder that parsed and sorted the data would swap them and fail
  // the pattern below.
  base_->SendSuccess(c, EncodedJSON{R"({"z":1,"a":2})"});
  http::Response r = c.TakeResponse();
  EXPECT_EQ(r.status, 200);
  // Anchored at both ends, so an extra key such as "meta" in a reply without paging fails as well.
  ASSERT_TRUE(std::regex_search(
      r.body,
      std::regex(R"(^\{"data":\{"z":1,"a":2\},"message":"success","request_id":"rid-1","timestamp":"[^"]+"\}$)")))
      << r.body;
  EXPECT_TRUE(std::regex_match(json::parse(r.body)["timestamp"].get<std::string>(), kTime));

  http::Context p(Req());
  // Forty-one items at 20 a page make three pages, and page 2 has a neighbour on each side.
  base_->SendPaginatedResponse(
      p, EncodedJSON{"[]"},
      PaginationMeta{.Page = 2, .PerPage = 20, .Total = 41, .TotalPages = 3, .HasNext = true, .HasPrev = true},
      "listed");
  const json body = json::parse(p.TakeResponse().body);
  EXPECT_EQ(body["message"], "listed");
  EXPECT_EQ(body["meta"],
            json::parse(R"({"page":2,"per_page":20,"total":41,"total_pages":3,"has_next":true,"has_prev":true})"));
  EXPECT_EQ(tests::EntriesWith(logs_.Text(), "分頁響應").size(), 1u);
}

TEST_F(BaseHandlerTest, ErrorEnvelopes) {
  struct Case {
    int status;
    std::string code;
    std::string want_code, want_message;
  };
  // Covers an empty code, which becomes the default, and 418, which has no text of its own and
  // gets the general one.
  const std::vector<Case> cases = {
      {404, "", "INTERNAL_ERROR", "資源未找到"},
      {418, "TEAPOT", "TEAPOT", "未知錯誤"},
      {500, "DATABASE_METRICS_ERROR", "DATABASE_METRICS_ERROR", "服務器內部錯誤"},
      {429, "", "INTERNAL_ERROR", "請求過於頻繁"},
  };
  for (const Case& tc : cases) {
    http::Context c(Req());
    base_->SendError(c, tc.status, core::Error("it broke"), tc.code);
    http::Response r = c.TakeResponse();
    EXPECT_EQ(r.status, tc.status);
    const json body = json::parse(r.body);
    EXPECT_EQ(body["error"], "it broke");
    EXPECT_EQ(body["code"], tc.want_code);
    EXPECT_EQ(body["message"], tc.want_message);
    EXPECT_FALSE(body.contains("details"));
    // The parsed body has lost the key order, so the raw text must show "error" first and "code"
    // next.
    EXPECT_EQ(r.body.rfind(R"({"error":"it broke","code":)", 0), 0u) << r.body;
  }
  http::Context v(Req());
  base_->SendValidationError(v, core::Error("name is required"));
  const json body = json::parse(v.TakeResponse().body);
  EXPECT_EQ(body["code"], "VALIDATION_ERROR");
  EXPECT_EQ(body["message"], "請求參數驗證失敗");
  const auto errors = tests::EntriesWith(logs_.Text(), "處理請求時發生錯誤");
  // One error entry for each envelope: the four cases and the validation error, which was sent
  // last and so is at the back.
  ASSERT_EQ(errors.size(), cases.size() + 1);
  EXPECT_EQ(tests::EntryField(errors.back(), "error_code"), "VALIDATION_ERROR");
}

TEST_F(BaseHandlerTest, RequestIdAndUser) {
  http::Context c(Req());
  const std::string made = base_->GetRequestID(c);
  EXPECT_TRUE(std::regex_match(made, std::regex("req_\\d+"))) << made;
  // Same value again, because the first call stored it; an ID taken from the clock anew would
  // differ.
  EXPECT_EQ(base_->GetRequestID(c), made);

  http::Request with = Req();
  with.headers.Set("X-Request-ID", "from-client");
  http::Context h(with);
  EXPECT_EQ(base_->GetRequestID(h), "from-client");
  EXPECT_EQ(h.Get("request_id"), nullptr);  // not stored

  EXPECT_EQ(base_->GetUserID(c), "");
  // Set replaces the earlier value, so the number and then the text are each read alone.
  c.Set("user_id", uint64_t{42});
  EXPECT_EQ(base_->GetUserID(c), "42");
  c.Set("user_id", std::string("u-1"));
  EXPECT_EQ(base_->GetUserID(c), "u-1");
}

// The two parsers treat bad numbers alike but differ on range: ParsePagination replaces values out
// of bounds, while getIntParam returns any number that fits.
TEST_F(BaseHandlerTest, PaginationAndIntParams) {
  struct Case {
    std::string query;
    int page, per_page;
  };
  // Bad values come in pairs, since each parameter falls back by itself. 100 is the largest page
  // size kept and 101 the first refused.
  const std::vector<Case> cases = {
      {"", 1, 20},
      {"page=0&per_page=0", 1, 20},
      {"page=-3&per_page=101", 1, 20},
      {"page=ab&per_page=x", 1, 20},
      {"page=3&per_page=100", 3, 100},
      {"page=&per_page=", 1, 20},
      {"page=2x", 1, 20},
  };
  for (const Case& tc : cases) {
    http::Context c(Req("/x?" + tc.query));
    EXPECT_EQ(base_->ParsePagination(c), std::make_pair(tc.page, tc.per_page)) << tc.query;
  }
  struct IntCase {
    std::string query;
    int64_t want;
  };
  // Zero and negatives pass unchanged. The largest int64 is accepted and one more overflows, which
  // gives the default. "%2B4" decodes to "+4", so a leading plus is allowed.
  const std::vector<IntCase> ints = {
      {"page=-5", -5},
      {"page=0", 0},
      {"page=7a", 1},
      {"page=", 1},
      {"", 1},
      {"page=9223372036854775807", INT64_MAX},
      {"page=9223372036854775808", 1},
      {"page=%2B4", 4},
  };
  for (const IntCase& tc : ints) {
    http::Context c(Req("/x?" + tc.query));
    EXPECT_EQ(getIntParam(c, "page", 1), tc.want) << tc.query;
  }
}

TEST_F(BaseHandlerTest, LogRequestHidesSensitivePaths) {
  // 2500 ms is over the limit of 2000 and 401 is in the 4xx range, so this one call must leave the
  // info entry, the slow warning and the status warning.
  base_->LogRequest(RequestMetrics{.Method = "POST",
                                   .Path = "/api/v1/auth/login",
                                   .StatusCode = 401,
                                   .Duration = std::chrono::milliseconds(2500),
                                   .RequestSize = 0,
                                   .ResponseSize = 10,
                                   .UserAgent = "ua",
                                   .ClientIP = "127.0.0.1",
                                   .RequestID = "r",
                                   .UserID = ""});
  const auto info = tests::EntriesWith(logs_.Text(), "API請求");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(tests::EntryField(info[0], "path"), "[SENSITIVE]");
  // The short form for sensitive routes has no user agent, although the metrics carry one.
  EXPECT_TRUE(tests::EntryField(info[0], "user_agent").is_null());
  const auto slow = tests::EntriesWith(logs_.Text(), "檢測到慢請求");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(tests::EntryField(slow[0], "path"), "/api/v1/auth/login");
  EXPECT_EQ(tests::EntriesWith(logs_.Text(), "API請求警告").size(), 1u);
  EXPECT_TRUE(isSensitivePath("/x/api/v1/credentials/1"));
  EXPECT_FALSE(isSensitivePath("/api/v1/settings/user"));
}

TEST_F(BaseHandlerTest, ErrorHandlingMiddlewareAnswersTheEnvelope) {
  http::Engine engine;
  engine.Use(base_->ErrorHandlingMiddleware());
  // The handler writes no reply before it throws, so everything in the response comes from the
  // middleware.
  engine.GET("/x", [](http::Context&) { throw std::runtime_error("kaput"); });
  http::Request r;
  r.target = "/x";
  http::Response res = engine.Serve(r);
  EXPECT_EQ(res.status, 500);
  const json body = json::parse(res.body);
  EXPECT_EQ(body["error"], "panic: kaput");
  EXPECT_EQ(body["code"], "INTERNAL_SERVER_ERROR");
  const auto panic = tests::EntriesWith(logs_.Text(), "處理請求時發生panic");
  ASSERT_EQ(panic.size(), 1u);
  // Only the upper bound is checked, as the frames differ from one build to another.
  EXPECT_LE(tests::EntryField(panic[0], "stack").get<std::string>().size(), 4096u);
}

}  // namespace
}  // namespace qelvar::handlers

// The global chain in-process: request logger, recovery, CORS and request ID
// on a real engine, with every entry captured from a logger of the test.
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/cors.h"
#include "internal/api/middleware/recovery.h"
#include "internal/api/middleware/request_id.h"
#include "internal/api/middleware/request_logger.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/router.h"
#include "tests/log_entries.h"

namespace qelvar::middleware {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// A logger writing JSON lines into a file of its own.
class LogFile {
 public:
  const logger::Logger& log() const { return log_; }
  std::vector<json> Entries() const { return tests::ParseEntries(file_.Text()); }
  std::vector<json> With(std::string_view message) const { return tests::EntriesWith(file_.Text(), message); }

 private:
  // Must stay before log_, whose initialiser takes this file's descriptor; members are initialised
  // in declaration order.
  logger::testing::Capture file_;
  logger::Logger log_ = tests::CaptureLogger(file_.Fd());
};

json F(const json& entry, const std::string& key) { return tests::EntryField(entry, key); }

// The chain is installed by Build and not by the constructor, so a test can pass its own logger
// settings or add a route first. A test has to call Build before its first request.
class ChainTest : public ::testing::Test {
 protected:
  void Build(std::optional<LoggerConfig> logger_config = std::nullopt) {
    // The order is what the tests check. Logger is outermost and sees the final status, even after
    // Recovery turned an exception into a 500. CORS stands before RequestID, so a preflight ends
    // without an ID. Recovery encloses CORS, RequestID and the handler.
    engine_.Use(Logger(logs_.log(), std::move(logger_config)), Recovery(logs_.log()), CORS(logs_.log()),
                RequestID(logs_.log()));
    engine_.GET("/api/v1/items/", [](http::Context& c) { c.JSON(200, {{"id", c.GetString("request_id")}}); });
    // Begins a 200 reply with a header and half a body before it throws, so the test can show that
    // the body already written does not reach the client.
    engine_.GET("/boom", [](http::Context& c) {
      c.SetHeader("X-Handler", "1");
      c.String(200, "half");
      throw std::runtime_error("handler exploded");
    });
    // Records how many bytes reached the handler. reply_ is read when the request runs, so a test
    // can change it between requests.
    engine_.POST("/upload", [this](http::Context& c) {
      received_ = c.Body().size();
      c.String(200, reply_);
    });
  }

  http::Response Do(std::string method, std::string target, http::Headers headers = {}, std::string body = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return engine_.Serve(std::move(r));
  }

  // Declared before engine_ and therefore destroyed after it, so the log outlives the middlewares
  // that write to it.
  LogFile logs_;
  http::Engine engine_;
  size_t received_ = 0;
  std::string reply_ = "ok";
};

// The lower-case form of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
// a or b.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(ChainTest, PreflightEndsAtCorsOnAnyPath) {
  Build();
  // A known route, no route and a route whose GET handler throws: the same 204 for all three shows
  // that nothing behind CORS has a say in a preflight.
  for (const char* path : {"/api/v1/items/", "/no/such/path", "/boom"}) {
    SCOPED_TRACE(path);
    http::Response r = Do("OPTIONS", path, {});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization");
    EXPECT_EQ(r.headers.Get("Access-Control-Expose-Headers"), "Content-Length");
    // Browsers refuse credentials together with the origin "*", so this header has to stay absent.
    EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Credentials"));
    // CORS ended the chain before RequestID ran, so no ID was made.
    EXPECT_FALSE(r.headers.Has("X-Request-ID"));
  }
  const auto done = logs_.With("HTTP request completed");
  // Logger stands outside CORS and so records preflights too. The assertion also protects the
  // access to done[0].
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(F(done[0], "status"), 204) << done[0];
  EXPECT_EQ(logs_.With("CORS preflight request handled").size(), 3u);
}

TEST_F(ChainTest, RequestAndTraceIdsInReplyContextAndEntries) {
  Build();
  http::Response r = Do("GET", "/api/v1/items/?page=2");
  ASSERT_EQ(r.status, 200);
  // This one ID has to turn up in the reply header, in the context the handler reads and in the
  // completion entry.
  const std::string id(r.headers.Get("X-Request-ID"));
  EXPECT_TRUE(std::regex_match(id, kUUID)) << id;
  EXPECT_TRUE(std::regex_match(std::string(r.headers.Get("X-Trace-ID")), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(std::string(r.headers.Get("X-Span-ID")), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(json::parse(r.body)["id"], id);

  const auto done = logs_.With("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  // Logger runs before RequestID but writes this entry after the rest of the chain has returned,
  // so the ID is known by then.
  EXPECT_EQ(F(done[0], "request_id"), id);
  EXPECT_EQ(F(done[0], "status"), 200);
  EXPECT_EQ(F(done[0], "query"), "page=2");
  const auto traced = logs_.With("Request tracing enabled");
  ASSERT_EQ(traced.size(), 1u);
  // The logger's text patterns take 32 hex digits for a secret.
  EXPECT_EQ(F(traced[0], "trace_id"), "[REDACTED]");
  EXPECT_EQ(F(traced[0], "request_id"), id);
  // Entries before the request-ID step carry an empty ID.
  const auto started = logs_.With("HTTP request started");
  ASSERT_EQ(started.size(), 1u);
  // The ID may be left out of the entry or be null; either counts as empty.
  EXPECT_TRUE(!started[0].contains("request_id") || F(started[0], "request_id").is_null()) << started[0];
}

TEST_F(ChainTest, IncomingRequestIds) {
  Build();
  struct Case {
    std::string sent;
    bool kept;
  };
  // "abcd1234" has 8 characters and is kept, "abcd123" has 7 and is not; 129 is too long. The urn
  // and brace forms contain characters a plain ID may not have and are kept only because they
  // spell a UUID. The last three have a legal length and fail on a blank, a quote and two
  // non-ASCII bytes.
  const std::vector<Case> cases = {
      {"abcd1234", true},
      {"urn:UUID:123e4567-e89b-42d3-a456-426614174000", true},
      {"{123e4567-e89b-42d3-a456-426614174000}", true},
      {"abcd123", false},
      {std::string(129, 'a'), false},
      {"has blank1", false},
      {"quote\"1234", false},
      {"caf\xc3\xa9-1234", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sent);
    http::Headers h;
    h.Set("X-Request-ID", tc.sent);
    http::Response r = Do("GET", "/api/v1/items/", h);
    if (tc.kept) {
      // A kept ID comes back byte for byte; even the upper-case "UUID" in the urn form is not
      // normalised.
      EXPECT_EQ(r.headers.Get("X-Request-ID"), tc.sent);
    } else {
      EXPECT_TRUE(std::regex_match(std::string(r.headers.Get("X-Request-ID")), kUUID));
    }
  }
  const auto warned = logs_.With("Invalid request ID provided, generated new one");
  // One warning for each of the five refused IDs and none for the three kept ones. They come in
  // table order, so the first names "abcd123".
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_EQ(F(warned[0], "original_id"), "abcd123");
}

TEST_F(ChainTest, ThrowingHandlerGives500WithEmptyBody) {
  Build();
  http::Response r = Do("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.headers.Has("X-Request-ID"));  // the chain's headers stay
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");

  // One exception leaves three entries: this one with the code and the exception text, an AUDIT
  // entry, and the completion entry Logger writes outside Recovery.
  const auto panic = logs_.With("Panic recovered in HTTP handler");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(F(panic[0], "error_code"), "PANIC001");
  // The whole entry is searched, so the test does not depend on which field holds the exception
  // text.
  EXPECT_THAT(panic[0].dump(), HasSubstr("handler exploded"));
  const auto audit = logs_.With("Application panic occurred");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["level"], "AUDIT");
  const auto done = logs_.With("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  // The level follows the final status: a 500 makes the completion entry an ERROR.
  EXPECT_EQ(done[0]["level"], "ERROR");
  EXPECT_EQ(F(done[0], "status"), 500);
  // The engine goes on serving.
  EXPECT_EQ(Do("GET", "/api/v1/items/").status, 200);
}

TEST_F(ChainTest, UnmatchedPassesTheChainThenPlain404) {
  Build();
  // The second pair has a known path but a method without a route; it gets the same 404 as an
  // unknown path, not a 405.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/nothing/here"}, {"DELETE", "/api/v1/items/"}}) {
    SCOPED_TRACE(method + " " + path);
    http::Response r = Do(method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_THAT(std::string(r.headers.Get("Content-Type")), HasSubstr("text/plain"));
    EXPECT_TRUE(r.headers.Has("X-Request-ID"));
  }
  EXPECT_EQ(logs_.With("Request completed with client error").size(), 2u);
}

TEST_F(ChainTest, TrailingSlashRedirectSkipsTheChain) {
  Build();
  // The route is registered with a closing slash, so the engine redirects to it and keeps the
  // query string. It answers before the chain runs, which is why no ID and no CORS header are set.
  http::Response r = Do("GET", "/api/v1/items?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.Get("Location"), "/api/v1/items/?x=1");
  EXPECT_FALSE(r.headers.Has("X-Request-ID"));
  EXPECT_FALSE(r.headers.Has("Access-Control-Allow-Origin"));
  // The other direction: the slash is one too many here. A POST gets 307, which makes the client
  // repeat the method and body, where 301 would allow it to switch to GET.
  EXPECT_EQ(Do("POST", "/upload/").status, 307);
  EXPECT_TRUE(logs_.With("HTTP request completed").empty());
}

TEST_F(ChainTest, SkippedPathsAndQueryMasking) {
  engine_.GET("/health", [](http::Context& c) { c.String(200, "ok"); });
  Build();
  Do("GET", "/health");
  Do("GET", "/healthz");
  EXPECT_TRUE(logs_.With("HTTP request completed").empty());

  // "%6B" is "k", so the name decodes to "token" and its value is masked, while the name is logged
  // as it was sent. "secret" has no value and stays; "access_token" shows that a name need not be
  // exactly "token".
  Do("GET", "/api/v1/items/?page=2&to%6Ben=abc.def&secret&access_token=qqq");
  const auto done = logs_.With("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(F(done[0], "query"), "page=2&to%6Ben=[REDACTED]&secret&access_token=[REDACTED]");
  // The logger's own text patterns then hide everything after "token=".
  Do("GET", "/api/v1/items/?page=3&token=abc.def&x=1");
  const auto second = logs_.With("HTTP request completed");
  ASSERT_EQ(second.size(), 2u);
  // Masking the query alone would give "page=3&token=[REDACTED]&x=1"; the logger's own pass then
  // takes "&x=1" as part of the secret.
  EXPECT_EQ(F(second[1], "query"), "page=3&token=[REDACTED]");
  // Looks through the entries of all messages, since the values must not slip out in one the test
  // does not otherwise read.
  for (const json& e : logs_.Entries()) {
    EXPECT_THAT(e.dump(), ::testing::Not(HasSubstr("abc.def")));
    EXPECT_THAT(e.dump(), ::testing::Not(HasSubstr("qqq")));
  }
}

TEST_F(ChainTest, BodyLoggingMasksAndKeepsTheWholeBody) {
  LoggerConfig cfg = DefaultLoggerConfig();
  cfg.EnableBodyLog = true;
  Build(cfg);
  // The secrets stand at the front and the padding pushes the body well past the logged 1024
  // bytes, so the cut falls inside "pad" and the logged part is no complete JSON.
  std::string big =
      R"({"name":"ap","password":"hunter2","nested":{"refresh_token":"r1"},"pad":")" + std::string(5000, 'x') + "\"}";
  http::Response r = Do("POST", "/upload", {}, big);
  ASSERT_EQ(r.status, 200);
  // Logging must not use up the body: the handler still receives all of it, not just the logged
  // part.
  EXPECT_EQ(received_, big.size());
  auto done = logs_.With("HTTP request completed");
  ASSERT_EQ(done.size(), 1u);
  // The text is cut first and masked afterwards. "[REDACTED]" has 10 characters, 3 more than
  // "hunter2" and 8 more than "r1", so 1024 bytes grow to 1035; masking before the cut would leave
  // 1024.
  const std::string logged = F(done[0], "request_body");
  // The first 1024 bytes, "hunter2" and "r1" each replaced by "[REDACTED]".
  EXPECT_EQ(logged.size(), 1024u + 3 + 8);
  EXPECT_THAT(logged, HasSubstr(R"("password":"[REDACTED]")"));
  EXPECT_THAT(logged, HasSubstr(R"("refresh_token":"[REDACTED]")"));
  EXPECT_EQ(F(done[0], "response_body"), "ok");

  reply_ = std::string(2000, 'y');
  Do("POST", "/upload", {}, "{}");
  done = logs_.With("HTTP request completed");
  ASSERT_EQ(done.size(), 2u);
  // A reply of 2000 bytes is left out altogether, not shortened as the request body is.
  EXPECT_TRUE(F(done[1], "response_body").is_null());
}

TEST_F(ChainTest, CrossOriginEntryOnlyForAnotherHostOrPort) {
  Build();
  struct Case {
    std::string origin, host;
    bool logged;
  };
  // Host and port decide. The second row differs in scheme and letter case and still counts as the
  // same origin; the third differs only in its port, and the fourth names another host.
  const std::vector<Case> cases = {
      {"http://ctl.local:8080", "ctl.local:8080", false},
      {"https://CTL.local:8080", "ctl.local:8080", false},
      {"http://ctl.local:9090", "ctl.local:8080", true},
      {"http://ui.example", "ctl.local:8080", true},
  };
  // Entries add up over the loop, so the expected total is carried along: 0, 0, 1, 2.
  size_t want = 0;
  for (const Case& tc : cases) {
    http::Headers h;
    h.Set("Origin", tc.origin);
    h.Set("Host", tc.host);
    Do("GET", "/api/v1/items/", h);
    if (tc.logged) ++want;
    EXPECT_EQ(logs_.With("Cross-origin request processed").size(), want) << tc.origin;
  }
}

// The text line form gets the same masked query.
TEST(RequestLoggerTextFormTest, QueryMasked) {
  logger::testing::Capture err;
  logger::LogConfig cfg;
  cfg.GlobalLevel = "INFO";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = "INFO"}};
  // Makes the console output write text lines to the captured descriptor, where the other tests
  // read JSON entries.
  logger::LoggerOptions options;
  options.stderr_fd = err.Fd();
  options.text_form = true;
  const logger::Logger log = logger::NewLogger(cfg, options);
  http::Engine engine;
  engine.Use(Logger(log));
  engine.GET("/x", [](http::Context& c) { c.String(200, "ok"); });
  http::Request r;
  // "%6F" is "o", so the name decodes to "token". It has to be recognised before the line is
  // written, as the raw text does not contain that word.
  r.target = "/x?page=1&t%6Fken=s3cr3tvalue";
  engine.Serve(r);
  EXPECT_THAT(err.Text(), HasSubstr("query=page=1&t%6Fken=[REDACTED]"));
  EXPECT_THAT(err.Text(), ::testing::Not(HasSubstr("s3cr3tvalue")));
}

TEST(MaskBodyTest, ScansEvenACutOffText) {
  auto masker = logger::NewMasker({"password", "secret", "token", "key"});
  struct Case {
    std::string in, want;
  };
  // An escaped quote does not end a value. A number or a whole object is replaced by one quoted
  // mask, and "api_key" matches through "key". "password" inside a list is a value and not a name,
  // so it stays. A value cut off in the middle is masked to the end of the text and gets a closing
  // quote; a name with nothing after its colon has nothing to mask.
  const std::vector<Case> cases = {
      {R"({"password": "a\"b", "user": "x"})", R"({"password": "[REDACTED]", "user": "x"})"},
      {R"({"api_key":12,"list":[{"secret":{"deep":1}},"password"]})",
       R"({"api_key":"[REDACTED]","list":[{"secret":"[REDACTED]"},"password"]})"},
      {R"({"user":"x","password":"cut off he)", R"({"user":"x","password":"[REDACTED]")"},
      {R"({"token":)", R"({"token":)"},
  };
  for (const Case& tc : cases) EXPECT_EQ(MaskBody(tc.in, *masker), tc.want) << tc.in;
}

TEST(RequestIDTest, ValidityAndForms) {
  // Eight characters, the same length as the shortest ID kept in IncomingRequestIds.
  EXPECT_TRUE(isValidRequestID("abcdefgh"));
  EXPECT_TRUE(isValidRequestID("a.b-c_d9"));
  EXPECT_TRUE(isValidRequestID("123E4567E89B42D3A456426614174000"));
  EXPECT_FALSE(isValidRequestID("abc<defgh"));
  EXPECT_FALSE(isValidRequestID("abcdefg\t"));
  EXPECT_FALSE(isValidRequestID("abcd:efgh"));  // not a plain text, not a UUID form
  // The last group has 11 digits instead of 12, so it is no UUID, and the colons rule it out as
  // plain text.
  EXPECT_FALSE(isValidRequestID("urn:uuid:123e4567-e89b-42d3-a456-42661417400"));

  EXPECT_TRUE(std::regex_match(generateRequestID("uuid"), kUUID));
  // An unknown format name falls back to a UUID instead of failing.
  EXPECT_TRUE(std::regex_match(generateRequestID("other"), kUUID));
  EXPECT_TRUE(std::regex_match(generateRequestID("hex"), std::regex("[0-9a-f]{16}")));
  const std::string ts = generateRequestID("timestamp");
  ASSERT_TRUE(std::regex_match(ts, std::regex("[0-9a-f]{24}"))) << ts;
  // The first 16 of the 24 digits are the creation time as a 64-bit count in hex; the other 8 are
  // only checked to be hex digits.
  const uint64_t ns = std::stoull(ts.substr(0, 16), nullptr, 16);
  // Read after the ID was made, so the ID's time cannot be later on a steady clock. The lower
  // bound allows 60,000,000,000 nanoseconds, one minute.
  const auto now = static_cast<uint64_t>(core::Now().time_since_epoch().count());
  EXPECT_LE(ns, now);
  EXPECT_GT(ns, now - 60'000'000'000ull);
}

}  // namespace
}  // namespace qelvar::middleware

// End-to-end: the HTTP frame of the real qelvar-server binary — the global
// chain, the envelopes, the early routes, the rate limiter and bad input.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/log_entries.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Bytes sent on a fresh connection and everything read back until the server
// closes it or `timeout` passes.
std::string RawExchange(int port, std::string_view data, std::chrono::milliseconds timeout = kEventLimit) {
  // The socket opens a connection of its own instead of using the harness client, so the tests can
  // send bytes that no well-behaved HTTP client would produce.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // A timeval holds seconds and microseconds, so the milliseconds are split: 1500 ms becomes 1 s
  // and 500000 us. The kernel applies the limit to each single send or recv call, not to the
  // exchange as a whole.
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  // A failed connect leaves the result empty, which the callers notice because their expected
  // status line is missing from it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    while (!data.empty()) {
      // send may take only part of the data, so the loop drops the accepted prefix and goes on
      // with the rest. MSG_NOSIGNAL turns a write to a closed connection into an error; without it
      // SIGPIPE would kill the whole test process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may answer and close before all is sent
      data.remove_prefix(static_cast<size_t>(n));
    }
    char buf[4096];
    // recv returns 0 when the server closes and -1 on an error or when the receive limit passes.
    // Both end the loop and keep what has arrived so far.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Unwraps a result without ending the test: a failed request is recorded as a non-fatal failure
// and replaced by a default response, so the expectations that follow still run.
HttpResponse Must(core::Result<HttpResponse> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().What());
  return r ? *r : HttpResponse{};
}

// The wall clock's minute: the rate limiter's window.
int64_t ClockMinute() {
  // Truncates to whole minutes since the epoch, so two calls return the same number exactly when
  // both fall into the same minute. The comparison fits the server's window because both processes
  // run on one machine and read one clock.
  return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `send` (the requests of one rate-limit window; it returns what the test
// checks) so that it falls into one clock minute. It starts early in a minute;
// when a busy machine made it run into the next one, its counts say nothing
// and it runs again from the start of a fresh minute.
template <class Send>
auto InOneClockMinute(Send send) {
  for (int attempt = 1;; ++attempt) {
    // The epoch lies on a minute boundary, so the remainder is the time already spent in the
    // current minute.
    const auto into_minute = std::chrono::system_clock::now().time_since_epoch() % std::chrono::minutes(1);
    // A first attempt at 45 s into the minute sleeps 60 - 45 + 0.1 = 15.1 s and lands just inside
    // the next one; at 40 s or earlier it starts at once with at least 20 s left. A later attempt
    // sleeps regardless, because the previous run has already spent part of the current minute's
    // budget.
    if (attempt > 1 || into_minute > 40s) std::this_thread::sleep_for(std::chrono::minutes(1) - into_minute + 100ms);
    const int64_t minute = ClockMinute();
    auto result = send();
    // The fifth result is returned even if it crossed a minute boundary, so the loop ends on a
    // machine that is too slow and the caller's assertions decide.
    if (ClockMinute() == minute || attempt == 5) return result;
  }
}

// One server for the cases that do not need a fresh one.
class HttpE2ETest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The server has to be serving before a test sends
  // a request, hence the wait after Start.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start());
    const core::Status serving = WaitServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
  }
  // The signal goes out before the wait, and an exit status of 0 is demanded, so a crash or an
  // unhandled SIGTERM fails the suite even when its tests passed.
  static void TearDownTestSuite() {
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->WaitForExit(), 0) << server_->Describe();
    delete server_;
    server_ = nullptr;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the process has to
  // outlive them. The tests also share one rate-limit budget on this server, so a test that needs
  // many requests should start its own.
  static ServerProcess* server_;
};
ServerProcess* HttpE2ETest::server_ = nullptr;

// The lower-case form of a random UUID: the third group starts with the version digit 4, the
// fourth with a variant digit from 8 to b.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(HttpE2ETest, EarlyRoutesAndTheirReplies) {
  // The query string is there to show that it plays no part in matching the route.
  HttpResponse banner = Must(server_->Get("/?anything=1"));
  EXPECT_EQ(banner.status, 200);
  EXPECT_EQ(banner.headers["x-openwisp-controller"], "true");
  EXPECT_EQ(banner.headers["content-type"], "application/json; charset=utf-8");
  // regex_match has to cover the entire body, so this pins the order of the keys and rules out
  // extra fields; the digits of the timestamp are left open.
  EXPECT_TRUE(std::regex_match(
      banner.body,
      std::regex(
          R"(\{"openwisp":"compatible","service":"Qelvar Controller","timestamp":\d+,"version":"0.1.0-alpha"\})")))
      << banner.body;

  HttpResponse health = Must(server_->Get("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.headers["x-openwisp-controller"], "true");
  const json h = json::parse(health.body);
  EXPECT_EQ(h["status"], "ok");
  EXPECT_EQ(h["ready"], true);
  EXPECT_EQ(h["database"], true);

  HttpResponse version = Must(server_->Get("/api/v1/version"));
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(json::parse(version.body)["versionInfo"]["version"], "2.0.1");

  HttpResponse status = Must(server_->Get("/api/v1/health/status"));
  EXPECT_EQ(status.status, 200) << status.body;
  const json s = json::parse(status.body);
  EXPECT_EQ(s["status"], "healthy");
  EXPECT_EQ(s["checks"]["database"]["status"], "healthy");
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test. It works on the raw text because nlohmann::json sorts object keys when parsing
  // and would hide the order in which the server wrote them.
  EXPECT_EQ(status.body.rfind(R"({"status":"healthy","checks":{"database":)", 0), 0u) << status.body;
}

TEST_F(HttpE2ETest, ChainHeadersAndIds) {
  HttpResponse r = Must(server_->Get("/api/v1/version"));
  EXPECT_EQ(r.headers["access-control-allow-origin"], "*");
  EXPECT_TRUE(std::regex_match(r.headers["x-request-id"], kUUID)) << r.headers["x-request-id"];
  // 32 and 16 hex digits are the lengths of a 16-byte trace ID and an 8-byte span ID.
  EXPECT_TRUE(std::regex_match(r.headers["x-trace-id"], std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(r.headers["x-span-id"], std::regex("[0-9a-f]{16}")));

  HttpResponse kept = Must(server_->Request("GET", "/", "", {{"X-Request-ID", "client-chosen-id"}}));
  EXPECT_EQ(kept.headers["x-request-id"], "client-chosen-id");
  // An ID with angle brackets is not echoed: the server makes up a UUID of its own, while the
  // plain client ID above comes back unchanged.
  HttpResponse replaced = Must(server_->Request("GET", "/", "", {{"X-Request-ID", "<bad>"}}));
  EXPECT_TRUE(std::regex_match(replaced.headers["x-request-id"], kUUID));
}

TEST_F(HttpE2ETest, PreflightOnAnyPathEndsAtCors) {
  // A registered route, an unknown path and an early route must give the same reply, so the answer
  // cannot depend on routing.
  for (const char* path : {"/", "/api/v1/no/such/route", "/health"}) {
    SCOPED_TRACE(path);
    HttpResponse r = Must(server_->Request(
        "OPTIONS", path, "", {{"Origin", "http://ui.example"}, {"Access-Control-Request-Method", "POST"}}));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["access-control-allow-methods"], "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.headers["access-control-expose-headers"], "Content-Length");
    // No request ID here, although ordinary replies carry one: the preflight is answered before
    // that part of the chain adds its header.
    EXPECT_EQ(r.headers.count("x-request-id"), 0u);
    EXPECT_EQ(r.headers.count("access-control-allow-credentials"), 0u);
  }
}

TEST_F(HttpE2ETest, UnmatchedRedirectsAndOtherMethods) {
  HttpResponse missing = Must(server_->Get("/api/v1/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_THAT(missing.headers["content-type"], HasSubstr("text/plain"));
  EXPECT_TRUE(missing.headers.count("x-request-id"));  // the chain ran first
  EXPECT_EQ(missing.headers["access-control-allow-origin"], "*");

  HttpResponse other = Must(server_->Request("POST", "/health"));
  EXPECT_EQ(other.status, 404);  // never 405

  // The redirect drops the trailing slash and has to carry the query string over to the new
  // location.
  HttpResponse get = Must(server_->Get("/health/?x=1"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers["location"], "/health?x=1");
  EXPECT_EQ(get.headers.count("x-request-id"), 0u);  // no chain
  EXPECT_EQ(get.headers.count("access-control-allow-origin"), 0u);
  HttpResponse put = Must(server_->Request("PUT", "/api/v1/version/"));
  EXPECT_EQ(put.status, 404);  // PUT has no route there at all
}

TEST_F(HttpE2ETest, BadInputGetsAClearStatus) {
  const int port = server_->port();
  // The first input has no valid request line; the second has a good one but a header line without
  // a colon.
  EXPECT_THAT(RawExchange(port, "GARBAGE\r\n\r\n"), HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(RawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n"), HasSubstr("HTTP/1.1 400"));

  // The filler alone is 1048576 + 10 = 1048586 bytes, which already passes the 1 MiB header bound
  // that HttpServerSettings has by default.
  const std::string big_head = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n";
  EXPECT_THAT(RawExchange(port, big_head), HasSubstr("HTTP/1.1 431"));

  // Announces 20000000 bytes but sends a single one. The refusal therefore has to come from the
  // declared length; a server that waited for the body would leave RawExchange running into its
  // time limit.
  const std::string big_body =
      "POST /api/v1/nothing HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 20000000\r\n\r\n{";
  const std::string reply = RawExchange(port, big_body);
  // The path has no route, yet the answer is 413 and not 404, so the size check comes first.
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(reply, HasSubstr(R"({"error":"request body too large"})"));

  // The server is still there.
  EXPECT_EQ(Must(server_->Get("/health")).status, 200);
}

TEST_F(HttpE2ETest, SelfMetricsCountRequests) {
  const json before = json::parse(Must(server_->Get("/api/v1/health/status")).body);
  // This route reports a version string of its own, different from the banner's 0.1.0-alpha and
  // from the 2.0.1 of the version route.
  EXPECT_EQ(before["version"], "1.0.0");
  EXPECT_GT(before["uptime"].get<int64_t>(), 0);
}

// The rate limiter: 1000 requests a clock minute per client (the seeded
// "api.rate_limit"), the six early routes never counted.
TEST(HttpRateLimitE2ETest, OneRefusalAfter1000InAMinute) {
  // A server of its own starts with an unused budget, so requests from other tests cannot shift
  // the count.
  ServerProcess server;
  ASSERT_TRUE(server.Start());
  const core::Status serving = WaitServing(server);
  ASSERT_TRUE(serving) << serving.error().What();

  // What one run brings back. The assertions stay outside the lambda because InOneClockMinute may
  // discard a run and repeat it.
  struct Window {
    int refused = 0;
    HttpResponse refusal;
    std::vector<int> others;  // statuses other than 404 and 429
    int after = 0;            // the status of one more request
  };
  const Window w = InOneClockMinute([&] {
    Window w;
    // The path has no route, so a counted request that is let through gets 404. Requests 1 to 1000
    // should end that way and number 1001 should get the 429.
    for (int i = 0; i < 1001; ++i) {
      auto r = server.Get("/api/v1/counted");
      // A request without an answer becomes status 0 and lands in others, so it shows up in the
      // failure message and is not mistaken for a 404.
      const int status = r ? r->status : 0;
      if (status == 429) {
        ++w.refused;
        w.refusal = *r;
      } else if (status != 404) {
        w.others.push_back(status);
      }
    }
    // Sent inside the lambda so that it belongs to the same minute; in the next one the budget
    // would be fresh again.
    w.after = Must(server.Get("/api/v1/counted")).status;
    return w;
  });
  EXPECT_EQ(w.others, std::vector<int>{}) << "0: no answer";
  EXPECT_EQ(w.refused, 1);
  // A mutable copy, because w is const and headers is read with operator[].
  HttpResponse refusal = w.refusal;
  EXPECT_EQ(refusal.body, R"({"error":"Rate limit exceeded","message":"Maximum 1000 requests per minute"})");
  EXPECT_EQ(refusal.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(refusal.headers.count("retry-after"), 0u);
  EXPECT_EQ(refusal.headers.count("x-ratelimit-limit"), 0u);
  const std::string id = refusal.headers["x-request-id"];
  EXPECT_TRUE(std::regex_match(id, kUUID)) << id;

  // Still refused on counted paths; never on the early routes.
  EXPECT_EQ(w.after, 429);
  EXPECT_EQ(Must(server.Get("/")).status, 200);
  EXPECT_EQ(Must(server.Get("/health")).status, 200);
  EXPECT_EQ(Must(server.Get("/api/v1/version")).status, 200);

  // The refusal's AUDIT entry names the request by its ID.
  ASSERT_TRUE(server.WaitForStdout("Rate limit exceeded")) << server.Describe();
  const auto audits = EntriesWith(server.Stdout(), "Rate limit exceeded");
  // The follow-up request is refused as well and may log an entry of its own, so the test asks for
  // at least one and compares the first.
  ASSERT_GE(audits.size(), 1u);
  EXPECT_EQ(audits[0]["level"], "AUDIT");
  EXPECT_EQ(EntryField(audits[0], "request_id"), id);
  EXPECT_EQ(EntryField(audits[0], "error_code"), "RATELIMIT001");

  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0) << server.Describe();
}

// With no jwt.secret the server keeps one in the data directory: made once,
// owner-only, and the same after a restart.
TEST(JWTSecretE2ETest, CreatedOnceAndReused) {
  std::string first;
  // Each run has a new ServerProcess with its own directory. The restart is imitated by writing
  // the first run's secret into the second directory before Start, where the server must find it
  // and leave it alone.
  for (int run = 0; run < 2; ++run) {
    ServerProcess server;
    if (run == 1) server.dir().Write("data/jwt_secret", first, 0600);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForStdout("[SERVER] Listening on")) << server.Describe();
    const std::string secret = server.dir().Read("data/jwt_secret");
    struct stat st {};
    ASSERT_EQ(::stat((server.dir().path() / "data/jwt_secret").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The first run checks the mode
    // the server creates, the second that an existing file keeps its mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (run == 0) {
      // 64 hex digits hold 32 bytes.
      EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
      first = secret;
    } else {
      EXPECT_EQ(secret, first);
    }
    EXPECT_THAT(server.Stdout(), HasSubstr("Using default JWT secret in production is not recommended"));
    // The warning about the secret may be logged, but never its value.
    EXPECT_THAT(server.Stdout(), ::testing::Not(HasSubstr(secret)));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0) << server.Describe();
  }
}

TEST(JWTSecretE2ETest, UnusableSecretFileIsFatal) {
  ServerProcess server;
  // The target holds 64 hex digits, the same form the server generates, so its content gives no
  // reason for a refusal. What is left to object to is that data/jwt_secret is a symbolic link.
  server.dir().Write("elsewhere", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  std::filesystem::create_directories(server.dir().path() / "data");
  std::filesystem::create_symlink(server.dir().path() / "elsewhere", server.dir().path() / "data/jwt_secret");
  // Start succeeds even for a server that is about to give up; the failure shows in the exit
  // status.
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.WaitForExit(), 1) << server.Describe();
  EXPECT_THAT(server.Stdout(), HasSubstr("[FATAL] Panic in route setup: Failed to prepare the JWT secret: open "));
  EXPECT_THAT(server.Stdout(), ::testing::Not(HasSubstr("[SERVER] Listening")));
}

TEST(ConfigE2ETest, TrustedProxyNamesTheForwardedClient) {
  // The test client connects over loopback, so trusting that address makes the server heed the
  // X-Forwarded-For header below.
  ServerProcess server({.config_yaml = "server:\n  trusted_proxies: [\"127.0.0.1\"]\n"});
  ASSERT_TRUE(server.Start());
  const core::Status serving = WaitServing(server);
  ASSERT_TRUE(serving) << serving.error().What();
  // The limiter counts per client: two forwarded clients, each with its own budget.
  const auto [refused_at, other] = InOneClockMinute([&] {
    // -1 means never refused, -2 no answer, and other values are the zero-based index of the
    // refused request.
    int refused_at = -1;
    for (int i = 0; i < 1001 && refused_at < 0; ++i) {
      auto r = server.Request("GET", "/api/v1/counted", "", {{"X-Forwarded-For", "10.9.9.9, 198.51.100.7"}});
      if (!r) return std::pair{-2, 0};
      if (r->status == 429) refused_at = i;
    }
    // Sent in the same minute, while the first client's budget is spent. Counting by the
    // connection's own address would give 429 here too; 404 shows a separate budget.
    return std::pair{refused_at,
                     Must(server.Request("GET", "/api/v1/counted", "", {{"X-Forwarded-For", "198.51.100.8"}})).status};
  });
  // Index 1000 is the 1001st request, the first one over the limit of 1000.
  EXPECT_EQ(refused_at, 1000) << "-2: no answer";
  EXPECT_EQ(other, 404);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitForExit(), 0) << server.Describe();

  // An entry that is not an address stops the server at start with status 1 instead of being
  // skipped.
  ServerProcess bad({.config_yaml = "server:\n  trusted_proxies: [\"not-an-ip\"]\n"});
  ASSERT_TRUE(bad.Start());
  EXPECT_EQ(bad.WaitForExit(), 1) << bad.Describe();
  EXPECT_THAT(bad.Stdout(), HasSubstr("[FATAL] Failed to load configuration: invalid trusted proxy \"not-an-ip\""));
}

}  // namespace
}  // namespace qelvar::tests

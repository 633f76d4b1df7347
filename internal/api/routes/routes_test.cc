#include "internal/api/routes/routes.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/metrics.h"
#include "internal/api/routes/route_table.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/server.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::routes {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// The global chain over a real connection: a failing handler answers 500 with
// an empty body, and the server goes on.
TEST(GlobalChainTest, ThrowingHandlerOverTheWire) {
  logger::testing::Capture logs;
  const logger::Logger log = tests::CaptureLogger(logs.Fd());
  auto metrics = handlers::NewMetricsHandler(nullptr);
  http::Engine engine;
  InstallGlobalChain(engine, log, *metrics);
  engine.GET("/boom", [](http::Context&) { throw std::logic_error("bad state"); });
  engine.GET("/fine", [](http::Context& c) { c.String(200, "fine"); });

  http::Server server(engine, {.address = "127.0.0.1:0"});
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });

  auto boom = tests::HttpRequest(server.Port(), "GET", "/boom");
  ASSERT_TRUE(boom) << boom.error().What();
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "");
  EXPECT_TRUE(boom->headers.count("x-request-id"));
  auto fine = tests::HttpRequest(server.Port(), "GET", "/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");

  ASSERT_TRUE(server.Shutdown(std::chrono::seconds(5)));
  serving.join();
  const auto panic = tests::EntriesWith(logs.Text(), "Panic recovered in HTTP handler");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(tests::EntryField(panic[0], "request_id"), boom->headers["x-request-id"]);
  EXPECT_EQ(tests::EntriesWith(logs.Text(), "Request completed with server error").size(), 0u);  // unwound
  EXPECT_EQ(json::parse(metrics->RequestFigures())["active_connections"], 0);
}

TEST(RouteTableTest, GuardsAndMissingHandlers) {
  http::Engine engine;
  Guards guards;
  RouteTable t(engine, guards);
  int handled = 0;
  auto h = [&](http::Context& c) {
    ++handled;
    c.String(200, "ok");
  };
  EXPECT_TRUE(t.Add("GET", "/a", Guard::kPublic, h));
  EXPECT_FALSE(t.Add("GET", "/b", Guard::kOperator, h));  // no guard yet: left out
  EXPECT_TRUE(t.Add("GET", "/c", Guard::kDeviceKey, h));  // the handler checks
  EXPECT_FALSE(t.Add("GET", "/d", Guard::kPublic, http::HandlerFunc{}));
  guards.operator_token = [](http::Context& c) { c.AbortWithStatusJSON(401, {{"error", "no"}}); };
  EXPECT_TRUE(t.Add("GET", "/e", Guard::kOperator, h));
  EXPECT_EQ(t.Count(), 3u);

  auto serve = [&](const char* path) {
    http::Request r;
    r.target = path;
    return engine.Serve(r).status;
  };
  EXPECT_EQ(serve("/a"), 200);
  EXPECT_EQ(serve("/b"), 404);
  EXPECT_EQ(serve("/e"), 401);
  EXPECT_EQ(handled, 1);
  const auto routes = engine.Routes();
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[2].path, "/e");
}

TEST(JWTSecretTest, FileRules) {
  tests::TempDir dir;
  const std::string data = dir.path().string();
  auto made = LoadOrCreateJWTSecret(data);
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(made->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "jwt_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = LoadOrCreateJWTSecret(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);

  dir.Write("jwt_secret", "operator-chosen\n", 0600);
  EXPECT_EQ(*LoadOrCreateJWTSecret(data), "operator-chosen");
  dir.Write("jwt_secret", "\n", 0600);
  EXPECT_FALSE(LoadOrCreateJWTSecret(data));
  EXPECT_FALSE(LoadOrCreateJWTSecret((dir.path() / "missing-dir").string()));
}

TEST(TokenLifetimeTest, UnitsRequired) {
  EXPECT_EQ(*ParseTokenLifetime("15m"), std::chrono::minutes(15));
  EXPECT_EQ(*ParseTokenLifetime("168h"), std::chrono::hours(168));
  EXPECT_EQ(*ParseTokenLifetime("0"), std::chrono::nanoseconds(0));
  EXPECT_FALSE(ParseTokenLifetime("15"));
  EXPECT_FALSE(ParseTokenLifetime(""));
  EXPECT_FALSE(ParseTokenLifetime("soon"));
}

TEST(RootBannerTest, MapKeysInByteOrder) {
  http::Context c(http::Request{});
  RootBanner(c);
  http::Response r = c.TakeResponse();
  EXPECT_EQ(r.headers.Get("X-Openwisp-Controller"), "true");
  EXPECT_EQ(r.body.rfind(R"({"openwisp":"compatible","service":"Qelvar Controller","timestamp":)", 0), 0u);
  EXPECT_THAT(r.body, HasSubstr(R"(,"version":"0.1.0-alpha"})"));
}

}  // namespace
}  // namespace qelvar::routes

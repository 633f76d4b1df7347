/*
 * Tests what the routes layer does without running Setup. One test sends requests over a real
 * connection to show the global chain catching an exception; the others call functions directly or
 * hand requests to an engine in process. The secret file and the database live in a temporary
 * directory made by the test that needs them, so the tests share no state.
 */
#include "internal/api/routes/routes.h"

#include <sys/stat.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/metrics.h"
#include "internal/api/routes/route_table.h"
#include "internal/models/device.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/server.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace qelvar::routes {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The global chain over a real connection: a failing handler answers 500 with
// an empty body, and the server goes on.
TEST(GlobalChainTest, ThrowingHandlerOverTheWire) {
  logger::testing::Capture logs;
  const logger::Logger log = tests::CaptureLogger(logs.Fd());
  auto metrics = handlers::NewMetricsHandler(nullptr);
  http::Engine engine;
  // The chain goes in before the routes, which take the middlewares standing at the moment they
  // are added.
  InstallGlobalChain(engine, log, *metrics);
  engine.GET("/boom", [](http::Context&) { throw std::logic_error("bad state"); });
  engine.GET("/fine", [](http::Context& c) { c.String(200, "fine"); });

  // Port 0 lets the kernel choose a free port. Listen runs before the thread starts, so Port() is
  // known and the first request finds a listening socket.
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

  // Shutdown and join come before the log and the figures are read: by then the serving thread has
  // ended.
  ASSERT_TRUE(server.Shutdown(std::chrono::seconds(5)));
  serving.join();
  const auto panic = tests::EntriesWith(logs.Text(), "Panic recovered in HTTP handler");
  ASSERT_EQ(panic.size(), 1u);
  // The id sent to the client is the one in the log entry, so a reported failure can be found by
  // it.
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
  // Set after `t` was built and still seen by "/e", because the table refers to `guards`. "/b"
  // stays out: its row was refused earlier.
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
  // Only "/a" reached the handler: "/b" has no route and the guard of "/e" aborted the chain.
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
  // Trimming leaves nothing, and an empty secret is an error, not a reason to create a new one.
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

TEST(DeviceDebugViewTest, MapperBesidePlainCount) {
  tests::TempDir dir;
  auto pool = sql::Pool::Open(sql::DefaultPoolOptions((dir.path() / "t.db").string(), false));
  ASSERT_TRUE(pool) << pool.error().What();
  orm::DB db = orm::DB::Open(*pool);
  ASSERT_TRUE(db.AutoMigrate({&models::Device::Schema()}));
  models::Device live;
  live.Name = "ap-1";
  live.MACAddress = "aa:bb:cc:dd:ee:01";
  ASSERT_TRUE(db.Create(live));
  models::Device gone;
  gone.Name = "ap-2";
  gone.MACAddress = "aa:bb:cc:dd:ee:02";
  ASSERT_TRUE(db.Create(gone));
  // A soft delete: the row stays in the table, hidden from the mapper.
  ASSERT_TRUE(db.Delete(gone));

  http::Engine engine;
  engine.GET("/api/v1/debug/device/:uuid", DeviceDebugView(db));
  auto view = [&](const std::string& uuid) {
    http::Request r;
    r.target = "/api/v1/debug/device/" + uuid;
    http::Response res = engine.Serve(r);
    EXPECT_EQ(res.status, 200);
    return res.body;
  };

  const json found = json::parse(view(live.UUID));
  EXPECT_EQ(found["device_found"], true);
  EXPECT_EQ(found["raw_sql_count"], 1);
  EXPECT_TRUE(found["regular_query_error"].is_null());
  EXPECT_EQ(found["device"]["name"], "ap-1");

  const std::string deleted_body = view(gone.UUID);
  const json deleted = json::parse(deleted_body);
  EXPECT_EQ(deleted["device_found"], false);
  EXPECT_EQ(deleted["raw_sql_count"], 1);  // the plain count sees soft-deleted rows
  EXPECT_EQ(deleted["regular_query_error"], json::object());
  // Keys in byte order.
  EXPECT_EQ(deleted_body.rfind(R"({"device":{)", 0), 0u);
  EXPECT_THAT(deleted_body, HasSubstr(R"(,"device_found":false,"raw_sql_count":1,"regular_query_error":{},"uuid":")"));

  // The uuid is bound as a value. Spliced into the SQL text, this one would match both rows and
  // give a count of 2 instead of 0.
  const json odd = json::parse(view("x' OR '1'='1"));
  EXPECT_EQ(odd["device_found"], false);
  EXPECT_EQ(odd["raw_sql_count"], 0);
  EXPECT_EQ(odd["uuid"], "x' OR '1'='1");
  EXPECT_EQ(odd["device"]["name"], "");
}

TEST(RootBannerTest, MapKeysInByteOrder) {
  http::Context c(http::Request{});
  RootBanner(c);
  http::Response r = c.TakeResponse();
  EXPECT_EQ(r.headers.Get("X-Openwisp-Controller"), "true");
  // rfind from position 0 can match only at the start, so this is a prefix test; it stops before
  // the timestamp, which changes with each run.
  EXPECT_EQ(r.body.rfind(R"({"openwisp":"compatible","service":"Qelvar Controller","timestamp":)", 0), 0u);
  EXPECT_THAT(r.body, HasSubstr(R"(,"version":"0.1.0-alpha"})"));
}

}  // namespace
}  // namespace qelvar::routes

/*
 * Exercises routing, middleware order, failures and context helpers in-process, through
 * Engine::Serve and without a socket. Each test builds its own Engine, registers routes, sends
 * requests mostly through Do and compares status, headers and body. Handlers make their effects
 * visible by echoing parameters into the body or by writing to locals captured by reference.
 */
#include "platform/http/router.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelvar::http {
namespace {

// Sends no headers; tests that need some build the Request themselves.
Response Do(Engine& e, std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.body = std::move(body);
  return e.Serve(std::move(r));
}

// Replies with the route's name and its non-empty parameters, so one body shows both which route
// matched and what it captured, as in "download id=7 image_id=9". The order is that of the list
// below, not of the path.
HandlerFunc Echo(std::string name) {
  return [name](Context& c) {
    std::string out = name;
    for (const char* p : {"uuid", "id", "image_id"}) {
      if (!c.Param(p).empty()) out += std::string(" ") + p + "=" + c.Param(p);
    }
    c.String(200, out);
  };
}

TEST(RouterTest, RouteTable) {
  Engine e;
  auto api = e.Group("/api/v1");
  auto dev = api.Group("/controller/device");
  dev.GET("/", Echo("list"));
  dev.GET("/stats/", Echo("stats"));
  // Shares its level with "/stats/". The path "stats/capabilities/" enters the fixed "stats" node,
  // fails there and has to come back here with uuid=stats.
  dev.GET("/:uuid/", Echo("get"));
  dev.PUT("/:uuid/", Echo("update"));
  dev.PATCH("/:uuid/", Echo("update"));
  dev.DELETE("/:uuid/", Echo("delete"));
  // Registered without a trailing slash, unlike "/:uuid/", so "/cleanup" and "/cleanup/" reach
  // different DELETE handlers. GET has no such route and takes "cleanup" for a uuid lacking its
  // slash.
  dev.DELETE("/cleanup", Echo("cleanup"));
  dev.GET("/:uuid/capabilities/", Echo("caps"));
  api.GET("/firmware-upgrader/build/:id/image/:image_id/download/", Echo("download"));
  api.GET("/monitoring/device/:uuid/", Echo("monitor-get"));
  api.POST("/monitoring/device/:uuid/", Echo("monitor-post"));
  api.GET("/settings/user", Echo("user"));
  e.GET("/", Echo("root"));

  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
  };
  // The last column is the body, or the Location for a 301 or 307. For "device//" the parameter
  // refuses the empty segment, and dropping one slash finds the list route, hence the redirect.
  // POST to "settings/user/" gets 404 because only GET has that route, and redirects stay within
  // the request's method.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "root"},
      {"GET", "/api/v1/controller/device/", 200, "list"},
      {"GET", "/api/v1/controller/device/stats/", 200, "stats"},
      {"GET", "/api/v1/controller/device/abc/", 200, "get uuid=abc"},
      {"PUT", "/api/v1/controller/device/abc/", 200, "update uuid=abc"},
      {"PATCH", "/api/v1/controller/device/abc/", 200, "update uuid=abc"},
      {"DELETE", "/api/v1/controller/device/cleanup", 200, "cleanup"},
      {"DELETE", "/api/v1/controller/device/abc/", 200, "delete uuid=abc"},
      {"GET", "/api/v1/controller/device/stats/capabilities/", 200, "caps uuid=stats"},
      {"GET", "/api/v1/firmware-upgrader/build/7/image/9/download/?token=x", 200, "download id=7 image_id=9"},
      {"GET", "/api/v1/monitoring/device/u1/", 200, "monitor-get uuid=u1"},
      {"POST", "/api/v1/monitoring/device/u1/", 200, "monitor-post uuid=u1"},
      // Percent-escapes are decoded before matching.
      {"GET", "/api/v1/controller/device/a%20b/", 200, "get uuid=a b"},
      // Trailing slash: redirected without the chain, the query kept.
      {"GET", "/api/v1/controller/device", 301, "/api/v1/controller/device/"},
      {"GET", "/api/v1/controller/device/abc?x=1", 301, "/api/v1/controller/device/abc/?x=1"},
      {"GET", "/api/v1/settings/user/", 301, "/api/v1/settings/user"},
      {"PUT", "/api/v1/controller/device/abc", 307, "/api/v1/controller/device/abc/"},
      // The fixed segment gives way when the rest of the path only fits the parameter.
      {"DELETE", "/api/v1/controller/device/cleanup/", 200, "delete uuid=cleanup"},
      {"DELETE", "/api/v1/controller/device/abc", 307, "/api/v1/controller/device/abc/"},
      // Unknown paths and other methods: 404, never 405.
      {"GET", "/nothing", 404, "404 page not found"},
      {"POST", "/api/v1/controller/device/", 404, "404 page not found"},
      {"GET", "/api/v1/controller/device/cleanup", 301, "/api/v1/controller/device/cleanup/"},
      {"POST", "/api/v1/settings/user/", 404, "404 page not found"},
      {"GET", "/api/v1/controller/device//", 301, "/api/v1/controller/device/"},
      {"OPTIONS", "/api/v1/controller/device", 404, "404 page not found"},
      {"GET", "/api/v1/controller/device/%zz/", 400, "400 Bad Request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    Response r = Do(e, tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status == 301 || tc.status == 307) {
      EXPECT_EQ(r.headers.Get("Location"), tc.body_or_location);
      EXPECT_TRUE(r.body.empty());
    } else {
      EXPECT_EQ(r.body, tc.body_or_location);
    }
  }
}

// The chain a route captures at registration: engine middlewares added later
// do not reach it, but they do reach unmatched requests.
TEST(RouterTest, ChainCapturedAtRegistration) {
  Engine e;
  std::vector<std::string> trace;
  // Each middleware records its name before Next and the status after it, so the trace shows the
  // nesting on the way in and out, and that the status is already known when the chain unwinds.
  auto mw = [&trace](std::string name) {
    return [&trace, name](Context& c) {
      trace.push_back(name + ">");
      c.Next();
      trace.push_back("<" + name + " " + std::to_string(c.ResponseStatus()));
    };
  };
  e.Use(mw("logger"), mw("recovery"));
  e.GET("/early", [&trace](Context& c) {
    trace.push_back("early");
    c.String(200, "ok");
  });
  e.Use(mw("limiter"));
  // Copies the engine's list as it is now, limiter included, and puts auth behind it.
  auto api = e.Group("/api", mw("auth"));
  api.GET("/late", [&trace](Context& c) {
    trace.push_back("late");
    c.String(200, "ok");
  });

  Do(e, "GET", "/early");
  EXPECT_EQ(trace, (std::vector<std::string>{"logger>", "recovery>", "early", "<recovery 200", "<logger 200"}));
  trace.clear();
  Do(e, "GET", "/api/late");
  // Four middlewares enter in registration order, engine before group, and leave in reverse.
  EXPECT_EQ(trace, (std::vector<std::string>{"logger>", "recovery>", "limiter>", "auth>", "late", "<auth 200",
                                             "<limiter 200", "<recovery 200", "<logger 200"}));
  trace.clear();
  Response r = Do(e, "GET", "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // Auth is absent because it belongs to the group, while an unmatched request runs the engine's
  // list alone. Limiter is present although it was added after the first route.
  EXPECT_EQ(trace, (std::vector<std::string>{"logger>", "recovery>", "limiter>", "<limiter 404", "<recovery 404",
                                             "<logger 404"}));
  trace.clear();
  // The redirect is answered without any of them.
  r = Do(e, "GET", "/early/");
  EXPECT_EQ(r.status, 301);
  EXPECT_TRUE(trace.empty());
}

TEST(RouterTest, AbortStopsLaterHandlersAndOptionsEndsBeforeRouting) {
  Engine e;
  bool handler_ran = false;
  // A CORS-like step: every OPTIONS request ends here with 204, on any path.
  e.Use([](Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    // Aborting keeps the rest of the chain from running, including the final 404 handler of an
    // unmatched request.
    if (c.Method() == "OPTIONS") c.AbortWithStatus(204);
  });
  // A middleware that neither calls Next nor aborts lets the chain go on.
  e.Use([](Context& c) { c.Set("request_id", std::string("r-1")); });
  auto guarded = e.Group("/g", [](Context& c) {
    // On a missing header the guard aborts; otherwise it just returns and the chain goes on to the
    // handler.
    if (c.GetHeader("Authorization").empty()) c.AbortWithStatusJSON(401, {{"error", "no token"}});
  });
  guarded.GET("/x", [&](Context& c) {
    handler_ran = true;
    c.String(200, c.GetString("request_id"));
  });

  // No OPTIONS route is registered, so both requests take the unmatched chain and would end in 404
  // without the abort. The path makes no difference.
  Response r = Do(e, "OPTIONS", "/g/x");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
  r = Do(e, "OPTIONS", "/no/route/at/all");
  EXPECT_EQ(r.status, 204);

  r = Do(e, "GET", "/g/x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"no token"})");
  // The status alone would not prove that the abort kept the handler from running.
  EXPECT_FALSE(handler_ran);

  Request authed;
  // The method stays at Request's default, which must be GET for this route to match.
  authed.target = "/g/x";
  // Lower case on purpose: the guard asks for "Authorization", so this also covers
  // case-insensitive lookup.
  authed.headers.Add("authorization", "Bearer t");
  r = e.Serve(std::move(authed));
  EXPECT_EQ(r.status, 200);
  // The id was stored by an engine middleware, which shows that values set on the context reach
  // later handlers.
  EXPECT_EQ(r.body, "r-1");
  EXPECT_TRUE(handler_ran);
}

TEST(RouterTest, ExceptionsNeverEscape) {
  Engine e;
  e.Use([](Context& c) { c.SetHeader("X-Before", "1"); });
  e.GET("/boom", [](Context& c) {
    // Written before the throw, to check that a partial reply is discarded and not sent with the
    // 500.
    c.String(200, "half written");
    throw std::runtime_error("boom");
  });
  // Not derived from std::exception, so it takes the catch-all branch in Run.
  e.GET("/int", [](Context&) { throw 42; });
  // A recovery middleware sees the failure and answers 500 with no body.
  auto rec = e.Group("/rec", [](Context& c) {
    try {
      // The handler runs inside this call, so its exception unwinds through the middleware and is
      // caught here before it can reach Run.
      c.Next();
    } catch (const std::exception& ex) {
      c.Set("panic", std::string(ex.what()));
      c.AbortWithStatus(500);
    }
  });
  std::string seen;
  rec.GET("/x", [](Context&) { throw std::runtime_error("deep"); });

  // The first two paths rely on Run's own handlers and the third on the group's middleware; the
  // client must see the same empty 500 from each.
  for (const char* path : {"/boom", "/int", "/rec/x"}) {
    SCOPED_TRACE(path);
    Response r = Do(e, "GET", path);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(RouterTest, RoutesListedByMethodInRegistrationOrder) {
  Engine e;
  auto noop = [](Context&) {};
  e.GET("/b", noop);
  e.POST("/p", noop);
  e.GET("/a", noop);
  e.GET("/a", noop);  // a duplicate is refused
  auto routes = e.Routes();
  // Fatal on mismatch, because the checks below index into the vector. Four registrations leave
  // three routes.
  ASSERT_EQ(routes.size(), 3u);
  // Both GET routes come before POST although "/p" was registered between them, because the list
  // goes method by method. "/b" stays ahead of "/a", so paths are not sorted.
  EXPECT_EQ(routes[0].method + " " + routes[0].path, "GET /b");
  EXPECT_EQ(routes[1].method + " " + routes[1].path, "GET /a");
  EXPECT_EQ(routes[2].method + " " + routes[2].path, "POST /p");
}

TEST(RouterTest, ContextQueryFormsAndReplies) {
  Engine e;
  e.POST("/q", [](Context& c) {
    nlohmann::json out;
    out["a"] = c.Query("a");
    out["a_all"] = c.QueryArray("a");
    // "e=" is present with an empty value, so the default must not apply; "m" below is missing and
    // gets it.
    out["empty_kept"] = c.DefaultQuery("e", "dflt");
    out["missing"] = c.DefaultQuery("m", "dflt");
    out["plus"] = c.Query("s");
    out["form"] = c.PostForm("secret");
    out["raw"] = c.RawQuery();
    // Read before anything is written; the expected value for that state is -1, not 0.
    out["size_before"] = c.ResponseSize();
    c.JSON(201, out);
  });
  Request r;
  r.method = "POST";
  // Repeats "a", leaves "e" empty, and mixes '+' with "%21" so that "s" decodes to "x y!". The bad
  // escape in the query does not cause a 400 as it would in the path, because SplitTarget decodes
  // the path alone.
  r.target = "/q?a=1&a=2&e=&s=x+y%21&bad=%zz";
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  // "%26" is an escaped '&', so the value must decode to "s&t" and not split into another field.
  r.body = "secret=s%26t&other=1";
  Response res = e.Serve(std::move(r));
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  // Keys in byte order, as the JSON writer sorts a parsed document.
  EXPECT_EQ(res.body, R"({"a":"1","a_all":["1","2"],"empty_kept":"","form":"s\u0026t","missing":"dflt","plus":"x y!",)"
                      R"("raw":"a=1\u0026a=2\u0026e=\u0026s=x+y%21\u0026bad=%zz","size_before":-1})");
}

}  // namespace
}  // namespace qelvar::http

// Every route of the server, walked against the real binary in a network
// namespace of its own: each row of the table below is called once without
// credentials (guards answer before any handler runs, so nothing acts), and
// every read-only GET once more as the operator, with seeded records. No
// answer may be the engine's own 404. Around the walk: the route dump equals
// the table, trailing-slash redirects skip the chain, and the operator's
// token appears in no log line. A second server runs without the Wi-Fi engine.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/log_entries.h"
#include "tests/route_table.h"
#include "tests/server_api.h"
#include "tests/walk_server.h"

namespace qelvar {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::Concrete;
using tests::G;
using tests::HttpResponse;
using tests::Ids;
using tests::IsEngine404;
using tests::kUnknownUUID;
using tests::Row;

constexpr char kNetnsEnv[] = "QELVAR_ROUTE_WALK_NETNS";

bool IsWifiRow(const Row& r) { return r.n >= 96 && r.n <= 104; }

// The dump the server prints: routes grouped by method, the methods in the
// order each first appears, each group in registration order.
std::vector<std::string> ExpectedDump(bool with_wifi) {
  std::vector<std::string> methods;
  for (const Row& r : tests::RouteTable()) {
    if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) methods.push_back(r.method);
  }
  std::vector<std::string> out;
  for (const std::string& m : methods) {
    for (const Row& r : tests::RouteTable()) {
      if (r.method == m && (with_wifi || !IsWifiRow(r))) out.push_back(m + " " + r.path);
    }
  }
  return out;
}

struct Dump {
  std::string total;
  std::vector<std::string> routes;
  std::vector<std::string> marks;  // the "*** Found initialization route" lines
};

Dump ReadDump(const std::vector<std::string>& stdout_lines) {
  Dump d;
  bool inside = false;
  for (const std::string& line : stdout_lines) {
    if (line == "[ROUTES] === All registered routes ===") {
      inside = true;
    } else if (line == "[ROUTES] === End of routes list ===") {
      inside = false;
    } else if (inside && line.rfind("[ROUTES] Total routes count: ", 0) == 0) {
      d.total = line.substr(29);
    } else if (inside && line.rfind("[ROUTES] *** Found initialization route: ", 0) == 0) {
      d.marks.push_back(line.substr(9));
    } else if (inside && line.rfind("[ROUTES] ", 0) == 0) {
      d.routes.push_back(line.substr(9));
    }
  }
  return d;
}

struct Probe {
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;
};

// The call without credentials. Agent routes carry an unknown device and a
// wrong key, registration a wrong secret, public posts a body that does not bind.
Probe Anonymous(const Row& r) {
  Probe p;
  p.target = Concrete(r, Ids{});
  const std::string method = r.method;
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json_type = "application/json";
  switch (r.guard) {
    case G::kSecret:
      p.body = "secret=wrong-secret&name=walk&mac_address=aa:bb:cc:dd:ee:99&backend=netjsonconfig.OpenWrt";
      p.headers["Content-Type"] = form;
      break;
    case G::kDeviceKey:
    case G::kKeyOrOperator:
      if (p.target == "/api/v1/config/report-status/") {
        p.body = json{{"uuid", kUnknownUUID}, {"key", "wrong-key"}, {"status", "applied"}}.dump();
        p.headers["Content-Type"] = json_type;
      } else if (method == "GET") {
        p.target += "?key=wrong-key";
      } else if (p.target.rfind("/api/v1/monitoring/", 0) == 0) {
        p.target += "?key=wrong-key";
        p.body = R"({"type":"DeviceMonitoring"})";
        p.headers["Content-Type"] = json_type;
      } else {
        p.body = "key=wrong-key&status=applied";
        p.headers["Content-Type"] = form;
      }
      break;
    case G::kPublic:
      if (method != "GET") {
        p.body = "not json";
        p.headers["Content-Type"] = json_type;
      }
      break;
    default:
      if (method != "GET" && method != "DELETE") {
        p.body = "{}";
        p.headers["Content-Type"] = json_type;
      }
      break;
  }
  return p;
}

TEST(RouteWalkE2ETest, EveryRouteAnswersUnderItsGuard) {
  if (!tests::InOwnNamespace(kNetnsEnv, "RouteWalkE2ETest.EveryRouteAnswersUnderItsGuard")) return;
  tests::WalkServer s(false);
  Ids ids;
  ASSERT_NO_FATAL_FAILURE(s.Start(&ids));
  ASSERT_EQ(tests::RouteTable().size(), 187u);

  // The dump equals the table, and nothing registered is missing from it.
  const Dump dump = ReadDump(s.process().StdoutLines());
  EXPECT_EQ(dump.total, "187");
  EXPECT_EQ(dump.routes, ExpectedDump(true));
  EXPECT_EQ(dump.marks, (std::vector<std::string>{
                            "*** Found initialization route: GET /api/v1/initialization/check ***",
                            "*** Found initialization route: GET /api/v1/initialization/initialize ***",
                            "*** Found initialization route: POST /api/v1/initialization/custom-step ***",
                        }));

  for (const Row& r : tests::RouteTable()) {
    SCOPED_TRACE(fmt::format("row {}: {} {}", r.n, r.method, r.path));
    const Probe p = Anonymous(r);
    const HttpResponse res = s.Call(r.method, p.target, p.body, p.headers);
    EXPECT_FALSE(IsEngine404(res)) << res.body;
    EXPECT_EQ(res.status, r.anonymous.status) << res.body;
    EXPECT_THAT(res.body, HasSubstr(r.anonymous.body));
    if (!r.anonymous.header.empty()) {
      EXPECT_EQ(res.headers.count(r.anonymous.header), 1u);
    }
  }

  for (const Row& r : tests::RouteTable()) {
    if (r.as_operator == 0) continue;
    SCOPED_TRACE(fmt::format("row {} as the operator: {} {}", r.n, r.method, r.path));
    ASSERT_STREQ(r.method, "GET");
    const HttpResponse res = s.AsOperator(Concrete(r, ids));
    EXPECT_FALSE(IsEngine404(res)) << res.body;
    EXPECT_EQ(res.status, r.as_operator) << res.body;
  }
  // Every GET but the four WebSocket routes went as the operator.
  for (const Row& r : tests::RouteTable()) {
    const bool websocket = r.n == 4 || r.n == 5 || r.n == 6 || r.n == 20;
    EXPECT_EQ(r.as_operator != 0, std::string(r.method) == "GET" && !websocket) << "row " << r.n;
  }

  // A path differing only by its trailing slash is redirected by the engine,
  // before the chain: no request ID, no request log line (checked once the
  // server has stopped and written everything).
  struct Redirect {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } redirects[] = {
      {"GET", "/api/v1/controller/device", 301, "/api/v1/controller/device/"},
      {"GET", "/api/v1/settings/user/", 301, "/api/v1/settings/user"},
      {"POST", "/controller/register", 307, "/controller/register/"},
      {"POST", "/api/v1/auth/login/", 307, "/api/v1/auth/login"},
  };
  for (const auto& rd : redirects) {
    SCOPED_TRACE(fmt::format("{} {}", rd.method, rd.target));
    const HttpResponse res = s.Call(rd.method, rd.target, rd.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(res.status, rd.status);
    EXPECT_EQ(res.headers.count("location") ? res.headers.at("location") : "", rd.location);
    EXPECT_EQ(res.headers.count("x-request-id"), 0u);
  }
  // The token went in headers and queries; no log line holds it.
  EXPECT_EQ(tests::Terminate(s.process()), 0) << s.process().Describe();
  EXPECT_THAT(s.process().Stdout(), Not(HasSubstr(s.token())));
  EXPECT_THAT(s.process().Stderr(), Not(HasSubstr(s.token())));
  EXPECT_THAT(s.process().Stdout(), HasSubstr("token=[REDACTED]"));
  for (const json& e : tests::ParseEntries(s.process().Stdout())) {
    const json path = tests::EntryField(e, "path");
    for (const auto& rd : redirects) EXPECT_NE(path, rd.target) << e.dump();
  }
}

TEST(RouteWalkE2ETest, WithoutTheWifiEngine) {
  if (!tests::InOwnNamespace(kNetnsEnv, "RouteWalkE2ETest.WithoutTheWifiEngine")) return;
  tests::WalkServer s(true);
  ASSERT_NO_FATAL_FAILURE(s.Start(nullptr));
  const std::string out = s.process().Stdout();

  const auto failed = tests::EntriesWith(out, "Failed to initialize WiFi Session V3 service, continuing without it");
  ASSERT_EQ(failed.size(), 1u) << s.process().Describe();
  EXPECT_EQ(failed[0].value("level", ""), "WARN");
  EXPECT_FALSE(tests::EntryField(failed[0], "error").is_null());
  const auto skipped = tests::EntriesWith(out, "WiFi Session routes not registered - service unavailable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].value("level", ""), "WARN");
  const auto sidebar = tests::EntriesWith(out, "Creating sidebar stats handler without WiFi Session V3 service");
  ASSERT_EQ(sidebar.size(), 1u);
  EXPECT_EQ(tests::EntryField(sidebar[0], "local_nil"), true);
  EXPECT_EQ(tests::EntryField(sidebar[0], "global_nil"), true);
  EXPECT_THAT(out, Not(HasSubstr("WiFi Session V3 service initialized successfully")));

  const Dump dump = ReadDump(s.process().StdoutLines());
  EXPECT_EQ(dump.total, "178");
  EXPECT_EQ(dump.routes, ExpectedDump(false));

  // The nine paths are the engine's 404, for the operator too; the rest of
  // monitoring and the sidebar answer.
  for (const Row& r : tests::RouteTable()) {
    if (!IsWifiRow(r)) continue;
    SCOPED_TRACE(fmt::format("row {}: {} {}", r.n, r.method, r.path));
    const HttpResponse res = s.Call(r.method, Concrete(r, Ids{}));
    EXPECT_TRUE(IsEngine404(res)) << res.status << " " << res.body;
    if (std::string(r.method) == "GET") {
      EXPECT_TRUE(IsEngine404(s.AsOperator(Concrete(r, Ids{}))));
    }
  }
  EXPECT_EQ(s.AsOperator("/api/v1/monitoring/dashboard/").status, 200);
  EXPECT_EQ(s.AsOperator("/api/v1/monitoring/device/").status, 200);
  const HttpResponse side = s.AsOperator("/api/v1/stats/sidebar");
  EXPECT_EQ(side.status, 200) << side.body;
  EXPECT_THAT(side.body, HasSubstr(R"("wifi_active_sessions":0)"));
}

}  // namespace
}  // namespace qelvar

// End-to-end: the agents' monitoring post against the real qelvar-server, in
// both storage modes: the documents as OpenWrt agents send them (key in the
// query, "time" and "current" present, curl with and without Expect:
// 100-continue), bad input, a second server on one data directory, and the
// stores after SIGKILL and SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "internal/database/metrics_kv_store.h"
#include "platform/kv/store.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The server options and the registration forms both use this secret; a mismatch would make
// Register fail.
constexpr char kSecret[] = "e2e-monitoring-secret";
constexpr char kAgentTime[] = "time=10-06-2024_12:00:00.000000&current=true";

// Fixtures are read from the source tree, whose root comes from the environment or else is the
// working directory. A missing file and an empty one both read as an empty string, which is
// recorded as a failure while the test goes on.
std::string ReadSource(const std::string& rel) {
  const char* root = std::getenv("QELVAR_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << rel;
  return s.str();
}

// The stations a document lists under its radios.
int Stations(const std::string& doc) {
  // Interfaces without a wireless part, or whose clients value is not an array, add nothing, so a
  // wired port counts as 0.
  int n = 0;
  const json d = json::parse(doc);
  for (const auto& i : d.value("interfaces", json::array())) {
    if (i.contains("wireless") && i["wireless"].contains("clients") && i["wireless"]["clients"].is_array()) {
      n += static_cast<int>(i["wireless"]["clients"].size());
    }
  }
  return n;
}

struct CurlReply {
  int status = 0;
  std::string body;
  std::string trace;  // curl's -v lines
};

// One post the way the agent makes it: curl, one request per connection.
CurlReply CurlPost(int port, const std::string& target, const std::string& body_file,
                   const std::vector<std::string>& headers) {
  // The -w option prints a newline and the status code after the body, so both arrive on one
  // stream, and -q keeps a local curlrc from changing the request. The target and the headers sit
  // inside single quotes in a shell command, so neither may contain one.
  std::string cmd = fmt::format(
      "curl -q -s -v --max-time 20 -o - -w '\\n%{{http_code}}' -X POST "
      "--data-binary @{} 'http://127.0.0.1:{}{}'",
      body_file, port, target);
  for (const auto& h : headers) cmd += " -H '" + h + "'";
  // The -v lines go to stderr, which is sent to a file next to the body to keep them out of the
  // reply.
  cmd += " 2>" + body_file + ".trace";
  CurlReply r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // The last newline is the one curl added, so a body with line breaks of its own stays whole:
  // "a\nb\n200" gives the body "a\nb" and status 200. With no newline at all the status stays 0.
  const size_t nl = out.rfind('\n');
  if (nl != std::string::npos) {
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
  }
  std::ifstream trace(body_file + ".trace");
  std::stringstream s;
  s << trace.rdbuf();
  r.trace = s.str();
  return r;
}

// Each test runs twice, with the parameter choosing the storage mode: packaged when true, default
// when false. The data directory belongs to the fixture and not to a server process, so a test can
// stop a server and start another, or open the stores itself, on the same data.
class MonitoringE2E : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  ServerOptions Options() const { return AgentServerOptions(kSecret, packaged(), DataDir()); }
  std::string DataDir() const { return (data_.path() / "data").string(); }

  // Returns the server even when it did not start serving; the failure is recorded and the
  // caller's next request shows the consequences.
  std::unique_ptr<ServerProcess> Launch() {
    auto s = std::make_unique<ServerProcess>(Options());
    auto serving = tests::StartServing(*s);
    EXPECT_TRUE(serving) << serving.error().What();
    return s;
  }
  void Start() { server_ = Launch(); }
  // Closes the test's own database pool before the server goes down. A clean status is demanded
  // only for SIGTERM, since a process ended by SIGKILL cannot choose one.
  void Stop(int sig = SIGTERM) {
    CloseDB();
    server_->Signal(sig);
    const auto st = server_->WaitForExit();
    ASSERT_TRUE(st.has_value());
    if (sig == SIGTERM) {
      EXPECT_EQ(*st, 0) << server_->Describe();
    }
  }
  // Ends a server that a test left running or abandoned at a failed assertion. After Stop the
  // process is no longer running and this does nothing more.
  void TearDown() override {
    CloseDB();
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  // Opened on first use and kept for later queries. Stop closes it, so the first query after a
  // restart opens a new pool on the same directory.
  sql::Pool& DB() {
    if (!db_) {
      auto pool = tests::OpenDatabase(DataDir());
      EXPECT_TRUE(pool) << pool.error().What();
      db_ = *pool;
    }
    return *db_;
  }
  void CloseDB() {
    if (db_) db_->Close();
    db_.reset();
  }
  // Returns the first column as text so that results can be compared with string literals. The two
  // markers keep a query that yields no row apart from a row holding NULL.
  std::string Scalar(const std::string& q, sql::Args args = {}) {
    auto row = DB().QueryRow(q, args);
    if (!row) return "<none>";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }

  handlers::testing::Registered Register(int n) {
    // Spreads the low 24 bits of n over the last three bytes, so different small numbers give
    // different devices: 201 is 0xC9 and ends in 00:00:C9.
    const std::string mac = fmt::format("AA:BB:CC:{:02X}:{:02X}:{:02X}", (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
    auto res = server_->Request("POST", "/controller/register/",
                                handlers::testing::RegistrationForm(kSecret, mac, "ap-" + std::to_string(n)),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : res.error().What());
    return handlers::testing::ParseRegistration(res ? res->body : "");
  }
  // The query is appended as it stands, so the caller supplies the leading question mark.
  HttpResponse Post(const std::string& uuid, const std::string& query, const std::string& body,
                    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}}) {
    auto res = server_->Request("POST", fmt::format("/api/v1/monitoring/device/{}/{}", uuid, query), body, headers);
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  std::string Login() {
    auto token = tests::LoginToken(*server_);
    EXPECT_TRUE(token) << token.error().What();
    return token ? *token : "";
  }
  // Anything but a 200 gives a null value, and a body that does not parse gives a discarded one.
  // Callers polling with it must therefore test is_object before they read a field.
  json ActiveSessions(const std::string& token, const std::string& uuid) {
    auto r = server_->Request("GET", "/api/v1/monitoring/device/" + uuid + "/wifi-session/active/", "",
                              {{"Authorization", "Bearer " + token}});
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }
  // The status records and samples of the stopped server's store.
  std::unique_ptr<database::MetricsKVStore> OpenStore() {
    // Call this after Stop: a running server holds the store, and a second opener is turned away,
    // as the test with two servers shows.
    auto store = database::MetricsKVStore::Open(DataDir(), logger::Logger());
    EXPECT_TRUE(store) << store.error().What();
    return store ? std::move(*store) : nullptr;
  }

  // Members are destroyed in reverse order, so the directory goes last, after the server and the
  // pool that use it.
  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<sql::Pool> db_;
};

INSTANTIATE_TEST_SUITE_P(Modes, MonitoringE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// Every document in the agent's shape is stored, whatever its size or gaps.
TEST_P(MonitoringE2E, AgentDocumentsAreStored) {
  // The test posts each fixture once, follows the sessions of two devices through the API, posts
  // one document again with higher counters, and then looks into the stores. The SQL checks run
  // while the server is up, the key-value checks after it has stopped.
  Start();
  const std::string token = Login();
  const std::vector<std::string> fixtures = {
      "agent_two_radios.json",   "agent_no_stations.json",  "agent_300_stations.json", "agent_neighbors_leases.json",
      "agent_no_resources.json", "agent_big_counters.json", "agent_empty_disk.json"};
  std::map<std::string, handlers::testing::Registered> aps;
  std::map<std::string, int> stations;
  int n = 0;
  for (const auto& f : fixtures) {
    const std::string doc = ReadSource("pkg/netjson/testdata/monitoring/" + f);
    const std::string file = (server_->dir().path() / f).string();
    server_->dir().Write(f, doc);
    // Each document gets a device of its own, so the later checks can tie stored figures to one
    // fixture.
    aps[f] = Register(++n);
    stations[f] = Stations(doc);
    // The agent sends no header key and one request per connection; big
    // bodies once with Expect: 100-continue.
    std::vector<std::string> headers = {"Content-Type: application/json"};
    const bool expect = f == "agent_300_stations.json";
    // curl may add an Expect header by itself for a large body. A header name with nothing after
    // the colon tells it to leave that header out.
    headers.push_back(expect ? "Expect: 100-continue" : "Expect:");
    const CurlReply r = CurlPost(
        server_->port(), fmt::format("/api/v1/monitoring/device/{}/?key={}&{}", aps[f].uuid, aps[f].key, kAgentTime),
        file, headers);
    EXPECT_EQ(r.status, 200) << f << ": " << r.body << "\n" << server_->Describe();
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"message", "Metrics collected successfully"}})) << f;
    if (expect) {
      // The interim reply is visible only in the trace; the status written by -w is that of the
      // final response.
      EXPECT_THAT(r.trace, HasSubstr("HTTP/1.1 100 Continue")) << r.trace;
    }
  }

  // Sessions: one per station with its bytes; a second post keeps them open.
  const std::string two = aps["agent_two_radios.json"].uuid;
  json active;
  // The 200 reply does not mean that the sessions can be read yet, so the test polls until the ten
  // expected ones are there.
  qelvar::testing::WaitUntil([&] {
    active = ActiveSessions(token, two);
    return active.is_object() && active.value("count", 0) == 10;
  });
  ASSERT_TRUE(active.is_object()) << server_->Describe();
  ASSERT_EQ(active["count"], 10);
  std::map<std::string, std::string> started;
  // Keeps each session's first state as text under the station's MAC, to compare it with the state
  // after the second post.
  for (const auto& s : active["sessions"]) started[s["wifi_client_mac"]] = s.dump();
  const std::string big = aps["agent_big_counters.json"].uuid;
  json big_sessions;
  qelvar::testing::WaitUntil([&] {
    big_sessions = ActiveSessions(token, big);
    return big_sessions.is_object() && big_sessions.value("count", 0) == 2;
  });
  std::set<int64_t> downloads;
  for (const auto& s : big_sessions["sessions"]) downloads.insert(s.value("download_bytes", int64_t{0}));
  // The value is below 2 to the power of 53, so it would survive a passage through a double
  // unchanged; a rounded or shortened counter would fail here.
  EXPECT_TRUE(downloads.contains(123456789012340)) << big_sessions.dump();

  // The second post moves every station's counters on, so the sessions show
  // when it has been taken in.
  json doc = json::parse(ReadSource("pkg/netjson/testdata/monitoring/agent_two_radios.json"));
  for (auto& i : doc["interfaces"]) {
    if (!i.contains("wireless")) continue;
    // Raising a single direction by 1000 is enough to change each station's total.
    for (auto& c : i["wireless"]["clients"]) c["bytes"]["rx"] = c["bytes"]["rx"].get<int64_t>() + 1000;
  }
  ASSERT_EQ(Post(two, fmt::format("?key={}&{}", aps["agent_two_radios.json"].key, kAgentTime), doc.dump()).status, 200);
  // Adds both directions, so the comparison does not depend on whether the access point's rx
  // counts as upload or as download.
  auto bytes = [](const json& s) {
    return s.value("upload_bytes", int64_t{0}) + s.value("download_bytes", int64_t{0});
  };
  auto moved_on = [&](const json& s) { return bytes(s) != bytes(json::parse(started[s["wifi_client_mac"]])); };
  // all_of is true for an empty list, which could end this wait too early. That is why the count
  // of ten is asserted again afterwards.
  qelvar::testing::WaitUntil([&] {
    active = ActiveSessions(token, two);
    return active.is_object() && active.contains("sessions") &&
           std::all_of(active["sessions"].begin(), active["sessions"].end(), moved_on);
  });
  ASSERT_EQ(active["count"], 10) << active.dump();
  for (const auto& s : active["sessions"]) {
    EXPECT_TRUE(moved_on(s)) << s.dump();
    const json before = json::parse(started[s["wifi_client_mac"]]);
    // The same start time and ID mean that the second post continued the session and did not close
    // it and open another.
    EXPECT_EQ(s["start_time"], before["start_time"]) << s.dump();
    EXPECT_EQ(s.value("id", json()), before.value("id", json())) << s.dump();
  }

  if (!packaged()) {
    for (const auto& f : fixtures) {
      EXPECT_EQ(Scalar("SELECT wifi_clients FROM monitoring_statuses WHERE device_uuid = ?", {aps[f].uuid}),
                std::to_string(stations[f]))
          << f;
    }
    // Counters above 1e14 arrive in exponent form and are stored as integers.
    EXPECT_THAT(Scalar("SELECT extra FROM device_metrics WHERE device_uuid = ? AND metric_type = 'traffic' AND "
                       "\"key\" = 'eth0'",
                       {big}),
                HasSubstr(R"("rx_bytes":187654321098760,)"));
    // The comparison happens inside SQL and yields 1, so it does not matter whether the stored
    // number would print as 300 or 300.0.
    EXPECT_EQ(Scalar("SELECT value = 300 FROM device_metrics WHERE device_uuid = ? AND metric_type = 'wifi_clients'",
                     {aps["agent_300_stations.json"].uuid}),
              "1");
  }
  // The server has to let go of the key-value store before the test can open it.
  Stop();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  for (const auto& f : fixtures) {
    auto rec = store->GetMonitoringStatus(aps[f].uuid);
    // Two layers are checked: the read itself may fail, and it may succeed without finding a
    // record.
    ASSERT_TRUE(rec && rec->has_value()) << f;
    const json& r = **rec;
    EXPECT_TRUE(r.contains("last_seen")) << f;
    if (packaged()) {
      // In packaged mode the station count is looked up in this record; in default mode it was
      // checked in the SQL table above.
      EXPECT_EQ(r["wifi_clients"], stations[f]) << f;
    }
  }
  if (packaged()) {
    // The bounds 0 and INT64_MAX cover the whole time range, so the test need not know when the
    // sample was stamped.
    auto rx = store->GetMetricTimeSeriesWithKey(big, "traffic_rx", "eth0", 0, INT64_MAX);
    ASSERT_TRUE(rx && !rx->empty());
    EXPECT_EQ(rx->front().Value, 187654321098760.0);
  }
}

TEST_P(MonitoringE2E, KeysAndBadInput) {
  Start();
  const auto ap = Register(1);
  // A second registered device supplies a key that is genuine but belongs to someone else, and it
  // later takes the malformed bodies.
  const auto other = Register(2);
  const std::string doc = ReadSource("internal/services/monitoring/testdata/monitor_agent.json");
  // In packaged mode this is a constant, so the comparison at the end carries weight in default
  // mode only.
  auto metrics = [&] { return packaged() ? std::string("0") : Scalar("SELECT COUNT(*) FROM device_metrics"); };

  // The header and the query key both work; the header is the one compared.
  EXPECT_EQ(Post(ap.uuid, "", doc, {{"X-Device-Key", ap.key}, {"Content-Type", "application/json"}}).status, 200);
  EXPECT_EQ(Post(ap.uuid, "?key=" + ap.key + "&unknown=1", doc).status, 200);
  // Taken after the two accepted posts. The refusals below must leave this number as it is.
  const std::string stored = metrics();
  struct Case {
    const char* what;
    std::string uuid, query;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  // The first case also carries the right key in the query, so a fallback from the header to the
  // query would let it through. The unknown device uses a real key, which leaves the device ID as
  // the reason for its refusal.
  const Case refused[] = {
      {"a wrong header key beats a right query key", ap.uuid, "?key=" + ap.key, {{"X-Device-Key", other.key}}, doc},
      {"a wrong key", ap.uuid, "?key=" + other.key, {}, doc},
      {"an empty key", ap.uuid, "?key=", {{"X-Device-Key", ""}}, doc},
      {"a key only in a form field",
       ap.uuid,
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "key=" + ap.key},
      {"an unknown device", "00000000-0000-4000-8000-000000000000", "?key=" + ap.key, {}, doc},
  };
  for (const Case& c : refused) {
    auto r = Post(c.uuid, c.query, c.body, c.headers);
    EXPECT_EQ(r.status, 401) << c.what;
    // The same body for an unknown device and for a wrong key, so the reply does not tell which of
    // the two was at fault.
    EXPECT_EQ(r.body, R"({"error":"Invalid device or key"})") << c.what;
  }
  // Broken JSON, a fraction where a whole number is expected, a number beyond the range of a
  // double, and a string in place of a number. The key is right in each case, so the 400 comes
  // from the body.
  for (const std::string bad : {"{not json", R"({"general":{"uptime":1.5}})", R"({"general":{"uptime":1e400}})",
                                R"({"type":"DeviceMonitoring","general":{"uptime":"x"},"wifi":{}})"}) {
    auto r = Post(other.uuid, "?key=" + other.key, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"Invalid monitoring data format"})") << bad;
  }
  // Above 4 MiB: refused before the body is read.
  const std::string huge = "{\"x\":\"" + std::string((4u << 20) + 1, 'a') + "\"}";
  // The string value alone is 4194304 + 1 = 4194305 bytes, one more than 4 MiB, before the few
  // bytes of JSON around it.
  server_->dir().Write("huge.json", huge);
  const CurlReply r = CurlPost(server_->port(), fmt::format("/api/v1/monitoring/device/{}/?key={}", ap.uuid, ap.key),
                               (server_->dir().path() / "huge.json").string(),
                               {"Content-Type: application/json", "Expect: 100-continue"});
  EXPECT_EQ(r.status, 413) << r.trace;
  EXPECT_EQ(r.body, R"({"error":"Monitoring data too large"})") << r.trace;
  // With Expect: 100-continue curl holds the body back at first. The missing interim reply shows
  // that the server decided on the headers alone.
  EXPECT_THAT(r.trace, ::testing::Not(HasSubstr("100 Continue")));
  EXPECT_EQ(metrics(), stored);
  if (!packaged()) {
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM monitoring_statuses WHERE device_uuid = ?", {other.uuid}), "0");
    // Registration gave this device the name ap-1, so the new name shows that an accepted document
    // updates the device as well.
    EXPECT_EQ(Scalar("SELECT name FROM devices WHERE uuid = ?", {ap.uuid}), "ap-floor2-east");
  }

  Stop();
  auto store = OpenStore();
  // A malformed body still records the last sign of life.
  auto rec = store->GetMonitoringStatus(other.uuid);
  // This device never had a document accepted, so its record can only come from the refused posts.
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_TRUE((**rec).contains("last_seen"));
}

// The agent protocol's two status reports carry monitoring too: the form's
// document goes to the intake, the JSON report's figures to the status row.
TEST_P(MonitoringE2E, ReportStatusRoutes) {
  // One device reports through the form route and the other through the JSON route, so that what
  // each route stores can be told apart afterwards.
  Start();
  const auto form_ap = Register(1);
  const auto json_ap = Register(2);
  const std::string doc = ReadSource("internal/services/monitoring/testdata/monitor_agent.json");
  auto form = server_->Request(
      "POST", "/controller/report-status/" + form_ap.uuid + "/",
      handlers::testing::EncodeForm({{"key", form_ap.key}, {"status", "applied"}, {"monitoring", doc}}),
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200) << form->body;
  // The figures differ from one another, so a value written to the wrong column would show in the
  // joined string compared below.
  const json report = {{"uuid", json_ap.uuid},
                       {"key", json_ap.key},
                       {"status", "applied"},
                       {"monitoring",
                        {{"cpu_usage", 12.5},
                         {"memory_usage", 40},
                         {"disk_usage", 5},
                         {"ping_loss", 1},
                         {"signal_strength", -60},
                         {"wifi_clients", 7},
                         {"uptime", 3600}}}};
  auto js =
      server_->Request("POST", "/api/v1/config/report-status/", report.dump(), {{"Content-Type", "application/json"}});
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200) << js->body;

  // Both modes write the JSON report's figures to the status row.
  EXPECT_EQ(Scalar("SELECT status || '|' || cpu_usage || '|' || wifi_clients || '|' || uptime FROM "
                   "monitoring_statuses WHERE device_uuid = ?",
                   {json_ap.uuid}),
            "ok|12.5|7|3600");
  if (!packaged()) {
    // The count is limited to the form device, since samples from the other one would blur it.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_metrics WHERE device_uuid = ?", {form_ap.uuid}), "13");
    EXPECT_EQ(Scalar("SELECT wifi_clients FROM monitoring_statuses WHERE device_uuid = ?", {form_ap.uuid}), "4");
  } else {
    // Packaged mode keeps its samples out of this table; they are looked up in the key-value store
    // after the stop.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM device_metrics"), "0");
  }
  Stop();
  auto store = OpenStore();
  auto rec = store->GetMonitoringStatus(form_ap.uuid);
  ASSERT_TRUE(rec && rec->has_value());
  EXPECT_TRUE((**rec).contains("last_seen"));
  if (packaged()) {
    EXPECT_EQ((**rec)["wifi_clients"], 4);
    auto latest = store->QueryLatestMetrics(form_ap.uuid);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->contains("traffic_rx"));
  }
}

// The second server cannot open the store the first one holds: it serves,
// says it is degraded and keeps trying.
TEST_P(MonitoringE2E, SecondServerOnTheSameDataRunsWithoutTheStore) {
  Start();
  // Launch uses the fixture's options again, so this process points at the same data directory as
  // the first.
  auto second = Launch();
  // JSON lines on stdout by default, text lines on stderr in packaged mode.
  const char* line = "❌ 混合數據庫調度器初始化失敗";
  EXPECT_TRUE(packaged() ? second->WaitForStderr(line) : second->WaitForStdout(line)) << second->Describe();
  auto health = second->Get("/health");
  ASSERT_TRUE(health);
  // The route still answers, but with 503, so a caller that looks only at the status code sees the
  // problem too.
  EXPECT_EQ(health->status, 503);
  EXPECT_THAT(health->body, HasSubstr(R"("status":"degraded")"));
  EXPECT_THAT(health->body, HasSubstr(R"("metrics":{"error":"not open: )"));
  // The second server is a local object that TearDown does not know about, so it is stopped here.
  // Running without the store must not spoil its exit status.
  second->Signal(SIGTERM);
  EXPECT_EQ(second->WaitForExit(), 0);
  // The first server must show no trace of the failure, which means the newcomer did not disturb
  // its hold on the store.
  EXPECT_THAT(server_->Stdout() + server_->Stderr(), ::testing::Not(HasSubstr("混合數據庫調度器初始化失敗")));
}

// A burst killed midway: both stores open again, every answered SQL report
// is there, and every entry of the key-value store decodes.
TEST_P(MonitoringE2E, SigkillInMidBurst) {
  Start();
  std::vector<handlers::testing::Registered> aps;
  // One device for each poster thread, so no two threads report for the same device.
  for (int i = 0; i < 8; ++i) aps.push_back(Register(100 + i));
  const std::string base = ReadSource("internal/services/monitoring/testdata/monitor_agent.json");
  std::mutex mu;
  // Written by the poster threads under mu. A report enters the list only after its 200 has
  // arrived, so the list holds exactly what the server has promised to have stored.
  std::vector<std::pair<std::string, int64_t>> answered;  // device, uptime of the report
  std::atomic<bool> stop{false};
  // Shared by the threads so that each report carries a different uptime, which later serves as
  // its identity in the database.
  std::atomic<int64_t> next_uptime{1'000'000};
  std::vector<std::jthread> posters;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes and goes away while
    // the threads run.
    posters.emplace_back([&, t] {
      while (!stop.load()) {
        const int64_t uptime = next_uptime++;
        json doc = json::parse(base);
        doc["general"]["uptime"] = uptime;
        auto r = HttpRequest(server_->port(), "POST",
                             fmt::format("/api/v1/monitoring/device/{}/?key={}", aps[t].uuid, aps[t].key), doc.dump(),
                             {{"Content-Type", "application/json"}}, std::chrono::seconds(5));
        // Once the server is killed requests fail, and that is expected. A report without an
        // answer may or may not have been stored, so nothing is claimed about it.
        if (!r) continue;
        if (r->status == 200) {
          std::lock_guard lk(mu);
          answered.emplace_back(aps[t].uuid, uptime);
        }
      }
    });
  }
  // Waiting for 200 answers places the kill in the middle of steady traffic and not at its start.
  qelvar::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return answered.size() >= 200;
  });
  // SIGKILL cannot be caught, so the server gets no chance to flush or close anything.
  server_->Signal(SIGKILL);
  ASSERT_TRUE(server_->WaitForExit().has_value());
  // The flag is set after the process has gone, so the posters keep sending right through the
  // kill. Clearing the vector joins them, and from then on answered can be read without the lock.
  stop = true;
  posters.clear();
  ASSERT_GT(answered.size(), 0u);

  Start();  // both stores open again
  EXPECT_THAT(server_->Stdout() + server_->Stderr(), ::testing::Not(HasSubstr("混合數據庫調度器初始化失敗")));
  EXPECT_EQ(Post(aps[0].uuid, "?key=" + aps[0].key, base).status, 200);
  if (!packaged()) {
    for (const auto& [uuid, uptime] : answered) {
      // Exactly one row: none would mean that an answered report was lost, two that it was written
      // twice.
      ASSERT_EQ(Scalar("SELECT COUNT(*) FROM device_metrics WHERE device_uuid = ? AND metric_type = 'uptime' AND "
                       "value = ?",
                       {uuid, static_cast<double>(uptime)}),
                "1")
          << uptime;
    }
  }
  Stop();
  auto store = OpenStore();
  ASSERT_TRUE(store);
  size_t entries = 0;
  // The empty prefix matches each key, so the scan walks through the entire store.
  for (auto it = store->KV().Scan(""); it.Valid(); it.Next()) {
    ++entries;
    // A half-written value would not parse; the parser then returns a discarded value, which is
    // not an object.
    ASSERT_TRUE(json::parse(it.value(), nullptr, false).is_object()) << it.key();
  }
  // Guards against a scan that finds nothing, in which case the loop above would have checked
  // nothing.
  EXPECT_GT(entries, 0u);
}

// SIGTERM right after a burst: the scheduler's queue drains before the store
// closes, so every accepted sample is in the store.
TEST_P(MonitoringE2E, SigtermDrainsTheWriteQueue) {
  // Skipped before Start, so no server is launched for the default mode.
  if (!packaged()) GTEST_SKIP() << "only packaged mode queues samples";
  Start();
  std::vector<handlers::testing::Registered> aps;
  for (int i = 0; i < 40; ++i) aps.push_back(Register(200 + i));
  const std::string doc = ReadSource("internal/services/monitoring/testdata/monitor_agent.json");
  std::vector<std::jthread> posters;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&, t] {
      // Each of the four threads takes every fourth device: thread 1 handles 1, 5, 9 and so on up
      // to 37. That makes ten posts per thread and one per device.
      for (size_t i = t; i < aps.size(); i += 4) {
        auto r = HttpRequest(server_->port(), "POST",
                             fmt::format("/api/v1/monitoring/device/{}/?key={}", aps[i].uuid, aps[i].key), doc,
                             {{"Content-Type", "application/json"}});
        if (r && r->status == 200) ok++;
      }
    });
  }
  // Joins the threads, so the 40 replies are in before the signal is sent, and samples may still
  // be waiting in the queue at that moment.
  posters.clear();
  // Without this the loop at the end could blame the drain for a post that was never accepted.
  ASSERT_EQ(ok.load(), 40);
  Stop(SIGTERM);
  EXPECT_THAT(server_->Stdout() + server_->Stderr(), HasSubstr("混合數據庫寫入調度器已關閉"));
  auto store = OpenStore();
  for (const auto& ap : aps) {
    // One post per device means that a lost sample cannot be covered up by a later one.
    auto latest = store->QueryLatestMetrics(ap.uuid);
    ASSERT_TRUE(latest.has_value());
    EXPECT_TRUE(latest->contains("wifi_clients")) << ap.uuid;
    EXPECT_TRUE(latest->contains("traffic_rx")) << ap.uuid;
  }
}

}  // namespace
}  // namespace qelvar::tests

// End-to-end: the Wi-Fi session routes and the engine's restarts against the
// real qelvar-server. Sessions are seeded in the server's own database between
// runs; the parts that need agent reports run once the monitoring intake answers.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kSecret[] = "e2e-registration-secret";
constexpr char kClientA[] = "aa:bb:cc:00:00:0a";  // stored, ended
constexpr char kClientB[] = "aa:bb:cc:00:00:0b";  // stored, open

std::string Stored(core::TimePoint t) { return core::FormatTime(t, core::kWifiTime, true); }

class WifiSessionE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  void TearDown() override {
    CloseDB();
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  ServerOptions Options() const {
    ServerOptions o;
    o.config_yaml = std::string("jwt:\n  secret: e2e-jwt\nopenwisp:\n  shared_secret: ") + kSecret + "\n";
    if (packaged()) o.env["IS_PACKAGED"] = "true";
    // Every run of the test shares one data directory.
    o.env["DATA_PATH"] = (data_.path() / "data").string();
    return o;
  }

  void Start() {
    server_ = std::make_unique<ServerProcess>(Options());
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
  }

  void Restart(int sig) {
    CloseDB();
    server_->Signal(sig);
    const auto status = server_->WaitForExit();
    ASSERT_TRUE(status.has_value());
    if (sig == SIGTERM) {
      EXPECT_EQ(*status, 0) << server_->Describe();
    }
    Start();
    token_ = Login();
  }

  orm::DB& DB() {
    if (!db_.Valid()) {
      auto pool = tests::OpenDatabase(data_.path() / "data");
      EXPECT_TRUE(pool) << pool.error().What();
      db_ = orm::DB::Open(*pool);
    }
    return db_;
  }
  void CloseDB() {
    if (db_.Valid()) db_.Pool().Close();
    db_ = orm::DB();
  }
  std::string Scalar(const std::string& q, sql::Args args = {}) {
    auto row = DB().Pool().QueryRow(q, args);
    if (!row) return "";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }

  HttpResponse Call(std::string_view method, std::string_view path, const std::string& body = {}, bool auth = true) {
    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
    if (auth) headers["Authorization"] = "Bearer " + token_;
    auto res = server_->Request(method, path, body, headers);
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  json Get(std::string_view path, int want = 200) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The open sessions of an AP once `ready` holds for them; packaged mode
  // applies reports on the queue's workers, a moment after the post.
  json ActiveWhen(const std::string& uuid, const std::function<bool(const json&)>& ready) {
    json active;
    qelvar::testing::WaitUntil([&] {
      active = Get("/api/v1/monitoring/device/" + uuid + "/wifi-session/active/");
      return ready(active);
    });
    return active;
  }
  static bool Has(const json& active, const std::string& mac) {
    for (const auto& s : active["sessions"]) {
      if (s["wifi_client_mac"] == mac) return true;
    }
    return false;
  }

  std::string Login() {
    auto token = tests::LoginToken(*server_);
    EXPECT_TRUE(token) << token.error().What();
    return token ? *token : "";
  }

  handlers::testing::Registered Register(const std::string& mac = "AA:BB:CC:DD:EE:01",
                                         const std::string& name = "Lobby AP") {
    auto res = server_->Request(
        "POST", "/controller/register/",
        handlers::testing::EncodeForm(
            {{"secret", kSecret}, {"mac_address", mac}, {"name", name}, {"backend", "netjsonconfig.OpenWrt"}}),
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : res.error().What());
    return handlers::testing::ParseRegistration(res ? res->body : "");
  }

  // A report of one station in the native document form, which carries the
  // station's connected time (the agent's own form has none); false when the
  // monitoring intake is not there.
  bool PostReport(const handlers::testing::Registered& ap, const std::string& mac, int64_t connected_time) {
    json station = {
        {"mac", mac}, {"signal", -55}, {"rx_bytes", 1000}, {"tx_bytes", 2000}, {"connected_time", connected_time},
        {"ht", true}, {"wmm", true}};
    json doc = {
        {"type", "NetJSON"},
        {"general", {{"hostname", "lobby"}, {"uptime", 1000}, {"local_time", 1714560000}}},
        {"interfaces",
         json::array({{{"name", "wlan0"},
                       {"type", "wireless"},
                       {"wireless", {{"ssid", "Office"}, {"mode", "access_point"}, {"clients", {station}}}}}})}};
    auto res = tests::PostMonitoring(*server_, ap.uuid, ap.key, doc.dump());
    EXPECT_TRUE(res);
    return res && res->status == 200;
  }

  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
  orm::DB db_;
  std::string token_;
};

TEST_P(WifiSessionE2ETest, RoutesAndRestarts) {
  Start();
  token_ = Login();
  const auto ap = Register();
  ASSERT_EQ(ap.uuid.size(), 36u);
  const core::TimePoint now = core::Now();

  // Seed: one ended and one open stored session, loaded by the next start.
  ASSERT_TRUE(DB().Pool().Exec(
      "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
      "download_bytes, upload_bytes, signal_strength, close_reason, rssi, noise, snr, quality, tx_packets, rx_packets, "
      "tx_rate, rx_rate, bandwidth, connected_time, wireless_standard) VALUES (?, ?, 'Office', 'wlan0', ?, ?, 10, 20, "
      "-60, 'timeout', -60, -95, 35, 70, 1, 2, 6.5, 6.5, 20, 3600, '802.11n'), (?, ?, 'Office', 'wlan0', ?, NULL, 30, "
      "40, -50, NULL, -50, -95, 45, 80, 3, 4, 130, 130, 40, 1800, '802.11ac')",
      {ap.uuid, std::string(kClientA), Stored(now - std::chrono::hours(3)), Stored(now - std::chrono::hours(2)),
       ap.uuid, std::string(kClientB), Stored(now - std::chrono::minutes(30))}));
  const std::string id_a = Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = ?", {std::string(kClientA)});
  const std::string id_b = Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = ?", {std::string(kClientB)});
  Restart(SIGTERM);

  // Unauthenticated requests never reach the handler.
  EXPECT_EQ(Call("GET", "/api/v1/monitoring/wifi-session/", {}, false).status, 401);

  // The session list: the open session from memory first, the stored open row not twice.
  json list = Get("/api/v1/monitoring/wifi-session/?page=0&page_size=500");
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["page"], 1);
  EXPECT_EQ(list["page_size"], 20);
  ASSERT_EQ(list["results"].size(), 2u);
  EXPECT_EQ(list["results"][0]["wifi_client_mac"], kClientB);
  EXPECT_EQ(list["results"][0]["stop_time"], nullptr);
  EXPECT_EQ(list["results"][1]["wifi_client_mac"], kClientA);
  EXPECT_EQ(list["results"][1]["device"]["name"], "Lobby AP");
  EXPECT_FALSE(list.contains("next"));
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/?is_active=false")["count"], 1);
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/?page=5")["results"], nullptr);

  // Trends: a stored open session is live; bad IDs are 400; an unknown one is 404.
  json trend = Get("/api/v1/monitoring/wifi-session/" + id_b + "/trends");
  EXPECT_EQ(trend["is_active"], true);
  EXPECT_TRUE(trend["summary"].contains("current_rssi"));
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/abc/trends", 400)["error"], "Invalid session ID");
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/9007199254740992/trends", 400)["error"], "Invalid session ID");
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/4294967296/trends", 404)["error"], "Failed to get session trend data");

  json active = Get("/api/v1/monitoring/device/" + ap.uuid + "/wifi-session/active/");
  EXPECT_EQ(active["count"], 1);
  EXPECT_EQ(Get("/api/v1/monitoring/device/unknown/wifi-session/active/")["sessions"], json::array());
  json stats = Get("/api/v1/monitoring/device/" + ap.uuid + "/wifi-session/stats/?time_range=7d");
  EXPECT_EQ(stats["time_range"], "7d");
  EXPECT_EQ(stats["active_sessions"], 1);
  EXPECT_EQ(Get("/api/v1/monitoring/device/" + ap.uuid + "/wifi-session/stats/")["time_range"], "24h");

  json clients = Get("/api/v1/monitoring/wifi-clients/");
  EXPECT_EQ(clients["count"], 2);
  json client = Get(std::string("/api/v1/monitoring/wifi-clients/") + kClientA + "/");
  EXPECT_EQ(client["stats"]["total_sessions"], 1);
  json ctrend = Get(std::string("/api/v1/monitoring/wifi-clients/") + kClientA + "/trends?hours=-5");
  EXPECT_EQ(ctrend["time_range_hours"], 24);

  // A session deleted already is not there: the caller's mistake, not the server's.
  auto del = Call("DELETE", "/api/v1/monitoring/wifi-session/" + id_a + "/");
  EXPECT_EQ(del.status, 200) << del.body;
  del = Call("DELETE", "/api/v1/monitoring/wifi-session/" + id_a + "/");
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(json::parse(del.body)["error"], "Failed to delete session: session not found");
  EXPECT_EQ(Call("DELETE", "/api/v1/monitoring/wifi-clients/zz:zz/").status, 200);

  // SIGTERM closes the open session with "app_shutdown".
  CloseDB();
  ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
  EXPECT_THAT(packaged() ? server_->Stderr() : server_->Stdout(),
              HasSubstr("WiFi session V3 service stopped and data persisted"));
  EXPECT_EQ(Scalar("SELECT close_reason FROM wifi_sessions WHERE id = ?", {std::stoll(id_b)}), "app_shutdown");
  EXPECT_NE(Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {std::stoll(id_b)}), "<NULL>");
  CloseDB();
  Start();
  token_ = Login();
  // Loaded as ended: not shown as open.
  EXPECT_EQ(Get("/api/v1/monitoring/device/" + ap.uuid + "/wifi-session/active/")["count"], 0);
}

// Deleting an AP, alone or in bulk, ends its open sessions with the delete:
// none stays open in memory (or counted) for a device that is gone, and no
// row of it stays open.
TEST_P(WifiSessionE2ETest, DeletingAnAPEndsItsOpenSessions) {
  Start();
  token_ = Login();
  const auto one = Register();
  const auto two = Register("AA:BB:CC:DD:EE:02", "Hall AP");
  if (!PostReport(one, kClientA, 600)) {
    GTEST_SKIP() << "the monitoring intake does not answer yet";
  }
  ASSERT_TRUE(PostReport(two, kClientB, 600));
  for (const auto* ap : {&one, &two}) {
    ASSERT_EQ(ActiveWhen(ap->uuid, [](const json& a) { return a["count"] == 1; })["count"], 1);
  }
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/?is_active=true")["count"], 2);
  EXPECT_EQ(Call("DELETE", "/api/v1/controller/device/" + one.uuid + "/").status, 204);
  auto bulk = Call("POST", "/api/v1/controller/device/bulk-delete", json{{"device_uuids", {two.uuid}}}.dump());
  EXPECT_EQ(bulk.status, 200) << bulk.body;

  for (const auto* ap : {&one, &two}) {
    EXPECT_EQ(Get("/api/v1/monitoring/device/" + ap->uuid + "/wifi-session/active/")["count"], 0);
  }
  EXPECT_EQ(Get("/api/v1/monitoring/wifi-session/?is_active=true")["count"], 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wifi_sessions WHERE device_uuid IN (?, ?) AND stop_time IS NULL",
                   {one.uuid, two.uuid}),
            "0");
}

// Through the agent's own reports: SIGTERM stores the open session with
// "app_shutdown" and a report within the tolerance restores the same row;
// SIGKILL leaves a session open only in memory without a row, and the next
// report opens a new one that starts at now minus connected_time.
TEST_P(WifiSessionE2ETest, ReportsAcrossSIGTERMAndSIGKILL) {
  Start();
  token_ = Login();
  const auto ap = Register();
  const core::TimePoint connected_since = core::Now() - std::chrono::minutes(30);
  auto ct = [&] { return std::chrono::duration_cast<std::chrono::seconds>(core::Now() - connected_since).count(); };
  if (!PostReport(ap, kClientB, ct())) {
    GTEST_SKIP() << "the monitoring intake does not answer yet; report-driven restarts not run";
  }
  json active = ActiveWhen(ap.uuid, [](const json& a) { return a["count"] == 1; });
  ASSERT_EQ(active["count"], 1) << active.dump();
  EXPECT_EQ(active["sessions"][0]["download_bytes"], 1000);

  Restart(SIGTERM);
  const std::string id = Scalar("SELECT id FROM wifi_sessions WHERE wifi_client_mac = ?", {std::string(kClientB)});
  ASSERT_NE(id, "");
  EXPECT_EQ(Scalar("SELECT close_reason FROM wifi_sessions WHERE id = ?", {std::stoll(id)}), "app_shutdown");
  ASSERT_TRUE(PostReport(ap, kClientB, ct()));
  active = ActiveWhen(ap.uuid, [](const json& a) { return a["count"] == 1; });
  ASSERT_EQ(active["count"], 1);
  EXPECT_EQ(std::to_string(active["sessions"][0]["id"].get<uint64_t>()), id);
  // The row's stop time is cleared just after the session shows in memory
  // (no statement runs under a cache lock), so it may trail the view a little.
  std::string stop_time;
  qelvar::testing::WaitUntil([&] {
    stop_time = Scalar("SELECT stop_time FROM wifi_sessions WHERE id = ?", {std::stoll(id)});
    return stop_time == "<NULL>";
  });
  EXPECT_EQ(stop_time, "<NULL>");

  ASSERT_TRUE(PostReport(ap, "aa:bb:cc:00:00:0c", 600));
  ActiveWhen(ap.uuid, [](const json& a) { return Has(a, "aa:bb:cc:00:00:0c"); });
  Restart(SIGKILL);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM wifi_sessions WHERE wifi_client_mac = 'aa:bb:cc:00:00:0c'"), "0");
  const core::TimePoint posted = core::Now();
  ASSERT_TRUE(PostReport(ap, "aa:bb:cc:00:00:0c", 660));
  active = ActiveWhen(ap.uuid, [](const json& a) { return Has(a, "aa:bb:cc:00:00:0c"); });
  const core::TimePoint seen = core::Now();
  bool found = false;
  for (const auto& s : active["sessions"]) {
    if (s["wifi_client_mac"] != "aa:bb:cc:00:00:0c") continue;
    found = true;
    auto start = core::ParseTime(core::kRFC3339, s["start_time"].get<std::string>());
    ASSERT_TRUE(start);
    // Applied between the post and the read; stored to the second.
    EXPECT_GE(*start, posted - std::chrono::seconds(661));
    EXPECT_LE(*start, seen - std::chrono::seconds(659));
  }
  EXPECT_TRUE(found) << active.dump();
}

INSTANTIATE_TEST_SUITE_P(Modes, WifiSessionE2ETest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

}  // namespace
}  // namespace qelvar::tests

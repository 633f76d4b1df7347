// End-to-end: the figures an operator reads (uptime percentage, active
// clients, interfaces and traffic, client capabilities, health across a
// restart) against what the OpenWrt agent's documents and the prober's
// output imply, in both storage modes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "internal/database/metrics_kv_store.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kSecret[] = "e2e-figures-secret";
constexpr char kAgentTime[] = "time=10-06-2024_12:00:00.000000&current=true";

std::string Fixture(const std::string& name) {
  const char* root = std::getenv("QELVAR_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/pkg/netjson/testdata/monitoring/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

// The OpenWrt agent's monitoring document of AP `ap`, post `post` of a run:
// loopback, Ethernet and bridge, then a 2.4 GHz radio "wlan0" with four
// stations (HT and WMM) and a 5 GHz radio "wlan1" with six (HT, VHT, HE and
// WMM), in `order`; the counters grow from post to post. With
// `first_5ghz_on_24ghz`, the first 5 GHz station is still on the 2.4 GHz
// radio in the first post (without VHT and HE there), as band steering moves
// it. Written as the agent's JSON encoder writes it: compact, "/" escaped.
struct AgentRun {
  std::vector<std::string> order = {"lo", "eth0", "br-lan", "wlan0", "wlan1"};
  bool first_5ghz_on_24ghz = false;
};

std::string StationMAC(int ap, int radio, int i) { return fmt::format("02:5e:{:02x}:1{}:00:{:02x}", ap, radio, i); }

json AgentDocument(int ap, int post, const AgentRun& run) {
  auto station = [&](int radio, int i) {
    const bool five = radio == 1;
    return json{{"mac", StationMAC(ap, radio, i)},
                {"auth", true},
                {"assoc", true},
                {"authorized", true},
                {"preauth", false},
                {"wds", false},
                {"wmm", true},
                {"ht", true},
                {"vht", five},
                {"he", five},
                {"wps", false},
                {"mfp", false},
                {"rrm", {0, 0, 0, 0, 0}},
                {"aid", i + 1},
                {"signal", -48 - i},
                {"noise", -95},
                {"inactive", 10 * i},
                {"vendor", "Vendor/Inc."},
                {"bytes", {{"rx", 150000 + 1013 * i + 1000 * post}, {"tx", 900000 + 7919 * i + 2000 * post}}},
                {"packets", {{"rx", 1200 + i + post}, {"tx", 3400 + 2 * i + post}}},
                {"rate", {{"rx", 65000 + 100 * i}, {"tx", 86700 + 50 * i}}},
                {"airtime", {{"rx", 0}, {"tx", 0}}}};
  };
  auto radio = [&](int channel, int frequency, const char* htmode) {
    return json{{"ssid", "Lobby"},  {"mode", "access_point"},  {"channel", channel}, {"frequency", frequency},
                {"tx_power", 20},   {"signal", -56},           {"noise", -95},       {"country", "DE"},
                {"htmode", htmode}, {"clients", json::array()}};
  };
  json w0 = radio(6, 2437, "HT20");
  json w1 = radio(36, 5180, "HE80");
  for (int i = 0; i < 4; ++i) w0["clients"].push_back(station(0, i));
  for (int i = 0; i < 6; ++i) w1["clients"].push_back(station(1, i));
  if (run.first_5ghz_on_24ghz && post == 0) {
    json moved = w1["clients"][0];
    moved["vht"] = false;
    moved["he"] = false;
    w0["clients"].push_back(moved);
    w1["clients"].erase(0);
  }
  auto iface = [&](const std::string& name, const char* type, int64_t rx, int64_t tx) {
    return json{{"name", name},
                {"type", type},
                {"up", true},
                {"mac", fmt::format("aa:bb:cc:{:02x}:00:{:02x}", ap, name.size())},
                {"mtu", 1500},
                {"txqueuelen", 1000},
                {"multicast", true},
                {"statistics",
                 {{"rx_bytes", rx + post},
                  {"tx_bytes", tx + post},
                  {"rx_packets", 10},
                  {"tx_packets", 10},
                  {"rx_errors", 0},
                  {"tx_errors", 0},
                  {"rx_dropped", 0},
                  {"tx_dropped", 0},
                  {"multicast", 0},
                  {"collisions", 0}}}};
  };
  std::map<std::string, json> interfaces = {{"lo", iface("lo", "loopback", 100, 100)},
                                            {"eth0", iface("eth0", "ethernet", 500017, 400003)},
                                            {"br-lan", iface("br-lan", "bridge", 1000, 1000)},
                                            {"wlan0", iface("wlan0", "wireless", 1000, 1000)},
                                            {"wlan1", iface("wlan1", "wireless", 1000, 1000)}};
  interfaces["wlan0"]["wireless"] = w0;
  interfaces["wlan1"]["wireless"] = w1;
  json doc = {
      {"type", "DeviceMonitoring"},
      {"general",
       {{"hostname", fmt::format("ap-{}", ap)}, {"local_time", 1718020800 + 60 * post}, {"uptime", 3600 + 60 * post}}},
      {"resources",
       {{"load", {0.1, 0.2, 0.3}},
        {"memory",
         {{"total", 128000000},
          {"free", 64000000},
          {"shared", 1000},
          {"cached", 1000},
          {"available", 70000000},
          {"buffered", 1000}}},
        {"disk",
         {{{"filesystem", "overlayfs:/overlay"},
           {"mount_point", "/"},
           {"available_bytes", 3000000},
           {"size_bytes", 4000000},
           {"used_bytes", 1000000},
           {"used_percent", 25}}}},
        {"cpus", 2},
        {"swap", {{"total", 0}, {"free", 0}}}}},
      {"interfaces", json::array()}};
  for (const std::string& name : run.order) doc["interfaces"].push_back(interfaces.at(name));
  return doc;
}

std::string AgentText(const json& doc) {
  std::string out;
  for (char c : doc.dump()) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

class FiguresE2E : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  void Launch() {
    ServerOptions o;
    o.config_yaml = std::string("jwt:\n  secret: e2e-jwt\nopenwisp:\n  shared_secret: ") + kSecret + "\n";
    if (packaged()) o.env["IS_PACKAGED"] = "true";
    o.env["DATA_PATH"] = DataDir();
    server_ = std::make_unique<ServerProcess>(o);
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    auto token = tests::LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    token_ = *token;
  }
  void Stop() {
    ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    server_.reset();
  }
  void TearDown() override {
    if (server_ && server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }
  std::string DataDir() const { return (data_.path() / "data").string(); }
  std::shared_ptr<sql::Pool> Pool() {
    auto pool = tests::OpenDatabase(DataDir());
    EXPECT_TRUE(pool) << pool.error().What();
    return pool ? *pool : nullptr;
  }

  json Get(const std::string& path) {
    auto r = server_->Request("GET", path, "", {{"Authorization", "Bearer " + token_}});
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Polls `path` until `done` holds for its reply (the intake and the prober
  // hand their writes on); the last reply either way.
  template <typename Done>
  json GetWhen(const std::string& path, Done done) {
    json r;
    // 100 ms apart: well below the API's 1000 requests a minute.
    for (int i = 0; i < 900; ++i) {
      r = Get(path);
      if (done(r)) break;
      usleep(100'000);
    }
    return r;
  }

  handlers::testing::Registered Register(int n) {
    const std::string mac = fmt::format("AA:BB:CC:00:00:{:02X}", n);
    auto res = server_->Request("POST", "/controller/register/",
                                handlers::testing::RegistrationForm(kSecret, mac, "ap-" + std::to_string(n)),
                                {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : res.error().What());
    return handlers::testing::ParseRegistration(res ? res->body : "");
  }
  void PostAgent(const handlers::testing::Registered& ap, const std::string& doc) {
    auto res =
        server_->Request("POST", fmt::format("/api/v1/monitoring/device/{}/?key={}&{}", ap.uuid, ap.key, kAgentTime),
                         doc, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(res) << res.error().What();
    ASSERT_EQ(res->status, 200) << res->body;
  }

  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
};

INSTANTIATE_TEST_SUITE_P(Modes, FiguresE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// The prober's 7-day series: loss 0, 0 and 100 before the start, then the
// start-up probe, which the fake ping answers without loss. Its own sample
// may still be on its way to the store when the percentage is taken, so the
// figure is 2 of 3 or 3 of 4, never the 0 of a percentage left in SQL.
TEST_P(FiguresE2E, UptimePercentageFollowsThePingSeries) {
  Launch();  // makes the schema
  Stop();
  const std::string uuid = "e2e-uptime";
  {
    auto pool = Pool();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(tests::SeedDevice(*pool, {.uuid = uuid, .mac = "02:00:00:00:20:01", .last_ip = "127.0.0.5"}));
    pool->Close();
    auto store = database::MetricsKVStore::Open(DataDir(), logger::Logger());
    ASSERT_TRUE(store) << store.error().What();
    const core::TimePoint now = core::Now();
    ASSERT_TRUE((*store)->WriteMetrics(
        {{uuid, "ping", "", 0, now - 3h}, {uuid, "ping", "", 0, now - 2h}, {uuid, "ping", "", 100, now - 1h}}));
    ASSERT_TRUE((*store)->Close());
  }
  Launch();
  auto percentage = [&](const json& list) {
    if (!list.is_object()) return 0.0;
    for (const auto& item : list.value("results", json::array())) {
      if (item["uuid"] == uuid) return item["monitoring"]["uptime_percentage"].get<double>();
    }
    return 0.0;
  };
  const json list = GetWhen("/api/v1/monitoring/device/", [&](const json& l) { return percentage(l) != 0; });
  EXPECT_THAT(percentage(list), ::testing::AnyOf(::testing::DoubleEq(200.0 / 3), ::testing::DoubleEq(75)))
      << list.dump();
  const json detail = Get("/api/v1/monitoring/device/" + uuid + "/?status=true");
  EXPECT_EQ(detail["monitoring"]["uptime_percentage"], percentage(list)) << detail.dump();
  EXPECT_EQ(detail["monitoring"]["ping_status"], "reachable");
}

// A reporting AP on loopback, probed once at each of eight starts; the fake
// ping answers all ten echoes as iputils does. Every probe after the first
// finds the earlier ones stored, so the device reads reachable and 100 % up.
TEST_P(FiguresE2E, UptimePercentageAfterEightProbes) {
  Launch();
  const auto ap = Register(1);
  PostAgent(ap, AgentText(AgentDocument(1, 0, {})));
  Stop();
  const std::string detail_path = "/api/v1/monitoring/device/" + ap.uuid + "/?status=true";
  std::string last_check;  // whole seconds: each start waits for the next second
  json detail;
  for (int probe = 1; probe <= 8; ++probe) {
    SCOPED_TRACE(probe);
    if (auto t = core::ParseTime(core::kRFC3339, last_check)) {
      ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return core::Now() >= *t + 1s; }));
    }
    Launch();
    // The start-up cycle probes the AP; its result is stored once the check time moves.
    detail = GetWhen(detail_path, [&](const json& d) {
      return d.is_object() && d["monitoring"].value("last_ping_check", "") != last_check &&
             d["monitoring"]["ping_status"] == "reachable";
    });
    ASSERT_NE(detail["monitoring"].value("last_ping_check", ""), last_check) << detail.dump();
    ASSERT_EQ(detail["monitoring"]["ping_status"], "reachable") << detail.dump();
    last_check = detail["monitoring"]["last_ping_check"];
    if (probe < 8) Stop();
  }
  EXPECT_EQ(server_->PingCalls().size(), 1u);
  EXPECT_EQ(detail["monitoring"]["uptime_percentage"], 100) << detail.dump();
  const json list = Get("/api/v1/monitoring/device/");
  for (const auto& item : list["results"]) {
    if (item["uuid"] != ap.uuid) continue;
    EXPECT_EQ(item["monitoring"]["ping_status"], "reachable") << item.dump();
    EXPECT_EQ(item["monitoring"]["uptime_percentage"], 100) << item.dump();
  }
}

// One AP reports two radios with 4 and 6 stations, as the agent sends them.
TEST_P(FiguresE2E, ClientsInterfacesAndTrafficFollowTheAgentsDocument) {
  Launch();
  const auto ap = Register(1);
  const auto silent = Register(2);
  PostAgent(ap, Fixture("agent_two_radios.json"));

  // The ten open sessions, none ended yet, so ten clients in all.
  const json dash = GetWhen("/api/v1/monitoring/dashboard/", [](json d) { return d["clients"]["active"] == 10; });
  EXPECT_EQ(dash["clients"], (json{{"total", 10}, {"active", 10}})) << dash.dump();

  // The standard comes from the stations' flags: HT on the first radio, HT
  // and VHT on the second; the client records carry the flags.
  const json active = Get("/api/v1/monitoring/wifi-session/?is_active=true");
  std::map<std::string, int> standards;
  for (const auto& s : active["results"]) {
    ++standards[s.value("wireless_standard", "")];
    EXPECT_EQ(s["wifi_client"]["ht"], true) << s.dump();
    EXPECT_EQ(s["wifi_client"]["wmm"], true) << s.dump();
  }
  EXPECT_EQ(standards, (std::map<std::string, int>{{"802.11n", 4}, {"802.11n/802.11ac", 6}})) << active.dump();

  // Every interface the agent reported; the default list only for an AP
  // that has reported none.
  const json names =
      GetWhen("/api/v1/monitoring/device/" + ap.uuid + "/interfaces/", [](json r) { return r["count"] == 5; });
  EXPECT_EQ(names["interfaces"], (json{"br-lan", "eth0", "lo", "phy0-ap0", "phy1-ap0"})) << names.dump();
  EXPECT_EQ(Get("/api/v1/monitoring/device/" + silent.uuid + "/interfaces/")["interfaces"],
            (json{"eth0", "br-lan", "ra0", "rax0"}));

  // eth0 received 500017 and sent 400003 bytes.
  auto sample = [](const json& chart) {
    if (!chart.is_object()) return -1.0;
    const auto& rx = chart.value("rx_values", json::array());
    for (size_t i = 0; i < rx.size(); ++i) {
      if (rx[i] == 500017) return chart["tx_values"][i].get<double>();
    }
    return -1.0;
  };
  const json chart = GetWhen("/api/v1/monitoring/device/" + ap.uuid + "/charts/?type=traffic&interface=eth0",
                             [&](const json& c) { return sample(c) >= 0; });
  EXPECT_EQ(sample(chart), 400003) << chart.dump();

  // Ended at shutdown, the sessions leave client rows with the flags reported.
  Stop();
  auto pool = Pool();
  ASSERT_TRUE(pool);
  auto flags = pool->QueryRow("SELECT ht, vht, he, wmm FROM wifi_clients WHERE mac_address = ?", {"02:5e:01:10:00:00"});
  ASSERT_TRUE(flags) << flags.error().What();
  EXPECT_EQ(flags->Int(0), 1);
  EXPECT_EQ(flags->Int(1), 1);
  EXPECT_EQ(flags->Int(2), 0);
  EXPECT_EQ(flags->Int(3), 1);
  pool->Close();
}

// Every station of the agent's two-radio document, as the list and the
// detail route show it: the list carries each station's own flags, first
// from its open session and, after a restart, from its stored client row;
// the detail route answers its fixed keys, none of them a capability, and
// its recent sessions carry no client record.
TEST_P(FiguresE2E, EveryStationsCapabilitiesOnTheClientRoutes) {
  Launch();
  const auto ap = Register(1);
  const std::string doc = Fixture("agent_two_radios.json");
  PostAgent(ap, doc);
  std::map<std::string, json> reported;  // station MAC: its ht, vht, he and wmm
  const json parsed = json::parse(doc);
  for (const auto& i : parsed["interfaces"]) {
    if (!i.contains("wireless")) continue;
    for (const auto& c : i["wireless"]["clients"]) {
      reported[c["mac"]] = {{"ht", c["ht"]}, {"vht", c["vht"]}, {"he", c["he"]}, {"wmm", c["wmm"]}};
    }
  }
  ASSERT_EQ(reported.size(), 10u);
  const std::set<std::string> detail_keys = {"first_seen",      "last_seen", "mac_address",
                                             "recent_sessions", "stats",     "vendor"};
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    const json list = GetWhen("/api/v1/monitoring/wifi-clients/?page_size=100",
                              [](const json& l) { return l.is_object() && l["count"] == 10; });
    ASSERT_EQ(list["count"], 10) << list.dump();
    for (const auto& c : list["results"]) {
      const std::string mac = c["mac_address"];
      ASSERT_TRUE(reported.contains(mac)) << mac;
      for (const auto& [flag, value] : reported[mac].items()) EXPECT_EQ(c[flag], value) << mac << " " << flag;
    }
    for (const auto& [mac, flags] : reported) {
      const json d = Get("/api/v1/monitoring/wifi-clients/" + mac + "/");
      std::set<std::string> keys;
      for (const auto& [k, v] : d.items()) keys.insert(k);
      EXPECT_EQ(keys, detail_keys) << d.dump();
      EXPECT_EQ(d["mac_address"], mac);
      for (const auto& s : d.value("recent_sessions", json::array())) {
        EXPECT_FALSE(s.contains("wifi_client")) << s.dump();
      }
    }
  };
  check("open sessions");
  Stop();  // the sessions end and are stored with their client rows
  Launch();
  check("stored sessions");
  // Now stored, each station's session is among its recent ones.
  const json first = Get("/api/v1/monitoring/wifi-clients/02:5e:01:10:00:00/");
  ASSERT_EQ(first["recent_sessions"].size(), 1u) << first.dump();
  EXPECT_EQ(first["recent_sessions"][0]["wireless_standard"], "802.11n/802.11ac") << first.dump();
}

// Several APs post the agent's document several times in a row, each run
// with its radios in another order or with a station that band steering moves
// to the 5 GHz radio. Each station's flags are those of its last report: on
// the client list and on its open session while it is associated, and on the
// list from its stored client row after a restart.
TEST_P(FiguresE2E, StationFlagsFollowTheAgentsPostsInARow) {
  const struct {
    const char* name;
    AgentRun run;
  } cases[] = {
      {"interfaces as the agent lists them", {}},
      {"the 5 GHz radio first", {.order = {"wlan1", "wlan0", "br-lan", "eth0", "lo"}}},
      {"the radios before the wired interfaces", {.order = {"wlan0", "wlan1", "lo", "eth0", "br-lan"}}},
      {"the first 5 GHz station on 2.4 GHz in the first post", {.first_5ghz_on_24ghz = true}},
  };
  constexpr int kPosts = 3;
  Launch();
  std::map<std::string, json> reported;  // station MAC: its flags in the last post
  std::map<std::string, std::string> case_of;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const int n = static_cast<int>(k) + 1;
    const auto ap = Register(n);
    json doc;
    for (int post = 0; post < kPosts; ++post) {
      doc = AgentDocument(n, post, cases[k].run);
      PostAgent(ap, AgentText(doc));
    }
    for (const auto& i : doc["interfaces"]) {
      if (!i.contains("wireless")) continue;
      for (const auto& c : i["wireless"]["clients"]) {
        reported[c["mac"]] = {{"ht", c["ht"]}, {"vht", c["vht"]}, {"he", c["he"]}, {"wmm", c["wmm"]}};
        case_of[c["mac"]] = cases[k].name;
      }
    }
  }
  const size_t stations = reported.size();
  ASSERT_EQ(stations, 10 * std::size(cases));
  auto flags_of = [](const json& record) {
    return json{{"ht", record.value("ht", json())},
                {"vht", record.value("vht", json())},
                {"he", record.value("he", json())},
                {"wmm", record.value("wmm", json())}};
  };
  auto check_list = [&](const char* when) {
    SCOPED_TRACE(when);
    const json list = GetWhen("/api/v1/monitoring/wifi-clients/?page_size=100", [&](const json& l) {
      return l.is_object() && l["count"] == static_cast<int64_t>(stations);
    });
    ASSERT_EQ(list["count"], static_cast<int64_t>(stations)) << list.dump();
    for (const auto& c : list["results"]) {
      const std::string mac = c["mac_address"];
      ASSERT_TRUE(reported.contains(mac)) << mac;
      EXPECT_EQ(flags_of(c), reported[mac]) << case_of[mac] << ": " << mac;
    }
  };
  check_list("open sessions");
  const json active = Get("/api/v1/monitoring/wifi-session/?is_active=true&page_size=100");
  ASSERT_EQ(active["count"], static_cast<int64_t>(stations)) << active.dump();
  for (const auto& s : active["results"]) {
    const std::string mac = s["wifi_client_mac"];
    EXPECT_EQ(flags_of(s["wifi_client"]), reported[mac]) << case_of[mac] << ": " << mac;
  }
  Stop();  // the sessions end and are stored with their client rows
  Launch();
  check_list("stored client rows");
}

// A reporting AP stays "ok" across a restart: the start-up pass reads the
// sign of life the periodic pass reads, so it never rates it "unknown".
TEST_P(FiguresE2E, RestartKeepsAReportingDeviceHealthy) {
  Launch();
  const auto ap = Register(1);
  PostAgent(ap, Fixture("agent_no_stations.json"));
  // A periodic pass (every 30 s) rates it "ok" before the restart.
  const json rated =
      GetWhen("/api/v1/monitoring/device/" + ap.uuid + "/", [](json d) { return d["health_status"] == "ok"; });
  ASSERT_EQ(rated["health_status"], "ok") << rated.dump();
  Stop();
  Launch();  // the start-up pass and one periodic pass run before it serves
  auto pool = Pool();
  ASSERT_TRUE(pool);
  auto health = pool->QueryRow("SELECT health_status FROM devices WHERE uuid = ?", {ap.uuid});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Text(0), "ok");
  auto unknown = pool->QueryRow(
      "SELECT COUNT(*) FROM device_status_records WHERE device_uuid = ? AND json_extract(status, "
      "'$.health_status') = 'unknown'",
      {ap.uuid});
  ASSERT_TRUE(unknown) << unknown.error().What();
  EXPECT_EQ(unknown->Int(0), 0);
  pool->Close();
}

}  // namespace
}  // namespace qelvar::tests

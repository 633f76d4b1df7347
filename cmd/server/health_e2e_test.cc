// End-to-end: the health monitor, the ping prober (through the fake ping of
// the harness) and the operator's monitoring reads against the real
// qelvar-server, with devices at 127.x addresses.
#include <signal.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;

// The parameter chooses packaged or default mode. Servers started by one test share the data
// directory, so rows seeded between two launches are there for the second; Login must come before
// Get, which sends its token.
class HealthE2E : public ::testing::TestWithParam<bool> {
 protected:
  ServerOptions Options() const {
    ServerOptions o;
    o.config_yaml = "jwt:\n  secret: health-e2e\n";
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    o.env["DATA_PATH"] = (data_.path() / "data").string();
    return o;
  }
  // Uses EXPECT because ASSERT needs a function returning void; a server that did not come up is
  // still returned, and the later checks fail.
  std::unique_ptr<ServerProcess> Launch() {
    auto s = std::make_unique<ServerProcess>(Options());
    auto serving = tests::StartServing(*s);
    EXPECT_TRUE(serving) << serving.error().What();
    return s;
  }
  // Takes the caller's pointer by reference and leaves it null, so the server cannot be used after
  // its exit status was checked.
  void Stop(std::unique_ptr<ServerProcess>& s) {
    EXPECT_EQ(tests::Terminate(*s), 0) << s->Describe();
    s.reset();
  }
  // Opens the database by directory rather than through a server, so it also works while none is
  // running.
  std::shared_ptr<sql::Pool> Pool() {
    auto pool = tests::OpenDatabase(data_.path() / "data");
    EXPECT_TRUE(pool) << pool.error().What();
    return *pool;
  }
  // The uuid comes from the MAC, as in "e2e-02:00:00:00:10:01", so each call needs a MAC of its
  // own. A missing management address (nullopt) and an empty one are different inputs, and the
  // test uses both.
  std::string Seed(sql::Pool& pool, const std::string& mac, const std::string& last_ip, std::optional<std::string> mgmt,
                   const std::string& health = "ok") {
    constexpr char kRegistered[] = "2024-05-01 08:30:00.000000000+00:00";
    const std::string uuid = "e2e-" + mac;
    auto res = tests::SeedDevice(pool, {.uuid = uuid,
                                        .name = "ap-" + mac,
                                        .mac = mac,
                                        .key = std::string(64, 'e'),
                                        .last_ip = last_ip,
                                        .management_ip = mgmt,
                                        .health = health,
                                        .created = kRegistered,
                                        .modified = kRegistered});
    EXPECT_TRUE(res) << res.error().What();
    return uuid;
  }
  // Returns an empty value when no answer came, and a discarded one instead of an exception when
  // the body is not JSON, so a bad answer fails checks without ending the test.
  json Get(ServerProcess& s, const std::string& path, int want = 200) {
    auto r = s.Request("GET", path, "", {{"Authorization", "Bearer " + token_}});
    EXPECT_TRUE(r) << path;
    if (!r) return json();
    EXPECT_EQ(r->status, want) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  void Login(ServerProcess& s) {
    auto token = tests::LoginToken(s);
    ASSERT_TRUE(token) << token.error().What() << s.Describe();
    token_ = *token;
  }

  // A fixture member outlives the servers, which are locals of the test body, so the directory is
  // still there when they shut down.
  TempDir data_;
  std::string token_;
};

INSTANTIATE_TEST_SUITE_P(Modes, HealthE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

TEST_P(HealthE2E, StartupProbesRatesAndServesTheReads) {
  auto first = Launch();  // makes the schema
  Stop(first);
  std::string by_mgmt, by_last, bad, quiet;
  {
    // The block closes this pool before the second server starts on the same files.
    auto pool = Pool();
    // Five devices, one per address case: a management address that must win over the last IP, an
    // empty one that must fall back to it, a last IP that ping would read as an option, one with
    // shell syntax, and none at all.
    by_mgmt = Seed(*pool, "02:00:00:00:10:01", "127.0.0.99", "127.0.0.2");
    by_last = Seed(*pool, "02:00:00:00:10:02", "127.0.0.3", "");
    bad = Seed(*pool, "02:00:00:00:10:03", "-f", std::nullopt);
    Seed(*pool, "02:00:00:00:10:04", "127.0.0.1; reboot", std::nullopt);
    quiet = Seed(*pool, "02:00:00:00:10:05", "", std::nullopt);
    const std::string t = "2024-05-01 08:30:00";
    // The row says 'ok' but was last seen in 2024, so the start-up pass has something to correct.
    // The loss of 12.36 is there to show rounding to one decimal, "12.4", in the reads below.
    ASSERT_TRUE(pool->Exec(
        "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
        "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
        "signal_strength, last_ping_check, created_at, updated_at) VALUES (?, 'ok', ?, 0, 1, 1, 1, '[0,0,0]', "
        "'reachable', 0, 12.36, 0, 0, 0, ?, ?, ?)",
        {quiet, t, t, t, t}));
    pool->Close();
  }
  auto server = Launch();
  Login(*server);
  // A timeout is not checked here; the comparison below then shows which calls are missing.
  qelvar::testing::WaitUntil([&] { return server->PingCalls().size() >= 2; });
  // Only the two IP literals reach ping, each after "--".
  const auto calls = server->PingCalls();
  // A set, because later rounds may ping the same address again; a call for any of the other three
  // devices would add an element and fail.
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
            (std::set<std::string>{"-c 10 -W 1 -- 127.0.0.2", "-c 10 -W 1 -- 127.0.0.3"}));

  // Never heard of since 2024: the start-up passes rate them before serving.
  auto pool = Pool();
  // Both devices were seeded as "ok", so a changed value proves the pass ran. This one has no
  // monitoring row and becomes "unknown"; the quiet one has an old row and becomes "critical".
  auto health = pool->QueryRow("SELECT health_status FROM devices WHERE uuid = ?", {bad});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Text(0), "unknown");
  health = pool->QueryRow("SELECT health_status FROM devices WHERE uuid = ?", {quiet});
  EXPECT_EQ(health->Text(0), "critical");
  pool->Close();

  json dash = Get(*server, "/api/v1/monitoring/dashboard/?time=7d");
  EXPECT_EQ(dash["time_range"], "7d");
  // Devices without a usable address count too.
  EXPECT_EQ(dash["devices"]["total"], 5);
  EXPECT_EQ(dash["traffic"], (json{{"download", 0}, {"upload", 0}}));

  json list = Get(*server, "/api/v1/monitoring/device/");
  EXPECT_EQ(list["page_size"], 100);
  EXPECT_EQ(list["count"], 5);
  // Results are matched by uuid, not position; the flag fails the test if the device is not
  // listed, when the checks in the loop would never run.
  bool found = false;
  for (const auto& item : list["results"]) {
    if (item["uuid"] != quiet) continue;
    found = true;
    EXPECT_EQ(item["monitoring"]["packet_loss_rate"], "12.4");
    EXPECT_EQ(item["status"], "critical");
  }
  EXPECT_TRUE(found) << list.dump();
  // A page that is not a number is answered with 200 and page 0, not refused.
  EXPECT_EQ(Get(*server, "/api/v1/monitoring/device/?page=x")["page"], 0);

  json detail = Get(*server, "/api/v1/monitoring/device/" + quiet + "/");
  // The monitoring block comes only with status=true, as the next request shows.
  EXPECT_FALSE(detail.contains("monitoring"));
  EXPECT_EQ(detail["charts"].size(), 5u);
  EXPECT_EQ(detail["time_range"], "1d");
  detail = Get(*server, "/api/v1/monitoring/device/" + quiet + "/?status=true&time=bogus");
  EXPECT_EQ(detail["monitoring"]["packet_loss_rate"], "12.4");
  EXPECT_FALSE(detail.contains("wireless_performance"));
  // An unknown time range is returned as given, with status 200.
  EXPECT_EQ(detail["time_range"], "bogus");

  const std::string charts = "/api/v1/monitoring/device/" + by_last + "/charts/";
  json traffic = Get(*server, charts + "?type=traffic");
  EXPECT_EQ(traffic["interface"], "eth0");
  EXPECT_EQ(traffic["labels"].size(), 10u);
  // An end time that does not parse still gets 200 and, with no type given, all seven charts.
  EXPECT_EQ(Get(*server, charts + "?start=2024-01-01T00:00:00Z&end=junk")["charts"].size(), 7u);
  json custom = Get(*server, charts + "?start=2024-01-01T00:00:00Z&end=2024-01-02T00:00:00Z&type=cpu");
  // No samples were seeded for that day, so the answer is an empty list and not null.
  EXPECT_EQ(custom["metrics"], json::array());
  EXPECT_EQ(Get(*server, charts + "?type=cpu&time=1h")["unit"], "%");

  json ifaces = Get(*server, "/api/v1/monitoring/device/" + by_mgmt + "/interfaces/");
  // JSON arrays compare in order, so this fixes the sequence of names as well.
  EXPECT_EQ(ifaces["interfaces"], (json{"eth0", "br-lan", "ra0", "rax0"}));
  EXPECT_EQ(ifaces["count"], 4);

  for (const char* tail : {"/", "/charts/", "/interfaces/"}) {
    EXPECT_EQ(Get(*server, std::string("/api/v1/monitoring/device/no-such-device") + tail, 404)["error"],
              "Device not found");
  }
  // Calls the server directly because the fixture's Get would add the token.
  auto anonymous = server->Get("/api/v1/monitoring/dashboard/");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  // SIGTERM stops the prober first and leaves no ping behind.
  Stop(server);
}

}  // namespace
}  // namespace qelvar::tests

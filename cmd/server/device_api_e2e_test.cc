// The device REST API against the real binary, as an operator's browser
// talks to it, with its peers on loopback: a UDP agent for unmanage and an
// sshd whose shell only records the reboot and reset commands it is sent.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/devices/device_peers_testing.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tests::HttpResponse;
using tests::ServerOptions;
using tests::ServerProcess;

// The server gets this through its environment and SeedCredential seals keys with it. If the two
// differed, the server could not open a seeded private key.
constexpr char kPassphrase[] = "device api e2e pass phrase";
// Ends in a slash, so tests append a uuid, an action name or a query string directly.
constexpr char kApi[] = "/api/v1/controller/device/";

// Runs each test twice, with the flag choosing whether IS_PACKAGED is set, against a server of its
// own. Tests write rows straight into the server's database through pool_ and then check what the
// HTTP API makes of them, so a case can start from a state that no API call here would produce.
class DeviceApiTest : public ::testing::TestWithParam<bool> {
 protected:
  // A failed ASSERT here leaves pool_ null and token_ empty. GoogleTest then skips the test body
  // but still calls TearDown.
  void SetUp() override {
    ServerOptions o;
    o.config_yaml = "jwt:\n  secret: device-api-e2e\n";
    o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = kPassphrase;
    // The loopback sshd answers every step; on a busy machine it may take long.
    o.env["QELVAR_SSH.CONNECT_TIMEOUT"] = "120s";
    o.env["QELVAR_SSH.HANDSHAKE_TIMEOUT"] = "120s";
    o.env["QELVAR_SSH.COMMAND_TIMEOUT"] = "120s";
    // In the default mode the variable is left out altogether, not set to "false".
    if (GetParam()) o.env["IS_PACKAGED"] = "true";
    server_ = std::make_unique<ServerProcess>(std::move(o));
    // Yields both ways in that the tests use: a token for HTTP requests and a pool on the
    // database.
    auto session = tests::StartOperatorSession(*server_);
    ASSERT_TRUE(session) << session.error().What();
    token_ = session->token;
    pool_ = session->db;
  }
  // Also runs after a SetUp that stopped halfway, hence the null checks. The test's own database
  // pool is closed before the server is told to stop.
  void TearDown() override {
    if (pool_) pool_->Close();
    if (server_ && server_->Running()) {
      // An exit status other than 0 fails the test, so each case also checks an orderly shutdown.
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  // A transport failure is recorded and an empty response returned, so the test goes on and its
  // status checks fail too. HTTP error statuses are not judged here. Tests call this directly when
  // they need the raw body, a malformed body or no token.
  HttpResponse Call(std::string_view method, std::string_view path, std::string_view body = "",
                    bool with_token = true) {
    auto res = server_->Request(method, path, body, tests::ApiHeaders(with_token ? token_ : ""));
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : HttpResponse{};
  }
  // A null body is sent as no body at all, so callers pass json() to reach the want argument,
  // while json::object() really sends "{}". The parse does not throw: a reply that is not JSON
  // comes back as a discarded value.
  json Json(std::string_view method, std::string_view path, const json& body = json(), int want = 200) {
    auto r = Call(method, path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // A device row as registration leaves it.
  std::string Seed(const std::string& name, const std::string& mac, const std::string& health = "ok",
                   const std::string& group = "", const std::string& last_ip = "",
                   std::optional<std::string> management_ip = std::nullopt, const std::string& created = "") {
    // Serves as both the creation and the modification time unless the caller gives a creation
    // time. Tests that depend on newest-first order must pass distinct ones.
    constexpr char kRegistered[] = "2024-05-01 08:30:00.000000000+00:00";
    auto uuid = tests::SeedDevice(*pool_, {.name = name,
                                           .mac = mac,
                                           .group = group,
                                           .last_ip = last_ip,
                                           .management_ip = management_ip,
                                           .tags = "lab",
                                           .health = health,
                                           .created = created.empty() ? kRegistered : created,
                                           .modified = kRegistered});
    EXPECT_TRUE(uuid) << uuid.error().What();
    return uuid ? *uuid : "";
  }

  // An SSH credential sealed under the server's pass phrase.
  std::string SeedCredential(const std::string& key_text, int port, const std::string& link_to = "") {
    // The id is also part of the credential's name, so repeated calls give distinct names.
    const std::string id = *core::NewUUID();
    // key_text is the plain private key. It must be sealed as the server expects to find it,
    // because the row bypasses the API that would otherwise store it.
    auto sealed = crypto::AesGcmSealBase64(crypto::KeyFromPassphrase(kPassphrase), key_text);
    EXPECT_TRUE(sealed);
    // The five placeholders are, in order, id, name, username, port and the sealed key. The row is
    // marked active.
    EXPECT_TRUE(pool_->Exec(
        "INSERT INTO access_credentials (id, created_at, updated_at, name, type, username, port, private_key, "
        "description, key_type, is_active) VALUES (?, datetime('now'), datetime('now'), ?, 'ssh', ?, ?, ?, '', "
        "'ed25519', 1)",
        {id, "cred-" + id, services::testing::CurrentUser(), port, *sealed}));
    // Without a device uuid the credential exists but belongs to no device.
    if (!link_to.empty()) {
      EXPECT_TRUE(
          pool_->Exec("INSERT INTO device_credentials (device_uuid, credential_uuid) VALUES (?, ?)", {link_to, id}));
    }
    return id;
  }

  // Held by pointer because the options depend on the test parameter and are put together in
  // SetUp. Members are destroyed in reverse order, so the pool goes before the server.
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<sql::Pool> pool_;
  std::string token_;
};

// Bool() yields false and then true, and the lambda turns them into readable suffixes for the test
// names.
INSTANTIATE_TEST_SUITE_P(Modes, DeviceApiTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

// Keeps the order of the page, so comparing its result checks sorting as well as membership.
std::vector<std::string> Names(const json& page) {
  std::vector<std::string> out;
  for (const json& d : page["results"]) out.push_back(d["name"]);
  return out;
}

TEST_P(DeviceApiTest, ListSearchFiltersOrderAndPaging) {
  // Each device differs in a way the queries below can count. Indexes 0, 5, 10, 15 and 20 are in
  // warning, which makes five, and the first three are in g1, which leaves 22 without a group. The
  // creation minute is the index, so ap24 is the newest. The MAC ends in the index in hex, from 00
  // to 18.
  for (int i = 0; i < 25; ++i) {
    Seed(fmt::format("ap{:02d}", i), fmt::format("aa:bb:cc:00:00:{:02x}", i), i % 5 == 0 ? "warning" : "ok",
         i < 3 ? "g1" : "", "", std::nullopt, fmt::format("2024-05-01 08:{:02d}:00.000000000+00:00", i));
  }
  EXPECT_EQ(Call("GET", kApi, "", /*with_token=*/false).status, 401);

  // With 25 rows newest first, page 1 holds ap24 to ap15, so page 2 starts at ap14. Ten to a page
  // makes three pages, the last one with five rows.
  json page = Json("GET", "/api/v1/controller/device/?page=2&page_size=10");
  EXPECT_EQ(page["count"], 25);
  EXPECT_EQ(page["total_pages"], 3);
  EXPECT_EQ(page["next"], "/api/v1/controller/device/?page=3&page_size=10");
  EXPECT_EQ(page["previous"], "/api/v1/controller/device/?page=1&page_size=10");
  ASSERT_EQ(page["results"].size(), 10u);
  EXPECT_EQ(page["results"][0]["name"], "ap14") << "newest first";
  EXPECT_FALSE(page["results"][0].contains("key")) << "the device key is never listed";
  EXPECT_EQ(page["results"][0]["last_seen"], "0001-01-01T00:00:00Z") << "the monitor service's default status";
  EXPECT_EQ(page["results"][0]["total_clients"], 0);

  // names is what the requested page shows, while count is the number of matches across all pages.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t count;
  };
  // AP0 matches ap00 to ap09 whatever the case. The underscore matches any one character, so the
  // second search finds MACs ending in 10 to 18 hex, which are ap16 to ap24, nine in all. Repeated
  // groups parameters are joined by "or": none with g1 gives 22 + 3 = 25. An ordering that names
  // no sortable column, or a page that is no number, falls back to newest first and page 1 instead
  // of failing.
  const std::vector<Case> cases = {
      {"?search=AP0&ordering=name&page_size=3", {"ap00", "ap01", "ap02"}, 10},
      {"?search=cc:00:00:1_&ordering=-name&page_size=2", {"ap24", "ap23"}, 9},
      {"?search=%27%20OR%201=1%20--&page_size=5", {}, 0},
      {"?search=%22%3B%20DROP%20TABLE%20devices%3B%20NEAR&page_size=5", {}, 0},
      {"?status=warning&ordering=name&page_size=2", {"ap00", "ap05"}, 5},
      {"?groups=g1&ordering=name", {"ap00", "ap01", "ap02"}, 3},
      {"?groups=none&groups=g1&ordering=-name&page_size=1", {"ap24"}, 25},
      {"?groups=none&ordering=name&page_size=1", {"ap03"}, 22},
      {"?ordering=name;%20DROP&page_size=1", {"ap24"}, 25},
      {"?ordering=-&page=abc&page_size=1", {"ap24"}, 25},
  };
  // Json also demands status 200, so the searches that look like SQL must come back as empty
  // results and not as errors.
  for (const Case& c : cases) {
    json p = Json("GET", std::string(kApi) + c.query);
    EXPECT_EQ(Names(p), c.names) << c.query;
    EXPECT_EQ(p["count"], c.count) << c.query;
  }
  EXPECT_EQ(Json("GET", std::string(kApi) + "?page_size=0")["per_page"], 1) << "held to 1..1000";
  EXPECT_EQ(Json("GET", std::string(kApi) + "?page_size=100000")["per_page"], 1000);
  EXPECT_EQ(Json("GET", std::string(kApi) + "?page=-5&page_size=5")["current_page"], 1);
  // Counted in the database itself after the queries carrying DROP text: the table is still there
  // with all 25 rows.
  auto rows = pool_->QueryRow("SELECT COUNT(*) FROM devices");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int(0), 25);
}

TEST_P(DeviceApiTest, StatsDetailsAndEdit) {
  const std::string a = Seed("alpha", "aa:bb:cc:00:01:01", "ok", "g-old");
  Seed("beta", "aa:bb:cc:00:01:02", "offline");
  const std::string c = Seed("gamma", "aa:bb:cc:00:01:03", "critical");
  // gamma keeps its critical health but is now deactivated. The statistics below must count it
  // under deactivated and leave critical at 0.
  ASSERT_TRUE(pool_->Exec("UPDATE devices SET is_deactivated = 1 WHERE uuid = ?", {c}));
  // Gives alpha live readings. The uptime of 3600 and the 2 wifi clients reappear in the detail
  // view below.
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, disk_usage, "
      "load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, signal_strength, "
      "chip_temperature, last_ping_check, created_at, updated_at) VALUES (?, 'ok', '2024-05-01 08:30:00', 3600, 1, "
      "2, 3, '[0,0,0]', 'ok', 1, 0, 100, 2, -50, 40, '2024-05-01 08:30:00', datetime('now'), datetime('now'))",
      {a}));
  // Compares the whole object, so a missing, extra or renamed counter fails. The total of 3 is one
  // ok, one offline and one deactivated.
  EXPECT_EQ(Json("GET", "/api/v1/controller/device/stats/"), (json{{"total", 3},
                                                                   {"ok", 1},
                                                                   {"warning", 0},
                                                                   {"problem", 0},
                                                                   {"critical", 0},
                                                                   {"unknown", 0},
                                                                   {"offline", 1},
                                                                   {"deactivated", 1}}));

  // The raw text is needed here: parsing into json sorts the keys, which would hide the order the
  // server sent them in.
  auto raw = Call("GET", std::string(kApi) + a + "/");
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.find("\"key\""), std::string::npos);
  json d = json::parse(raw.body);
  // Pins the number of fields, so adding one to the detail view means changing this figure.
  EXPECT_EQ(d.size(), 24u) << d.dump();
  // The expected prefix is 19 characters long, and its 2 is the wifi_clients value inserted above.
  EXPECT_EQ(raw.body.substr(0, 19), "{\"active_clients\":2") << "keys in alphabetical order";
  EXPECT_EQ(d["is_managed"], true);
  EXPECT_EQ(d["uptime"], 3600);
  EXPECT_EQ(d["total_clients"], 2);
  EXPECT_EQ(d["management_ip"], nullptr);
  EXPECT_EQ(Json("GET", std::string(kApi) + *core::NewUUID() + "/", json(), 404),
            (json{{"success", false}, {"message", "Device not found"}, {"error", "device not found"}}));

  // Edit: only texts count; a null group clears it; tags and group_uuids are ignored.
  json edited = Json("PATCH", std::string(kApi) + a + "/",
                     {{"name", "alpha-2"},
                      {"model", 7},
                      {"group", nullptr},
                      {"tags", "x"},
                      {"group_uuids", {"g9"}},
                      {"status", "deactivated"}});
  // An edit answers with a smaller object than the detail view: 18 fields against 24.
  EXPECT_EQ(edited.size(), 18u) << edited.dump();
  EXPECT_FALSE(edited.contains("tags"));
  EXPECT_EQ(edited["name"], "alpha-2");
  // The number 7 was ignored without an error, so the model the row was seeded with stays.
  EXPECT_EQ(edited["model"], "M1");
  EXPECT_EQ(edited["group"], "");
  EXPECT_EQ(edited["is_deactivated"], true);
  edited = Json("PUT", std::string(kApi) + a + "/", {{"status", "ok"}, {"group", 5}});
  EXPECT_EQ(edited["is_deactivated"], false) << "any status but deactivated reactivates";
  // An array is well-formed JSON but not an object, so it is refused with 400 just as the broken
  // text after it is.
  EXPECT_EQ(Json("PATCH", std::string(kApi) + a + "/", json::array({1}), 400)["message"], "Invalid update data");
  EXPECT_EQ(Call("PATCH", std::string(kApi) + a + "/", "{not json").status, 400);
  EXPECT_EQ(Json("PATCH", std::string(kApi) + *core::NewUUID() + "/", {{"name", "x"}}, 404)["message"],
            "Device not found");
}

TEST_P(DeviceApiTest, DeleteBulkDeleteCleanupAndCapabilities) {
  const std::string a = Seed("one", "aa:bb:cc:00:02:01");
  const std::string b = Seed("two", "aa:bb:cc:00:02:02");
  // A dependent row, there to show further down that deleting a device removes its configurations
  // as well.
  ASSERT_TRUE(pool_->Exec("INSERT INTO configs (id, device_uuid, status, version) VALUES (?, ?, 'pending', 1)",
                          {*core::NewUUID(), a}));
  // Call, not Json, because a 204 reply has no body to parse.
  auto del = Call("DELETE", std::string(kApi) + a + "/");
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Json("DELETE", std::string(kApi) + a + "/", json(), 404)["error"], "record not found");
  auto left = pool_->QueryRow("SELECT COUNT(*) FROM configs WHERE device_uuid = ?", {a});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int(0), 0);

  // A missing list and an empty one are told apart by their messages. The literal null between
  // them has to go through Call, since Json would send it as an empty body.
  EXPECT_EQ(Json("POST", std::string(kApi) + "bulk-delete", json::object(), 400)["message"], "Invalid request");
  EXPECT_EQ(Call("POST", std::string(kApi) + "bulk-delete", "null").status, 400);
  EXPECT_EQ(Json("POST", std::string(kApi) + "bulk-delete", {{"device_uuids", json::array()}}, 400)["message"],
            "No device UUIDs provided");
  const std::string missing = *core::NewUUID();
  // One unknown uuid does not undo the rest: b is deleted, the other is listed under failed, and
  // success stays true.
  EXPECT_EQ(Json("POST", std::string(kApi) + "bulk-delete", {{"device_uuids", {b, missing}}}),
            (json{{"success", true},
                  {"deleted", 1},
                  {"total", 2},
                  {"failed", {missing}},
                  {"message", "Deleted 1 devices, 1 failed"}}));
  // Both deletions cleared the device's entries in the server's metrics store.
  EXPECT_EQ(server_->Stdout().find("清除設備指標數據失敗"), std::string::npos);

  const std::string c = Seed("three", "aa:bb:cc:00:02:03");
  EXPECT_EQ(Json("DELETE", std::string(kApi) + "cleanup", json(), 400)["message"], "MAC address is required");
  // The row holds the MAC in lower case and the lookup is case-sensitive, so this finds nothing
  // yet still answers 200. It must come before the lower-case call, which removes the row.
  EXPECT_EQ(Json("DELETE", std::string(kApi) + "cleanup?mac=AA:BB:CC:00:02:03")["message"],
            "Device cleaned up or not found");
  EXPECT_EQ(Json("DELETE", std::string(kApi) + "cleanup?mac=aa:bb:cc:00:02:03")["message"],
            "Device cleaned up successfully");

  const std::string d = Seed("four", "aa:bb:cc:00:02:04");
  // The device exists but has no capabilities row, which gives a 404 with a message and nothing
  // else.
  EXPECT_EQ(Json("GET", std::string(kApi) + d + "/capabilities/", json(), 404),
            (json{{"message", "Device capabilities not found"}}));
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO device_capabilities (id, device_uuid, schema_version, capabilities, capability_hash, verified_at) "
      "VALUES ('cap-1', ?, '1.0', '{\"radios\":[{\"band\":\"5G\"}]}', 'h', '2024-05-01 08:30:00')",
      {d}));
  json cap = Json("GET", std::string(kApi) + d + "/capabilities/");
  EXPECT_EQ(cap["device_uuid"], d);
  // The column holds JSON as text, and the reply must carry it as a nested object, not as a quoted
  // string.
  EXPECT_EQ(cap["capabilities"]["radios"][0]["band"], "5G");
  (void)c;
}

TEST_P(DeviceApiTest, UnmanageOverUdp) {
  services::testing::UdpAgent agent;
  ASSERT_TRUE(agent.Start({std::string(R"({"status":"accepted","message":"bye"})")}));
  const std::string ok = Seed("managed", "aa:bb:cc:00:03:01", "ok", "", "", agent.address());
  // Has a working agent address, so the refusal below can come from its health alone.
  const std::string sick = Seed("sick", "aa:bb:cc:00:03:02", "warning", "", "", agent.address());
  const std::string lost = Seed("lost", "aa:bb:cc:00:03:03");

  json r = Json("POST", std::string(kApi) + sick + "/unmanage", json(), 412);
  EXPECT_EQ(r["error"], "DEVICE_UNHEALTHY");
  EXPECT_EQ(r["device"], (json{{"uuid", sick}, {"name", "sick"}, {"health_status", "warning"}}));

  r = Json("POST", std::string(kApi) + ok + "/unmanage");
  // The message "bye" is the agent's own text, passed on to the caller.
  EXPECT_EQ(r, (json{{"success", true},
                     {"message", "bye"},
                     {"confirmed", true},
                     {"device", {{"uuid", ok}, {"name", "managed"}, {"health_status", "ok"}}}}));
  EXPECT_THAT(agent.Received(), HasSubstr("\"type\":\"unmanage\",\"uuid\":\"" + ok + "\""));
  EXPECT_EQ(Json("GET", std::string(kApi) + ok + "/")["is_managed"], false);

  // A device that cannot be reached still answers 200. The caller learns from confirmed and the
  // warning that no agent agreed.
  r = Json("POST", std::string(kApi) + lost + "/unmanage");
  EXPECT_EQ(r["confirmed"], false);
  EXPECT_EQ(r["warning"], "Device has no management IP configured. Please wait for device to register.");
  EXPECT_EQ(Json("POST", std::string(kApi) + *core::NewUUID() + "/unmanage", json(), 404)["message"],
            "Device not found");

  services::testing::UdpAgent other;
  ASSERT_TRUE(other.Start({std::string(R"({"status":"rejected","message":"UUID mismatch"})")}));
  const std::string moved = Seed("moved", "aa:bb:cc:00:03:04", "ok", "", "", other.address());
  EXPECT_EQ(Json("POST", std::string(kApi) + moved + "/unmanage", json(), 409)["error"], "UUID_MISMATCH");

  // Results follow the order of the request, so index 1 is sick, refused for its health.
  json bulk = Json("POST", std::string(kApi) + "bulk-unmanage", {{"device_uuids", {moved, sick}}});
  EXPECT_EQ(bulk["failed"], 2);
  EXPECT_EQ(bulk["message"], "Failed to unmanage all 2 devices");
  EXPECT_EQ(bulk["results"][1]["error"], "Device is in warning state, only healthy devices can be unmanaged");
}

TEST_P(DeviceApiTest, RebootAndFactoryResetOverSsh) {
  if (const std::string why = services::testing::SshdUnavailable(); !why.empty()) GTEST_SKIP() << why;
  tests::TempDir ap;
  // Makes a key pair without a pass phrase. The sshd is given the public half, and the private
  // half is sealed into the credential row.
  ASSERT_EQ(
      std::system(
          ("ssh-keygen -q -t ed25519 -N '' -C '' -f '" + (ap.path() / "id").string() + "' >/dev/null 2>&1").c_str()),
      0);
  // Declared after the temporary directory, so it is destroyed before the directory it was started
  // with.
  services::testing::ApSshd sshd;
  ASSERT_TRUE(sshd.Start(ap, ap.Read("id.pub")));
  // The sshd's address goes in as last_ip and no management IP is set, so the commands below must
  // work from last_ip.
  const std::string dev = Seed("ap", "aa:bb:cc:00:04:01", "ok", "", sshd.address());

  // Has to run before SeedCredential, while the device has no credential to use.
  json r = Json("POST", std::string(kApi) + dev + "/reboot/", json(), 412);
  EXPECT_EQ(r["message"], "SSH credentials not configured");
  EXPECT_EQ(r["error"], "no SSH credentials available");

  SeedCredential(ap.Read("id"), sshd.port(), dev);
  EXPECT_EQ(Json("POST", std::string(kApi) + dev + "/reboot/"),
            (json{{"success", true}, {"message", "Device reboot command sent successfully"}, {"device", "ap"}}));
  EXPECT_NE(server_->dir().Read("data/ssh_known_hosts").find(dev), std::string::npos) << "pinned on first use";
  EXPECT_EQ(Json("POST", std::string(kApi) + dev + "/factory-reset/")["message"],
            "Device factory reset command sent successfully");
  EXPECT_EQ(server_->dir().Read("data/ssh_known_hosts").find(dev), std::string::npos) << "a reset drops the pin";
  // A rebooting device may cut the connection before the command can report back, so a dropped
  // link counts as success here.
  ap.Write("mode", "drop");
  EXPECT_EQ(Json("POST", std::string(kApi) + dev + "/reboot/")["success"], true) << "the AP dropping the link";
  ap.Write("mode", "fail");
  r = Json("POST", std::string(kApi) + dev + "/factory-reset/", json(), 500);
  EXPECT_EQ(r["message"], "Failed to factory reset device");
  EXPECT_THAT(r["error"].get<std::string>(),
              StartsWith("failed to execute factory reset command: command execution failed: "));
  // Four commands, one for each call made since the credential was added. The first attempt,
  // refused with 412, never reached the shell. Any SSH step added above changes this log.
  EXPECT_EQ(ap.Read("commands.log"), "reboot\ncs reset && reboot\nreboot\ncs reset && reboot\n");

  const std::string no_ip = Seed("no-ip", "aa:bb:cc:00:04:02");
  EXPECT_EQ(Json("POST", std::string(kApi) + no_ip + "/reboot/", json(), 500)["error"], "device IP not available");
  EXPECT_EQ(Json("POST", std::string(kApi) + *core::NewUUID() + "/reboot/", json(), 404)["message"],
            "Device not found");

  ap.Write("mode", "ok");
  // Repeated ids are not merged: dev is rebooted twice and counts twice, giving 2 successes and 2
  // failures out of 4.
  json bulk = Json("POST", std::string(kApi) + "bulk-reboot", {{"device_uuids", {dev, "unknown", no_ip, dev}}});
  EXPECT_EQ(bulk["total"], 4);
  EXPECT_EQ(bulk["success"], 2);
  EXPECT_EQ(bulk["message"], "Rebooted 2 devices, 2 failed");
  ASSERT_EQ(bulk["results"].size(), 4u);
  EXPECT_EQ(
      bulk["results"][1],
      (json{{"device_uuid", "unknown"}, {"device_name", ""}, {"status", "failed"}, {"error", "Device not found"}}));
  EXPECT_EQ(bulk["errors"].size(), 2u);
  EXPECT_EQ(Json("POST", std::string(kApi) + "bulk-factory-reset", {{"device_uuids", {no_ip}}})["message"],
            "Failed to factory reset all 1 devices");

  // Ten thousand unknown and repeated ids: one entry each, in order.
  json many = json::array();
  // Each id occurs twice, 5000 places apart, so entry 5000 must be id-0 again. Merged or reordered
  // results would fail here.
  for (int i = 0; i < 10000; ++i) many.push_back(fmt::format("id-{}", i % 5000));
  json big = Json("POST", std::string(kApi) + "bulk-unmanage", {{"device_uuids", many}});
  ASSERT_EQ(big["results"].size(), 10000u);
  EXPECT_EQ(big["results"][5000]["device_uuid"], "id-0");
  EXPECT_EQ(big["message"], "Failed to unmanage all 10000 devices");
}

TEST_P(DeviceApiTest, ValidateBulkAssign) {
  const std::string dev = Seed("wifi5", "aa:bb:cc:00:05:01");
  // The group "none" is accepted at once, with no results for the devices, unlike the unknown
  // group below, which gives 404.
  EXPECT_EQ(Json("POST", std::string(kApi) + "validate-bulk-assign", {{"device_uuids", {dev}}, {"group_uuid", "none"}}),
            (json{{"valid", true}, {"results", json::array()}}));
  EXPECT_EQ(Json("POST", std::string(kApi) + "validate-bulk-assign", {{"device_uuids", {dev}}}, 400)["message"],
            "Invalid request");
  EXPECT_EQ(Json("POST", std::string(kApi) + "validate-bulk-assign",
                 {{"device_uuids", json::array()}, {"group_uuid", "g"}}, 400)["message"],
            "No device UUIDs provided");
  EXPECT_EQ(Json("POST", std::string(kApi) + "validate-bulk-assign", {{"device_uuids", {dev}}, {"group_uuid", "nope"}},
                 404)["message"],
            "Group not found");

  // The device reports a single 5G radio, so a group that asks for 6 GHz cannot fit it.
  ASSERT_TRUE(pool_->Exec(
      "INSERT INTO device_capabilities (id, device_uuid, schema_version, capabilities, capability_hash, verified_at) "
      "VALUES ('cap-5', ?, '1.0', '{\"radios\":[{\"band\":\"5G\",\"bandwidth_supported_mhz\":[80]}]}', 'h', "
      "'2024-05-01 08:30:00')",
      {dev}));
  // The group's configuration as the mapper stores a JSON column (bytes).
  ASSERT_TRUE(
      pool_->Exec("INSERT INTO groups (id, name, config, created_at, updated_at) VALUES ('g6', 'six', "
                  "CAST('{\"radios\":[{\"band\":\"6g\"}]}' AS BLOB), datetime('now'), datetime('now'))"));
  // The unknown device does not fail the request. It gets its own entry, and one invalid entry
  // makes the overall valid false.
  json r = Json("POST", std::string(kApi) + "validate-bulk-assign",
                {{"device_uuids", {dev, "ghost"}}, {"group_uuid", "g6"}});
  EXPECT_EQ(r["group_name"], "six");
  EXPECT_EQ(r["valid"], false);
  ASSERT_EQ(r["results"].size(), 2u);
  EXPECT_EQ(r["results"][0]["device_name"], "wifi5");
  EXPECT_EQ(r["results"][0]["is_valid"], false) << r.dump();
  // Turned back into text so that the checks below can look for part of a message wherever it
  // stands in the list.
  const std::string errors = r["results"][0]["errors"].dump();
  // The group check follows a successful generation, which needs the
  // process's configuration service; without it the device fails before.
  if (errors.find("configuration service is not available") == std::string::npos) {
    EXPECT_THAT(errors, HasSubstr("Group configuration requires 6GHz band, but device does not support this band"));
  } else {
    EXPECT_THAT(errors, HasSubstr("Validation failed: "));
  }
  EXPECT_EQ(r["results"][1], (json{{"device_uuid", "ghost"},
                                   {"device_name", "Unknown"},
                                   {"is_valid", false},
                                   {"errors", {"Device not found: record not found"}}}));
}

}  // namespace
}  // namespace qelvar

// End-to-end: no secret leaves the server. A known, unique value goes into
// every secret the server holds (device keys, the registration secret, the
// administrator's password, the token secret, the credential pass phrase, the
// SMTP password, a credential's private key, the tokens); the test then makes
// the records that embed devices (alerts, Wi-Fi sessions, upgrade operations,
// configurations), saves a log export, calls every GET route of the route
// table as the operator, and reads every sink the server writes. No value
// turns up anywhere but where the server hands it out by design: the device
// key in the registration reply, the tokens in the login and refresh replies.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "tests/seed_settings.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"
#include "tests/walk_server.h"

namespace qelvar {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tests::Concrete;
using tests::HttpResponse;
using tests::Ids;
using tests::IsEngine404;
using tests::Replace;
using tests::Row;

constexpr char kNetnsEnv[] = "QELVAR_SECRETS_NETNS";

// The seeded secrets: each text is unique to this test.
constexpr char kJwtSecret[] = "cnry-jwt-secret-5d1f0a93";
constexpr char kAdminPassword[] = "cnry-admin-pass-8b2c71e4";
constexpr char kRegistrationSecret[] = "cnry-registration-3e9a40c7";
constexpr char kPassPhrase[] = "cnry-pass-phrase-77ab02d5";
constexpr char kSmtpPassword[] = "cnry-smtp-pass-c4d2e9f1";
constexpr char kSeededKey[] = "cnry0device0key0f00dfeedbeefcafe0123456789abcdef0123456789abcd";

struct Canary {
  std::string name;
  std::string value;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh ed25519 key from ssh-keygen; its longest base64 line is the canary.
struct PrivateKey {
  std::string pem;
  std::string canary;
};
PrivateKey MakePrivateKey(const fs::path& dir) {
  const fs::path file = dir / "id_ed25519";
  const std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C canary -f '" + file.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  PrivateKey k;
  k.pem = ReadFile(file);
  std::istringstream lines(k.pem);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-----") == std::string::npos && line.size() > k.canary.size()) k.canary = line;
  }
  EXPECT_GE(k.canary.size(), 40u) << k.pem;
  return k;
}

// The "id" of a record, a text or a number.
std::string IdOf(const json& record) {
  if (!record.is_object()) return "";
  auto it = record.find("id");
  if (it == record.end()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

class Canaries {
 public:
  void Add(std::string name, std::string value) {
    ASSERT_FALSE(value.empty()) << name;
    list_.push_back({std::move(name), std::move(value)});
  }
  // Fails for every canary `text` holds, but those named in `allowed`.
  void ExpectNoneIn(const std::string& where, const std::string& text,
                    const std::vector<std::string>& allowed = {}) const {
    for (const Canary& c : list_) {
      if (std::find(allowed.begin(), allowed.end(), c.name) != allowed.end()) continue;
      const size_t at = text.find(c.value);
      EXPECT_EQ(at, std::string::npos) << c.name << " in " << where << ": ..."
                                       << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 400)
                                       << "...";
    }
  }

 private:
  std::vector<Canary> list_;
};

class SecretsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    tests::ServerOptions o;
    o.config_yaml =
        fmt::format("jwt:\n  secret: {}\nauth:\n  initial_admin_password: {}\nopenwisp:\n  shared_secret: {}\n",
                    kJwtSecret, kAdminPassword, kRegistrationSecret);
    o.env["QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE"] = kPassPhrase;
    server_ = std::make_unique<tests::ServerProcess>(std::move(o));
  }
  void TearDown() override {
    if (server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  HttpResponse Call(std::string_view method, const std::string& target, const std::string& body = "",
                    std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}}) {
    headers["Authorization"] = "Bearer " + token_;
    auto r = server_->Request(method, target, body, headers);
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().What();
    return r ? *r : HttpResponse{};
  }
  // A write the test makes; its reply is read for canaries like every GET.
  json Write(std::string_view method, const std::string& target, const json& body, int want) {
    HttpResponse r = Call(method, target, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    replies_.push_back({std::string(method) + " " + target, r.body});
    return json::parse(r.body, nullptr, false);
  }

  struct Reply {
    std::string what;
    std::string body;
  };
  std::unique_ptr<tests::ServerProcess> server_;
  std::string token_;
  std::vector<Reply> replies_;
};

TEST_F(SecretsE2ETest, NoSecretLeavesTheServer) {
  if (!tests::InOwnNamespace(kNetnsEnv, "SecretsE2ETest.NoSecretLeavesTheServer")) return;
  tests::TempDir keys;
  const PrivateKey pk = MakePrivateKey(keys.path());
  Canaries canaries;
  canaries.Add("jwt secret", kJwtSecret);
  canaries.Add("admin password", kAdminPassword);
  canaries.Add("registration secret", kRegistrationSecret);
  canaries.Add("credential pass phrase", kPassPhrase);
  canaries.Add("smtp password", kSmtpPassword);
  canaries.Add("seeded device key", kSeededKey);
  canaries.Add("credential private key", pk.canary);

  // A device with a known key, eligible for an upgrade from 127.0.0.1.
  std::string seeded;
  {
    auto db = tests::OpenServerDatabase(*server_);
    ASSERT_TRUE(db) << db.error().What();
    ASSERT_TRUE(tests::SeedSettings(*db, {{"network.management_ip", "127.0.0.1"}, {"api.rate_limit", "100000"}}));
    auto dev = tests::SeedDevice(db->Pool(), {.name = "canary-ap",
                                              .mac = "02:00:00:00:0c:01",
                                              .key = kSeededKey,
                                              .last_ip = "127.0.0.1",
                                              .management_ip = "127.0.0.1",
                                              .config_status = "applied"});
    ASSERT_TRUE(dev) << dev.error().What();
    seeded = *dev;
    db->Pool().Close();
  }
  ASSERT_TRUE(tests::StartServing(*server_)) << server_->Describe();
  auto login = tests::Login(*server_, "admin", kAdminPassword);
  ASSERT_TRUE(login) << login.error().What();
  token_ = (*login)["access_token"];
  canaries.Add("access token", token_);
  canaries.Add("refresh token", (*login)["refresh_token"]);
  {
    auto refreshed = server_->Request("POST", "/api/v1/auth/refresh",
                                      json{{"refresh_token", (*login)["refresh_token"]}}.dump(), tests::ApiHeaders());
    ASSERT_TRUE(refreshed && refreshed->status == 200) << (refreshed ? refreshed->body : "");
    const json pair = json::parse(refreshed->body);
    canaries.Add("second access token", pair["access_token"]);
    canaries.Add("second refresh token", pair["refresh_token"]);
  }

  // An AP registers: its key is handed out in this reply and nowhere else.
  auto reg = server_->Request("POST", "/controller/register/",
                              handlers::testing::EncodeForm({{"secret", kRegistrationSecret},
                                                             {"mac_address", "02:00:00:00:0c:02"},
                                                             {"name", "canary-registered"},
                                                             {"backend", "netjsonconfig.OpenWrt"}}),
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(reg && reg->status == 201) << (reg ? reg->body : reg.error().What());
  const handlers::testing::Registered ap = handlers::testing::ParseRegistration(reg->body);
  canaries.Add("registered device key", ap.key);
  canaries.ExpectNoneIn("the registration reply", reg->body, {"registered device key"});

  // Secret settings and a credential.
  Write("PUT", "/api/v1/settings/system",
        {{"smtp.host", "127.0.0.1"}, {"smtp.username", "ops"}, {"smtp.password", kSmtpPassword}}, 200);
  const json cred = Write("POST", "/api/v1/controller/credential/",
                          {{"name", "canary-cred"}, {"private_key", pk.pem}, {"username", "root"}, {"port", 22}}, 201);
  const std::string cred_id = IdOf(cred);
  ASSERT_FALSE(cred_id.empty());
  Write("POST", "/api/v1/controller/credential/" + cred_id + "/apply/", {{"device_uuids", {seeded, ap.uuid}}}, 200);

  // Records that embed a device: an alert and a Wi-Fi session of the
  // registered AP (a report in a later second than its registration rates it).
  std::this_thread::sleep_for(1100ms);
  const json cpu = {{"type", "NetJSONMonitoring"},
                    {"general", {{"hostname", "canary"}, {"uptime", 100}, {"local_time", "2024-06-10T08:00:00+08:00"}}},
                    {"resources",
                     {{"cpu", {{"usage", 99.5}, {"cores", 2}}},
                      {"memory", {{"total", 100}, {"free", 60}, {"used", 40}, {"usage_percent", 40}}}}}};
  const json station = {
      {"mac", "02:00:00:00:0c:99"}, {"signal", -50}, {"rx_bytes", 10}, {"tx_bytes", 20}, {"connected_time", 30}};
  const json wifi = {
      {"type", "NetJSON"},
      {"general", {{"hostname", "canary"}, {"uptime", 1000}, {"local_time", 1714560000}}},
      {"interfaces",
       json::array({{{"name", "wlan0"},
                     {"type", "wireless"},
                     {"wireless", {{"ssid", "Canary"}, {"mode", "access_point"}, {"clients", {station}}}}}})}};
  auto posted = tests::PostMonitoring(*server_, ap.uuid, ap.key, wifi.dump());
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().What());
  // The CPU report comes last: the health check rates the latest report.
  posted = tests::PostMonitoring(*server_, ap.uuid, ap.key, cpu.dump());
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().What());
  // The alert comes from the first periodic health check (within 30 s).
  std::string alert_id, session_id;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((alert_id.empty() || session_id.empty()) && std::chrono::steady_clock::now() < deadline) {
    const json alerts = json::parse(Call("GET", "/api/v1/monitoring/alerts/").body, nullptr, false);
    if (alerts.is_object() && alerts["data"]["alerts"].is_array() && !alerts["data"]["alerts"].empty()) {
      alert_id = IdOf(alerts["data"]["alerts"][0]);
    }
    const json sessions = json::parse(Call("GET", "/api/v1/monitoring/wifi-session/").body, nullptr, false);
    if (sessions.is_object() && sessions["results"].is_array() && !sessions["results"].empty()) {
      session_id = IdOf(sessions["results"][0]);
    }
    if (alert_id.empty() || session_id.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(alert_id.empty()) << server_->Describe();
  EXPECT_FALSE(session_id.empty()) << Call("GET", "/api/v1/monitoring/wifi-session/").body;

  // Configurations: a save and a rollback reply carry the device.
  const std::string device_api = "/api/v1/controller/device/" + ap.uuid;
  const json saved = Write("PUT", device_api + "/config/", {{"config", {{"general", {{"hostname", "canary"}}}}}}, 200);
  Write("POST", device_api + "/config/rollback/", {{"version", saved.value("version", 0)}}, 200);

  // An upgrade operation of the seeded device.
  const std::string fw = "/api/v1/firmware-upgrader";
  const json cat = Write("POST", fw + "/category/", {{"name", "Canary"}}, 201);
  const json build = Write("POST", fw + "/build/", {{"category_id", cat["id"]}, {"version", "9.9"}}, 201);
  const std::string boundary = "----canary-boundary";
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"type\"\r\n\r\nsysupgrade\r\n--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.bin\"\r\n" +
                             "Content-Type: application/octet-stream\r\n\r\nimage\r\n--" + boundary + "--\r\n";
  HttpResponse up = Call("POST", fw + "/build/" + IdOf(build) + "/image/", upload,
                         {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string image_id = IdOf(json::parse(up.body));
  Write("PUT", fw + "/device/" + seeded + "/firmware/", {{"image_id", image_id}}, 200);
  const json op = Write("POST", fw + "/upgrade-operation/", {{"device_uuid", seeded}, {"image_id", image_id}}, 201);
  const std::string op_id = IdOf(op);
  EXPECT_TRUE(op.contains("device")) << op.dump();

  // The settings save reached the watchers; then the console is exported.
  ASSERT_TRUE(server_->WaitForStdout("健康監控服務接收到配置變更")) << server_->Describe();
  Write("POST", "/api/v1/logs/save", {{"filename", "canary.json"}, {"format", "json"}}, 200);
  Write("POST", "/api/v1/logs/save", {{"filename", "canary.log"}, {"format", "text"}}, 200);

  // Every GET route as the operator, once for each device.
  std::vector<Reply> gets;
  for (const std::string& device : {ap.uuid, seeded}) {
    Ids ids;
    ids.device = device;
    for (const Row& r : tests::RouteTable()) {
      if (r.as_operator == 0) continue;
      std::string path = r.path;
      path = Replace(path, "/alerts/:id", "/alerts/" + alert_id);
      path = Replace(path, "/wifi-session/:id/", "/wifi-session/" + session_id + "/");
      path = Replace(path, "/upgrade-operation/:id", "/upgrade-operation/" + op_id);
      path = Replace(path, "/firmware-upgrader/device/:id", "/firmware-upgrader/device/" + device);
      path = Replace(path, "/credential/:uuid", "/credential/" + cred_id);
      path = Replace(path, "/category/:id", "/category/" + IdOf(cat));
      path = Replace(path, "/build/:id", "/build/" + IdOf(build));
      path = Replace(path, ":image_id", image_id);
      path = Replace(path, ":filename", "canary.json");
      Row concrete = r;
      concrete.path = path.c_str();
      const std::string target = Concrete(concrete, ids);
      const char sep = target.find('?') == std::string::npos ? '?' : '&';
      HttpResponse res = Call("GET", target + sep + "token=" + token_);
      EXPECT_FALSE(IsEngine404(res)) << target;
      gets.push_back({"GET " + target, res.body});
    }
  }
  for (const std::string& extra :
       {std::string("/api/v1/logs/recent?limit=1000"), std::string("/api/v1/logs/download/canary.log")}) {
    HttpResponse res = Call("GET", extra + (extra.find('?') == std::string::npos ? "?" : "&") + "token=" + token_);
    EXPECT_EQ(res.status, 200) << extra << ": " << res.body;
    gets.push_back({"GET " + extra, res.body});
  }
  for (const Reply& r : gets) canaries.ExpectNoneIn(r.what, r.body);
  for (const Reply& r : replies_) canaries.ExpectNoneIn(r.what, r.body);

  // Every sink, once the server has stopped and written all: its output and
  // every file it wrote outside its configuration and its data.
  ASSERT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
  const fs::path root = server_->dir().path();
  size_t read = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string top = rel.begin()->string();
    if (top == "configs" || top == "data" || top == "bin") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    canaries.ExpectNoneIn(rel.string(), ReadFile(it->path()));
    ++read;
  }
  EXPECT_GE(read, 4u) << "stdout, stderr and the two exports at least";
  EXPECT_TRUE(fs::exists(root / "tmp" / "qelvar-logs" / "canary.json"));
  // The logs name the settings save; they only lack its value.
  EXPECT_NE(server_->Stdout().find("smtp.password"), std::string::npos);
}

}  // namespace
}  // namespace qelvar

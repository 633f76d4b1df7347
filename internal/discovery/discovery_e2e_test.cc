// Discovery against the real qelvar-server, each case in a network namespace
// of its own: multicast there never leaves the machine, and the fixed ports
// 8081, 8082 and 5353 never collide between tests. The outer test (root
// namespace) makes the namespace and runs this binary inside it with
// `ip netns exec`, filtered to the inner case; without root or `ip` it skips.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/discovery/capability.h"
#include "internal/discovery/discovery_testing.h"
#include "internal/discovery/multicast.h"
#include "internal/discovery/protocol.h"
#include "pkg/openwisp/openwisp.h"
#include "platform/sql/sql.h"
#include "tests/log_entries.h"
#include "tests/netns.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::discovery {
namespace {

using json = nlohmann::json;
using testing::Eventually;
using testing::FakeAP;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kNetnsEnv = "QELVAR_DISCOVERY_NETNS";
constexpr const char* kSecret = "e2e-registration-secret";
constexpr const char* kMac = "aa:bb:cc:dd:ee:01";

// The outer half: this binary again, inside a fresh namespace with multicast
// on lo and the group routed to it, running only `inner`.
void RunInNamespace(const std::string& inner) {
  const tests::NamespaceRun run =
      tests::RunSelfInNamespace("qelvar-disc", kNetnsEnv, "InNamespace." + inner,
                                {{"ip", "-n", "@NS@", "link", "set", "lo", "multicast", "on"},
                                 {"ip", "-n", "@NS@", "route", "add", "224.0.0.0/4", "dev", "lo"}});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  EXPECT_EQ(run.status, 0) << "the case inside " << run.name << " failed";
}

// The inner half refuses to run anywhere but a namespace of its own.
bool InsideOwnNamespace() { return tests::InsideOwnNamespace(kNetnsEnv); }

uint64_t UdpOutDatagrams() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value) {
      if (name == "OutDatagrams") return std::stoull(value);
    }
  }
  return 0;
}

// The running server with an operator token and the management network on loopback.
class DiscoveryServer {
 public:
  DiscoveryServer() {
    tests::ServerOptions o;
    o.config_yaml = fmt::format("openwisp:\n  shared_secret: {}\n", kSecret);
    server_ = std::make_unique<tests::ServerProcess>(std::move(o));
  }

  void Start(bool seed = true) {
    // The "Listening" line comes before the bind: wait until it serves.
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    if (seed) {
      Seed("network.management_ip", "127.0.0.1");
      Seed("network.management_netmask", "255.255.255.0");
    }
    auto token = tests::LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    token_ = *token;
  }

  // A system setting written beside the server (the settings API comes later).
  void Seed(const std::string& key, const std::string& value) {
    if (!pool_) {
      auto pool = tests::OpenDatabase(*server_);
      ASSERT_TRUE(pool) << pool.error().What();
      pool_ = *pool;
    }
    auto res = pool_->Exec("UPDATE system_settings SET value = ? WHERE key = ?", {value, key});
    ASSERT_TRUE(res) << res.error().What();
    ASSERT_EQ(res->rows_affected, 1) << key;
  }

  tests::HttpResponse Call(std::string_view method, std::string_view path, std::string body = "", bool auth = true) {
    auto res = server_->Request(method, path, body, tests::ApiHeaders(auth ? token_ : ""));
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : tests::HttpResponse{};
  }

  // Starts discovery; refuses unless the management IP is on loopback and we
  // are in a namespace of our own.
  tests::HttpResponse StartDiscovery(const std::string& body) {
    EXPECT_TRUE(InsideOwnNamespace());
    if (!InsideOwnNamespace()) return {};
    auto ip = pool_->QueryRow("SELECT value FROM system_settings WHERE key = 'network.management_ip'");
    EXPECT_TRUE(ip && ip->Text(0).rfind("127.", 0) == 0);
    if (!ip || ip->Text(0).rfind("127.", 0) != 0) return {};
    return Call("POST", "/api/v1/discovery/start", body);
  }

  json Devices() { return json::parse(Call("GET", "/api/v1/discovery/devices").body, nullptr, false); }
  std::string StatusOf(const std::string& mac) {
    auto r = Call("GET", "/api/v1/discovery/devices/" + mac);
    if (r.status != 200) return "";
    return json::parse(r.body).value("status", "");
  }
  int64_t Scalar(const std::string& sql) {
    auto row = pool_->QueryRow(sql);
    return row ? row->Int(0) : -1;
  }

  tests::ServerProcess& process() { return *server_; }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<tests::ServerProcess> server_;
  std::shared_ptr<sql::Pool> pool_;
  std::string token_;
};

// The simulated AP: its agent socket on 127.0.0.2:8082 (every message to the
// controller leaves from it) and, for announcements, a socket on the group.
class SimulatedAP {
 public:
  SimulatedAP() : agent_("127.0.0.2", kAgentPort) {}

  bool JoinGroup() {
    group_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(group_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMulticastPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(group_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    ip_mreq m{};
    ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
    return ::setsockopt(group_fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  }
  ~SimulatedAP() {
    if (group_fd_ >= 0) ::close(group_fd_);
  }

  std::optional<json> Announcement(std::chrono::milliseconds timeout = qelvar::testing::kEventLimit) {
    pollfd p{group_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::string buf(4096, '\0');
    const ssize_t n = ::recv(group_fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return json::parse(buf, nullptr, false);
  }
  // The next message of `type` at the agent port.
  json Next(const std::string& type, std::chrono::milliseconds timeout = qelvar::testing::kEventLimit) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto d =
          agent_.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!d) break;
      auto j = json::parse(*d, nullptr, false);
      if (j.is_object() && j.value("type", "") == type) return j;
    }
    return {};
  }
  void Send(const json& message) { ASSERT_TRUE(agent_.SendTo("127.0.0.1", kUnicastPort, message.dump())); }
  void Respond(const std::string& status) {
    Send({{"type", "response"},
          {"status", status},
          {"device", {{"mac", kMac}, {"model", "Archer"}, {"version", "1"}, {"hostname", "ap-e2e"}}},
          {"network", {{"ip", "127.0.0.2"}, {"netmask", "255.0.0.0"}}}});
  }

 private:
  FakeAP agent_;
  int group_fd_ = -1;
};

// The whole exchange after the AP is listed: confirm, capabilities, registration.
void ConfirmCapabilitiesRegister(DiscoveryServer& s, SimulatedAP& ap) {
  auto c = s.Call("POST", std::string("/api/v1/discovery/devices/") + kMac + "/confirm", "{}");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(json::parse(c.body)["status"], "confirmed");
  json confirm = ap.Next("confirm");
  ASSERT_FALSE(confirm.is_null());
  // The server's own derivation, as registration checks it.
  const std::string per_ap =
      openwisp::DerivePerAPSecret(openwisp::SecretInEffect(kSecret, config::kBuiltInDefaultSharedSecret), kMac);
  EXPECT_EQ(confirm["shared_secret"], per_ap);
  EXPECT_FALSE(confirm.contains("force_reclaim"));
  EXPECT_EQ(s.StatusOf(kMac), "pending");
  ap.Send({{"type", "confirm_response"}, {"status", "accepted"}});
  ASSERT_TRUE(Eventually([&] { return s.StatusOf(kMac) == "registering"; }));

  const std::string doc = R"({"device":{"vendor":"Acme"},"capabilities":{"schema_version":"1.0","radios":[)"
                          R"({"band":"2.4G","he":{"supported":true}},{"band":"5G","he":{"supported":true}}]}})";
  ap.Send({{"type", "capability_report"},
           {"device", {{"mac", kMac}, {"vendor", "Acme"}, {"model", "Archer"}}},
           {"capabilities", json::parse(doc)},
           {"capability_hash", *CalculateCapabilityHash(doc)},
           {"hash_algorithm", "JCS-SHA256-BASE64URL"},
           {"retry_count", 0}});
  json answer = ap.Next("capability_response");
  ASSERT_FALSE(answer.is_null());
  EXPECT_EQ(answer["error_code"], 0);
  EXPECT_EQ(answer["session_token"].get<std::string>().size(), 43u);

  // Registration over HTTP with the per-AP secret.
  auto reg = s.process().Request(
      "POST", "/controller/register/",
      fmt::format("secret={}&name=ap-e2e&mac_address={}&backend=netjsonconfig.OpenWrt&model=Archer", per_ap, kMac),
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(reg);
  ASSERT_EQ(reg->status, 201) << reg->body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reg->body, m, std::regex("uuid: ([0-9a-f-]{36})"))) << reg->body;
  const std::string uuid = m[1];
  ap.Send({{"type", "registration_result"}, {"status", "success"}, {"uuid", uuid}, {"device", {{"mac", kMac}}}});
  ASSERT_TRUE(Eventually([&] { return s.StatusOf(kMac) == "managed"; }));
  ASSERT_TRUE(Eventually([&] {
    return s.Scalar("SELECT COUNT(*) FROM device_capabilities WHERE device_uuid = '" + uuid +
                    "' AND has_2_4g = 1 AND has_5g = 1 AND supports_wifi6 = 1 AND has_6g = 0") == 1;
  }));

  // Managed: a confirm is refused, a reclaim goes out with force_reclaim.
  auto again = s.Call("POST", std::string("/api/v1/discovery/devices/") + kMac + "/confirm");
  EXPECT_EQ(again.status, 400);
  EXPECT_THAT(again.body, HasSubstr("device is already managed"));
  auto reclaim = s.Call("POST", std::string("/api/v1/discovery/devices/") + kMac + "/reclaim");
  ASSERT_EQ(reclaim.status, 200) << reclaim.body;
  EXPECT_EQ(ap.Next("confirm")["force_reclaim"], true);
}

TEST(InNamespace, Multicast) {
  if (!InsideOwnNamespace()) GTEST_SKIP() << "runs inside its own namespace only";
  DiscoveryServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  SimulatedAP ap;
  ASSERT_TRUE(ap.JoinGroup());

  // API refusals first.
  EXPECT_EQ(s.Call("POST", "/api/v1/discovery/start", R"({"mode":"MULTICAST"})").status, 400);
  EXPECT_EQ(s.Call("POST", "/api/v1/discovery/start", R"({"mode":"unicast","filter":"managed"})").status, 400);
  EXPECT_EQ(s.Call("PUT", "/api/v1/discovery/config").status, 400);
  EXPECT_EQ(s.Call("POST", "/api/v1/discovery/stop").status, 400);
  auto empty = s.Devices();
  EXPECT_EQ(empty["total"], 0);
  EXPECT_EQ(empty["devices"], json::array());
  EXPECT_TRUE(empty["managed"].is_null());
  EXPECT_EQ(s.Call("GET", "/api/v1/discovery/status", "", false).status, 401);

  // No body: mode "both".
  auto started = s.StartDiscovery("");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["mode"], "both");
  EXPECT_EQ(s.StartDiscovery("").status, 400);
  auto first = ap.Announcement();
  ASSERT_TRUE(first) << s.process().Describe();
  EXPECT_EQ((*first)["type"], "discover");
  EXPECT_EQ((*first)["ac_url"], fmt::format("http://127.0.0.1:{}", s.port()));
  EXPECT_TRUE((*first)["validation_token"].is_string());
  auto second = ap.Announcement();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["validation_token"], (*first)["validation_token"]);

  ap.Respond("unmanaged");
  ASSERT_TRUE(Eventually([&] { return s.Devices()["total"] == 1; }));
  auto listed = s.Devices();
  EXPECT_EQ(listed["devices"][0]["device"]["mac"], "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(listed["unmanaged"].size(), 1u);
  auto missing = s.Call("GET", "/api/v1/discovery/devices/aa:00:00:00:00:99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("AA:00:00:00:00:99"));
  auto no_ip = s.Call("POST", "/api/v1/discovery/devices/aa:00:00:00:00:99/confirm");
  EXPECT_EQ(no_ip.status, 400);
  EXPECT_THAT(no_ip.body, HasSubstr("Device not found or IP not provided"));
  auto with_ip = s.Call("POST", "/api/v1/discovery/devices/aa:00:00:00:00:99/confirm", R"({"device_ip":"127.0.0.2"})");
  EXPECT_EQ(with_ip.status, 404);
  EXPECT_THAT(with_ip.body, HasSubstr("device not found: AA:00:00:00:00:99"));
  auto check = json::parse(s.Call("GET", std::string("/api/v1/discovery/devices/") + kMac + "/check").body);
  EXPECT_EQ(check["exists"], false);
  EXPECT_EQ(s.Call("PUT", "/api/v1/discovery/config", R"({"interval":5})").status, 200);

  ASSERT_NO_FATAL_FAILURE(ConfirmCapabilitiesRegister(s, ap));
  check = json::parse(s.Call("GET", std::string("/api/v1/discovery/devices/") + kMac + "/check").body);
  EXPECT_EQ(check["exists"], true);

  // After a stop the listener still answers: a confirm of a listed AP goes out.
  ASSERT_EQ(s.Call("POST", "/api/v1/discovery/stop").status, 200);
  auto status = json::parse(s.Call("GET", "/api/v1/discovery/status").body);
  EXPECT_FALSE(status.contains("mode"));
  auto reclaim = s.Call("POST", std::string("/api/v1/discovery/devices/") + kMac + "/reclaim");
  EXPECT_EQ(reclaim.status, 200) << reclaim.body;
  EXPECT_FALSE(ap.Next("confirm").is_null());
  EXPECT_EQ(s.Call("POST", "/api/v1/discovery/clear").status, 200);
  EXPECT_EQ(s.Devices()["total"], 0);

  // No secret reaches the log.
  const std::string out = s.process().Stdout() + s.process().Stderr();
  EXPECT_THAT(out, ::testing::Not(HasSubstr(kSecret)));
  const std::string per_ap = openwisp::DerivePerAPSecret(kSecret, kMac);
  EXPECT_THAT(out, ::testing::Not(HasSubstr(per_ap)));
}

TEST(InNamespace, UnicastScanAndTakenPort) {
  if (!InsideOwnNamespace()) GTEST_SKIP() << "runs inside its own namespace only";
  DiscoveryServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start());

  {
    FakeAP squatter("0.0.0.0", kUnicastPort);
    ASSERT_TRUE(squatter.ok());
    auto failed = s.StartDiscovery(R"({"mode":"unicast"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_THAT(failed.body, HasSubstr("failed to listen on unicast port: "));
    EXPECT_FALSE(json::parse(s.Call("GET", "/api/v1/discovery/status").body)["is_running"]);
  }
  SimulatedAP ap;
  auto started = s.StartDiscovery(R"({"mode":"unicast","filter":"all"})");
  ASSERT_EQ(started.status, 200) << started.body;
  // The scan of 127.0.0.0/24 reaches the agent port; a probe has no validation token.
  json probe = ap.Next("discover");
  ASSERT_FALSE(probe.is_null()) << s.process().Describe();
  EXPECT_FALSE(probe.contains("validation_token"));
  EXPECT_EQ(probe["ac_url"], fmt::format("http://127.0.0.1:{}", s.port()));
  ap.Respond("unmanaged");
  ASSERT_TRUE(Eventually([&] { return s.Devices()["total"] == 1; }));
  auto stats = json::parse(s.Call("GET", "/api/v1/discovery/stats").body);
  EXPECT_FALSE(stats.contains("multicast"));
  EXPECT_EQ(stats["discovered_devices"], 1);
  EXPECT_EQ(s.Call("PUT", "/api/v1/discovery/config", R"({"interval":5})").status, 409);
  ASSERT_NO_FATAL_FAILURE(ConfirmCapabilitiesRegister(s, ap));
  EXPECT_EQ(s.Call("POST", "/api/v1/discovery/clear").status, 200);
}

TEST(InNamespace, FloodAndQuietStart) {
  if (!InsideOwnNamespace()) GTEST_SKIP() << "runs inside its own namespace only";
  DiscoveryServer s;
  const uint64_t before = UdpOutDatagrams();
  ASSERT_NO_FATAL_FAILURE(s.Start(false));
  // A fresh server with default settings sends nothing until an operator starts discovery.
  std::this_thread::sleep_for(20s);
  EXPECT_EQ(UdpOutDatagrams(), before);

  ASSERT_NO_FATAL_FAILURE(s.Seed("network.management_ip", "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(s.Seed("network.management_netmask", "255.255.255.255"));
  ASSERT_EQ(s.StartDiscovery(R"({"mode":"unicast"})").status, 200);
  // Capability reports keep the workers busy (hash, answer) while the queue fills.
  std::string pad(1500, 'x');
  const std::string doc = R"({"pad":")" + pad + R"("})";
  const std::string report = json{
      {"type", "capability_report"},
      {"device", {{"mac", "aa:00:00:00:00:01"}}},
      {"capabilities", json::parse(doc)},
      {"capability_hash", *CalculateCapabilityHash(doc)},
      {"hash_algorithm",
       "JCS-SHA256-BASE64URL"}}.dump();
  FakeAP sender("127.0.0.3");
  // Rounds until the queue overflows: on a busy machine the kernel may drop a
  // whole round from the socket's buffer before the reader takes any of it.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] {
    for (int i = 0; i < 20000; ++i) sender.SendTo("127.0.0.1", kUnicastPort, report);
    return s.process().Stdout().find("處理隊列已滿，丟棄數據報") != std::string::npos;
  })) << s.process().Describe();
  EXPECT_EQ(s.Call("GET", "/health", "", false).status, 200);
  std::ifstream st(fmt::format("/proc/{}/status", s.process().pid()));
  std::string line;
  int64_t rss_kb = -1;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::stoll(line.substr(6));
  }
  EXPECT_GT(rss_kb, 0);
  EXPECT_LT(rss_kb, 512 * 1024) << "RSS " << rss_kb << " kB";
}

TEST(InNamespace, Announcer) {
  if (!InsideOwnNamespace()) GTEST_SKIP() << "runs inside its own namespace only";
  tests::TempDir dir;
  const int fd = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const logger::Logger log = tests::CaptureLogger(fd);
  SimulatedAP ap;
  ASSERT_TRUE(ap.JoinGroup());

  MulticastService m("ac-1", "org", "127.0.0.1", "http://127.0.0.1:9000", log);
  m.SetConfigUpdater([] { return std::pair<std::string, std::string>{"127.0.0.9", "255.0.0.0"}; });
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(m.Start().error().What(), "multicast service is already running");
  EXPECT_FALSE(m.IsUsingFallback());
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<json> burst;
  for (int i = 0; i < 3; ++i) {
    auto a = ap.Announcement();
    ASSERT_TRUE(a);
    burst.push_back(*a);
  }
  // The burst takes about two seconds; the source's address with the base URL's port.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(burst[0]["ac_url"], "http://127.0.0.9:9000");
  EXPECT_EQ(burst[2]["validation_token"], burst[0]["validation_token"]);
  EXPECT_FALSE(burst[0].contains("force_register"));
  m.UpdateInterval(500ms);
  EXPECT_EQ(m.GetStats()["send_interval"], "1s");
  EXPECT_TRUE(ap.Announcement());  // one period after the change
  ASSERT_TRUE(m.Stop());
  EXPECT_EQ(m.Stop().error().What(), "multicast service is not running");

  // An address that is not the host's: announcements still go out, from any interface.
  MulticastService fallback("ac-2", "org", "192.0.2.10", "", log);
  ASSERT_TRUE(fallback.Start());
  EXPECT_TRUE(fallback.IsUsingFallback());
  auto a = ap.Announcement();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["ac_url"], "http://192.0.2.10:8080");
  ASSERT_TRUE(fallback.Stop());

  // An announcement over 1024 bytes is never sent; the task keeps running.
  MulticastService big("ac-3", std::string(1100, 'o'), "127.0.0.1", "http://127.0.0.1:8080", log);
  ASSERT_TRUE(big.Start());
  EXPECT_FALSE(ap.Announcement(1500ms));
  ASSERT_TRUE(big.Stop());
  EXPECT_THAT(dir.Read("log"), HasSubstr("discovery message exceeds maximum size: "));
  ::close(fd);
}

TEST(DiscoveryE2E, Announcer) { RunInNamespace("Announcer"); }
TEST(DiscoveryE2E, Multicast) { RunInNamespace("Multicast"); }
TEST(DiscoveryE2E, UnicastScanAndTakenPort) { RunInNamespace("UnicastScanAndTakenPort"); }
TEST(DiscoveryE2E, FloodAndQuietStart) { RunInNamespace("FloodAndQuietStart"); }

}  // namespace
}  // namespace qelvar::discovery

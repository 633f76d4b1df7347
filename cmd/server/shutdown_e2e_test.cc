// End-to-end: SIGTERM to a busy server. A fleet of 1,000 devices keeps the
// ping prober's workers and queue full (each fake ping takes 5 s), Wi-Fi
// sessions are open and one upgrade operation waits; the stop must still run
// in its order, store what it owes and end with status 0 within 35 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/register_testing.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar::tests {
namespace {

using nlohmann::json;

constexpr char kSecret[] = "shutdown-e2e-secret";
constexpr int kDevices = 1000;
const std::vector<std::string> kClients = {"aa:bb:cc:10:00:01", "aa:bb:cc:10:00:02", "aa:bb:cc:10:00:03"};

// The messages of the log entries, in order: JSON entries on stdout by
// default, text lines ("[time] [LEVEL] [module] message | fields") on stderr
// in packaged mode.
std::vector<std::string> Messages(const ServerProcess& server, bool packaged) {
  std::vector<std::string> messages;
  const std::string out = packaged ? server.Stderr() : server.Stdout();
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    if (packaged) {
      // Past the third "] ": the message, up to its fields.
      size_t at = 0;
      for (int i = 0; i < 3 && at != std::string::npos; ++i) {
        at = line.find("] ", at);
        if (at != std::string::npos) at += 2;
      }
      if (line.empty() || line[0] != '[' || at == std::string::npos) continue;
      messages.push_back(line.substr(at, line.find(" | ", at) - at));
      continue;
    }
    if (line.empty() || line[0] != '{') continue;
    const json entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.contains("message")) messages.push_back(entry["message"].get<std::string>());
  }
  return messages;
}

bool Has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ShutdownE2ETest : public ::testing::TestWithParam<bool> {
 protected:
  bool packaged() const { return GetParam(); }

  ServerOptions Options(std::chrono::milliseconds ping_delay) const {
    ServerOptions o;
    if (packaged()) o.env["IS_PACKAGED"] = "true";
    // A request head that never ends holds the HTTP shutdown until the test
    // lets it go (the read limit is far above that).
    o.config_yaml =
        std::string("server:\n  read_timeout: 120s\njwt:\n  secret: shutdown-e2e\nopenwisp:\n  shared_secret: ") +
        kSecret + "\n";
    o.env["DATA_PATH"] = (data_.path() / "data").string();  // both runs share it
    o.ping_delay = ping_delay;
    return o;
  }

  static bool Serving(ServerProcess& server) { return static_cast<bool>(tests::WaitServing(server)); }

  // Registers an AP the way its agent does; nullopt (with a failure) when refused.
  static std::optional<handlers::testing::Registered> Register(ServerProcess& server, const std::string& mac,
                                                               const std::string& name) {
    auto reg = server.Request(
        "POST", "/controller/register/",
        handlers::testing::EncodeForm(
            {{"secret", kSecret}, {"mac_address", mac}, {"name", name}, {"backend", "netjsonconfig.OpenWrt"}}),
        {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_TRUE(reg && reg->status == 201) << (reg ? reg->body : reg.error().What());
    if (!reg || reg->status != 201) return std::nullopt;
    return handlers::testing::ParseRegistration(reg->body);
  }

  // A monitoring report of one wireless interface with these stations.
  static bool Report(ServerProcess& server, const handlers::testing::Registered& ap, const json& stations) {
    const json doc = {
        {"type", "NetJSON"},
        {"general", {{"hostname", "hall"}, {"uptime", 1000}, {"local_time", 1714560000}}},
        {"interfaces",
         json::array({{{"name", "wlan0"},
                       {"type", "wireless"},
                       {"wireless", {{"ssid", "Hall"}, {"mode", "access_point"}, {"clients", stations}}}}})}};
    auto posted = server.Request("POST", fmt::format("/api/v1/monitoring/device/{}/?key={}", ap.uuid, ap.key),
                                 doc.dump(), {{"Content-Type", "application/json"}});
    EXPECT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().What());
    return posted && posted->status == 200;
  }

  std::shared_ptr<sql::Pool> OpenDB() const {
    auto pool = tests::OpenDatabase(data_.path() / "data");
    EXPECT_TRUE(pool) << pool.error().What();
    return pool ? *pool : nullptr;
  }
  static std::string Scalar(sql::Pool& db, const std::string& q, sql::Args args = {}) {
    auto row = db.QueryRow(q, args);
    if (!row) return "<" + row.error().What() + ">";
    return row->IsNull(0) ? "<NULL>" : row->Values()[0].ToString();
  }

  TempDir data_;
};

TEST_P(ShutdownE2ETest, SigtermWithBusyPingerOpenSessionsAndAPendingUpgrade) {
  // A first run makes the schema and its settings rows; the fleet is seeded
  // in between so that the prober's first cycle at start-up queues all of it.
  {
    ServerProcess first(Options(std::chrono::milliseconds(0)));
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(Serving(first)) << first.Describe();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.WaitForExit(), 0) << first.Describe();
  }
  {
    auto db = OpenDB();
    ASSERT_TRUE(db);
    // Addresses 127.1.x.y: loopback, and nothing but the fake ping is ever pointed at them.
    auto seeded = db->Exec(
        "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
        "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
        "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT printf('00000000-0000-4000-8000-%012d', i), 'default', '', 'ap-' || i, "
        "printf('02:00:00:01:%02x:%02x', i / 256, i % 256), lower(hex(randomblob(16))), "
        "'127.1.' || (i / 250) || '.' || (i % 250 + 1), '127.1.' || (i / 250) || '.' || (i % 250 + 1), 0, 'M1', "
        "'OpenWrt', '', '', '', '1.0', '', 'ok', 'applied', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', "
        "datetime('now'), datetime('now') FROM n",
        {int64_t{kDevices}});
    ASSERT_TRUE(seeded) << seeded.error().What();
    ASSERT_TRUE(db->Exec("UPDATE system_settings SET value = '127.0.0.1' WHERE key = 'network.management_ip'"));
    db->Close();
  }

  ServerProcess server(Options(std::chrono::seconds(5)));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(Serving(server)) << server.Describe();

  // An AP with open Wi-Fi sessions, reported the way its agent does.
  const auto registered = Register(server, "AA:BB:CC:DD:EE:10", "Hall AP");
  ASSERT_TRUE(registered);
  const handlers::testing::Registered& ap = *registered;
  json stations = json::array();
  for (const std::string& mac : kClients) {
    stations.push_back({{"mac", mac},
                        {"signal", -55},
                        {"rx_bytes", 1000},
                        {"tx_bytes", 2000},
                        {"connected_time", 600},
                        {"ht", true},
                        {"wmm", true}});
  }
  ASSERT_TRUE(Report(server, ap, stations));

  auto login = server.Request("POST", "/api/v1/auth/login", R"({"username":"admin","password":"tulip947"})",
                              {{"Content-Type", "application/json"}});
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().What());
  const std::string token = json::parse(login->body)["access_token"];
  json active;
  qelvar::testing::WaitUntil([&] {
    auto r = server.Request("GET", "/api/v1/monitoring/device/" + ap.uuid + "/wifi-session/active/", "",
                            {{"Authorization", "Bearer " + token}});
    active = r ? json::parse(r->body, nullptr, false) : json();
    return active.is_object() && active["count"] == kClients.size();
  });
  ASSERT_EQ(active["count"], kClients.size()) << active.dump();

  // An operation waiting in the upgrade queue's table, for a device where nothing listens.
  auto db = OpenDB();
  ASSERT_TRUE(db);
  const std::string operation = *core::NewUUID();
  ASSERT_TRUE(
      db->Exec("INSERT INTO upgrade_operations (id, created_at, updated_at, device_uuid, status, progress, "
               "log) VALUES (?, datetime('now'), datetime('now'), ?, 'pending', 0, 'Queued')",
               {operation, std::string("00000000-0000-4000-8000-000000000001")}));

  // Every worker is inside a ping (five calls started, each 5 s long), the
  // rest of the fleet waits in the queue.
  qelvar::testing::WaitUntil([&] { return server.PingPids().size() >= 5; });
  ASSERT_GE(server.PingPids().size(), 5u) << server.Describe();
  ASSERT_FALSE(server.LivePingProcesses().empty());

  // A request still being read when the signal comes: the HTTP shutdown waits
  // for it, which leaves room for a second signal while the process stops.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(held, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  server.Signal(SIGTERM);
  const char* stopped = "All services stop procedures initiated";
  ASSERT_TRUE(packaged() ? server.WaitForStderr(stopped) : server.WaitForStdout(stopped)) << server.Describe();
  // While that request is still open the HTTP shutdown has not returned, so
  // the metrics store is not closed yet.
  const std::string during = packaged() ? server.Stderr() : server.Stdout();
  char byte = 0;
  ASSERT_LT(::recv(held, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "the held request ended too early";
  EXPECT_FALSE(Has(during, "Monitor service closed"));
  server.Signal(SIGTERM);  // while shutting down: no effect
  ::close(held);           // the HTTP shutdown may end now
  const std::optional<int> status = server.WaitForExit();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << server.Describe();
  EXPECT_EQ(*status, 0) << server.Describe();

  // No ping (nor anything it started) outlives the server; most of the fleet was never probed.
  EXPECT_THAT(server.LivePingProcesses(), ::testing::IsEmpty());
  EXPECT_LT(server.PingPids().size(), static_cast<size_t>(kDevices));

  // The stop lines, in their order, each once (the debug ones by default only).
  struct Line {
    const char* message;
    bool debug;
  };
  const std::vector<Line> lines = {
      {"Shutdown signal received, initiating graceful shutdown", false},
      {"Stopping application services", false},
      {"Stopping ping service", true},
      {"Ping service stopped", false},
      {"Stopping health monitor service", true},
      {"Health monitor service stopped", false},
      {"Stopping data retention service", true},
      {"Data retention service stopped", false},
      {"Stopping WiFi session V3 service", true},
      {"WiFi session V3 service stopped and data persisted", false},
      {"Stopping firmware upgrade queue", true},
      {"Firmware upgrade queue stopped", false},
      {"All services stop procedures initiated", false},
      {"Monitor service closed, write queue drained", false},
      {"Graceful shutdown completed", false},
  };
  std::vector<std::string> want;
  for (const Line& l : lines) {
    if (!l.debug || !packaged()) want.push_back(l.message);
  }
  const std::vector<std::string> messages = Messages(server, packaged());
  size_t at = 0;
  for (const std::string& m : messages) {
    if (at < want.size() && m == want[at]) ++at;
  }
  EXPECT_EQ(at, want.size()) << "missing or out of order: \"" << (at < want.size() ? want[at] : "") << "\"\n"
                             << server.Describe();
  for (const std::string& line : want) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
  }
  EXPECT_FALSE(Has(server.Stdout(), "[MAIN] Error during server shutdown"));
  EXPECT_TRUE(Has(server.Stderr(), "❌ Health monitor service stopped"));
  EXPECT_TRUE(Has(server.Stderr(), "❌ Data retention service stopped"));

  // What the stop owes the store.
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM wifi_sessions WHERE device_uuid = ?", {ap.uuid}),
            std::to_string(kClients.size()));
  EXPECT_EQ(Scalar(*db,
                   "SELECT COUNT(*) FROM wifi_sessions WHERE device_uuid = ? AND close_reason = 'app_shutdown' "
                   "AND stop_time IS NOT NULL",
                   {ap.uuid}),
            std::to_string(kClients.size()));
  EXPECT_EQ(Scalar(*db, "SELECT status FROM upgrade_operations WHERE id = ?", {operation}), "failed");
  EXPECT_THAT(Scalar(*db, "SELECT log FROM upgrade_operations WHERE id = ?", {operation}),
              ::testing::EndsWith("\nUpgrade aborted: Application shutdown"));
  db->Close();
}

// After a clean stop the data directory holds the database alone: the WAL is
// copied into it and emptied, so it starts the next run empty however long
// the last one wrote it.
TEST_P(ShutdownE2ETest, SigtermLeavesTheWalEmpty) {
  ServerProcess server(Options(std::chrono::milliseconds(0)));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(Serving(server)) << server.Describe();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Register(server, fmt::format("AA:BB:CC:DD:EF:{:02X}", i), fmt::format("AP {}", i)));
  }
  const std::filesystem::path wal = data_.path() / "data" / "qelvar.db-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  server.Signal(SIGTERM);
  ASSERT_EQ(server.WaitForExit(), 0) << server.Describe();
  std::error_code ec;
  const auto size = std::filesystem::file_size(wal, ec);
  EXPECT_TRUE(ec || size == 0) << size << " bytes left in the WAL";
  auto db = OpenDB();
  ASSERT_TRUE(db);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM devices WHERE name LIKE 'AP %'"), "20");
  db->Close();
}

// A writer outside the server that takes the database and never lets it go:
// every write of the stop (the Wi-Fi sessions, the metrics queue, the WAL)
// waits on it, and the stop still ends within its promise.
TEST_P(ShutdownE2ETest, AWriterThatNeverLetsGoStillStopsWithinThePromise) {
  ServerProcess server(Options(std::chrono::milliseconds(0)));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(Serving(server)) << server.Describe();
  const auto ap = Register(server, "AA:BB:CC:DD:EE:20", "Stuck AP");
  ASSERT_TRUE(ap);
  ASSERT_TRUE(Report(server, *ap, json::array({{{"mac", kClients[0]}, {"signal", -50}}})));

  auto db = OpenDB();
  ASSERT_TRUE(db);
  auto writer = db->Begin();
  ASSERT_TRUE(writer) << writer.error().What();
  ASSERT_TRUE(writer->Exec("UPDATE devices SET notes = 'held' WHERE uuid = ?", {ap->uuid}));

  const auto signalled = std::chrono::steady_clock::now();
  server.Signal(SIGTERM);
  const std::optional<int> status = server.WaitForExit();
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << server.Describe();
  EXPECT_LT(took, std::chrono::seconds(35)) << server.Describe();
  // Either the stop ended in time by itself, or its deadline ended it and said so.
  if (*status != 0) {
    EXPECT_EQ(*status, 1) << server.Describe();
    EXPECT_TRUE(Has(server.Stdout(), "[MAIN] Graceful shutdown timed out while ")) << server.Describe();
  }
  (void)writer->Rollback();
  db->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, ShutdownE2ETest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Packaged" : "Default"; });

}  // namespace
}  // namespace qelvar::tests

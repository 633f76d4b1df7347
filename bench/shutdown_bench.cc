// The real server's stop under load: SIGTERM to exit with 200,000 open Wi-Fi
// sessions (20 clients on each of 10,000 APs, stored open in the database and
// restored by the session engine at start) and a busy ping queue (the 10,000
// APs have 127.x addresses and the fake ping takes 10 s a call, as a real one
// does against a host that never answers). Afterwards: how many sessions were
// stored closed for the shutdown, and whether any ping child outlived it.
// Everything is seeded into the server's database before its only start.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"
#include "tests/log_entries.h"
#include "tests/server_harness.h"

namespace {

using namespace qelvar;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 10000;
constexpr int kClientsPerDevice = 20;
constexpr int kSessions = kDevices * kClientsPerDevice;
constexpr int kPingWorkers = 5;  // the ping service's workers, all of them busy when the signal comes

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Db(const tests::ServerProcess& server) { return (server.dir().path() / "data" / "qelvar.db").string(); }

// The settings every server under load gets, the fleet and its open sessions.
core::Status Seed(const tests::ServerProcess& server) {
  auto db = bench::OpenLoadServerDatabase(server);
  if (!db) return core::Fail(db.error());
  const std::string now = core::FormatTime(core::Now(), core::kSQLTime);
  const std::string started = core::FormatTime(core::Now() - std::chrono::hours(1), core::kWifiTime, true);
  auto st = db->Pool().InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < kDevices; ++i) {
      const std::string uuid = *core::NewUUID();
      const std::string address = fmt::format("127.10.{}.{}", i / 250, 1 + i % 250);
      auto dev = bench::InsertDevice(tx, {.uuid = uuid,
                                          .name = fmt::format("ap-{:05d}", i),
                                          .mac = fmt::format("02:00:00:{:02x}:{:02x}:01", i >> 8, i & 0xff),
                                          .last_ip = address,
                                          .management_ip = address,
                                          .created = now});
      if (!dev) return dev;
      for (int c = 0; c < kClientsPerDevice; ++c) {
        const std::string mac =
            fmt::format("0a:{:02x}:{:02x}:{:02x}:00:{:02x}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, c);
        auto client =
            tx.Exec("INSERT INTO wifi_clients (mac_address, vendor, ht, vht, he) VALUES (?, '', 1, 1, 0)", {mac});
        if (!client) return core::Fail(client.error());
        auto session = tx.Exec(
            "INSERT INTO wifi_sessions (device_uuid, wifi_client_mac, ssid, interface_name, start_time, "
            "download_bytes, upload_bytes, signal_strength) VALUES (?, ?, 'Office', 'wlan0', ?, ?, ?, ?)",
            {uuid, mac, started, int64_t{100000} + c, int64_t{50000} + c, int64_t{-50} - c});
        if (!session) return core::Fail(session.error());
      }
    }
    return core::Ok();
  });
  db->Pool().Close();
  return st;
}

struct Stored {
  int64_t closed = 0;  // stop time set, reason "app_shutdown"
  int64_t open = 0;    // no stop time
};

Stored CountSessions(const std::string& db_path) {
  sql::PoolOptions po;
  po.path = db_path;
  Stored s;
  auto pool = sql::Pool::Open(po);
  if (!pool) return s;
  if (auto r = (*pool)->QueryRow(
          "SELECT COUNT(*) FROM wifi_sessions WHERE stop_time IS NOT NULL AND close_reason = 'app_shutdown'")) {
    s.closed = r->Int(0);
  }
  if (auto r = (*pool)->QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE stop_time IS NULL")) s.open = r->Int(0);
  (*pool)->Close();
  return s;
}

// When the server logged `message` (its first entry), in seconds after it
// logged the signal; negative when either is missing.
double LoggedAt(const std::string& log, std::string_view message) {
  auto at = [&](std::string_view m) -> std::optional<core::TimePoint> {
    auto entries = tests::EntriesWith(log, m);
    if (entries.empty()) return std::nullopt;
    auto t = core::ParseStoredTime(entries.front().value("timestamp", ""));
    if (!t) return std::nullopt;
    return *t;
  };
  const auto signal = at("Shutdown signal received, initiating graceful shutdown");
  const auto then = at(message);
  if (!signal || !then) return -1;
  return std::chrono::duration<double>(*then - *signal).count();
}

int Run() {
  tests::ServerOptions o;
  o.env["IS_PACKAGED"] = "false";
  o.config_yaml = "jwt:\n  secret: bench\n";
  o.ping_delay = 10s;
  tests::ServerProcess server(o);
  const auto seed_start = Clock::now();
  if (auto st = Seed(server); !st) {
    std::fprintf(stderr, "seed: %s\n", st.error().What().c_str());
    return 1;
  }
  std::printf("INFO\tseeded %d devices and %d open sessions in %.1f s\n", kDevices, kSessions,
              Seconds(Clock::now() - seed_start));

  const auto exec_at = Clock::now();
  if (!server.Start()) return 1;
  bool ready = false;
  while (!ready && Clock::now() - exec_at < 300s && server.Running()) {
    auto r = server.Get("/health");
    ready = r && r->status == 200;
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  if (!ready) {
    std::fprintf(stderr, "server never ready\n%s\n", server.Describe().c_str());
    return 1;
  }
  std::printf("INFO\texec to a ready /health with the sessions restored: %.1f s\n", Seconds(Clock::now() - exec_at));
  // Every ping worker inside a call; the distributor meanwhile fills the queue.
  const auto busy_deadline = Clock::now() + 60s;
  while (server.PingPids().size() < kPingWorkers && Clock::now() < busy_deadline) std::this_thread::sleep_for(50ms);
  const size_t running_pings = server.PingPids().size();
  std::this_thread::sleep_for(1s);

  const auto signalled = Clock::now();
  server.Signal(SIGTERM);
  const auto status = server.WaitForExit(120s);
  const double stop_s = Seconds(Clock::now() - signalled);
  if (!status) {
    server.Signal(SIGKILL);
    (void)server.WaitForExit();
  }
  const std::string log = server.Stdout();
  const double wifi_from = LoggedAt(log, "Stopping WiFi session V3 service");
  const double wifi_to = LoggedAt(log, "WiFi session V3 service stopped and data persisted");
  std::printf(
      "INFO\tstop lines after the signal: ping stopped %.2f s, Wi-Fi sessions %.2f to %.2f s, upgrade queue "
      "stopped %.2f s, completed %.2f s\n",
      LoggedAt(log, "Ping service stopped"), wifi_from, wifi_to, LoggedAt(log, "Firmware upgrade queue stopped"),
      LoggedAt(log, "Graceful shutdown completed"));
  const Stored stored = CountSessions(Db(server));
  const std::vector<pid_t> alive = server.LivePingProcesses();
  for (pid_t pid : alive) ::kill(pid, SIGKILL);  // leftovers of this run's fake ping

  qelvar::bench::Report("shutdown: SIGTERM to exit, 200,000 open Wi-Fi sessions, busy ping queue",
                        status
                            ? fmt::format("{:.1f} s (exit status {}, {} pings running)", stop_s, *status, running_pings)
                            : "still running after 120 s",
                        "< 35 s, status 0", status && *status == 0 && stop_s < 35);
  qelvar::bench::Report("shutdown: of which closing and persisting the Wi-Fi sessions",
                        wifi_from >= 0 && wifi_to >= 0 ? fmt::format("{:.1f} s", wifi_to - wifi_from) : "not logged",
                        "printed", wifi_from >= 0 && wifi_to >= 0);
  qelvar::bench::Report("shutdown: sessions stored closed with \"app_shutdown\"",
                        fmt::format("{} sessions ({} left open)", stored.closed, stored.open),
                        fmt::format("{} sessions", kSessions), stored.closed == kSessions && stored.open == 0);
  qelvar::bench::Report("shutdown: ping children alive after the exit", fmt::format("{} processes", alive.size()),
                        "0 processes", alive.empty());
  return 0;
}

}  // namespace

int main() { return Run(); }

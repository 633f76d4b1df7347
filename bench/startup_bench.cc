// Start-up with a large fleet: exec of the real server binary to the first
// 200 from GET "/health" that says "ready", with 100,000 devices stored.
//
// A first run of the server lays out the data directory (schema, settings,
// identity); the fleet then goes in by SQL in one transaction. The fleet is
// mixed the way a running installation leaves it: most devices reported a
// monitoring status (fresh, stale, overloaded), some only a configuration,
// some never anything, a few deactivated. Every address is on 127.0.0.0/8 and
// the harness's fake ping answers the prober, so nothing leaves loopback.
//
// Two starts are timed: the first after seeding, which rates much of the fleet
// anew (health words, status records, alerts), and a restart, which finds the
// fleet already rated.
//
// For profiling a start by hand: `startup_bench DIR` keeps the data directory
// in DIR (seeded when it holds no database, reused after), and
// `startup_bench DIR seed` only seeds it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/report.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"
#include "tests/server_harness.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 100000;

// The stored health word and what the device last sent, by its number.
struct Shape {
  const char* health;
  bool deactivated;
  // Age of the monitoring status row; negative: no row.
  std::chrono::seconds status_age;
  double cpu;
  // Age of the configuration row; negative: no row.
  std::chrono::seconds config_age;
};

Shape ShapeOf(int i) {
  switch (i % 20) {
    case 0:
      return {"ok", false, 400s, 10, -1s};  // gone quiet: critical
    case 1:
      return {"ok", false, 200s, 10, -1s};  // quiet: problem, held back
    case 2:
      return {"ok", false, 20s, 95, -1s};  // overloaded
    case 3:
      return {"problem", false, 20s, 10, -1s};  // recovered
    case 4:
      return {"ok", false, -1s, 0, 100s};  // configuration reports only
    case 5:
      return {"ok", false, -1s, 0, -1s};  // never reported
    case 6:
      return {"unknown", true, -1s, 0, -1s};  // deactivated
    case 7:
      return {"critical", false, 3600s, 10, 3600s};  // long gone
    default:
      return {"ok", false, 20s, 10, 30s};  // healthy
  }
}

// 127.0.0.0/8 only: 127.1.0.0 upwards.
std::string AddressOf(int i) { return fmt::format("127.{}.{}.{}", 1 + (i >> 16), (i >> 8) & 0xff, i & 0xff); }

core::Status SeedFleet(const std::string& db_path) {
  sql::PoolOptions po;
  po.path = db_path;
  auto pool = sql::Pool::Open(po);
  if (!pool) return core::Fail(pool.error());
  const core::TimePoint now = core::Now();
  auto at = [&](std::chrono::seconds age) { return core::FormatTime(now - age, core::kSQLTime); };
  auto st = (*pool)->InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < kDevices; ++i) {
      const Shape s = ShapeOf(i);
      const std::string uuid = *core::NewUUID();
      const std::string created = at(3600s);
      auto dev = tx.Exec(
          "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, "
          "management_ip, is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, "
          "config_status, config_error_reason, config_backend, config_templates, config_context, config_config, "
          "created, modified) VALUES (?, 'default', '', ?, ?, ?, ?, NULL, ?, 'M', 'OpenWrt', '', '', '', '1', '', ?, "
          "'applied', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', ?, ?)",
          {uuid, fmt::format("ap-{:06d}", i),
           fmt::format("02:{:02x}:{:02x}:{:02x}:00:03", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff),
           fmt::format("key-{:06d}", i), AddressOf(i), s.deactivated ? 1 : 0, s.health, created, created});
      if (!dev) return core::Fail(dev.error());
      if (s.status_age >= 0s) {
        const std::string seen = at(s.status_age);
        auto ms = tx.Exec(
            "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
            "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
            "signal_strength, last_ping_check, created_at, updated_at) VALUES (?, 'ok', ?, 3600, ?, 40, 30, "
            "'[0,0,0]', 'reachable', 1, 0, 100, 5, -60, ?, ?, ?)",
            {uuid, seen, s.cpu, seen, created, seen});
        if (!ms) return core::Fail(ms.error());
      }
      if (s.config_age >= 0s) {
        auto cf = tx.Exec(
            "INSERT INTO configs (id, device_uuid, status, config, context, backend, checksum, error_message, "
            "created_at, updated_at) VALUES (?, ?, 'applied', '{}', '{}', 'netjsonconfig.OpenWrt', '', '', ?, ?)",
            {*core::NewUUID(), uuid, created, at(s.config_age)});
        if (!cf) return core::Fail(cf.error());
      }
    }
    return core::Ok();
  });
  (*pool)->Close();
  return st;
}

// Seconds from exec to a ready "/health"; negative when it never got there.
double TimeToReady(const tests::ServerOptions& o) {
  tests::ServerProcess server(o);
  const auto start = Clock::now();
  if (!server.Start()) return -1;
  bool ready = false;
  while (!ready && Clock::now() - start < 300s && server.Running()) {
    auto r = tests::HttpRequest(server.port(), "GET", "/health", "", {}, 2s);
    ready = r && r->status == 200 && r->body.find("\"ready\":true") != std::string::npos;
    if (!ready) usleep(5'000);
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  server.Signal(SIGTERM);
  (void)server.WaitForExit();
  return ready ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  tests::TempDir temp;
  // DIR and "seed" when given; flags meant for other benchmark programs are ignored.
  if (argc > 1 && argv[1][0] == '-') argc = 1;
  const std::filesystem::path data = argc > 1 ? std::filesystem::path(argv[1]) : temp.path() / "data";
  tests::ServerOptions o;
  o.env["IS_PACKAGED"] = "false";
  o.env["DATA_PATH"] = data.string();
  o.config_yaml = "jwt:\n  secret: bench\n";
  // The prober starts with the server and runs beside the passes. A real
  // "ping -c 10" to an AP that answers takes 9 s; answered at once, its five
  // workers would spawn shells back to back and take five cores from the
  // start-up being measured.
  o.ping_delay = std::chrono::seconds(9);
  if (!std::filesystem::exists(data / "qelvar.db")) {
    tests::ServerProcess layout(o);
    if (!layout.Start() || !layout.WaitForStdout("[SERVER] Listening on", 60s)) {
      std::fprintf(stderr, "server did not start:\n%s\n", layout.Describe().c_str());
      return 1;
    }
    layout.Signal(SIGTERM);
    (void)layout.WaitForExit();
    if (auto st = SeedFleet((data / "qelvar.db").string()); !st) {
      std::fprintf(stderr, "seed: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  if (argc > 2 && std::string_view(argv[2]) == "seed") return 0;
  for (const char* what : {"first start after seeding", "restart"}) {
    const double s = TimeToReady(o);
    bench::Report(fmt::format("start-up: exec to ready /health with 100,000 devices ({})", what),
                  s < 0 ? "never ready" : fmt::format("{:.1f} s", s), "< 15 s", s >= 0 && s < 15);
  }
  return 0;
}

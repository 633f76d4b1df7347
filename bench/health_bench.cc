// Health monitor and monitoring reads, in-process on a real database file:
// the CPU of a periodic health pass over 10,000 and 100,000 reporting devices
// as the server holds them (a status record in the metrics store and a
// configuration row each, the alert service attached); one periodic health
// pass over 100,000 devices with SQL statuses only (no alert hook), a 24-hour
// chart of one device with a sample every 60 s for 30 days (from the metrics
// store and from SQL), and the operator's monitoring device list at
// page_size 100 (the real server's start to a ready "/health" is the
// start-up benchmark's). Log output goes to /dev/null while the in-process
// calls run.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/api/handlers/monitor_handler.h"
#include "internal/database/database.h"
#include "internal/database/metrics_kv_store.h"
#include "internal/repository/alert_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/services/alerts/alerts.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitoring.h"
#include "platform/core/uuid.h"
#include "platform/http/router.h"
#include "platform/sql/sql.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The fleet that main seeds for the SQL-status pass, the charts and the device list.
// PassCPUSeconds takes its own count instead.
constexpr int kDevices = 100000;

using bench::Quiet;

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};

// Calls five times untimed, so that first-use costs stay out of the figures, then times each of
// `runs` calls by itself in wall time.
Figures Measure(int runs, const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) call();
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {bench::Percentile(ms, 0.5), bench::Percentile(ms, 0.99)};
}

// An aim of 0 or less means there is none: the p99 line shows "-" and passes. With an aim of 20, a
// p99 of 25 ms fails. The p50 is printed for information and passes whatever it is.
void Print(const std::string& what, const Figures& f, double aim_ms) {
  bench::Report(what + " p50", fmt::format("{:.2f} ms", f.p50_ms), "-", true);
  bench::Report(what + " p99", fmt::format("{:.2f} ms", f.p99_ms),
                aim_ms > 0 ? fmt::format("< {:.0f} ms", aim_ms) : "-", aim_ms <= 0 || f.p99_ms < aim_ms);
}

// This clock adds up the CPU time of all threads of the process, so work that a pass hands to
// other threads counts too, while time spent blocked does not. 2 s and 500,000,000 ns give 2.5.
double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU seconds of one periodic pass (the median of three, after a first
// pass that writes the fleet's health words) over `count` devices that report:
// each has a configuration row a minute old and the status record a monitoring
// report leaves, ten seconds old, in the metrics store.
double PassCPUSeconds(const std::filesystem::path& root, int count, FILE* devnull) {
  // Each count gets a directory and database of its own, so the 10,000 fleet never mixes with the
  // 100,000 one. A negative result means the setup failed, and the caller must test for it before
  // comparing with an aim.
  const std::filesystem::path dir = root / fmt::format("pass-{}", count);
  auto db = bench::OpenBenchDatabase(dir, devnull);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().What().c_str());
    return -1;
  }
  // Every age below is counted from this one moment, so the time spent seeding comes on top of it
  // by the time the passes run.
  const core::TimePoint now = core::Now();
  const std::string created = core::FormatTime(now - std::chrono::hours(1), core::kSQLTime);
  const std::string configured = core::FormatTime(now - std::chrono::minutes(1), core::kSQLTime);
  std::vector<std::string> uuids;
  uuids.reserve(static_cast<size_t>(count));
  auto seeded = db->Pool().InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < count; ++i) {
      const std::string uuid = *core::NewUUID();
      // Kept because the status records are written after this transaction, once the monitor
      // service exists, and must carry the same UUIDs as the device rows.
      uuids.push_back(uuid);
      // The index is spread over three bytes of the MAC address, which keeps addresses distinct up
      // to 16,777,216 devices: i = 70,000 is 0x011170 and gives 02:01:11:70:00:02.
      if (auto st = bench::InsertDevice(
              tx, {uuid, fmt::format("ap-{:06d}", i),
                   fmt::format("02:{:02x}:{:02x}:{:02x}:00:02", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff),
                   "127.0.0.1", std::nullopt, created});
          !st) {
        return st;
      }
      auto cfg = tx.Exec(
          "INSERT INTO configs (id, device_uuid, status, config, context, backend, checksum, error_message, "
          "version, created_at, updated_at) VALUES (?, ?, 'applied', '{}', '{}', 'netjsonconfig.OpenWrt', 'c', '', "
          "1, ?, ?)",
          {*core::NewUUID(), uuid, configured, configured});
      if (!cfg) return core::Fail(cfg.error());
    }
    return core::Ok();
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().What().c_str());
    return -1;
  }
  std::vector<double> cpu;
  {
    Quiet quiet;
    services::MonitorServiceOptions mo;
    mo.packaged = false;
    auto monitor = services::NewMonitorService(*db, (dir / "data").string(), mo);
    // Without a metrics store the records have nowhere to go and the pass would measure something
    // else, so this counts as a failed setup.
    if (monitor->KVStore() == nullptr) return -1;
    const std::string seen = database::FormatStatusTime(now - std::chrono::seconds(10));
    for (const std::string& uuid : uuids) {
      // The record is written as ready-made JSON text, its keys in alphabetical order. The doubled
      // braces are fmt escapes, and the three placeholders take the UUID and then the same time
      // for the last ping check and for last seen. Note that load_average is a string that
      // contains an array, not an array.
      const std::string record = fmt::format(
          R"({{"chip_temperature":48.5,"cpu_usage":12.5,"device_uuid":"{}","disk_usage":31.0,"last_ping_check":"{}",)"
          R"("last_seen":"{}","load_average":"[0.21,0.18,0.12]","memory_usage":44.2,"ping_loss":0.0,)"
          R"("ping_rtt":0.042,"ping_status":"reachable","signal_strength":-61,"status":"ok","uptime":86400,)"
          R"("uptime_percentage":100.0,"wifi_clients":3}})",
          uuid, seen, seen);
      (void)monitor->KVStore()->WriteMonitoringStatusText(uuid, record);
    }
    auto devices = repository::NewDeviceRepository(*db, {.packaged = false});
    auto alerts_repo = repository::NewAlertRepository(*db, logger::Logger{}, {.packaged = false});
    auto notifications =
        services::NewNotificationService(*db, nullptr, logger::Logger{}, {.packaged = false, .cache = {}});
    // The alert service and the monitoring service it is given share one device repository, and
    // all of them work on this function's database.
    auto alerts =
        services::NewAlertService(alerts_repo, devices, services::NewMonitoringService(devices), notifications,
                                  logger::Logger{}, {.now = nullptr, .cache = {}, .packaged = false});
    services::HealthMonitorOptions ho;
    ho.packaged = false;
    services::HealthMonitorService health(*db, monitor, nullptr, logger::Logger(), ho);
    // Attached before the first pass, so the untimed pass and the three timed ones all run with
    // the alert service in place.
    health.SetAlertService(alerts);
    health.checkDeviceHealth();  // the fleet's words and first checks are written
    for (int run = 0; run < 3; ++run) {
      const double start = ProcessCPUSeconds();
      health.checkDeviceHealth();
      cpu.push_back(ProcessCPUSeconds() - start);
    }
    // The monitor is closed while the database is still open. The pool is closed after this block,
    // when the services that use it are gone, and only then is the directory removed.
    monitor->Close();
  }
  db->Pool().Close();
  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup cannot lose the figures already
  // taken.
  std::filesystem::remove_all(dir, ec);
  std::sort(cpu.begin(), cpu.end());
  // Three sorted values, so index 1 is the median and one disturbed pass does not decide the
  // figure.
  return cpu[cpu.size() / 2];
}

}  // namespace

int main() {
  // The process id in the name keeps runs that overlap from sharing a directory. The fleets of
  // PassCPUSeconds live in subdirectories of it.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qelvar-health-bench-{}", ::getpid());
  FILE* devnull = std::fopen("/dev/null", "w");
  auto db = bench::OpenBenchDatabase(dir, devnull);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().What().c_str());
    return 1;
  }
  // Under 1 % of two cores every 30 s is 0.6 s of CPU a pass at 100,000
  // devices; the pass is linear, so 0.06 s at 10,000.
  for (const auto& [count, aim] : {std::pair<int, double>{10000, 0.06}, {100000, 0.6}}) {
    const double cpu = PassCPUSeconds(dir, count, devnull);
    // The test for `cpu >= 0` matters: a failed setup returns -1, which would otherwise count as
    // below the aim.
    bench::Report(fmt::format("health: CPU of a periodic pass over {} reporting devices, alert service attached",
                              count == 10000 ? "10,000" : "100,000"),
                  fmt::format("{:.3f} s", cpu), fmt::format("< {:.2f} s", aim), cpu >= 0 && cpu < aim);
  }

  const core::TimePoint now = core::Now();
  const std::string fresh = core::FormatTime(now, core::kSQLTime);
  std::string chart_device;

  // 100,000 healthy devices, each with a fresh status row; 30 days of
  // per-minute CPU samples for the first one.
  auto seeded = db->Pool().InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < kDevices; ++i) {
      const std::string uuid = *core::NewUUID();
      // The first device is the one that gets the samples, and both charts are read for it.
      if (i == 0) chart_device = uuid;
      auto ins = tx.Exec(
          "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
          "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
          "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
          "VALUES (?, 'default', '', ?, ?, 'k', '127.0.0.1', NULL, 0, 'M', 'OpenWrt', '', '', '', '1', '', 'ok', "
          "'pending', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', ?, ?)",
          {uuid, fmt::format("ap-{:06d}", i),
           fmt::format("02:{:02x}:{:02x}:{:02x}:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff), fresh, fresh});
      if (!ins) return core::Fail(ins.error());
      // The status goes into the SQL table only. No record is written to the metrics store for
      // these devices, which is what sets this fleet apart from the one in PassCPUSeconds.
      auto st = tx.Exec(
          "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
          "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
          "signal_strength, last_ping_check, created_at, updated_at) VALUES (?, 'ok', ?, 60, 10, 20, 30, "
          "'[0,0,0]', 'reachable', 1, 0, 100, 3, -60, ?, ?, ?)",
          {uuid, fresh, fresh, fresh, fresh});
      if (!st) return core::Fail(st.error());
    }
    // One sample a minute for 30 days is 43,200 rows, of which a one-day chart spans about 1,440.
    // Sample m lies m minutes back and has the value m % 100; the loop that fills the metrics
    // store repeats this formula, so both charts draw on the same data. Change the two together.
    for (int m = 0; m < 30 * 24 * 60; ++m) {
      auto st = tx.Exec(
          "INSERT INTO device_metrics (id, device_uuid, metric_type, value, unit, key, extra, timestamp, created_at) "
          "VALUES (?, ?, 'cpu', ?, '%', '', '', ?, ?)",
          {*core::NewUUID(), chart_device, static_cast<double>(m % 100),
           core::FormatTime(now - std::chrono::minutes(m), core::kSQLTime), fresh});
      if (!st) return core::Fail(st.error());
    }
    return core::Ok();
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().What().c_str());
    return 1;
  }
  (void)db->Pool().Exec("ANALYZE");

  // The results are declared outside the block so that they can be printed once Quiet has ended.
  double pass_ms = 0;
  Figures kv_chart, sql_chart, list;
  size_t kv_points = 0, sql_points = 0, list_rows = 0;
  {
    Quiet quiet;
    services::MonitorServiceOptions mo;
    mo.packaged = false;
    auto monitor = services::NewMonitorService(*db, (dir / "data").string(), mo);
    std::vector<database::MetricsEntry> samples;
    for (int m = 0; m < 30 * 24 * 60; ++m) {
      samples.push_back({chart_device, "cpu", "", static_cast<double>(m % 100), now - std::chrono::minutes(m)});
    }
    // The loop above produces the newest sample first; reversed, the batch goes to the store from
    // oldest to newest.
    std::reverse(samples.begin(), samples.end());
    if (monitor->KVStore() != nullptr) (void)monitor->KVStore()->WriteMetrics(samples);

    services::HealthMonitorOptions ho;
    ho.packaged = false;
    // No alert service is set on this monitor, so this pass leaves out the work that the fleets
    // above include.
    services::HealthMonitorService health(*db, monitor, nullptr, logger::Logger(), ho);
    health.checkDeviceHealth();  // warm
    // This is wall time of a single pass after one warm-up, not the CPU time that PassCPUSeconds
    // takes, so the two figures are not directly comparable.
    const auto start = Clock::now();
    health.checkDeviceHealth();
    pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    services::MetricReads reads(monitor);
    // Each call overwrites the point count and the last one is printed at the end, where it shows
    // whether the chart had data behind it.
    kv_chart = Measure(100, [&] { kv_points = reads.GetChartDataV2(chart_device, "cpu", "1d")->values.size(); });
    sql_chart = Measure(100, [&] { sql_points = reads.GetChartData(chart_device, "cpu", "1d")->values.size(); });

    auto devices = std::make_shared<services::DeviceService>(*db, repository::NewDeviceRepository(*db));
    // Connects the device service to the same monitor that the handler gets, before the first
    // request is served.
    services::ConnectDeviceService(*devices, monitor);
    auto handler = handlers::NewMonitorHandler(monitor, devices);
    http::Engine engine;
    // The route runs on an engine inside this process, so the figure covers routing, handler and
    // reply, but no socket.
    engine.GET("/api/v1/monitoring/device/", [&](http::Context& c) { handler->ListDeviceMonitoring(c); });
    int page = 1;
    list = Measure(100, [&] {
      http::Request r;
      // The page changes with each call, so the same page is not asked for twice in a row. The
      // first call asks for page 2, the 49th for page 50 and the 50th for page 1; at 100 a page,
      // that walks through 5,000 of the 100,000 devices.
      r.target = fmt::format("/api/v1/monitoring/device/?page_size=100&page={}", page++ % 50 + 1);
      // This holds the size of the reply body in bytes, and is printed as such.
      list_rows = engine.Serve(r).body.size();
    });
    monitor->Close();
  }
  // Closed only here, after the last block that runs with Quiet; the stream was handed to every
  // OpenBenchDatabase call.
  std::fclose(devnull);
  std::printf("points: store %zu, sql %zu; list reply %zu bytes\n", kv_points, sql_points, list_rows);
  bench::Report("health: periodic pass over 100,000 devices, no alert hook", fmt::format("{:.0f} ms", pass_ms),
                "< 2000 ms", pass_ms < 2000);
  // The last argument is the aim for the p99 in milliseconds. The device list passes 0 and is
  // therefore printed without being judged.
  Print("24-hour chart, 30 days stored, from the metrics store", kv_chart, 20);
  Print("24-hour chart, 30 days stored, from SQL", sql_chart, 50);
  Print("monitoring device list, page_size 100 (100,000 devices)", list, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // A missed aim shows in the report lines and does not change this return value; main returns 1
  // only when the database cannot be opened or seeded.
  return 0;
}

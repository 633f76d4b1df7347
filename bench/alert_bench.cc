// The alert checks of one health pass over 100,000 devices, in-process on a
// real database file: every device checked from a monitoring status (one in
// a hundred with a high CPU, which raises; one in a hundred with an active
// alert whose condition ended, which clears), then the same pass again (the
// raises now limited). And the alert list over 100,000 stored alerts: the
// time to read it and the size of its JSON (the list has no limit). Log
// output goes to /dev/null while the calls run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/database/database.h"
#include "internal/repository/alert_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/services/alerts/alerts.h"
#include "internal/services/monitoring/monitoring.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 100000;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qelvar-alert-bench-{}", ::getpid());
  FILE* devnull = std::fopen("/dev/null", "w");
  auto db = bench::OpenBenchDatabase(dir, devnull);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().What().c_str());
    return 1;
  }

  // 100,000 devices; every hundredth (offset 50) with an active memory alert that the pass clears.
  std::vector<std::string> uuids;
  auto seeded = db->Pool().InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < kDevices; ++i) {
      const std::string uuid = *core::NewUUID();
      uuids.push_back(uuid);
      auto ins = tx.Exec(
          "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
          "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
          "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
          "VALUES (?, 'default', '', ?, ?, 'k', '10.0.0.1', NULL, 0, 'M', 'OpenWrt', '', '', '', '1', '', 'ok', "
          "'pending', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', datetime('now'), datetime('now'))",
          {uuid, fmt::format("ap-{:06d}", i),
           fmt::format("02:{:02x}:{:02x}:{:02x}:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff)});
      if (!ins) return core::Fail(ins.error());
      if (i % 100 == 50) {
        auto a = tx.Exec(
            "INSERT INTO alerts (device_uuid, type, condition, status, message, details, value, threshold, "
            "acknowledged_by, created_at, updated_at) VALUES (?, 'alert', 'memory_high', 'active', "
            "'Memory usage is above threshold', '', 95, 92, '', datetime('now'), datetime('now'))",
            {uuid});
        if (!a) return core::Fail(a.error());
      }
    }
    return core::Ok();
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().What().c_str());
    return 1;
  }
  (void)db->Pool().Exec("ANALYZE");

  auto devices = repository::NewDeviceRepository(*db, {.packaged = false});
  auto alerts_repo = repository::NewAlertRepository(*db, logger::Logger{}, {.packaged = false});
  auto notifications =
      services::NewNotificationService(*db, nullptr, logger::Logger{}, {.packaged = false, .cache = {}});
  auto alerts = services::NewAlertService(alerts_repo, devices, services::NewMonitoringService(devices), notifications,
                                          logger::Logger{}, {.now = nullptr, .cache = {}, .packaged = false});

  // As a health pass checks them: a chunk of 500 devices shares one read of
  // their active alerts, and its writes one transaction.
  constexpr int kChunk = 500;
  auto pass = [&] {
    int failures = 0;
    for (int from = 0; from < kDevices; from += kChunk) {
      const std::vector<std::string> chunk_uuids(uuids.begin() + from, uuids.begin() + from + kChunk);
      auto batch = db->Pool().BeginBatch();
      auto chunk = alerts->ReadChunk(chunk_uuids);
      for (int i = from; i < from + kChunk; ++i) {
        models::MonitoringStatus s;
        s.CPUUsage = i % 100 == 0 ? 95 : 20;
        s.MemoryUsage = 40;
        s.DiskUsage = 30;
        s.SignalStrength = -55;
        s.LastSeen = core::Now();
        const std::string name = fmt::format("ap-{:06d}", i);
        if (!alerts->CheckWithStatus({uuids[i], name, "ok"}, s, chunk.get())) ++failures;
      }
    }
    return failures;
  };
  double first = 0, second = 0;
  int failed = 0;
  {
    bench::Quiet quiet;
    auto start = Clock::now();
    failed += pass();
    first = Seconds(start);
    start = Clock::now();
    failed += pass();
    second = Seconds(start);
  }
  const auto stats = alerts_repo->GetAlertStats();
  std::printf("checks failed: %d; alerts: active %lld, cleared %lld\n", failed,
              stats ? static_cast<long long>(stats->at("active_count")) : -1LL,
              stats ? static_cast<long long>(stats->at("cleared_count")) : -1LL);
  bench::Report("alert checks of one health pass, 100,000 devices (1,000 raises, 1,000 clears)",
                fmt::format("{:.2f} s", first), "< 8 s (10 s pass less its 2 s without alerts)", first < 8);
  bench::Report("alert checks of the next pass, 100,000 devices (raises limited)", fmt::format("{:.2f} s", second),
                "< 8 s", second < 8);

  // 100,000 stored alerts for the list.
  (void)db->Pool().InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < kDevices - 2000; ++i) {
      auto a = tx.Exec(
          "INSERT INTO alerts (device_uuid, type, condition, status, message, details, value, threshold, "
          "acknowledged_by, created_at, updated_at) VALUES (?, 'warning', 'signal_strength_low', 'cleared', "
          "'Signal strength is below threshold', '', -75, -70, '', datetime('now'), datetime('now'))",
          {uuids[i]});
      if (!a) return core::Fail(a.error());
    }
    return core::Ok();
  });
  size_t count = 0, bytes = 0;
  double list_s = 0;
  {
    bench::Quiet quiet;
    const auto start = Clock::now();
    auto list = alerts->GetAlerts({});
    if (list) {
      std::string out;
      core::JsonWriter w(out);
      w.BeginArray();
      for (const auto& a : *list) orm::WriteJson(w, a);
      w.EndArray();
      count = list->size();
      bytes = out.size();
    }
    list_s = Seconds(start);
  }
  bench::Report(fmt::format("alert list, all {} alerts with their devices: read and encode", count),
                fmt::format("{:.0f} ms", list_s * 1000), "-", true);
  bench::Report("alert list reply size", fmt::format("{:.1f} MB", bytes / 1e6), "-", true);
  std::fclose(devnull);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

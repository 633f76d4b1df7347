// The device list over 100,000 devices, in-process on a real database file:
// the first page of 20 with its monitoring figures (the device service's
// list, monitoring-table path), a text search, and the tag query at
// repository level (the index path of packaged mode). Each figure is the p99
// of repeated calls; p50 is printed beside it. Log output goes to /dev/null
// while the calls run.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // list parameters by designated initializers
#include <fcntl.h>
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
#include "internal/database/database.h"
#include "internal/repository/device_repository.h"
#include "internal/services/devices/devices.h"
#include "platform/core/uuid.h"

namespace {

using namespace qelvar;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 100000;
constexpr int kTagWords = 1000;  // about 100 devices per tag

// Both figures are in milliseconds and stay 0 until Measure fills them.
struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};

// Calls the workload five times untimed, then times each of the next `runs` calls separately. The
// untimed calls have the same side effects as the timed ones, so a counter that the callback
// advances moves on by runs + 5.
Figures Measure(int runs, const std::function<void()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) call();  // warm the caches
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return {bench::Percentile(ms, 0.5), bench::Percentile(ms, 0.99)};
}

// Gives one workload two report lines. The p50 line has no aim and is passed as met; the p99 line
// meets its aim only when strictly below it.
void Print(const std::string& what, const Figures& f, double aim_ms) {
  bench::Report(what + " p50", fmt::format("{:.2f} ms", f.p50_ms), "-", true);
  bench::Report(what + " p99", fmt::format("{:.2f} ms", f.p99_ms), fmt::format("< {:.0f} ms", aim_ms),
                f.p99_ms < aim_ms);
}

}  // namespace

int main() {
  // The process id in the name gives two runs at the same time separate directories.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qelvar-device-list-bench-{}", ::getpid());
  FILE* devnull = std::fopen("/dev/null", "w");
  auto db = bench::OpenBenchDatabase(dir, devnull);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().What().c_str());
    return 1;
  }

  // 100,000 devices in one transaction, a status row for every tenth.
  auto seeded = db->Pool().InTx([&](sql::Tx& tx) -> core::Status {
    for (int i = 0; i < kDevices; ++i) {
      const std::string uuid = *core::NewUUID();
      // Each part is a remainder of i, and the day stops at 28 so that the date exists in February
      // too. Device 61 gets 2024-02-06 13:01:01.
      const std::string created = fmt::format("2024-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.000000000+00:00", 1 + i % 12,
                                              1 + i % 28, i % 24, i % 60, (i / 60) % 60);
      // The MAC carries the low 24 bits of i, enough to keep 100,000 devices distinct: device
      // 99999 (0x1869f) gets 02:01:86:9f:00:01. Tags are two words, "t3 t21" for device 3. As 7
      // and 1000 share no factor, each word is the first tag of 100 devices and the second tag of
      // 100.
      auto ins = tx.Exec(
          "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
          "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
          "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
          "VALUES (?, 'default', '', ?, ?, 'k', '10.0.0.1', NULL, 0, 'M', 'OpenWrt', '', '', '', '1', ?, 'ok', "
          "'pending', '', 'netjsonconfig.OpenWrt', '[]', '{}', '{}', ?, ?)",
          {uuid, fmt::format("ap-{:06d}", i),
           fmt::format("02:{:02x}:{:02x}:{:02x}:00:01", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff),
           fmt::format("t{} t{}", i % kTagWords, (i * 7) % kTagWords), created, created});
      // The first refused insert ends the seeding, and its error reaches the check after the
      // transaction.
      if (!ins) return core::Fail(ins.error());
      if (i % 10 == 0) {
        auto st = tx.Exec(
            "INSERT INTO monitoring_statuses (device_uuid, status, last_seen, uptime, wifi_clients, created_at, "
            "updated_at) VALUES (?, 'ok', '2024-05-01 08:30:00', 60, 3, datetime('now'), datetime('now'))",
            {uuid});
        if (!st) return core::Fail(st.error());
      }
    }
    return core::Ok();
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().What().c_str());
    return 1;
  }
  (void)db->Pool().Exec("ANALYZE");

  services::DeviceService svc(*db, repository::NewDeviceRepository(*db, {.packaged = false}));
  auto packaged_repo = repository::NewDeviceRepository(*db, {.packaged = true});
  Figures first, search, tags;
  // Each holds the row count of its workload's last call. A failed call stores 0, so a query that
  // is fast because it found nothing shows in the printed line.
  size_t first_rows = 0, search_rows = 0, tag_rows = 0;
  // Shared by the search and the tag query. The search uses 0 to 104, its five warm-up calls
  // included, so the tag query begins at t105.
  int n = 0;
  {
    // Lives only for this block, so the figures are printed after it is gone.
    bench::Quiet quiet;
    first = Measure(200, [&] {
      auto page = svc.ListDevices({.Page = 1, .PageSize = 20, .Search = "", .Status = "", .Groups = {}, .OrderBy = ""});
      first_rows = page ? page->Results.size() : 0;
    });
    search = Measure(100, [&] {
      // The term changes with each call, so no search repeats an earlier one. The first is
      // "ap-0100", which begins the 100 names ap-010000 to ap-010099, more than a page of 20.
      auto page = svc.ListDevices({.Page = 1,
                                   .PageSize = 20,
                                   .Search = fmt::format("ap-0{}", 100 + (n++ % 800)),
                                   .Status = "",
                                   .Groups = {},
                                   .OrderBy = ""});
      search_rows = page ? page->Results.size() : 0;
    });
    tags = Measure(200, [&] {
      auto found = packaged_repo->GetDevicesByTags({fmt::format("t{}", n++ % kTagWords)});
      tag_rows = found ? found->size() : 0;
    });
  }
  std::fclose(devnull);
  std::printf("rows: first page %zu, search page %zu, tag query %zu\n", first_rows, search_rows, tag_rows);
  Print("device list, first page of 20 with figures (100,000 devices)", first, 30);
  Print("device list, text search (100,000 devices)", search, 150);
  Print("GetDevicesByTags, one tag (100,000 devices)", tags, 10);
  // With an error code passed in, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// Data retention over one million old metric rows, in process on a database
// of the full schema, while two writers keep going beside it the way the
// report-status and monitoring posts write: a device row updated, and a fresh
// metric row inserted, each in its own write transaction. Retention deletes in
// batches of one transaction each, so no writer should wait long; a writer's
// longest wait is the longest the writer lock was held against it, which is
// more than one batch when the writers lose the lock to the next batch.
// Then a backup of the database grown to kBackupBytes while monitoring writes
// arrive at 1,000/s; the archive is extracted and its database checked.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/report.h"
#include "internal/repository/settings_repository.h"
#include "internal/services/admin/admin.h"
#include "internal/services/settings/settings.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"
#include "tests/server_harness.h"

namespace qelvar::bench {
namespace {

using Clock = std::chrono::steady_clock;
// The report label spells out 1,000,000 and the seeded ids pad to seven digits, so a change here
// has to be carried to both.
constexpr int kOldRows = 1'000'000;
constexpr int64_t kBackupBytes = int64_t{1} << 30;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Filled by one thread and read only after that thread is joined, so it has no lock. `ms` gets a
// sample for failed writes too, and its size is therefore the number of attempts.
struct Writer {
  std::vector<double> ms;
  int failures = 0;
};

// Repeats `write` (one write transaction) until `stop`, timing each.
void RunWriter(sql::Pool& pool, const std::atomic<bool>& stop, Writer& w,
               const std::function<core::Status(sql::Tx&, int)>& write) {
  // `stop` is read between writes, so a write already begun finishes and is counted. `i` goes to
  // the callback, which can build a unique row id from it.
  for (int i = 0; !stop.load(); ++i) {
    const auto t0 = Clock::now();
    auto st = pool.InTx([&](sql::Tx& tx) { return write(tx, i); });
    w.ms.push_back(Ms(Clock::now() - t0));
    if (!st) ++w.failures;
    // The pause follows the write, so a slow write pushes back the ones after it; this writer
    // keeps no fixed rate, unlike the one in BackupScenario.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Returns 1 when the file cannot be grown or no archive is made. A bad integrity check or a missed
// rate shows up in its report line and still returns 0.
int BackupScenario(orm::DB db, const std::filesystem::path& dir) {
  sql::Pool& pool = db.Pool();
  // Grow the file with 1 KB metric rows (the retention cutoff keeps them).
  const auto grow0 = Clock::now();
  // The size is that of the main database file, which is why each chunk ends with a checkpoint:
  // rows still in the write-ahead log would not count here. A chunk adds 20,000 rows of 1,024 hex
  // characters, about 20 MB, so the file ends at the target or slightly over. The chunk number is
  // part of the id and keeps ids unique between chunks.
  for (int chunk = 0; std::filesystem::file_size(pool.Path()) < static_cast<uintmax_t>(kBackupBytes); ++chunk) {
    auto st = pool.InTx([&](sql::Tx& tx) -> core::Status {
      auto r = tx.Exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
          "INSERT INTO device_metrics (id, device_uuid, metric_type, value, unit, extra, timestamp, created_at) "
          "SELECT printf('pad-%d-%d', ?, i), 'dev-' || (i % 500), 'cpu', i % 100, '%', hex(randomblob(512)), "
          "datetime('now'), datetime('now') FROM n",
          sql::Args({sql::Value(int64_t{chunk})}));
      return r ? core::Ok() : core::Fail(r.error());
    });
    if (!st) {
      std::fprintf(stderr, "grow: %s\n", st.error().What().c_str());
      return 1;
    }
    (void)pool.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto db_bytes = std::filesystem::file_size(pool.Path());
  std::printf("database grown to %.0f MB in %.1f s\n", static_cast<double>(db_bytes) / (1 << 20),
              std::chrono::duration<double>(Clock::now() - grow0).count());

  std::shared_ptr<services::BackupService> backup;
  {
    // Scoped to the set-up, because Quiet redirects the whole process and would swallow later
    // report lines as well.
    Quiet quiet;
    auto cache = services::NewConfigManager(services::ConfigManagerOptions{});
    cache->Load(
        {{"backup.path", (dir / "backups").string()}, {"backup.retention_count", "7"}, {"backup.enabled", "false"}});
    services::BackupOptions o;
    o.work_dir = dir.string();
    backup = services::NewBackupService(db, cache, o);
  }

  // One monitoring write each millisecond, on a fixed schedule.
  std::atomic<bool> stop{false};
  Writer monitoring;
  std::thread writer([&] {
    auto next = Clock::now();
    for (int i = 0; !stop.load(); ++i) {
      // The deadline moves on by 1 ms per write whatever the write took, so lost time is caught
      // up. After a 5 ms write the deadline is 4 ms in the past, and the next four short writes
      // run without sleeping.
      next += std::chrono::milliseconds(1);
      const auto t0 = Clock::now();
      const std::string now = core::FormatTime(core::Now(), core::kSQLTime, true);
      auto st = pool.InTx([&](sql::Tx& tx) -> core::Status {
        auto r = tx.Exec(
            "INSERT INTO device_metrics (id, device_uuid, metric_type, value, unit, timestamp, created_at) "
            "VALUES (?, 'dev-live', 'cpu', 1, '%', ?, ?)",
            sql::Args({sql::Value(fmt::format("during-backup-{}", i)), sql::Value(now), sql::Value(now)}));
        return r ? core::Ok() : core::Fail(r.error());
      });
      monitoring.ms.push_back(Ms(Clock::now() - t0));
      if (!st) ++monitoring.failures;
      std::this_thread::sleep_until(next);
    }
  });
  // Lets the writer get going before the backup starts. This wait and the equal one after the
  // backup are the 0.4 s added to the divisor of `rate`, so the three numbers change together.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  core::Result<std::string> archive = core::Fail("not run");
  double seconds = 0;
  {
    Quiet quiet;
    const auto t0 = Clock::now();
    archive = backup->PerformBackup();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The join comes before the archive is checked: the early return below would otherwise destroy a
  // running thread, which ends the process, and `monitoring` may be read only once its thread is
  // done.
  stop = true;
  writer.join();
  if (!archive) {
    Report("backup during monitoring writes", archive.error().What(), "an archive", false);
    return 1;
  }

  // The archive's database, extracted by GNU tar, must pass integrity_check.
  const auto out = dir / "restore";
  std::filesystem::create_directories(out);
  // Stays as the reported result when tar exits with an error, so a failed extraction cannot pass
  // as "ok".
  std::string integrity = "not extracted";
  if (std::system(("tar -xzf '" + *archive + "' -C '" + out.string() + "'").c_str()) == 0) {
    auto copy = sql::Pool::Open(sql::PoolOptions{.path = (out / "database" / "qelvar.db").string()});
    if (!copy) {
      integrity = copy.error().What();
    } else if (auto row = (*copy)->QueryRow("PRAGMA integrity_check"); row) {
      // SQLite answers with the single row "ok" for a sound database and with descriptions of the
      // problems otherwise, so the first row is enough to decide.
      integrity = row->Text(0);
    } else {
      integrity = row.error().What();
    }
  }
  // With a 10 s backup the writer has 10.4 s, and 10,400 samples give 1,000/s; the aim of 950
  // leaves 5% slack. Failed attempts count in the rate, so the report also demands zero failures.
  const double rate = static_cast<double>(monitoring.ms.size()) / (seconds + 0.4);
  const auto stalled = std::count_if(monitoring.ms.begin(), monitoring.ms.end(), [](double m) { return m > 100; });
  Report(fmt::format("backup of a {:.0f} MB database", static_cast<double>(db_bytes) / (1 << 20)),
         fmt::format("{:.1f} s, archive {:.0f} MB, integrity_check: {}", seconds,
                     static_cast<double>(std::filesystem::file_size(*archive)) / (1 << 20), integrity),
         "integrity_check ok", integrity == "ok");
  Report(
      "monitoring writes during the backup: p99",
      fmt::format("{:.2f} ms (max {:.2f} ms, {} over 100 ms, {:.0f} writes/s, {} failed)",
                  Percentile(monitoring.ms, 0.99), Percentile(monitoring.ms, 1.0), stalled, rate, monitoring.failures),
      "printed, 1,000 writes/s", monitoring.failures == 0 && rate >= 950);
  return 0;
}

// The exit code is that of the set-up and the backup scenario; missed retention aims are only
// reported.
int Main() {
  // Declared first and so destroyed last, after the database whose files lie in it.
  tests::TempDir dir;
  FILE* sink = std::fopen("/dev/null", "w");
  // The lambda confines Quiet to the opening, so stderr is back before an error is printed.
  auto db = [&] {
    Quiet quiet;
    return OpenBenchDatabase(dir.path(), sink);
  }();
  if (!db) {
    std::fprintf(stderr, "database: %s\n", db.error().What().c_str());
    return 1;
  }
  sql::Pool& pool = db->Pool();
  auto repo = repository::NewSettingsRepository(*db, logger::Logger(), {.packaged = false, .stdout_fd = 1});
  std::vector<core::Status> inits;
  {
    Quiet quiet;
    // The list is evaluated left to right, settings before policies, and both run even if the
    // first fails. The results are kept so that errors can be printed once Quiet has ended.
    inits = {repo->InitializeDefaultSettings(), repo->InitializeDefaultRetentionPolicies()};
  }
  for (const auto& st : inits) {
    if (!st) {
      std::fprintf(stderr, "settings: %s\n", st.error().What().c_str());
      return 1;
    }
  }

  // One million metric rows a year past every retention period.
  const auto seed0 = Clock::now();
  // All rows go in as one transaction. `i % 500` spreads them over 500 device ids, 2,000 rows
  // each.
  auto seeded = pool.InTx([](sql::Tx& tx) -> core::Status {
    auto r =
        tx.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kOldRows) +
                ") INSERT INTO device_metrics (id, device_uuid, metric_type, value, unit, timestamp, created_at) "
                "SELECT printf('old-%07d', i), 'dev-' || (i % 500), 'cpu', i % 100, '%', "
                "'2020-01-01 00:00:00+00:00', '2020-01-01 00:00:00+00:00' FROM n");
    if (!r) return core::Fail(r.error());
    // The row the status writer updates. Without it the UPDATE would match nothing and still
    // succeed, and the benchmark would time empty writes.
    auto d = tx.Exec(
        "INSERT INTO devices (uuid, name, mac_address, key) VALUES ('dev-live', 'ap', "
        "'02:00:00:00:00:01', 'k-live')");
    if (!d) return core::Fail(d.error());
    return core::Ok();
  });
  if (!seeded) {
    std::fprintf(stderr, "seed: %s\n", seeded.error().What().c_str());
    return 1;
  }
  std::printf("seeded %d old metric rows in %.1f s\n", kOldRows,
              std::chrono::duration<double>(Clock::now() - seed0).count());

  std::atomic<bool> stop{false};
  Writer status, monitoring;
  std::thread status_thread([&] {
    RunWriter(pool, stop, status, [](sql::Tx& tx, int i) -> core::Status {
      auto r = tx.Exec("UPDATE devices SET health_status = 'healthy', modified = ? WHERE uuid = 'dev-live'",
                       sql::Args({sql::Value(core::FormatTime(core::Now(), core::kSQLTime, true))}));
      (void)i;
      return r ? core::Ok() : core::Fail(r.error());
    });
  });
  std::thread monitoring_thread([&] {
    RunWriter(pool, stop, monitoring, [](sql::Tx& tx, int i) -> core::Status {
      const std::string now = core::FormatTime(core::Now(), core::kSQLTime, true);
      auto r = tx.Exec(
          "INSERT INTO device_metrics (id, device_uuid, metric_type, value, unit, timestamp, created_at) "
          "VALUES (?, 'dev-live', 'cpu', 1, '%', ?, ?)",
          sql::Args({sql::Value(fmt::format("new-{}", i)), sql::Value(now), sql::Value(now)}));
      return r ? core::Ok() : core::Fail(r.error());
    });
  });

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double seconds = 0;
  services::RetentionBatchFigures batches;
  {
    Quiet quiet;
    services::DataRetentionService retention(*db, repo, logger::Logger());
    const auto t0 = Clock::now();
    retention.performCleanup(core::Now());
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Copied out because the service ends with this scope while the figures are reported further
    // down.
    batches = retention.BatchFigures();
  }
  stop = true;
  status_thread.join();
  monitoring_thread.join();

  // Starts at -1 so that a failed count cannot be taken for "none left".
  int64_t left = -1;
  if (auto rows = pool.Query("SELECT count(*) FROM device_metrics WHERE id LIKE 'old-%'"); rows && !rows->empty()) {
    left = (*rows)[0].Int(0);
  }
  // Divides the rows seeded, not the rows deleted, so it holds only if none are left; the report
  // tests both. A cleanup of 8 s gives 125,000 rows/s, and 10 s is the limit.
  const double rate = kOldRows / seconds;
  Report("retention of 1,000,000 old metric rows",
         fmt::format("{:.0f} rows/s ({:.1f} s, {} left)", rate, seconds, left), ">= 100,000 rows/s, none left",
         rate >= 100'000 && left == 0);
  double longest = 0;
  int stalled = 0;
  // Takes the samples of both writers. Each spans the whole transaction, so it is an upper bound
  // on the wait for the lock.
  for (const Writer* w : {&status, &monitoring}) {
    for (double m : w->ms) {
      longest = std::max(longest, m);
      stalled += m > 100 ? 1 : 0;
    }
  }
  Report(
      "report-status writes during retention: p99",
      fmt::format("{:.2f} ms ({} writes, {} failed)", Percentile(status.ms, 0.99), status.ms.size(), status.failures),
      "printed", status.failures == 0);
  Report("monitoring writes during retention: p99",
         fmt::format("{:.2f} ms ({} writes, {} failed)", Percentile(monitoring.ms, 0.99), monitoring.ms.size(),
                     monitoring.failures),
         "printed", monitoring.failures == 0);
  // Retention's batches are its only write transactions: their hold.
  const double mean_ms =
      batches.batches > 0 ? std::chrono::duration<double, std::milli>(batches.total).count() / batches.batches : 0;
  const double longest_batch_ms = std::chrono::duration<double, std::milli>(batches.longest).count();
  // Passes on the longest batch, with the mean only shown, and fails if no batch ran.
  Report("write-lock hold per retention batch (mean)",
         fmt::format("{:.1f} ms ({} batches, longest {:.1f} ms)", mean_ms, batches.batches, longest_batch_ms),
         "<= 100 ms", batches.batches > 0 && longest_batch_ms <= 100);
  Report("longest writer wait for the write lock during retention",
         fmt::format("{:.2f} ms ({} writes over 100 ms)", longest, stalled), "<= 100 ms", longest <= 100);
  // Runs after the retention writers are joined, so its load does not touch their figures. The
  // sink is closed afterwards, since the database was opened with it as its log output.
  const int backup_rc = BackupScenario(*db, dir.path());
  std::fclose(sink);
  return backup_rc;
}

}  // namespace
}  // namespace qelvar::bench

int main() { return qelvar::bench::Main(); }

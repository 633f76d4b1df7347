// The mapper beside the same statements on the raw sqlite3 API, same run, same
// file settings (WAL, synchronous=NORMAL), on tmpfs when /dev/shm exists. Also
// the `Device` record's read and insert (JSON columns, hooks, log lines), whose
// log output goes to /dev/null while they run.
//
// The insert aim compares the mapper with raw statements on the same
// checkpoints: SQLite's own, on the committing connection, for both. The
// pool's checkpoint thread, which keeps checkpoint syncs off the commit path
// on a disk, is printed on its own row: on tmpfs it has no sync to save, and
// its copy on another core, over a WAL it lets grow four times as long,
// costs the writer cache misses instead.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/report.h"
#include "internal/models/device.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace {

namespace orm = qelvar::orm;
namespace sql = qelvar::sql;
using qelvar::core::TimePoint;

// The plain record that the mapper and the raw statements both work on. The raw SELECT and INSERT
// below spell out its column names by hand, so a column added or renamed here has to be changed
// there too, or the two sides no longer do the same work.
struct Tag {
  uint32_t id = 0;
  std::string name;
  std::string color;
  TimePoint created_at;
  TimePoint updated_at;

  // The table description is built on the first call and shared afterwards; initialising a
  // function-local static is thread-safe. The unique index on name means rows in one file need
  // distinct names, which is why the benchmarks number theirs. Raw inserts go into a table made
  // from this same schema, so they pay for the index as well.
  static const orm::Table<Tag>& Schema() {
    static const orm::Table<Tag> t =
        orm::Table<Tag>("tags")
            .Column("id", &Tag::id, orm::PrimaryKey())
            .Column("name", &Tag::name, orm::Type("varchar(50)"), orm::UniqueIndex(), orm::NotNull())
            .Column("color", &Tag::color, orm::Type("varchar(7)"))
            .Column("created_at", &Tag::created_at)
            .Column("updated_at", &Tag::updated_at);
    return t;
  }
};

// Set once by main before the benchmarks run; DbPath builds every database path from it.
std::string g_dir;

std::string DbPath(const std::string& name) { return g_dir + "/" + name; }

// A fresh start for a file: the database with its WAL and shared-memory files.
void RemoveDb(const std::string& path) {
  // Removing a file that does not exist is no error here, so the first run needs no special case.
  // The -wal and -shm files go too, because a leftover log does not belong to the new database
  // file.
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  std::filesystem::remove(path + "-shm");
}

// `checkpoint_frames` as in sql::PoolOptions: 0 leaves checkpoints to SQLite.
orm::DB OpenOrm(const std::string& path, int checkpoint_frames = sql::PoolOptions{}.wal_checkpoint_frames) {
  sql::PoolOptions o;
  o.path = path;
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  o.wal_checkpoint_frames = checkpoint_frames;
  auto pool = sql::Pool::Open(o);
  if (!pool) std::abort();
  orm::DB db = orm::DB::Open(*pool);
  // The migration is what creates the tags table. The raw benchmarks depend on it, since they open
  // a file through here first and create no table themselves.
  if (!db.AutoMigrate<Tag>()) std::abort();
  return db;
}

// Opens a plain connection to a file whose tables already exist. NOMUTEX drops SQLite's
// per-connection locking, so the handle must stay with one thread at a time. WAL mode is stored in
// the file, but synchronous and foreign_keys belong to the connection and have to be set on each
// open.
sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=OFF", nullptr, nullptr,
               nullptr);
  return db;
}

constexpr int kRows = 1000;

void Seed(orm::DB& db) {
  // Both read benchmarks use read.db, and the library may call a benchmark function several times,
  // so a file that is already filled is left as it is. A second seeding would also collide with
  // the unique names.
  if (*db.Count<Tag>() >= kRows) return;
  auto st = db.Transaction([](orm::DB& tx) -> qelvar::core::Status {
    for (int i = 0; i < kRows; ++i) {
      Tag t;
      t.name = "seed" + std::to_string(i);
      t.color = "#a0b0c0";
      if (auto c = tx.Create(t); !c) return c;
    }
    return {};
  });
  if (!st) std::abort();
}

void BM_OrmGet(benchmark::State& state) {
  orm::DB db = OpenOrm(DbPath("read.db"));
  Seed(db);
  int64_t i = 0;
  for (auto _ : state) {
    // Ids run from 1 to kRows and wrap: i = 999 reads id 1000, i = 1000 reads id 1 again.
    auto t = db.Get<Tag>(1 + (i++ % kRows));
    if (!t) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(t->name);
  }
}

// What a hand-written repository does for the same row: bind, step, copy the
// texts, read both times.
void BM_RawGet(benchmark::State& state) {
  {
    // The inner block creates and fills the table through the mapper, then lets db go before the
    // raw connection opens.
    orm::DB db = OpenOrm(DbPath("read.db"));
    Seed(db);
  }
  sqlite3* db = OpenRaw(DbPath("read.db"));
  sqlite3_stmt* st = nullptr;
  // Prepared once outside the loop, so the timed part only binds, steps and resets. The column
  // order here fixes the indexes 0 to 4 used below.
  sqlite3_prepare_v2(db,
                     "SELECT \"id\",\"name\",\"color\",\"created_at\",\"updated_at\" FROM \"tags\" WHERE \"id\" = ? "
                     "LIMIT 1",
                     -1, &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, 1 + (i++ % kRows));
    if (sqlite3_step(st) != SQLITE_ROW) state.SkipWithError("read failed");
    Tag t;
    t.id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
    // The pointer from sqlite3_column_text is valid only until the statement is stepped, reset or
    // finalized, so the texts are copied before the reset.
    t.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    t.color = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    t.created_at = *qelvar::core::ParseStoredTime(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    t.updated_at = *qelvar::core::ParseStoredTime(reinterpret_cast<const char*>(sqlite3_column_text(st, 4)));
    // Without the reset, the next bind on a statement that has just returned a row would be
    // refused.
    sqlite3_reset(st);
    benchmark::DoNotOptimize(t.name);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// state.range(0): the pool's wal_checkpoint_frames.
void BM_OrmInsert(benchmark::State& state) {
  // Numbering restarts at n0 on every call, so rows left from an earlier call would break the
  // unique index.
  RemoveDb(DbPath("ins_orm.db"));
  orm::DB db = OpenOrm(DbPath("ins_orm.db"), static_cast<int>(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    Tag t;
    t.name = "n" + std::to_string(i++);
    t.color = "#112233";
    if (!db.Create(t)) state.SkipWithError("insert failed");
  }
}

void BM_RawInsert(benchmark::State& state) {
  RemoveDb(DbPath("ins_raw.db"));
  { OpenOrm(DbPath("ins_raw.db")); }
  sqlite3* db = OpenRaw(DbPath("ins_raw.db"));
  sqlite3_stmt* st = nullptr;
  // No transaction is opened around the loop, so each step commits by itself. The id is left out
  // for the database to assign.
  sqlite3_prepare_v2(db, "INSERT INTO \"tags\" (\"name\",\"color\",\"created_at\",\"updated_at\") VALUES (?,?,?,?)", -1,
                     &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    const std::string name = "n" + std::to_string(i++);
    const std::string now = qelvar::core::FormatTime(qelvar::core::Now(), qelvar::core::kSQLTime);
    // TRANSIENT makes SQLite take its own copy of the bytes. The colour is a literal that outlives
    // the statement, so STATIC avoids that copy; 7 is its length without the terminator.
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "#112233", 7, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

constexpr int kBatch = 10000;

void BM_OrmBatch(benchmark::State& state) {
  int64_t run = 0;
  for (auto _ : state) {
    // Replacing the file and migrating it are kept off the clock. Each iteration therefore starts
    // on an empty table and times one transaction of kBatch rows.
    state.PauseTiming();
    const std::string path = DbPath("batch.db");
    RemoveDb(path);
    orm::DB db = OpenOrm(path);
    state.ResumeTiming();
    auto st = db.Transaction([&](orm::DB& tx) -> qelvar::core::Status {
      for (int i = 0; i < kBatch; ++i) {
        Tag t;
        t.name = fmt::format("b{}-{}", run, i);
        t.color = "#445566";
        if (auto c = tx.Create(t); !c) return c;
      }
      return {};
    });
    if (!st) state.SkipWithError("batch failed");
    ++run;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The device hooks log (an AUDIT line on every insert) to fds 1 and 2: those
// point at /dev/null for the life of this object. The benchmark table is
// printed between runs, after it is gone.
class QuietStdio {
 public:
  QuietStdio() {
    // Text already buffered is flushed while fds 1 and 2 still lead to the real outputs; otherwise
    // it would end up in /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = dup(1);
    err_ = dup(2);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    close(devnull);
  }
  ~QuietStdio() {
    // The reverse order matters here: buffered log text has to go out to /dev/null before the real
    // descriptors return, or it would appear in the printed table.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(out_, 1);
    dup2(err_, 2);
    close(out_);
    close(err_);
  }
  // A copy would restore and close the same saved descriptors a second time.
  QuietStdio(const QuietStdio&) = delete;
  QuietStdio& operator=(const QuietStdio&) = delete;

 private:
  int out_ = -1;
  int err_ = -1;
};

orm::DB OpenDeviceDb(const std::string& path) {
  orm::DB db = OpenOrm(path);
  if (!db.AutoMigrate<qelvar::models::Device>()) std::abort();
  return db;
}

// A device as registration leaves it: configuration maps and templates set.
qelvar::models::Device NewDevice(int64_t n) {
  qelvar::models::Device d;
  d.Name = fmt::format("ap-{}", n);
  // The low 32 bits of n fill the last four octets, so n = 1000 (0x3e8) gives 02:00:00:00:03:e8
  // and devices in one file get different addresses.
  d.MACAddress =
      fmt::format("02:00:{:02x}:{:02x}:{:02x}:{:02x}", (n >> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  d.Key = "0123456789abcdef0123456789abcdef";
  d.Organization = "default";
  d.Model = "ap-model-2";
  d.OS = "OpenWrt 23.05";
  d.Config.Backend = "netjsonconfig.OpenWrt";
  d.Config.Templates = {"t-base", "t-wifi"};
  d.Config.Context = orm::JSON(nlohmann::json{{"ssid", "office"}, {"channel", 6}, {"hostname", d.Name}});
  d.Config.Config = orm::JSON(nlohmann::json{
      {"general", {{"hostname", d.Name}, {"timezone", "UTC"}}},
      {"interfaces", nlohmann::json::array({{{"name", "wlan0"}, {"type", "wireless"}, {"mode", "access_point"}}})}});
  return d;
}

constexpr int kDevices = 1000;

std::vector<std::string> SeedDevices(orm::DB& db) {
  std::vector<std::string> uuids;
  auto st = db.Transaction([&](orm::DB& tx) -> qelvar::core::Status {
    for (int i = 0; i < kDevices; ++i) {
      auto d = NewDevice(i);
      if (auto c = tx.Create(d); !c) return c;
      // NewDevice sets no UUID; it is read from d after Create, and the read benchmark uses it as
      // the key.
      uuids.push_back(d.UUID);
    }
    return {};
  });
  if (!st) std::abort();
  return uuids;
}

void BM_DeviceGet(benchmark::State& state) {
  // Declared first and so destroyed last: anything logged while db is torn down is still silenced.
  QuietStdio quiet;
  const std::string path = DbPath("device_read.db");
  RemoveDb(path);
  orm::DB db = OpenDeviceDb(path);
  const std::vector<std::string> uuids = SeedDevices(db);
  size_t i = 0;
  for (auto _ : state) {
    auto d = db.Get<qelvar::models::Device>(uuids[i++ % uuids.size()]);
    if (!d) {
      state.SkipWithError("device read failed");
      // SkipWithError does not leave the loop by itself; the break keeps the empty result from
      // being dereferenced below.
      break;
    }
    benchmark::DoNotOptimize(d->Config.Config);
  }
}

void BM_DeviceInsert(benchmark::State& state) {
  QuietStdio quiet;
  const std::string path = DbPath("device_ins.db");
  RemoveDb(path);
  orm::DB db = OpenDeviceDb(path);
  int64_t n = 0;
  for (auto _ : state) {
    auto d = NewDevice(n++);
    if (!db.Create(d)) {
      state.SkipWithError("device insert failed");
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/orm_bench_XXXXXX";
  // mkdtemp overwrites the six X's in place, hence the mutable string, and creates a new directory
  // that belongs to this run alone.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  g_dir = tmpl;

  constexpr int kRepetitions = 3;
  // The names are also the keys for the BestNs lookups below; a name changed here must be changed
  // there.
  benchmark::RegisterBenchmark("raw/get", BM_RawGet)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("orm/get", BM_OrmGet)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("raw/insert", BM_RawInsert)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("orm/insert", BM_OrmInsert)->Arg(0)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("orm/insert_checkpoint_thread", BM_OrmInsert)
      ->Arg(sql::PoolOptions{}.wal_checkpoint_frames)
      ->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("orm/batch", BM_OrmBatch)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("orm/device_get", BM_DeviceGet)->Repetitions(kRepetitions);
  benchmark::RegisterBenchmark("orm/device_insert", BM_DeviceInsert)->Repetitions(kRepetitions);
  qelvar::bench::BestTimeCollector collector;
  qelvar::bench::RunAll(&argc, argv, collector);
  // With an error_code, a failed cleanup does not throw, and the figures are still reported.
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);

  const double get_ratio = collector.BestNs("orm/get") / collector.BestNs("raw/get");
  qelvar::bench::Report("orm: primary-key read of a plain record vs raw sqlite3",
                        fmt::format("{:.0f} ns vs {:.0f} ns ({:.2f}x)", collector.BestNs("orm/get"),
                                    collector.BestNs("raw/get"), get_ratio),
                        "<= 1.3x raw", get_ratio <= 1.3);
  // The limit is inclusive: 15000 ns against 10000 ns raw is 1.50x and meets the aim.
  const double ins_ratio = collector.BestNs("orm/insert") / collector.BestNs("raw/insert");
  qelvar::bench::Report("orm: single insert of a plain record on tmpfs vs raw sqlite3",
                        fmt::format("{:.0f} ns vs {:.0f} ns ({:.2f}x)", collector.BestNs("orm/insert"),
                                    collector.BestNs("raw/insert"), ins_ratio),
                        "<= 1.5x raw", ins_ratio <= 1.5);
  const double ins_thread = collector.BestNs("orm/insert_checkpoint_thread");
  qelvar::bench::Report(
      "orm: single insert on tmpfs with the pool's checkpoint thread",
      ins_thread > 0 ? fmt::format("{:.0f} ns ({:.2f}x raw)", ins_thread, ins_thread / collector.BestNs("raw/insert"))
                     : "not measured",
      "(reported)", true);
  // The batch figure is per iteration of kBatch rows, in ns.
  const double rows_per_s = collector.BestNs("orm/batch") > 0 ? kBatch * 1e9 / collector.BestNs("orm/batch") : 0;
  // A best batch of 200 ms gives 10000 * 1e9 / 2e8 = 50000 rows/s, exactly the aim. An unmeasured
  // batch counts as 0 and misses it.
  qelvar::bench::Report("orm: batched inserts in one transaction", fmt::format("{:.0f} rows/s", rows_per_s),
                        ">= 50000 rows/s", rows_per_s >= 50000);
  const double device_get = collector.BestNs("orm/device_get");
  const double device_insert = collector.BestNs("orm/device_insert");
  qelvar::bench::Report("orm: Device read by key (JSON columns)",
                        device_get > 0 ? fmt::format("{:.0f} ns", device_get) : "not measured", "(reported)", true);
  qelvar::bench::Report("orm: Device insert (JSON columns, hooks, AUDIT line)",
                        device_insert > 0 ? fmt::format("{:.0f} ns", device_insert) : "not measured", "(reported)",
                        true);
  // Missed aims show only in the report; the exit status stays 0.
  return 0;
}

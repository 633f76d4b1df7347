/*
 * Brings up the SQLite database and publishes one process-wide handle. Initialize calls Open,
 * which turns exceptions from OpenImpl into errors. OpenImpl prepares the directory, has
 * InitializeWALMode check the file and switch it to WAL through a short-lived pool, connects with
 * retries, tunes the connection and runs the schema phase. Only then does Initialize set g_db and
 * start a monitor that pings it every 60 seconds. Packaged mode changes the pool sizes, the log
 * targets and what happens when the directory cannot be made. Missing WAL is reported and
 * tolerated, while a failed connection or schema phase ends the bring-up.
 */
#include "internal/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "internal/database/console.h"
#include "internal/database/migrations.h"
#include "internal/models/device.h"
#include "pkg/logger/logger.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/fd.h"
#include "platform/core/time.h"
#include "platform/core/timer.h"

namespace qelvar::database {
namespace {

using core::Result;
using logger::F;

constexpr int kConnectAttempts = 3;
// Slept before the second and third attempts only, so an unreachable database costs at most 4 s of
// pauses.
constexpr auto kRetryPause = std::chrono::seconds(2);
// Matched against the directory, not the file name, and a hit only prints a warning.
constexpr std::string_view kSpecialCharacters = "!@#$%^&*()+=[]{}|;:',<>?";

orm::DB g_db;                                       // written once by Initialize on the start-up thread
// Atomic because Initialize stores it on one thread while the monitor's tick may load it on the
// timer's thread.
std::atomic<const logger::Logger*> g_log{nullptr};  // module "database"; null in packaged mode
std::atomic<bool> g_monitor_started{false};

// The module logger "database", built on first use outside packaged mode.
const logger::Logger& DatabaseLogger() {
  // A function-local static is built once even if several threads arrive together, and it lives
  // until the process exits, so the pointers kept in g_log and BringUp stay valid.
  static const logger::Logger log = logger::NewModuleLogger({"database", "INFO", "", "json", 100, {}, 0, {}});
  return log;
}

struct BringUp {
  // Held by reference, so a BringUp must not outlive the options passed to OpenImpl.
  const InitOptions& options;
  bool packaged;
  Console console;
  const logger::Logger* log = nullptr;
  bool file_checked = false;  // InitializeWALMode found the file intact

  // Default mode: "[DATABASE] " and the text on standard output.
  template <typename... Args>
  void Debug(fmt::format_string<Args...> format, Args&&... args) const {
    // Silent in packaged mode; messages wanted in both modes go straight to console.
    if (!packaged) console.Line("[DATABASE] " + fmt::format(format, std::forward<Args>(args)...));
  }
  void Sleep(std::chrono::nanoseconds d) const {
    // A caller can supply its own sleep, for instance one that returns at once, to run the retries
    // without waiting.
    if (options.sleep) {
      options.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
};

bool IsPackaged(const InitOptions& options) {
  // An explicit option wins even when it is false; the logger package is asked only when the
  // option is unset.
  if (options.packaged) return *options.packaged;
  return logger::IsPackaged();
}

// A file that is not an intact database must fail before anything writes to
// it, so that it stays as it was.
core::Status CheckDatabaseFile(sql::Querier& q) {
  // An intact file gives the single row "ok"; otherwise the rows describe the damage, and the
  // first goes into the error. An empty result counts as damage too.
  auto rows = q.Query("PRAGMA quick_check");
  if (!rows) return core::Fail(rows.error());
  if (rows->empty() || (*rows)[0].Text(0) != "ok") {
    return core::Failf("database disk image is malformed: {}", rows->empty() ? "" : (*rows)[0].Text(0));
  }
  return core::Ok();
}

Result<std::string> JournalMode(sql::Querier& q) {
  auto row = q.QueryRow("PRAGMA journal_mode");
  if (!row) return core::Fail(row.error());
  return row->Text(0);
}

// The WAL initialisation log of packaged mode, opened for appending.
struct WalInitLog {
  FILE* file = nullptr;
  std::string prefix;

  // The struct owns a raw handle and is therefore passed by reference: a copy would close the same
  // file twice.
  ~WalInitLog() {
    if (file != nullptr) std::fclose(file);
  }
  void Line(std::string_view text) const {
    // With no file open each line is dropped, so callers need not ask whether the log exists.
    if (file == nullptr) return;
    std::string line = prefix + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
  }
};

// Every failure returns with wal.file still null, so a log that cannot be opened never stops the
// bring-up. If neither the option nor HOME gives a directory, the path is relative to the working
// directory.
void OpenWalInitLog(WalInitLog& wal, const InitOptions& options) {
  std::string home;
  if (options.home) {
    home = *options.home;
  } else if (const char* h = std::getenv("HOME")) {
    home = h;
  }
  const std::filesystem::path dir = std::filesystem::path(home) / "Library" / "Logs" / "Qelvar";
  if (!core::MakeDirs(dir)) return;
  const core::TimePoint now = core::Now();
  // The date in the name gives one file per day; later runs on the same day append to it.
  const std::filesystem::path file = dir / ("wal-init-" + core::FormatTime(now, core::kDateOnly) + ".log");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  wal.file = ::fdopen(fd, "a");
  // On success fdopen takes over the descriptor, and fclose will close it. On failure it still
  // belongs to this function, so it is closed here.
  if (wal.file == nullptr) {
    ::close(fd);
    return;
  }
  // The time is taken once at opening, so all lines of one run carry the same stamp.
  wal.prefix = "[" + core::FormatTime(now, core::kDateTime) + "] ";
}

sql::PoolOptions PoolSettings(const std::string& path, bool packaged) {
  sql::PoolOptions o;
  o.path = path;
  // A PRAGMA run once through the pool reaches only the connection that ran
  // it: the page cache and memory settings are given to every connection as
  // it opens, so no statement depends on which one it was leased (the others
  // kept SQLite's 2 MB cache, less than a retention batch or a health pass
  // touches). The pool maps no database file (platform/sql), so no mmap size.
  o.connection_statements = {packaged ? "PRAGMA cache_size=-100000" : "PRAGMA cache_size=-65536",
                             "PRAGMA temp_store=MEMORY"};
  if (packaged) {
    // The cache setting applies to each connection, so the pool size multiplies it: 3 x 100000 KiB
    // is about 293 MiB here, against 5 x 64 MiB = 320 MiB in the other branch.
    o.max_open = 3;
    o.max_idle = 2;
    o.max_lifetime = std::chrono::hours(1);
    o.max_idle_time = std::chrono::minutes(30);
  } else {
    o.max_open = 5;
    o.max_idle = 3;
    o.max_lifetime = std::chrono::minutes(30);
    o.max_idle_time = std::chrono::minutes(10);
  }
  // A connection above the idle limit is closed only after it stayed unused a
  // few seconds: under a steady load the leases come in bursts a little larger
  // than the limit, and closing on return made nearly every burst open (and
  // parse the schema of) a new connection.
  o.idle_linger = std::chrono::seconds(5);
  return o;
}

// The mapper's statement log on standard output: SQL with its placeholders,
// never the bound values.
orm::Options MapperOptions(std::string_view log_level, FILE* out) {
  orm::Options o;
  // "trace" logs all statements and "debug" uses the warning mode; any other level keeps the
  // mapper's default mode.
  if (log_level == "trace") {
    o.log_mode = orm::LogMode::kAll;
  } else if (log_level == "debug") {
    o.log_mode = orm::LogMode::kWarn;
  }
  o.slow_threshold = std::chrono::milliseconds(200);
  if (o.log_mode != orm::LogMode::kOff) {
    // The callback keeps the FILE pointer by value and runs long after this function returns, so
    // the stream must stay open as long as the mapper is in use.
    o.log = [out](const orm::StatementEvent& e) {
      std::string line = core::FormatTime(core::Now(), "2006/01/02 15:04:05");
      // The elapsed count is in nanoseconds: 250000000 prints as 250.000ms.
      const double ms = static_cast<double>(e.elapsed.count()) / 1e6;
      // An error is tested before slowness, so a statement that is both slow and failed is logged
      // with its error.
      if (e.error != nullptr) {
        line += fmt::format(" {} [{:.3f}ms] [rows:{}] {}", e.error->What(), ms, e.rows, e.sql);
      } else if (e.slow) {
        line += fmt::format(" SLOW SQL >= 200ms [{:.3f}ms] [rows:{}] {}", ms, e.rows, e.sql);
      } else {
        line += fmt::format(" [{:.3f}ms] [rows:{}] {}", ms, e.rows, e.sql);
      }
      line.push_back('\n');
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
    };
  }
  return o;
}

// One connection attempt: open the pool and the mapper, then ping.
Result<orm::DB> Connect(const BringUp& b, const std::string& path, std::string_view log_level, int attempt) {
  auto pool = sql::Pool::Open(PoolSettings(path, b.packaged));
  if (!pool) {
    b.Debug("Connection attempt {} failed: {}", attempt, pool.error());
    return core::Fail(pool.error());
  }
  orm::DB db = orm::DB::Open(*pool, MapperOptions(log_level, b.options.out));
  if (!db.Valid()) {
    b.Debug("Connection attempt {} failed: {}", attempt, "no database handle");
    return core::Fail("failed to open database: no handle");
  }
  core::Status ping = db.Pool().Ping();
  // A ping alone does not show that the file is intact. If InitializeWALMode failed, its check may
  // not have run, so it is made here before later steps write anything.
  if (ping && !b.file_checked) ping = CheckDatabaseFile(db.Pool());
  if (!ping) {
    b.Debug("Database ping failed: {}", ping.error());
    // Each attempt opens its own pool, so a failed one is closed here instead of holding
    // connections during the retry.
    db.Pool().Close();
    return core::Fail(core::Wrap(ping.error(), "failed to ping database"));
  }
  b.Debug("Successfully connected to database on attempt {}", attempt);
  return db;
}

void FinalWalCheck(const BringUp& b, orm::DB& db) {
  const Console& c = b.console;
  c.Line("[DATABASE] Final WAL mode verification after migrations...");
  sql::Pool& pool = db.Pool();
  auto mode = JournalMode(pool);
  if (!mode) {
    c.Linef("[DATABASE] Warning: Could not verify final journal mode: {}", mode.error());
    return;
  }
  c.Linef("[DATABASE] Post-migration journal mode: {}", *mode);
  if (*mode == "wal") {
    c.Line("[DATABASE] ✅ WAL mode preserved after migration!");
    return;
  }
  c.Line("[DATABASE] 🚨 CRITICAL: WAL mode lost after migration! Re-enabling...");
  if (auto st = pool.Exec("PRAGMA journal_mode=WAL"); !st) {
    c.Linef("[DATABASE] FAILED to restore WAL mode: {}", st.error());
  }
  // SQLite may keep the old mode without reporting an error, so the result is read back rather
  // than taken from the status above.
  auto again = JournalMode(pool);
  // A failed read turns into an empty text, which is not "wal" and so takes the failure branch.
  const std::string result = again ? *again : std::string();
  c.Linef("[DATABASE] Final WAL restoration result: {}", result);
  if (result != "wal") {
    c.Linef("[DATABASE] 💥 CRITICAL: Failed to restore WAL mode - final result: {}", result);
    return;
  }
  c.Line("[DATABASE] ✅ WAL mode successfully restored after migration!");
  for (std::string_view pragma : {"PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-65536", "PRAGMA busy_timeout=60000",
                                  "PRAGMA wal_autocheckpoint=1000"}) {
    // A setting that cannot be reapplied is reported, and the remaining ones are still tried.
    if (auto st = pool.Exec(pragma); !st) c.Linef("[DATABASE] Warning: failed to reapply {}: {}", pragma, st.error());
  }
  c.Line("[DATABASE] WAL optimizations reapplied successfully");
}

using core::MillisSince;

Result<orm::DB> OpenImpl(const config::DatabaseConfig& cfg, std::string_view log_level, const InitOptions& options) {
  BringUp b{options, IsPackaged(options), Console{options.out, options.err}, nullptr};

  // Step 3: the module logger, outside packaged mode only.
  const auto start = std::chrono::steady_clock::now();
  if (!b.packaged) {
    b.log = &DatabaseLogger();
    b.log->Info("初始化數據庫連接", F("operation", "initialize"));
  }

  // The default is relative, so it depends on the working directory of the process.
  std::string path = cfg.Path.empty() ? std::string("data/qelvar.db") : cfg.Path;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  b.Debug("Database path: {}", path);
  b.Debug("Database directory: {}", dir.string());
  if (dir.string().find_first_of(kSpecialCharacters) != std::string::npos) {
    b.Debug("WARNING: Path contains special characters that may cause issues");
  }

  // Step 5: the directory, 0750 (the database holds device keys).
  if (auto st = core::MakeDirs(dir); !st) {
    // Outside packaged mode a directory that cannot be made is final; packaged mode goes on to try
    // the temp directory.
    if (!b.packaged) {
      if (b.log) b.log->Error("創建數據庫目錄失敗", {logger::Err(st.error()), F("db_dir", dir.string())});
      return core::Fail(core::Wrap(st.error(), "failed to create database directory"));
    }
    b.Debug("Failed to create database directory: {}", st.error());
    b.Debug("Attempting to use temp directory as fallback");
    std::error_code ec;
    const std::filesystem::path tmp = options.temp_dir ? *options.temp_dir : std::filesystem::temp_directory_path(ec);
    // Both dir and path are replaced, so every later step uses the fallback. The configured file
    // name is not kept: "/x/app.db" becomes "qelvar.db" in "qelvar-data" under the temp directory.
    const std::filesystem::path fallback = tmp / "qelvar-data";
    if (auto fst = core::MakeDirs(fallback); !fst) {
      return core::Fail(core::Wrap(fst.error(), "failed to create database directory and temp directory"));
    }
    dir = fallback;
    path = (fallback / "qelvar.db").string();
    b.Debug("Using fallback path: {}", path);
  }
  b.Debug("Database directory ready: {}", dir.string());

  // Step 7.
  if (auto st = InitializeWALMode(path, options); !st) {
    // Not fatal: file_checked stays false, so Connect repeats the integrity check, and step 11
    // tries the switch to WAL again.
    b.console.Linef("[DATABASE] Warning: Could not initialize WAL mode: {}", st.error());
  } else {
    b.file_checked = true;
  }

  // Step 8.
  if (b.packaged) b.console.Line("[DATABASE] Using packaged environment configuration with WAL mode");
  b.Debug("Attempting to connect to database");
  // Printed for information only; Connect takes its settings from PoolSettings, not from this
  // text.
  b.Debug("DSN: {}", ConnectionText(path, b.packaged));

  // Step 9: at most three attempts, 2 s apart.
  Result<orm::DB> connected = core::Fail("not connected");
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    if (attempt > 1) {
      b.Debug("Retry attempt {}/{} after 2 seconds...", attempt, kConnectAttempts);
      b.Sleep(kRetryPause);
    }
    connected = Connect(b, path, log_level, attempt);
    if (connected) break;
  }
  if (!connected) {
    b.console.Linef("[DATABASE] Failed to connect to database after {} attempts", kConnectAttempts);
    b.console.Linef("[DATABASE] Final error: {}", connected.error());
    b.Debug("Database path: {}", path);
    b.Debug("Database directory: {}", dir.string());
    std::error_code ec;
    // The error_code overload does not throw, and it separates a file that is absent from one
    // whose state cannot be read.
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) {
      b.Debug("Error checking database file: {}", ec.message());
    } else if (!exists) {
      b.Debug("Database file does not exist");
    } else {
      b.Debug("Database file exists");
    }
    return core::Fail(core::Wrap(connected.error(),
                                 fmt::format("failed to connect to database after {} attempts", kConnectAttempts)));
  }
  orm::DB db = *connected;
  b.Debug("Database connection established successfully");

  // Step 11: the journal mode once more, through the pool.
  if (auto mode = JournalMode(db.Pool())) {
    b.Debug("Current journal mode: {}", *mode);
    // WAL mode is stored in the database file, so after a successful step 7 it is normally found
    // here already; the switch covers the case where that step failed.
    if (*mode != "wal") {
      b.Debug("Switching journal mode to WAL");
      (void)db.Pool().Exec("PRAGMA journal_mode=WAL");
      auto after = JournalMode(db.Pool());
      b.Debug("Journal mode after change: {}", after ? *after : after.error().What());
    }
  } else {
    b.Debug("Could not read journal mode: {}", mode.error());
  }

  // Step 14.
  if (auto st = optimizeSQLite(db, b.packaged, options); !st) {
    // The tuning affects speed rather than correctness, so its failure is a warning and the
    // bring-up continues.
    b.console.StdLog(fmt::format("Warning: failed to optimize SQLite: {}", st.error()));
  }

  // Step 15.
  if (auto mode = JournalMode(db.Sql()); mode && *mode == "wal") {
    b.Debug("✅ WAL mode verified and active");
  } else {
    // Work continues without WAL, but readers and the writer then block each other more often. If
    // the mode could not be read, it prints as empty.
    b.console.Linef("[DATABASE] ⚠️ WARNING: WAL mode not active, current mode: {}", mode ? *mode : std::string());
    b.Debug("This may impact concurrent performance");
  }

  // Step 16.
  if (b.packaged) {
    (void)db.Exec("PRAGMA temp_store=MEMORY");
    (void)db.Exec("PRAGMA mmap_size=268435456");
    (void)db.Exec("PRAGMA optimize");
  }

  // Step 17.
  if (auto st = db.Exec("PRAGMA foreign_keys=OFF"); !st) {
    b.console.StdLog(fmt::format("Warning: failed to disable foreign keys: {}", st.error()));
  }

  // Step 18: the schema phase.
  SchemaEnv env;
  env.db = db;
  env.packaged = b.packaged;
  env.migrations_dir = options.migrations_dir;
  // Null in packaged mode, so the schema phase has to cope without a logger there.
  env.log = b.log;
  env.console = b.console;
  if (auto st = RunSchemaPhase(env); !st) {
    // The caller gets an error and no handle, so nobody else could close this pool.
    db.Pool().Close();
    return core::Fail(st.error());
  }
  // The migrations may have written the WAL long (an index built, a table
  // copied), and so may a run that ended without its stop: the file starts
  // empty rather than at that size.
  if (auto st = db.Pool().TruncateWal(std::chrono::seconds(5)); !st) {
    // A WAL that stays long costs disk space but loses no data, so a failure is only printed.
    b.Debug("WAL not truncated after the schema phase: {}", st.error());
  }

  // Step 19.
  if (b.log) {
    // The duration counts from the start of OpenImpl and includes retry pauses and migrations.
    b.log->Info("數據庫初始化完成",
                {F("operation", "initialize_complete"), F("total_duration_ms", MillisSince(start))});
  } else {
    b.console.Linef("[DATABASE] Database initialization completed in {}ms", MillisSince(start));
  }

  // Step 20: the schema phase leaves WAL in packaged mode.
  if (b.packaged) FinalWalCheck(b, db);
  return db;
}

}  // namespace

// Hands out the global itself, not a copy; the handle is not valid until Initialize has succeeded.
orm::DB& DB() { return g_db; }

void InitLoggers() {
  (void)MigrationsLog();
  (void)SeedersLog();
}

std::string ConnectionText(const std::string& path, bool packaged) {
  if (packaged) {
    return path +
           "?_journal_mode=WAL&_busy_timeout=300000&_synchronous=OFF&_cache_size=-100000&_wal_autocheckpoint=5000&_"
           "temp_store=MEMORY&_mmap_size=268435456&_locking_mode=NORMAL";
  }
  return path +
         "?_journal_mode=WAL&_busy_timeout=30000&_synchronous=NORMAL&_cache_size=-65536&_wal_autocheckpoint=1000";
}

// Checks the file, switches it to WAL and verifies the switch, on a pool of its own that is closed
// before returning. Up to the verification any failure is returned; the settings after it are
// optional. The mode persists in the file, which is how the pool opened later benefits.
core::Status InitializeWALMode(const std::string& path, const InitOptions& options) {
  const bool packaged = IsPackaged(options);
  WalInitLog wal;
  if (packaged) OpenWalInitLog(wal, options);

  // Repeated here although OpenImpl has already made the directory, so the function also works
  // when called by itself.
  if (auto st = core::MakeDirs(std::filesystem::path(path).parent_path()); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to create database directory"));
  }
  sql::PoolOptions po;
  po.path = path;
  po.max_open = 1;
  po.max_idle = 1;
  auto opened = sql::Pool::Open(po);
  if (!opened) return core::Fail(core::Wrap(opened.error(), "failed to open database for WAL setup"));
  std::shared_ptr<sql::Pool> pool = *opened;
  // Closes the pool on every return path. Declared after pool, it is destroyed first, so its
  // reference is still valid when it runs.
  struct Closer {
    sql::Pool& p;
    ~Closer() { p.Close(); }
  } closer{*pool};

  // Nothing may write to a file that is not an intact database.
  if (auto st = CheckDatabaseFile(*pool); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to query current journal mode"));
  }
  // Read before the switch, so that the closing message can show the change, for example "delete
  // -> wal".
  auto previous = JournalMode(*pool);
  if (!previous) return core::Fail(core::Wrap(previous.error(), "failed to query current journal mode"));
  if (auto st = pool->Exec("PRAGMA journal_mode=WAL"); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to set WAL mode"));
  }
  auto current = JournalMode(*pool);
  if (!current) return core::Fail(core::Wrap(current.error(), "failed to verify WAL mode"));
  // The switch can be turned down without an error, so only the mode read back counts as success.
  if (*current != "wal") return core::Failf("WAL mode not active after setting, current mode: {}", *current);

  // Held by one pool connection, which the pool's single slot reuses.
  for (std::string_view pragma : {"PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-65536", "PRAGMA busy_timeout=60000",
                                  "PRAGMA wal_autocheckpoint=1000"}) {
    if (auto st = pool->Exec(pragma); !st) {
      // Reaches a file only when the packaged log is open; in either case the function still
      // returns success.
      wal.Line(fmt::format("[WAL-INIT] Warning: failed to execute {}: {}", pragma, st.error()));
    }
  }
  Console{options.out, options.err}.Linef("[DATABASE] WAL mode initialized (mode: {} -> {})", *previous, *current);
  return core::Ok();
}

// Failures of temp_store and mmap_size are returned and skip what follows; the other settings only
// log a warning and let the rest run.
core::Status optimizeSQLite(orm::DB& db, bool packaged, const InitOptions& options) {
  const Console console{options.out, options.err};
  if (packaged) {
    // SQLite then attempts a checkpoint once the WAL reaches 1000 pages, about 4 MB with pages of
    // 4096 bytes.
    if (auto st = db.Exec("PRAGMA wal_autocheckpoint=1000"); !st) {
      console.StdLog(fmt::format("Warning: failed to set WAL autocheckpoint: {}", st.error()));
    }
    if (auto st = db.Exec("PRAGMA page_size=4096"); !st) {
      console.StdLog(fmt::format("Warning: failed to set page size: {}", st.error()));
    }
  }
  if (auto st = db.Exec("PRAGMA temp_store=MEMORY"); !st) return core::Fail(st.error());
  if (auto st = db.Exec("PRAGMA mmap_size=268435456"); !st) return core::Fail(st.error());
  if (auto st = db.Exec("PRAGMA optimize"); !st) {
    console.StdLog(fmt::format("Warning: failed to run PRAGMA optimize: {}", st.error()));
  }
  return core::Ok();
}

// Returns false only when a ping fails. A handle that is not valid counts as fine, since there is
// nothing to ping yet.
bool PoolMonitorTick(orm::DB& db) {
  if (!db.Valid()) return true;
  auto st = db.Pool().Ping();
  if (st) return true;
  // In packaged mode g_log stays null, so a failed ping shows only in the return value.
  if (const logger::Logger* log = g_log.load()) log->Warn("數據庫連接失效，嘗試重新建立", logger::Err(st.error()));
  return false;
}

void startConnectionPoolMonitor() {
  // exchange returns the previous value, so exactly one caller sees false and registers the timer,
  // even if two arrive at once.
  if (g_monitor_started.exchange(true)) return;
  // The callback captures nothing and reads the global g_db, so no local object has to outlive
  // this call.
  core::TimerThread::Shared().Every(std::chrono::seconds(60), [] { (void)PoolMonitorTick(g_db); });
}

core::Result<orm::DB> Open(const config::DatabaseConfig& db, std::string_view log_level, const InitOptions& options) {
  // Callers get every exception derived from std::exception, and any other thrown value, as an
  // ordinary error result. The second handler is needed because a foreign value has no what() to
  // print.
  try {
    return OpenImpl(db, log_level, options);
  } catch (const std::exception& e) {
    Console{options.out, options.err}.Linef("[DATABASE] PANIC during initialization: {}", e.what());
    return core::Failf("panic during database initialization: {}", e.what());
  } catch (...) {
    Console{options.out, options.err}.Line("[DATABASE] PANIC during initialization: unknown exception");
    return core::Fail("panic during database initialization: unknown exception");
  }
}

core::Status Initialize(const config::DatabaseConfig& db, std::string_view log_level) {
  return Initialize(db, log_level, InitOptions{});
}

core::Status Initialize(const config::DatabaseConfig& db, std::string_view log_level, const InitOptions& options) {
  const Console console{options.out, options.err};
  auto opened = Open(db, log_level, options);
  if (!opened) return core::Fail(opened.error());
  // The first valid handle stays: a later call does not replace it, so references from DB() and a
  // running monitor do not see it change.
  if (!g_db.Valid()) g_db = *opened;
  // Stored before the monitor starts, so that its first tick can already log.
  if (!IsPackaged(options)) g_log.store(&DatabaseLogger());
  if (!g_db.Valid()) {
    console.Line("[DATABASE] FATAL: DB is still nil at end of Initialize!");
    return core::Fail("database initialization completed but DB is nil");
  }
  if (options.start_monitor) {
    if (options.timer != nullptr) {
      // A timer supplied by the caller bypasses g_monitor_started, so each Initialize call with
      // one registers another tick.
      options.timer->Every(std::chrono::seconds(60), [] { (void)PoolMonitorTick(g_db); });
    } else {
      startConnectionPoolMonitor();
    }
  }
  console.Line("[DATABASE] Database initialization completed successfully, DB is not nil: true");
  return core::Ok();
}

core::Status AutoMigrateDeviceRecords() {
  // Uses the global handle, so Initialize must have succeeded first. It covers these three device
  // schemas only; the full schema work belongs to RunSchemaPhase.
  return g_db.AutoMigrate(
      {&models::Device::Schema(), &models::DeviceConfig::Schema(), &models::DeviceStatusRecord::Schema()});
}

}  // namespace qelvar::database

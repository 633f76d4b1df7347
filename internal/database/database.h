// internal/database: bring-up of the one SQLite database of the process (WAL
// journal, the single connection pool behind the shared handle DB(), tuning,
// the schema phase, a pool monitor), and busy retry for writers.
//
// Start-up step 3 calls Initialize once; every repository and service then
// works through DB(), with the mapper or with raw SQL on DB().Pool().
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"
#include "platform/sql/sql.h"

namespace qelvar::core {
class TimerThread;
}

namespace qelvar::database {

// The process-wide handle. Invalid (DB().Valid() is false) until Initialize
// succeeds; set once on the start-up thread before any other task uses it,
// read-only afterwards.
orm::DB& DB();

// Builds the module loggers "database.migrations" and "database.seeders"
// (process initialisation; otherwise they are built on first use).
void InitLoggers();

// What bring-up reads from its surroundings; the defaults are the real process.
struct InitOptions {
  std::optional<bool> packaged;  // default: IS_PACKAGED == "true"
  // The pause between connection attempts (2 s each).
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::filesystem::path migrations_dir = "migrations";
  std::optional<std::string> home;                // default: $HOME (WAL initialisation log, packaged)
  std::optional<std::filesystem::path> temp_dir;  // default: the system's (packaged fallback)
  FILE* out = stdout;                             // "[DATABASE]" lines
  FILE* err = stderr;                             // the standard log's warnings
  bool start_monitor = true;
  core::TimerThread* timer = nullptr;  // default: the shared timer
};

// Start-up step 3: `db.Path` (empty: "data/qelvar.db") and the normalised log
// level ("trace": every mapper statement logged; "debug": warnings and slow
// ones; otherwise none). Sets DB() and starts the pool monitor.
core::Status Initialize(const config::DatabaseConfig& db, std::string_view log_level);
core::Status Initialize(const config::DatabaseConfig& db, std::string_view log_level, const InitOptions& options);

// The whole bring-up without touching DB() or starting the monitor; what
// Initialize runs. For tests and tools.
core::Result<orm::DB> Open(const config::DatabaseConfig& db, std::string_view log_level, const InitOptions& options);

// Puts the file in WAL journal mode through a short-lived pool of its own.
core::Status InitializeWALMode(const std::string& path, const InitOptions& options = {});

// Connection tuning through `db` (temp store, memory map, optimize).
core::Status optimizeSQLite(orm::DB& db, bool packaged, const InitOptions& options = {});

// Every 60 s on the shared timer: pings the pool of DB() and warns when the
// ping fails. The pool replaces broken connections itself.
void startConnectionPoolMonitor();
// One tick of the monitor on `db`; false when the ping failed.
bool PoolMonitorTick(orm::DB& db);

// The packaged-mode safety check after Initialize: the automatic migration of
// the device, device configuration and device status records.
core::Status AutoMigrateDeviceRecords();

// The connection text shown on the debug line "DSN: %s" (only the path
// before "?" is opened).
std::string ConnectionText(const std::string& path, bool packaged);

}  // namespace qelvar::database

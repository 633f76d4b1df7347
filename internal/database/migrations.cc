/*
 * Brings an SQLite database up to its current schema and records which SQL texts have already run.
 * RunSchemaPhase clears temporary tables and calls migrate, which creates the model tables first,
 * then runs the SQL files, then applies the custom repairs. In runSQLMigrations a file passes from
 * name list to text to statements inside one transaction, and the table migration_records decides
 * whether it runs at all. File names are therefore keys in stored data as well as sort keys. A
 * failed migrate is retried once, in packaged mode and for constraint errors, after
 * attemptMigrationRecovery has removed leftovers.
 */
#include "internal/database/migrations.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "internal/database/rendering_inputs.h"
#include "internal/database/schema_repairs.h"
#include "internal/models/base_model.h"
#include "internal/models/config.h"
#include "internal/models/credential.h"
#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/models/device_monitoring.h"
#include "internal/models/firmware.h"
#include "internal/models/identity.h"
#include "internal/models/monitoring_records.h"
#include "internal/models/notification.h"
#include "internal/models/settings.h"
#include "internal/models/template.h"
#include "internal/models/user.h"
#include "pkg/logger/module_logger.h"
#include "platform/sql/sql.h"

namespace qelvar::database {
namespace {

using core::Result;
using logger::F;

// Both names are compared exactly with the file name to pick a special path in RunFileTransaction.
// Renaming a file without its constant would send it down the ordinary path instead.
constexpr std::string_view kSystemIdentityFile = "028_add_system_identity.sql";
constexpr std::string_view kFullTextFile = "030_add_fts5_tags_indexes.sql";

// Six columns, which is the number RebuildIncompleteMigrationTable tests for, so the two must
// change together. UNIQUE on filename is what lets RunOrdinaryFile recognise a record that another
// writer inserted first.
constexpr std::string_view kCreateMigrationTable = R"sql(CREATE TABLE IF NOT EXISTS migration_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT UNIQUE NOT NULL,
    executed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    deleted_at TIMESTAMP DEFAULT NULL
))sql";

// Values are bound by position: filename, executed_at, created_at, updated_at. deleted_at is left
// out and takes its NULL default.
constexpr std::string_view kInsertMigrationRecord =
    "INSERT INTO migration_records (filename, executed_at, created_at, updated_at) VALUES (?, ?, ?, ?)";

// Expects a query whose first row holds an integer in column 0. A count(*) query fits because it
// yields one row even when nothing matches, so "not found" arrives as 0 and an error means the
// query itself failed.
Result<int64_t> CountRows(sql::Querier& q, std::string_view sql_text, sql::Args args = {}) {
  auto row = q.QueryRow(sql_text, args);
  if (!row) return core::Fail(row.error());
  return row->Int(0);
}

// A piece of comments only has no statement to run; SQLite itself runs such
// text as nothing, and so does the runner.
bool IsEmptyStatement(const core::Error& err) { return err.What() == "sql: empty statement"; }

// Turns the empty-statement error into a success with a default result and passes other errors
// through. Without it, a file that ends in a comment after its last semicolon would fail as a
// whole, since that tail becomes a piece of its own.
Result<sql::ExecResult> ExecPiece(sql::Querier& q, std::string_view statement) {
  auto r = q.Exec(statement);
  if (!r && IsEmptyStatement(r.error())) return sql::ExecResult{};
  return r;
}

// Step 3 of the runner: an older migration_records with fewer than six
// columns is rebuilt with its file names and execution times. The whole
// rebuild is one transaction, so an interruption never loses the records.
core::Status RebuildIncompleteMigrationTable(const SchemaEnv& env, sql::Pool& pool) {
  auto exists = TableExists(pool, "migration_records");
  if (!exists) return core::Fail(core::Wrap(exists.error(), "failed to check migration table existence"));
  // No table means no history to keep, so there is nothing to rebuild.
  if (!*exists) return core::Ok();
  auto columns = pool.Query("SELECT name FROM pragma_table_info('migration_records')");
  if (!columns) return core::Fail(core::Wrap(columns.error(), "failed to check migration table existence"));
  // The test is on the number of columns, not their names. A table just created by
  // runSQLMigrations has exactly 6 and leaves here, while an old one with, say, id and filename
  // has 2 and goes on to the rebuild.
  if (columns->size() >= 6) return core::Ok();

  env.Packaged("[DATABASE] migration_records table has incomplete structure, recreating");
  bool has_executed_at = false;
  // Decides which SELECT can be used below: naming a column that the old table lacks would make
  // the query fail.
  for (const auto& row : *columns) has_executed_at = has_executed_at || row.Text(0) == "executed_at";

  return pool.InTx([&](sql::Tx& tx) -> core::Status {
    // Without the old rows nothing may be dropped: every text would run again.
    auto rows =
        tx.Query(has_executed_at ? "SELECT filename, executed_at FROM migration_records WHERE filename IS NOT NULL"
                                 : "SELECT filename, NULL FROM migration_records WHERE filename IS NOT NULL");
    if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to recreate migration table"));
    // The rows are copied into memory before the drop, because the table they came from is gone by
    // the time they are written back.
    std::vector<MigrationBackup> kept;
    // The execution time is kept as the raw value, not as text, so a NULL stays distinguishable
    // from a real time.
    for (const auto& row : *rows) kept.push_back({row.Text(0), row[1]});

    if (auto st = tx.Exec("DROP TABLE migration_records"); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to recreate migration table"));
    }
    if (auto st = tx.Exec(kCreateMigrationTable); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to recreate migration table"));
    }
    // One timestamp is taken for the whole rebuild, so the restored rows share the same created_at
    // and updated_at.
    const sql::Value now(core::Now());
    for (const auto& b : kept) {
      const sql::Value name(b.Filename);
      // The current time stands in just when the old table had no executed_at column. If the
      // column existed and a row held NULL, that NULL is written back, so an unknown time isn't
      // passed off as a real one.
      const sql::Value executed = b.ExecutedAt.is_null() && !has_executed_at ? now : b.ExecutedAt;
      (void)tx.Exec(kInsertMigrationRecord, {name, executed, now, now});
    }
    env.Packaged("[DATABASE] migration_records table recreated successfully");
    return core::Ok();
  });
}

// Gives a label for the log and has no effect on execution. The order of the tests matters: a
// trigger whose body contains INSERT INTO matches both tests, and is labelled CREATE TRIGGER
// because that one comes first.
std::string StatementLabel(std::string_view statement) {
  const std::string upper = ToUpper(statement);
  if (Contains(upper, "CREATE VIRTUAL TABLE")) return "CREATE FTS5 TABLE";
  if (Contains(upper, "CREATE TRIGGER")) return "CREATE TRIGGER";
  if (Contains(upper, "INSERT INTO")) return "POPULATE DATA";
  return "UNKNOWN";
}

// The full-text file: its statements run inside the file's transaction, so a
// failed run leaves nothing behind and the next start runs it whole.
core::Status RunFullTextFile(const SchemaEnv& env, sql::Tx& tx, std::string_view text) {
  // The presence of this one table stands for the whole file having run, which holds because the
  // file's statements commit together. A failed lookup counts as not present and the statements
  // are tried.
  auto exists = CountRows(tx, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'devices_tags_fts'");
  if (exists && *exists >= 1) {
    env.Packaged("[DATABASE] FTS5 indexes already exist, skipping migration");
    // Neither this return nor the one at the end writes to migration_records. The file is thus
    // looked at again on the next start, and this check is what stops it from running twice.
    return core::Ok();
  }
  const std::vector<std::string> statements = SplitFullTextStatements(text);
  const size_t n = statements.size();
  env.Packaged("[DATABASE] Executing FTS5 migration with {} statements", n);
  // j counts the split statements from 0 while the messages show j + 1, so the first of 12 appears
  // as 1/12. Skipped blank entries still use up a number.
  for (size_t j = 0; j < n; ++j) {
    const std::string_view statement = Trim(statements[j]);
    if (statement.empty()) continue;
    env.Packaged("[DATABASE] Executing statement {}/{}: {}", j + 1, n, StatementLabel(statement));
    auto st = ExecPiece(tx, statement);
    if (st) continue;
    // An object that is already there is accepted by its error text, so a partly present set of
    // indexes is completed. Other errors end the function, and the failure status makes the
    // transaction roll back.
    if (Contains(st.error().What(), "already exists")) {
      env.Packaged("[DATABASE] Statement already exists, continuing");
      continue;
    }
    env.Packaged("[DATABASE] ERROR executing statement: {}", st.error());
    env.Packaged("[DATABASE] Failed statement preview: {}...", Prefix(statement, 200));
    return core::Fail(core::Wrap(st.error(), fmt::format("failed to execute FTS5 statement {}", j + 1)));
  }
  env.Packaged("[DATABASE] FTS5 indexes created successfully");
  return core::Ok();
}

// Runs the pieces in order and then writes the migration record on the same transaction. Schema
// change and record commit or roll back together, so a file can't be marked as done while its
// changes are missing.
core::Status RunOrdinaryFile(const SchemaEnv& env, sql::Tx& tx, const std::string& name,
                             const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    const std::string_view statement = Trim(piece);
    if (statement.empty()) continue;
    auto st = ExecPiece(tx, statement);
    if (st) continue;
    const std::string what = st.error().What();
    // These two errors mean the object or column is already in place, which is to be expected when
    // the model tables were created before the SQL files run. SQLite rejects just the one
    // statement and the transaction stays usable, so the loop can go on.
    if (Contains(what, "already exists") || Contains(what, "duplicate column name")) {
      env.console.Linef("[DATABASE] Statement already exists, continuing: {}", what);
      if (env.log) {
        const std::string shown = std::string(Prefix(statement, 50)) + "...";
        env.log->Debug("遷移語句已存在，繼續執行",
                       {F("operation", "migration_statement_exists"), F("statement", shown), F("error", st.error())});
      }
      continue;
    }
    env.Packaged("[DATABASE] ERROR executing statement in {}: {}", name, what);
    env.Packaged("[DATABASE] Failed statement: {}...", Prefix(statement, 200));
    return core::Fail(core::Wrap(st.error(), "failed to execute statement"));
  }

  const sql::Value filename(name);
  // runSQLMigrations has already counted before opening the transaction. This second look covers a
  // record that appeared in between, or one that the file's own statements inserted.
  auto count = CountRows(tx, "SELECT count(*) FROM migration_records WHERE filename = ?", {filename});
  if (!count) return core::Fail(core::Wrap(count.error(), "failed to check existing migration record"));
  if (*count > 0) {
    env.Packaged("[DATABASE] Migration record already exists, skipping record creation");
    return core::Ok();
  }
  const sql::Value now(core::Now());
  auto inserted = tx.Exec(kInsertMigrationRecord, {filename, now, now, now});
  if (!inserted) {
    // A uniqueness failure means the name is already recorded, which is the wanted end state, so
    // it counts as success. Other insert errors must fail the file, or its changes would commit
    // without a record.
    if (!Contains(inserted.error().What(), "UNIQUE constraint failed")) {
      return core::Fail(core::Wrap(inserted.error(), "failed to record migration"));
    }
    env.Packaged("[DATABASE] Migration record already exists (concurrent insert), continuing");
  }
  return core::Ok();
}

// Exactly one of the three paths for one file, inside its transaction.
core::Status RunFileTransaction(const SchemaEnv& env, sql::Tx& tx, const std::string& name,
                                const std::vector<std::string>& pieces, std::string_view text) {
  if (name == kSystemIdentityFile) {
    auto exists = TableExists(tx, "system_identity");
    // A failed lookup is treated like a missing table, so the file runs. When the table exists,
    // the return skips the record insert as well, and the same check is made on the next start.
    if (exists && *exists) {
      env.Packaged("[DATABASE] system_identity table already exists, skipping migration");
      return core::Ok();
    }
  }
  // This path gets the raw text, not the pieces: cutting at each semicolon would break a trigger
  // body apart.
  if (name == kFullTextFile) return RunFullTextFile(env, tx, text);
  return RunOrdinaryFile(env, tx, name, pieces);
}

// Produces a bracketed list for the log with spaces between names, such as [a.sql b.sql], or []
// when there are none.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += names[i];
  }
  out.push_back(']');
  return out;
}

// Where the texts come from, plus the names found there. LoadText relies on embedded to know
// whether a name is a map key or a file in the migrations directory, so the pair must stay
// together.
struct Source {
  bool embedded = true;
  std::vector<std::string> names;
};

// Picks one source for the entire run and never mixes them. Embedded texts are used only when the
// directory doesn't exist; an existing but empty directory gives an empty list, and then no SQL
// file runs.
Result<Source> ChooseSource(const SchemaEnv& env) {
  Source src;
  std::error_code ec;
  std::filesystem::directory_iterator it(env.migrations_dir, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    env.console.StdLog("No migrations directory found, using embedded migrations");
    env.Packaged("[DATABASE] Using embedded migrations, total count: {}", EmbeddedMigrations().size());
    for (const auto& [name, text] : EmbeddedMigrations()) src.names.push_back(name);
    std::sort(src.names.begin(), src.names.end());
    env.Packaged("[DATABASE] Embedded migration files: {}", JoinNames(src.names));
    return src;
  }
  // A directory that exists but can't be opened is an error. Falling back to the embedded texts
  // here would quietly run a different set from the one on disk.
  if (ec) {
    return core::Fail(core::Wrap(core::Error(ec.message()), "failed to read migrations directory"));
  }
  src.embedded = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return core::Fail(core::Wrap(core::Error(ec.message()), "failed to read migrations directory"));
    std::error_code type_ec;
    // If the type can't be determined, is_directory returns false and the entry is kept. An
    // unreadable file then shows up as an error in LoadText instead of being dropped in silence.
    if (it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    // The suffix test is case sensitive, so 001_a.sql is taken and 001_a.SQL is not. The size test
    // comes first because the subtraction would wrap around for names shorter than 4 characters.
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".sql") == 0) src.names.push_back(name);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. This line is what keeps a half-read directory from passing as
  // complete.
  if (ec) return core::Fail(core::Wrap(core::Error(ec.message()), "failed to read migrations directory"));
  return src;
}

// Returns the text as an owned string for both sources. A name missing from the embedded map is an
// error, not an empty migration, since an empty text would run as nothing and still be recorded.
Result<std::string> LoadText(const SchemaEnv& env, const Source& src, const std::string& name) {
  if (src.embedded) {
    auto it = EmbeddedMigrations().find(name);
    if (it == EmbeddedMigrations().end()) return core::Failf("embedded migration {} not found", name);
    return std::string(it->second);
  }
  const std::string path = (env.migrations_dir / name).string();
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    // errno is captured directly after fopen, before another library call can overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return core::Fail(core::Wrap(core::Error(ec.message()), fmt::format("failed to read migration file {}", name)));
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end of the file and on an error, so the stream's error flag has to
  // tell them apart. It must be read before fclose, after which the stream is no longer valid.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return core::Failf("failed to read migration file {}: read error", name);
  return text;
}

}  // namespace

// Works on a pool or on an open transaction; on a transaction it also sees tables created there
// but not yet committed. Views aren't counted, and the comparison with the stored name is case
// sensitive.
Result<bool> TableExists(sql::Querier& q, std::string_view table) {
  const sql::Value name(table);
  auto n = CountRows(q, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {name});
  if (!n) return core::Fail(n.error());
  return *n > 0;
}

Result<bool> ColumnExists(sql::Querier& q, std::string_view table, std::string_view column) {
  const sql::Value t(table), c(column);
  auto n = CountRows(q, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {t, c});
  if (!n) return core::Fail(n.error());
  return *n > 0;
}

// The logger is built on the first call, and C++ makes that initialization thread-safe. The
// returned reference stays valid until static objects are destroyed at program exit.
const logger::Logger& MigrationsLog() {
  static const logger::Logger log = logger::NewModuleLogger({"database.migrations",
                                                             "INFO",
                                                             "DEBUG",
                                                             "json",
                                                             1000,
                                                             std::chrono::seconds(5),
                                                             10,
                                                             {"password", "secret", "token"}});
  return log;
}

// Built once on first use in the same way as MigrationsLog, with its own module name and settings.
const logger::Logger& SeedersLog() {
  static const logger::Logger log = logger::NewModuleLogger({"database.seeders",
                                                             "INFO",
                                                             "DEBUG",
                                                             "json",
                                                             2000,
                                                             std::chrono::seconds(10),
                                                             5,
                                                             {"password", "secret", "token", "key"}});
  return log;
}

const std::vector<const orm::TableBase*>& AutoMigrateTables() {
  // The fixed order of the record list. wifi_clients, wifi_sessions and
  // device_capabilities are not in it: their tables come from the SQL texts.
  static const std::vector<const orm::TableBase*> tables = {
      &models::Device::Schema(),                     // 1 devices (DeviceConfig inlined as config_*)
      &models::DeviceConfig::Schema(),               // 2 device_configs
      &models::DeviceStatusRecord::Schema(),         // 3 device_status_records
      &models::Client::Schema(),                     // 4 clients
      &models::Tag::Schema(),                        // 5 tags
      &models::Group::Schema(),                      // 6 groups
      &models::DeviceAuth::Schema(),                 // 7 device_auths
      &models::DeviceMetric::Schema(),               // 8 device_metrics
      &models::DeviceHealthStatus::Schema(),         // 9 device_health_status
      &models::DeviceMonitoring::Schema(),           // 10 device_monitorings
      &models::PasswordReset::Schema(),              // 11 password_resets
      &models::Template::Schema(),                   // 12 templates
      &models::TemplateVariable::Schema(),           // 13 template_variables
      &models::Config::Schema(),                     // 14 configs
      &models::ConfigHistory::Schema(),              // 15 config_history
      &models::DeviceConfigTemplate::Schema(),       // 16 device_config_templates
      &models::DeviceGroup::Schema(),                // 17 groups (shared with Group)
      &models::DeviceGroupMember::Schema(),          //    its member table device_group_members
      &models::DeviceGroupTemplate::Schema(),        // 18 device_group_templates
      &models::MonitoringStatus::Schema(),           // 19 monitoring_statuses
      &models::Chart::Schema(),                      // 20 charts
      &models::WirelessPerformanceMetric::Schema(),  // 21 wireless_performance_metrics
      &models::AlertConfig::Schema(),                // 22 alert_configs
      &models::Alert::Schema(),                      // 23 alerts
      &models::AlertHistory::Schema(),               // 24 alert_histories
      &models::FirmwareCategory::Schema(),           // 25 firmware_categories
      &models::FirmwareBuild::Schema(),              // 26 firmware_builds
      &models::FirmwareImage::Schema(),              // 27 firmware_images
      &models::DeviceFirmware::Schema(),             // 28 device_firmwares
      &models::UpgradeOperation::Schema(),           // 29 upgrade_operations
      &models::BatchUpgradeOperation::Schema(),      // 30 batch_upgrade_operations
      &models::Notification::Schema(),               // 31 notifications
      &models::AccessCredential::Schema(),           // 32 access_credentials
      &models::DeviceCredential::Schema(),           // 33 device_credentials
      &models::User::Schema(),                       // 34 users
      &models::UserSettings::Schema(),               // 35 user_settings
      &models::SystemSettings::Schema(),             // 36 system_settings
      &models::DataRetentionPolicy::Schema(),        // 37 data_retention_policies
      &models::SSHKey::Schema(),                     // 38 ssh_keys
      &models::SystemIdentity::Schema(),             // 39 system_identity
  };
  // The list stores addresses, so each Schema() must return an object that outlives it, not a
  // temporary.
  return tables;
}

// Cuts at each semicolon with no regard for quotes, comments or trigger bodies, so ordinary files
// must not use semicolons inside those. "A; B;" gives three pieces, "A", " B" and "", and the
// caller skips the blank one after trimming. Empty text gives one empty piece.
std::vector<std::string> SplitStatements(std::string_view text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t semi = text.find(';', start);
    if (semi == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  return pieces;
}

// Reads line by line so that a trigger stays in one piece. Outside a trigger a statement ends at a
// line whose last character is a semicolon; inside one, only at a line starting with END;. For a
// trigger line, a body line ending in ; and then END;, the result is one statement, where
// SplitStatements would have cut after the body line.
std::vector<std::string> SplitFullTextStatements(std::string_view text) {
  std::vector<std::string> statements;
  std::string current;
  bool in_trigger = false;
  size_t pos = 0;
  // The <= lets a text that ends in a newline produce one last empty line, which is skipped. For a
  // last line without a newline, eol is the text size and pos becomes one more, which ends the
  // loop.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;

    const std::string_view trimmed = Trim(line);
    // Dropping blank lines also guarantees that trimmed.back() below has a character to read.
    // Whole-line comments go too, so a semicolon at the end of one can't close a statement.
    if (trimmed.empty() || trimmed.substr(0, 2) == "--") continue;
    current.append(line);
    current.push_back('\n');
    // The words CREATE TRIGGER must stand on one line, in upper or lower case, for this to work.
    // The END; test that closes the trigger accepts upper case only.
    if (!in_trigger && Contains(ToUpper(trimmed), "CREATE TRIGGER")) in_trigger = true;
    const bool ends = in_trigger ? trimmed.substr(0, 4) == "END;" : trimmed.back() == ';';
    if (ends) {
      statements.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next statement
      // is collected.
      current.clear();
      in_trigger = false;
    }
  }
  // A last statement without its closing semicolon is still returned, so the text may end without
  // one.
  if (!Trim(current).empty()) statements.push_back(std::move(current));
  return statements;
}

// Runs each file that has no record, one transaction per file, and stops at the first failure.
// Files that finished before it stay committed and recorded, so the next start resumes at the one
// that failed.
core::Status runSQLMigrations(const SchemaEnv& env) {
  env.Packaged("[DATABASE] Starting SQL migrations in packaged environment");
  sql::Pool& pool = env.db.Pool();
  if (auto st = pool.Exec(kCreateMigrationTable); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to create migration table"));
  }
  if (auto st = RebuildIncompleteMigrationTable(env, pool); !st) return st;

  auto source = ChooseSource(env);
  if (!source) return core::Fail(source.error());
  std::vector<std::string> names = source->names;
  // Directory order is unspecified, so the order is set here. It is a plain character comparison:
  // 028_ comes before 030_, but 9_ would come after 10_, which is why number prefixes need leading
  // zeros.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    env.console.Linef("[DATABASE] Processing migration file: {}", name);
    const sql::Value filename(name);
    auto count = CountRows(pool, "SELECT count(*) FROM migration_records WHERE filename = ?", {filename});
    if (!count) {
      env.console.Linef("[DATABASE] ERROR checking migration record for {}: {}", name, count.error());
      return core::Fail(core::Wrap(count.error(), "failed to check migration record"));
    }
    // The decision rests on the name alone. Editing the text of a file that is already recorded
    // has no effect on this database; a change needs a file with a new name.
    if (*count > 0) {
      env.console.Linef("[DATABASE] Migration {} already executed (found {} records), skipping", name, *count);
      if (env.log) env.log->Debug("遷移已執行，跳過", {F("operation", "skip_migration"), F("filename", name)});
      continue;
    }
    auto text = LoadText(env, *source, name);
    if (!text) return core::Fail(text.error());

    // A steady clock is used so that a change of the system time can't distort the logged
    // duration.
    const auto start = std::chrono::steady_clock::now();
    env.console.Linef("[DATABASE] Executing migration: {}", name);
    if (env.log) env.log->Info("執行數據庫遷移", {F("operation", "execute_migration"), F("filename", name)});
    const std::vector<std::string> pieces = SplitStatements(*text);
    auto st = pool.InTx([&](sql::Tx& tx) { return RunFileTransaction(env, tx, name, pieces, *text); });
    if (!st) {
      env.Packaged("[DATABASE] FAILED to execute migration {}: {}", name, st.error());
      return core::Fail(core::Wrap(st.error(), fmt::format("migration {} failed", name)));
    }
    env.Packaged("[DATABASE] Successfully executed migration: {}", name);
    if (env.log) {
      env.log->Info("遷移完成", {F("operation", "migration_complete"), F("filename", name),
                                 F("duration_ms", models::MillisSince(start))});
    }
  }
  return core::Ok();
}

// The order of steps matters: model tables come first, the SQL files build on them, and the
// repairs follow. A failure in the schema steps ends the run, while three repairs (tar_gz_data,
// user IDs, device_metrics) just log a warning. The whole sequence can run again on the same
// database, which RunSchemaPhase relies on for its retry.
core::Status migrate(const SchemaEnv& env) {
  orm::DB db = env.db;
  env.Packaged("[DATABASE] Running migrations in packaged environment");
  // SQLite ignores a foreign_keys change inside a transaction, so this has to come before the
  // steps that open one. With enforcement on, dropping a table first deletes its rows, which could
  // cascade into tables that refer to it.
  if (env.packaged) {
    // The schema phase runs out of WAL; bring-up switches the file back.
    (void)db.Pool().Exec("PRAGMA foreign_keys = OFF");
    (void)db.Pool().Exec("PRAGMA journal_mode = DELETE");
    (void)db.Pool().Exec("PRAGMA synchronous = NORMAL");
  }

  env.Packaged("[DATABASE] Starting AutoMigrate for models...");
  if (auto st = db.AutoMigrate(AutoMigrateTables()); !st) {
    env.Packaged("[DATABASE] AutoMigrate failed with error: {}", st.error());
    return core::Fail(core::Wrap(st.error(), "AutoMigrate failed"));
  }
  env.Packaged("[DATABASE] AutoMigrate completed successfully");

  if (auto st = runSQLMigrations(env); !st) {
    env.Packaged("[DATABASE] SQL migrations failed: {}", st.error());
    return core::Fail(core::Wrap(st.error(), "failed to run SQL migrations"));
  }
  env.Packaged("[DATABASE] SQL migrations completed");

  if (auto st = runCustomMigrations(env); !st) {
    env.Packaged("[DATABASE] Custom migrations failed: {}", st.error());
    return core::Fail(core::Wrap(st.error(), "failed to run custom migrations"));
  }
  env.Packaged("[DATABASE] Custom migrations completed");

  if (auto st = MigrateMonitoringTablesToUUID(db); !st) {
    env.Packaged("[DATABASE] Monitoring UUID migration failed: {}", st.error());
    return core::Fail(core::Wrap(st.error(), "failed to migrate monitoring tables to UUID"));
  }
  env.Packaged("[DATABASE] Monitoring UUID migration completed");

  // The failure is logged and the run continues, so later code can't take the column for granted
  // just because migrate succeeded.
  if (auto st = AddTarGzDataToConfigHistory(db); !st) {
    env.Packaged("[DATABASE] Adding tar_gz_data to config_history failed: {}", st.error());
    if (env.log) env.log->Warn("添加 tar_gz_data 欄位到 config_history 失敗", logger::Err(st.error()));
  } else {
    env.Packaged("[DATABASE] Added tar_gz_data to config_history successfully");
  }

  if (auto st = fixEmptyUserIDs(env); !st) {
    env.Packaged("[DATABASE] Failed to fix empty user IDs: {}", st.error());
    if (env.log) env.log->Warn("修復用戶 ID 字段失敗", logger::Err(st.error()));
  } else {
    env.Packaged("[DATABASE] User ID fields fixed successfully");
  }

  if (auto st = ensureCriticalTables(env); !st) {
    env.Packaged("[DATABASE] Failed to ensure critical tables: {}", st.error());
    return core::Fail(core::Wrap(st.error(), "failed to ensure critical tables"));
  }
  if (auto st = ensureNotificationTable(env); !st) {
    env.Packaged("[DATABASE] Failed to ensure notification table: {}", st.error());
    return core::Fail(core::Wrap(st.error(), "failed to ensure notification table"));
  }

  if (auto st = fixDeviceMetricsTable(env); !st) {
    env.Packaged("[DATABASE] Failed to fix device_metrics table: {}", st.error());
    if (env.log) env.log->Warn("修復 device_metrics 表結構失敗", logger::Err(st.error()));
  } else {
    env.Packaged("[DATABASE] Device metrics table structure verified");
  }

  (void)fixWirelessPerformanceMetricsTable(env);
  env.Packaged("[DATABASE] Wireless performance metrics table indexes verified");
  // Last: the steps above may rebuild a watched table, which drops its triggers.
  if (auto st = EnsureRenderingInputVersion(env.db.Pool()); !st) return st;
  env.Packaged("[DATABASE] All critical tables verified");
  return core::Ok();
}

// Prepares the database for a second migrate after a constraint error. It returns no status: a
// query that fails skips its block, and the repeated migrate shows whether the clean-up was
// enough.
void attemptMigrationRecovery(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  env.console.Line("[DATABASE] Starting migration recovery process...");

  if (auto tables = pool.Query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
    for (const auto& row : *tables) {
      const std::string name = row.Text(0);
      // Matches a name ending in __temp or containing _temp_, so devices__temp and x_temp_1 are
      // dropped but temp_data is not. A permanent table must not follow either pattern, or its
      // data would be lost here.
      const bool temp =
          (name.size() >= 6 && name.compare(name.size() - 6, 6, "__temp") == 0) || Contains(name, "_temp_");
      if (!temp) continue;
      env.console.Linef("[DATABASE] Dropping temp table: {}", name);
      (void)pool.Exec("DROP TABLE IF EXISTS " + sql::QuoteIdent(name));
    }
  }

  if (auto rows = pool.Query("SELECT filename FROM migration_records WHERE filename IS NOT NULL")) {
    auto alerts = TableExists(pool, "alerts");
    const bool has_alerts = alerts && *alerts;
    // Names are collected first and deleted afterwards, which keeps the decision pass apart from
    // the changes to the table.
    std::vector<std::string> stale;
    for (const auto& row : *rows) {
      const std::string name = row.Text(0);
      // A record without its table would make runSQLMigrations skip the file that creates it.
      // Removing the record lets that file run again on the retry.
      if (Contains(name, "alert") && !has_alerts) {
        env.console.Linef("[DATABASE] Migration record {} exists but alerts table doesn't, removing record", name);
        stale.push_back(name);
      }
    }
    for (const auto& name : stale) {
      const sql::Value v(name);
      (void)pool.Exec("DELETE FROM migration_records WHERE filename = ?", {v});
    }
  }

  (void)pool.Exec("PRAGMA foreign_keys = OFF");
  env.console.Line("[DATABASE] Migration recovery process completed");
}

// Entry point of the schema work. Outside packaged mode the first failure is returned as it is; in
// packaged mode there is at most one recovery and one retry, so a lasting error can't loop.
core::Status RunSchemaPhase(const SchemaEnv& env) {
  cleanupTempTables(env);
  auto st = migrate(env);
  if (st) return st;
  const std::string what = st.error().What();
  if (!env.packaged) return core::Fail(core::Wrap(st.error(), "failed to migrate database"));

  env.console.Linef("[DATABASE] Migration failed: {}", what);
  env.console.Line("[DATABASE] Attempting to diagnose the issue...");
  // The choice is made on the error text, so the wrapping steps in between must keep the original
  // SQLite message. A message such as "NOT NULL constraint failed: users.id" leads to recovery,
  // while a syntax error is returned at once.
  if (!Contains(what, "PRIMARY KEY") && !Contains(what, "NOT NULL constraint failed")) {
    return core::Fail(core::Wrap(st.error(), "failed to migrate database"));
  }
  env.console.Line("[DATABASE] Schema constraint error detected. This usually happens when:");
  env.console.Line("[DATABASE] 1. The database was created with an older version");
  env.console.Line("[DATABASE] 2. There's a schema mismatch between versions");
  env.console.Line("[DATABASE] 3. Existing data doesn't meet new constraints");
  env.console.Line("[DATABASE] Attempting recovery...");
  attemptMigrationRecovery(env);
  env.console.Line("[DATABASE] Recovery successful, retrying migration...");
  auto again = migrate(env);
  if (!again) {
    env.console.Linef("[DATABASE] Migration still failed after recovery: {}", again.error());
    return core::Fail(core::Wrap(again.error(), "migration failed after recovery attempt"));
  }
  env.console.Line("[DATABASE] Migration successful after recovery");
  return core::Ok();
}

}  // namespace qelvar::database

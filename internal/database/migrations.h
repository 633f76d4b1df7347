// The schema phase: every start brings the database to the current schema with
// steps that are safe to repeat. Order: temp-table clean-up, the automatic
// migration of the records, the numbered SQL texts (the built-in set, or the
// ".sql" files of a "migrations" directory, each run once and remembered in
// migration_records), then the repairs. Runs on the start-up thread before any
// other component touches the database.
//
// No step rebuilds a table the system keeps: devices_tags_fts is an external
// content index keyed by the rowid of devices, which a rebuild would renumber.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/database/console.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::database {

// What the schema phase works on. `log` is the module logger "database", or
// null (packaged mode), in which case the structured lines are skipped.
struct SchemaEnv {
  orm::DB db;
  bool packaged = false;
  std::filesystem::path migrations_dir = "migrations";
  const logger::Logger* log = nullptr;
  Console console;

  // A "[DATABASE]" line printed only in packaged mode.
  template <typename... Args>
  void Packaged(fmt::format_string<Args...> format, Args&&... args) const {
    if (packaged) console.Line(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Whether sqlite_master holds a table of this name.
core::Result<bool> TableExists(sql::Querier& q, std::string_view table);
// Whether pragma_table_info of `table` lists `column` (false for a missing table).
core::Result<bool> ColumnExists(sql::Querier& q, std::string_view table, std::string_view column);

// One row of migration_records; the runner itself moves it with plain SQL.
struct MigrationRecord {
  uint64_t ID = 0;
  std::string Filename;
  core::TimePoint ExecutedAt{};
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;

  static std::string_view TableName() { return "migration_records"; }
};

// A kept row while an incomplete migration_records is rebuilt.
struct MigrationBackup {
  std::string Filename;
  sql::Value ExecutedAt;  // as stored, so its text form survives
};

// The built-in set: file name -> SQL text.
const std::map<std::string, std::string_view>& EmbeddedMigrations();

// The records of the automatic migration, in their fixed order.
const std::vector<const orm::TableBase*>& AutoMigrateTables();

// The clean-up, `migrate` and, in packaged mode, the recovery pass with its
// second attempt. The error is the one bring-up returns.
core::Status RunSchemaPhase(const SchemaEnv& env);

// The automatic migration, the SQL texts and the repairs, once.
core::Status migrate(const SchemaEnv& env);
core::Status runSQLMigrations(const SchemaEnv& env);
// Packaged mode only; never reports a failure.
void attemptMigrationRecovery(const SchemaEnv& env);

// The text cut at every ";" (dropped); nothing else is parsed, so a ";" in a
// string or trigger body cuts too. Pieces are returned as they are.
std::vector<std::string> SplitStatements(std::string_view text);
// The full-text file's splitter: by lines, comment and blank lines skipped,
// a trigger statement ending at a line starting with "END;", any other at a
// line ending with ";".
std::vector<std::string> SplitFullTextStatements(std::string_view text);

// The module loggers "database.migrations" (repairs) and "database.seeders".
const logger::Logger& MigrationsLog();
const logger::Logger& SeedersLog();

}  // namespace qelvar::database

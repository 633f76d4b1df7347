/*
 * Runs the whole schema phase against real SQLite files in temporary directories and checks what
 * it leaves behind: tables, indexes, triggers, recorded file names and printed lines. A test first
 * puts ".sql" files or old tables in place, because opening the database is what runs the phase,
 * then starts it through the fixture and queries the returned handle. After a failed start there
 * is no handle, so the file is inspected through a separate raw pool. The captured output belongs
 * to the latest start, which lets a test start twice and judge the second run alone. The last two
 * tests call the statement splitters directly, without a database.
 */
#include "internal/database/migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/database/database.h"
#include "internal/database/test_support.h"

namespace qelvar::database {
namespace {

using testing::Capture;
using testing::DatabaseAt;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::TestOptions;
using testing::WriteFile;

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" in "aaaa"
// gives 2. `part` must not be empty, as an empty one is found again at the same position and the
// loop would not end.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One database file in its own directory, started as often as a test likes.
class RunnerTest : public ::testing::Test {
 protected:
  std::string DbPath() const { return dir_.File("data/qelvar.db"); }
  std::filesystem::path MigrationsDir() const { return dir_.path() / "migrations"; }
  void AddMigration(const std::string& name, const std::string& text) { WriteFile(MigrationsDir() / name, text); }

  // The previous pool is closed before the captures given to it are replaced and before the file
  // is opened again. If Open fails, `last_` stays empty while `out_` and `err_` keep the text of
  // the failed start, so a test can still examine it.
  core::Result<orm::DB> Start(bool packaged = false) {
    if (last_) last_->Pool().Close();
    last_.reset();
    out_ = std::make_unique<Capture>();
    err_ = std::make_unique<Capture>();
    auto db = Open(DatabaseAt(DbPath()), "info", TestOptions(dir_, *out_, *err_, packaged));
    if (db) last_ = *db;
    return db;
  }
  // For starts that must succeed. The fatal ASSERT macros work only in functions returning void,
  // so this one records the failure with the captured output and then aborts, which ends the whole
  // test process. Tests that expect a failure call Start instead.
  orm::DB Started(bool packaged = false) {
    auto db = Start(packaged);
    EXPECT_TRUE(db) << db.error().What() << "\n" << Output();
    if (!db) std::abort();
    return *db;
  }
  std::string Output() const { return out_ ? out_->Text() : std::string(); }
  std::string Errors() const { return err_ ? err_->Text() : std::string(); }

  // A raw view of the file, through a pool of its own.
  std::shared_ptr<sql::Pool> Raw() {
    // This pool does not go through Open and so runs no schema phase. That makes it fit both for
    // building an old database before the first start and for looking at a file whose start
    // failed.
    sql::PoolOptions o;
    o.path = DbPath();
    auto pool = sql::Pool::Open(o);
    EXPECT_TRUE(pool);
    return *pool;
  }
  // Ordering by id gives the order in which the names were recorded, so tests can check the run
  // order too. A failed query also returns an empty list, but marks the test as failed.
  std::vector<std::string> Recorded(sql::Querier& q) {
    std::vector<std::string> names;
    auto rows = q.Query("SELECT filename FROM migration_records ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().What();
    if (rows) {
      for (const auto& r : *rows) names.push_back(r.Text(0));
    }
    return names;
  }
  // Compares type and name in full. A query that fails reads as false, the same as a missing
  // object. A virtual table is listed in sqlite_master under the type "table".
  bool HasObject(sql::Querier& q, const std::string& type, const std::string& name) {
    const sql::Value t(type), n(name);
    auto row = q.QueryRow("SELECT count(*) FROM sqlite_master WHERE type = ? AND name = ?", {t, n});
    return row && row->Int(0) > 0;
  }
  std::vector<std::string> Columns(sql::Querier& q, const std::string& table) {
    std::vector<std::string> cols;
    const sql::Value t(table);
    auto rows = q.Query("SELECT name FROM pragma_table_info(?)", {t});
    if (rows) {
      for (const auto& r : *rows) cols.push_back(r.Text(0));
    }
    return cols;
  }

  // The pool is closed here, while the captures still exist: as members declared after `last_`,
  // they are destroyed before it. After a failed start there is nothing to close.
  void TearDown() override {
    if (last_) last_->Pool().Close();
  }

  // Declared first and therefore destroyed last, so the directory object outlives the database
  // handle and the captures.
  TempDir dir_;
  std::optional<orm::DB> last_;
  std::unique_ptr<Capture> out_;
  std::unique_ptr<Capture> err_;
};

// The fixture's directory holds no "migrations" directory, so the built-in set runs. Of its 14
// texts two leave no record, which gives the 12 names below, in byte order of their file names.
TEST_F(RunnerTest, NewDatabaseAppliesTheBuiltInTextsOnceAndRecordsThem) {
  orm::DB db = Started();
  sql::Pool& pool = db.Pool();
  // 14 texts; 028 finds system_identity made by its record and 030 is never recorded.
  EXPECT_THAT(
      Recorded(pool),
      ElementsAre("003_add_ping_fields.sql", "003_create_templates_table.sql", "004_add_wifi_sessions.sql",
                  "004_create_configs_table.sql", "005_add_device_uuid.sql", "006_add_template_validation_fields.sql",
                  "007_add_alerts_tables.sql", "008_add_settings_tables.sql", "011_add_wifi_session_details.sql",
                  "018_template_uuid_constraint.sql", "019_create_device_capabilities_table.sql",
                  "029_add_device_performance_indexes.sql"));
  EXPECT_THAT(Errors(), HasSubstr("No migrations directory found, using embedded migrations"));
  // 018 rebuilt templates with exactly its 22 columns.
  EXPECT_THAT(
      Columns(pool, "templates"),
      ElementsAre("uuid", "created_at", "updated_at", "deleted_at", "name", "description", "type", "backend", "config",
                  "default_values", "required", "default", "enabled", "tags", "notes", "organization_id", "created_by",
                  "modified_by", "version", "validation_status", "validation_errors", "last_validated_at"));
  for (const char* idx :
       {"idx_templates_type", "idx_templates_organization_id", "idx_templates_deleted_at", "idx_templates_name_active",
        "idx_devices_uuid", "idx_configs_status", "idx_config_history_version", "idx_devices_created",
        "idx_devices_deleted_name", "idx_device_capabilities_device_uuid", "idx_device_capabilities_has_6g",
        "idx_template_variables_template_uuid"}) {
    EXPECT_TRUE(HasObject(pool, "index", idx)) << idx;
  }
  // HasObject matches whole names, so idx_templates_organization is a different index from the
  // idx_templates_organization_id required above.
  for (const char* idx : {"idx_templates_name", "idx_templates_organization", "idx_templates_validation_status"}) {
    EXPECT_FALSE(HasObject(pool, "index", idx)) << idx;
  }
  EXPECT_TRUE(HasObject(pool, "table", "config_templates"));
  // The record made configs first; the text's CREATE TABLE changed nothing.
  EXPECT_THAT(Columns(pool, "configs"), ::testing::Contains("group_uuid"));

  // templates refuses an empty key and a second row with a taken name.
  EXPECT_FALSE(pool.Exec("INSERT INTO templates (uuid, name) VALUES ('', 'a')"));
  // This insert has to succeed for the next check to mean something: it shows that a uuid and a
  // name are enough for a row, so the refusal of 'u2' comes from the taken name. The first row
  // carries a deleted_at, so a soft-deleted row still occupies its name.
  ASSERT_TRUE(pool.Exec("INSERT INTO templates (uuid, name, deleted_at) VALUES ('u1', 'a', '2024-01-01')"));
  EXPECT_FALSE(pool.Exec("INSERT INTO templates (uuid, name) VALUES ('u2', 'a')"));

  // The second start skips every recorded text.
  orm::DB again = Started();
  // Started made fresh captures, so the counts below cover the second start alone.
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("[DATABASE] Migration 003_create_templates_table.sql already executed (found 1 records), "
                             "skipping"));
  // Only the two texts that are never recorded go through their own checks again.
  EXPECT_EQ(Count(out, "[DATABASE] Executing migration:"), 2);
  EXPECT_THAT(out, HasSubstr("[DATABASE] Executing migration: 028_add_system_identity.sql"));
  EXPECT_THAT(out, HasSubstr("[DATABASE] Executing migration: 030_add_fts5_tags_indexes.sql"));
  // Still 12: the second start neither added a name twice nor lost one.
  EXPECT_EQ(Recorded(again.Pool()).size(), 12u);
}

TEST_F(RunnerTest, BuiltInDeviceUUIDTextFillsMissingKeysWithVersion4UUIDs) {
  // An older devices table with rows lacking a key, from before the records.
  {
    // SQLite creates a missing database file but not the directory it lies in, and no start has
    // run yet that could have made it.
    std::filesystem::create_directories(dir_.path() / "data");
    auto raw = Raw();
    ASSERT_TRUE(
        raw->Exec("CREATE TABLE devices (uuid varchar(36), name varchar(255) NOT NULL, "
                  "mac_address varchar(17) NOT NULL)"));
    // One row for each case: a NULL key and an empty key, which must both be filled, and an
    // existing key, which must survive.
    ASSERT_TRUE(
        raw->Exec("INSERT INTO devices (uuid, name, mac_address) VALUES (NULL, 'a', 'm1'), ('', 'b', 'm2'), "
                  "('keep', 'c', 'm3')"));
    raw->Close();
  }
  orm::DB db = Started();
  // Sorting by name puts the two filled rows 'a' and 'b' at positions 0 and 1, and the untouched
  // row 'c' at 2.
  auto rows = db.Pool().Query("SELECT uuid FROM devices ORDER BY name");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::set<std::string> seen;
  for (size_t i = 0; i < 2; ++i) {
    const std::string u = (*rows)[i].Text(0);
    ASSERT_EQ(u.size(), 36u) << u;
    // A UUID in text form has 32 hex digits and hyphens at 8, 13, 18 and 23. Position 14 opens the
    // third group and holds the version, 4; position 19 opens the fourth and holds the variant,
    // one of 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (size_t k : {8, 13, 18, 23}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(std::count_if(u.begin(), u.end(), [](char c) { return c >= 'A' && c <= 'F'; }), 0);
    seen.insert(u);
  }
  // Two different values show that the key is generated for each row and not once for the whole
  // statement.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ((*rows)[2].Text(0), "keep");
  // The rows and their rowids stay: the table was extended, not rebuilt.
  EXPECT_THAT(Columns(db.Pool(), "devices"), ::testing::Contains("config_status"));
}

TEST_F(RunnerTest, DirectoryReplacesTheBuiltInSetAndRunsInByteOrder) {
  // Each file that is meant to run creates the table itself, so none depends on another having run
  // first. The AUTOINCREMENT key then preserves the order in which they ran.
  const std::string log_table =
      "CREATE TABLE IF NOT EXISTS run_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);\n";
  // Written before 003_a on purpose, so that the order of creation differs from the order of the
  // names.
  AddMigration("003_b.sql", log_table + "INSERT INTO run_log (name) VALUES ('003_b');\n");
  // Cutting at ";" leaves the first comment in the same piece as its INSERT and makes the last
  // comment a piece without any statement. Neither may fail the file.
  AddMigration("003_a.sql", log_table +
                                "-- comment before a statement\nINSERT INTO run_log (name) VALUES ('003_a');\n"
                                "-- trailing comment only\n");
  // In byte order the digits (from 0x30) come before the capital letters ('B' is 0x42), so this
  // file runs last.
  AddMigration("B_upper_first.sql", log_table + "INSERT INTO run_log (name) VALUES ('B');");
  // The extension is matched with its case. This text would fail the start if it were run, and so
  // would notes.txt.
  AddMigration("004_ignored.SQL", "THIS IS NOT SQL;");
  // A directory whose name ends in ".sql" must be passed over and not read as a file.
  std::filesystem::create_directories(MigrationsDir() / "005_directory.sql");
  AddMigration("notes.txt", "THIS IS NOT SQL;");

  orm::DB db = Started();
  auto rows = db.Pool().Query("SELECT name FROM run_log ORDER BY seq");
  ASSERT_TRUE(rows);
  std::vector<std::string> order;
  for (const auto& r : *rows) order.push_back(r.Text(0));
  EXPECT_THAT(order, ElementsAre("003_a", "003_b", "B"));
  EXPECT_THAT(Recorded(db.Pool()), ElementsAre("003_a.sql", "003_b.sql", "B_upper_first.sql"));
  // The built-in set is not used at all.
  EXPECT_FALSE(HasObject(db.Pool(), "table", "device_capabilities"));
  EXPECT_THAT(Errors(), Not(HasSubstr("No migrations directory found")));
}

TEST_F(RunnerTest, EmptyDirectoryRunsNothing) {
  // A directory that exists but is empty still counts as the source of migrations, so there is no
  // fall-back to the built-in set as there is when the directory is missing.
  std::filesystem::create_directories(MigrationsDir());
  orm::DB db = Started();
  EXPECT_TRUE(Recorded(db.Pool()).empty());
  EXPECT_FALSE(HasObject(db.Pool(), "table", "device_capabilities"));
}

TEST_F(RunnerTest, ExistingColumnAndIndexAreToleratedAndTheFileIsRecorded) {
  // The automatic migration has already created devices with its name column and
  // idx_devices_group, so the first two statements collide. The marker table after them shows that
  // the rest of the file still runs.
  AddMigration("001_dup.sql",
               "ALTER TABLE devices ADD COLUMN name TEXT;\n"
               "CREATE INDEX idx_devices_group ON devices(\"group\");\n"
               "CREATE TABLE marker (x);\n");
  orm::DB db = Started();
  EXPECT_THAT(Output(), HasSubstr("[DATABASE] Statement already exists, continuing: duplicate column name: name"));
  EXPECT_THAT(Output(), HasSubstr("[DATABASE] Statement already exists, continuing: index idx_devices_group already "
                                  "exists"));
  EXPECT_TRUE(HasObject(db.Pool(), "table", "marker"));
  EXPECT_THAT(Recorded(db.Pool()), ElementsAre("001_dup.sql"));
}

TEST_F(RunnerTest, FailingStatementRollsBackOnlyItsFileAndIsRetriedNextStart) {
  AddMigration("001_ok.sql", "CREATE TABLE t1 (x);");
  // t2 is created ahead of the failing INSERT, so its absence afterwards proves that the file's
  // earlier work was undone. 003_later shows that nothing runs after the first failure.
  AddMigration("002_bad.sql", "CREATE TABLE t2 (x);\nINSERT INTO missing_table VALUES (1);");
  AddMigration("003_later.sql", "CREATE TABLE t3 (x);");

  auto failed = Start();
  ASSERT_FALSE(failed);
  // The text is compared in full because each layer puts its own prefix before the cause:
  // bring-up, the runner, the file, the statement, then SQLite's message.
  EXPECT_EQ(failed.error().What(),
            "failed to migrate database: failed to run SQL migrations: migration 002_bad.sql failed: failed to "
            "execute statement: no such table: missing_table");
  {
    auto raw = Raw();
    EXPECT_TRUE(HasObject(*raw, "table", "t1"));
    EXPECT_FALSE(HasObject(*raw, "table", "t2"));
    EXPECT_FALSE(HasObject(*raw, "table", "t3"));
    EXPECT_THAT(Recorded(*raw), ElementsAre("001_ok.sql"));
    // The records' tables of the automatic migration stay.
    EXPECT_TRUE(HasObject(*raw, "table", "devices"));
    raw->Close();
  }

  // The failed file has no record, so its replaced text is run under the same name. Its record
  // then follows that of 001, which was kept from the failed start.
  AddMigration("002_bad.sql", "CREATE TABLE t2 (x);");
  orm::DB db = Started();
  EXPECT_THAT(Recorded(db.Pool()), ElementsAre("001_ok.sql", "002_bad.sql", "003_later.sql"));
  EXPECT_TRUE(HasObject(db.Pool(), "table", "t3"));
}

TEST_F(RunnerTest, PackagedModePrintsTheFailedStatement) {
  AddMigration("001_bad.sql", "INSERT INTO missing_table VALUES (1);");
  auto failed = Start(/*packaged=*/true);
  ASSERT_FALSE(failed);
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("[DATABASE] ERROR executing statement in 001_bad.sql: no such table: missing_table"));
  // The statement is printed without its ";", which the splitter drops; the three dots are added
  // by the message.
  EXPECT_THAT(out, HasSubstr("[DATABASE] Failed statement: INSERT INTO missing_table VALUES (1)..."));
  EXPECT_THAT(out, HasSubstr("[DATABASE] FAILED to execute migration 001_bad.sql: failed to execute statement: no "
                             "such table: missing_table"));
  // No "PRIMARY KEY" or "NOT NULL constraint failed": no recovery pass.
  EXPECT_THAT(out, Not(HasSubstr("Attempting recovery")));
  EXPECT_THAT(failed.error().What(), ::testing::StartsWith("failed to migrate database: "));
}

TEST_F(RunnerTest, PackagedModeRecoversFromAConstraintErrorOnce) {
  // A NOT NULL failure makes the packaged start try its recovery pass, which
  // drops leftover temp tables before the second attempt.
  AddMigration("001_fill.sql",
               "CREATE TABLE IF NOT EXISTS strict_t (x NOT NULL);\nINSERT INTO strict_t VALUES (NULL);");
  {
    std::filesystem::create_directories(dir_.path() / "data");
    auto raw = Raw();
    // Three names with three outcomes: devices__temp goes in the first clean-up, old_temp_copy
    // stays until the recovery pass, and devices_temp survives both.
    ASSERT_TRUE(
        raw->Exec("CREATE TABLE devices__temp (x); CREATE TABLE old_temp_copy (x); CREATE TABLE devices_temp (x)"));
    raw->Close();
  }
  auto failed = Start(/*packaged=*/true);
  ASSERT_FALSE(failed);
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("[DATABASE] Schema constraint error detected. This usually happens when:"));
  // The clean-up before the schema phase took devices__temp already.
  EXPECT_THAT(out, Not(HasSubstr("[DATABASE] Dropping temp table: devices__temp")));
  EXPECT_THAT(out, HasSubstr("[DATABASE] Dropping temp table: old_temp_copy"));
  EXPECT_THAT(out, Not(HasSubstr("Dropping temp table: devices_temp\n")));
  // The second attempt runs the same file and meets the same NULL, so the start ends with the
  // recovery's own prefix instead of "failed to migrate database: ".
  EXPECT_THAT(failed.error().What(), ::testing::StartsWith("migration failed after recovery attempt: "));
  auto raw = Raw();
  EXPECT_FALSE(HasObject(*raw, "table", "devices__temp"));
  EXPECT_TRUE(HasObject(*raw, "table", "devices_temp"));
  raw->Close();
}

TEST_F(RunnerTest, FiveColumnMigrationTableIsRebuiltWithItsNames) {
  // `keeps_time` tells whether the old table has an executed_at whose value must come through the
  // rebuild unchanged.
  struct Case {
    const char* name;
    const char* create;
    const char* insert;
    bool keeps_time;
  };
  // Each table lacks one of the six expected columns. The first also holds a row with a NULL
  // filename, which names no file and must not appear after the rebuild.
  const Case cases[] = {
      {"without deleted_at",
       "CREATE TABLE migration_records (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT UNIQUE, "
       "executed_at TIMESTAMP, created_at TIMESTAMP, updated_at TIMESTAMP)",
       "INSERT INTO migration_records (filename, executed_at) VALUES ('001_done.sql', '2024-01-02 03:04:05'), "
       "(NULL, '2024-01-03 00:00:00')",
       true},
      {"without executed_at",
       "CREATE TABLE migration_records (id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT, created_at TIMESTAMP, "
       "updated_at TIMESTAMP, deleted_at TIMESTAMP)",
       "INSERT INTO migration_records (filename) VALUES ('001_done.sql')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory, as the second must not find the first one's database. The
    // fixture's Start is bound to `dir_`, so Open is called directly here.
    TempDir dir;
    const std::string path = dir.File("qelvar.db");
    {
      sql::PoolOptions o;
      o.path = path;
      auto raw = sql::Pool::Open(o);
      ASSERT_TRUE(raw);
      ASSERT_TRUE((*raw)->Exec(c.create));
      ASSERT_TRUE((*raw)->Exec(c.insert));
      (*raw)->Close();
    }
    // Running 001 again would fail: it must stay skipped.
    WriteFile(dir.path() / "migrations" / "001_done.sql", "INSERT INTO missing_table VALUES (1);");
    // A new file beside the recorded one shows that the rebuilt table also accepts further records
    // in the same start.
    WriteFile(dir.path() / "migrations" / "002_new.sql", "CREATE TABLE t2 (x);");
    Capture out, err;
    auto db = Open(DatabaseAt(path), "info", TestOptions(dir, out, err, /*packaged=*/true));
    ASSERT_TRUE(db) << db.error().What() << "\n" << out.Text();
    EXPECT_THAT(out.Text(), HasSubstr("[DATABASE] migration_records table has incomplete structure, recreating"));
    EXPECT_THAT(out.Text(), HasSubstr("[DATABASE] migration_records table recreated successfully"));
    sql::Pool& pool = db->Pool();
    EXPECT_THAT(Columns(pool, "migration_records"),
                ElementsAre("id", "filename", "executed_at", "created_at", "updated_at", "deleted_at"));
    // Two names and no third: the row without a filename was left out, and 001_done.sql kept its
    // place before the new file.
    EXPECT_THAT(Recorded(pool), ElementsAre("001_done.sql", "002_new.sql"));
    auto kept = pool.QueryRow("SELECT executed_at FROM migration_records WHERE filename = '001_done.sql'");
    ASSERT_TRUE(kept);
    if (c.keeps_time) {
      // The exact text is compared because the backup carries the value as it was stored, without
      // turning it into a time and back.
      EXPECT_EQ(kept->Text(0), "2024-01-02 03:04:05");
    } else {
      // The old table had no time to carry over, so it is enough that the column was filled with
      // some value.
      EXPECT_FALSE(kept->IsNull(0));
    }
    // `last_` knows nothing of this pool, so TearDown would not close it.
    pool.Close();
  }
}

TEST_F(RunnerTest, SystemIdentityTextIsSkippedWhileItsTableExists) {
  AddMigration("028_add_system_identity.sql", "CREATE TABLE marker028 (x);");
  {
    std::filesystem::create_directories(dir_.path() / "data");
    auto raw = Raw();
    ASSERT_TRUE(raw->Exec("CREATE TABLE system_identity (id INTEGER PRIMARY KEY)"));
    raw->Close();
  }
  // The text is never recorded, so the existing table has to stop it at each start anew; one pass
  // would not show that.
  for (int start = 0; start < 2; ++start) {
    orm::DB db = Started(/*packaged=*/true);
    EXPECT_THAT(Output(), HasSubstr("[DATABASE] system_identity table already exists, skipping migration"));
    EXPECT_FALSE(HasObject(db.Pool(), "table", "marker028"));
    EXPECT_TRUE(Recorded(db.Pool()).empty());
  }
  // Dropped, the table comes back from its record before the texts run, so
  // the text stays skipped.
  ASSERT_TRUE(last_->Pool().Exec("DROP TABLE system_identity"));
  orm::DB db = Started(/*packaged=*/true);
  EXPECT_THAT(Output(), HasSubstr("[DATABASE] system_identity table already exists, skipping migration"));
  EXPECT_FALSE(HasObject(db.Pool(), "table", "marker028"));
  EXPECT_TRUE(Recorded(db.Pool()).empty());
}

// A full-text file in the built-in text's shape: an external-content index
// over devices and triggers whose bodies hold ";".
std::string FullTextFile(const std::string& third_statement) {
  // Four statements: the index, the insert trigger, the caller's statement and the delete trigger.
  // `third_statement` must end with a line that ends in ";", or the splitter would join it to the
  // trigger that follows. The delete trigger hands over the old values because an external content
  // index keeps no copy of the text from which it could remove the terms.
  return "-- Tag search\n"
         "CREATE VIRTUAL TABLE IF NOT EXISTS devices_tags_fts USING fts5(\n"
         "    uuid UNINDEXED,\n"
         "    tags,\n"
         "    content='devices',\n"
         "    content_rowid='rowid',\n"
         "    tokenize='unicode61 remove_diacritics 2'\n"
         ");\n"
         "\n"
         "CREATE TRIGGER IF NOT EXISTS devices_tags_fts_insert AFTER INSERT ON devices\n"
         "WHEN new.tags IS NOT NULL AND new.tags != ''\n"
         "BEGIN\n"
         "    INSERT INTO devices_tags_fts(rowid, uuid, tags) VALUES (new.rowid, new.uuid, new.tags);\n"
         "END;\n" +
         third_statement +
         "CREATE TRIGGER IF NOT EXISTS devices_tags_fts_delete AFTER DELETE ON devices\n"
         "WHEN old.tags IS NOT NULL AND old.tags != ''\n"
         "BEGIN\n"
         "    INSERT INTO devices_tags_fts(devices_tags_fts, rowid, uuid, tags)\n"
         "    VALUES ('delete', old.rowid, old.uuid, old.tags);\n"
         "END;\n";
}

TEST_F(RunnerTest, FullTextFileFailingInItsThirdStatementLeavesNothing) {
  // The index and its first trigger are created before the third statement names a missing table,
  // so both must disappear with the rollback.
  AddMigration("030_add_fts5_tags_indexes.sql", FullTextFile("INSERT INTO devices_tags_fts(rowid, uuid, tags)\n"
                                                             "SELECT rowid, uuid, tags FROM no_such_devices;\n"));
  auto failed = Start(/*packaged=*/true);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().What(),
              HasSubstr("migration 030_add_fts5_tags_indexes.sql failed: failed to execute FTS5 statement 3: no such "
                        "table: no_such_devices"));
  const std::string out = Output();
  EXPECT_THAT(out, HasSubstr("[DATABASE] Executing FTS5 migration with 4 statements"));
  EXPECT_THAT(out, HasSubstr("[DATABASE] Executing statement 1/4: CREATE FTS5 TABLE"));
  EXPECT_THAT(out, HasSubstr("[DATABASE] Executing statement 2/4: CREATE TRIGGER"));
  EXPECT_THAT(out, HasSubstr("[DATABASE] Executing statement 3/4: POPULATE DATA"));
  {
    auto raw = Raw();
    EXPECT_FALSE(HasObject(*raw, "table", "devices_tags_fts"));
    EXPECT_FALSE(HasObject(*raw, "trigger", "devices_tags_fts_insert"));
    EXPECT_TRUE(Recorded(*raw).empty());
    raw->Close();
  }

  // Mended, the next start runs the whole file; it is never recorded.
  AddMigration("030_add_fts5_tags_indexes.sql",
               FullTextFile("INSERT INTO devices_tags_fts(rowid, uuid, tags)\n"
                            "SELECT rowid, uuid, tags FROM devices WHERE tags IS NOT NULL AND tags != '';\n"));
  // The earlier failure left no index behind, so the file starts again from its first statement
  // and not from the third.
  orm::DB db = Started(/*packaged=*/true);
  EXPECT_THAT(Output(), HasSubstr("[DATABASE] FTS5 indexes created successfully"));
  EXPECT_TRUE(HasObject(db.Pool(), "trigger", "devices_tags_fts_delete"));
  EXPECT_TRUE(Recorded(db.Pool()).empty());
  // The trigger bodies were not cut at their inner ";": the index follows writes.
  ASSERT_TRUE(
      db.Pool().Exec("INSERT INTO devices (uuid, name, mac_address, \"key\", tags) VALUES "
                     "('d1', 'ap', 'aa:bb:cc:dd:ee:ff', 'k', 'office')"));
  // 'd1' was inserted after the third statement had filled the index, so this hit can only come
  // from the insert trigger.
  auto hit = db.Pool().QueryRow("SELECT uuid FROM devices_tags_fts WHERE devices_tags_fts MATCH 'office'");
  ASSERT_TRUE(hit) << hit.error().What();
  EXPECT_EQ(hit->Text(0), "d1");

  // With no record to consult, the skip rests on the index objects found in the database.
  orm::DB again = Started(/*packaged=*/true);
  EXPECT_THAT(Output(), HasSubstr("[DATABASE] FTS5 indexes already exist, skipping migration"));
}

TEST(SplitStatementsTest, CutsAtEverySemicolonAndNothingElse) {
  // Each ";" adds one piece, so three of them give four, and two in a row give an empty one. A
  // text ending in ";" therefore has an empty last piece, and an empty text is one empty piece;
  // callers must expect blanks.
  EXPECT_THAT(SplitStatements("a;b;;c"), ElementsAre("a", "b", "", "c"));
  // The cut falls inside the string literal and leaves two broken halves. A trigger body would be
  // torn the same way, which is why the full-text file has a splitter of its own.
  EXPECT_THAT(SplitStatements("INSERT INTO t VALUES ('x;y');"), ElementsAre("INSERT INTO t VALUES ('x", "y')", ""));
  EXPECT_THAT(SplitStatements(""), ElementsAre(""));
}

TEST(SplitFullTextStatementsTest, KeepsTriggerBodiesWhole) {
  // Mixes the cases that steer the line splitter: an indented comment, a blank line, an indented
  // trigger in lower case whose body lines end in ";", a statement over two lines, and a last one
  // without ";".
  const std::string text =
      "  -- leading comment\n"
      "CREATE VIRTUAL TABLE x USING fts5(a);\n"
      "\n"
      "  create trigger t AFTER INSERT ON y BEGIN\n"
      "  INSERT INTO x VALUES (1);\n"
      "  DELETE FROM x;\n"
      "  END;\n"
      "INSERT INTO x\n"
      "SELECT 1;\n"
      "SELECT 2";
  auto parts = SplitFullTextStatements(text);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "CREATE VIRTUAL TABLE x USING fts5(a);\n");
  // The indentation and the lower case do not hide the trigger's start, nor the indentation its
  // "END;". The lines themselves are returned with their leading spaces.
  EXPECT_EQ(parts[1],
            "  create trigger t AFTER INSERT ON y BEGIN\n  INSERT INTO x VALUES (1);\n  DELETE FROM x;\n  END;\n");
  EXPECT_EQ(parts[2], "INSERT INTO x\nSELECT 1;\n");
  // Text left over at the end is still returned as a statement. It gains a line break that the
  // input does not have, as one is added after each line kept.
  EXPECT_EQ(parts[3], "SELECT 2\n");
  // A trigger written on one line does not start with "END;": it runs on to
  // the next such line, or to the end of the text.
  EXPECT_EQ(SplitFullTextStatements("CREATE TRIGGER t BEGIN SELECT 1; END;\nSELECT 3;\n").size(), 1u);
}

}  // namespace
}  // namespace qelvar::database

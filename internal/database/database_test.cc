/*
 * Runs bring-up on real SQLite files in temporary directories, then the busy retry on scripted
 * results and on a real lock. The bring-up tests call Open with captured output and judge it by
 * three things: what the pool answers, which "[DATABASE]" lines were printed and what is left on
 * disk. One test calls Initialize instead, which sets the process-wide DB(), so no test that runs
 * before it may do so. Where pauses matter, a lambda takes the place of the wait: it records the
 * durations, or releases the lock, and nothing sleeps.
 */
#include "internal/database/database.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>
#include <vector>

#include "internal/database/retry.h"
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

// WAL mode is stored in the file, but the other settings belong to a single connection. A setting
// made through the pool could reach just one of them, so the test asks all five.
TEST(BringUpTest, NewFileIsInWalModeOnEveryPooledConnection) {
  TempDir dir;
  Capture out, err;
  // Neither "nested" nor "nested/dir" exists yet, so Open has to create both levels before SQLite
  // can create the file.
  auto db = Open(DatabaseAt(dir.File("nested/dir/qelvar.db")), "info", TestOptions(dir, out, err));
  ASSERT_TRUE(db) << db.error().What() << "\n" << out.Text();
  // A new SQLite file starts with the rollback journal ("delete"), which is why the line reports a
  // change and not "wal -> wal".
  EXPECT_THAT(out.Text(), HasSubstr("[DATABASE] WAL mode initialized (mode: delete -> wal)"));
  EXPECT_THAT(out.Text(), HasSubstr("[DATABASE] ✅ WAL mode verified and active"));
  // The 30000 here is display text. The effective timeout is asked from each connection below,
  // where 5000 ms or more passes.
  EXPECT_THAT(out.Text(), HasSubstr("[DATABASE] DSN: " + dir.File("nested/dir/qelvar.db") +
                                    "?_journal_mode=WAL&_busy_timeout=30000&_synchronous=NORMAL"));

  // Hold all five connections at once, so each one answers for itself.
  std::vector<sql::Conn> conns;
  for (int i = 0; i < 5; ++i) {
    auto c = db->Pool().Acquire();
    ASSERT_TRUE(c) << c.error().What();
    conns.push_back(std::move(*c));
  }
  // A negative cache_size counts KiB, so the -65536 expected below is 64 MiB for each connection.
  for (auto& c : conns) {
    auto mode = c.QueryRow("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->Text(0), "wal");
    auto fk = c.QueryRow("PRAGMA foreign_keys");
    ASSERT_TRUE(fk);
    // Foreign keys are off, so the ON DELETE CASCADE clauses of the schema do nothing on these
    // connections. Switching them on would change what deletes and table rebuilds do.
    EXPECT_EQ(fk->Int(0), 0);
    auto timeout = c.QueryRow("PRAGMA busy_timeout");
    ASSERT_TRUE(timeout);
    EXPECT_GE(timeout->Int(0), 5000);
    // The memory settings hold on every connection, not only on the one that
    // ran bring-up's PRAGMAs.
    EXPECT_EQ(c.QueryRow("PRAGMA cache_size")->Int(0), -65536);
    EXPECT_EQ(c.QueryRow("PRAGMA temp_store")->Int(0), 2);  // MEMORY
    // Mapped reads are off in the pool: the pragma bring-up runs is capped.
    EXPECT_EQ(c.QueryRow("PRAGMA mmap_size")->Int(0), 0);
  }
  // The five held connections are the pool's maximum. They have to be given up here, or the ping
  // of PoolMonitorTick below would find none free.
  conns.clear();
  EXPECT_EQ(db->Pool().Stats().max_open, 5);

  // The directories bring-up made hold device keys: no access for others.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "nested").c_str(), &st), 0);
  // The mask drops the file type bits. 0750 lets the owner do everything and the group list and
  // enter.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(PoolMonitorTick(*db));
  db->Pool().Close();
}

TEST(BringUpTest, PackagedModeUsesItsPoolAndWritesTheWalInitLog) {
  TempDir dir;
  Capture out, err;
  auto db = Open(DatabaseAt(dir.File("qelvar.db")), "info", TestOptions(dir, out, err, /*packaged=*/true));
  ASSERT_TRUE(db) << db.error().What() << "\n" << out.Text();
  // Packaged mode has a smaller pool than the five connections of the default mode.
  EXPECT_EQ(db->Pool().Stats().max_open, 3);
  const std::string text = out.Text();
  EXPECT_THAT(text, HasSubstr("[DATABASE] Using packaged environment configuration with WAL mode\n"));
  // The schema phase leaves WAL in packaged mode; the final check restores it.
  EXPECT_THAT(text, HasSubstr("[DATABASE] Final WAL mode verification after migrations...\n"));
  EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("[DATABASE] ✅ WAL mode preserved after migration!"),
                                     HasSubstr("[DATABASE] ✅ WAL mode successfully restored after migration!")));
  EXPECT_THAT(text, Not(HasSubstr("[DATABASE] Database path:")));  // debug lines are default mode only
  auto mode = db->Pool().QueryRow("PRAGMA journal_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Text(0), "wal");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Library" / "Logs" / "Qelvar"));
  db->Pool().Close();
}

// Covers a file without a SQLite header and one whose header is fine but whose content is not. The
// second shows that the connection check must read further than the first page.
TEST(BringUpTest, FileThatIsNoDatabaseFailsAfterThreeAttemptsAndStaysUntouched) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // writes the file, returns its bytes
    const char* cause;
  };
  const Case cases[] = {
      {"text file",
       [](const TempDir& d) {
         const std::string bytes = "this is not a database, just some text\n";
         WriteFile(d.File("qelvar.db"), bytes);
         return bytes;
       },
       "file is not a database"},
      {"database with a damaged page",
       [](const TempDir& d) {
         sqlite3* raw = nullptr;
         sqlite3_open(d.File("qelvar.db").c_str(), &raw);
         // 2000 rows of 80 hex characters are at least 160,000 bytes, about 39 pages of 4096, so
         // the fourth page damaged below surely exists. The DELETE journal keeps all of the data
         // in the main file.
         sqlite3_exec(raw,
                      "PRAGMA journal_mode=DELETE; CREATE TABLE t (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION "
                      "ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT hex(randomblob(40)) FROM n;",
                      nullptr, nullptr, nullptr);
         sqlite3_close(raw);
         std::string bytes = ReadFile(d.File("qelvar.db"));
         // Overwrites offsets 12388 to 12887, which lie inside the fourth page (12288 to 16383).
         // The first page with the file header stays intact, so SQLite still takes the file for a
         // database.
         for (size_t i = 4096 * 3 + 100; i < 4096 * 3 + 600; ++i) bytes[i] = '\x5a';
         WriteFile(d.File("qelvar.db"), bytes);
         return bytes;
       },
       "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string before = c.make(dir);
    Capture out, err;
    std::vector<std::chrono::nanoseconds> waits;
    InitOptions o = TestOptions(dir, out, err);
    // Records each pause instead of sleeping, which would cost four seconds per case.
    o.sleep = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
    auto db = Open(DatabaseAt(dir.File("qelvar.db")), "info", o);
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().What(), ::testing::StartsWith("failed to connect to database after 3 attempts: failed to "
                                                         "ping database: "));
    EXPECT_THAT(db.error().What(), HasSubstr(c.cause));
    // Three attempts have two gaps between them; there is no pause before the first or after the
    // last.
    EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(2), std::chrono::seconds(2)));
    const std::string text = out.Text();
    EXPECT_THAT(text, HasSubstr("[DATABASE] Warning: Could not initialize WAL mode: "));
    EXPECT_THAT(text, HasSubstr("[DATABASE] Retry attempt 2/3 after 2 seconds...\n"));
    EXPECT_THAT(text, HasSubstr("[DATABASE] Retry attempt 3/3 after 2 seconds...\n"));
    EXPECT_THAT(text, HasSubstr("[DATABASE] Failed to connect to database after 3 attempts\n"));
    EXPECT_THAT(text, HasSubstr("[DATABASE] Database file exists\n"));
    // Bring-up must not repair, replace or truncate a file it cannot read, so the bytes are
    // compared with those from before the call.
    EXPECT_EQ(ReadFile(dir.File("qelvar.db")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("qelvar.db-wal")));
  }
}

TEST(BringUpTest, DirectoryThatCannotBeMade) {
  TempDir dir;
  // A plain file in the place of a parent directory makes creation fail for every user, root
  // included, which a permission bit would not.
  WriteFile(dir.File("plain-file"), "x");
  const std::string path = dir.File("plain-file/sub/qelvar.db");
  {
    Capture out, err;
    auto db = Open(DatabaseAt(path), "info", TestOptions(dir, out, err));
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().What(), ::testing::StartsWith("failed to create database directory: "));
  }
  {
    // Packaged mode falls back to "qelvar-data" in the temporary directory.
    Capture out, err;
    // The same path as above; only the packaged flag differs, and it turns the error into a
    // fallback.
    auto db = Open(DatabaseAt(path), "info", TestOptions(dir, out, err, /*packaged=*/true));
    ASSERT_TRUE(db) << db.error().What();
    EXPECT_EQ(db->Pool().Path(), (dir.path() / "tmp" / "qelvar-data" / "qelvar.db").string());
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "tmp" / "qelvar-data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    db->Pool().Close();
  }
}

TEST(BringUpTest, EmptyPathMeansDataQelvarDbInTheWorkingDirectory) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Capture out, err;
  auto db = Open(DatabaseAt(""), "info", TestOptions(dir, out, err));
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests in a directory that is about to be removed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(db) << db.error().What();
  EXPECT_EQ(db->Pool().Path(), "data/qelvar.db");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "qelvar.db"));
  db->Pool().Close();
}

TEST(BringUpTest, LogLevelChoosesTheStatementLog) {
  for (const char* level : {"trace", "info"}) {
    SCOPED_TRACE(level);
    TempDir dir;
    Capture out, err;
    auto db = Open(DatabaseAt(dir.File("qelvar.db")), level, TestOptions(dir, out, err));
    ASSERT_TRUE(db) << db.error().What();
    const sql::Value name("x");
    ASSERT_TRUE(db->Exec("SELECT ? AS secret_value", {name}));
    const std::string text = out.Text();
    if (std::string_view(level) == "trace") {
      // Bring-up's own statements may print this mark too, so the next check looks for the text of
      // the statement run here.
      EXPECT_THAT(text, HasSubstr("[rows:"));
      EXPECT_THAT(text, HasSubstr("SELECT ? AS secret_value"));  // placeholders, never the values
    } else {
      EXPECT_THAT(text, Not(HasSubstr("[rows:")));
    }
    db->Pool().Close();
  }
}

TEST(BringUpTest, InitializeSetsTheSharedHandleOnce) {
  TempDir dir;
  Capture out, err;
  // Holds only while nothing else in the process has called Initialize; the handle is not reset at
  // the end.
  ASSERT_FALSE(DB().Valid());
  auto st = Initialize(DatabaseAt(dir.File("qelvar.db")), "info", TestOptions(dir, out, err));
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(DB().Valid());
  EXPECT_THAT(out.Text(),
              HasSubstr("[DATABASE] Database initialization completed successfully, DB is not nil: true\n"));
  // Takes no handle and works through DB(), so it can only follow a successful Initialize.
  EXPECT_TRUE(AutoMigrateDeviceRecords());
}

// ---------------------------------------------------------------------------
// Busy retry

core::Error Busy() { return core::Error(sql::kBusy, "database is locked"); }

// These errors are built from text alone, without the kBusy code, so recognition has to work on
// the message and ignore case. The bare word "locked" is not enough.
TEST(BusyErrorTest, RecognisesTheThreeTexts) {
  struct Case {
    std::string text;
    bool busy;
  };
  const Case cases[] = {{"database is locked", true},
                        {"failed to save: Database Is Locked", true},
                        {"SQLITE_BUSY (5)", true},
                        {"database locked by another process", true},
                        {"locked", false},
                        {"no such table: x", false}};
  for (const Case& c : cases) EXPECT_EQ(isSQLiteBusyError(core::Error(c.text)), c.busy) << c.text;
  EXPECT_FALSE(isSQLiteBusyError(core::Ok()));
  EXPECT_TRUE(isSQLiteBusyError(core::Wrap(Busy(), "failed to write")));
}

TEST(ExecuteWithRetryTest, Table) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    int max_retries;
    std::vector<core::Status> results;  // one per attempt; the last repeats
    int attempts;
    std::vector<milliseconds> waits;
    std::string error;  // empty: success
  };
  // In the last case the delay doubles from 50 ms up to 3200 ms. The next step would be 6400 ms
  // and is cut to maxDelay, 5000 ms. Ten retries mean eleven attempts and ten waits.
  const Case cases[] = {
      {"no retries, busy",
       0,
       {core::Fail(Busy())},
       1,
       {},
       "operation failed after 0 retries, last error: database is locked"},
      {"not busy comes back at once", 3, {core::Fail("no such table: x")}, 1, {}, "no such table: x"},
      {"busy, then success",
       3,
       {core::Fail(Busy()), core::Fail(Busy()), core::Ok()},
       3,
       {milliseconds(50), milliseconds(100)},
       ""},
      {"wrapped busy cause",
       1,
       {core::Fail(core::Wrap(Busy(), "failed to update"))},
       2,
       {milliseconds(50)},
       "operation failed after 1 retries, last error: failed to update: database is locked"},
      {"the monitor service's waits",
       10,
       {core::Fail(Busy())},
       11,
       {milliseconds(50), milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(800),
        milliseconds(1600), milliseconds(3200), milliseconds(5000), milliseconds(5000), milliseconds(5000)},
       "operation failed after 10 retries, last error: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultSQLiteRetry retry;
    retry.maxRetries = c.max_retries;
    retry.retryDelay = milliseconds(50);
    retry.maxDelay = std::chrono::seconds(5);
    retry.backoffFactor = 2.0;
    std::vector<std::chrono::nanoseconds> waits;
    retry.wait = [&](std::chrono::nanoseconds d) { waits.push_back(d); };
    int attempts = 0;
    core::Status st = retry.ExecuteWithRetry([&]() -> core::Status {
      // Clamps the index to the last entry: with one scripted result every attempt gets it, with
      // three the attempts get 0, 1, 2.
      const size_t i = std::min<size_t>(attempts++, c.results.size() - 1);
      return c.results[i];
    });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(c.waits.begin(), c.waits.end()));
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
  // The last busy error stays reachable under the wrapping.
  DefaultSQLiteRetry none;
  core::Status st = none.ExecuteWithRetry([] { return core::Status(core::Fail(Busy())); });
  ASSERT_FALSE(st);
  // The message gains a prefix, but callers can still test for the busy code.
  EXPECT_TRUE(core::Is(st.error(), sql::kBusy));
}

TEST(ExecuteWithRetryTest, RetriesAStatementLockedByAnotherProcessConnection) {
  TempDir dir;
  const std::string path = dir.File("qelvar.db");
  sql::PoolOptions po;
  po.path = path;
  po.busy_timeout_ms = 1;  // meet the lock at once
  auto pool = sql::Pool::Open(po);
  ASSERT_TRUE(pool);
  ASSERT_TRUE((*pool)->Exec("PRAGMA journal_mode=WAL"));
  ASSERT_TRUE((*pool)->Exec("CREATE TABLE t (x)"));

  // A connection outside our pool, as another process would hold it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once and holds it until COMMIT. WAL allows one writer
  // at a time, so the pool's INSERT meets a busy error.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (0)", nullptr, nullptr, nullptr), SQLITE_OK);

  DefaultSQLiteRetry retry;
  retry.maxRetries = 3;
  retry.retryDelay = std::chrono::milliseconds(1);
  retry.maxDelay = std::chrono::milliseconds(10);
  retry.backoffFactor = 2;
  int waits = 0;
  retry.wait = [&](std::chrono::nanoseconds) {
    // The lock is released inside the first wait, so the second attempt succeeds without depending
    // on timing.
    if (++waits == 1) sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  };
  const sql::Value one(1);
  auto r = retry.ExecuteExecWithRetry(**pool, "INSERT INTO t VALUES (?)", {one});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(waits, 1);
  auto rows = retry.ExecuteQueryWithRetry(**pool, "SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  // One row comes from the other connection and one from the retried INSERT, which shows that the
  // retry did not insert twice.
  EXPECT_EQ(rows->size(), 2u);
  sqlite3_close(other);
  (*pool)->Close();
}

}  // namespace
}  // namespace qelvar::database

#include "platform/sql/change_watch.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/sql/sql.h"
#include "platform/sql/test_dir.h"
#include "platform/sql/test_pool.h"

namespace qelvar::sql {
namespace {

// The watch of writes to chosen tables: a row change of one (a trigger's
// included) moves the epoch when SQLite makes it and again when the write
// ends, so what a reader took between the two is never current after the
// commit; other tables, and reads, leave it alone.
TEST(ChangeWatchTest, WatchedWritesMoveTheEpochAtTheChangeAndAtTheEnd) {
  TestDir dir;
  auto pool = OpenPool(dir.File("watch.db"));
  ASSERT_TRUE(pool->Exec(
      "CREATE TABLE watched_versions (id INTEGER PRIMARY KEY, v INTEGER); CREATE TABLE inputs (x); "
      "CREATE TABLE busy_facts (x); INSERT INTO watched_versions VALUES (1, 0); "
      "CREATE TRIGGER inputs_bump AFTER INSERT ON inputs BEGIN "
      "UPDATE watched_versions SET v = v + 1 WHERE id = 1; END"));
  WatchTables({"watched_versions"});

  uint64_t e = WatchedWriteEpoch();
  ASSERT_TRUE(pool->Exec("INSERT INTO busy_facts VALUES (1)"));
  ASSERT_TRUE(pool->Query("SELECT * FROM watched_versions"));
  EXPECT_EQ(WatchedWriteEpoch(), e) << "an unwatched write or a read moved the epoch";

  // Raw SQL on a pooled connection, through a trigger.
  ASSERT_TRUE(pool->Exec("INSERT INTO inputs VALUES (1)"));
  EXPECT_GT(WatchedWriteEpoch(), e);

  // A transaction: the change is counted before the commit, and the commit
  // counts again, so a reader that took the epoch in between (and read the
  // committed state before the write) holds an epoch that is no longer current.
  e = WatchedWriteEpoch();
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx) << tx.error().What();
    ASSERT_TRUE(tx->Exec("UPDATE watched_versions SET v = 100 WHERE id = 1"));
    const uint64_t between = WatchedWriteEpoch();
    EXPECT_GT(between, e);
    auto before_commit = pool->QueryRow("SELECT v FROM watched_versions WHERE id = 1");
    ASSERT_TRUE(before_commit) << before_commit.error().What();
    EXPECT_NE(before_commit->Int(0), 100);
    ASSERT_TRUE(tx->Commit());
    EXPECT_GT(WatchedWriteEpoch(), between);
  }
  // A write transaction rolled back by the pool, and a write batch, end too.
  for (int i = 0; i < 2; ++i) {
    e = WatchedWriteEpoch();
    uint64_t between = 0;
    if (i == 0) {
      auto c = pool->Acquire();
      ASSERT_TRUE(c && c->BeginWrite());
      ASSERT_TRUE(c->Exec("UPDATE watched_versions SET v = 7 WHERE id = 1"));
      between = WatchedWriteEpoch();
    } else {
      auto batch = pool->BeginBatch();
      ASSERT_TRUE(batch);
      ASSERT_TRUE(pool->Exec("UPDATE watched_versions SET v = 8 WHERE id = 1"));
      between = WatchedWriteEpoch();
      ASSERT_TRUE(batch->End());
    }
    EXPECT_GT(between, e) << i;
    EXPECT_GT(WatchedWriteEpoch(), between) << i;
  }
  // A delete of every row is seen too (SQLite then deletes row by row).
  e = WatchedWriteEpoch();
  ASSERT_TRUE(pool->Exec("DELETE FROM watched_versions"));
  EXPECT_GT(WatchedWriteEpoch(), e);
  pool->Close();
}

// A watch of some columns: an update counts only when it gives one of them
// another value (the same value, or another column, leaves the epoch alone);
// inserts and deletes count; a column the table lacks is refused.
TEST(ChangeWatchTest, AColumnWatchCountsOnlyChangesOfItsColumns) {
  TestDir dir;
  auto pool = OpenPool(dir.File("columns.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE things (uuid TEXT PRIMARY KEY, secret TEXT, note TEXT, seen INTEGER, "
                         "ratio REAL, raw BLOB); INSERT INTO things VALUES ('a', 'k1', NULL, 1, 0.5, x'00ff')"));
  EXPECT_FALSE(WatchColumns(*pool, "things", {"secret", "absent"}));
  ASSERT_TRUE(WatchColumns(*pool, "things", {"secret", "note", "ratio", "raw"}));
  struct Case {
    const char* statement;
    bool counts;
  };
  const Case cases[] = {
      {"UPDATE things SET seen = seen + 1", false},
      {"UPDATE things SET secret = 'k1', note = NULL, ratio = 0.5, raw = x'00ff', seen = 9", false},
      {"UPDATE things SET secret = 'k2'", true},
      {"UPDATE things SET note = ''", true},  // NULL to an empty text
      {"UPDATE things SET note = NULL", true},
      {"UPDATE things SET ratio = 1", true},
      {"UPDATE things SET raw = x'00fe'", true},
      {"INSERT INTO things (uuid, seen) VALUES ('b', 1)", true},
      {"UPDATE things SET seen = 2 WHERE uuid = 'b'", false},
      {"DELETE FROM things WHERE uuid = 'b'", true},
  };
  for (const Case& k : cases) {
    const uint64_t before = WatchedWriteEpoch();
    ASSERT_TRUE(pool->Exec(k.statement)) << k.statement;
    EXPECT_EQ(WatchedWriteEpoch() > before, k.counts) << k.statement;
  }
  pool->Close();
}

}  // namespace
}  // namespace qelvar::sql

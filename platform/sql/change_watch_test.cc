#include "platform/sql/change_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE watched_versions (id INTEGER PRIMARY KEY, v INTEGER); CREATE TABLE inputs (x); "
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
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE things (uuid TEXT PRIMARY KEY, secret TEXT, note TEXT, seen INTEGER, "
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

// Watches by subject: a change of a row moves its subject's epoch (both
// subjects when an update renames it) and leaves the others' alone; a write
// of a table watched for every subject, or of more subjects than a write
// may name, moves every subject's; an uncounted update moves nothing. A
// reader between the change and the commit holds a stale epoch afterwards.
TEST(ChangeWatchTest, ASubjectWatchMovesOnlyTheSubjectsWritten) {
  TestDir dir;
  auto pool = OpenPool(dir.File("subjects.db"));
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE versions (device_uuid TEXT PRIMARY KEY, v INTEGER); "
                 "CREATE TABLE members (device_uuid TEXT PRIMARY KEY, name TEXT, seen INTEGER); "
                 "CREATE TABLE generation (id INTEGER PRIMARY KEY, g INTEGER); INSERT INTO generation VALUES (1, 0); "
                 "CREATE TRIGGER members_bump AFTER UPDATE OF name ON members BEGIN "
                 "INSERT INTO versions VALUES (NEW.device_uuid, 1) "
                 "ON CONFLICT (device_uuid) DO UPDATE SET v = v + 1; END; "
                 "INSERT INTO versions VALUES ('dev-a', 0), ('dev-b', 0); "
                 "INSERT INTO members VALUES ('dev-a', 'a', 0), ('dev-b', 'b', 0), ('dev-c', 'c', 0)"));
  EXPECT_FALSE(WatchTableBySubject(*pool, "versions", "absent"));
  EXPECT_FALSE(WatchColumns(*pool, "members", {"name"}, "absent"));
  ASSERT_TRUE(WatchTableBySubject(*pool, "versions", "device_uuid"));
  ASSERT_TRUE(WatchColumns(*pool, "members", {"name"}, "device_uuid"));
  WatchTables({"generation"});

  struct Case {
    const char* statement;
    std::vector<std::string> moved;  // of dev-a, dev-b, dev-c, dev-d
  };
  const std::vector<std::string> all = {"dev-a", "dev-b", "dev-c", "dev-d"};
  const Case cases[] = {
      {"UPDATE versions SET v = v + 1 WHERE device_uuid = 'dev-a'", {"dev-a"}},
      {"INSERT INTO versions VALUES ('dev-c', 0)", {"dev-c"}},
      {"DELETE FROM versions WHERE device_uuid = 'dev-c'", {"dev-c"}},
      {"UPDATE versions SET device_uuid = 'dev-d' WHERE device_uuid = 'dev-b'", {"dev-b", "dev-d"}},
      {"UPDATE members SET name = 'b2' WHERE device_uuid = 'dev-b'", {"dev-b"}},  // and its trigger's row
      {"UPDATE members SET seen = 1", {}},
      {"UPDATE generation SET g = g + 1", all},
  };
  for (const Case& k : cases) {
    std::vector<SubjectEpoch> before;
    for (const std::string& d : all) before.push_back(WatchedWriteEpoch(d));
    ASSERT_TRUE(pool->Exec(k.statement)) << k.statement;
    for (size_t i = 0; i < all.size(); ++i) {
      const bool moved = std::find(k.moved.begin(), k.moved.end(), all[i]) != k.moved.end();
      EXPECT_EQ(WatchedWriteEpoch(all[i]) != before[i], moved) << k.statement << ": " << all[i];
    }
  }

  // The change and the end of the transaction move the subject's epoch both.
  {
    const SubjectEpoch start = WatchedWriteEpoch("dev-a");
    auto tx = pool->Begin();
    ASSERT_TRUE(tx) << tx.error().What();
    ASSERT_TRUE(tx->Exec("UPDATE versions SET v = 50 WHERE device_uuid = 'dev-a'"));
    const SubjectEpoch between = WatchedWriteEpoch("dev-a");
    EXPECT_NE(between, start);
    ASSERT_TRUE(tx->Commit());
    EXPECT_NE(WatchedWriteEpoch("dev-a"), between);
  }

  // A write of very many subjects moves every subject's epoch.
  std::string many = "INSERT INTO versions VALUES ('bulk-0', 0)";
  for (size_t i = 1; i <= kMaxSlotsAWrite; ++i) many += ", ('bulk-" + std::to_string(i) + "', 0)";
  const SubjectEpoch c = WatchedWriteEpoch("dev-c");
  ASSERT_TRUE(pool->Exec(many));
  EXPECT_NE(WatchedWriteEpoch("dev-c"), c);
  pool->Close();
}

}  // namespace
}  // namespace qelvar::sql

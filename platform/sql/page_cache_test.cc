/*
 * Checks the bound kept beside SQLite's page cache in two ways. A table of small cases drives
 * PageBound alone, without a database, and asks after each whether a drop could still find a page.
 * The second test runs real SQLite through a pool whose first Open puts the cache in place, lets
 * two leased connections write in turn, and compares what the other one reads with a std::map of
 * the committed rows. A page wrongly kept or lost would show there as a wrong row, a wrong count
 * or a failed integrity check.
 */
#include "platform/sql/page_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "platform/sql/test_dir.h"

namespace qelvar::sql {
namespace {

// Each step is done to a fresh bound; `limit` is then asked for.
struct BoundCase {
  const char* what;
  // The steps run in field order: `held`, `moves`, the drop, then `held_after`. A case cannot move
  // a page after its drop.
  std::vector<uint32_t> held;
  std::vector<std::pair<uint32_t, uint32_t>> moves;
  uint32_t dropped_from;  // 0: no drop before the question
  std::vector<uint32_t> held_after;
  uint32_t limit;
  // True may be overcautious, which costs only a needless drop; false has to be right, since the
  // drop is then skipped.
  bool may_hold;
};

TEST(PageBoundTest, KnowsWhenADropHasNothingToDrop) {
  // SQLite's locking page holds the byte at 1 GiB: 2^30 / 4096 = 262,144 pages lie before it, so
  // its number is 262,145.
  const uint32_t kParking = 262145;
  // In the case with too many parked pages, four of the five moves fill the places and the other
  // raises the highest page above 100. Moving all five back does not lower it, so a question from
  // 50 gets true although no page above 5 is left.
  const std::vector<BoundCase> cases = {
      {"empty", {}, {}, 0, {}, 1, false},
      {"above every page", {1, 7, 3}, {}, 0, {}, 8, false},
      {"the highest page", {1, 7, 3}, {}, 0, {}, 7, true},
      {"everything", {1, 7, 3}, {}, 0, {}, 1, true},
      {"a balance's swap through the parking place",
       {1, 5, 9},
       {{5, kParking}, {9, 5}, {kParking, 9}},
       0,
       {},
       10,
       false},
      {"a page still parked", {1, 5, 9}, {{5, kParking}}, 0, {}, 10, true},
      {"a page moved past the end", {1, 5}, {{5, 40}}, 0, {}, 6, true},
      {"more parked than there are places",
       {1, 2, 3, 4, 5},
       {{1, 101}, {2, 102}, {3, 103}, {4, 104}, {5, 105}, {101, 1}, {102, 2}, {103, 3}, {104, 4}, {105, 5}},
       0,
       {},
       50,
       true},
      {"dropped from above", {1, 7}, {}, 5, {}, 5, false},
      {"dropped from above, then a page above again", {1, 7}, {}, 5, {12}, 5, true},
      {"a parked page dropped with the rest", {1, 5}, {{5, kParking}}, 3, {}, 3, false},
      {"a parked page below the drop stays", {1, 5}, {{5, kParking}}, kParking + 1, {}, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageBound b;
    for (uint32_t k : c.held) b.Holds(k);
    for (auto [from, to] : c.moves) b.Moved(from, to);
    if (c.dropped_from != 0) b.Dropped(c.dropped_from);
    for (uint32_t k : c.held_after) b.Holds(k);
    EXPECT_EQ(b.MayHold(c.limit), c.may_hold);
  }
}

// Random keys split pages all over the indexes, so balances swap pages
// through the parking place; growing transactions roll back; two
// connections take turns writing, so each must drop what it cached when the
// other committed. Everything read matches what was committed.
TEST(PageCacheTest, ConnectionsSeeWhatWasCommittedThroughSplitsAndRollbacks) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("p.db");
  // Both connections stay leased from the loop's start to its end, so the table and index are made
  // through the pool before that; a third lease would wait until it timed out.
  o.max_open = 2;
  // A negative size is in KiB: 65,536 KiB is 64 MiB for each connection.
  o.connection_statements = {"PRAGMA cache_size=-65536"};
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(InstallPageCache()) << "installed by the first pool, before SQLite initialised";
  ASSERT_TRUE((*pool)->Exec("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT NOT NULL)"));
  ASSERT_TRUE((*pool)->Exec("CREATE INDEX t_v ON t (v)"));

  auto a = (*pool)->Acquire();
  auto b = (*pool)->Acquire();
  ASSERT_TRUE(a && b);
  Conn* conns[2] = {&*a, &*b};
  // The fixed seed gives the same keys, and so the same splits, on each run.
  std::mt19937_64 rng(7);
  std::map<std::string, std::string> committed;
  // The value starts with the random id, so inserts scatter over t_v as they do over the primary
  // key; the round makes each update a real change.
  auto value = [](const std::string& id, int round) { return id + ":" + std::to_string(round) + std::string(60, 'x'); };

  for (int round = 0; round < 120; ++round) {
    Conn& w = *conns[round % 2];
    Conn& r = *conns[(round + 1) % 2];
    // Rounds 3, 7, 11 and so on roll back. They are all odd, so `b` is the writer in each of them.
    const bool roll_back = round % 4 == 3;
    ASSERT_TRUE(w.BeginWrite());
    std::map<std::string, std::string> mine;
    // The larger count makes a rolled-back transaction grow the file well past its committed end.
    for (int i = 0; i < (roll_back ? 400 : 60); ++i) {
      const std::string id = std::to_string(rng());
      mine[id] = value(id, round);
      ASSERT_TRUE(w.Exec("INSERT INTO t (id, v) VALUES (?, ?)", {id, mine[id]}));
    }
    // Some committed rows change, so pages the other connection holds go stale.
    std::vector<std::string> stale;
    for (auto it = committed.begin(); it != committed.end() && stale.size() < 20; ++it) stale.push_back(it->first);
    for (const std::string& id : stale) {
      mine[id] = value(id, round);
      ASSERT_TRUE(w.Exec("UPDATE t SET v = ? WHERE id = ?", {mine[id], id}));
    }
    // `committed` takes over `mine` only after a commit, so after a rollback the reader must find
    // neither the new rows nor the updates.
    if (roll_back) {
      ASSERT_TRUE(w.Rollback());
    } else {
      ASSERT_TRUE(w.Commit());
      for (auto& [id, v] : mine) committed[id] = v;
    }
    // The other connection, which read before this round, sees it exactly.
    auto rows = r.Query("SELECT id, v FROM t ORDER BY id");
    ASSERT_TRUE(rows);
    // Equal sizes keep `it` from running past the end of the map below.
    ASSERT_EQ(rows->size(), committed.size()) << "round " << round;
    // The map's string order is the order of ORDER BY id, byte by byte, so both can be walked in
    // step.
    auto it = committed.begin();
    for (const auto& row : *rows) {
      ASSERT_EQ(row.Text(0), it->first);
      ASSERT_EQ(row.Text(1), it->second) << "round " << round;
      ++it;
    }
    // INDEXED BY makes SQLite use t_v or fail, so this count reads the pages of the second index
    // too.
    auto by_index = r.QueryRow("SELECT COUNT(*) FROM t INDEXED BY t_v WHERE v > ''");
    ASSERT_TRUE(by_index);
    ASSERT_EQ(by_index->Int(0), static_cast<int64_t>(committed.size()));
  }
  auto check = a->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Text(0), "ok");
}

}  // namespace
}  // namespace qelvar::sql

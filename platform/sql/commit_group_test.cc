#include "platform/sql/commit_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/storage_full.h"
#include "platform/core/wait_testing.h"
#include "platform/sql/test_dir.h"
#include "platform/sql/test_pool.h"

namespace qelvar::sql {
namespace {

std::vector<std::string> Names(Pool& pool) {
  std::vector<std::string> out;
  auto rows = pool.Query("SELECT name FROM t ORDER BY name");
  if (rows) {
    for (const Row& r : *rows) out.push_back(r.Text(0));
  }
  return out;
}

// A piece as a report writes: a transaction of its own through the pool.
// "row", "row|statement that follows", or "row/other": first a transaction
// that writes "other" and then fails, which the piece shrugs off.
Status Insert(Pool& pool, const std::string& sql);
Status InsertAfterFailure(Pool& pool, const std::string& sql) {
  (void)Insert(pool, sql.substr(sql.find('/') + 1) + "|INSERT INTO t (name) VALUES ('a')");
  return Insert(pool, sql.substr(0, sql.find('/')));
}
Status Insert(Pool& pool, const std::string& sql) {
  if (sql.find('/') != std::string::npos) return InsertAfterFailure(pool, sql);
  return pool.InTx([&](Tx& tx) -> Status {
    if (auto r = tx.Exec("INSERT INTO t (name) VALUES ('" + sql.substr(0, sql.find('|')) + "')"); !r) {
      return core::Fail(r.error());
    }
    if (sql.find('|') == std::string::npos) return {};
    if (auto r = tx.Exec(sql.substr(sql.find('|') + 1)); !r) return core::Fail(r.error());
    return {};
  });
}

// A caller that leads a group and holds it inside its piece (which then
// writes `row`) until Release: the callers after it queue meanwhile.
class HeldLeader {
 public:
  HeldLeader(CommitGroup& group, Pool& pool, std::string row) {
    auto held = release_.get_future().share();
    done_ = std::async(std::launch::async, [&group, &pool, row = std::move(row), held, this] {
      return group.Run([&, held]() -> Status {
        leading_ = true;
        held.wait();
        return Insert(pool, row);
      });
    });
    EXPECT_TRUE(testing::WaitUntil([&] { return leading_.load(); }));
  }
  Status Release() {
    release_.set_value();
    return done_.get();
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> leading_{false};
  std::future<Status> done_;
};

// The pieces after the first wait in one queue while a leader holds the
// first: they then share one commit, in the order they came.
TEST(CommitGroupTest, PiecesOfOneCommitStandOrFallAsTheyShould) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // "row" or "row|statement that follows"
    std::vector<bool> ok;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"all commit", {"b", "c", "d"}, {true, true, true}, {"a", "b", "c", "d"}},
      // A failed statement fails its own piece only.
      {"one fails alone", {"b", "c|INSERT INTO t (name) VALUES ('b')", "d"}, {true, false, true}, {"a", "b", "d"}},
      // A piece that rolled back a part of itself and carried on: that part
      // must not stay, though no piece failed.
      {"part of a piece undone", {"b", "c/x", "d"}, {true, true, true}, {"a", "b", "c", "d"}},
      // SQLite drops the whole transaction: the pieces before run again,
      // those after go on in a new one.
      {"dropped transaction",
       {"b", "c|INSERT OR ROLLBACK INTO t (name) VALUES ('b')", "d"},
       {true, false, true},
       {"a", "b", "d"}},
      // Dropped once the pieces run in save points: those before it in that
      // transaction go with it.
      {"dropped in the second run",
       {"b", "c|INSERT INTO t (name) VALUES ('b')", "d|INSERT OR ROLLBACK INTO t (name) VALUES ('b')", "e"},
       {false, false, false, true},
       {"a", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    auto pool = OpenPool(dir.File("g.db"));
    ASSERT_TRUE(pool->Exec("CREATE TABLE t (name TEXT UNIQUE)"));
    CommitGroup group(pool);
    HeldLeader first(group, *pool, "a");
    std::vector<std::future<Status>> rest;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      rest.push_back(
          std::async(std::launch::async, [&, i] { return group.Run([&, i] { return Insert(*pool, c.pieces[i]); }); }));
      ASSERT_TRUE(testing::WaitUntil([&] { return group.Queued() == i + 1; }));
    }
    EXPECT_TRUE(first.Release());
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(static_cast<bool>(rest[i].get()), c.ok[i]) << i;
    EXPECT_EQ(Names(*pool), c.stored);
    pool->Close();
  }
}

// A caller whose piece no leader takes in time (the leader is held inside
// its own group) leaves the queue with an error counted as a wait that
// expired; the leader's group is not touched by it.
TEST(CommitGroupTest, AWaitThatNoLeaderTakesEndsAtItsDeadline) {
  TestDir dir;
  auto pool = OpenPool(dir.File("d.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (name TEXT UNIQUE)"));
  CommitGroup group(pool, 64, std::chrono::microseconds(300), std::chrono::milliseconds(50));
  HeldLeader first(group, *pool, "a");
  const uint64_t expired = core::ThreadWaitExpiredCount();
  const Status late = group.Run([&] { return Insert(*pool, "b"); });
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), kCommitGroupTimeout)) << late.error().What();
  EXPECT_EQ(core::ThreadWaitExpiredCount(), expired + 1);
  EXPECT_EQ(group.Queued(), 0u);
  EXPECT_TRUE(first.Release());
  EXPECT_EQ(Names(*pool), std::vector<std::string>{"a"});
  EXPECT_TRUE(group.Run([&] { return Insert(*pool, "c"); }));
  pool->Close();
}

// A full disk met by a piece on the leader's thread is noted on its own
// caller's thread too, where the request it serves is answered.
TEST(CommitGroupTest, AFullDiskOfAPieceRunByTheLeaderIsNotedOnItsCallersThread) {
  TestDir dir;
  auto pool = OpenPool(dir.File("f.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (name TEXT UNIQUE)"));
  CommitGroup group(pool);
  HeldLeader first(group, *pool, "a");
  auto follower = std::async(std::launch::async, [&] {
    const uint64_t before = core::ThreadStorageFullCount();
    const Status st = group.Run([] { return core::Fail(core::StorageFullError("database or disk is full")); });
    return std::make_pair(st, core::ThreadStorageFullCount() - before);
  });
  ASSERT_TRUE(testing::WaitUntil([&] { return group.Queued() == 1; }));
  EXPECT_TRUE(first.Release());
  const auto [st, noted] = follower.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::kStorageFull));
  EXPECT_EQ(noted, 1u);
  pool->Close();
}

// A leader waits for the callers announced beside it, so that their pieces
// share its commit (they run on its thread), and goes on as soon as the last
// one has joined or given its word back. The linger is far longer than any
// run: the test ends only through those events.
TEST(CommitGroupTest, LeaderWaitsForAnnouncedCallers) {
  for (const bool joins : {true, false}) {
    SCOPED_TRACE(joins ? "the announced caller joins" : "the announced caller gives up");
    TestDir dir;
    auto pool = OpenPool(dir.File("l.db"));
    ASSERT_TRUE(pool->Exec("CREATE TABLE t (name TEXT UNIQUE)"));
    CommitGroup group(pool, 64, std::chrono::hours(1));
    std::optional<CommitGroup::Arrival> word = group.Expect();
    std::atomic<std::thread::id> leader_ran_on{};
    auto leader = std::async(std::launch::async, [&] {
      return group.Run([&] {
        leader_ran_on = std::this_thread::get_id();
        return Insert(*pool, "a");
      });
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return group.Queued() == 1; }));
    EXPECT_EQ(leader_ran_on.load(), std::thread::id{});  // still waiting for the word
    if (joins) {
      std::thread::id ran_on;
      EXPECT_TRUE(group.Run(
          [&] {
            ran_on = std::this_thread::get_id();
            return Insert(*pool, "b");
          },
          &*word));
      EXPECT_TRUE(leader.get());
      EXPECT_EQ(ran_on, leader_ran_on.load());
      EXPECT_EQ(Names(*pool), (std::vector<std::string>{"a", "b"}));
    } else {
      word.reset();
      EXPECT_TRUE(leader.get());
      EXPECT_EQ(Names(*pool), std::vector<std::string>{"a"});
    }
    pool->Close();
  }
}

TEST(CommitGroupTest, ManyThreadsEachGetTheirOwnResult) {
  TestDir dir;
  auto pool = OpenPool(dir.File("m.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (name TEXT UNIQUE)"));
  CommitGroup group(pool, 4);
  std::vector<std::future<Status>> runs;
  for (int i = 0; i < 40; ++i) {
    // Every fifth piece repeats a name and fails.
    const std::string name = "n" + std::to_string(i % 5 == 4 ? i - 1 : i);
    runs.push_back(
        std::async(std::launch::async, [&, name] { return group.Run([&] { return Insert(*pool, name); }); }));
  }
  int failed = 0;
  for (auto& r : runs) failed += r.get() ? 0 : 1;
  EXPECT_EQ(failed, 8);
  EXPECT_EQ(Names(*pool).size(), 32u);
  pool->Close();
}

}  // namespace
}  // namespace qelvar::sql

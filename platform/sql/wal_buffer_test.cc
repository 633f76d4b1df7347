#include "platform/sql/wal_buffer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/sql/sql.h"
#include "platform/sql/test_dir.h"

namespace qelvar::sql {
namespace {

// A connection of SQLite's own VFS, as another process would open the file.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~PlainReader() { sqlite3_close_v2(db_); }
  // Rows, and rows whose value is not the one its key makes; -1 on an error.
  std::pair<int64_t, int64_t> Count() {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(
            db_, "SELECT COUNT(*), COALESCE(SUM(v != replace(hex(zeroblob(450)), '0', char(65 + k % 26))), 0) FROM t",
            -1, &s, nullptr) != SQLITE_OK) {
      return {-1, -1};
    }
    std::pair<int64_t, int64_t> out{-1, -1};
    if (sqlite3_step(s) == SQLITE_ROW) out = {sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1)};
    sqlite3_finalize(s);
    return out;
  }
  std::string IntegrityCheck() {
    sqlite3_stmt* s = nullptr;
    std::string out = "error";
    if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Commits of many frames (some written early by a small page cache, some
// rolled back, the WAL begun again by the checkpoint thread) are seen whole
// by readers on other connections as soon as they are committed, never half.
TEST(WalBufferTest, ReadersElsewhereSeeEveryCommitWholeAndNothingRolledBack) {
  ASSERT_NE(WalBufferVfs(), nullptr);
  TestDir dir;
  const std::string path = dir.File("w.db");
  PoolOptions o;
  o.path = path;
  o.max_open = 1;
  o.wal_checkpoint_frames = 200;
  o.connection_statements = {"PRAGMA journal_mode=WAL", "PRAGMA cache_size=12"};
  auto pool = Pool::Open(o);
  ASSERT_TRUE(pool) << pool.error().What();
  ASSERT_TRUE((*pool)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE((*pool)->Exec("CREATE INDEX t_v ON t (v, k)"));

  std::atomic<int64_t> committed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread watcher([&] {
    PlainReader r(path);
    int64_t last = 0;
    while (!stop) {
      const int64_t floor = committed.load();
      auto [rows, wrong] = r.Count();
      // Never fewer rows than committed before the read began, never a row
      // of a rolled-back transaction, never a torn value.
      if (rows < floor || rows < last || wrong != 0 || rows % 60 != 0) ++bad;
      last = rows;
    }
  });
  PlainReader after(path);
  int64_t k = 0;
  for (int tx = 0; tx < 120; ++tx) {
    const bool keep = tx % 5 != 3;
    auto st = (*pool)->InTx([&](Tx& t) -> Status {
      for (int i = 0; i < 60; ++i) {
        const int64_t key = (k + i) * 7919 % 1000003;
        if (auto r = t.Exec("INSERT INTO t (k, v) VALUES (?, replace(hex(zeroblob(450)), '0', char(65 + ? % 26)))",
                            {key, key});
            !r) {
          return core::Fail(r.error());
        }
      }
      return keep ? Status{} : core::Fail("rolled back on purpose");
    });
    EXPECT_EQ(static_cast<bool>(st), keep) << tx << ": " << (st ? "" : st.error().What());
    if (static_cast<bool>(st) != keep) break;
    if (keep) {
      k += 60;
      committed = k;
    }
    EXPECT_EQ(after.Count(), std::make_pair(k, int64_t{0})) << tx;
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(after.IntegrityCheck(), "ok");
  (*pool)->Close();
  pool->reset();
  PlainReader reopened(path);
  EXPECT_EQ(reopened.Count(), std::make_pair(k, int64_t{0}));
  EXPECT_EQ(reopened.IntegrityCheck(), "ok");
}

}  // namespace
}  // namespace qelvar::sql

#include "platform/sql/checkpointer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "platform/core/storage_full.h"
#include "platform/core/wait_testing.h"
#include "platform/sql/sql.h"
#include "platform/sql/test_dir.h"

namespace qelvar::sql {
namespace {

// The checkpoint sequence number in the WAL header: SQLite moves it on when a
// write starts the WAL again from the beginning, which it does only once
// every frame has been copied into the database file.
uint32_t WalSequence(const std::string& wal) {
  std::ifstream in(wal, std::ios::binary);
  unsigned char h[16] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  return (uint32_t{h[12]} << 24) | (uint32_t{h[13]} << 16) | (uint32_t{h[14]} << 8) | h[15];
}

// A pool in WAL mode whose thread checkpoints from `wake_frames`, with a table t (x BLOB).
// `more` changes the other options.
std::shared_ptr<Pool> OpenWalPool(const std::string& path, int wake_frames,
                                  std::chrono::milliseconds reader_wait = PoolOptions{}.checkpoint_reader_wait,
                                  const std::function<void(PoolOptions&)>& more = {}) {
  PoolOptions o;
  o.path = path;
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  o.wal_checkpoint_frames = wake_frames;
  o.checkpoint_reader_wait = reader_wait;
  if (more) more(o);
  auto pool = *Pool::Open(o);
  EXPECT_TRUE(pool->Exec("CREATE TABLE t (x BLOB)"));
  return pool;
}

// Readers that overlap, each keeping a snapshot for `hold`, begun `stagger`
// apart, until `stop`; they end with the returned threads.
std::vector<std::jthread> OverlappingReaders(Pool& pool, const std::atomic<bool>& stop, int count,
                                             std::chrono::microseconds hold, std::chrono::microseconds stagger) {
  const auto reader = [&pool, &stop, hold] {
    while (!stop) {
      auto read = pool.BeginRead();
      EXPECT_TRUE(read && read->Query("SELECT x FROM t LIMIT 1"));  // a snapshot, kept a while
      std::this_thread::sleep_for(hold);
      if (read) {
        EXPECT_TRUE(read->Commit());
      }
    }
  };
  std::vector<std::jthread> readers;
  for (int i = 0; i < count; ++i) {
    readers.emplace_back(reader);
    std::this_thread::sleep_for(stagger);
  }
  return readers;
}

// Commits leave the checkpoint to the pool's own thread, which copies the
// whole WAL (taking the writer lock for the last frames), so the WAL starts
// again at the front instead of growing, while committing never waits for it.
TEST(CheckpointerTest, TheWalIsCheckpointedOffTheCommittingThread) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  auto pool = OpenWalPool(path, 8);
  const uint32_t first = WalSequence(path + "-wal");
  const std::string row(3000, 'x');
  // A commit after a finished run starts the WAL again: commit until one does.
  EXPECT_TRUE(testing::WaitUntil([&] {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
    return WalSequence(path + "-wal") != first;
  }));
  EXPECT_GE(pool->Stats().background_checkpoints, 1);
  // A reader's snapshot stays readable across the runs.
  auto read = pool->BeginRead();
  ASSERT_TRUE(read);
  const int64_t seen = read->QueryRow("SELECT count(*) FROM t")->Int(0);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
  EXPECT_EQ(read->QueryRow("SELECT count(*) FROM t")->Int(0), seen);
  ASSERT_TRUE(read->Commit());
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), seen + 40);
  pool->Close();
}

// Readers that overlap, so that one nearly always holds a snapshot older than
// the latest copy, still let the WAL start again after a run, instead of
// growing without end while every commit wakes a run for its few frames.
TEST(CheckpointerTest, TheWalStartsAgainUnderReadersThatOverlap) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  // On a busy machine a reader's snapshot may outlast the default wait. The
  // overlapping readers can also starve a run's wait (they keep a read lock
  // it waits for taken in turns) for as long as it may last: it ends well
  // before the wait for each run below, and the run is counted then. A
  // writer waits for the run's lock as long, or its insert fails first.
  const auto reader_wait = std::chrono::duration_cast<std::chrono::milliseconds>(qelvar::testing::kEventLimit / 4);
  auto pool = OpenWalPool(path, 8, reader_wait, [](PoolOptions& o) { o.writer_wait = qelvar::testing::kEventLimit; });
  std::atomic<bool> stop = false;
  std::vector<std::jthread> readers =
      OverlappingReaders(*pool, stop, 6, std::chrono::milliseconds(2), std::chrono::microseconds(300));
  const std::string row(3000, 'x');
  uint32_t sequence = WalSequence(path + "-wal");
  int restarts = 0;
  // Bursts of a wake's worth of rows, each begun as soon as the run the last
  // one woke has ended (while the readers of older snapshots are still
  // there), so that no run finds a writer's frames left to copy.
  bool ok = true;
  for (int burst = 0; burst < 200 && ok; ++burst) {
    const int64_t runs_before = pool->Stats().background_checkpoints;
    for (int i = 0; i < 8 && ok; ++i) {
      ok = static_cast<bool>(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
      if (const uint32_t now = WalSequence(path + "-wal"); now != sequence) {
        sequence = now;
        ++restarts;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + qelvar::testing::kEventLimit;
    while (ok && pool->Stats().background_checkpoints == runs_before) {
      ok = std::chrono::steady_clock::now() < deadline;
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(ok) << "an insert failed, or a run never came";
  stop = true;
  // A run takes the last frames under the writer lock once the WAL holds four
  // wakes' worth, and nearly each such run lets the next write start the WAL
  // again; when runs did not wait for the readers, hardly one in ten did.
  const int64_t runs = pool->Stats().background_checkpoints;
  EXPECT_GE(restarts, 3);
  EXPECT_GE(restarts * 6, runs) << restarts << " restarts in " << runs << " runs";
}

// Readers whose snapshots each outlast the first wait of a run for them, one
// always under way: the run tries again, soon and with a longer wait, until
// the WAL is begun again, and the file is cut back to its limit instead of
// keeping the largest size it reached.
TEST(CheckpointerTest, TheWalIsCutBackPastItsMarkWhileLongerReadersKeepReading) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  auto pool = OpenWalPool(path, 8, std::chrono::milliseconds(2), [](PoolOptions& o) { o.wal_size_limit = 0; });
  std::atomic<bool> stop = false;
  // Each snapshot lasts three first waits.
  std::vector<std::jthread> readers =
      OverlappingReaders(*pool, stop, 4, std::chrono::milliseconds(6), std::chrono::milliseconds(2));
  const std::string row(3000, 'x');
  const auto wal_size = [&] { return std::filesystem::file_size(path + "-wal"); };
  // Past the mark (four wakes' worth of frames) first, then cut back.
  ASSERT_TRUE(testing::WaitUntil([&] {
    EXPECT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
    return wal_size() > 4 * 8 * 4096;
  }));
  EXPECT_TRUE(testing::WaitUntil([&] {
    EXPECT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
    return wal_size() < 4 * 4096;  // the one commit that began it again
  }));
  stop = true;
  readers.clear();
  pool->Close();
}

// Writers that commit big batches one after another, with no pause between
// them: each run would otherwise find a new batch to copy and leave the WAL's
// new start to a later run, and the WAL would grow for as long as they write
// (as it does when the disk is too slow for the copies). Past its bound the
// run holds them for the copy, so the file never grows much past the bound.
TEST(CheckpointerTest, WritersThatNeverPauseKeepTheWalWithinItsBound) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  constexpr int kWake = 8;
  // The file keeps the largest size it reached.
  auto pool = OpenWalPool(path, kWake, PoolOptions{}.checkpoint_reader_wait, [](PoolOptions& o) {
    o.wal_size_limit = -1;
    o.max_open = 8;
  });
  const std::string row(3000, 'x');  // a page each
  constexpr int kWriters = 4;
  constexpr int kBatch = 2 * kWake;  // rows (pages) a commit
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto tx = pool->Begin();
        ASSERT_TRUE(tx) << tx.error().What();
        for (int r = 0; r < kBatch; ++r) ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
        ASSERT_TRUE(tx->Commit());
      }
    });
  }
  writers.clear();
  // The bound is twelve wakes' worth; a batch of each writer may land past it
  // while the run waits for the lock, and the index pages of each commit.
  const uintmax_t frames = std::filesystem::file_size(path + "-wal") / (4096 + 24);
  EXPECT_LE(frames, static_cast<uintmax_t>(12 * kWake + 2 * kWriters * kBatch))
      << "the WAL grew to " << frames << " frames";
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), int64_t{kWriters} * 150 * kBatch);
  pool->Close();
}

// The checkpoint of a clean stop leaves an empty WAL, and with the writers
// held out nothing reaches it again: a writer's wait for the lock ends at
// its deadline with "database is locked", counted as a wait that expired.
TEST(CheckpointerTest, TruncateWalEmptiesTheWalAndCanHoldWritersOut) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  auto pool = OpenWalPool(path, PoolOptions{}.wal_checkpoint_frames, PoolOptions{}.checkpoint_reader_wait,
                          [](PoolOptions& o) { o.writer_wait = std::chrono::milliseconds(50); });
  const std::string row(3000, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
  ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  ASSERT_TRUE(pool->TruncateWal(std::chrono::seconds(5)));
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));  // the lock was given back

  ASSERT_TRUE(pool->TruncateWal(std::chrono::seconds(5), true));
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  const uint64_t expired = core::ThreadWaitExpiredCount();
  auto write = pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}});
  ASSERT_FALSE(write);
  EXPECT_TRUE(core::Is(write.error(), kBusy)) << write.error().What();
  EXPECT_EQ(core::ThreadWaitExpiredCount(), expired + 1);
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 21);  // reads go on
}

// Whether another process could lock the database file for itself, as
// SQLite's last connection to a database does before it deletes the WAL.
// Asked from a child: a descriptor this process closed would give up its
// own locks on the file.
bool AnotherProcessCouldTakeTheFile(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0x40000002;  // SQLite's shared lock bytes
    probe.l_len = 510;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) ADD_FAILURE() << "no child to ask";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// While the pool is open, another process finds the database in use: none of
// its work (new connections, commits, a checkpoint run that waits for a
// reader and syncs the file before its last pass, a copy by VACUUM INTO)
// gives up the lock that keeps a second process from deleting the WAL when
// it closes.
TEST(CheckpointerTest, AnotherProcessFindsTheDatabaseInUseWhileThePoolIsOpen) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  auto pool = OpenWalPool(path, 2);
  EXPECT_FALSE(AnotherProcessCouldTakeTheFile(path));
  {
    const std::string row(3000, 'x');
    auto read = pool->BeginRead();
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->QueryRow("SELECT count(*) FROM t"));
    // A run in progress may have begun before the snapshot; the one after
    // it began with the reader in place.
    const int64_t before = pool->Stats().background_checkpoints;
    EXPECT_TRUE(testing::WaitUntil([&] {
      EXPECT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
      return pool->Stats().background_checkpoints >= before + 2;
    }));
    ASSERT_TRUE(read->Commit());
  }
  ASSERT_TRUE(pool->Exec("VACUUM INTO ?", {dir.File("copy.db")}));
  EXPECT_FALSE(AnotherProcessCouldTakeTheFile(path));
  pool->Close();
  pool.reset();  // and its checkpoint thread
  EXPECT_TRUE(AnotherProcessCouldTakeTheFile(path));
}

// A big writer's checkpoint between its transactions copies a long WAL
// whole before it returns, so the writer's next transaction begins it again.
TEST(CheckpointerTest, CheckpointCopiesALongWalSoTheNextWriteBeginsItAgain) {
  TestDir dir;
  const std::string path = dir.File("wal.db");
  auto pool = OpenWalPool(path, 2);
  const std::string row(3000, 'x');
  // A reader's snapshot keeps the checkpoint thread from finishing while the
  // WAL grows.
  auto read = pool->BeginRead();
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->QueryRow("SELECT count(*) FROM t"));
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
  const uint32_t first = WalSequence(path + "-wal");
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
  ASSERT_TRUE(read->Commit());
  pool->Checkpoint();
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {Blob{row}}));
  EXPECT_NE(WalSequence(path + "-wal"), first);
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 62);
  pool->Close();
}

}  // namespace
}  // namespace qelvar::sql

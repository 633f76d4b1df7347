// The checkpoint thread of a pool (PoolOptions::wal_checkpoint_frames).
// Internal to platform/sql.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct sqlite3;

namespace qelvar::sql {

class WriterLock;

// Copies the WAL back into the database file on a thread of its own, so a
// commit never pays for a checkpoint (its reads, writes and syncs) while it
// holds the writer lock. A commit that leaves `wake_frames` or more in the WAL
// wakes it. Each run copies what the WAL holds without any lock, again while
// much was committed meanwhile; once the WAL holds a few wakes' worth, the run
// also takes the writer lock for the few frames left: the WAL is then copied
// whole, so the next write starts it again from the beginning and it stays
// small (SQLite restarts it only when no frame is left to copy). A big writer
// (a retention batch) that commits while the run waits for the lock is copied
// without the lock first, or every writer queued behind would wait for its
// copy and syncs. No reader waits for a run (the last pass waits a little for
// readers, not they for it). The thread starts at the first wake; the
// destructor ends it.
class Checkpointer {
 public:
  Checkpointer(std::string path, int busy_timeout_ms, int wake_frames, std::chrono::milliseconds reader_wait,
               std::shared_ptr<WriterLock> writer)
      : path_(std::move(path)), busy_timeout_ms_(busy_timeout_ms), wake_frames_(wake_frames),
        reader_wait_steps_(static_cast<int>(reader_wait / kReaderWaitStep)), writer_(std::move(writer)) {}
  ~Checkpointer() { Stop(); }

  // Called by SQLite on the committing connection after each commit.
  static int OnCommit(void* arg, sqlite3* db, const char* name, int frames);

  void Stop();

  // A run on the calling thread (after the one in progress) once the WAL has
  // grown to `kLarge` wakes' worth since it began again; nothing before.
  void RunWhenLarge();

  int64_t Runs() const { return runs_.load(std::memory_order_relaxed); }

 private:
  using SteadyClock = std::chrono::steady_clock;

  void Wake();
  void Loop();
  void RunOnce();
  // The wait of a last pass for readers, in short steps: writers wait with it.
  static int ReaderWaitStep(void* self, int tries);

  static constexpr int kPasses = 8;
  static constexpr int kRestartWakes = 4;
  static constexpr auto kReaderWaitStep = std::chrono::microseconds(100);
  static constexpr int kLarge = 16;

  const std::string path_;
  const int busy_timeout_ms_;
  const int wake_frames_;
  const int reader_wait_steps_;
  const std::shared_ptr<WriterLock> writer_;
  std::atomic<int64_t> runs_{0};
  std::atomic<int> log_frames_{0};  // in the WAL after the latest commit
  std::atomic<int> copied_{0};      // of the WAL, by the last run
  std::mutex run_mu_;               // one run at a time: the thread's or a caller's
  SteadyClock::time_point next_reader_wait_{};  // guarded by run_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;   // guarded by mu_: a commit asked for a run not yet done
  bool stopped_ = false;  // guarded by mu_
  std::jthread thread_;   // guarded by mu_: started at the first wake
};

}  // namespace qelvar::sql

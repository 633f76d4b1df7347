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

#include "platform/core/result.h"

struct sqlite3;

namespace qelvar::sql {

using core::Status;
class WriterLock;

// Copies the WAL back into the database file on a thread of its own, so a
// commit never pays for a checkpoint (its reads, writes and syncs) while it
// holds the writer lock. A commit that leaves `wake_frames` or more in the WAL
// wakes it. Each run copies what the WAL holds without any lock, again while
// much was committed meanwhile; once the WAL holds its mark (`kRestartWakes`
// wakes' worth), the run also takes the writer lock for the few frames left
// and waits for the readers of older snapshots: the WAL is then copied whole
// and no reader needs it, so the next write starts it again from the
// beginning (and the connection's journal_size_limit cuts the file back). A
// reader holds only the frames it began with and readers that begin during
// the wait read the database file alone, so the wait lasts as long as the
// longest read already under way. When that outlasts the wait, the run is
// tried again soon, without waiting for more commits, each time with a
// longer wait (up to `kMaxWaitFactor` times the first) and a pause ten times
// as long as the wait that failed, so writers are held for a tenth of the
// time at most. A big writer (a retention batch) that commits while the run
// waits for the lock is copied without the lock first, or every writer queued
// behind would wait for its copy and syncs. That holds only up to the WAL's
// bound (`kBoundWakes` wakes' worth, about 47 MiB at the pool's defaults):
// past it, as when the disk is too slow for the copies to keep up with the
// commits, writers wait before they take the writer lock (AwaitRoom) until a
// run has copied the WAL whole and the next write begins it again, or give up
// at their deadline, instead of the WAL growing without end; the run takes
// the lock at once then. Not while a reader of an older snapshot keeps frames
// from being copied: no wait of the writers would let the WAL begin again
// before that reader ends, so they go on. The thread starts at the first
// wake; the destructor ends it.
class Checkpointer {
 public:
  Checkpointer(std::string path, int busy_timeout_ms, int wake_frames, std::chrono::milliseconds reader_wait,
               std::shared_ptr<WriterLock> writer)
      : path_(std::move(path)),
        busy_timeout_ms_(busy_timeout_ms),
        wake_frames_(wake_frames),
        reader_wait_(reader_wait),
        writer_(std::move(writer)) {}
  ~Checkpointer() { Stop(); }

  // Called by SQLite on the committing connection after each commit.
  static int OnCommit(void* arg, sqlite3* db, const char* name, int frames);

  void Stop();

  // Pool::TruncateWal: after the run in progress, if any, takes the writer
  // lock (waiting up to `wait_for`), copies the WAL whole and truncates it to
  // nothing, waiting as long again for readers of older snapshots.
  Status Truncate(std::chrono::milliseconds wait_for, bool hold_writers);

  // A run on the calling thread (after the one in progress) once the WAL has
  // grown to `kLarge` wakes' worth since it began again; nothing before.
  void RunWhenLarge();

  // Called by a writer before it takes the writer lock: while the WAL is over
  // its bound, waits until a run lets the next write begin it again. false:
  // `deadline` came first.
  bool AwaitRoom(std::chrono::steady_clock::time_point deadline);

  int64_t Runs() const { return runs_.load(std::memory_order_relaxed); }

 private:
  using SteadyClock = std::chrono::steady_clock;

  void Wake();
  void Loop();
  bool Over() const { return log_frames_.load(std::memory_order_relaxed) >= kBoundWakes * wake_frames_; }
  // Whether writers wait for room: over the bound, and no reader holds frames.
  bool Full() const { return Over() && !pinned_.load(std::memory_order_relaxed); }
  // The WAL is copied whole: the next write begins it again.
  void Emptied();
  // A restart under the lock found a reader of an older snapshot (or not).
  void Pinned(bool pinned);
  // 0, or when to run again: the WAL is past its mark and was not begun
  // again (a reader outlasted the wait, or a big writer was at work).
  std::chrono::milliseconds RunOnce();

  static constexpr int kPasses = 8;
  static constexpr int kRestartWakes = 4;
  static constexpr int kMaxWaitFactor = 32;
  static constexpr int kLarge = 16;
  static constexpr int kBoundWakes = 12;

  const std::string path_;
  const int busy_timeout_ms_;
  const int wake_frames_;
  const std::chrono::milliseconds reader_wait_;
  const std::shared_ptr<WriterLock> writer_;
  std::atomic<int64_t> runs_{0};
  std::atomic<int> log_frames_{0};   // in the WAL after the latest commit
  std::atomic<int> copied_{0};       // of the WAL, by the last run
  std::atomic<bool> pinned_{false};  // the last restart was kept from the WAL by a reader
  std::mutex run_mu_;                // one run at a time: the thread's or a caller's
  int wait_factor_ = 1;              // guarded by run_mu_: of reader_wait_, for the next wait
  std::mutex room_mu_;               // with room_cv_: writers waiting in AwaitRoom
  std::condition_variable room_cv_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;                    // guarded by mu_: a commit asked for a run not yet done
  std::chrono::milliseconds retry_in_{0};  // guarded by mu_: 0, or when to try a failed restart again
  bool stopped_ = false;                   // guarded by mu_
  std::jthread thread_;                    // guarded by mu_: started at the first wake
};

}  // namespace qelvar::sql

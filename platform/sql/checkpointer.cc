#include "platform/sql/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>

#include "platform/sql/writer_lock.h"

namespace qelvar::sql {
namespace {

// The passes without the lock copy pages into the database file but leave
// its sync to the pass that copies the last frame, the one under the lock:
// flushed here first, that sync has only the last few pages to write, and
// writers wait for it a fraction as long. Through the run's own handle of
// the file: closing any other descriptor of it would give up every lock
// this process holds on it, and another process that then found the file
// free would take itself for its last user and delete the WAL.
void FlushDatabaseFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return;
  }
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY);
}

}  // namespace

int Checkpointer::OnCommit(void* arg, sqlite3* /*db*/, const char* /*name*/, int frames) {
  auto* self = static_cast<Checkpointer*>(arg);
  self->log_frames_.store(frames, std::memory_order_relaxed);
  // Counted from what the last run copied, while the WAL was not begun
  // again since: a WAL left long for its next start must not wake a run
  // at every commit.
  const int copied = self->copied_.load(std::memory_order_relaxed);
  if (frames - (frames >= copied ? copied : 0) >= self->wake_frames_) self->Wake();
  return SQLITE_OK;
}

void Checkpointer::Stop() {
  std::jthread t;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
}  // t joins here

void Checkpointer::RunWhenLarge() {
  if (log_frames_.load(std::memory_order_relaxed) >= kLarge * wake_frames_) RunOnce();
}

void Checkpointer::Wake() {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || wanted_) return;
    wanted_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token) { Loop(); });
  }
  cv_.notify_one();
}

void Checkpointer::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return wanted_ || stopped_; });
    if (stopped_) break;
    wanted_ = false;  // a commit during the run asks for the next one
    lk.unlock();
    RunOnce();
    lk.lock();
  }
}

// A connection for each run: none stays open between runs, so a change of
// journal mode, which wants the file to itself, is not refused for it.
void Checkpointer::RunOnce() {
  std::lock_guard run(run_mu_);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, busy_timeout_ms_);
    // A connection finds the WAL at its first read; until then it has none to copy.
    (void)sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    int frames = 0;  // in the WAL
    int copied = 0;  // of those, in the database file
    const auto pass = [&](int mode = SQLITE_CHECKPOINT_PASSIVE) {
      return sqlite3_wal_checkpoint_v2(db, nullptr, mode, &frames, &copied);
    };
    pass();
    // A WAL begun again since the wake has nothing worth a run.
    if (frames >= wake_frames_) {
      // Frames committed since a pass: without the lock while they are
      // many, the last few under it. The last pass allowed copies up to four
      // wakes' worth under it, so a stream of small commits cannot keep the
      // WAL from starting again.
      const int few = std::max(1, wake_frames_ / 4);
      for (int passes = 1;; ++passes) {
        const bool last = passes >= kPasses;
        if (!last && frames - copied > few) {
          pass();
          continue;
        }
        // The pass under the lock syncs the WAL and the database file, two
        // flushes of the disk's cache that every writer waits for: taken at
        // every wake, they held writers for nearly a tenth of the time under
        // a steady stream of commits. The WAL therefore starts again only
        // once it holds `kRestartWakes` wakes' worth.
        if (frames < kRestartWakes * wake_frames_) break;
        FlushDatabaseFile(db);
        writer_->Lock(nullptr);
        // Committed while this waited: copied without the lock first. A
        // big writer at work (retention batches one after another) leaves
        // the WAL's new start to a later run rather than holding every
        // writer for a copy of its batch.
        if (log_frames_.load(std::memory_order_relaxed) - copied > (last ? 4 * wake_frames_ : few)) {
          writer_->Unlock();
          if (last) break;
          pass();
          continue;
        }
        // The next write starts the WAL again only once no reader is left
        // on a snapshot older than this pass. Under a steady stream of
        // reads there nearly always was one, so the WAL grew without end
        // and every commit woke a run for its few frames. This pass
        // therefore waits for those readers, briefly (they began before it;
        // the ones that begin now read the database file alone), but not
        // again soon after a wait that a long reader outlasted: writers
        // wait with it.
        const auto now = SteadyClock::now();
        const bool wait = now >= next_reader_wait_;
        if (wait) sqlite3_busy_handler(db, &ReaderWaitStep, this);
        if (pass(wait ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE) == SQLITE_BUSY && wait) {
          next_reader_wait_ = now + 20 * kReaderWaitStep * reader_wait_steps_;
        }
        writer_->Unlock();
        break;
      }
      copied_.store(copied, std::memory_order_relaxed);
      runs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  sqlite3_close_v2(db);
}

int Checkpointer::ReaderWaitStep(void* self, int tries) {
  if (tries >= static_cast<Checkpointer*>(self)->reader_wait_steps_) return 0;
  std::this_thread::sleep_for(kReaderWaitStep);
  return 1;
}

}  // namespace qelvar::sql

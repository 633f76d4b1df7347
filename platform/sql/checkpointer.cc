#include "platform/sql/checkpointer.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "platform/core/storage_full.h"
#include "platform/sql/sql.h"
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

// A wait for readers that ends at a deadline, in short steps: once the last
// reader of an older snapshot is gone, the writers waiting with it go on
// within a step.
struct ReaderWait {
  std::chrono::steady_clock::time_point deadline;
  static int Step(void* self, int /*tries*/) {
    if (std::chrono::steady_clock::now() >= static_cast<ReaderWait*>(self)->deadline) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    return 1;
  }
};

// A connection of a run: the file with its WAL found (a connection finds the
// WAL at its first read; until then it has none to copy).
sqlite3* OpenRunConnection(const std::string& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  (void)sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
  return db;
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
  if (log_frames_.load(std::memory_order_relaxed) >= kLarge * wake_frames_) (void)RunOnce();
}

Status Checkpointer::Truncate(std::chrono::milliseconds wait_for, bool hold_writers) {
  // The run's lock first, as a run takes it before the writer lock.
  std::lock_guard run(run_mu_);
  if (!writer_->LockUntil(SteadyClock::now() + wait_for, nullptr)) {
    return core::Fail(core::WaitExpiredError(kBusy, "database is locked"));
  }
  sqlite3* db = OpenRunConnection(path_, busy_timeout_ms_);
  if (db == nullptr) {
    writer_->Unlock();
    return core::Fail("sql: cannot open the database to checkpoint it");
  }
  ReaderWait wait{std::chrono::steady_clock::now() + wait_for};
  sqlite3_busy_handler(db, &ReaderWait::Step, &wait);
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  Status st;
  if (rc == SQLITE_BUSY) {
    st = core::Fail("sql: a reader kept the WAL in use");
  } else if (rc != SQLITE_OK) {
    st = core::Fail(sqlite3_errmsg(db));
  } else {
    copied_.store(0, std::memory_order_relaxed);
    Emptied();
  }
  sqlite3_close_v2(db);
  if (!st || !hold_writers) writer_->Unlock();
  return st;
}

bool Checkpointer::AwaitRoom(std::chrono::steady_clock::time_point deadline) {
  if (!Full()) return true;
  Wake();
  std::unique_lock lk(room_mu_);
  return room_cv_.wait_until(lk, deadline, [&] { return !Full(); });
}

void Checkpointer::Emptied() {
  log_frames_.store(0, std::memory_order_relaxed);
  Pinned(false);
}

void Checkpointer::Pinned(bool pinned) {
  pinned_.store(pinned, std::memory_order_relaxed);
  { std::lock_guard lk(room_mu_); }
  room_cv_.notify_all();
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
    if (retry_in_.count() > 0) {
      // A restart that failed is tried again then, commits or none.
      if (!cv_.wait_for(lk, retry_in_, [&] { return wanted_ || stopped_; })) wanted_ = true;
    } else {
      cv_.wait(lk, [&] { return wanted_ || stopped_; });
    }
    if (stopped_) break;
    wanted_ = false;  // a commit during the run asks for the next one
    retry_in_ = std::chrono::milliseconds(0);
    lk.unlock();
    const std::chrono::milliseconds retry = RunOnce();
    lk.lock();
    retry_in_ = retry;
  }
}

// A connection for each run: none stays open between runs, so a change of
// journal mode, which wants the file to itself, is not refused for it.
std::chrono::milliseconds Checkpointer::RunOnce() {
  std::lock_guard run(run_mu_);
  // Ten times the wait a failed restart spent, so writers are held for a
  // tenth of the time at most while a long reader lasts.
  std::chrono::milliseconds retry{0};
  sqlite3* db = OpenRunConnection(path_, busy_timeout_ms_);
  if (db != nullptr) {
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
        // Over its bound the WAL stops growing: writers wait for the run,
        // which takes the lock at once and copies what is left under it.
        const bool over = frames >= kBoundWakes * wake_frames_;
        const bool last = passes >= kPasses || over;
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
        // A writer that holds the lock past the busy timeout (its own
        // waiters give up by then) leaves the restart to a later run.
        if (!writer_->LockUntil(SteadyClock::now() + std::chrono::milliseconds(busy_timeout_ms_), nullptr)) {
          retry = over ? std::chrono::milliseconds(1) : std::max(std::chrono::milliseconds(1), 10 * reader_wait_);
          break;
        }
        // Committed while this waited: copied without the lock first. A
        // big writer at work (retention batches one after another) leaves
        // the WAL's new start to a run soon after rather than holding every
        // writer for a copy of its batch.
        if (!over && log_frames_.load(std::memory_order_relaxed) - copied > (last ? 4 * wake_frames_ : few)) {
          writer_->Unlock();
          if (last) {
            retry = std::max(std::chrono::milliseconds(1), 10 * reader_wait_);
            break;
          }
          pass();
          continue;
        }
        // The next write starts the WAL again only once no reader is left
        // on a snapshot older than this pass, so this pass waits for them
        // (they began before it; the ones that begin now read the database
        // file alone); writers wait with it.
        const std::chrono::milliseconds waited = wait_factor_ * reader_wait_;
        ReaderWait wait{std::chrono::steady_clock::now() + waited};
        sqlite3_busy_handler(db, &ReaderWait::Step, &wait);
        const bool restarted = pass(SQLITE_CHECKPOINT_RESTART) == SQLITE_OK && copied == frames;
        // Failed, a reader outlasted the wait: writers waiting for room go on.
        restarted ? Emptied() : Pinned(true);
        writer_->Unlock();
        if (restarted) {
          wait_factor_ = 1;
        } else {
          wait_factor_ = std::min(2 * wait_factor_, kMaxWaitFactor);
          // Over the bound, writers get as long as the wait, not ten times it.
          retry = std::max(std::chrono::milliseconds(1), (over ? 1 : 10) * waited);
        }
        break;
      }
      copied_.store(copied, std::memory_order_relaxed);
      runs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  sqlite3_close_v2(db);
  return retry;
}

}  // namespace qelvar::sql

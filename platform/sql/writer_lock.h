// The in-process writer lock: one per database file, shared by every pool on
// it, so that our own connections never meet SQLITE_BUSY; and the reading of
// statement texts that decides which statements take it.
// Internal to platform/sql.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

struct sqlite3_stmt;

namespace qelvar::sql {

// Not tied to a thread identity, so a lock taken and given back is all it needs.
// Writers are served in the order they came (tickets), so a writer that
// gives the lock back and asks again at once (a write batch between two of
// its transactions) lets the ones already waiting go first. A writer that
// waits past its deadline gives its ticket up and is skipped.
class WriterLock {
 public:
  using Clock = std::chrono::steady_clock;
  // Counts the caller in `waits` (when given) as it starts to wait.
  void Lock(std::atomic<int64_t>* waits);
  // false: the deadline passed first, and the lock is not held.
  bool LockUntil(Clock::time_point deadline, std::atomic<int64_t>* waits);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;                       // guarded by mu_: the ticket of the next Lock
  uint64_t serving_ = 0;                    // guarded by mu_: the ticket that holds the lock
  std::unordered_set<uint64_t> abandoned_;  // guarded by mu_: tickets whose wait ended at its deadline
};

// The lock of the database file at `path`; a private one for an in-memory
// database.
std::shared_ptr<WriterLock> WriterLockFor(const std::string& path);

// Only whitespace, ";" and comments in `s`: nothing left to run.
bool IsBlank(const char* s);

// BEGIN, COMMIT, END, ROLLBACK, SAVEPOINT or RELEASE.
bool IsTransactionControl(std::string_view sql);

// Whether the prepared `stmt` of text `sql` takes the writer lock.
bool TakesWriterLock(sqlite3_stmt* stmt, std::string_view sql);

}  // namespace qelvar::sql

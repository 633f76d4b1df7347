#include "platform/sql/writer_lock.h"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>
#include <map>

namespace qelvar::sql {
namespace {

// The next word of `sql` from `at` on (letters, digits, '_', or a quoted
// name whole), upper-cased; `at` moves past it.
std::string NextWord(std::string_view sql, size_t& at) {
  while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\t' || sql[at] == '\n' || sql[at] == '\r')) ++at;
  const size_t from = at;
  if (at < sql.size() && (sql[at] == '"' || sql[at] == '`' || sql[at] == '[')) {
    const char close = sql[at] == '[' ? ']' : sql[at];
    at = sql.find(close, at + 1);
    at = at == std::string_view::npos ? sql.size() : at + 1;
  } else {
    while (at < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[at])) || sql[at] == '_')) ++at;
  }
  std::string word(sql.substr(from, at - from));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

std::mutex g_locks_mu;
std::map<std::string, std::weak_ptr<WriterLock>> g_locks;  // guarded by g_locks_mu

}  // namespace

void WriterLock::Lock(std::atomic<int64_t>* waits) { (void)LockUntil(Clock::time_point::max(), waits); }

bool WriterLock::LockUntil(Clock::time_point deadline, std::atomic<int64_t>* waits) {
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_++;
  if (ticket != serving_ && waits != nullptr) waits->fetch_add(1, std::memory_order_relaxed);
  while (ticket != serving_) {
    if (deadline == Clock::time_point::max()) {
      cv_.wait(lk);
    } else if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && ticket != serving_) {
      // Still behind others: skipped when its turn comes.
      abandoned_.insert(ticket);
      return false;
    }
  }
  return true;
}

void WriterLock::Unlock() {
  bool waiters = false;
  {
    std::lock_guard lk(mu_);
    ++serving_;
    while (!abandoned_.empty() && abandoned_.erase(serving_) > 0) ++serving_;
    waiters = next_ != serving_;
  }
  if (waiters) cv_.notify_all();
}

std::shared_ptr<WriterLock> WriterLockFor(const std::string& path) {
  if (path.empty() || path == ":memory:") return std::make_shared<WriterLock>();
  std::error_code ec;
  std::string key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec).string();
  if (key.empty()) key = path;
  std::lock_guard lk(g_locks_mu);
  auto& weak = g_locks[key];
  auto lock = weak.lock();
  if (!lock) {
    lock = std::make_shared<WriterLock>();
    weak = lock;
  }
  return lock;
}

bool IsBlank(const char* s) {
  // Only whitespace, ";" and comments left after a statement.
  while (*s != 0) {
    if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == ';') {
      ++s;
    } else if (s[0] == '-' && s[1] == '-') {
      while (*s != 0 && *s != '\n') ++s;
    } else if (s[0] == '/' && s[1] == '*') {
      s += 2;
      while (*s != 0 && !(s[0] == '*' && s[1] == '/')) ++s;
      if (*s != 0) s += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Transaction control goes through Begin/Commit so the writer lock is kept.
bool IsTransactionControl(std::string_view sql) {
  size_t at = 0;
  const std::string word = NextWord(sql, at);
  return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" || word == "SAVEPOINT" ||
         word == "RELEASE";
}

// Whether a statement takes the in-process writer lock: every one SQLite does
// not call read-only, except "VACUUM [schema] INTO file", which only reads
// this database (in a read transaction, as a snapshot) and writes a new file.
// Holding the lock for it would stop every writer for the whole copy.
bool TakesWriterLock(sqlite3_stmt* stmt, std::string_view sql) {
  if (sqlite3_stmt_readonly(stmt) != 0) return false;
  size_t at = 0;
  if (NextWord(sql, at) != "VACUUM") return true;
  std::string word = NextWord(sql, at);
  if (word != "INTO") word = NextWord(sql, at);  // past a schema name
  return word != "INTO";
}

}  // namespace qelvar::sql

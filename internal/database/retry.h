// Busy retry for writers that repeat an operation while SQLite reports the
// database as locked. Our own connections queue on the pool's writer lock and
// rarely see SQLITE_BUSY; another process on the same file can still cause it.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sql/sql.h"

namespace qelvar::database {

// True when the error's whole text, in lower case, contains "database is
// locked", "sqlite_busy" or "database locked".
bool isSQLiteBusyError(const core::Error& err);
// False for a success.
bool isSQLiteBusyError(const core::Status& status);

class SQLiteRetry {
 public:
  virtual ~SQLiteRetry() = default;
  // The operation's error, or none.
  virtual core::Status ExecuteWithRetry(const std::function<core::Status()>& operation) = 0;
  // Rows of the successful attempt.
  virtual core::Result<sql::Rows> ExecuteQueryWithRetry(sql::Querier& db, std::string_view query,
                                                        sql::Args args = {}) = 0;
  // Execution result of the successful attempt.
  virtual core::Result<sql::ExecResult> ExecuteExecWithRetry(sql::Querier& db, std::string_view statement,
                                                             sql::Args args = {}) = 0;
};

// Up to maxRetries + 1 attempts; after a busy failure it waits, starting at
// retryDelay and growing by backoffFactor up to maxDelay. No constructor: the
// holder fills the fields (the monitor service: 10, 50 ms, 5 s, 2.0).
// The object is not shared between threads while it runs.
struct DefaultSQLiteRetry : SQLiteRetry {
  int maxRetries = 0;
  std::chrono::nanoseconds retryDelay{0};
  std::chrono::nanoseconds maxDelay{0};
  double backoffFactor = 0;
  // The pause between attempts; tests replace it. Empty: sleep.
  std::function<void(std::chrono::nanoseconds)> wait;

  core::Status ExecuteWithRetry(const std::function<core::Status()>& operation) override;
  core::Result<sql::Rows> ExecuteQueryWithRetry(sql::Querier& db, std::string_view query, sql::Args args = {}) override;
  core::Result<sql::ExecResult> ExecuteExecWithRetry(sql::Querier& db, std::string_view statement,
                                                     sql::Args args = {}) override;
};

}  // namespace qelvar::database

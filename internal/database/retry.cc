/*
 * Repeats a database operation while SQLite reports it busy, pausing longer after each failed
 * attempt. The query and exec forms wrap their call in a lambda for ExecuteWithRetry, so a single
 * loop decides on attempts, pauses and the final error. Their result leaves through a captured
 * local that only a successful attempt fills.
 */
#include "internal/database/retry.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace qelvar::database {

bool isSQLiteBusyError(const core::Error& err) {
  std::string text = err.What();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("database is locked") != std::string::npos || text.find("sqlite_busy") != std::string::npos ||
         text.find("database locked") != std::string::npos;
}

bool isSQLiteBusyError(const core::Status& status) { return !status && isSQLiteBusyError(status.error()); }

core::Status DefaultSQLiteRetry::ExecuteWithRetry(const std::function<core::Status()>& operation) {
  std::chrono::nanoseconds delay = retryDelay;
  std::optional<core::Error> last;
  // A negative maxRetries counts as 0: the operation still runs once, so last is set whenever the
  // loop runs out.
  const int retries = std::max(0, maxRetries);
  for (int attempt = 0; attempt <= retries; ++attempt) {
    core::Status st = operation();
    if (st) return st;
    // Repeating cannot cure other errors; they go back at once and unwrapped.
    if (!isSQLiteBusyError(st.error())) return st;
    last = st.error();
    if (attempt < retries) {
      if (wait) {
        wait(delay);
      } else {
        std::this_thread::sleep_for(delay);
      }
      // The product is capped as a double, before the cast, so it cannot overflow the integer.
      // With 50 ms, 2.0 and 5 s the pauses run 50, 100, 200 and on to 3200, then stay at 5000 ms.
      // The first pause is not capped.
      const double next = static_cast<double>(delay.count()) * backoffFactor;
      const double cap = static_cast<double>(maxDelay.count());
      delay = std::chrono::nanoseconds(static_cast<int64_t>(std::min(next, cap)));
    }
  }
  return core::Fail(core::Wrap(*last, fmt::format("operation failed after {} retries, last error", maxRetries)));
}

core::Result<sql::Rows> DefaultSQLiteRetry::ExecuteQueryWithRetry(sql::Querier& db, std::string_view query,
                                                                  sql::Args args) {
  std::optional<sql::Rows> rows;
  core::Status st = ExecuteWithRetry([&]() -> core::Status {
    auto r = db.Query(query, args);
    if (!r) return core::Fail(r.error());
    rows = std::move(*r);
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return std::move(*rows);
}

core::Result<sql::ExecResult> DefaultSQLiteRetry::ExecuteExecWithRetry(sql::Querier& db, std::string_view statement,
                                                                       sql::Args args) {
  sql::ExecResult result;
  core::Status st = ExecuteWithRetry([&]() -> core::Status {
    auto r = db.Exec(statement, args);
    if (!r) return core::Fail(r.error());
    result = *r;
    return core::Ok();
  });
  if (!st) return core::Fail(st.error());
  return result;
}

}  // namespace qelvar::database

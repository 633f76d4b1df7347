/*
 * Compares two per-thread counters before and after the handler, so only trouble met during this
 * request counts, and turns the resulting error answer into a 503.
 */
#include "internal/api/middleware/storage_full.h"

#include <string>

#include "platform/core/storage_full.h"

namespace qelvar::middleware {

http::HandlerFunc StorageFull() {
  return [](http::Context& c) {
    const uint64_t full_before = core::ThreadStorageFullCount();
    const uint64_t expired_before = core::ThreadWaitExpiredCount();
    c.Next();
    const bool full = core::ThreadStorageFullCount() != full_before;
    if (!full && core::ThreadWaitExpiredCount() == expired_before) return;
    const int status = c.ResponseStatus();
    // Refusals decided before any write (credentials, the rate limit) stay as they are.
    if (status < 400 || status == 401 || status == 403 || status == 429) return;
    c.SetStatus(503);
    // A full disk takes precedence when both happened: 10 seconds, not 2.
    c.SetHeader("Retry-After", std::to_string(full ? kStorageFullRetryAfterSeconds : kStorageBusyRetryAfterSeconds));
  };
}

}  // namespace qelvar::middleware

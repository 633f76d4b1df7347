// The full-disk middleware: a request whose handlers met a full disk (a
// kStorageFull error made on the request's thread), or a storage wait that
// passed its deadline (a pooled connection, the writer lock, a commit group:
// core::WaitExpiredError), and answered an error is answered 503 with
// "Retry-After", the handler's body kept. Either is the server's condition,
// not the client's mistake, and the sender keeps its data and sends it again. Placed in the global chain inside the
// request logger and the self-metrics middleware, so that both see the 503.
#pragma once

#include "platform/http/context.h"

namespace qelvar::middleware {

// Seconds a refused sender is asked to wait; the stores try to carry on every second.
inline constexpr int kStorageFullRetryAfterSeconds = 10;
// Seconds a sender refused for a busy database is asked to wait.
inline constexpr int kStorageBusyRetryAfterSeconds = 2;

http::HandlerFunc StorageFull();

}  // namespace qelvar::middleware

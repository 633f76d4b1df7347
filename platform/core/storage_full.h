// Full-disk errors, and waits that passed their deadline. The storage layers (platform/sql, platform/kv) make their
// full-disk errors with StorageFullError, so that callers test them with
// core::Is(err, kStorageFull), and count them on the calling thread: the HTTP
// layer compares that count around a request's handlers and answers 503,
// whatever error text a handler chose to send.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/core/result.h"

namespace qelvar::core {

// The disk (or a store on it) has no room for the write; the write was not made.
inline constexpr ErrorKind kStorageFull{"storage full"};

// How many full-disk errors the calling thread has made or noted so far.
inline uint64_t& ThreadStorageFullCount() {
  thread_local uint64_t count = 0;
  return count;
}

// A kStorageFull error, counted on this thread.
inline Error StorageFullError(std::string message) {
  ++ThreadStorageFullCount();
  return Error(kStorageFull, std::move(message));
}

// Counts `err` on this thread when it is a full-disk error: for an error made
// on another thread (a writer thread) and answered on this one.
inline void NoteStorageFull(const Error& err) {
  if (Is(err, kStorageFull)) ++ThreadStorageFullCount();
}

// A wait of the storage layer for a shared resource (a pooled connection,
// the writer lock, a commit group) passed its deadline: the server is too
// busy for the work just now, nothing is broken and nothing was written.
// Counted on the calling thread like a full disk, so that a request that met
// one is answered 503 with "Retry-After" and a background pass retries.
inline uint64_t& ThreadWaitExpiredCount() {
  thread_local uint64_t count = 0;
  return count;
}

// An error of `kind` (the storage layer's own: "database is locked", "no
// free connection") for a wait that expired, counted on this thread.
inline Error WaitExpiredError(const ErrorKind& kind, std::string message) {
  ++ThreadWaitExpiredCount();
  return Error(kind, std::move(message));
}

}  // namespace qelvar::core

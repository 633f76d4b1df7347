// CommitGroup: many threads' small write transactions under one commit.
//
// A caller hands Run its work (statements through the pool, transactions
// included) and waits. One waiting caller at a time leads: it runs the work of
// every caller queued so far on its own thread inside one write batch and
// commits once. The pieces run first without save points; when one fails (or
// rolls back a part of itself), the batch's transaction is rolled back and the
// others run again, each in a save point of its own, so a piece that fails
// rolls back only itself. The work must therefore be repeatable: a second run
// replaces what the first left outside the database. A commit that fails
// fails every piece it held; a transaction SQLite dropped in the second run
// fails every piece it held. Run returns the caller's own result once that
// commit has ended, so a success is durable as a single transaction's would be.
// A caller may say beforehand that it will Run shortly (Expect): a leader
// waits up to `linger` for the pieces so announced, so that they share its
// commit. The pages every commit writes (the ends of appended tables and
// indexes, the file header) then go to the WAL once for many pieces. A
// caller nobody announced beside never waits.
// Thread-safe. The work must use only the pool (no thread-local state of its
// caller) and must not call Run again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"

namespace qelvar::sql {

inline constexpr core::ErrorKind kCommitGroupTimeout{"sql: no grouped commit took the write in time"};

class CommitGroup {
 public:
  // `max_group` bounds the pieces of one commit, so writers outside the group
  // never wait long for the writer lock.
  // A caller whose piece no leader has taken within `wait_limit` leaves the
  // queue and fails with kCommitGroupTimeout (a wait that expired); one
  // whose piece is under way waits for its commit, which the pool's own
  // deadlines bound.
  CommitGroup(std::shared_ptr<Pool> pool, size_t max_group = 64,
              std::chrono::microseconds linger = std::chrono::microseconds(300),
              std::chrono::milliseconds wait_limit = std::chrono::seconds(10))
      : pool_(std::move(pool)), max_group_(max_group), linger_(linger), wait_limit_(wait_limit) {}
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  // The word of a caller that it will Run: handed to Run, or taken back when
  // it is dropped unused. Move-only; it must not outlive its group.
  class Arrival {
   public:
    Arrival() = default;
    Arrival(Arrival&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Arrival& operator=(Arrival&& other) noexcept;
    ~Arrival() { Release(); }

   private:
    friend class CommitGroup;
    explicit Arrival(CommitGroup* group) : group_(group) {}
    void Release();
    CommitGroup* group_ = nullptr;
  };
  Arrival Expect();

  // `arrival`, when given, is this caller's word, spent as its piece joins
  // the queue.
  Status Run(const std::function<Status()>& work, Arrival* arrival = nullptr);
  // Pieces waiting for a leader.
  size_t Queued();

 private:
  // Each waiting caller sleeps on its own piece's condition: a group's end
  // wakes the callers it finished and the one that leads next, not every
  // caller queued (a wake-up each is a context switch each).
  struct Piece {
    const std::function<Status()>* work = nullptr;
    Status status{};
    bool done = false;  // guarded by mu_
    bool lead = false;  // guarded by mu_: the leadership was handed to this caller
    std::condition_variable cv{};
  };
  void Lead(std::vector<Piece*>& group);
  // Each piece in a save point of its own.
  void RunCarefully(WriteBatch& batch, std::vector<Piece*>& group);

  // Under mu_: an announced caller has run or given up.
  void Arrived();

  std::shared_ptr<Pool> pool_;
  const size_t max_group_;
  const std::chrono::microseconds linger_;
  const std::chrono::milliseconds wait_limit_;
  std::mutex mu_;
  std::vector<Piece*> queue_;         // guarded by mu_: pieces waiting for a leader
  size_t expected_ = 0;               // guarded by mu_: announced callers not yet queued
  std::condition_variable arrivals_;  // a leader waiting for announced pieces
  // Guarded by mu_: a caller runs a group, or has been handed the lead and
  // not yet woken.
  bool leading_ = false;
};

}  // namespace qelvar::sql

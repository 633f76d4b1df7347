#include "platform/sql/commit_group.h"

#include <algorithm>
#include <exception>

#include "platform/core/storage_full.h"

namespace qelvar::sql {

CommitGroup::Arrival& CommitGroup::Arrival::operator=(Arrival&& other) noexcept {
  if (this != &other) {
    Release();
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

void CommitGroup::Arrival::Release() {
  if (group_ == nullptr) return;
  std::lock_guard lk(group_->mu_);
  group_->Arrived();
  group_ = nullptr;
}

CommitGroup::Arrival CommitGroup::Expect() {
  std::lock_guard lk(mu_);
  ++expected_;
  return Arrival(this);
}

void CommitGroup::Arrived() {
  --expected_;
  arrivals_.notify_one();
}

Status CommitGroup::Run(const std::function<Status()>& work, Arrival* arrival) {
  Piece mine{.work = &work};
  std::unique_lock lk(mu_);
  queue_.push_back(&mine);
  if (arrival != nullptr && arrival->group_ == this) {
    arrival->group_ = nullptr;
    Arrived();
  }
  if (leading_) {
    const auto ready = [&] { return mine.done || mine.lead; };
    if (!mine.cv.wait_for(lk, wait_limit_, ready)) {
      // Not taken yet: it leaves the queue. Taken: its commit is under way.
      if (auto it = std::find(queue_.begin(), queue_.end(), &mine); it != queue_.end()) {
        queue_.erase(it);
        return core::Fail(core::WaitExpiredError(kCommitGroupTimeout, std::string(kCommitGroupTimeout.text)));
      }
      mine.cv.wait(lk, ready);
    }
    if (mine.done) {
      // Made on the leader's thread: a full disk is noted on this one too,
      // so that the caller's request is answered as the server's condition.
      if (!mine.status) core::NoteStorageFull(mine.status.error());
      return mine.status;
    }
  }
  // This caller leads until its own piece is done; the oldest pieces go
  // first, so a group already full without this caller's leaves it queued
  // for the next round.
  leading_ = true;
  while (!mine.done) {
    mine.lead = false;
    // The pieces announced join this commit, unless they are long in coming.
    if (expected_ > 0 && queue_.size() < max_group_) {
      arrivals_.wait_for(lk, linger_, [&] { return expected_ == 0 || queue_.size() >= max_group_; });
    }
    const auto n = static_cast<std::ptrdiff_t>(std::min(queue_.size(), max_group_));
    std::vector<Piece*> group(queue_.begin(), queue_.begin() + n);
    queue_.erase(queue_.begin(), queue_.begin() + n);
    lk.unlock();
    Lead(group);
    lk.lock();
    for (Piece* p : group) {
      p->done = true;
      if (p != &mine) p->cv.notify_one();
    }
  }
  // The lead passes to the oldest caller still waiting, if any.
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->lead = true;
    queue_.front()->cv.notify_one();
  }
  return mine.status;
}

size_t CommitGroup::Queued() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

namespace {
void RunWork(const std::function<Status()>& work, Status& status) {
  try {
    status = work();
  } catch (const std::exception& e) {
    status = core::Failf("fault in a grouped write: {}", e.what());
  } catch (...) {
    status = core::Fail("fault in a grouped write");
  }
}
}  // namespace

void CommitGroup::Lead(std::vector<Piece*>& group) {
  auto batch = pool_->BeginBatch();
  if (!batch) {
    for (Piece* p : group) p->status = core::Fail(batch.error());
    return;
  }
  // Without a transaction of the batch's own, each piece commits by itself
  // and must not run twice.
  if (batch->Idle()) {
    RunCarefully(*batch, group);
    return;
  }
  // First every piece runs straight in the one transaction, without a save
  // point: SQLite copies each page a save point touches first, and that, with
  // the save point statements, was a fifth of a piece's instructions. Nearly
  // every group gets through so. Once a piece fails, drops the transaction or
  // rolls back a part of itself, the transaction is rolled back and the
  // pieces before it run again, each in its own save point, and so does
  // the rest of the group.
  batch->SetSavepoints(false);
  size_t i = 0;
  bool again_too = false;  // the piece that stopped the first pass runs again
  for (; i < group.size(); ++i) {
    RunWork(*group[i]->work, group[i]->status);
    if (batch->TransactionLost()) {
      if (group[i]->status) group[i]->status = core::Fail(kTxRolledBack);
      break;
    }
    if (!group[i]->status) break;
    // It succeeded, but a part of it that it rolled back is in the transaction.
    if (batch->Spoiled()) {
      again_too = true;
      break;
    }
  }
  if (i == group.size()) {
    if (auto st = batch->End(); !st) {
      for (Piece* p : group) p->status = st;
    }
    return;
  }
  (void)batch->Discard();
  batch->SetSavepoints(true);
  std::vector<Piece*> careful(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(again_too ? i + 1 : i));
  careful.insert(careful.end(), group.begin() + static_cast<std::ptrdiff_t>(i + 1), group.end());
  for (Piece* p : careful) p->status = Status{};
  RunCarefully(*batch, careful);
}

void CommitGroup::RunCarefully(WriteBatch& batch, std::vector<Piece*>& group) {
  auto finish = [&](size_t from, size_t to, const Status& st) {
    for (size_t i = from; i < to; ++i) {
      if (group[i]->status) group[i]->status = st;
    }
  };
  size_t segment = 0;  // the first piece of the open transaction
  for (size_t i = 0; i < group.size(); ++i) {
    RunWork(*group[i]->work, group[i]->status);
    if (batch.TransactionLost()) {
      // Dropped inside this piece (which failed with it): the pieces before
      // it in the same transaction are gone too.
      finish(segment, i + 1, core::Fail(kTxRolledBack));
      (void)batch.Flush();
      segment = i + 1;
    }
  }
  if (auto st = batch.End(); !st) finish(segment, group.size(), st);
}

}  // namespace qelvar::sql

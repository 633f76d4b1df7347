#include "platform/sql/commit_group.h"

#include <algorithm>
#include <exception>

namespace qelvar::sql {

Status CommitGroup::Run(const std::function<Status()>& work) {
  Piece mine{.work = &work};
  std::unique_lock lk(mu_);
  queue_.push_back(&mine);
  if (leading_) {
    mine.cv.wait(lk, [&] { return mine.done || mine.lead; });
    if (mine.done) return mine.status;
  }
  // This caller leads until its own piece is done; the oldest pieces go
  // first, so a group already full without this caller's leaves it queued
  // for the next round.
  leading_ = true;
  while (!mine.done) {
    mine.lead = false;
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

void CommitGroup::Lead(std::vector<Piece*>& group) {
  auto finish = [&](size_t from, size_t to, const Status& st) {
    for (size_t i = from; i < to; ++i) {
      if (group[i]->status) group[i]->status = st;
    }
  };
  auto batch = pool_->BeginBatch();
  if (!batch) {
    for (Piece* p : group) p->status = core::Fail(batch.error());
  } else {
    size_t segment = 0;  // the first piece of the open transaction
    for (size_t i = 0; i < group.size(); ++i) {
      Piece* p = group[i];
      try {
        p->status = (*p->work)();
      } catch (const std::exception& e) {
        p->status = core::Failf("fault in a grouped write: {}", e.what());
      } catch (...) {
        p->status = core::Fail("fault in a grouped write");
      }
      if (batch->TransactionLost()) {
        // Dropped inside this piece (which failed with it): the pieces before
        // it in the same transaction are gone too.
        finish(segment, i + 1, core::Fail(kTxRolledBack));
        (void)batch->Flush();
        segment = i + 1;
      }
    }
    if (auto st = batch->End(); !st) finish(segment, group.size(), st);
  }
}

}  // namespace qelvar::sql

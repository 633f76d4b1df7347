/*
 * Holds back log lines that repeat within a time window and later reports how many were dropped.
 * Admit decides for each line, keyed by source position, message and fields, and counts the
 * refused ones in a pending summary. Ended summaries leave either through Admit, when the same
 * line comes again after its window, or through TakeEnded, called by a timer task.
 * WriteRepeatSummaries then logs them outside the table's lock.
 */
#include <algorithm>

#include <fmt/format.h>

#include "pkg/logger/internal.h"
#include "platform/core/timer.h"

namespace qelvar::logger::detail {
namespace {

// One flag per thread, so lines that other threads log at the same moment are not taken for
// summaries.
thread_local bool writing_summary = false;

}  // namespace

bool WritingRepeatSummary() { return writing_summary; }

bool Repeats::Admit(const UnifiedLogger& self, Level level, std::string_view msg, std::string_view fields,
                    const std::source_location& loc, core::TimePoint now, std::vector<RepeatSummary>& ended,
                    bool& schedule) {
  thread_local std::string key;
  key.clear();
  key.append(loc.file_name());
  key.push_back(':');
  key.append(std::to_string(loc.line()));
  key.push_back(':');
  key.append(msg);
  // The zero byte keeps message and fields apart, so text moving from one to the other gives a
  // different key.
  key.push_back('\0');
  key.append(fields);
  std::lock_guard lk(mu_);
  auto it = entries_.find(std::string_view(key));
  if (it == entries_.end()) {
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_,
                    [&](const auto& e) { return !e.second.pending && now - e.second.window_start >= window_; });
      // Keys still in their window stay: the next prune waits until the
      // table has doubled, so a burst of distinct lines (one a device of a
      // large fleet) costs a scan now and then, not one a line.
      prune_at_ = std::max(kRepeatPruneAbove, 2 * entries_.size());
    }
    it = entries_.emplace(key, Entry{now, 0, std::nullopt}).first;
  }
  Entry& e = it->second;
  if (now - e.window_start >= window_) {
    if (e.pending) ended.push_back(std::move(*e.pending));
    e.pending.reset();
    e.window_start = now;
    e.written = 0;
  }
  // With a burst_ of 5, eight equal lines in one window write five and leave a summary with
  // repeated at 3.
  if (e.written < burst_) {
    ++e.written;
    return true;
  }
  if (!e.pending) e.pending = RepeatSummary{self, level, std::string(msg), loc, 0};
  ++e.pending->repeated;
  // Only the first dropped line asks for a flush; flush_pending_ then holds back further requests
  // until TakeEnded finds nothing left to wait for.
  if (!flush_pending_) {
    flush_pending_ = true;
    schedule = true;
  }
  return false;
}

std::vector<RepeatSummary> Repeats::TakeEnded(core::TimePoint now, bool& more) {
  std::vector<RepeatSummary> out;
  more = false;
  std::lock_guard lk(mu_);
  for (auto& [key, e] : entries_) {
    if (!e.pending) continue;
    if (now - e.window_start < window_) {
      more = true;
      continue;
    }
    out.push_back(std::move(*e.pending));
    e.pending.reset();
  }
  // Stays set while some window is still open, because the flush task then schedules itself again.
  flush_pending_ = more;
  return out;
}

void WriteRepeatSummaries(std::vector<RepeatSummary>& summaries) {
  writing_summary = true;
  for (RepeatSummary& s : summaries) {
    const std::string text = fmt::format("{} (repeated {} times)", s.message, s.repeated);
    if (s.level == Level::kError) {
      s.writer.Error(text, {F("repeated", s.repeated)}, s.loc);
    } else {
      s.writer.Warn(text, {F("repeated", s.repeated)}, s.loc);
    }
  }
  writing_summary = false;
  // The writers go here, outside every lock: a logger may end with its last one.
  summaries.clear();
}

void ScheduleRepeatFlush(const std::shared_ptr<Repeats>& repeats) {
  std::weak_ptr<Repeats> weak = repeats;
  core::TimerThread::Shared().After(repeats->Window(), [weak] {
    auto r = weak.lock();
    if (!r) return;
    bool more = false;
    std::vector<RepeatSummary> ended = r->TakeEnded(core::Now(), more);
    WriteRepeatSummaries(ended);
    if (more) ScheduleRepeatFlush(r);
  });
}

}  // namespace qelvar::logger::detail

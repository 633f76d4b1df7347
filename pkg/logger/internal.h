// Helpers shared by the logger's own .cc files; not for other folders.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/fd.h"

namespace qelvar::logger::detail {

// Hands `data` to `fd` in one write(2) (retried only for EINTR or a partial
// write); failures are ignored, logging never reports them.
using core::WriteAll;

// A notice of the limiter and samplers: "2006/01/02 15:04:05 <text>\n" in local
// time, one write on `fd`.
void WriteNotice(int fd, core::TimePoint now, std::string_view text);

inline bool Packaged(const std::optional<bool>& forced) { return forced ? *forced : GetProcessMode().packaged; }
inline core::TimePoint NowOf(const NowFn& now) { return now ? now() : core::Now(); }

core::TimerThread& TimerOf(const TaskOptions& options);

// Window lists are kept oldest first from `head`; drops the times strictly
// before `cutoff` and compacts now and then, so trimming stays cheap.
void TrimFront(std::vector<core::TimePoint>& times, size_t& head, core::TimePoint cutoff);

// The failure text of a periodic task given a non-positive interval.
inline constexpr std::string_view kNonPositiveInterval = "non-positive interval for NewTicker";

// Writes `started`, then runs `pass` on the timer thread every `every`. A
// failing pass writes `recovered` + its message and the task goes on; a
// non-positive interval writes `failed` + kNonPositiveInterval and schedules
// nothing (it would spin). Returns the task id, 0 when nothing was scheduled.
uint64_t StartPeriodic(const TaskOptions& options, std::chrono::nanoseconds every, std::string_view started,
                       std::string_view failed, std::string recovered, std::function<void()> pass);

// Repeats of one ERROR or WARN entry (one call site, one message, the same
// fields and request context): the first kRepeatBurst in each kRepeatWindow
// are written, the rest counted and told in one line "<message> (repeated K
// times)" when the window ends.
inline constexpr int kRepeatBurst = 5;
inline constexpr std::chrono::seconds kRepeatWindow{10};
// Past this many keys, keys whose window ended with nothing left out are
// dropped (messages built at run time would grow the table for ever).
inline constexpr size_t kRepeatPruneAbove = 1024;

// What one ended window of a repeated entry left out, and the logger that
// writes its count (held only while a count is pending).
struct RepeatSummary {
  UnifiedLogger writer;
  Level level;
  std::string message;
  std::source_location loc;
  int64_t repeated = 0;
};

// Counts repeats of ERROR and WARN entries by call site, message and fields,
// so that a failure met thousands of times a second (a full disk) writes a few
// lines and a count, not a line each time, while lines that differ in a field
// (one request each) are never folded together. Thread-safe.
class Repeats {
 public:
  Repeats(int burst, std::chrono::nanoseconds window) : burst_(burst), window_(window) {}

  // Whether `self` writes this entry; `fields` holds the entry's fields and
  // context as one text, equal for equal lines. When this key's previous
  // window left entries out, its count goes to `ended` (to be written before
  // this entry).
  // `schedule` is set when a flush of ended windows should be scheduled.
  bool Admit(const UnifiedLogger& self, Level level, std::string_view msg, std::string_view fields,
             const std::source_location& loc, core::TimePoint now, std::vector<RepeatSummary>& ended, bool& schedule);
  // Takes the counts of every window ended by `now`; `more` tells whether a
  // window with entries left out is still open (flush again later).
  std::vector<RepeatSummary> TakeEnded(core::TimePoint now, bool& more);
  std::chrono::nanoseconds Window() const { return window_; }

 private:
  struct Entry {
    core::TimePoint window_start;
    int written = 0;
    std::optional<RepeatSummary> pending;  // set once the window leaves an entry out
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const int burst_;
  const std::chrono::nanoseconds window_;
  std::mutex mu_;  // guards entries_, prune_at_ and flush_pending_
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  size_t prune_at_ = kRepeatPruneAbove;  // the table's size at which ended keys are dropped
  bool flush_pending_ = false;
};

// True while this thread writes a count (the count itself is not counted).
bool WritingRepeatSummary();
void WriteRepeatSummaries(std::vector<RepeatSummary>& summaries);
// Writes the counts of windows that ended with entries left out, also when
// the failure stopped and no later entry would tell them.
void ScheduleRepeatFlush(const std::shared_ptr<Repeats>& repeats);

}  // namespace qelvar::logger::detail

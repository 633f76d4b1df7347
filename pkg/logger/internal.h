// Helpers shared by the logger's own .cc files; not for other folders.
#pragma once

#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "platform/core/fd.h"

namespace qelvar::logger::detail {

// Hands `data` to `fd` in one write(2) (retried only for EINTR or a partial
// write); failures are ignored, logging never reports them.
using core::WriteAll;

// A notice of the limiter and samplers: "2006/01/02 15:04:05 <text>\n" in local
// time, one write on `fd`.
void WriteNotice(int fd, core::TimePoint now, std::string_view text);

inline bool Packaged(const std::optional<bool>& forced) {
  return forced ? *forced : GetProcessMode().packaged;
}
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

}  // namespace qelvar::logger::detail

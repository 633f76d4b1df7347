// How the process's allocator keeps freed memory.
//
// glibc gives a thread that finds its arena locked an arena of its own, up to
// eight per core, and every arena keeps what its threads freed for their next
// allocations. With dozens of request, pool and store threads each making
// short-lived blocks, a third of the resident memory sat free inside idle
// arenas, and the resident size kept rising while the live heap had levelled
// off; it did not come back when the load stopped. A few arenas and a
// periodic trim keep the resident size near the live heap.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/core/timer.h"

namespace qelvar::core {

// Arenas the server's allocator may use, the main one included.
inline constexpr int kAllocatorArenas = 4;
// How often free memory inside the arenas goes back to the system.
inline constexpr std::chrono::seconds kAllocatorTrimInterval{30};

// Caps the allocator at `arenas` arenas. Call before the second thread starts:
// arenas made before stay.
void LimitAllocatorArenas(int arenas);

// Hands the free pages of every arena back to the system, now.
void TrimAllocator();

// Runs TrimAllocator every `interval` on the shared timer.
TimerThread::TaskId StartAllocatorTrim(std::chrono::nanoseconds interval);

// The arenas the allocator has made so far (from its own statistics), or 0
// when they cannot be read.
size_t AllocatorArenas();

}  // namespace qelvar::core

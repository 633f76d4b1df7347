/*
 * Wraps glibc's malloc tuning calls and counts arenas by searching the XML report of malloc_info
 * for its heap elements.
 */
#include "platform/core/allocator.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

namespace qelvar::core {

void LimitAllocatorArenas(int arenas) { (void)::mallopt(M_ARENA_MAX, arenas); }

void TrimAllocator() { (void)::malloc_trim(0); }

TimerThread::TaskId StartAllocatorTrim(std::chrono::nanoseconds interval) {
  return TimerThread::Shared().Every(interval, [] { TrimAllocator(); });
}

size_t AllocatorArenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return 0;
  // The report goes to a memory stream; closing it flushes and settles `text` and `size`, so the
  // search has to come after.
  const int rc = ::malloc_info(0, out);
  ::fclose(out);
  size_t arenas = 0;
  if (rc == 0 && text != nullptr) {
    const std::string_view info(text, size);
    for (size_t at = info.find("<heap nr="); at != std::string_view::npos; at = info.find("<heap nr=", at + 1)) {
      ++arenas;
    }
  }
  ::free(text);
  return arenas;
}

}  // namespace qelvar::core

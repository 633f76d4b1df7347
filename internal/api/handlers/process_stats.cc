/*
 * Reads the allocator's counters and picks single fields out of /proc/self/status; a field that
 * cannot be read becomes 0 stack bytes or one thread, not an error.
 */
#include "internal/api/handlers/process_stats.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace qelvar::handlers {
namespace {

// The number after "<key>:" in /proc/self/status, or -1.
int64_t StatusField(std::string_view key) {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const std::string needle = "\n" + std::string(key) + ":";
  // The added line feed lets a key on the first line match too. It also shifts positions by one,
  // so at is where the key starts in text itself.
  const size_t at = ("\n" + text).find(needle);
  if (at == std::string::npos) return -1;
  return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

}  // namespace

MemoryStats ReadMemoryStats() {
  const struct mallinfo2 mi = ::mallinfo2();
  MemoryStats s;
  s.allocated = mi.uordblks + mi.hblkhd;
  s.system = mi.arena + mi.hblkhd;
  // The free bytes are capped at arena, since the unsigned subtraction would otherwise wrap
  // around.
  s.heap_in_use = mi.arena + mi.hblkhd - (mi.fordblks < mi.arena ? mi.fordblks : mi.arena);
  const int64_t stack_kb = StatusField("VmStk");
  s.stack_in_use = stack_kb > 0 ? static_cast<uint64_t>(stack_kb) * 1024 : 0;
  return s;
}

uint64_t AllocatedBytes() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

int ThreadCount() {
  const int64_t n = StatusField("Threads");
  return n >= 1 ? static_cast<int>(n) : 1;
}

}  // namespace qelvar::handlers

// Figures about this process for the self-metrics: the memory manager's
// statistics (glibc mallinfo2) and the thread count and stack size from
// /proc/self/status. Cheap enough to read per request; any thread.
#pragma once

#include <cstdint>

namespace qelvar::handlers {

struct MemoryStats {
  uint64_t allocated = 0;        // in use: uordblks + hblkhd
  uint64_t total_allocated = 0;  // since start, freed included: not kept by glibc, 0
  uint64_t system = 0;           // from the system: arena + hblkhd
  uint64_t heap_in_use = 0;      // arena + hblkhd - fordblks
  uint64_t stack_in_use = 0;     // VmStk of the main thread
};

MemoryStats ReadMemoryStats();
// Bytes allocated and still in use.
uint64_t AllocatedBytes();
// Running threads of the process, at least 1.
int ThreadCount();

}  // namespace qelvar::handlers

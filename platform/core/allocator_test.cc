#include "platform/core/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

namespace qelvar::core {
namespace {

// Many threads allocating at once: without the cap, each one that finds an
// arena locked gets a new arena.
size_t ArenasAfterContention() {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&start] {
        start.arrive_and_wait();
        std::vector<void*> blocks;
        for (int i = 0; i < 20000; ++i) {
          blocks.push_back(std::malloc(32 + static_cast<size_t>(i % 700)));
          if (blocks.size() == 64) {
            for (void* b : blocks) std::free(b);
            blocks.clear();
          }
        }
        for (void* b : blocks) std::free(b);
      });
    }
  }
  return AllocatorArenas();
}

TEST(Allocator, ArenasStayWithinTheirCap) {
  // The first call of the binary, before any thread of its own.
  LimitAllocatorArenas(2);
  const size_t arenas = ArenasAfterContention();
  EXPECT_GE(arenas, 1u);
  EXPECT_LE(arenas, 2u);
  TrimAllocator();  // harmless at any time
  EXPECT_LE(AllocatorArenas(), 2u);
}

}  // namespace
}  // namespace qelvar::core

#include "platform/core/uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qelvar::core {
namespace {

TEST(UUID, VersionFourForm) {
  // One at a time and many at once: each its own, in the same form.
  std::vector<std::string> made = *NewClusteredUUIDs(100);
  for (int i = 0; i < 200; ++i) made.push_back(*NewUUID());
  std::set<std::string> seen;
  for (const std::string& u : made) {
    ASSERT_EQ(u.size(), 36u);
    EXPECT_TRUE(IsUUID(u)) << u;
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_of("ABCDEF"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 300u);
}

TEST(UUID, ClusteredSets) {
  // A set larger than a cluster starts one of its own and uses it up; the
  // sets after it share the next prefix until it has served its ids.
  const std::vector<std::string> big = *NewClusteredUUIDs(kClusteredUUIDs + 1);
  std::vector<std::vector<std::string>> sets;
  for (size_t made = 0; made < kClusteredUUIDs + 10; made += 10) sets.push_back(*NewClusteredUUIDs(10));
  std::set<std::string> seen;
  for (const auto& set : sets) {
    for (const std::string& u : set) {
      ASSERT_TRUE(IsUUID(u)) << u;
      EXPECT_EQ(u[14], '4') << u;
      EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
      EXPECT_EQ(u.substr(0, 8), set[0].substr(0, 8)) << u;
      seen.insert(u.substr(9));
    }
  }
  for (const std::string& u : big) EXPECT_EQ(u.substr(0, 8), big[0].substr(0, 8)) << u;
  // 25 sets of 10 fill the first cluster after the big set, the 26th the next.
  const size_t per_cluster = kClusteredUUIDs / 10;
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i][0].substr(0, 8) == sets[0][0].substr(0, 8), i < per_cluster) << i;
  }
  EXPECT_NE(sets[0][0].substr(0, 8), big[0].substr(0, 8));
  // The rest of each id is its own.
  EXPECT_EQ(seen.size(), sets.size() * 10);
  EXPECT_TRUE(NewClusteredUUIDs(0)->empty());
}

TEST(UUID, ThreadsAndForkedChildrenDrawTheirOwn) {
  // Each thread draws from a buffer of its own.
  std::vector<std::vector<std::string>> by_thread(4);
  {
    std::vector<std::jthread> threads;
    for (auto& ids : by_thread) {
      threads.emplace_back([&ids] {
        for (int i = 0; i < 500; ++i) ids.push_back(*NewUUID());
      });
    }
  }
  std::set<std::string> seen;
  for (const auto& ids : by_thread) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), 2000u);

  // A child of fork does not take the bytes its parent's buffer holds next.
  (void)*NewUUID();
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = NewUUID().value_or("");
    (void)!::write(pipe_fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const std::string parent_id = *NewUUID();
  char buf[64];
  const ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  const std::string child_id(buf, 36);
  EXPECT_TRUE(IsUUID(child_id)) << child_id;
  EXPECT_NE(child_id, parent_id);
}

TEST(UUID, FromDrawnBytes) {
  EXPECT_EQ(UUIDFromBytes(std::string(16, '\xff')), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(UUIDFromBytes(std::string(16, '\0')), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(UUIDFromBytes("short"), "");
}

TEST(UUID, Recognises) {
  EXPECT_TRUE(IsUUID("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(IsUUID("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(IsUUID("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(IsUUID("123e4567-e89b-12d3-a456-4266141740000"));
  EXPECT_FALSE(IsUUID(""));
}

}  // namespace
}  // namespace qelvar::core

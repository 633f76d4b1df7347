#include "platform/core/uuid.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qelvar::core {
namespace {

TEST(UUID, VersionFourForm) {
  // One at a time and many from one draw: each its own, in the same form.
  std::vector<std::string> made;
  for (int i = 0; i < 300; ++i) made.push_back(*NewUUID());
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

TEST(UUID, TimeOrderedSets) {
  const auto ms_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = ms_now();
  const std::vector<std::string> a = *NewTimeOrderedUUIDs(50);
  const int64_t after = ms_now();
  ASSERT_EQ(a.size(), 50u);
  std::set<std::string> seen;
  for (const std::string& u : a) {
    ASSERT_TRUE(IsUUID(u)) << u;
    EXPECT_EQ(u[14], '7') << u;
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u.find_first_of("ABCDEF"), std::string::npos) << u;
    // The time and the set's 12 bits are the set's; the rest each one's own.
    EXPECT_EQ(u.substr(0, 18), a[0].substr(0, 18)) << u;
    seen.insert(u.substr(19));
  }
  EXPECT_EQ(seen.size(), 50u);
  const int64_t stamped = std::stoll(a[0].substr(0, 8) + a[0].substr(9, 4), nullptr, 16);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  // A set made once the clock has moved on sorts after, whatever was drawn.
  std::vector<std::string> b;
  do {
    b = *NewTimeOrderedUUIDs(1);
  } while (b[0].substr(0, 13) == a[0].substr(0, 13));
  EXPECT_LT(a[0], b[0]);
  EXPECT_TRUE(NewTimeOrderedUUIDs(0)->empty());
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

#include "platform/core/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace qelvar::core {
namespace {

TEST(UUID, VersionFourForm) {
  // One at a time and many from one draw: each its own, in the same form.
  std::vector<std::string> made = *NewUUIDs(100);
  for (int i = 0; i < 100; ++i) made.push_back(*NewUUID());
  const std::vector<std::string> clustered = *NewUUIDsSharingPrefix(100);
  made.insert(made.end(), clustered.begin(), clustered.end());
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

TEST(UUID, SetSharingPrefix) {
  // The first 32 bits are the set's; the rest is drawn for each, so the other
  // groups of digits do not repeat across the set.
  const std::vector<std::string> a = *NewUUIDsSharingPrefix(50);
  const std::vector<std::string> b = *NewUUIDsSharingPrefix(50);
  std::set<std::string> tails;
  for (const std::string& u : a) {
    EXPECT_EQ(u.substr(0, 9), a[0].substr(0, 9)) << u;
    tails.insert(u.substr(9, 4));
  }
  EXPECT_GT(tails.size(), 40u);
  EXPECT_NE(a[0].substr(0, 8), b[0].substr(0, 8));
  EXPECT_TRUE(NewUUIDsSharingPrefix(0)->empty());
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

/*
 * Checks that times survive storage and that the accepted stored forms agree on one instant.
 */
#include "platform/sql/value.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qelvar::sql {
namespace {

TEST(ValueTest, TimeValues) {
  using core::TimePoint;
  EXPECT_EQ(FormatTimeValue(TimePoint{}), "0001-01-01 00:00:00+00:00");
  EXPECT_EQ(*ParseTimeValue(Value("0001-01-01 00:00:00+00:00").Ref()), TimePoint{});
  EXPECT_EQ(*ParseTimeValue(Value().Ref()), TimePoint{});
  // The nine fractional digits make the round trip fail if formatting or parsing drops precision.
  const TimePoint t = TimePoint(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
  EXPECT_EQ(*ParseTimeValue(Value(t).Ref()), t);
  EXPECT_EQ(*ParseTimeValue(Value("2023-11-14T22:13:20Z").Ref()), TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(*ParseTimeValue(Value("2023-11-14 22:13:20").Ref()), TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(*ParseTimeValue(Value(int64_t{1700000000}).Ref()), TimePoint(std::chrono::seconds(1700000000)));
  // Unreadable text must be an error, not the zero time that NULL gives.
  EXPECT_FALSE(ParseTimeValue(Value("yesterday").Ref()));
}

}  // namespace
}  // namespace qelvar::sql

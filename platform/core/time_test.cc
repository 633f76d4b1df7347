/*
 * Checks time formatting, parsing, zone arithmetic and duration text against fixed expected
 * values. Zone-dependent results follow the process-wide TZ variable, so the tests set it before
 * calling the code: the TimeTest fixture picks a fixed offset before its tests, and a scoped guard
 * installs a zone with daylight saving for the calendar test. Table rows give literal
 * expectations, while the round-trip and stored-time tests compare one function's result with
 * another's. Results are asserted to hold a value before they are dereferenced, so a failed parse
 * ends that test with its message.
 */
#include "platform/core/time.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qelvar::core {
namespace {

using std::chrono::nanoseconds;

// 2024-03-05 07:08:09.12 UTC, a Tuesday and the 65th day of the year.
const TimePoint kT{nanoseconds(1709622489'120000000LL)};

class TimeTest : public ::testing::Test {
 protected:
  // A POSIX zone string needs no zone database: 8 hours east of UTC.
  void SetUp() override { SetZone("XST-8"); }
  // The C library keeps the zone it has read, so tzset must follow the change to TZ. POSIX offsets
  // count westward: "XST-8" is written as +08:00 and "YST+3:30" as -03:30.
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST_F(TimeTest, FormatLayouts) {
  struct Case {
    std::string_view layout;
    bool utc;
    const char* want;
  };
  // In the padded forms, day 5 under "_2" becomes " 5", while day 65 of the year becomes " 65"
  // under "__2" and "065" under "002". The ".000" form keeps its width and gives ".120"; ",999999"
  // keeps the comma and drops trailing zeros, giving ",12".
  const Case cases[] = {
      {kRFC3339Nano, true, "2024-03-05T07:08:09.12Z"},
      {kRFC3339, true, "2024-03-05T07:08:09Z"},
      {kSQLTime, true, "2024-03-05 07:08:09.12+00:00"},
      {kRFC3339Nano, false, "2024-03-05T15:08:09.12+08:00"},
      {kDateTime, false, "2024-03-05 15:08:09"},
      {kDateOnly, false, "2024-03-05"},
      {"Jan 2, 2006 at 3:04pm (MST) -0700 -07", true, "Mar 5, 2024 at 7:08am (UTC) +0000 +00"},
      {"Monday January 02/01/06 03PM .000 ,999999", false, "Tuesday March 05/03/24 03PM .120 ,12"},
      {"_2|__2|002|Mon|MST|Z0700", false, " 5| 65|065|Tue|XST|+0800"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(kT, c.layout, c.utc), c.want) << c.layout;

  // A whole second drops the fraction and its point.
  EXPECT_EQ(FormatTime(TimePoint(nanoseconds(1709622489'000000000LL)), kRFC3339Nano, true), "2024-03-05T07:08:09Z");
  // Zeros in front of the digit carry value, so all nine places stay when one nanosecond is
  // written.
  EXPECT_EQ(FormatTime(TimePoint(nanoseconds(1)), kRFC3339Nano, true), "1970-01-01T00:00:00.000000001Z");
  // Before 1970 the fraction still counts forward from the second.
  EXPECT_EQ(FormatTime(TimePoint(nanoseconds(-500'000'000)), kRFC3339Nano, true), "1969-12-31T23:59:59.5Z");

  // A westward half-hour zone shows that the sign covers the minutes too: 07:08:09 minus 3:30 is
  // 03:38:09.
  SetZone("YST+3:30");
  EXPECT_EQ(FormatTime(kT, kRFC3339), "2024-03-05T03:38:09-03:30");
}

TEST_F(TimeTest, RoundTrips) {
  // All four layouts carry nine fraction digits and a numeric offset, so the text loses nothing
  // and the exact nanosecond count must come back.
  const std::string_view layouts[] = {kRFC3339Nano, kSQLTime, "2006-01-02T15:04:05.000000000-0700",
                                      "Mon Jan _2 15:04:05.999999999 2006 Z07:00:00"};
  // The second time is one nanosecond before 1970, where the seconds are negative but the fraction
  // counts forward; the third is the last nanosecond of 2099 in UTC.
  const TimePoint times[] = {kT, TimePoint(nanoseconds(-1)), TimePoint(nanoseconds(4102444799'999999999LL))};
  for (const char* zone : {"XST-8", "UTC0", "YST+3:30"}) {
    SetZone(zone);
    for (auto layout : layouts) {
      for (auto t : times) {
        const std::string text = FormatTime(t, layout);
        auto back = ParseTime(layout, text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error().What();
        EXPECT_EQ(back->time_since_epoch().count(), t.time_since_epoch().count()) << text;
      }
    }
  }
}

TEST_F(TimeTest, Parse) {
  // A text without a zone is UTC; a fraction may follow the seconds anyway.
  auto r = ParseTime(kDateTime, "2024-03-05 07:08:09.12");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(*r, kT);
  // Month names match in any case, and the undeclared fraction is taken after the seconds although
  // " PM" follows them in the layout.
  r = ParseTime("Jan 2 2006 3:04:05 PM", "mar 5 2024 7:08:09.12 AM");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(*r, kT);
  // 12AM is hour 0, and the minutes and seconds the layout leaves out become zero.
  r = ParseTime("Jan 2 2006 3PM", "Mar 5 2024 12AM");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(FormatTime(*r, kDateTime, true), "2024-03-05 00:00:00");

  struct Bad {
    std::string_view layout, text, error;
  };
  // A field that reads as a number but is impossible gets a range error, such as 29 February in
  // 2023; text that does not fit the layout is quoted from the point where matching stopped.
  // Z07:00 needs the colon, so "+0800" is refused.
  const Bad bad[] = {
      {kDateOnly, "2024-13-01", "parsing time \"2024-13-01\": month out of range"},
      {kDateOnly, "2023-02-29", "parsing time \"2023-02-29\": day out of range"},
      {kDateOnly, "2024-03-05x", "parsing time \"2024-03-05x\": extra text: \"x\""},
      {kDateOnly, "24-03-05", "parsing time \"24-03-05\" as \"2006-01-02\": cannot parse \"24-03-05\" as \"2006\""},
      {kRFC3339, "2024-03-05T07:08:09", "cannot parse \"\" as \"Z07:00\""},
      {kRFC3339, "2024-03-05T07:08:09+0800", "cannot parse \"+0800\" as \"Z07:00\""},
      {kDateTime, "2024-03-05 24:00:00", "hour out of range"},
      {kDateTime, "", "cannot parse \"\" as \"2006\""},
  };
  for (const auto& b : bad) {
    auto res = ParseTime(b.layout, b.text);
    ASSERT_FALSE(res.has_value()) << b.text;
    // The expected text is searched for within the message, so a row may give just the end of it.
    EXPECT_NE(res.error().What().find(b.error), std::string::npos) << res.error().What();
  }
}

TEST_F(TimeTest, StoredForms) {
  struct Case {
    const char* text;
    int64_t unix_ns;
  };
  // Offsets are subtracted to reach UTC: 15:08:09.12+08:00 and 07:08:09.12Z are the same instant.
  // Missing seconds count as zero, so "07:08" lies 9 seconds before 07:08:09, and a bare date is
  // midnight UTC.
  const Case cases[] = {
      {"2024-03-05 15:08:09.12+08:00", 1709622489'120000000LL},
      {"2024-03-05T07:08:09.12Z", 1709622489'120000000LL},
      {"2024-03-05T07:08:09Z", 1709622489'000000000LL},
      {"2024-03-05T05:08:09-02:00", 1709622489'000000000LL},
      {"2024-03-05 07:08:09", 1709622489'000000000LL},
      {"2024-03-05 07:08:09.123456789", 1709622489'123456789LL},
      {"2024-03-05 07:08", 1709622480'000000000LL},
      {"2024-03-05", 1709596800'000000000LL},
  };
  for (const auto& c : cases) {
    auto r = ParseStoredTime(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->time_since_epoch().count(), c.unix_ns) << c.text;
  }
  // The near misses matter most here: a space before the offset, a point with no digits, second
  // 60, and an offset without minutes are all refused.
  for (const char* bad : {"", "yesterday", "2024-03-05 07:08:09 +08:00", "2024-02-30", "2023-02-29 10:00:00",
                          "2024-03-05 07:08:09.", "2024-03-05 07:08:60", "2024-03-05 07:08:09+08"}) {
    EXPECT_FALSE(ParseStoredTime(bad).has_value()) << bad;
  }
}

// Stored times of every shape a row may hold read as the layout they were
// written in reads them, to the nanosecond, across years, zones and fractions
// of every length, and on the edges of the fields' ranges.
TEST_F(TimeTest, StoredTimesReadAsTheirOwnLayoutReadsThem) {
  const std::string_view layouts[] = {
      "2006-01-02 15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02 15:04:05.999999999",
      "2006-01-02T15:04:05.999999999",
      "2006-01-02 15:04:05.000-07:00",
      "2006-01-02T15:04:05Z07:00",
      "2006-01-02 15:04:05",
  };
  // A fixed, nonzero seed repeats the same sequence on every run, so a failure can be reproduced.
  // Zero would stay zero through the shifts and XORs below.
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; ++i) {
    // From year 1 to 9999, with fractions that end in zeros as often as not.
    const int64_t secs = static_cast<int64_t>(next() % 315'500'000'000ULL) - 62'135'596'800LL;
    // Odd turns keep whole milliseconds: 123456789 becomes 123 here and 123000000 when scaled
    // back, which prints as a three-digit fraction in the trimming layouts.
    const int64_t nsec = static_cast<int64_t>(next() % 1'000'000'000ULL) / (i % 2 == 0 ? 1 : 1'000'000);
    const TimePoint t{std::chrono::nanoseconds(secs * 1'000'000'000LL + nsec * (i % 2 == 0 ? 1 : 1'000'000))};
    // The layout repeats every 7 turns, the fraction kind every 2 and the zone choice every 3, so
    // 42 turns cover all their combinations.
    const std::string_view layout = layouts[i % std::size(layouts)];
    const std::string text = FormatTime(t, layout, i % 3 != 0);
    // The reference is the text read back, not t: layouts without a zone turn local clock time
    // into UTC, and shorter ones lose fraction digits.
    auto want = ParseTime(layout, text);
    ASSERT_TRUE(want.has_value()) << text;
    auto got = ParseStoredTime(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->time_since_epoch().count(), want->time_since_epoch().count()) << text;
  }
  const struct {
    const char* text;
    int64_t unix_ns;
  } edges[] = {
      {"2024-02-29 23:59:59.999999999+00:00", 1709251199'999999999LL},
      {"2024-03-01 00:00:00-23:59", 1709337540'000000000LL},
      {"1970-01-01T00:00:00.1+00:00", 100000000LL},
      {"1969-12-31 23:59:59.5", -500000000LL},
      {"2024-03-05 07:08:09.1234567891", 1709622489'123456789LL},  // the walk takes nine digits
      {"2024-03-05 07:08:09,5", 1709622489'500000000LL},
  };
  for (const auto& e : edges) {
    auto r = ParseStoredTime(e.text);
    ASSERT_TRUE(r.has_value()) << e.text;
    EXPECT_EQ(r->time_since_epoch().count(), e.unix_ns) << e.text;
  }
}

TEST(Duration, Format) {
  struct Case {
    int64_t ns;
    const char* text;
  };
  // Below one second a single unit is used, with a fraction if needed. From one second up the
  // seconds are always written, and hours do not roll over into days, hence "100h0m0s". INT64_MIN
  // has no positive int64_t counterpart, so its magnitude cannot be had by plain negation.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1µs"},
      {2'200'000, "2.2ms"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {60'000'000'000, "1m0s"},
      {5'400'000'000'000, "1h30m0s"},
      {360'000'000'000'000, "100h0m0s"},
      {-500'000'000, "-500ms"},
      {3'601'000'000'001, "1h0m1.000000001s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // The two microsecond rows look alike but use different characters, the micro sign and the Greek
  // letter mu. The last two rows are the ends of the range; the negative end has a magnitude one
  // larger than the positive.
  const Case cases[] = {
      {"300ms", 300'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"1h30m0s", 5'400'000'000'000},
      {"1.5µs", 1500},
      {"1.5μs", 1500},
      {"3us", 3000},
      {"10ns", 10},
      {"+5s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0", 0},
      {"30", 30},  // a bare number is nanoseconds
      {"-7", -7},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().What();
    EXPECT_EQ(r->count(), c.ns) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  };
  // A bare number passes only when whole: "30" is accepted above, but "1.5" needs a unit.
  // 9223372036854775808 is refused here without the minus sign that makes it fit.
  const Bad bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1.5", "time: missing unit in duration \"1.5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999", "time: invalid duration \"99999999999999999999\""},
  };
  for (const auto& b : bad) {
    auto r = ParseDuration(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().What(), b.error);
  }
}

}  // namespace
}  // namespace qelvar::core

namespace qelvar::core {
namespace {

// A zone with a daylight-saving change, set for the duration of one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The value is copied at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from TZ set to an empty string; the destructor
  // unsets it in the first case and restores the text in the second.
  std::optional<std::string> old_;
};

TEST(LocalCalendar, DaysBeforeKeepsTheClockTimeAndNextDailyRun) {
  LocalZone zone("Europe/Berlin");
  // 31 March 02:00 local (after the spring change) minus 30 days: 1 March 02:00.
  auto t = ParseTime("2006-01-02 15:04:05 -0700", "2025-03-31 02:00:00 +0200");
  ASSERT_TRUE(t);
  // Subtracting 30 times 24 hours would give 01:00 +0100, since the spring change lies between the
  // two dates; counting calendar days keeps 02:00.
  EXPECT_EQ(FormatTime(LocalDaysBefore(*t, 30), "2006-01-02 15:04:05 -0700"), "2025-03-01 02:00:00 +0100");

  auto before = ParseTime("2006-01-02 15:04:05 -0700", "2025-03-31 01:59:59 +0200");
  auto after = ParseTime("2006-01-02 15:04:05 -0700", "2025-03-31 02:00:00 +0200");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(FormatTime(NextLocalTimeOfDay(*before, 2, 0), "2006-01-02 15:04:05 -0700"), "2025-03-31 02:00:00 +0200");
  // The result is strictly later than the given time, so starting exactly at 02:00:00 leads to the
  // next day, while one second earlier leads to the same day.
  EXPECT_EQ(FormatTime(NextLocalTimeOfDay(*after, 2, 0), "2006-01-02 15:04:05 -0700"), "2025-04-01 02:00:00 +0200");
}

TEST(Duration, MillisSinceCountsWholeMilliseconds) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GE(MillisSince(now - std::chrono::milliseconds(1500)), 1500);
  // The upper bound leaves a minute of slack for a slow or paused machine.
  EXPECT_LT(MillisSince(now - std::chrono::milliseconds(1500)), 1500 + 60'000);
  // A start in the future gives a negative count. With a moment gone by, it is about -3599999 ms,
  // and integer division cuts that toward zero to -3599.
  EXPECT_EQ(MillisSince(now + std::chrono::hours(1)) / 1000, -3599);
}

}  // namespace
}  // namespace qelvar::core

// Time text forms and durations.
//
// Layouts use the reference-time notation ("2006-01-02 15:04:05.999999999-07:00"):
// 2006/06 year, 01/1/Jan/January month, 02/2/_2 day, 002/__2 day of year,
// Mon/Monday, 15/03/3 hour, 04/4 minute, 05/5 second, PM/pm, ".000"/".999"
// fractions (the 9 form drops trailing zeros and a bare point), zone offsets
// -07 -0700 -07:00 -070000 -07:00:00 and their Z forms ("Z" for UTC), MST.
// Parsing accepts a fraction after the seconds even when the layout has none;
// a zone abbreviation reads as offset 0 (as it does in Go).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::core {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
// The one stored form for times the mapper writes.
inline constexpr std::string_view kSQLTime = "2006-01-02 15:04:05.999999999-07:00";
// The stored form of the Wi-Fi tables' time columns: UTC, no fraction, no zone.
inline constexpr std::string_view kWifiTime = "2006-01-02 15:04:05";
// The stored form of the device groups' times on the hand-written path: UTC,
// no fraction, no zone.
inline constexpr std::string_view kGroupTime = "2006-01-02 15:04:05";

TimePoint Now();

// Formats `t` in the local zone (or UTC when `utc`).
std::string FormatTime(TimePoint t, std::string_view layout, bool utc = false);
// Parses `text` by `layout`; a text without a zone is read as UTC.
Result<TimePoint> ParseTime(std::string_view layout, std::string_view text);
// Reads any stored form: kSQLTime, RFC 3339 (with or without fraction) and
// offset-less "2006-01-02 15:04:05[.fff]" (as UTC, as CURRENT_TIMESTAMP writes).
Result<TimePoint> ParseStoredTime(std::string_view text);

// The same local clock time `days` calendar days earlier (local zone; a
// clock time that a zone change skips moves as mktime moves it).
TimePoint LocalDaysBefore(TimePoint t, int days);
// The first local time after `now` whose clock reads hour:minute:00 ("daily at 02:00").
TimePoint NextLocalTimeOfDay(TimePoint now, int hour, int minute);

// Whole milliseconds of the steady clock since `start` (for "duration_ms").
int64_t MillisSince(std::chrono::steady_clock::time_point start);

// Duration text: "1h30m0s", "500ms", "1.5s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h. A bare number
// means nanoseconds ("30" is 30ns).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace qelvar::core

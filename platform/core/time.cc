/*
 * Turns nanosecond time points and durations into text and back. Layouts are written as the
 * reference time 2006-01-02 15:04:05: FormatTime and ParseTime both walk one with TokenAt, copying
 * or matching the text between tokens literally. Formatting splits the instant into calendar
 * fields first and then writes them; parsing collects fields in layout order and checks and joins
 * them at the end. ParseStoredTime tries a reader with fixed positions before it falls back to a
 * list of layouts. Local days and times of day go through localtime_r and mktime, and the zone
 * answer cached per thread is the one piece of state the functions keep.
 */
#include "platform/core/time.h"

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

namespace qelvar::core {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from 1 March, which puts the leap day at the end of the year; January and
  // February therefore belong to the year before. For 1970-01-01 y becomes 1969, era 4, yoe 369,
  // doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so 399 is taken off a negative year to round down: year -1
  // falls in era -1 with yoe 399, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0, 31, 61, 92 and
  // so on.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum is 145999, giving year 399, where without it 146000 would give
  // 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be within 1 to 12, since it indexes the table unchecked; callers test it first.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Rounds toward minus infinity, so that with a positive divisor the remainder is not negative. One
// nanosecond before 1970 is second -1 plus 999999999 ns, not second 0 minus 1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The comment beside each token is its spelling in a layout. FormatTime and ParseTime treat the
// tokens they do not name in a case as numeric zones, so a new token that is not a zone needs a
// case in both.
enum class Tok {
  kNone,
  kLongMonth,              // January
  kMonth,                  // Jan
  kNumMonth,               // 1
  kZeroMonth,              // 01
  kLongWeekDay,            // Monday
  kWeekDay,                // Mon
  kDay,                    // 2
  kUnderDay,               // _2
  kZeroDay,                // 02
  kUnderYearDay,           // __2
  kZeroYearDay,            // 002
  kHour,                   // 15
  kHour12,                 // 3
  kZeroHour12,             // 03
  kMinute,                 // 4
  kZeroMinute,             // 04
  kSecond,                 // 5
  kZeroSecond,             // 05
  kLongYear,               // 2006
  kYear,                   // 06
  kPM,                     // PM
  kpm,                     // pm
  kTZ,                     // MST
  kISO8601TZ,              // Z0700
  kISO8601SecondsTZ,       // Z070000
  kISO8601ShortTZ,         // Z07
  kISO8601ColonTZ,         // Z07:00
  kISO8601ColonSecondsTZ,  // Z07:00:00
  kNumTZ,                  // -0700
  kNumSecondsTZ,           // -070000
  kNumShortTZ,             // -07
  kNumColonTZ,             // -07:00
  kNumColonSecondsTZ,      // -07:00:00
  kFrac0,                  // .000
  kFrac9,                  // .999
};

// A default Chunk, kNone with length 0, says that the byte at this position is literal text.
struct Chunk {
  Tok tok = Tok::kNone;
  size_t len = 0;  // bytes of the layout the token spans
  int digits = 0;  // fraction digits
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool IsLowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
// Needs i <= s.size(), because the unsigned subtraction would wrap beyond that.
bool StartsAt(std::string_view s, size_t i, std::string_view p) {
  if (s.size() - i < p.size()) return false;
  for (size_t k = 0; k < p.size(); ++k) {
    if (s[i + k] != p[k]) return false;
  }
  return true;
}

// The token that starts at layout[i], if any (the reference-time notation).
Chunk TokenAt(std::string_view l, size_t i) {
  auto tok = [](Tok t, size_t n) { return Chunk{t, n, 0}; };
  switch (l[i]) {
    case 'J':
      if (StartsAt(l, i, "January")) return tok(Tok::kLongMonth, 7);
      // A lowercase letter after the short name makes it part of a word: the J of "Janet" is
      // literal text, and so is the M of "Month" below.
      if (StartsAt(l, i, "Jan") && !IsLowerAt(l, i + 3)) return tok(Tok::kMonth, 3);
      break;
    case 'M':
      if (StartsAt(l, i, "Monday")) return tok(Tok::kLongWeekDay, 6);
      if (StartsAt(l, i, "Mon") && !IsLowerAt(l, i + 3)) return tok(Tok::kWeekDay, 3);
      if (StartsAt(l, i, "MST")) return tok(Tok::kTZ, 3);
      break;
    case '0':
      // "01" to "06" index the table by their second digit, so its entries must stay in the order
      // month, day, hour, minute, second, year.
      if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
        static constexpr Tok k0x[] = {Tok::kZeroMonth,  Tok::kZeroDay,    Tok::kZeroHour12,
                                      Tok::kZeroMinute, Tok::kZeroSecond, Tok::kYear};
        return tok(k0x[l[i + 1] - '1'], 2);
      }
      if (StartsAt(l, i, "002")) return tok(Tok::kZeroYearDay, 3);
      break;
    case '1':
      if (StartsAt(l, i, "15")) return tok(Tok::kHour, 2);
      // A 1 that does not begin "15" is a month, so a layout cannot carry a literal digit 1: "11"
      // writes the month twice.
      return tok(Tok::kNumMonth, 1);
    case '2':
      if (StartsAt(l, i, "2006")) return tok(Tok::kLongYear, 4);
      return tok(Tok::kDay, 1);
    case '_':
      // "_2006" is a literal underscore followed by the year.
      if (StartsAt(l, i, "_2") && !StartsAt(l, i, "_2006")) return tok(Tok::kUnderDay, 2);
      if (StartsAt(l, i, "__2")) return tok(Tok::kUnderYearDay, 3);
      break;
    case '3':
      return tok(Tok::kHour12, 1);
    case '4':
      return tok(Tok::kMinute, 1);
    case '5':
      return tok(Tok::kSecond, 1);
    case 'P':
      if (StartsAt(l, i, "PM")) return tok(Tok::kPM, 2);
      break;
    case 'p':
      if (StartsAt(l, i, "pm")) return tok(Tok::kpm, 2);
      break;
    case '-':
      // "-07" begins all of these and "-0700" begins "-070000", so a longer form has to be tested
      // before its own prefix. The Z forms below follow the same rule.
      if (StartsAt(l, i, "-070000")) return tok(Tok::kNumSecondsTZ, 7);
      if (StartsAt(l, i, "-07:00:00")) return tok(Tok::kNumColonSecondsTZ, 9);
      if (StartsAt(l, i, "-0700")) return tok(Tok::kNumTZ, 5);
      if (StartsAt(l, i, "-07:00")) return tok(Tok::kNumColonTZ, 6);
      if (StartsAt(l, i, "-07")) return tok(Tok::kNumShortTZ, 3);
      break;
    case 'Z':
      if (StartsAt(l, i, "Z070000")) return tok(Tok::kISO8601SecondsTZ, 7);
      if (StartsAt(l, i, "Z07:00:00")) return tok(Tok::kISO8601ColonSecondsTZ, 9);
      if (StartsAt(l, i, "Z0700")) return tok(Tok::kISO8601TZ, 5);
      if (StartsAt(l, i, "Z07:00")) return tok(Tok::kISO8601ColonTZ, 6);
      if (StartsAt(l, i, "Z07")) return tok(Tok::kISO8601ShortTZ, 3);
      break;
    case '.':
    case ',':
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        const char ch = l[i + 1];
        size_t j = i + 1;
        while (j < l.size() && l[j] == ch) ++j;
        // The run of equal digits must not be followed by another digit: ".000" is a token of
        // length 4 with 3 digits, while the point in ".005" is literal. The length includes the
        // point, the digit count does not.
        if (!IsDigitAt(l, j)) {
          return Chunk{ch == '0' ? Tok::kFrac0 : Tok::kFrac9, j - i, static_cast<int>(j - i - 1)};
        }
      }
      break;
    default:
      break;
  }
  return {};
}

bool IsFrac(Tok t) { return t == Tok::kFrac0 || t == Tok::kFrac9; }

// Pads to at least `width` digits and never cuts a longer number. The minus sign comes before the
// padding and is not counted, so -5 at width 4 gives "-0005". Width 0 means no padding.
void AppendInt(std::string& out, int64_t v, int width, char pad = '0') {
  if (width == 2 && v >= 0 && v < 100) {  // the common case
    const char two[2] = {static_cast<char>(v >= 10 ? '0' + v / 10 : pad), static_cast<char>('0' + v % 10)};
    out.append(two, 2);
    return;
  }
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  // An int64_t has at most 19 decimal digits, so the buffer has room to spare. The digits come out
  // lowest first and are appended in reverse.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int k = n; k < width; ++k) out.push_back(pad);
  while (n > 0) out.push_back(buf[--n]);
}

// An instant split into the fields a layout can ask for, filled by Break. An empty zone means that
// no name is known, and FormatTime then writes the numeric offset in its place.
struct Broken {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int yday = 1;  // 1-based
  int wday = 0;  // 0 = Sunday
  int64_t nsec = 0;
  int offset = 0;  // seconds east of UTC
  std::string zone;
};

// The local offset and zone name at `secs`. localtime_r takes a process-wide
// lock and costs more than the rest of a log timestamp, so each thread keeps
// the answer for the last second it asked about; tzset() changing the zone
// changes `timezone` or `tzname`, which drops the cached answer.
void LocalZone(int64_t secs, int& offset, std::string& zone) {
  struct Cache {
    int64_t secs = 0;
    bool valid = false;
    long tz_seconds = 0;
    // Compared as addresses and not as text, so the cache does not read through them.
    const char* tz_names[2] = {nullptr, nullptr};
    int offset = 0;
    std::string zone;
  };
  thread_local Cache cache;
  if (cache.valid && cache.secs == secs && cache.tz_seconds == timezone && cache.tz_names[0] == tzname[0] &&
      cache.tz_names[1] == tzname[1]) {
    offset = cache.offset;
    zone = cache.zone;
    return;
  }
  const time_t tt = static_cast<time_t>(secs);
  std::tm tm{};
  // These values stand when localtime_r fails, and are cached like any other answer: offset 0 and
  // no name.
  offset = 0;
  zone.clear();
  if (localtime_r(&tt, &tm) != nullptr) {
    offset = static_cast<int>(tm.tm_gmtoff);
    if (tm.tm_zone != nullptr) zone = tm.tm_zone;
  }
  // Read after localtime_r, which sets the zone up on first use.
  cache = Cache{secs, true, timezone, {tzname[0], tzname[1]}, offset, zone};
}

Broken Break(TimePoint t, bool utc) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = FloorDiv(ns, kNanosPerSecond);
  Broken b;
  // Because secs was rounded down, nsec lies within 0 to 999999999 for times before 1970 too.
  b.nsec = ns - secs * kNanosPerSecond;
  if (utc) {
    b.zone = "UTC";
  } else {
    LocalZone(secs, b.offset, b.zone);
  }
  // The offset is added before the split into days, so the date, weekday and day of the year are
  // all those of the chosen zone.
  const int64_t local = secs + b.offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t rem = local - days * 86400;
  CivilFromDays(days, b.year, b.month, b.day);
  b.hour = static_cast<int>(rem / 3600);
  b.minute = static_cast<int>(rem / 60 % 60);
  b.second = static_cast<int>(rem % 60);
  b.yday = static_cast<int>(days - DaysFromCivil(b.year, 1, 1)) + 1;
  // days % 7 lies within -6 to 6, and adding 11 makes it positive before the second remainder. Day
  // 0 gives 11 % 7 = 4, Thursday; day -1 gives 10 % 7 = 3, Wednesday.
  b.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  return b;
}

// Writes `offset` in the form of `t`. The Z forms shorten offset 0 to "Z", where the plain numeric
// forms write zeros. An offset of -12600 gives "-03:30" with kNumColonTZ and "-03" with
// kNumShortTZ; minutes or seconds that the form has no room for are dropped, not rounded.
void AppendZone(std::string& out, Tok t, int offset) {
  const bool z_form = t == Tok::kISO8601TZ || t == Tok::kISO8601SecondsTZ || t == Tok::kISO8601ShortTZ ||
                      t == Tok::kISO8601ColonTZ || t == Tok::kISO8601ColonSecondsTZ;
  if (offset == 0 && z_form) {
    out.push_back('Z');
    return;
  }
  int abs = offset;
  if (abs < 0) {
    out.push_back('-');
    abs = -abs;
  } else {
    out.push_back('+');
  }
  const bool colon = t == Tok::kISO8601ColonTZ || t == Tok::kNumColonTZ || t == Tok::kISO8601ColonSecondsTZ ||
                     t == Tok::kNumColonSecondsTZ;
  AppendInt(out, abs / 3600, 2);
  if (t == Tok::kNumShortTZ || t == Tok::kISO8601ShortTZ) return;
  if (colon) out.push_back(':');
  AppendInt(out, abs / 60 % 60, 2);
  if (t == Tok::kISO8601SecondsTZ || t == Tok::kNumSecondsTZ || t == Tok::kISO8601ColonSecondsTZ ||
      t == Tok::kNumColonSecondsTZ) {
    if (colon) out.push_back(':');
    AppendInt(out, abs % 60, 2);
  }
}

// Lays the nanoseconds out as nine zero-padded digits and keeps the first `digits` of them, so the
// value is cut and not rounded. 120000000 ns at 3 digits gives ".120", or ".12" when trimmed. A
// trimmed fraction of zeros writes nothing, not even the point.
void AppendFraction(std::string& out, int64_t nsec, int digits, bool trim, char point) {
  if (digits > 9) digits = 9;
  char buf[9];
  int64_t v = nsec;
  for (int k = 8; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back(point);
  out.append(buf, static_cast<size_t>(n));
}

// --- parsing ---

struct ParseState {
  std::string_view layout, text;  // whole inputs, for messages
  std::string_view value;         // what is left of the text
};

// Quotes the whole text and layout, then the text left at the point of failure and the piece of
// the layout it did not match.
Error ParseError(const ParseState& st, std::string_view value_elem, std::string_view layout_elem) {
  return Errorf("parsing time \"{}\" as \"{}\": cannot parse \"{}\" as \"{}\"", st.text, st.layout, value_elem,
                layout_elem);
}

Error RangeError(const ParseState& st, std::string_view what) {
  return Errorf("parsing time \"{}\": {} out of range", st.text, what);
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& v, bool fixed, int& out) {
  if (!IsDigitAt(v, 0)) return false;
  if (!IsDigitAt(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

// Like GetNum for one to three digits, exactly three when `fixed`. A fourth digit stays in `v` for
// whatever the layout has next.
bool GetNum3(std::string_view& v, bool fixed, int& out) {
  int n = 0, i = 0;
  for (; i < 3 && IsDigitAt(v, static_cast<size_t>(i)); ++i) n = n * 10 + (v[static_cast<size_t>(i)] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  v.remove_prefix(static_cast<size_t>(i));
  return true;
}

bool Atoi2(std::string_view s, int& out) {
  if (s.size() != 2 || !IsDigitAt(s, 0) || !IsDigitAt(s, 1)) return false;
  out = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

// A '.' or ',' then digits: the fraction as nanoseconds. Digits beyond nine are ignored.
bool ParseNanos(std::string_view digits, int64_t& nsec) {
  int64_t v = 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    if (n < 9) {
      v = v * 10 + (c - '0');
      ++n;
    }
  }
  // Scales a short fraction up to nine places: "25" is multiplied by ten seven times and becomes
  // 250000000.
  for (; n < 9; ++n) v *= 10;
  nsec = v;
  return true;
}

// Finds the name that begins `v`, removes it and gives its 0-based index. With a prefix_len the
// names are compared, and removed, by that many letters; 0 means the whole name.
bool LookupName(std::string_view& v, const char* const* names, size_t count, size_t prefix_len, int& index) {
  for (size_t k = 0; k < count; ++k) {
    std::string_view name = names[k];
    if (prefix_len > 0) name = name.substr(0, prefix_len);
    if (v.size() < name.size()) continue;
    bool eq = true;
    for (size_t c = 0; c < name.size() && eq; ++c) {
      // Setting bit 0x20 makes a letter lowercase. The names hold letters and nothing else, so a
      // byte of the text can match in its two cases and no other way.
      eq = (v[c] | 0x20) == (name[c] | 0x20);
    }
    if (eq) {
      index = static_cast<int>(k);
      v.remove_prefix(name.size());
      return true;
    }
  }
  return false;
}

// Matches literal layout text; a blank in the layout matches one or more blanks.
bool SkipLiteral(std::string_view& v, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout is also satisfied by the end of the text, so the literal "a "
      // accepts "a". Anything after the blanks in the layout still has to match.
      if (!v.empty() && v[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
      continue;
    }
    if (v.empty() || v[0] != prefix[0]) return false;
    v.remove_prefix(1);
    prefix.remove_prefix(1);
  }
  return true;
}

// Reads a numeric zone offset of form `t` from `v` into seconds east of UTC.
bool ParseOffset(std::string_view& v, Tok t, int& offset, bool& hour_range) {
  // The width of the form in bytes, sign and colons included. It also selects the positions of the
  // digits further down, which is why each group of tokens has a width of its own.
  size_t need;
  switch (t) {
    case Tok::kNumShortTZ:
    case Tok::kISO8601ShortTZ:
      need = 3;
      break;
    case Tok::kNumTZ:
    case Tok::kISO8601TZ:
      need = 5;
      break;
    case Tok::kNumColonTZ:
    case Tok::kISO8601ColonTZ:
      need = 6;
      break;
    case Tok::kNumSecondsTZ:
    case Tok::kISO8601SecondsTZ:
      need = 7;
      break;
    default:
      need = 9;
      break;
  }
  if (v.size() < need || (v[0] != '+' && v[0] != '-')) return false;
  const std::string_view s = v.substr(0, need);
  int hh = 0, mm = 0, ss = 0;
  bool ok = Atoi2(s.substr(1, 2), hh);
  switch (need) {
    case 3:
      break;
    case 5:
      ok = ok && Atoi2(s.substr(3, 2), mm);
      break;
    case 6:
      ok = ok && s[3] == ':' && Atoi2(s.substr(4, 2), mm);
      break;
    case 7:
      ok = ok && Atoi2(s.substr(3, 2), mm) && Atoi2(s.substr(5, 2), ss);
      break;
    default:
      ok = ok && s[3] == ':' && Atoi2(s.substr(4, 2), mm) && s[6] == ':' && Atoi2(s.substr(7, 2), ss);
  }
  if (!ok) return false;
  // A well-formed offset outside the limits still returns true and is consumed; the caller turns
  // hour_range into a range error, which reads differently from a syntax error. Hour 24 and minute
  // or second 60 are accepted. "-03:30" gives hh 3, mm 30 and an offset of -12600.
  hour_range = hh <= 24 && mm <= 60 && ss <= 60;
  offset = (hh * 3600 + mm * 60 + ss) * (s[0] == '-' ? -1 : 1);
  v.remove_prefix(need);
  return true;
}

}  // namespace

// The cast fixes the unit at nanoseconds, whatever tick Clock counts in.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now()); }

std::string FormatTime(TimePoint t, std::string_view layout, bool utc) {
  const Broken b = Break(t, utc);
  std::string out;
  out.reserve(layout.size() + 10);
  size_t i = 0;
  while (i < layout.size()) {
    const Chunk c = TokenAt(layout, i);
    if (c.tok == Tok::kNone) {
      // A byte that starts no token is copied as it stands. A token has a length of at least 1, so
      // either way the loop moves forward.
      out.push_back(layout[i++]);
      continue;
    }
    switch (c.tok) {
      case Tok::kLongMonth:
        out += kLongMonths[b.month - 1];
        break;
      case Tok::kMonth:
        // The short month and weekday names are the first three letters of the long ones.
        out.append(kLongMonths[b.month - 1], 3);
        break;
      case Tok::kNumMonth:
        AppendInt(out, b.month, 0);
        break;
      case Tok::kZeroMonth:
        AppendInt(out, b.month, 2);
        break;
      case Tok::kLongWeekDay:
        out += kLongDays[b.wday];
        break;
      case Tok::kWeekDay:
        out.append(kLongDays[b.wday], 3);
        break;
      case Tok::kDay:
        AppendInt(out, b.day, 0);
        break;
      case Tok::kUnderDay:
        AppendInt(out, b.day, 2, ' ');
        break;
      case Tok::kZeroDay:
        AppendInt(out, b.day, 2);
        break;
      case Tok::kUnderYearDay:
        AppendInt(out, b.yday, 3, ' ');
        break;
      case Tok::kZeroYearDay:
        AppendInt(out, b.yday, 3);
        break;
      case Tok::kHour:
        AppendInt(out, b.hour, 2);
        break;
      case Tok::kHour12:
        // On a 12-hour clock both 0 and 12 are written as 12, and 13 as 1.
        AppendInt(out, b.hour % 12 == 0 ? 12 : b.hour % 12, 0);
        break;
      case Tok::kZeroHour12:
        AppendInt(out, b.hour % 12 == 0 ? 12 : b.hour % 12, 2);
        break;
      case Tok::kMinute:
        AppendInt(out, b.minute, 0);
        break;
      case Tok::kZeroMinute:
        AppendInt(out, b.minute, 2);
        break;
      case Tok::kSecond:
        AppendInt(out, b.second, 0);
        break;
      case Tok::kZeroSecond:
        AppendInt(out, b.second, 2);
        break;
      case Tok::kLongYear:
        AppendInt(out, b.year, 4);
        break;
      case Tok::kYear:
        // The remainder of a negative year is negative, hence the second step: year -1 gives 99.
        AppendInt(out, ((b.year % 100) + 100) % 100, 2);
        break;
      case Tok::kPM:
        out += b.hour >= 12 ? "PM" : "AM";
        break;
      case Tok::kpm:
        out += b.hour >= 12 ? "pm" : "am";
        break;
      case Tok::kTZ:
        if (!b.zone.empty()) {
          out += b.zone;
        } else {
          AppendZone(out, Tok::kNumTZ, b.offset);
        }
        break;
      case Tok::kFrac0:
        // Passes the layout's own '.' or ',' on, so the output keeps the separator the layout
        // uses.
        AppendFraction(out, b.nsec, c.digits, false, layout[i]);
        break;
      case Tok::kFrac9:
        AppendFraction(out, b.nsec, c.digits, true, layout[i]);
        break;
      default:
        AppendZone(out, c.tok, b.offset);
        break;
    }
    i += c.len;
  }
  return out;
}

Result<TimePoint> ParseTime(std::string_view layout, std::string_view text) {
  ParseState st{layout, text, text};
  std::string_view& v = st.value;
  int64_t year = 0;
  // -1 marks a date field the layout did not supply. The checks after the loop use it to tell a
  // missing field, which gets a default, from one that was read and must agree with the others.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0;
  int64_t nsec = 0;
  int offset = 0;
  bool pm = false, am = false;

  size_t i = 0;
  while (true) {
    // Find the next token; the text before it is literal.
    Chunk c;
    size_t tok_pos = i;
    for (; tok_pos < layout.size(); ++tok_pos) {
      c = TokenAt(layout, tok_pos);
      if (c.tok != Tok::kNone) break;
    }
    const std::string_view literal = layout.substr(i, tok_pos - i);
    const std::string_view before = v;
    if (!SkipLiteral(v, literal)) return Fail(ParseError(st, before, literal));
    // The tail of the layout after its last token has been matched by now, so leaving here skips
    // no check.
    if (tok_pos >= layout.size()) break;
    const std::string_view elem = layout.substr(tok_pos, c.len);
    i = tok_pos + c.len;
    const std::string_view hold = v;
    bool ok = true;
    std::string_view range;
    switch (c.tok) {
      case Tok::kYear: {
        int y = 0;
        ok = v.size() >= 2 && Atoi2(v.substr(0, 2), y);
        if (ok) {
          v.remove_prefix(2);
          // Two-digit years from 69 up belong to the 1900s and the rest to the 2000s: 69 is 1969
          // and 68 is 2068.
          year = y + (y >= 69 ? 1900 : 2000);
        }
        break;
      }
      case Tok::kLongYear:
        ok = v.size() >= 4 && IsDigitAt(v, 0) && IsDigitAt(v, 1) && IsDigitAt(v, 2) && IsDigitAt(v, 3);
        if (ok) {
          year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
          v.remove_prefix(4);
        }
        break;
      case Tok::kLongMonth:
      case Tok::kMonth:
        ok = LookupName(v, kLongMonths, 12, c.tok == Tok::kMonth ? 3 : 0, month);
        // LookupName counts from 0. After a failed lookup the sum means nothing, but the error
        // return below comes before any use of it.
        month += 1;
        break;
      case Tok::kNumMonth:
      case Tok::kZeroMonth:
        ok = GetNum(v, c.tok == Tok::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Tok::kLongWeekDay:
      case Tok::kWeekDay: {
        // The weekday must be a known name but is not compared with the date, so a wrong weekday
        // is accepted.
        int ignored = 0;
        ok = LookupName(v, kLongDays, 7, c.tok == Tok::kWeekDay ? 3 : 0, ignored);
        break;
      }
      case Tok::kDay:
      case Tok::kUnderDay:
      case Tok::kZeroDay:
        // The padded form takes one blank before the digits, but "5" without it is read as well.
        if (c.tok == Tok::kUnderDay && !v.empty() && v[0] == ' ') v.remove_prefix(1);
        ok = GetNum(v, c.tok == Tok::kZeroDay, day);
        // The day's range depends on the month and the year, which may come later in the layout,
        // so it is checked after the loop.
        break;
      case Tok::kUnderYearDay:
      case Tok::kZeroYearDay:
        for (int k = 0; k < 2 && c.tok == Tok::kUnderYearDay && !v.empty() && v[0] == ' '; ++k) v.remove_prefix(1);
        ok = GetNum3(v, c.tok == Tok::kZeroYearDay, yday);
        // 366 passes here for any year; the walk through the months after the loop rejects it when
        // the year is not a leap year.
        if (ok && (yday < 1 || yday > 366)) range = "day-of-year";
        break;
      case Tok::kHour:
        ok = GetNum(v, false, hour);
        if (ok && hour > 23) range = "hour";
        break;
      case Tok::kHour12:
      case Tok::kZeroHour12:
        ok = GetNum(v, c.tok == Tok::kZeroHour12, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Tok::kMinute:
      case Tok::kZeroMinute:
        ok = GetNum(v, c.tok == Tok::kZeroMinute, minute);
        if (ok && minute > 59) range = "minute";
        break;
      case Tok::kSecond:
      case Tok::kZeroSecond: {
        ok = GetNum(v, c.tok == Tok::kZeroSecond, second);
        if (!ok) break;
        if (second > 59) {
          range = "second";
          break;
        }
        // A fraction may follow the seconds even when the layout has none.
        const bool next_is_frac = i < layout.size() && IsFrac(TokenAt(layout, i).tok);
        // `i` already points past the seconds token. When the layout has its own fraction next,
        // the text is left for that token, which applies its own digit count. Otherwise layout
        // "05" reads "07.25" as 7 s and 250000000 ns.
        if (!next_is_frac && v.size() >= 2 && (v[0] == '.' || v[0] == ',') && IsDigitAt(v, 1)) {
          size_t n = 1;
          while (IsDigitAt(v, n)) ++n;
          ParseNanos(v.substr(1, n - 1), nsec);
          v.remove_prefix(n);
        }
        break;
      }
      case Tok::kPM:
      case Tok::kpm: {
        if (v.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = v.substr(0, 2);
        const bool upper = c.tok == Tok::kPM;
        // The case has to match the token: a layout with "PM" does not accept "pm".
        if (p == (upper ? "PM" : "pm")) {
          pm = true;
        } else if (p == (upper ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        if (ok) v.remove_prefix(2);
        break;
      }
      case Tok::kTZ: {
        // Only "UTC" names a known zone; other abbreviations read as offset 0.
        size_t n = 0;
        while (n < v.size() && n < 5 && v[n] >= 'A' && v[n] <= 'Z') ++n;
        // Three to five capitals count as an abbreviation. Shorter runs fail, and a sixth capital
        // is left for the next part of the layout.
        ok = n >= 3;
        if (ok) {
          offset = 0;
          v.remove_prefix(n);
        }
        break;
      }
      case Tok::kFrac0: {
        // The text must have as many digits as the layout has zeros, plus the separator. A further
        // digit stays in `v` and has to match what follows in the layout.
        const size_t need = static_cast<size_t>(c.digits) + 1;
        ok = v.size() >= need && (v[0] == '.' || v[0] == ',') && ParseNanos(v.substr(1, need - 1), nsec);
        if (ok) v.remove_prefix(need);
        break;
      }
      case Tok::kFrac9: {
        // Leaving here keeps `ok` true with nothing consumed, which is what makes the nines
        // optional where the zeros are required.
        if (v.size() < 2 || (v[0] != '.' && v[0] != ',') || !IsDigitAt(v, 1)) break;  // fraction left out
        size_t n = 1;
        while (IsDigitAt(v, n)) ++n;
        ParseNanos(v.substr(1, n - 1), nsec);
        v.remove_prefix(n);
        break;
      }
      default: {  // numeric zones
        const bool z_form = c.tok == Tok::kISO8601TZ || c.tok == Tok::kISO8601SecondsTZ ||
                            c.tok == Tok::kISO8601ShortTZ || c.tok == Tok::kISO8601ColonTZ ||
                            c.tok == Tok::kISO8601ColonSecondsTZ;
        // A literal Z is read by the Z forms alone; "-07:00" in the layout insists on a signed
        // offset.
        if (z_form && !v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          offset = 0;
          break;
        }
        bool in_range = true;
        ok = ParseOffset(v, c.tok, offset, in_range);
        if (ok && !in_range) range = "time zone offset";
        break;
      }
    }
    // `range` is set only after a field was read, so it does not hide a syntax error. `hold` was
    // saved before the token took anything, so the message shows the text from the start of the
    // field.
    if (!range.empty()) return Fail(RangeError(st, range));
    if (!ok) return Fail(ParseError(st, hold, elem));
  }
  if (!v.empty()) return Failf("parsing time \"{}\": extra text: \"{}\"", text, v);

  // Applied after the loop because the marker may stand before or after the hour. 3 PM becomes 15,
  // 12 PM stays 12 and 12 AM becomes 0.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (yday >= 0) {
    // Takes whole months off the day of the year. Day 60 leaves 29 after January: in 2024 that is
    // 29 February, in 2023 it goes past February's 28 days and becomes 1 March.
    int m = 1, d = yday;
    while (m <= 12 && d > DaysIn(m, year)) d -= DaysIn(m, year), ++m;
    // Month 13 is reached when the year is too short for the day, as with day 366 of 2023.
    if (m > 12) return Fail(RangeError(st, "day-of-year"));
    // A month or day that was also given must name the same date.
    if ((month >= 0 && month != m) || (day >= 0 && day != d)) return Fail(RangeError(st, "day-of-year"));
    month = m;
    day = d;
  } else {
    // A missing month or day becomes 1. A missing year stays 0, which is too far back for a 64-bit
    // nanosecond count, so a layout without a year ends in the "time" range error below.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  if (day < 1 || day > DaysIn(month, year)) return Fail(RangeError(st, "day"));

  // The fields are local to the offset, and subtracting it gives UTC: 12:00 at +02:00 is 10:00.
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // One second is held back from the limit so that secs * kNanosPerSecond + nsec cannot overflow.
  // The accepted years run from about 1677 to 2262.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMax || secs < -kMax) return Fail(RangeError(st, "time"));
  return TimePoint(std::chrono::nanoseconds(secs * kNanosPerSecond + nsec));
}

namespace {

// The form nearly every stored time has, "2006-01-02 15:04:05.999999999-07:00"
// (a "T" for the space, the fraction or the zone left out), read without the
// layout walk, which costs twenty times as much and is most of what a scan of
// many rows spends on their times. Anything else, or a field out of range,
// is left to the walk, whose answer (and error) holds.
std::optional<TimePoint> ParseCommonStoredTime(std::string_view t) {
  // Reads n digits at a fixed position without a bounds check; the length tests ahead of its calls
  // are what keep it inside the text.
  const auto digits = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (t[k] < '0' || t[k] > '9') return false;
      out = out * 10 + (t[k] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test has to come first, since the rest index up to byte 18. In "2024-03-05
  // 07:08:09" the separators stand at 4, 7, 10, 13 and 16.
  if (t.size() < 19 || !digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
      !digits(8, 2, day) || (t[10] != ' ' && t[10] != 'T') || !digits(11, 2, hour) || t[13] != ':' ||
      !digits(14, 2, minute) || t[16] != ':' || !digits(17, 2, second)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nsec = 0;
  if (i < t.size() && t[i] == '.') {
    const size_t from = ++i;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // A tenth digit goes to the layout walk, where ParseNanos ignores digits past the ninth.
      if (i - from == 9) return std::nullopt;
      nsec = nsec * 10 + (t[i] - '0');
    }
    // A point without digits is not this form.
    if (i == from) return std::nullopt;
    for (size_t n = i - from; n < 9; ++n) nsec *= 10;
  }
  int offset = 0;
  if (i < t.size()) {
    int oh = 0, om = 0;
    // The zone must be exactly the last six bytes, so nothing can follow it. Its limits are
    // tighter than ParseOffset's: an hour of 24 is left to the walk. Without a zone the offset
    // stays 0 and the time is read as UTC.
    if (t.size() - i != 6 || (t[i] != '+' && t[i] != '-') || !digits(i + 1, 2, oh) || t[i + 3] != ':' ||
        !digits(i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
  }
  // The month is tested before DaysIn uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return TimePoint(std::chrono::nanoseconds(secs * kNanosPerSecond + nsec));
}

}  // namespace

Result<TimePoint> ParseStoredTime(std::string_view text) {
  // The stored forms in the order SQLite drivers try them; a trailing "Z"
  // is UTC.
  static constexpr std::string_view kForms[] = {
      "2006-01-02 15:04:05.999999999-07:00",
      "2006-01-02T15:04:05.999999999-07:00",
      "2006-01-02 15:04:05.999999999",
      "2006-01-02T15:04:05.999999999",
      "2006-01-02 15:04",
      "2006-01-02T15:04",
      "2006-01-02",
  };
  // Works on a trimmed view and keeps `text` whole for the error message. Blanks go first, so that
  // a "Z" in front of them is found.
  std::string_view t = text;
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // With the Z gone the text has no zone, and both readers take that as offset 0.
  if (!t.empty() && t.back() == 'Z') t.remove_suffix(1);
  if (auto fast = ParseCommonStoredTime(t)) return *fast;
  for (std::string_view form : kForms) {
    // The first layout that fits wins. The errors of the single layouts are dropped, and the
    // caller gets one message about the whole text.
    if (auto r = ParseTime(form, t)) return r;
  }
  return Failf("cannot parse stored time \"{}\"", text);
}

// --- durations ---

namespace {

// Writes the fraction of v / 10^prec (".25"), trailing zeros dropped and the
// point too when nothing is left; returns v / 10^prec.
uint64_t PrependFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int k = 0; k < prec; ++k) {
    const int digit = static_cast<int>(v % 10);
    // Zeros are skipped until the first digit that is not zero and kept from there on, so 1005
    // with prec 3 still reads "1.005".
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void PrependInt(std::string& rev, uint64_t v) {
  // The loop runs at least once, so zero is written as "0", as in "1h0m0s".
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

// Below one second a single unit is used, with a fraction if needed: 1500 ns is "1.5µs". From one
// second up it writes seconds, then minutes and hours while anything is left: 90500000000 ns is
// "1m30.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Built back to front, then reversed.
  std::string rev;
  // Negated as an unsigned number, because the smallest int64_t has no positive counterpart.
  uint64_t u = n < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec;
    if (u < 1000) {
      prec = 0;
      rev += "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "s\xB5\xC2";  // "µs", reversed byte by byte
    } else {
      prec = 6;
      rev += "sm";
    }
    u = PrependFrac(rev, u, prec);
    PrependInt(rev, u);
  } else {
    rev.push_back('s');
    u = PrependFrac(rev, u, 9);
    PrependInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      PrependInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        PrependInt(rev, u);
      }
    }
  }
  // Appended last, so that it comes first once the string is reversed.
  if (n < 0) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Errorf("time: invalid duration \"{}\"", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  // A bare number is a count of nanoseconds, as a number read from a
  // configuration file is.
  {
    size_t k = 0;
    while (IsDigitAt(s, k)) ++k;
    if (k == s.size()) {
      uint64_t v = 0;
      for (char c : s) {
        // Tested before multiplying: up to this bound v * 10 + 9 still fits in 64 bits.
        if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      // A magnitude of 2^63 is allowed with a minus sign only, since the int64_t range reaches one
      // further on the negative side.
      if (v > (uint64_t{1} << 63) || (!neg && v == (uint64_t{1} << 63))) return invalid();
      return std::chrono::nanoseconds(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
    }
  }

  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  // Each pass reads one number with its unit and adds it to the total: "1h30m" is 3600000000000 +
  // 1800000000000 ns. Units may repeat and come in any order.
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigitAt(s, 0))) return invalid();
    uint64_t v = 0;
    size_t k = 0;
    for (; IsDigitAt(s, k); ++k) {
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[k] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = k > 0;
    s.remove_prefix(k);
    // The fraction is kept as a whole number and a power of ten: ".25" gives f 25 and scale 100.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; IsDigitAt(s, j); ++j) {
        // Digits past the limit are still counted in `j`, so they are removed from the text and
        // not taken for a unit.
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;  // further digits are beyond any precision
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on one side of the point at least: "1.s" and ".5s" are valid, ".s" is not.
    if (!pre && !post) return invalid();
    // A unit runs up to the next digit or point, so in "1h-30m" the unit is "h-", which is
    // unknown. A sign is read once, at the front of the whole text.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigitAt(s, u)) ++u;
    if (u == 0) return Failf("time: missing unit in duration \"{}\"", orig);
    const std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_name == "ns") {
      // The two byte sequences are the micro sign and the Greek letter mu in UTF-8.
      unit = 1;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = 1000;
    } else if (unit_name == "ms") {
      unit = 1'000'000;
    } else if (unit_name == "s") {
      unit = 1'000'000'000;
    } else if (unit_name == "m") {
      unit = 60'000'000'000;
    } else if (unit_name == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Failf("time: unknown unit \"{}\" in duration \"{}\"", unit_name, orig);
    }
    // Tested by division, before the product could wrap.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Converts the fraction to nanoseconds and cuts off the rest: for ".25h" 25 * (3600000000000
      // / 100) is 900000000000, or 15 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A total of 2^63 fits only as a negative duration, which has returned by now.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Steps by calendar days and keeps the local time of day, so a step over a daylight saving change
// is not a multiple of 24 hours.
TimePoint LocalDaysBefore(TimePoint t, int days) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // std::tm has no field below a second, so the rest is set aside here and added back at the end.
  const auto frac = t - secs;
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The day may drop below 1, and mktime carries it into earlier months: 3 March less 5 days is
  // day -2, which is 26 February in a common year.
  tm.tm_mday -= days;
  // -1 lets mktime work out whether daylight saving applies on the new date; the old date's flag
  // could shift the result by an hour.
  tm.tm_isdst = -1;
  const std::time_t back = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(back) + frac;
}

// Tries today, tomorrow and the day after, and returns the first instant strictly later than
// `now`. At 14:00 a request for 09:30 gives tomorrow, and so does one made at exactly 09:30.
TimePoint NextLocalTimeOfDay(TimePoint now, int hour, int minute) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm tm{};
  localtime_r(&tt, &tm);
  for (int add = 0; add < 3; ++add) {
    // Each pass starts from a fresh copy, because mktime rewrites the fields of the one it is
    // given.
    std::tm day = tm;
    day.tm_mday += add;
    day.tm_hour = hour;
    day.tm_min = minute;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    const TimePoint at = std::chrono::system_clock::from_time_t(std::mktime(&day));
    if (at > now) return at;
  }
  // Reached when none of the three days gave a later instant, so the result still lies after
  // `now`.
  return now + std::chrono::hours(24);
}

// Uses the steady clock, so changes to the wall clock do not affect it. Part of a millisecond is
// dropped: 1.9 ms counts as 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qelvar::core

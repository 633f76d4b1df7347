/*
 * Converts column values between the borrowed and owned forms, between stored times and time
 * points, and looks up row columns by name. Value's own readers go through Ref(), so the number
 * and text rules live once, in ValueRef. Times are written as text but read from text, integers or
 * reals. Lookups that find nothing return references to function-local statics, which stay valid
 * after the row is gone.
 */
#include "platform/sql/value.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace qelvar::sql {

int64_t ValueRef::AsInt() const {
  switch (type) {
    case Type::kInteger:
      return integer;
    case Type::kReal:
      return static_cast<int64_t>(real);
    case Type::kText:
    case Type::kBlob: {
      // The view need not end in a NUL, which strtoll needs, hence the copy. Only the leading
      // number counts: "12abc" gives 12, "abc" gives 0, and "1e3" gives 1 here but 1000 in AsReal.
      std::string s(bytes);
      return std::strtoll(s.c_str(), nullptr, 10);
    }
    case Type::kNull:
      break;
  }
  return 0;
}

double ValueRef::AsReal() const {
  switch (type) {
    case Type::kInteger:
      return static_cast<double>(integer);
    case Type::kReal:
      return real;
    case Type::kText:
    case Type::kBlob: {
      std::string s(bytes);
      return std::strtod(s.c_str(), nullptr);
    }
    case Type::kNull:
      break;
  }
  return 0;
}

std::string_view ValueRef::AsText() const {
  return type == Type::kText || type == Type::kBlob ? bytes : std::string_view();
}

std::string ValueRef::ToString() const {
  switch (type) {
    case Type::kInteger:
      return std::to_string(integer);
    case Type::kReal:
      return fmt::format("{}", real);
    case Type::kText:
    case Type::kBlob:
      return std::string(bytes);
    case Type::kNull:
      break;
  }
  return "";
}

Value::Value(core::TimePoint t) : v_(FormatTimeValue(t)) {}

// Copies text and blob bytes, so the result outlives the statement's buffer. For NULL, v_ keeps
// its default monostate.
Value::Value(const ValueRef& ref) {
  switch (ref.type) {
    case Type::kNull:
      break;
    case Type::kInteger:
      v_ = ref.integer;
      break;
    case Type::kReal:
      v_ = ref.real;
      break;
    case Type::kText:
      v_ = std::string(ref.bytes);
      break;
    case Type::kBlob:
      v_ = Blob{std::string(ref.bytes)};
      break;
  }
}

ValueRef Value::Ref() const {
  ValueRef r;
  // type() casts the variant's index, so the alternatives of v_ must stay in the order of Type.
  r.type = type();
  switch (r.type) {
    case Type::kNull:
      break;
    case Type::kInteger:
      r.integer = std::get<int64_t>(v_);
      break;
    case Type::kReal:
      r.real = std::get<double>(v_);
      break;
    case Type::kText:
      // Points into v_, so assigning to this Value also ends the view.
      r.bytes = std::get<std::string>(v_);
      break;
    case Type::kBlob:
      r.bytes = std::get<Blob>(v_).bytes;
      break;
  }
  return r;
}

namespace {
constexpr std::string_view kZeroTime = "0001-01-01 00:00:00+00:00";
}

std::string FormatTimeValue(core::TimePoint t) {
  // The zero time point is the Unix epoch, so a real 1970-01-01 00:00:00 UTC is stored as year 1
  // too.
  if (t.time_since_epoch().count() == 0) return std::string(kZeroTime);
  return core::FormatTime(t, core::kSQLTime);
}

core::Result<core::TimePoint> ParseTimeValue(const ValueRef& v) {
  switch (v.type) {
    case Type::kNull:
      return core::TimePoint{};
    case Type::kInteger:
      return core::TimePoint(std::chrono::seconds(v.integer));
    case Type::kReal:
      // Fractional Unix seconds, rounded to the nearest nanosecond: 1.5 becomes 1500000000 ns.
      return core::TimePoint(std::chrono::nanoseconds(static_cast<int64_t>(std::llround(v.real * 1e9))));
    case Type::kText:
    case Type::kBlob:
      break;
  }
  std::string_view text = v.bytes;
  // Year 1 (the zero time of other writers) lies outside a 64-bit nanosecond clock.
  if (text.empty() || text.starts_with("0001-01-01")) return core::TimePoint{};
  return core::ParseStoredTime(text);
}

// ---------------------------------------------------------------------------
// Rows.

namespace {
const std::vector<std::string>& EmptyColumns() {
  static const std::vector<std::string> empty;
  return empty;
}
const Value& NullValue() {
  static const Value null;
  return null;
}
}  // namespace

const std::vector<std::string>& Row::Columns() const { return columns_ ? *columns_ : EmptyColumns(); }

int Row::ColumnIndex(std::string_view column) const {
  if (!columns_) return -1;
  // Matching is exact, including case, and the first of duplicate names wins.
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return static_cast<int>(i);
  }
  return -1;
}

const Value& Row::Get(std::string_view column) const {
  int i = ColumnIndex(column);
  // The size check covers a row with fewer values than column names.
  return i < 0 || static_cast<size_t>(i) >= values_.size() ? NullValue() : values_[static_cast<size_t>(i)];
}

const std::vector<std::string>& Rows::Columns() const { return columns_ ? *columns_ : EmptyColumns(); }

}  // namespace qelvar::sql

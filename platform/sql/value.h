// The values of platform/sql: what a statement binds and what a query reads,
// owned (Value, Row, Rows) or borrowed (ValueRef, Args), and the stored forms
// of a time. sql.h includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::sql {

// A byte string column value (SQLite BLOB).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

enum class Type { kNull, kInteger, kReal, kText, kBlob };

// A borrowed view of one column value; valid until the statement steps again or
// the owning Value is destroyed.
struct ValueRef {
  Type type = Type::kNull;
  int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // text or blob bytes

  bool is_null() const { return type == Type::kNull; }
  // SQLite-like conversions: a NULL reads 0 / "" ; text is parsed as a number.
  int64_t AsInt() const;
  double AsReal() const;
  std::string_view AsText() const;  // the bytes of text or blob; "" for NULL and numbers
  std::string ToString() const;     // numbers in their SQLite text form
};

// One owned value bound to or read from a statement. Implicit from the C++
// types callers bind: integers, bool (0/1), floating point, text, Blob,
// nullptr/nullopt (NULL), optionals, and time points (stored form kSQLTime).
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  template <typename F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
  Value(F f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}
  Value(core::TimePoint t);
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  explicit Value(const ValueRef& ref);

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  ValueRef Ref() const;
  int64_t AsInt() const { return Ref().AsInt(); }
  double AsReal() const { return Ref().AsReal(); }
  std::string_view AsText() const { return Ref().AsText(); }
  std::string ToString() const { return Ref().ToString(); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

// Reads a stored time: the mapper's form, RFC 3339, offset-less text (as UTC) or
// an integer of Unix seconds. NULL and "0001-01-01..." read as the zero time.
core::Result<core::TimePoint> ParseTimeValue(const ValueRef& v);
// The stored text form of a time (kSQLTime, local zone); the zero time point
// is written as "0001-01-01 00:00:00+00:00".
std::string FormatTimeValue(core::TimePoint t);

// The bound values of one statement: `pool.Exec("... WHERE a = ? AND b = ?", {a, b})`.
// Borrows the values; they must outlive the call.
class Args {
 public:
  Args() = default;
  // The list's array lives until the end of the call's full expression, which
  // is as long as Args is used.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
  Args(std::initializer_list<Value> values) : data_(values.begin()), size_(values.size()) {}
#pragma GCC diagnostic pop
  Args(const std::vector<Value>& values) : data_(values.data()), size_(values.size()) {}
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](size_t i) const { return data_[i]; }

 private:
  const Value* data_ = nullptr;
  size_t size_ = 0;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// One materialised row. Columns by index or by name; a missing name reads NULL.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& Columns() const;
  const Value& operator[](size_t i) const { return values_[i]; }
  const Value& Get(std::string_view column) const;
  int ColumnIndex(std::string_view column) const;  // -1 when absent
  bool IsNull(size_t i) const { return values_[i].is_null(); }
  int64_t Int(size_t i) const { return values_[i].AsInt(); }
  double Real(size_t i) const { return values_[i].AsReal(); }
  bool Bool(size_t i) const { return values_[i].AsInt() != 0; }
  std::string Text(size_t i) const { return std::string(values_[i].AsText()); }
  core::Result<core::TimePoint> Time(size_t i) const { return ParseTimeValue(values_[i].Ref()); }
  const std::vector<Value>& Values() const { return values_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// The rows of a query, read in full.
class Rows {
 public:
  const std::vector<std::string>& Columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_[i]; }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  friend class Stmt;
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

}  // namespace qelvar::sql

// The description of a record's table: how each field type maps to a column
// (ColumnTraits), the columns with their options, the JSON form and the hooks
// (Table<T>, TableSpec), the context a hook runs in, and the DDL made from
// the description. orm.h includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/json_writer.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/json.h"
#include "platform/sql/value.h"

namespace qelvar::orm {

using core::Error;
using core::Status;
using core::TimePoint;

// A byte-string column ("blob").
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// How a C++ field type maps to a column. Specialise for your own types with:
//   static constexpr std::string_view kType;         default SQL type
//   static constexpr std::string_view kZeroLiteral;  its zero value as an SQL literal
//   static sql::Value ToValue(const M&);
//   static Status FromValue(const sql::ValueRef&, M&);
//   static bool IsZero(const M&);
//   static void WriteJson(core::JsonWriter&, const M&);
// and optionally static void SetTime(M&, TimePoint) for automatic times, and
// static bool IsEmpty(const M&) where "omitted when empty" in the JSON form
// leaves out more than the zero value.
template <typename M, typename Enable = void>
struct ColumnTraits;

template <>
struct ColumnTraits<std::string> {
  static constexpr std::string_view kType = "text";
  static constexpr std::string_view kZeroLiteral = "''";
  static sql::Value ToValue(const std::string& v) { return sql::Value(v); }
  static Status FromValue(const sql::ValueRef& v, std::string& out);
  static bool IsZero(const std::string& v) { return v.empty(); }
  static void WriteJson(core::JsonWriter& w, const std::string& v) { w.String(v); }
};

template <>
struct ColumnTraits<bool> {
  static constexpr std::string_view kType = "numeric";
  static constexpr std::string_view kZeroLiteral = "false";
  static sql::Value ToValue(bool v) { return sql::Value(v); }
  static Status FromValue(const sql::ValueRef& v, bool& out);
  static bool IsZero(bool v) { return !v; }
  static void WriteJson(core::JsonWriter& w, bool v) { w.Bool(v); }
};

template <typename I>
struct ColumnTraits<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view kType = "integer";
  static constexpr std::string_view kZeroLiteral = "0";
  static constexpr bool kInteger = true;
  static sql::Value ToValue(I v) { return sql::Value(v); }
  static Status FromValue(const sql::ValueRef& v, I& out) {
    out = static_cast<I>(v.AsInt());
    return {};
  }
  static bool IsZero(I v) { return v == 0; }
  static void WriteJson(core::JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
};

template <typename F>
struct ColumnTraits<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  static constexpr std::string_view kType = "real";
  static constexpr std::string_view kZeroLiteral = "0";
  static sql::Value ToValue(F v) { return sql::Value(v); }
  static Status FromValue(const sql::ValueRef& v, F& out) {
    out = static_cast<F>(v.AsReal());
    return {};
  }
  static bool IsZero(F v) { return v == 0; }
  static void WriteJson(core::JsonWriter& w, F v) { w.Number(static_cast<double>(v)); }
};

// Times are stored in the one stored form (kSQLTime); JSON output is RFC 3339
// with offset and up to nine fraction digits.
template <>
struct ColumnTraits<TimePoint> {
  static constexpr std::string_view kType = "datetime";
  static constexpr std::string_view kZeroLiteral = "'0001-01-01 00:00:00+00:00'";
  static sql::Value ToValue(TimePoint v) { return sql::Value(v); }
  static Status FromValue(const sql::ValueRef& v, TimePoint& out);
  static bool IsZero(TimePoint v) { return v.time_since_epoch().count() == 0; }
  static void WriteJson(core::JsonWriter& w, TimePoint v);
  static void SetTime(TimePoint& field, TimePoint now) { field = now; }
};

// An optional value: NULL when absent, and JSON null.
template <typename M>
struct ColumnTraits<std::optional<M>> {
  using Inner = ColumnTraits<M>;
  static constexpr std::string_view kType = Inner::kType;
  static constexpr std::string_view kZeroLiteral = "NULL";
  static constexpr bool kNullable = true;
  static sql::Value ToValue(const std::optional<M>& v) { return v ? Inner::ToValue(*v) : sql::Value(); }
  static Status FromValue(const sql::ValueRef& v, std::optional<M>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    M m{};
    auto st = Inner::FromValue(v, m);
    if (!st) return st;
    out = std::move(m);
    return {};
  }
  static bool IsZero(const std::optional<M>& v) { return !v.has_value(); }
  static void WriteJson(core::JsonWriter& w, const std::optional<M>& v) {
    if (v) {
      Inner::WriteJson(w, *v);
    } else {
      w.Null();
    }
  }
  static void SetTime(std::optional<M>& field, TimePoint now) requires std::is_same_v<M, TimePoint> { field = now; }
};

// Lists stored as JSON text; NULL or empty text reads as an empty list.
template <>
struct ColumnTraits<std::vector<std::string>> {
  static constexpr std::string_view kType = "text";
  static constexpr std::string_view kZeroLiteral = "''";
  static sql::Value ToValue(const std::vector<std::string>& v);
  static Status FromValue(const sql::ValueRef& v, std::vector<std::string>& out);
  static bool IsZero(const std::vector<std::string>& v) { return v.empty(); }
  static void WriteJson(core::JsonWriter& w, const std::vector<std::string>& v);
};
template <>
struct ColumnTraits<std::vector<double>> {
  static constexpr std::string_view kType = "text";
  static constexpr std::string_view kZeroLiteral = "''";
  static sql::Value ToValue(const std::vector<double>& v);
  static Status FromValue(const sql::ValueRef& v, std::vector<double>& out);
  static bool IsZero(const std::vector<double>& v) { return v.empty(); }
  static void WriteJson(core::JsonWriter& w, const std::vector<double>& v);
};
template <>
struct ColumnTraits<std::vector<int64_t>> {
  static constexpr std::string_view kType = "text";
  static constexpr std::string_view kZeroLiteral = "''";
  static sql::Value ToValue(const std::vector<int64_t>& v);
  static Status FromValue(const sql::ValueRef& v, std::vector<int64_t>& out);
  static bool IsZero(const std::vector<int64_t>& v) { return v.empty(); }
  static void WriteJson(core::JsonWriter& w, const std::vector<int64_t>& v);
};

template <>
struct ColumnTraits<Bytes> {
  static constexpr std::string_view kType = "blob";
  static constexpr std::string_view kZeroLiteral = "X''";
  static sql::Value ToValue(const Bytes& v);
  static Status FromValue(const sql::ValueRef& v, Bytes& out);
  static bool IsZero(const Bytes& v) { return v.empty(); }
  // Base64, as encoding/json writes a byte string.
  static void WriteJson(core::JsonWriter& w, const Bytes& v);
};

// JSON, UpgradeOptions, UpgradeDetails: the object, or null without a map.
template <typename J>
struct ColumnTraits<J, std::enable_if_t<std::is_base_of_v<JSON, J>>> {
  static constexpr std::string_view kType = "json";
  static constexpr std::string_view kZeroLiteral = "NULL";
  static constexpr bool kNullable = true;
  static sql::Value ToValue(const J& v) { return v.Value(); }
  static Status FromValue(const sql::ValueRef& v, J& out) { return out.Scan(v); }
  static bool IsZero(const J& v) { return !v.has_value(); }
  // An empty map is left out of the JSON form too, though it is stored as {}.
  static bool IsEmpty(const J& v);
  static void WriteJson(core::JsonWriter& w, const J& v);
};

// RawJSON: embedded verbatim, null when empty.
template <>
struct ColumnTraits<RawJSON> {
  static constexpr std::string_view kType = "json";
  static constexpr std::string_view kZeroLiteral = "NULL";
  static constexpr bool kNullable = true;
  static sql::Value ToValue(const RawJSON& v) { return v.Value(); }
  static Status FromValue(const sql::ValueRef& v, RawJSON& out) { return out.Scan(v); }
  static bool IsZero(const RawJSON& v) { return v.empty(); }
  static void WriteJson(core::JsonWriter& w, const RawJSON& v) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.text());
    }
  }
};

template <typename J>
bool ColumnTraits<J, std::enable_if_t<std::is_base_of_v<JSON, J>>>::IsEmpty(const J& v) {
  return detail::IsEmptyObject(v);
}

template <typename J>
void ColumnTraits<J, std::enable_if_t<std::is_base_of_v<JSON, J>>>::WriteJson(core::JsonWriter& w, const J& v) {
  detail::WriteJsonObject(w, v);
}

// ---------------------------------------------------------------------------
// Descriptors.

class DB;
class HookContext;

namespace detail {

// Type-erased operations of one field type.
struct ColumnOps {
  sql::Value (*to_value)(const void* field);
  Status (*from_value)(const sql::ValueRef& v, void* field);
  bool (*is_zero)(const void* field);
  bool (*is_empty)(const void* field);  // for "omitted when empty" in the JSON form
  void (*write_json)(core::JsonWriter& w, const void* field);
  void (*set_time)(void* field, TimePoint now);  // null unless a time type
  // `now` in this type's stored form; null unless a time type.
  sql::Value (*time_value)(TimePoint now);
  // The value as this type stores it (decoded, then encoded again).
  Status (*normalize)(const sql::ValueRef& v, sql::Value& out);
  std::string_view sql_type;
  std::string_view zero_literal;
  bool is_integer;
  bool nullable;
};

template <typename M>
const ColumnOps* OpsFor() {
  using Tr = ColumnTraits<M>;
  static const ColumnOps ops = [] {
    ColumnOps o{};
    o.to_value = [](const void* f) { return Tr::ToValue(*static_cast<const M*>(f)); };
    o.from_value = [](const sql::ValueRef& v, void* f) { return Tr::FromValue(v, *static_cast<M*>(f)); };
    o.is_zero = [](const void* f) { return Tr::IsZero(*static_cast<const M*>(f)); };
    if constexpr (requires(const M& m) { Tr::IsEmpty(m); }) {
      o.is_empty = [](const void* f) { return Tr::IsEmpty(*static_cast<const M*>(f)); };
    } else {
      o.is_empty = o.is_zero;
    }
    o.write_json = [](core::JsonWriter& w, const void* f) { Tr::WriteJson(w, *static_cast<const M*>(f)); };
    if constexpr (requires(M & m, TimePoint t) { Tr::SetTime(m, t); }) {
      o.set_time = [](void* f, TimePoint now) { Tr::SetTime(*static_cast<M*>(f), now); };
      o.time_value = [](TimePoint now) {
        M m{};
        Tr::SetTime(m, now);
        return Tr::ToValue(m);
      };
    }
    o.normalize = [](const sql::ValueRef& v, sql::Value& out) -> Status {
      M m{};
      auto st = Tr::FromValue(v, m);
      if (!st) return st;
      out = Tr::ToValue(m);
      return {};
    };
    o.sql_type = Tr::kType;
    o.zero_literal = Tr::kZeroLiteral;
    if constexpr (requires { Tr::kInteger; }) o.is_integer = Tr::kInteger;
    if constexpr (requires { Tr::kNullable; }) o.nullable = Tr::kNullable;
    return o;
  }();
  return &ops;
}

struct IndexRef {
  std::string name;  // empty: "idx_<table>_<column>"
  bool unique = false;
};

struct ColumnSpec {
  std::string name;
  size_t offset = 0;  // of the field from the start of the record
  const ColumnOps* ops = nullptr;
  std::string sql_type;  // empty: the type's default
  bool primary_key = false;
  bool auto_increment = true;  // integer primary keys only
  bool not_null = false;
  bool unique = false;  // table constraint "uni_<table>_<column>"
  bool soft_delete = false;
  bool create_time = false;
  bool update_time = false;
  bool explicit_auto_time = false;  // CreateTime()/UpdateTime()/SoftDelete()/NoAutoTime() given
  std::optional<std::string> default_literal;
  std::vector<IndexRef> indexes;
  std::string json_key;  // empty: the column name
  bool json = true;
  bool omit_empty = false;
};

// One entry of a record's JSON object, in field order.
struct JsonEntry {
  enum Kind { kColumn, kNested, kField, kCustom } kind = kColumn;
  size_t column = 0;  // kColumn
  std::string key;    // kNested, kField
  std::vector<JsonEntry> nested;
  size_t offset = 0;                                                  // kField: the field
  const ColumnOps* ops = nullptr;                                     // kField
  bool omit_empty = false;                                            // kField
  std::function<void(core::JsonWriter&, const void* record)> custom;  // kCustom
};

using BeforeHook = std::function<Status(void* record, HookContext& ctx)>;
using AfterHook = std::function<void(void* record, HookContext& ctx)>;

struct Hooks {
  BeforeHook before_create, before_update, before_delete, after_find;
  AfterHook after_create, after_update, after_delete;
};

struct TableCache;  // prepared SQL texts, built on first use

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::vector<JsonEntry> json;
  Hooks hooks;
  mutable std::once_flag cache_once;
  mutable std::unique_ptr<TableCache> cache;
  TableSpec();
  ~TableSpec();
  TableSpec(const TableSpec&) = delete;
  TableSpec& operator=(const TableSpec&) = delete;
  const TableCache& Cache() const;
};

template <typename T>
const T& Probe() {
  static const T probe{};
  return probe;
}

template <typename T, typename M, typename C>
size_t OffsetOf(M C::*member) {
  static_assert(std::is_base_of_v<C, T> || std::is_same_v<C, T>, "member of another type");
  const T& p = Probe<T>();
  return static_cast<size_t>(reinterpret_cast<const char*>(&(p.*member)) - reinterpret_cast<const char*>(&p));
}

template <typename T, typename B>
size_t BaseOffset() {
  const T& p = Probe<T>();
  return static_cast<size_t>(reinterpret_cast<const char*>(static_cast<const B*>(&p)) -
                             reinterpret_cast<const char*>(&p));
}

// Copies `inner`'s columns and JSON entries into `outer` at `offset`, with a
// column-name prefix; returns the JSON entries to place.
std::vector<JsonEntry> EmbedColumns(TableSpec& outer, const TableSpec& inner, size_t offset, const std::string& prefix);
void AddHooksAt(Hooks& outer, const Hooks& inner, size_t offset);

// The field of column `c` in `record`.
inline void* FieldAt(void* record, const ColumnSpec& c) { return static_cast<char*>(record) + c.offset; }
inline const void* FieldAt(const void* record, const ColumnSpec& c) {
  return static_cast<const char*>(record) + c.offset;
}

// The DDL of the automatic migration (DB::AutoMigrate): the table as
// described, a column added to an older table, and the indexes.
std::string CreateTableSql(const TableSpec& spec);
std::string AddColumnSql(const TableSpec& spec, size_t column);
// CREATE [UNIQUE] INDEX IF NOT EXISTS of each index, in field order.
std::vector<std::string> CreateIndexSql(const TableSpec& spec);
// The unique index that stands for the UNIQUE constraint of `column`, which
// a column added to a table cannot carry.
std::string UniqueIndexSql(const TableSpec& spec, const std::string& column);

}  // namespace detail

// Options of a column, given in any order after the member pointer.
struct ColumnOption {
  std::function<void(detail::ColumnSpec&)> apply;
};
// The SQL type as written ("varchar(36)", "json", "text").
inline ColumnOption Type(std::string sql_type) {
  return {[t = std::move(sql_type)](detail::ColumnSpec& c) { c.sql_type = t; }};
}
// PRIMARY KEY; an integer primary key is "integer PRIMARY KEY AUTOINCREMENT",
// assigned by the database on insert when zero. Several form a composite key.
inline ColumnOption PrimaryKey() {
  return {[](detail::ColumnSpec& c) { c.primary_key = true; }};
}
// An integer primary key that the caller assigns (no AUTOINCREMENT).
inline ColumnOption NoAutoIncrement() {
  return {[](detail::ColumnSpec& c) { c.auto_increment = false; }};
}
inline ColumnOption NotNull() {
  return {[](detail::ColumnSpec& c) { c.not_null = true; }};
}
// A UNIQUE table constraint named "uni_<table>_<column>".
inline ColumnOption Unique() {
  return {[](detail::ColumnSpec& c) { c.unique = true; }};
}
// DEFAULT <literal>, as written: Default("'pending'"), Default("22"), Default("true").
// A zero-valued field is inserted with the default and takes it.
inline ColumnOption Default(std::string literal) {
  return {[l = std::move(literal)](detail::ColumnSpec& c) { c.default_literal = l; }};
}
// An index; without a name "idx_<table>_<column>". Columns sharing a name form
// one composite index in field order.
inline ColumnOption Index(std::string name = {}) {
  return {[n = std::move(name)](detail::ColumnSpec& c) { c.indexes.push_back({n, false}); }};
}
inline ColumnOption UniqueIndex(std::string name = {}) {
  return {[n = std::move(name)](detail::ColumnSpec& c) { c.indexes.push_back({n, true}); }};
}
// Soft delete through this optional time column (automatic for "deleted_at").
inline ColumnOption SoftDelete() {
  return {[](detail::ColumnSpec& c) {
    c.soft_delete = true;
    c.explicit_auto_time = true;
  }};
}
// Creation / update time filled by the mapper (automatic for "created_at" / "updated_at").
inline ColumnOption CreateTime() {
  return {[](detail::ColumnSpec& c) {
    c.create_time = true;
    c.explicit_auto_time = true;
  }};
}
inline ColumnOption UpdateTime() {
  return {[](detail::ColumnSpec& c) {
    c.update_time = true;
    c.explicit_auto_time = true;
  }};
}
// A "created_at"/"updated_at"/"deleted_at" column the mapper leaves alone.
inline ColumnOption NoAutoTime() {
  return {[](detail::ColumnSpec& c) { c.explicit_auto_time = true; }};
}
// JSON form: the key (default: the column name), omitted when empty, or never written.
inline ColumnOption Json(std::string key) {
  return {[k = std::move(key)](detail::ColumnSpec& c) { c.json_key = k; }};
}
inline ColumnOption OmitEmpty() {
  return {[](detail::ColumnSpec& c) { c.omit_empty = true; }};
}
inline ColumnOption NoJson() {
  return {[](detail::ColumnSpec& c) { c.json = false; }};
}

class TableBase {
 public:
  const std::string& Name() const { return spec_->name; }
  const detail::TableSpec& Spec() const { return *spec_; }

 protected:
  explicit TableBase(std::string name);
  std::shared_ptr<detail::TableSpec> spec_;
};

// The descriptor of record type T. Build it once (a function-local static) and
// hand it out by reference; copies share the same description.
template <typename T>
class Table : public TableBase {
 public:
  explicit Table(std::string name) : TableBase(std::move(name)) {}

  template <typename M, typename C, typename... Opts>
  Table& Column(std::string name, M C::*member, Opts&&... opts) {
    detail::ColumnSpec c;
    c.name = std::move(name);
    c.offset = detail::OffsetOf<T>(member);
    c.ops = detail::OpsFor<M>();
    (ColumnOption(std::forward<Opts>(opts)).apply(c), ...);
    AddColumn(std::move(c));
    return *this;
  }

  // An embedded struct member: its columns with `prefix` before each name.
  // With Json("key") its JSON fields form a nested object under that key;
  // otherwise they stand at this record's top level.
  template <typename M, typename C, typename... Opts>
  Table& Embed(M C::*member, const Table<M>& inner, std::string prefix, Opts&&... opts) {
    detail::ColumnSpec probe;
    (ColumnOption(std::forward<Opts>(opts)).apply(probe), ...);
    auto entries = detail::EmbedColumns(*spec_, inner.Spec(), detail::OffsetOf<T>(member), prefix);
    PlaceJson(std::move(entries), probe.json ? probe.json_key : std::string(), !probe.json);
    return *this;
  }

  // An embedded base struct (B is a base class of T): its columns at the top
  // level and its hooks, which a hook set later on this table replaces.
  template <typename B>
  Table& Embed(const Table<B>& base) {
    static_assert(std::is_base_of_v<B, T>, "Embed(table) takes a base class of the record");
    const size_t off = detail::BaseOffset<T, B>();
    auto entries = detail::EmbedColumns(*spec_, base.Spec(), off, "");
    PlaceJson(std::move(entries), "", false);
    detail::AddHooksAt(spec_->hooks, base.Spec().hooks, off);
    return *this;
  }

  // A field that is not stored but written in the JSON form at this place.
  template <typename M, typename C, typename... Opts>
  Table& JsonField(std::string key, M C::*member, Opts&&... opts) {
    detail::ColumnSpec probe;
    (ColumnOption(std::forward<Opts>(opts)).apply(probe), ...);
    detail::JsonEntry e;
    e.kind = detail::JsonEntry::kField;
    e.key = std::move(key);
    e.offset = detail::OffsetOf<T>(member);
    e.ops = detail::OpsFor<M>();
    e.omit_empty = probe.omit_empty;
    spec_->json.push_back(std::move(e));
    return *this;
  }

  // Custom JSON output at this place: fn(core::JsonWriter&, const T&) writes its
  // own keys and values (or nothing, to omit them).
  template <typename F>
  Table& JsonCustom(F fn) {
    detail::JsonEntry e;
    e.kind = detail::JsonEntry::kCustom;
    e.custom = [fn = std::move(fn)](core::JsonWriter& w, const void* r) { fn(w, *static_cast<const T*>(r)); };
    spec_->json.push_back(std::move(e));
    return *this;
  }

  // Hooks: a member function `Status (T::*)(HookContext&)` (after-hooks return
  // void) or a callable taking (T&, HookContext&). A before-hook's error refuses
  // the write and reaches the caller unchanged; after-hooks run only after a
  // successful write.
  template <typename F>
  Table& BeforeCreate(F f) {
    return SetBefore(&detail::Hooks::before_create, std::move(f));
  }
  template <typename F>
  Table& BeforeUpdate(F f) {
    return SetBefore(&detail::Hooks::before_update, std::move(f));
  }
  template <typename F>
  Table& BeforeDelete(F f) {
    return SetBefore(&detail::Hooks::before_delete, std::move(f));
  }
  // Runs for each record read; an error fails the read.
  template <typename F>
  Table& AfterFind(F f) {
    return SetBefore(&detail::Hooks::after_find, std::move(f));
  }
  template <typename F>
  Table& AfterCreate(F f) {
    return SetAfter(&detail::Hooks::after_create, std::move(f));
  }
  template <typename F>
  Table& AfterUpdate(F f) {
    return SetAfter(&detail::Hooks::after_update, std::move(f));
  }
  template <typename F>
  Table& AfterDelete(F f) {
    return SetAfter(&detail::Hooks::after_delete, std::move(f));
  }

 private:
  void AddColumn(detail::ColumnSpec c) {
    detail::JsonEntry e;
    e.kind = detail::JsonEntry::kColumn;
    e.column = spec_->columns.size();
    spec_->columns.push_back(std::move(c));
    spec_->json.push_back(std::move(e));
  }
  void PlaceJson(std::vector<detail::JsonEntry> entries, std::string nested_key, bool hidden) {
    if (hidden) return;
    if (nested_key.empty()) {
      for (auto& e : entries) spec_->json.push_back(std::move(e));
      return;
    }
    detail::JsonEntry n;
    n.kind = detail::JsonEntry::kNested;
    n.key = std::move(nested_key);
    n.nested = std::move(entries);
    spec_->json.push_back(std::move(n));
  }
  template <typename F>
  Table& SetBefore(detail::BeforeHook detail::Hooks::*slot, F f) {
    spec_->hooks.*slot = [f = std::move(f)](void* r, HookContext& ctx) -> Status {
      return Status(std::invoke(f, *static_cast<T*>(r), ctx));
    };
    return *this;
  }
  template <typename F>
  Table& SetAfter(detail::AfterHook detail::Hooks::*slot, F f) {
    spec_->hooks.*slot = [f = std::move(f)](void* r, HookContext& ctx) { std::invoke(f, *static_cast<T*>(r), ctx); };
    return *this;
  }
};

// The descriptor of T: T::Schema().
template <typename T>
const Table<T>& SchemaOf() {
  return T::Schema();
}

// Writes `record` as a JSON object in its JSON form (keys in field order).
void WriteJson(core::JsonWriter& w, const TableBase& table, const void* record);
template <typename T>
void WriteJson(core::JsonWriter& w, const T& record) {
  WriteJson(w, SchemaOf<T>(), &record);
}
template <typename T>
std::string ToJson(const T& record) {
  std::string out;
  core::JsonWriter w(out);
  WriteJson(w, record);
  return out;
}

// ---------------------------------------------------------------------------
// Hooks.

enum class Operation { kCreate, kUpdate, kSave, kDelete, kFind };

// The handle a hook receives: the statement's table, the changed-column test,
// the statement's error state, and a DB session on the statement's own
// connection (and transaction) for reads.
class HookContext {
 public:
  HookContext(std::string_view table, Operation op, DB* session) : table_(table), op_(op), session_(session) {}
  std::string_view Table() const { return table_; }
  Operation Op() const { return op_; }
  // Changed-column test: the columns, in field order, to which this update
  // assigns a value that differs from the record object's. Saving a whole
  // record changes nothing by this test.
  bool Changed(std::string_view column) const;
  const std::vector<std::string>& ChangedColumns() const { return changed_; }
  // The names joined by ", ".
  std::string ChangedList() const;
  // Whether the statement assigns anything (an update of named columns).
  bool HasChanges() const { return has_assignments_; }
  // The statement's error, if any (none while a before-hook runs).
  const Error* StatementError() const { return error_ ? &*error_ : nullptr; }
  DB& Session() { return *session_; }

  // Set by the mapper.
  void SetChanged(std::vector<std::string> changed, bool has_assignments) {
    changed_ = std::move(changed);
    has_assignments_ = has_assignments;
  }
  void SetError(Error e) { error_ = std::move(e); }

 private:
  std::string_view table_;
  Operation op_;
  DB* session_;
  std::vector<std::string> changed_;
  bool has_assignments_ = false;
  std::optional<Error> error_;
};

}  // namespace qelvar::orm

// platform/orm: the object-relational mapper over platform/sql.
//
// A record is a plain struct. Its descriptor, built once from member pointers,
// names the table, the columns in field order with their types, constraints and
// JSON keys, the indexes and the hooks:
//
//   const orm::Table<Tag>& Tag::Schema() {
//     static const orm::Table<Tag> table = orm::Table<Tag>("tags")
//         .Column("id", &Tag::id, orm::PrimaryKey())
//         .Column("name", &Tag::name, orm::Type("varchar(50)"), orm::UniqueIndex(), orm::NotNull())
//         .Column("color", &Tag::color, orm::Type("varchar(7)"))
//         .Column("created_at", &Tag::created_at)
//         .Column("updated_at", &Tag::updated_at);
//     return table;
//   }
//
// An embedded base struct (C++ base class) brings its columns and hooks:
// `.Embed(BaseModel::Schema())`; an embedded member brings its columns with a
// prefix: `.Embed(&Device::config, DeviceConfig::Schema(), "config_", orm::Json("config"))`.
//
// DB runs create, read, save, update of named columns, soft and hard delete
// with the record's hooks, raw SQL, transactions and the automatic migration.
// A DB is a cheap handle; copies share the pool. A DB handed to a transaction
// body or a hook is bound to that connection and valid only during the call.
#pragma once

#include <chrono>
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
#include "platform/sql/sql.h"

namespace qelvar::orm {

using core::Error;
using core::Result;
using core::Status;
using core::TimePoint;

// The mapper's invalid-data error (a hook may return it to refuse a write).
inline constexpr core::ErrorKind kInvalidData{"unsupported data"};
// A delete or update without a primary key value.
inline constexpr core::ErrorKind kMissingWhere{"WHERE conditions required"};
// kRecordNotFound ("record not found") of platform/core is returned by reads that find nothing.
using core::kRecordNotFound;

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
  static void SetTime(std::optional<M>& field, TimePoint now)
    requires std::is_same_v<M, TimePoint>
  {
    field = now;
  }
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
    if constexpr (requires(M& m, TimePoint t) { Tr::SetTime(m, t); }) {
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
  size_t column = 0;   // kColumn
  std::string key;     // kNested, kField
  std::vector<JsonEntry> nested;
  size_t offset = 0;   // kField: the field
  const ColumnOps* ops = nullptr;  // kField
  bool omit_empty = false;  // kField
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
std::vector<JsonEntry> EmbedColumns(TableSpec& outer, const TableSpec& inner, size_t offset,
                                    const std::string& prefix);
void AddHooksAt(Hooks& outer, const Hooks& inner, size_t offset);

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
  Table& BeforeCreate(F f) { return SetBefore(&detail::Hooks::before_create, std::move(f)); }
  template <typename F>
  Table& BeforeUpdate(F f) { return SetBefore(&detail::Hooks::before_update, std::move(f)); }
  template <typename F>
  Table& BeforeDelete(F f) { return SetBefore(&detail::Hooks::before_delete, std::move(f)); }
  // Runs for each record read; an error fails the read.
  template <typename F>
  Table& AfterFind(F f) { return SetBefore(&detail::Hooks::after_find, std::move(f)); }
  template <typename F>
  Table& AfterCreate(F f) { return SetAfter(&detail::Hooks::after_create, std::move(f)); }
  template <typename F>
  Table& AfterUpdate(F f) { return SetAfter(&detail::Hooks::after_update, std::move(f)); }
  template <typename F>
  Table& AfterDelete(F f) { return SetAfter(&detail::Hooks::after_delete, std::move(f)); }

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
// Statements.

// A condition list with order and paging. Conditions are ANDed. Condition and
// order texts are SQL: only code constants, never outside input (bind values
// through "?").
class Query {
 public:
  Query() = default;
  Query(std::string condition, std::vector<sql::Value> args = {}) { Where(std::move(condition), std::move(args)); }
  Query& Where(std::string condition, std::vector<sql::Value> args = {});
  Query& Order(std::string order_by);
  Query& Limit(int64_t n);
  Query& Offset(int64_t n);
  // Also soft-deleted rows.
  Query& Unscoped();

  const std::vector<std::string>& Conditions() const { return conditions_; }
  const std::vector<sql::Value>& Args() const { return args_; }
  const std::string& OrderBy() const { return order_; }
  std::optional<int64_t> LimitValue() const { return limit_; }
  std::optional<int64_t> OffsetValue() const { return offset_; }
  bool IsUnscoped() const { return unscoped_; }

 private:
  std::vector<std::string> conditions_;
  std::vector<sql::Value> args_;
  std::string order_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  bool unscoped_ = false;
};

inline Query Where(std::string condition, std::vector<sql::Value> args = {}) {
  return Query(std::move(condition), std::move(args));
}

// One column set by an update: {"status", "applied"}, {"config", raw_json}.
struct Assignment {
  std::string column;
  sql::Value value;
  Assignment(std::string c, sql::Value v) : column(std::move(c)), value(std::move(v)) {}
  template <typename M, std::enable_if_t<!std::is_convertible_v<const M&, sql::Value>, int> = 0>
  Assignment(std::string c, const M& v) : column(std::move(c)), value(ColumnTraits<M>::ToValue(v)) {}
};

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

// ---------------------------------------------------------------------------
// The statement log: the SQL with its placeholders, never the bound values.

struct StatementEvent {
  std::string_view sql;
  std::chrono::nanoseconds elapsed{0};
  int64_t rows = -1;           // rows affected or read; -1 when unknown
  const Error* error = nullptr;  // null on success
  bool slow = false;           // at or above the slow threshold
  bool not_found = false;      // a read that found no record (not an error of the statement)
};
using StatementLogger = std::function<void(const StatementEvent&)>;

enum class LogMode {
  kOff,   // nothing
  kWarn,  // errors and slow statements
  kAll,   // every statement
};

struct Options {
  StatementLogger log;
  LogMode log_mode = LogMode::kOff;
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
  // The clock that stamps creation and update times; stored in local time.
  std::function<TimePoint()> now;
};

struct DBState;  // internal: pool, options
class TxHandle;

class DB {
 public:
  // An unusable handle; every call fails until assigned from Open.
  DB() = default;
  static DB Open(std::shared_ptr<sql::Pool> pool, Options options = {});

  bool Valid() const { return state_ != nullptr; }
  sql::Pool& Pool() const;
  std::shared_ptr<sql::Pool> SharedPool() const;
  // Where this handle runs statements: its transaction's connection, or the pool.
  sql::Querier& Sql() const;
  bool InTransaction() const { return conn_ != nullptr; }
  // A handle with other log settings (same pool).
  DB WithOptions(Options options) const;

  // Inserts; BeforeCreate, INSERT, AfterCreate. Zero-valued fields with a
  // column default take it; zero creation/update times get the current time;
  // an integer auto-increment key is read back.
  template <typename T>
  Status Create(T& record) { return CreateImpl(SchemaOf<T>(), &record); }
  // For a writer that runs many creates inside one transaction where triggers
  // make each statement dear: the records' BeforeCreate and AfterCreate hooks
  // alone, on this session, and InsertRows, which writes records as Create
  // would but with one multi-row INSERT and no hooks (an auto key is read
  // back). The records must bind the same columns; a failed statement writes
  // none of them. InsertRows runs inside a transaction only.
  template <typename T>
  Status BeforeCreate(T& record) { return RunCreateHook(SchemaOf<T>(), &record, true); }
  template <typename T>
  void AfterCreate(T& record) { (void)RunCreateHook(SchemaOf<T>(), &record, false); }
  template <typename T>
  Status InsertRows(const std::vector<T*>& records) {
    return InsertRowsImpl(SchemaOf<T>(), std::vector<void*>(records.begin(), records.end()));
  }
  // Writes every column by primary key (BeforeUpdate/AfterUpdate); an empty
  // key creates instead; kRecordNotFound when no live row has the key.
  template <typename T>
  Status Save(T& record) { return SaveImpl(SchemaOf<T>(), &record); }
  // Writes only the named columns and the update time, by primary key.
  // The hooks see the record as it was; afterwards it holds the new values.
  template <typename T>
  Status Updates(T& record, const std::vector<Assignment>& set) { return UpdatesImpl(SchemaOf<T>(), &record, set); }
  template <typename T>
  Status Update(T& record, std::string column, sql::Value value) {
    return Updates(record, {Assignment(std::move(column), std::move(value))});
  }
  // Soft delete when the table has a deletion time, else removes the row.
  template <typename T>
  Status Delete(T& record) { return DeleteImpl(SchemaOf<T>(), &record, false); }
  template <typename T>
  Status HardDelete(T& record) { return DeleteImpl(SchemaOf<T>(), &record, true); }

  // By primary key (one key column); kRecordNotFound when absent or soft-deleted.
  template <typename T>
  Result<T> Get(const sql::Value& key) {
    T r{};
    auto st = GetImpl(SchemaOf<T>(), &r, key);
    if (!st) return core::Fail(st.error());
    return r;
  }
  // The first match ordered by primary key unless the query orders.
  template <typename T>
  Result<T> First(const Query& q = {}) { return One<T>(q, true); }
  // The first match in no particular order.
  template <typename T>
  Result<T> Take(const Query& q = {}) { return One<T>(q, false); }
  template <typename T>
  Result<std::vector<T>> Find(const Query& q = {}) {
    std::vector<T> out;
    auto st = FindImpl(SchemaOf<T>(), q, [&out]() -> void* { return &out.emplace_back(); });
    if (!st) return core::Fail(st.error());
    return out;
  }
  template <typename T>
  Result<int64_t> Count(const Query& q = {}) { return CountImpl(SchemaOf<T>(), q); }
  // Bulk update by condition; no hooks run. The update time is set too.
  template <typename T>
  Result<int64_t> UpdateWhere(const Query& q, const std::vector<Assignment>& set) {
    return UpdateWhereImpl(SchemaOf<T>(), q, set);
  }
  // Bulk delete by condition (soft unless the query is unscoped); no hooks run.
  template <typename T>
  Result<int64_t> DeleteWhere(const Query& q) { return DeleteWhereImpl(SchemaOf<T>(), q); }
  // Runs a query and reads each row into a T by column name (unknown columns are ignored).
  template <typename T>
  Result<std::vector<T>> Raw(std::string_view sql_text, sql::Args args = {}) {
    std::vector<T> out;
    auto st = RawImpl(SchemaOf<T>(), sql_text, args, [&out]() -> void* { return &out.emplace_back(); });
    if (!st) return core::Fail(st.error());
    return out;
  }

  // Raw SQL on this handle's connection or the pool, through the statement log.
  Result<sql::ExecResult> Exec(std::string_view sql_text, sql::Args args = {});
  Result<sql::Rows> Query(std::string_view sql_text, sql::Args args = {});
  Result<sql::Row> QueryRow(std::string_view sql_text, sql::Args args = {});

  // A write transaction (BEGIN IMMEDIATE) committed when fn succeeds. Inside a
  // transaction, fn runs in the current one (no nesting, no save points).
  Status Transaction(const std::function<Status(DB&)>& fn);
  // A read-only deferred transaction (inside any transaction: the current one).
  Status ReadTransaction(const std::function<Status(DB&)>& fn);
  // A write transaction that the caller ends with Commit or Rollback. Inside a
  // transaction this fails: there is no nesting.
  Result<std::unique_ptr<TxHandle>> Begin();

  // Creates missing tables, columns and indexes of these records, in order.
  // Never drops, alters or rebuilds.
  Status AutoMigrate(const std::vector<const TableBase*>& tables);
  template <typename... Ts>
  Status AutoMigrate() { return AutoMigrate({&SchemaOf<Ts>()...}); }
  Result<bool> HasTable(std::string_view table);
  Result<bool> HasColumn(std::string_view table, std::string_view column);
  Result<bool> HasIndex(std::string_view index);

  // Type-erased forms, for callers that hold a TableBase.
  Status CreateImpl(const TableBase& t, void* record);
  Status RunCreateHook(const TableBase& t, void* record, bool before);
  Status InsertRowsImpl(const TableBase& t, const std::vector<void*>& records);
  Status SaveImpl(const TableBase& t, void* record);
  Status UpdatesImpl(const TableBase& t, void* record, const std::vector<Assignment>& set);
  Status DeleteImpl(const TableBase& t, void* record, bool hard);
  Status GetImpl(const TableBase& t, void* record, const sql::Value& key);
  Status FindImpl(const TableBase& t, const orm::Query& q, const std::function<void*()>& next, bool first = false,
                  bool order_by_key = false);
  Result<int64_t> CountImpl(const TableBase& t, const orm::Query& q);
  Result<int64_t> UpdateWhereImpl(const TableBase& t, const orm::Query& q, const std::vector<Assignment>& set);
  Result<int64_t> DeleteWhereImpl(const TableBase& t, const orm::Query& q);
  Status RawImpl(const TableBase& t, std::string_view sql_text, sql::Args args, const std::function<void*()>& next);

 private:
  friend struct DBState;
  friend class TxHandle;
  template <typename T>
  Result<T> One(const orm::Query& q, bool order_by_key) {
    std::optional<T> r;
    auto st = FindImpl(SchemaOf<T>(), q, [&r]() -> void* { return &r.emplace(); }, true, order_by_key);
    if (!st) return core::Fail(st.error());
    if (!r) return core::Fail(core::kRecordNotFound);
    return std::move(*r);
  }

  std::shared_ptr<DBState> state_;
  sql::Conn* conn_ = nullptr;  // bound session: a transaction's or a hook's connection
  bool read_only_ = false;
};

// A write transaction held by its caller (DB::Begin). db() is a handle bound
// to the transaction's one connection: mapper calls and raw SQL through it all
// run inside the transaction. Destroyed without Commit or Rollback, it rolls
// back. One thread at a time; the handle from db() must not outlive this.
class TxHandle {
 public:
  TxHandle(const TxHandle&) = delete;
  TxHandle& operator=(const TxHandle&) = delete;
  ~TxHandle() = default;

  DB& db() { return session_; }
  Status Commit() { return tx_.Commit(); }
  Status Rollback() { return tx_.Rollback(); }
  // SQLite rolled the transaction back on its own (sql::kTxRolledBack).
  bool RolledBack() const { return tx_.RolledBack(); }

 private:
  friend class DB;
  TxHandle(sql::Tx tx, const DB& base) : tx_(std::move(tx)), session_(base) { session_.conn_ = &tx_.Connection(); }

  sql::Tx tx_;
  DB session_;
};

}  // namespace qelvar::orm

/*
 * Converts field values between C++, SQL and JSON, and turns a table description into statement
 * texts and DDL. The conversions are called through the function pointers in each column's ops, so
 * the generic code here needs just an untyped record pointer and a byte offset. Embedding copies
 * columns, JSON entries and hooks into an outer description and shifts their offsets. The first
 * Cache() call then derives keys, defaults and statements from the finished column list and keeps
 * them, so columns added afterwards are not seen by it. The DDL builders read both the description
 * and that cache.
 */
#include "platform/orm/table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/core/json_parse.h"
#include "platform/orm/table_cache.h"
#include "platform/sql/sql.h"

namespace qelvar::orm {

using SqlType = sql::Type;
using sql::ValueRef;

// ---------------------------------------------------------------------------
// Column traits defined out of line.

Status ColumnTraits<std::string>::FromValue(const ValueRef& v, std::string& out) {
  // The stored type may differ from the declared one, so numbers are turned into text rather than
  // refused. NULL reads as an empty string and can't be told apart from stored empty text.
  switch (v.type) {
    case SqlType::kNull:
      out.clear();
      break;
    case SqlType::kInteger:
      out = std::to_string(v.integer);
      break;
    case SqlType::kReal:
      out = core::FormatV(v.real);
      break;
    case SqlType::kText:
    case SqlType::kBlob:
      out.assign(v.bytes.data(), v.bytes.size());
      break;
  }
  return {};
}

Status ColumnTraits<bool>::FromValue(const ValueRef& v, bool& out) {
  switch (v.type) {
    case SqlType::kNull:
      out = false;
      break;
    case SqlType::kInteger:
      out = v.integer != 0;
      break;
    case SqlType::kReal:
      out = v.real != 0;
      break;
    case SqlType::kText:
    case SqlType::kBlob: {
      std::string s(v.bytes);
      // The cast to unsigned char matters: std::tolower is undefined for negative char values,
      // which bytes above 127 can be.
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "1" || s == "t" || s == "true") {
        out = true;
      } else if (s == "0" || s == "f" || s == "false" || s.empty()) {
        out = false;
      } else {
        // Text is stricter than numbers: the integer 2 reads as true, but the text "2" or "yes"
        // ends here, with out left unchanged.
        return core::Failf("cannot read \"{}\" as a boolean", std::string(v.bytes));
      }
      break;
    }
  }
  return {};
}

Status ColumnTraits<TimePoint>::FromValue(const ValueRef& v, TimePoint& out) {
  auto t = sql::ParseTimeValue(v);
  if (!t) return core::Fail(t.error());
  out = *t;
  return {};
}

void ColumnTraits<TimePoint>::WriteJson(core::JsonWriter& w, TimePoint v) {
  // Zero means a count of 0 since the clock's epoch, so a field holding exactly that instant is
  // also written as year 1, in line with the type's zero literal in SQL.
  if (IsZero(v)) {
    w.String("0001-01-01T00:00:00Z");
  } else {
    w.String(core::FormatTime(v, core::kRFC3339Nano));
  }
}

namespace {

// Encodes a list as JSON text. An empty vector is stored as "[]" rather than NULL or empty text;
// ListFromValue reads all three back as an empty list.
template <typename E, typename Write>
sql::Value ListValue(const std::vector<E>& v, Write write) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& e : v) write(w, e);
  w.EndArray();
  return sql::Value(std::move(out));
}

// Decodes JSON text element by element, with `read` deciding which JSON types fit. After an error
// out may be partly filled: ["a", 1] read as strings leaves "a" in it.
template <typename E, typename Read>
Status ListFromValue(const ValueRef& v, std::vector<E>& out, Read read) {
  out.clear();
  // Integer and real values also give an empty list without an error; just text and blobs are
  // parsed.
  if (v.is_null() || (v.type != SqlType::kText && v.type != SqlType::kBlob) || v.bytes.empty()) return {};
  nlohmann::json j = core::ParseJsonOrDiscarded(v.bytes);
  if (j.is_discarded()) return core::Fail("invalid JSON list");
  if (j.is_null()) return {};
  if (!j.is_array()) return core::Failf("JSON value is not a list: {}", j.type_name());
  for (const auto& e : j) {
    E item{};
    if (!read(e, item)) return core::Failf("unexpected JSON {} in list", e.type_name());
    out.push_back(std::move(item));
  }
  return {};
}

}  // namespace

sql::Value ColumnTraits<std::vector<std::string>>::ToValue(const std::vector<std::string>& v) {
  return ListValue(v, [](core::JsonWriter& w, const std::string& s) { w.String(s); });
}
Status ColumnTraits<std::vector<std::string>>::FromValue(const ValueRef& v, std::vector<std::string>& out) {
  return ListFromValue(v, out, [](const nlohmann::json& e, std::string& item) {
    if (!e.is_string()) return false;
    item = e.get<std::string>();
    return true;
  });
}
void ColumnTraits<std::vector<std::string>>::WriteJson(core::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

sql::Value ColumnTraits<std::vector<double>>::ToValue(const std::vector<double>& v) {
  return ListValue(v, [](core::JsonWriter& w, double d) { w.Number(d); });
}
Status ColumnTraits<std::vector<double>>::FromValue(const ValueRef& v, std::vector<double>& out) {
  return ListFromValue(v, out, [](const nlohmann::json& e, double& item) {
    // Integers are accepted too, so [1, 2.5] reads as two doubles.
    if (!e.is_number()) return false;
    item = e.get<double>();
    return true;
  });
}
void ColumnTraits<std::vector<double>>::WriteJson(core::JsonWriter& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double d : v) w.Number(d);
  w.EndArray();
}

sql::Value ColumnTraits<std::vector<int64_t>>::ToValue(const std::vector<int64_t>& v) {
  return ListValue(v, [](core::JsonWriter& w, int64_t i) { w.Int(i); });
}
Status ColumnTraits<std::vector<int64_t>>::FromValue(const ValueRef& v, std::vector<int64_t>& out) {
  return ListFromValue(v, out, [](const nlohmann::json& e, int64_t& item) {
    if (e.is_number_integer()) {
      item = e.get<int64_t>();
      return true;
    }
    if (e.is_number_float()) {
      const double d = e.get<double>();
      // A float is taken when it is whole: 3.0 becomes 3, while 3.5 is refused. The bound lies
      // just under 2^63 (about 9.22e18), because casting a double outside the int64_t range is
      // undefined.
      if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return false;
      item = static_cast<int64_t>(d);
      return true;
    }
    return false;
  });
}
void ColumnTraits<std::vector<int64_t>>::WriteJson(core::JsonWriter& w, const std::vector<int64_t>& v) {
  w.BeginArray();
  for (int64_t i : v) w.Int(i);
  w.EndArray();
}

sql::Value ColumnTraits<Bytes>::ToValue(const Bytes& v) {
  return sql::Value(sql::Blob{std::string(reinterpret_cast<const char*>(v.data()), v.size())});
}
Status ColumnTraits<Bytes>::FromValue(const ValueRef& v, Bytes& out) {
  out.assign(reinterpret_cast<const uint8_t*>(v.bytes.data()),
             reinterpret_cast<const uint8_t*>(v.bytes.data()) + v.bytes.size());
  return {};
}
void ColumnTraits<Bytes>::WriteJson(core::JsonWriter& w, const Bytes& v) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((v.size() + 2) / 3 * 4);
  size_t i = 0;
  // Testing i + 2 < size, not i < size - 2, keeps the unsigned arithmetic from wrapping for inputs
  // shorter than two bytes.
  for (; i + 2 < v.size(); i += 3) {
    const uint32_t n = (uint32_t{v[i]} << 16) | (uint32_t{v[i + 1]} << 8) | v[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may remain; they are padded with zero bits and '=' to a full group. The
  // single byte 0x4D splits into 19 and 16, giving "TQ==".
  if (i + 1 == v.size()) {
    const uint32_t n = uint32_t{v[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == v.size()) {
    const uint32_t n = (uint32_t{v[i]} << 16) | (uint32_t{v[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  w.String(out);
}

// ---------------------------------------------------------------------------
// Descriptors.

namespace detail {

namespace {

// Evaluates a DEFAULT literal into a value. An empty result means that it is not a constant
// understood here, such as CURRENT_TIMESTAMP; that differs from the literal null, which returns a
// present value holding NULL.
std::optional<sql::Value> ParseLiteral(std::string_view lit) {
  while (!lit.empty() && lit.front() == ' ') lit.remove_prefix(1);
  while (!lit.empty() && lit.back() == ' ') lit.remove_suffix(1);
  if (lit.size() >= 2 && lit.front() == '\'' && lit.back() == '\'') {
    std::string s;
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      s.push_back(lit[i]);
      // A doubled quote stands for one, so 'it''s' yields it's. The i + 2 bound keeps the closing
      // quote from being taken as the second half of a pair.
      if (lit[i] == '\'' && i + 2 < lit.size() && lit[i + 1] == '\'') ++i;
    }
    return sql::Value(std::move(s));
  }
  std::string lower(lit);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true") return sql::Value(int64_t{1});
  if (lower == "false") return sql::Value(int64_t{0});
  if (lower == "null") return sql::Value();
  // Must come before the number parsing: strtoll on an empty string stops at once on the
  // terminator and would pass as 0.
  if (lit.empty()) return std::nullopt;
  std::string s(lit);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it. Integers too large for 64 bits, and text
  // like "1.5" where it stops early, fall through to strtod.
  errno = 0;
  long long i = std::strtoll(s.c_str(), &end, 10);
  if (errno == 0 && end != nullptr && *end == 0) return sql::Value(static_cast<int64_t>(i));
  end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != nullptr && *end == 0 && std::isfinite(d)) return sql::Value(d);
  return std::nullopt;
}

}  // namespace

// Defined here, where TableCache is a complete type; the header just declares it, and destroying
// the unique_ptr needs the full definition.
TableSpec::TableSpec() = default;
TableSpec::~TableSpec() = default;

const TableCache& TableSpec::Cache() const {
  // Concurrent first callers wait for a single build. If the build throws, the flag stays unset
  // and the next call tries again.
  std::call_once(cache_once, [this] {
    auto c = std::make_unique<TableCache>();
    c->quoted_table = sql::QuoteIdent(name);
    // Indexed like columns; an entry stays empty when the column has no default or one that
    // ParseLiteral can't evaluate.
    c->defaults.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnSpec& col = columns[i];
      if (i > 0) c->select_list += ',';
      c->select_list += sql::QuoteIdent(col.name);
      c->by_name.emplace(col.name, i);
      if (col.primary_key) c->keys.push_back(i);
      const bool time_type = col.ops->set_time != nullptr;
      bool soft = col.soft_delete, created = col.create_time, updated = col.update_time;
      // Names give a column its role just when no time option was set and the field type has
      // SetTime, so a text "created_at" stays ordinary. "deleted_at" must also be nullable,
      // because live rows are recognised by NULL in it.
      if (!col.explicit_auto_time && time_type) {
        soft = col.name == "deleted_at" && col.ops->nullable;
        created = col.name == "created_at";
        updated = col.name == "updated_at";
      }
      // The first soft-delete column wins, whereas creation and update times are collected in
      // lists and may be several.
      if (soft && !c->soft_delete) c->soft_delete = i;
      if (created) c->create_times.push_back(i);
      if (updated) c->update_times.push_back(i);
      if (col.default_literal) c->defaults[i] = ParseLiteral(*col.default_literal);
    }
    // A composite key, a non-integer key or NoAutoIncrement() leaves auto_key empty, and
    // CreateTableSql then writes a separate PRIMARY KEY clause.
    if (c->keys.size() == 1) {
      const ColumnSpec& k = columns[c->keys[0]];
      if (k.ops->is_integer && k.auto_increment) c->auto_key = c->keys[0];
    }
    for (size_t n = 0; n < c->keys.size(); ++n) {
      if (n > 0) c->key_where += " AND ";
      c->key_where += sql::QuoteIdent(columns[c->keys[n]].name) + " = ?";
    }
    // Begins with AND, so it can only follow a non-empty condition; the statements using it are
    // built just when there are keys.
    const std::string live =
        c->soft_delete ? " AND " + sql::QuoteIdent(columns[*c->soft_delete].name) + " IS NULL" : "";
    if (!c->keys.empty()) {
      c->get_sql =
          "SELECT " + c->select_list + " FROM " + c->quoted_table + " WHERE " + c->key_where + live + " LIMIT 1";
      // Fixes the binding order of save_sql: non-key columns in field order, then the keys. With
      // quoting left aside, columns id, name and deleted_at with key id give SET name =
      // ?,deleted_at = ? WHERE id = ? AND deleted_at IS NULL.
      std::string set;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].primary_key) continue;
        if (!set.empty()) set += ',';
        set += sql::QuoteIdent(columns[i].name) + " = ?";
      }
      // Stays empty when every column is part of the key, as there is nothing to assign.
      if (!set.empty()) c->save_sql = "UPDATE " + c->quoted_table + " SET " + set + " WHERE " + c->key_where + live;
      // Leaves out the live condition, so it also removes rows that are already soft-deleted.
      c->hard_delete_sql = "DELETE FROM " + c->quoted_table + " WHERE " + c->key_where;
      if (c->soft_delete) {
        // Binds the deletion time first, then the keys. The live condition keeps a second delete
        // from overwriting the first time.
        c->soft_delete_sql = "UPDATE " + c->quoted_table + " SET " + sql::QuoteIdent(columns[*c->soft_delete].name) +
                             " = ? WHERE " + c->key_where + live;
      }
    }
    cache = std::move(c);
  });
  return *cache;
}

std::vector<JsonEntry> EmbedColumns(TableSpec& outer, const TableSpec& inner, size_t offset,
                                    const std::string& prefix) {
  const size_t first = outer.columns.size();
  for (const ColumnSpec& col : inner.columns) {
    ColumnSpec c = col;
    // Must run before the prefix is added, so that the JSON key stays unprefixed: "city" embedded
    // with "addr_" becomes column addr_city but keeps the key city.
    if (c.json_key.empty()) c.json_key = c.name;
    c.name = prefix + c.name;
    // Makes the offset relative to the outer record: a field at 8 inside a struct at 32 is found
    // at 40.
    c.offset += offset;
    outer.columns.push_back(std::move(c));
  }
  // The inner entries, pointing at the copied columns and fields.
  std::function<std::vector<JsonEntry>(const std::vector<JsonEntry>&)> remap = [&](const std::vector<JsonEntry>& src) {
    std::vector<JsonEntry> out;
    for (const JsonEntry& e : src) {
      JsonEntry n = e;
      switch (e.kind) {
        case JsonEntry::kColumn:
          // Entries refer to columns by index, so they move by the number of columns the outer
          // table already had: with 3 present, inner column 0 becomes 3.
          n.column = first + e.column;
          break;
        case JsonEntry::kNested:
          n.nested = remap(e.nested);
          break;
        case JsonEntry::kField:
          n.offset = e.offset + offset;
          break;
        case JsonEntry::kCustom:
          // The inner callback expects a pointer to its own struct. It is captured by value
          // because the wrapper outlives this loop; embedding at several levels stacks wrappers,
          // each adding its own offset.
          n.custom = [f = e.custom, offset](core::JsonWriter& w, const void* r) {
            f(w, static_cast<const char*>(r) + offset);
          };
          break;
      }
      out.push_back(std::move(n));
    }
    return out;
  };
  return remap(inner.json);
}

// Copies the hooks that inner has set, replacing those already in outer; slots empty in inner
// leave outer's hook in place. Each copy shifts the record pointer, so the hook receives its own
// base part of the record.
void AddHooksAt(Hooks& outer, const Hooks& inner, size_t offset) {
  auto before = [offset](const BeforeHook& h) -> BeforeHook {
    if (!h) return nullptr;
    return [h, offset](void* r, HookContext& ctx) { return h(static_cast<char*>(r) + offset, ctx); };
  };
  auto after = [offset](const AfterHook& h) -> AfterHook {
    if (!h) return nullptr;
    return [h, offset](void* r, HookContext& ctx) { h(static_cast<char*>(r) + offset, ctx); };
  };
  if (inner.before_create) outer.before_create = before(inner.before_create);
  if (inner.before_update) outer.before_update = before(inner.before_update);
  if (inner.before_delete) outer.before_delete = before(inner.before_delete);
  // after_find goes through the before wrapper since it too returns a Status, which lets it fail
  // the read.
  if (inner.after_find) outer.after_find = before(inner.after_find);
  if (inner.after_create) outer.after_create = after(inner.after_create);
  if (inner.after_update) outer.after_update = after(inner.after_update);
  if (inner.after_delete) outer.after_delete = after(inner.after_delete);
}

}  // namespace detail

TableBase::TableBase(std::string name) : spec_(std::make_shared<detail::TableSpec>()) { spec_->name = std::move(name); }

namespace {

void WriteEntries(core::JsonWriter& w, const detail::TableSpec& spec, const std::vector<detail::JsonEntry>& entries,
                  const void* record) {
  for (const auto& e : entries) {
    switch (e.kind) {
      case detail::JsonEntry::kColumn: {
        const auto& c = spec.columns[e.column];
        // NoJson() columns keep their entry and are skipped here, so entry positions still follow
        // field order.
        if (!c.json) break;
        const void* f = FieldAt(record, c);
        if (c.omit_empty && c.ops->is_empty(f)) break;
        w.Key(c.json_key.empty() ? c.name : c.json_key);
        c.ops->write_json(w, f);
        break;
      }
      case detail::JsonEntry::kNested:
        w.Key(e.key);
        w.BeginObject();
        // Passes the same record, not a pointer to the inner struct, because EmbedColumns has
        // already made the offsets relative to the outer one. If everything inside is omitted, the
        // key still appears with {}.
        WriteEntries(w, spec, e.nested, record);
        w.EndObject();
        break;
      case detail::JsonEntry::kField: {
        const void* f = static_cast<const char*>(record) + e.offset;
        if (e.omit_empty && e.ops->is_empty(f)) break;
        w.Key(e.key);
        e.ops->write_json(w, f);
        break;
      }
      case detail::JsonEntry::kCustom:
        e.custom(w, record);
        break;
    }
  }
}

}  // namespace

// The record pointer is untyped: it must point to an object of the type the table describes, as
// fields are reached by offset alone.
void WriteJson(core::JsonWriter& w, const TableBase& table, const void* record) {
  w.BeginObject();
  WriteEntries(w, table.Spec(), table.Spec().json, record);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Hooks.

bool HookContext::Changed(std::string_view column) const {
  return std::find(changed_.begin(), changed_.end(), column) != changed_.end();
}

std::string HookContext::ChangedList() const {
  std::string out;
  for (const auto& c : changed_) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// DDL.

namespace detail {
namespace {

std::string ColumnType(const ColumnSpec& c) { return c.sql_type.empty() ? std::string(c.ops->sql_type) : c.sql_type; }

// One index gathered from the index options of all columns that share its name.
struct IndexPlan {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

// Indexes by name, columns in field order; unnamed ones "idx_<table>_<column>".
std::vector<IndexPlan> PlanIndexes(const TableSpec& spec) {
  std::vector<IndexPlan> out;
  for (const auto& c : spec.columns) {
    for (const auto& ix : c.indexes) {
      const std::string name = ix.name.empty() ? "idx_" + spec.name + "_" + c.name : ix.name;
      auto it = std::find_if(out.begin(), out.end(), [&](const IndexPlan& p) { return p.name == name; });
      if (it == out.end()) {
        out.push_back({name, ix.unique, {c.name}});
      } else {
        // One unique member makes the whole index unique: Index("ix") on a and UniqueIndex("ix")
        // on b give a single unique index over (a, b).
        it->unique = it->unique || ix.unique;
        it->columns.push_back(c.name);
      }
    }
  }
  return out;
}

}  // namespace

std::string CreateTableSql(const TableSpec& spec) {
  const TableCache& cache = spec.Cache();
  std::string defs;
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    const auto& c = spec.columns[i];
    if (!defs.empty()) defs += ',';
    defs += sql::QuoteIdent(c.name) + " ";
    // SQLite allows AUTOINCREMENT only on an INTEGER PRIMARY KEY column, so a type set with Type()
    // is ignored here. An empty auto_key equals no index.
    if (cache.auto_key == i) {
      defs += "integer PRIMARY KEY AUTOINCREMENT";
    } else {
      defs += ColumnType(c);
    }
    if (c.not_null) defs += " NOT NULL";
    if (c.default_literal) defs += " DEFAULT " + *c.default_literal;
  }
  // Skipped for an automatic key, which has its PRIMARY KEY inline; SQLite rejects a table with
  // two such clauses.
  if (!cache.keys.empty() && !cache.auto_key) {
    std::string keys;
    for (size_t k : cache.keys) keys += (keys.empty() ? "" : ",") + sql::QuoteIdent(spec.columns[k].name);
    defs += ",PRIMARY KEY (" + keys + ")";
  }
  for (const auto& c : spec.columns) {
    if (!c.unique) continue;
    defs += ",CONSTRAINT " + sql::QuoteIdent("uni_" + spec.name + "_" + c.name) + " UNIQUE (" +
            sql::QuoteIdent(c.name) + ")";
  }
  // Without IF NOT EXISTS the statement fails on an existing table, so the caller has to know that
  // the table is absent.
  return "CREATE TABLE " + cache.quoted_table + " (" + defs + ")";
}

// ALTER TABLE ... ADD COLUMN in the form SQLite accepts: no key or UNIQUE
// clause; NOT NULL only with a constant default (the type's zero value when
// the record gives none or an expression).
std::string AddColumnSql(const TableSpec& spec, size_t i) {
  const TableCache& cache = spec.Cache();
  const auto& c = spec.columns[i];
  std::string def = sql::QuoteIdent(c.name) + " " + (cache.auto_key == i ? std::string("integer") : ColumnType(c));
  const bool constant_default = c.default_literal && cache.defaults[i].has_value();
  std::optional<std::string> dflt;
  // A default that is not constant is dropped, and a nullable column then gets no DEFAULT at all.
  if (constant_default) dflt = *c.default_literal;
  bool not_null = c.not_null && !c.primary_key;
  if (not_null && !dflt) {
    // Existing rows need a value for a NOT NULL column. Where the type's zero is NULL there is
    // none to offer, so the column is added as nullable; a text column gets DEFAULT '' instead.
    if (c.ops->zero_literal == "NULL") {
      not_null = false;
    } else {
      dflt = std::string(c.ops->zero_literal);
    }
  }
  if (not_null) def += " NOT NULL";
  if (dflt) def += " DEFAULT " + *dflt;
  return "ALTER TABLE " + cache.quoted_table + " ADD COLUMN " + def;
}

// IF NOT EXISTS compares names alone, so an index whose columns or uniqueness changed under the
// same name is not rebuilt.
std::vector<std::string> CreateIndexSql(const TableSpec& spec) {
  const TableCache& cache = spec.Cache();
  std::vector<std::string> out;
  for (const auto& ix : PlanIndexes(spec)) {
    std::string cols;
    for (const auto& c : ix.columns) {
      if (!cols.empty()) cols += ',';
      cols += sql::QuoteIdent(c);
    }
    out.push_back(std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                  sql::QuoteIdent(ix.name) + " ON " + cache.quoted_table + " (" + cols + ")");
  }
  return out;
}

// Uses the name that CreateTableSql gives the constraint. SQLite refuses to create the index while
// rows hold equal values in the column, though NULLs count as distinct.
std::string UniqueIndexSql(const TableSpec& spec, const std::string& column) {
  return "CREATE UNIQUE INDEX IF NOT EXISTS " + sql::QuoteIdent("uni_" + spec.name + "_" + column) + " ON " +
         spec.Cache().quoted_table + " (" + sql::QuoteIdent(column) + ")";
}

}  // namespace detail

}  // namespace qelvar::orm

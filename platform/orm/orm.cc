#include "platform/orm/orm.h"
#include "platform/core/json_parse.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace qelvar::orm {

using SqlType = sql::Type;
using sql::ValueRef;

// ---------------------------------------------------------------------------
// Column traits defined out of line.

Status ColumnTraits<std::string>::FromValue(const ValueRef& v, std::string& out) {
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
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "1" || s == "t" || s == "true") {
        out = true;
      } else if (s == "0" || s == "f" || s == "false" || s.empty()) {
        out = false;
      } else {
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
  if (IsZero(v)) {
    w.String("0001-01-01T00:00:00Z");
  } else {
    w.String(core::FormatTime(v, core::kRFC3339Nano));
  }
}

namespace {

template <typename E, typename Write>
sql::Value ListValue(const std::vector<E>& v, Write write) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& e : v) write(w, e);
  w.EndArray();
  return sql::Value(std::move(out));
}

template <typename E, typename Read>
Status ListFromValue(const ValueRef& v, std::vector<E>& out, Read read) {
  out.clear();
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
  out.reserve((v.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < v.size(); i += 3) {
    const uint32_t n = (uint32_t{v[i]} << 16) | (uint32_t{v[i + 1]} << 8) | v[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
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

// Everything derived from a finished description, built on first use.
struct TableCache {
  std::string quoted_table;
  std::string select_list;  // "a","b",...
  std::vector<size_t> keys;  // primary-key columns
  std::optional<size_t> soft_delete;
  std::vector<size_t> create_times;
  std::vector<size_t> update_times;
  std::optional<size_t> auto_key;  // integer auto-increment key
  // Parsed constant defaults (nullopt: an expression, read back with RETURNING).
  std::vector<std::optional<sql::Value>> defaults;
  std::map<std::string, size_t, std::less<>> by_name;
  std::string get_sql;
  std::string save_sql;  // SET every non-key column, WHERE keys
  std::string hard_delete_sql;
  std::string soft_delete_sql;
  std::string key_where;  // "k1" = ? AND ...

  struct InsertSql {
    std::string text;
    std::string columns;  // the bound columns, quoted, joined by ','
    std::string marks;    // one '?' for each, joined by ','
    std::vector<size_t> bound;      // columns bound, in order
    std::vector<size_t> returning;  // columns read back
  };
  mutable std::mutex insert_mu;
  mutable std::map<std::vector<bool>, InsertSql> inserts;  // guarded by insert_mu, by omitted columns
};

namespace {

std::optional<sql::Value> ParseLiteral(std::string_view lit) {
  while (!lit.empty() && lit.front() == ' ') lit.remove_prefix(1);
  while (!lit.empty() && lit.back() == ' ') lit.remove_suffix(1);
  if (lit.size() >= 2 && lit.front() == '\'' && lit.back() == '\'') {
    std::string s;
    for (size_t i = 1; i + 1 < lit.size(); ++i) {
      s.push_back(lit[i]);
      if (lit[i] == '\'' && i + 2 < lit.size() && lit[i + 1] == '\'') ++i;
    }
    return sql::Value(std::move(s));
  }
  std::string lower(lit);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "true") return sql::Value(int64_t{1});
  if (lower == "false") return sql::Value(int64_t{0});
  if (lower == "null") return sql::Value();
  if (lit.empty()) return std::nullopt;
  std::string s(lit);
  char* end = nullptr;
  errno = 0;
  long long i = std::strtoll(s.c_str(), &end, 10);
  if (errno == 0 && end != nullptr && *end == 0) return sql::Value(static_cast<int64_t>(i));
  end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != nullptr && *end == 0 && std::isfinite(d)) return sql::Value(d);
  return std::nullopt;
}

}  // namespace

TableSpec::TableSpec() = default;
TableSpec::~TableSpec() = default;

const TableCache& TableSpec::Cache() const {
  std::call_once(cache_once, [this] {
    auto c = std::make_unique<TableCache>();
    c->quoted_table = sql::QuoteIdent(name);
    c->defaults.resize(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      const ColumnSpec& col = columns[i];
      if (i > 0) c->select_list += ',';
      c->select_list += sql::QuoteIdent(col.name);
      c->by_name.emplace(col.name, i);
      if (col.primary_key) c->keys.push_back(i);
      const bool time_type = col.ops->set_time != nullptr;
      bool soft = col.soft_delete, created = col.create_time, updated = col.update_time;
      if (!col.explicit_auto_time && time_type) {
        soft = col.name == "deleted_at" && col.ops->nullable;
        created = col.name == "created_at";
        updated = col.name == "updated_at";
      }
      if (soft && !c->soft_delete) c->soft_delete = i;
      if (created) c->create_times.push_back(i);
      if (updated) c->update_times.push_back(i);
      if (col.default_literal) c->defaults[i] = ParseLiteral(*col.default_literal);
    }
    if (c->keys.size() == 1) {
      const ColumnSpec& k = columns[c->keys[0]];
      if (k.ops->is_integer && k.auto_increment) c->auto_key = c->keys[0];
    }
    for (size_t n = 0; n < c->keys.size(); ++n) {
      if (n > 0) c->key_where += " AND ";
      c->key_where += sql::QuoteIdent(columns[c->keys[n]].name) + " = ?";
    }
    const std::string live = c->soft_delete ? " AND " + sql::QuoteIdent(columns[*c->soft_delete].name) + " IS NULL" : "";
    if (!c->keys.empty()) {
      c->get_sql = "SELECT " + c->select_list + " FROM " + c->quoted_table + " WHERE " + c->key_where + live + " LIMIT 1";
      std::string set;
      for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].primary_key) continue;
        if (!set.empty()) set += ',';
        set += sql::QuoteIdent(columns[i].name) + " = ?";
      }
      if (!set.empty()) c->save_sql = "UPDATE " + c->quoted_table + " SET " + set + " WHERE " + c->key_where + live;
      c->hard_delete_sql = "DELETE FROM " + c->quoted_table + " WHERE " + c->key_where;
      if (c->soft_delete) {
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
    if (c.json_key.empty()) c.json_key = c.name;
    c.name = prefix + c.name;
    c.offset += offset;
    outer.columns.push_back(std::move(c));
  }
  // The inner entries, pointing at the copied columns and fields.
  std::function<std::vector<JsonEntry>(const std::vector<JsonEntry>&)> remap =
      [&](const std::vector<JsonEntry>& src) {
        std::vector<JsonEntry> out;
        for (const JsonEntry& e : src) {
          JsonEntry n = e;
          switch (e.kind) {
            case JsonEntry::kColumn:
              n.column = first + e.column;
              break;
            case JsonEntry::kNested:
              n.nested = remap(e.nested);
              break;
            case JsonEntry::kField:
              n.offset = e.offset + offset;
              break;
            case JsonEntry::kCustom:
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
  if (inner.after_find) outer.after_find = before(inner.after_find);
  if (inner.after_create) outer.after_create = after(inner.after_create);
  if (inner.after_update) outer.after_update = after(inner.after_update);
  if (inner.after_delete) outer.after_delete = after(inner.after_delete);
}

}  // namespace detail

TableBase::TableBase(std::string name) : spec_(std::make_shared<detail::TableSpec>()) {
  spec_->name = std::move(name);
}

namespace {

void* FieldAt(void* record, const detail::ColumnSpec& c) { return static_cast<char*>(record) + c.offset; }
const void* FieldAt(const void* record, const detail::ColumnSpec& c) {
  return static_cast<const char*>(record) + c.offset;
}

void WriteEntries(core::JsonWriter& w, const detail::TableSpec& spec, const std::vector<detail::JsonEntry>& entries,
                  const void* record) {
  for (const auto& e : entries) {
    switch (e.kind) {
      case detail::JsonEntry::kColumn: {
        const auto& c = spec.columns[e.column];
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

void WriteJson(core::JsonWriter& w, const TableBase& table, const void* record) {
  w.BeginObject();
  WriteEntries(w, table.Spec(), table.Spec().json, record);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Query and hooks.

Query& Query::Where(std::string condition, std::vector<sql::Value> args) {
  conditions_.push_back(std::move(condition));
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}
Query& Query::Order(std::string order_by) {
  order_ = std::move(order_by);
  return *this;
}
Query& Query::Limit(int64_t n) {
  limit_ = n;
  return *this;
}
Query& Query::Offset(int64_t n) {
  offset_ = n;
  return *this;
}
Query& Query::Unscoped() {
  unscoped_ = true;
  return *this;
}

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
// DB.

struct DBState {
  std::shared_ptr<sql::Pool> pool;
  Options opts;

  TimePoint Now() const { return opts.now ? opts.now() : core::Now(); }
  bool Logging() const { return opts.log_mode != LogMode::kOff && opts.log; }

  static Status Run(const DB& self, bool write_tx, const std::function<Status(DB&, sql::Conn&)>& body,
                    const std::function<void(DB&)>& after);
};

namespace {

constexpr core::ErrorKind kNotOpen{"orm: database handle is not open"};

using SteadyClock = std::chrono::steady_clock;

// Times one statement for the statement log; the SQL text only, never values.
class LogScope {
 public:
  LogScope(const DBState& s, std::string_view sql) : s_(s), sql_(sql), on_(s.Logging()) {
    if (on_) start_ = SteadyClock::now();
  }
  void Done(int64_t rows, const Error* err, bool not_found = false) {
    if (!on_) return;
    on_ = false;
    StatementEvent ev;
    ev.sql = sql_;
    ev.elapsed = SteadyClock::now() - start_;
    ev.rows = rows;
    ev.error = err;
    ev.not_found = not_found;
    ev.slow = s_.opts.slow_threshold.count() > 0 && ev.elapsed >= s_.opts.slow_threshold;
    if (s_.opts.log_mode == LogMode::kAll || err != nullptr || ev.slow) s_.opts.log(ev);
  }

 private:
  const DBState& s_;
  std::string_view sql_;
  bool on_;
  SteadyClock::time_point start_;
};

Status BindValues(sql::Stmt& st, const std::vector<sql::Value>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto b = st.Bind(static_cast<int>(i + 1), values[i]); !b) return b;
  }
  return {};
}

// Runs a write statement with its values; returns rows affected.
Result<sql::ExecResult> RunWrite(const DBState& s, sql::Conn& conn, const std::string& text,
                                 const std::vector<sql::Value>& values) {
  LogScope log(s, text);
  auto st = conn.Prepare(text);
  if (!st) {
    log.Done(-1, &st.error());
    return core::Fail(st.error());
  }
  if (auto b = BindValues(*st, values); !b) {
    log.Done(-1, &b.error());
    return core::Fail(b.error());
  }
  auto r = st->Run();
  if (!r) {
    log.Done(-1, &r.error());
    return core::Fail(r.error());
  }
  log.Done(r->rows_affected, nullptr);
  return r;
}

Status ScanRecord(const detail::TableSpec& spec, sql::Stmt& st, void* record) {
  const int n = st.ColumnCount();
  for (int i = 0; i < n && static_cast<size_t>(i) < spec.columns.size(); ++i) {
    const auto& c = spec.columns[static_cast<size_t>(i)];
    if (auto r = c.ops->from_value(st.Column(i), FieldAt(record, c)); !r) return r;
  }
  return {};
}

// Maps result columns to record columns by name (-1: not a column of the record).
std::vector<int> MapColumns(const detail::TableCache& cache, const sql::Stmt& st) {
  std::vector<int> out(static_cast<size_t>(st.ColumnCount()), -1);
  for (int i = 0; i < st.ColumnCount(); ++i) {
    auto it = cache.by_name.find(st.ColumnName(i));
    if (it != cache.by_name.end()) out[static_cast<size_t>(i)] = static_cast<int>(it->second);
  }
  return out;
}

std::string WhereClause(const detail::TableSpec& spec, const detail::TableCache& cache, const Query& q,
                        bool scoped) {
  std::string where;
  for (const auto& c : q.Conditions()) {
    if (!where.empty()) where += " AND ";
    where += "(" + c + ")";
  }
  if (scoped && cache.soft_delete && !q.IsUnscoped()) {
    if (!where.empty()) where += " AND ";
    where += sql::QuoteIdent(spec.columns[*cache.soft_delete].name) + " IS NULL";
  }
  return where.empty() ? std::string() : " WHERE " + where;
}

std::string TailClause(const Query& q) {
  std::string out;
  if (q.LimitValue()) {
    out += " LIMIT " + std::to_string(*q.LimitValue());
  } else if (q.OffsetValue()) {
    // SQLite needs a LIMIT before OFFSET; the largest integer also reads in PostgreSQL.
    out += " LIMIT 9223372036854775807";
  }
  if (q.OffsetValue()) out += " OFFSET " + std::to_string(*q.OffsetValue());
  return out;
}

bool AllKeysZero(const detail::TableSpec& spec, const detail::TableCache& cache, const void* record) {
  if (cache.keys.empty()) return true;
  for (size_t k : cache.keys) {
    if (!spec.columns[k].ops->is_zero(FieldAt(record, spec.columns[k]))) return false;
  }
  return true;
}

bool AnyKeyZero(const detail::TableSpec& spec, const detail::TableCache& cache, const void* record) {
  if (cache.keys.empty()) return true;
  for (size_t k : cache.keys) {
    if (spec.columns[k].ops->is_zero(FieldAt(record, spec.columns[k]))) return true;
  }
  return false;
}

void AppendKeys(const detail::TableSpec& spec, const detail::TableCache& cache, const void* record,
                std::vector<sql::Value>& values) {
  for (size_t k : cache.keys) values.push_back(spec.columns[k].ops->to_value(FieldAt(record, spec.columns[k])));
}

}  // namespace

DB DB::Open(std::shared_ptr<sql::Pool> pool, Options options) {
  DB db;
  db.state_ = std::make_shared<DBState>();
  db.state_->pool = std::move(pool);
  db.state_->opts = std::move(options);
  return db;
}

sql::Pool& DB::Pool() const { return *state_->pool; }
std::shared_ptr<sql::Pool> DB::SharedPool() const { return state_->pool; }
sql::Querier& DB::Sql() const {
  if (conn_ != nullptr) return *conn_;
  return *state_->pool;
}

DB DB::WithOptions(Options options) const {
  DB db = *this;
  auto s = std::make_shared<DBState>();
  s->pool = state_->pool;
  s->opts = std::move(options);
  db.state_ = std::move(s);
  return db;
}

// Runs `body` with a connection and a session bound to it: the handle's own
// connection, or one leased for the call. With `write_tx`, outside a
// transaction, the body runs inside BEGIN IMMEDIATE ... COMMIT. `after` runs
// only when everything succeeded (after the commit).
Status DBState::Run(const DB& self, bool write_tx, const std::function<Status(DB&, sql::Conn&)>& body,
                    const std::function<void(DB&)>& after) {
  if (!self.state_) return core::Fail(kNotOpen);
  DB session = self;
  if (self.conn_ != nullptr) {
    auto st = body(session, *self.conn_);
    if (st && after) after(session);
    return st;
  }
  auto conn = write_tx ? self.state_->pool->AcquireForWrite() : self.state_->pool->Acquire();
  if (!conn) return core::Fail(conn.error());
  session.conn_ = &*conn;
  if (write_tx) {
    if (auto b = conn->BeginWrite(); !b) return b;
    auto st = body(session, *conn);
    if (!st) {
      (void)conn->Rollback();
      return st;
    }
    if (auto c = conn->Commit(); !c) return c;
  } else {
    auto st = body(session, *conn);
    if (!st) return st;
  }
  if (after) after(session);
  return {};
}

Status DB::Transaction(const std::function<Status(DB&)>& fn) {
  if (!state_) return core::Fail(kNotOpen);
  if (conn_ != nullptr) return fn(*this);
  return DBState::Run(*this, true, [&](DB& s, sql::Conn&) { return fn(s); }, nullptr);
}

Result<std::unique_ptr<TxHandle>> DB::Begin() {
  if (!state_) return core::Fail(kNotOpen);
  if (conn_ != nullptr) return core::Fail("orm: a transaction is already open on this handle");
  auto tx = state_->pool->Begin();
  if (!tx) return core::Fail(tx.error());
  return std::unique_ptr<TxHandle>(new TxHandle(std::move(*tx), *this));
}

Status DB::ReadTransaction(const std::function<Status(DB&)>& fn) {
  if (!state_) return core::Fail(kNotOpen);
  if (conn_ != nullptr) return fn(*this);
  auto conn = state_->pool->Acquire();
  if (!conn) return core::Fail(conn.error());
  if (auto b = conn->BeginRead(); !b) return b;
  DB session = *this;
  session.conn_ = &*conn;
  session.read_only_ = true;
  auto st = fn(session);
  if (!st) {
    (void)conn->Rollback();
    return st;
  }
  return conn->Commit();
}

// --- raw SQL ---

Result<sql::ExecResult> DB::Exec(std::string_view sql_text, sql::Args args) {
  if (!state_) return core::Fail(kNotOpen);
  LogScope log(*state_, sql_text);
  auto r = Sql().Exec(sql_text, args);
  log.Done(r ? r->rows_affected : -1, r ? nullptr : &r.error());
  return r;
}

Result<sql::Rows> DB::Query(std::string_view sql_text, sql::Args args) {
  if (!state_) return core::Fail(kNotOpen);
  LogScope log(*state_, sql_text);
  auto r = Sql().Query(sql_text, args);
  log.Done(r ? static_cast<int64_t>(r->size()) : -1, r ? nullptr : &r.error());
  return r;
}

Result<sql::Row> DB::QueryRow(std::string_view sql_text, sql::Args args) {
  auto rows = Query(sql_text, args);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(sql::kNoRows);
  return (*rows)[0];
}

// --- create ---

namespace {

constexpr core::ErrorKind kMixedColumns{"orm: these records bind different columns"};

// What Create fills before its INSERT: zero creation and update times, and
// zero fields with a constant column default (copied into the record). The
// columns left to the database (an expression default, a zero auto key) come
// back marked.
Result<std::vector<bool>> FillForInsert(const detail::TableSpec& spec, void* record, TimePoint now) {
  const auto& cache = spec.Cache();
  for (size_t i : cache.create_times) {
    auto& c = spec.columns[i];
    if (c.ops->is_zero(FieldAt(record, c))) c.ops->set_time(FieldAt(record, c), now);
  }
  for (size_t i : cache.update_times) {
    auto& c = spec.columns[i];
    if (c.ops->is_zero(FieldAt(record, c))) c.ops->set_time(FieldAt(record, c), now);
  }
  std::vector<bool> omitted(spec.columns.size(), false);
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    auto& c = spec.columns[i];
    void* f = FieldAt(record, c);
    if (cache.auto_key == i) {
      omitted[i] = c.ops->is_zero(f);
      continue;
    }
    if (!c.default_literal || !c.ops->is_zero(f)) continue;
    if (cache.defaults[i]) {
      if (auto st = c.ops->from_value(cache.defaults[i]->Ref(), f); !st) return core::Fail(st.error());
    } else {
      omitted[i] = true;
    }
  }
  return omitted;
}

// The single-row INSERT for one set of omitted columns, built once per table.
const detail::TableCache::InsertSql& InsertFor(const detail::TableSpec& spec, const std::vector<bool>& omitted) {
  const auto& cache = spec.Cache();
  std::lock_guard lk(cache.insert_mu);
  auto it = cache.inserts.find(omitted);
  if (it == cache.inserts.end()) {
    detail::TableCache::InsertSql n;
    std::string ret;
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      if (omitted[i]) {
        if (cache.auto_key != i) {
          n.returning.push_back(i);
          ret += (ret.empty() ? "" : ",") + sql::QuoteIdent(spec.columns[i].name);
        }
        continue;
      }
      if (!n.columns.empty()) {
        n.columns += ',';
        n.marks += ',';
      }
      n.columns += sql::QuoteIdent(spec.columns[i].name);
      n.marks += '?';
      n.bound.push_back(i);
    }
    n.text = n.columns.empty()
                 ? "INSERT INTO " + cache.quoted_table + " DEFAULT VALUES"
                 : "INSERT INTO " + cache.quoted_table + " (" + n.columns + ") VALUES (" + n.marks + ")";
    if (!ret.empty()) n.text += " RETURNING " + ret;
    it = cache.inserts.emplace(omitted, std::move(n)).first;
  }
  return it->second;
}

}  // namespace

Status DB::CreateImpl(const TableBase& t, void* record) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  std::optional<HookContext> ctx;
  auto body = [&](DB& session, sql::Conn& conn) -> Status {
    ctx.emplace(spec.name, Operation::kCreate, &session);
    if (spec.hooks.before_create) {
      if (auto st = spec.hooks.before_create(record, *ctx); !st) return st;
    }
    // Zero values with a column default take the default: constants are bound
    // (and copied into the record); expressions are left to the database and read back.
    auto omitted = FillForInsert(spec, record, state_->Now());
    if (!omitted) return core::Fail(omitted.error());
    const detail::TableCache::InsertSql* ins = &InsertFor(spec, *omitted);
    LogScope log(*state_, ins->text);
    auto st = conn.Prepare(ins->text);
    if (!st) {
      log.Done(-1, &st.error());
      return core::Fail(st.error());
    }
    int idx = 1;
    for (size_t i : ins->bound) {
      auto& c = spec.columns[i];
      if (auto b = st->Bind(idx++, c.ops->to_value(FieldAt(record, c))); !b) return b;
    }
    auto row = st->Step();
    if (!row) {
      log.Done(-1, &row.error());
      return core::Fail(row.error());
    }
    if (*row) {
      for (size_t k = 0; k < ins->returning.size(); ++k) {
        auto& c = spec.columns[ins->returning[k]];
        if (auto r = c.ops->from_value(st->Column(static_cast<int>(k)), FieldAt(record, c)); !r) return r;
      }
      while (true) {
        auto more = st->Step();
        if (!more) {
          log.Done(-1, &more.error());
          return core::Fail(more.error());
        }
        if (!*more) break;
      }
    }
    const int64_t id = conn.LastInsertId();
    st->Reset();
    log.Done(1, nullptr);
    if (cache.auto_key && (*omitted)[*cache.auto_key]) {
      auto& c = spec.columns[*cache.auto_key];
      sql::Value v(id);
      if (auto r = c.ops->from_value(v.Ref(), FieldAt(record, c)); !r) return r;
    }
    return {};
  };
  auto after = [&](DB&) {
    if (spec.hooks.after_create) spec.hooks.after_create(record, *ctx);
  };
  // A hook may read: it runs with the insert in one write transaction.
  return DBState::Run(*this, static_cast<bool>(spec.hooks.before_create), body, after);
}

Status DB::RunCreateHook(const TableBase& t, void* record, bool before) {
  if (!state_) return core::Fail(kNotOpen);
  const auto& spec = t.Spec();
  HookContext ctx(spec.name, Operation::kCreate, this);
  if (before) return spec.hooks.before_create ? spec.hooks.before_create(record, ctx) : Status{};
  if (spec.hooks.after_create) spec.hooks.after_create(record, ctx);
  return {};
}

Status DB::InsertRowsImpl(const TableBase& t, const std::vector<void*>& records) {
  if (!state_) return core::Fail(kNotOpen);
  if (conn_ == nullptr) return core::Fail("orm: InsertRows runs inside a transaction");
  if (records.empty()) return {};
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  const TimePoint now = state_->Now();
  std::optional<std::vector<bool>> omitted;
  for (void* r : records) {
    auto o = FillForInsert(spec, r, now);
    if (!o) return core::Fail(o.error());
    if (omitted && *omitted != *o) return core::Fail(kMixedColumns);
    omitted = std::move(*o);
  }
  const detail::TableCache::InsertSql& one = InsertFor(spec, *omitted);
  if (one.bound.empty()) return core::Fail(kMixedColumns);
  std::vector<size_t> back = one.returning;
  if (cache.auto_key && (*omitted)[*cache.auto_key]) back.push_back(*cache.auto_key);
  std::string text = "INSERT INTO " + cache.quoted_table + " (" + one.columns + ") VALUES ";
  for (size_t r = 0; r < records.size(); ++r) text += (r == 0 ? "(" : ",(") + one.marks + ")";
  for (size_t k = 0; k < back.size(); ++k) {
    text += (k == 0 ? " RETURNING " : ",") + sql::QuoteIdent(spec.columns[back[k]].name);
  }
  LogScope log(*state_, text);
  auto st = conn_->Prepare(text);
  if (!st) {
    log.Done(-1, &st.error());
    return core::Fail(st.error());
  }
  int idx = 1;
  for (void* r : records) {
    for (size_t i : one.bound) {
      auto& c = spec.columns[i];
      if (auto b = st->Bind(idx++, c.ops->to_value(FieldAt(r, c))); !b) return b;
    }
  }
  // RETURNING gives the rows in the order they were inserted.
  for (size_t r = 0;; ++r) {
    auto row = st->Step();
    if (!row) {
      log.Done(-1, &row.error());
      return core::Fail(row.error());
    }
    if (!*row) break;
    if (r >= records.size()) continue;
    for (size_t k = 0; k < back.size(); ++k) {
      auto& c = spec.columns[back[k]];
      if (auto v = c.ops->from_value(st->Column(static_cast<int>(k)), FieldAt(records[r], c)); !v) return v;
    }
  }
  st->Reset();
  log.Done(static_cast<int64_t>(records.size()), nullptr);
  return {};
}

// --- save and update ---

Status DB::SaveImpl(const TableBase& t, void* record) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  if (AllKeysZero(spec, cache, record)) return CreateImpl(t, record);
  if (cache.save_sql.empty()) return core::Fail(kMissingWhere);
  std::optional<HookContext> ctx;
  auto body = [&](DB& session, sql::Conn& conn) -> Status {
    ctx.emplace(spec.name, Operation::kSave, &session);
    if (spec.hooks.before_update) {
      if (auto st = spec.hooks.before_update(record, *ctx); !st) return st;
    }
    const TimePoint now = state_->Now();
    for (size_t i : cache.update_times) spec.columns[i].ops->set_time(FieldAt(record, spec.columns[i]), now);
    std::vector<sql::Value> values;
    values.reserve(spec.columns.size());
    for (const auto& c : spec.columns) {
      if (!c.primary_key) values.push_back(c.ops->to_value(FieldAt(record, c)));
    }
    AppendKeys(spec, cache, record, values);
    auto r = RunWrite(*state_, conn, cache.save_sql, values);
    if (!r) return core::Fail(r.error());
    if (r->rows_affected == 0) return core::Fail(core::kRecordNotFound);
    return {};
  };
  auto after = [&](DB&) {
    if (spec.hooks.after_update) spec.hooks.after_update(record, *ctx);
  };
  return DBState::Run(*this, static_cast<bool>(spec.hooks.before_update), body, after);
}

namespace {

struct Normalised {
  size_t column;
  sql::Value value;
};

Result<std::vector<Normalised>> Normalise(const detail::TableSpec& spec, const detail::TableCache& cache,
                                          const std::vector<Assignment>& set) {
  std::vector<Normalised> out;
  for (const auto& a : set) {
    auto it = cache.by_name.find(a.column);
    if (it == cache.by_name.end()) return core::Failf("unknown column {} in table {}", a.column, spec.name);
    Normalised n{it->second, {}};
    if (auto st = spec.columns[n.column].ops->normalize(a.value.Ref(), n.value); !st) {
      return core::Fail(core::Wrap(st.error(), "column " + a.column));
    }
    auto dup = std::find_if(out.begin(), out.end(), [&](const Normalised& o) { return o.column == n.column; });
    if (dup != out.end()) {
      dup->value = std::move(n.value);
    } else {
      out.push_back(std::move(n));
    }
  }
  return out;
}

// "SET a = ?, b = ?" over the assignments plus the update-time columns not assigned.
std::string SetClause(const detail::TableSpec& spec, const detail::TableCache& cache,
                      const std::vector<Normalised>& set, TimePoint now, std::vector<sql::Value>& values) {
  std::string out;
  for (const auto& n : set) {
    if (!out.empty()) out += ", ";
    out += sql::QuoteIdent(spec.columns[n.column].name) + " = ?";
    values.push_back(n.value);
  }
  for (size_t i : cache.update_times) {
    if (std::any_of(set.begin(), set.end(), [&](const Normalised& n) { return n.column == i; })) continue;
    if (!out.empty()) out += ", ";
    out += sql::QuoteIdent(spec.columns[i].name) + " = ?";
    values.push_back(spec.columns[i].ops->time_value(now));
  }
  return out;
}

}  // namespace

Status DB::UpdatesImpl(const TableBase& t, void* record, const std::vector<Assignment>& set) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  if (AnyKeyZero(spec, cache, record)) return core::Fail(kMissingWhere);
  auto norm = Normalise(spec, cache, set);
  if (!norm) return core::Fail(norm.error());
  if (norm->empty()) return {};
  // Changed columns: assigned values that differ from the record object's, in field order.
  std::vector<size_t> changed_idx;
  for (const auto& n : *norm) {
    const auto& c = spec.columns[n.column];
    if (!(c.ops->to_value(FieldAt(record, c)) == n.value)) changed_idx.push_back(n.column);
  }
  std::sort(changed_idx.begin(), changed_idx.end());
  std::vector<std::string> changed;
  for (size_t i : changed_idx) changed.push_back(spec.columns[i].name);

  std::optional<HookContext> ctx;
  TimePoint now{};
  auto body = [&](DB& session, sql::Conn& conn) -> Status {
    ctx.emplace(spec.name, Operation::kUpdate, &session);
    ctx->SetChanged(changed, true);
    if (spec.hooks.before_update) {
      if (auto st = spec.hooks.before_update(record, *ctx); !st) return st;
    }
    now = state_->Now();
    std::vector<sql::Value> values;
    std::string text = "UPDATE " + cache.quoted_table + " SET " + SetClause(spec, cache, *norm, now, values) +
                       " WHERE " + cache.key_where;
    if (cache.soft_delete) text += " AND " + sql::QuoteIdent(spec.columns[*cache.soft_delete].name) + " IS NULL";
    AppendKeys(spec, cache, record, values);
    auto r = RunWrite(*state_, conn, text, values);
    if (!r) return core::Fail(r.error());
    // The record now holds what was written.
    for (const auto& n : *norm) {
      const auto& c = spec.columns[n.column];
      (void)c.ops->from_value(n.value.Ref(), FieldAt(record, c));
    }
    for (size_t i : cache.update_times) {
      if (std::none_of(norm->begin(), norm->end(), [&](const Normalised& n) { return n.column == i; })) {
        spec.columns[i].ops->set_time(FieldAt(record, spec.columns[i]), now);
      }
    }
    return {};
  };
  auto after = [&](DB&) {
    if (spec.hooks.after_update) spec.hooks.after_update(record, *ctx);
  };
  return DBState::Run(*this, static_cast<bool>(spec.hooks.before_update), body, after);
}

// --- delete ---

Status DB::DeleteImpl(const TableBase& t, void* record, bool hard) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  if (AnyKeyZero(spec, cache, record)) return core::Fail(kMissingWhere);
  std::optional<HookContext> ctx;
  auto body = [&](DB& session, sql::Conn& conn) -> Status {
    ctx.emplace(spec.name, Operation::kDelete, &session);
    if (spec.hooks.before_delete) {
      if (auto st = spec.hooks.before_delete(record, *ctx); !st) return st;
    }
    std::vector<sql::Value> values;
    const bool soft = !hard && cache.soft_delete.has_value();
    const TimePoint now = state_->Now();
    if (soft) values.push_back(sql::Value(now));
    AppendKeys(spec, cache, record, values);
    auto r = RunWrite(*state_, conn, soft ? cache.soft_delete_sql : cache.hard_delete_sql, values);
    if (!r) return core::Fail(r.error());
    if (soft && r->rows_affected > 0) {
      const auto& c = spec.columns[*cache.soft_delete];
      c.ops->set_time(FieldAt(record, c), now);
    }
    return {};
  };
  auto after = [&](DB&) {
    if (spec.hooks.after_delete) spec.hooks.after_delete(record, *ctx);
  };
  return DBState::Run(*this, static_cast<bool>(spec.hooks.before_delete), body, after);
}

// --- reads ---

namespace {

Status AfterFind(const detail::TableSpec& spec, DB& session, void* record) {
  if (!spec.hooks.after_find) return {};
  HookContext ctx(spec.name, Operation::kFind, &session);
  return spec.hooks.after_find(record, ctx);
}

}  // namespace

Status DB::GetImpl(const TableBase& t, void* record, const sql::Value& key) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  if (cache.keys.size() != 1) return core::Failf("orm: {} has no single primary key", spec.name);
  return DBState::Run(
      *this, false,
      [&](DB& session, sql::Conn& conn) -> Status {
        LogScope log(*state_, cache.get_sql);
        auto st = conn.Prepare(cache.get_sql);
        if (!st) {
          log.Done(-1, &st.error());
          return core::Fail(st.error());
        }
        if (auto b = st->Bind(1, key); !b) return b;
        auto row = st->Step();
        if (!row) {
          log.Done(-1, &row.error());
          return core::Fail(row.error());
        }
        if (!*row) {
          log.Done(0, nullptr, true);
          return core::Fail(core::kRecordNotFound);
        }
        auto sc = ScanRecord(spec, *st, record);
        st->Reset();
        log.Done(1, sc ? nullptr : &sc.error());
        if (!sc) return sc;
        return AfterFind(spec, session, record);
      },
      nullptr);
}

namespace {

Status ReadRecords(const DBState& state, const detail::TableSpec& spec, DB& session, sql::Conn& conn,
                   std::string_view text, sql::Args args, const std::function<void*()>& next, bool by_name,
                   size_t max_rows) {
  LogScope log(state, text);
  auto st = conn.Prepare(text);
  if (!st) {
    log.Done(-1, &st.error());
    return core::Fail(st.error());
  }
  if (auto b = st->BindAll(args); !b) {
    log.Done(-1, &b.error());
    return b;
  }
  // Mapped at the first row: the step that reaches it compiles a statement
  // that a schema change made stale again, and only then are its columns new.
  std::vector<int> map;
  bool mapped = false;
  int64_t n = 0;
  std::vector<void*> read;
  while (max_rows == 0 || read.size() < max_rows) {
    auto row = st->Step();
    if (!row) {
      log.Done(-1, &row.error());
      return core::Fail(row.error());
    }
    if (!*row) break;
    if (by_name && !mapped) {
      map = MapColumns(spec.Cache(), *st);
      mapped = true;
    }
    void* record = next();
    Status sc;
    if (by_name) {
      for (size_t i = 0; i < map.size() && sc; ++i) {
        if (map[i] < 0) continue;
        const auto& c = spec.columns[static_cast<size_t>(map[i])];
        sc = c.ops->from_value(st->Column(static_cast<int>(i)), FieldAt(record, c));
      }
    } else {
      sc = ScanRecord(spec, *st, record);
    }
    if (!sc) {
      log.Done(-1, &sc.error());
      return sc;
    }
    read.push_back(record);
    ++n;
  }
  st->Reset();
  log.Done(n, nullptr);
  // Hooks after the statement is done, so they may run their own reads.
  for (void* r : read) {
    if (auto a = AfterFind(spec, session, r); !a) return a;
  }
  return {};
}

}  // namespace

Status DB::FindImpl(const TableBase& t, const orm::Query& q, const std::function<void*()>& next, bool first,
                    bool order_by_key) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  std::string text = "SELECT " + cache.select_list + " FROM " + cache.quoted_table + WhereClause(spec, cache, q, true);
  if (!q.OrderBy().empty()) {
    text += " ORDER BY " + q.OrderBy();
  } else if (order_by_key && !cache.keys.empty()) {
    text += " ORDER BY ";
    for (size_t n = 0; n < cache.keys.size(); ++n) {
      if (n > 0) text += ',';
      text += cache.quoted_table + "." + sql::QuoteIdent(spec.columns[cache.keys[n]].name);
    }
  }
  orm::Query paged = q;
  if (first) paged.Limit(1);
  text += TailClause(paged);
  return DBState::Run(
      *this, false,
      [&](DB& session, sql::Conn& conn) {
        return ReadRecords(*state_, spec, session, conn, text, q.Args(), next, false, first ? 1 : 0);
      },
      nullptr);
}

Result<int64_t> DB::CountImpl(const TableBase& t, const orm::Query& q) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  std::string text = "SELECT count(*) FROM " + cache.quoted_table + WhereClause(spec, cache, q, true);
  auto rows = Query(text, q.Args());
  if (!rows) return core::Fail(rows.error());
  return rows->empty() ? int64_t{0} : (*rows)[0].Int(0);
}

Status DB::RawImpl(const TableBase& t, std::string_view sql_text, sql::Args args,
                   const std::function<void*()>& next) {
  const auto& spec = t.Spec();
  return DBState::Run(
      *this, false,
      [&](DB& session, sql::Conn& conn) {
        return ReadRecords(*state_, spec, session, conn, sql_text, args, next, true, 0);
      },
      nullptr);
}

// --- bulk writes ---

Result<int64_t> DB::UpdateWhereImpl(const TableBase& t, const orm::Query& q, const std::vector<Assignment>& set) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  if (q.Conditions().empty()) return core::Fail(kMissingWhere);
  auto norm = Normalise(spec, cache, set);
  if (!norm) return core::Fail(norm.error());
  if (norm->empty()) return int64_t{0};
  std::vector<sql::Value> values;
  std::string text = "UPDATE " + cache.quoted_table + " SET " + SetClause(spec, cache, *norm, state_ ? state_->Now() : TimePoint{}, values) +
                     WhereClause(spec, cache, q, true);
  for (const auto& a : q.Args()) values.push_back(a);
  auto r = Exec(text, values);
  if (!r) return core::Fail(r.error());
  return r->rows_affected;
}

Result<int64_t> DB::DeleteWhereImpl(const TableBase& t, const orm::Query& q) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  if (q.Conditions().empty()) return core::Fail(kMissingWhere);
  std::vector<sql::Value> values;
  std::string text;
  if (cache.soft_delete && !q.IsUnscoped()) {
    text = "UPDATE " + cache.quoted_table + " SET " + sql::QuoteIdent(spec.columns[*cache.soft_delete].name) + " = ?" +
           WhereClause(spec, cache, q, true);
    values.push_back(sql::Value(state_ ? state_->Now() : TimePoint{}));
  } else {
    text = "DELETE FROM " + cache.quoted_table + WhereClause(spec, cache, q, false);
  }
  for (const auto& a : q.Args()) values.push_back(a);
  auto r = Exec(text, values);
  if (!r) return core::Fail(r.error());
  return r->rows_affected;
}

// --- schema ---

Result<bool> DB::HasTable(std::string_view table) {
  auto r = QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!r) return core::Fail(r.error());
  return r->Int(0) > 0;
}

Result<bool> DB::HasColumn(std::string_view table, std::string_view column) {
  auto r = QueryRow("SELECT count(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
  if (!r) return core::Fail(r.error());
  return r->Int(0) > 0;
}

Result<bool> DB::HasIndex(std::string_view index) {
  auto r = QueryRow("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", {index});
  if (!r) return core::Fail(r.error());
  return r->Int(0) > 0;
}

namespace {

std::string ColumnType(const detail::ColumnSpec& c) {
  return c.sql_type.empty() ? std::string(c.ops->sql_type) : c.sql_type;
}

struct IndexPlan {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

// Indexes by name, columns in field order; unnamed ones "idx_<table>_<column>".
std::vector<IndexPlan> PlanIndexes(const detail::TableSpec& spec) {
  std::vector<IndexPlan> out;
  for (const auto& c : spec.columns) {
    for (const auto& ix : c.indexes) {
      const std::string name = ix.name.empty() ? "idx_" + spec.name + "_" + c.name : ix.name;
      auto it = std::find_if(out.begin(), out.end(), [&](const IndexPlan& p) { return p.name == name; });
      if (it == out.end()) {
        out.push_back({name, ix.unique, {c.name}});
      } else {
        it->unique = it->unique || ix.unique;
        it->columns.push_back(c.name);
      }
    }
  }
  return out;
}

std::string CreateTableSql(const detail::TableSpec& spec, const detail::TableCache& cache) {
  std::string defs;
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    const auto& c = spec.columns[i];
    if (!defs.empty()) defs += ',';
    defs += sql::QuoteIdent(c.name) + " ";
    if (cache.auto_key == i) {
      defs += "integer PRIMARY KEY AUTOINCREMENT";
    } else {
      defs += ColumnType(c);
    }
    if (c.not_null) defs += " NOT NULL";
    if (c.default_literal) defs += " DEFAULT " + *c.default_literal;
  }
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
  return "CREATE TABLE " + cache.quoted_table + " (" + defs + ")";
}

// ALTER TABLE ... ADD COLUMN in the form SQLite accepts: no key or UNIQUE
// clause; NOT NULL only with a constant default (the type's zero value when
// the record gives none or an expression).
std::string AddColumnSql(const detail::TableSpec& spec, const detail::TableCache& cache, size_t i) {
  const auto& c = spec.columns[i];
  std::string def = sql::QuoteIdent(c.name) + " " + (cache.auto_key == i ? std::string("integer") : ColumnType(c));
  const bool constant_default = c.default_literal && cache.defaults[i].has_value();
  std::optional<std::string> dflt;
  if (constant_default) dflt = *c.default_literal;
  bool not_null = c.not_null && !c.primary_key;
  if (not_null && !dflt) {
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

}  // namespace

Status DB::AutoMigrate(const std::vector<const TableBase*>& tables) {
  if (!state_) return core::Fail(kNotOpen);
  for (const TableBase* t : tables) {
    const auto& spec = t->Spec();
    const auto& cache = spec.Cache();
    // One table at a time, each in its own write transaction: a failure keeps
    // the tables migrated before it.
    auto st = Transaction([&](DB& tx) -> Status {
      auto exists = tx.HasTable(spec.name);
      if (!exists) return core::Fail(exists.error());
      std::vector<std::string> unique_added;
      if (!*exists) {
        if (auto r = tx.Exec(CreateTableSql(spec, cache)); !r) return core::Fail(r.error());
      } else {
        auto cols = tx.Query("SELECT name FROM pragma_table_info(?)", {spec.name});
        if (!cols) return core::Fail(cols.error());
        std::set<std::string> have;
        for (const auto& row : *cols) have.insert(row.Text(0));
        for (size_t i = 0; i < spec.columns.size(); ++i) {
          if (have.count(spec.columns[i].name) != 0) continue;
          if (auto r = tx.Exec(AddColumnSql(spec, cache, i)); !r) return core::Fail(r.error());
          if (spec.columns[i].unique) unique_added.push_back(spec.columns[i].name);
        }
      }
      for (const auto& ix : PlanIndexes(spec)) {
        std::string cols;
        for (const auto& c : ix.columns) cols += (cols.empty() ? "" : ",") + sql::QuoteIdent(c);
        std::string text = std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                           sql::QuoteIdent(ix.name) + " ON " + cache.quoted_table + " (" + cols + ")";
        if (auto r = tx.Exec(text); !r) return core::Fail(r.error());
      }
      // The UNIQUE constraint an added column could not carry, as an index of the same name.
      for (const auto& c : unique_added) {
        std::string text = "CREATE UNIQUE INDEX IF NOT EXISTS " + sql::QuoteIdent("uni_" + spec.name + "_" + c) +
                           " ON " + cache.quoted_table + " (" + sql::QuoteIdent(c) + ")";
        if (auto r = tx.Exec(text); !r) return core::Fail(r.error());
      }
      return {};
    });
    if (!st) return core::Fail(core::Wrap(st.error(), "auto-migrate table " + spec.name));
  }
  return {};
}

}  // namespace qelvar::orm

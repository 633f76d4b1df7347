/*
 * Turns record operations into SQL and runs them on pooled connections. Record calls take column
 * names and converters from the table's spec and cache, then hand a body to DBState::Run, which
 * supplies a connection, opens a write transaction when asked, and calls the after hook once the
 * body has succeeded. A handle with conn_ set is a session: what it runs stays on that connection
 * and in its transaction. Values are bound by position, so they must be collected in the order in
 * which their marks appear in the text.
 */
#include "platform/orm/orm.h"

#include <algorithm>
#include <set>

#include "platform/orm/table_cache.h"

namespace qelvar::orm {

// ---------------------------------------------------------------------------
// Query.

Query& Query::Where(std::string condition, std::vector<sql::Value> args) {
  // Conditions are joined with AND later. The arguments form one flat list in call order, so each
  // condition must bring as many values as it has marks.
  conditions_.push_back(std::move(condition));
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}
// A second call replaces the order set before, whereas Where adds to what is there.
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
// Lifts the filter on soft-deleted rows, and makes DeleteWhereImpl remove rows for good instead of
// marking them.
Query& Query::Unscoped() {
  unscoped_ = true;
  return *this;
}

// ---------------------------------------------------------------------------
// DB.

struct DBState {
  // Shared, since WithOptions makes a second state over the same pool.
  std::shared_ptr<sql::Pool> pool;
  Options opts;

  // A clock given in the options replaces the system's for creation, update and delete times
  // alike.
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
  // Only a view of the text is kept, so the string must outlive this object. The clock is not read
  // while logging is off.
  LogScope(const DBState& s, std::string_view sql) : s_(s), sql_(sql), on_(s.Logging()) {
    if (on_) start_ = SteadyClock::now();
  }
  // Reports at most once, as on_ is cleared first. A scope that ends without this call logs
  // nothing. Callers pass -1 rows when the statement failed.
  void Done(int64_t rows, const Error* err, bool not_found = false) {
    if (!on_) return;
    on_ = false;
    StatementEvent ev;
    ev.sql = sql_;
    ev.elapsed = SteadyClock::now() - start_;
    ev.rows = rows;
    ev.error = err;
    ev.not_found = not_found;
    // A threshold of zero turns the slow mark off, rather than marking every statement as slow.
    ev.slow = s_.opts.slow_threshold.count() > 0 && ev.elapsed >= s_.opts.slow_threshold;
    // Outside kAll only failed or slow statements are passed on. A missing record comes with
    // not_found and no error, so by itself it is not reported there. The event points into the
    // caller's data and is good only during the call.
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
    // Statement parameters count from 1, so values[0] goes to parameter 1.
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

// Matches by position: result column 0 fills spec column 0 and so on. The SELECT must therefore
// list the columns in spec order, and the first value that does not convert ends the scan.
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
    // A result column that the record does not know keeps -1, and ReadRecords skips it, so raw SQL
    // may select more than the record holds.
    auto it = cache.by_name.find(st.ColumnName(i));
    if (it != cache.by_name.end()) out[static_cast<size_t>(i)] = static_cast<int>(it->second);
  }
  return out;
}

// Gives the clause with a leading space, or nothing without conditions. Conditions "a = ?" and "b
// = 1 OR c = 2" become " WHERE (a = ?) AND (b = 1 OR c = 2)". The brackets keep an OR inside its
// own condition, so it cannot get round the soft-delete filter added last.
std::string WhereClause(const detail::TableSpec& spec, const detail::TableCache& cache, const Query& q, bool scoped) {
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

// An offset of 20 without a limit gives " LIMIT 9223372036854775807 OFFSET 20". With neither set
// the result is empty.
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
  // A table without keys counts as all zero, which makes SaveImpl insert.
  if (cache.keys.empty()) return true;
  for (size_t k : cache.keys) {
    if (!spec.columns[k].ops->is_zero(FieldAt(record, spec.columns[k]))) return false;
  }
  return true;
}

bool AnyKeyZero(const detail::TableSpec& spec, const detail::TableCache& cache, const void* record) {
  // A table without keys counts as having a zero key, so updates and deletes by record are
  // refused. In a composite key one zero part is enough, since the statement would aim at the
  // wrong row.
  if (cache.keys.empty()) return true;
  for (size_t k : cache.keys) {
    if (spec.columns[k].ops->is_zero(FieldAt(record, spec.columns[k]))) return true;
  }
  return false;
}

void AppendKeys(const detail::TableSpec& spec, const detail::TableCache& cache, const void* record,
                std::vector<sql::Value>& values) {
  // Callers do this last, because the key condition stands at the end of their statements.
  for (size_t k : cache.keys) values.push_back(spec.columns[k].ops->to_value(FieldAt(record, spec.columns[k])));
}

}  // namespace

// conn_ stays null in a handle opened here, so each call leases a connection of its own.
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
  // A session must use its own connection: a statement sent through the pool would run outside the
  // open transaction.
  if (conn_ != nullptr) return *conn_;
  return *state_->pool;
}

DB DB::WithOptions(Options options) const {
  // The copy keeps conn_, so a handle made inside a transaction stays in it. The options go into a
  // new state, which leaves the original handle and its other copies as they were.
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
  // Already bound: write_tx makes no difference, and the caller's transaction goes on. Here
  // `after` runs straight after the body, before the outer commit, and that outer transaction
  // still decides whether the write stays.
  if (self.conn_ != nullptr) {
    auto st = body(session, *self.conn_);
    if (st && after) after(session);
    return st;
  }
  auto conn = write_tx ? self.state_->pool->AcquireForWrite() : self.state_->pool->Acquire();
  if (!conn) return core::Fail(conn.error());
  // Points into the lease, a local of this call, so a session handle must not be kept beyond the
  // callback it was given to.
  session.conn_ = &*conn;
  if (write_tx) {
    if (auto b = conn->BeginWrite(); !b) return b;
    auto st = body(session, *conn);
    // The result of the rollback is dropped, so the caller sees the error that caused it.
    if (!st) {
      (void)conn->Rollback();
      return st;
    }
    // A failed commit returns here, and the after hook is not called for a write that did not take
    // hold.
    if (auto c = conn->Commit(); !c) return c;
  } else {
    auto st = body(session, *conn);
    if (!st) return st;
  }
  // The session is still bound, so a hook can run statements on this connection, but the write
  // transaction has already ended.
  if (after) after(session);
  return {};
}

Status DB::Transaction(const std::function<Status(DB&)>& fn) {
  if (!state_) return core::Fail(kNotOpen);
  // A nested call joins the open transaction. An error from fn undoes nothing at this level; the
  // work is rolled back only if the outer function passes the error on.
  if (conn_ != nullptr) return fn(*this);
  return DBState::Run(
      *this, true, [&](DB& s, sql::Conn&) { return fn(s); }, nullptr);
}

Result<std::unique_ptr<TxHandle>> DB::Begin() {
  if (!state_) return core::Fail(kNotOpen);
  // Unlike Transaction, this cannot join what is open: the handle it returns stands for a
  // transaction of its own.
  if (conn_ != nullptr) return core::Fail("orm: a transaction is already open on this handle");
  auto tx = state_->pool->Begin();
  if (!tx) return core::Fail(tx.error());
  return std::unique_ptr<TxHandle>(new TxHandle(std::move(*tx), *this));
}

Status DB::ReadTransaction(const std::function<Status(DB&)>& fn) {
  if (!state_) return core::Fail(kNotOpen);
  // On a bound handle, fn reads within whatever transaction is open, and sees its uncommitted
  // writes.
  if (conn_ != nullptr) return fn(*this);
  auto conn = state_->pool->Acquire();
  if (!conn) return core::Fail(conn.error());
  if (auto b = conn->BeginRead(); !b) return b;
  DB session = *this;
  // All reads of fn go through this one connection, between BeginRead and the commit. As in Run,
  // the pointer is good only until this function returns.
  session.conn_ = &*conn;
  session.read_only_ = true;
  auto st = fn(session);
  if (!st) {
    (void)conn->Rollback();
    return st;
  }
  // Nothing needs saving, but the commit ends the read transaction, and its error counts as the
  // result.
  return conn->Commit();
}

// --- raw SQL ---

Result<sql::ExecResult> DB::Exec(std::string_view sql_text, sql::Args args) {
  if (!state_) return core::Fail(kNotOpen);
  LogScope log(*state_, sql_text);
  // Goes through Sql, so on a session the statement becomes part of the open transaction.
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
  // Fetches the whole result and keeps the first row. No LIMIT is added, so a query that can match
  // many rows should bring its own.
  auto rows = Query(sql_text, args);
  if (!rows) return core::Fail(rows.error());
  // No row is kNoRows here, not the kRecordNotFound that reads by key return. Callers that test
  // for one will not match the other.
  if (rows->empty()) return core::Fail(sql::kNoRows);
  return (*rows)[0];
}

// --- create ---

namespace {

// One INSERT has one column list, so records that leave out different columns cannot share it.
constexpr core::ErrorKind kMixedColumns{"orm: these records bind different columns"};

// What Create fills before its INSERT: zero creation and update times, and
// zero fields with a constant column default (copied into the record). The
// columns left to the database (an expression default, a zero auto key) come
// back marked.
Result<std::vector<bool>> FillForInsert(const detail::TableSpec& spec, void* record, TimePoint now) {
  const auto& cache = spec.Cache();
  for (size_t i : cache.create_times) {
    auto& c = spec.columns[i];
    // A time the caller has set is kept, for creation and update columns alike. This differs from
    // SaveImpl, which overwrites the update time on each call.
    if (c.ops->is_zero(FieldAt(record, c))) c.ops->set_time(FieldAt(record, c), now);
  }
  for (size_t i : cache.update_times) {
    auto& c = spec.columns[i];
    if (c.ops->is_zero(FieldAt(record, c))) c.ops->set_time(FieldAt(record, c), now);
  }
  // Comes after the times were filled, so a time column that also has a default is no longer zero
  // when the loop looks at it.
  std::vector<bool> omitted(spec.columns.size(), false);
  for (size_t i = 0; i < spec.columns.size(); ++i) {
    auto& c = spec.columns[i];
    void* f = FieldAt(record, c);
    if (cache.auto_key == i) {
      // A key of zero asks the database for a new one; a key set by the caller is bound like any
      // other value.
      omitted[i] = c.ops->is_zero(f);
      continue;
    }
    // A zero set on purpose cannot be told from a field never touched: with a default of 5, a
    // record holding 0 is stored as 5.
    if (!c.default_literal || !c.ops->is_zero(f)) continue;
    // A constant is copied into the record and bound, so nothing has to be read back. A default
    // without a ready value is an expression, which the database must work out.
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
  // Guards the map of statements, which callers share. The returned reference is used after the
  // lock is gone, so entries must never be changed, moved or erased once added.
  std::lock_guard lk(cache.insert_mu);
  auto it = cache.inserts.find(omitted);
  if (it == cache.inserts.end()) {
    detail::TableCache::InsertSql n;
    std::string ret;
    for (size_t i = 0; i < spec.columns.size(); ++i) {
      if (omitted[i]) {
        // The automatic key is kept out of RETURNING: CreateImpl gets it from LastInsertId, and
        // InsertRowsImpl adds it itself.
        if (cache.auto_key != i) {
          n.returning.push_back(i);
          if (!ret.empty()) ret += ',';
          ret += sql::QuoteIdent(spec.columns[i].name);
        }
        continue;
      }
      if (!n.columns.empty()) {
        n.columns += ',';
        n.marks += ',';
      }
      n.columns += sql::QuoteIdent(spec.columns[i].name);
      n.marks += '?';
      // Records the field for each mark in the same order, which is what both callers bind by.
      n.bound.push_back(i);
    }
    // With a zero automatic key id, a bound column a, and b left to its expression, the text for
    // table t is INSERT INTO "t" ("a") VALUES (?) RETURNING "b". With no column to bind, the
    // DEFAULT VALUES form is needed.
    n.text = n.columns.empty() ? "INSERT INTO " + cache.quoted_table + " DEFAULT VALUES"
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
  // Lives outside the body because the after hook reads it later. It is filled inside, since it
  // needs the session that Run makes, and that session still exists when the after hook runs.
  std::optional<HookContext> ctx;
  auto body = [&](DB& session, sql::Conn& conn) -> Status {
    ctx.emplace(spec.name, Operation::kCreate, &session);
    // The hook comes before the defaults are filled in, so a value it sets is stored, and fields
    // it leaves zero still get their default.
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
    // A plain INSERT ends without a row; one comes back only when RETURNING was added. Its columns
    // are in the order of ins->returning.
    if (*row) {
      for (size_t k = 0; k < ins->returning.size(); ++k) {
        auto& c = spec.columns[ins->returning[k]];
        if (auto r = c.ops->from_value(st->Column(static_cast<int>(k)), FieldAt(record, c)); !r) return r;
      }
      // Steps on until the statement reports its end, so an error that comes after the row is not
      // lost.
      while (true) {
        auto more = st->Step();
        if (!more) {
          log.Done(-1, &more.error());
          return core::Fail(more.error());
        }
        if (!*more) break;
      }
    }
    // Belongs to the connection, so it must be read before a hook or another statement inserts on
    // it.
    const int64_t id = conn.LastInsertId();
    st->Reset();
    log.Done(1, nullptr);
    // A key the caller chose is already in the record. Only one left to the database is filled in.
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
  // A new context for each call, so what the before hook sees in its context does not carry over
  // to the after hook. CreateImpl, in contrast, uses one context for both.
  HookContext ctx(spec.name, Operation::kCreate, this);
  if (before) return spec.hooks.before_create ? spec.hooks.before_create(record, ctx) : Status{};
  if (spec.hooks.after_create) spec.hooks.after_create(record, ctx);
  return {};
}

Status DB::InsertRowsImpl(const TableBase& t, const std::vector<void*>& records) {
  if (!state_) return core::Fail(kNotOpen);
  // Run is bypassed here, so the caller has to bring the connection. No hooks run in this function
  // either; RunCreateHook is the separate way to them.
  if (conn_ == nullptr) return core::Fail("orm: InsertRows runs inside a transaction");
  if (records.empty()) return {};
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  // Taken once, so all records of the batch get the same creation and update time.
  const TimePoint now = state_->Now();
  std::optional<std::vector<bool>> omitted;
  for (void* r : records) {
    auto o = FillForInsert(spec, r, now);
    if (!o) return core::Fail(o.error());
    // A record with id 0 beside one with id 7 ends here, as the first leaves the key out and the
    // second binds it. Records looked at so far keep the times and defaults filled in by then.
    if (omitted && *omitted != *o) return core::Fail(kMixedColumns);
    omitted = std::move(*o);
  }
  const detail::TableCache::InsertSql& one = InsertFor(spec, *omitted);
  // DEFAULT VALUES inserts a single row and has no form for several.
  if (one.bound.empty()) return core::Fail(kMixedColumns);
  std::vector<size_t> back = one.returning;
  // LastInsertId would give the key of one row only, so for a batch the keys are read back through
  // RETURNING.
  if (cache.auto_key && (*omitted)[*cache.auto_key]) back.push_back(*cache.auto_key);
  std::string text = "INSERT INTO " + cache.quoted_table + " (" + one.columns + ") VALUES ";
  // With marks "?,?" and two records this adds "(?,?),(?,?)".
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
  // idx runs on across records, in the order of the marks: all values of the first record, then
  // those of the second.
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
  // Only a key that is zero in all its parts means a new record. A composite key of 0 and 5 goes
  // on to the update.
  if (AllKeysZero(spec, cache, record)) return CreateImpl(t, record);
  if (cache.save_sql.empty()) return core::Fail(kMissingWhere);
  std::optional<HookContext> ctx;
  auto body = [&](DB& session, sql::Conn& conn) -> Status {
    ctx.emplace(spec.name, Operation::kSave, &session);
    if (spec.hooks.before_update) {
      if (auto st = spec.hooks.before_update(record, *ctx); !st) return st;
    }
    const TimePoint now = state_->Now();
    // Set after the hook and before the values are collected, so the record and the row get the
    // same time.
    for (size_t i : cache.update_times) spec.columns[i].ops->set_time(FieldAt(record, spec.columns[i]), now);
    std::vector<sql::Value> values;
    values.reserve(spec.columns.size());
    // The values follow the spec's column order without the keys, and the keys come last. save_sql
    // has to list its marks the same way.
    for (const auto& c : spec.columns) {
      if (!c.primary_key) values.push_back(c.ops->to_value(FieldAt(record, c)));
    }
    AppendKeys(spec, cache, record, values);
    auto r = RunWrite(*state_, conn, cache.save_sql, values);
    if (!r) return core::Fail(r.error());
    // Save does not insert a record whose key matches no row; the caller learns that it is gone.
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
    // A wrong name or a value the column cannot take fails here, before a statement or a hook has
    // run.
    if (it == cache.by_name.end()) return core::Failf("unknown column {} in table {}", a.column, spec.name);
    Normalised n{it->second, {}};
    // Brings the value into the column's own form, so that UpdatesImpl can compare it with what
    // the record holds.
    if (auto st = spec.columns[n.column].ops->normalize(a.value.Ref(), n.value); !st) {
      return core::Fail(core::Wrap(st.error(), "column " + a.column));
    }
    // The last value for a column wins and keeps the first one's place: a=1, b=2, a=3 becomes a=3,
    // b=2. This way no column is set twice in one statement.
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
  // Text and values grow together, which keeps the marks and their values in step.
  for (const auto& n : set) {
    if (!out.empty()) out += ", ";
    out += sql::QuoteIdent(spec.columns[n.column].name) + " = ?";
    values.push_back(n.value);
  }
  for (size_t i : cache.update_times) {
    // An update time the caller assigns wins over the automatic one.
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
  // A key with a zero part does not name a row, so this fails instead of sending the statement.
  if (AnyKeyZero(spec, cache, record)) return core::Fail(kMissingWhere);
  auto norm = Normalise(spec, cache, set);
  if (!norm) return core::Fail(norm.error());
  // With nothing to assign no statement is sent: the hooks stay silent and the update time does
  // not move.
  if (norm->empty()) return {};
  // Changed columns: assigned values that differ from the record object's, in field order.
  std::vector<size_t> changed_idx;
  // Compared before the hook and the write, while the record still holds its old values. Assigning
  // the value a field already has is written, but not listed as changed.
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
    // The assignments are fixed by now, so other fields the hook changes in the record are not
    // written. The keys, though, are read after it.
    if (spec.hooks.before_update) {
      if (auto st = spec.hooks.before_update(record, *ctx); !st) return st;
    }
    now = state_->Now();
    std::vector<sql::Value> values;
    std::string text = "UPDATE " + cache.quoted_table + " SET " + SetClause(spec, cache, *norm, now, values) +
                       " WHERE " + cache.key_where;
    // Leaves a soft-deleted row alone, even when its key matches.
    if (cache.soft_delete) text += " AND " + sql::QuoteIdent(spec.columns[*cache.soft_delete].name) + " IS NULL";
    AppendKeys(spec, cache, record, values);
    auto r = RunWrite(*state_, conn, text, values);
    if (!r) return core::Fail(r.error());
    // The record now holds what was written.
    for (const auto& n : *norm) {
      const auto& c = spec.columns[n.column];
      (void)c.ops->from_value(n.value.Ref(), FieldAt(record, c));
    }
    // Follows the rule of SetClause with the same `now`, so the record shows the time that was
    // sent.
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
    // Marking the row needs a soft-delete column; without one the row is removed even when hard is
    // false.
    const bool soft = !hard && cache.soft_delete.has_value();
    const TimePoint now = state_->Now();
    // The time fills the first mark of the soft-delete statement, so it goes in before the keys.
    if (soft) values.push_back(sql::Value(now));
    AppendKeys(spec, cache, record, values);
    auto r = RunWrite(*state_, conn, soft ? cache.soft_delete_sql : cache.hard_delete_sql, values);
    if (!r) return core::Fail(r.error());
    // A key that matches no row is no error, but then the record must not claim a delete time.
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
  // The statement binds one key value, so a composite key, or none, cannot be used here.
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
          // Logged with the not_found mark and no error, since a missing record is an ordinary
          // outcome, although the caller gets an error for it.
          log.Done(0, nullptr, true);
          return core::Fail(core::kRecordNotFound);
        }
        auto sc = ScanRecord(spec, *st, record);
        // The statement is finished before the hook runs, so the hook can use the connection for
        // reads of its own.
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
  // Zero means no bound. Otherwise the loop stops without asking for a further row.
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
    // The caller provides the place for each record. The pointers are used again for the hooks
    // below, so a record must stay where it is while later ones are added.
    void* record = next();
    Status sc;
    if (by_name) {
      // The loop condition tests sc too, so a failed conversion ends the row and its error is
      // kept.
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
    // The caller's order is put into the SQL as it stands and takes the place of the key order.
    text += " ORDER BY " + q.OrderBy();
  } else if (order_by_key && !cache.keys.empty()) {
    text += " ORDER BY ";
    for (size_t n = 0; n < cache.keys.size(); ++n) {
      if (n > 0) text += ',';
      // The table name stands before the key so that the column is not mistaken for another of the
      // same name.
      text += cache.quoted_table + "." + sql::QuoteIdent(spec.columns[cache.keys[n]].name);
    }
  }
  orm::Query paged = q;
  // Works on a copy, and overrides a limit the query already has; its offset stays. An empty
  // result is no error at this level: `next` was simply never called.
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
  // The query's order, limit and offset are left out, so this counts every match and not one page
  // of them.
  std::string text = "SELECT count(*) FROM " + cache.quoted_table + WhereClause(spec, cache, q, true);
  auto rows = Query(text, q.Args());
  if (!rows) return core::Fail(rows.error());
  return rows->empty() ? int64_t{0} : (*rows)[0].Int(0);
}

Status DB::RawImpl(const TableBase& t, std::string_view sql_text, sql::Args args, const std::function<void*()>& next) {
  const auto& spec = t.Spec();
  return DBState::Run(
      *this, false,
      [&](DB& session, sql::Conn& conn) {
        // Columns are matched by name, as the text is the caller's. No soft-delete filter is
        // added, so deleted rows show up unless the SQL leaves them out.
        return ReadRecords(*state_, spec, session, conn, sql_text, args, next, true, 0);
      },
      nullptr);
}

// --- bulk writes ---

Result<int64_t> DB::UpdateWhereImpl(const TableBase& t, const orm::Query& q, const std::vector<Assignment>& set) {
  const auto& spec = t.Spec();
  const auto& cache = spec.Cache();
  // An update without a condition would hit the whole table, so it is refused; Unscoped does not
  // lift this. No hooks run for bulk updates.
  if (q.Conditions().empty()) return core::Fail(kMissingWhere);
  auto norm = Normalise(spec, cache, set);
  if (!norm) return core::Fail(norm.error());
  if (norm->empty()) return int64_t{0};
  std::vector<sql::Value> values;
  std::string text = "UPDATE " + cache.quoted_table + " SET " +
                     SetClause(spec, cache, *norm, state_ ? state_->Now() : TimePoint{}, values) +
                     WhereClause(spec, cache, q, true);
  // The marks of SET come before those of WHERE, so the query's values follow the assigned ones.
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
  // In the soft case the filter also skips rows already marked, which keep their first delete time
  // and are not counted.
  if (cache.soft_delete && !q.IsUnscoped()) {
    text = "UPDATE " + cache.quoted_table + " SET " + sql::QuoteIdent(spec.columns[*cache.soft_delete].name) + " = ?" +
           WhereClause(spec, cache, q, true);
    // A handle that is not open gets a placeholder time, and Exec then reports the real error.
    values.push_back(sql::Value(state_ ? state_->Now() : TimePoint{}));
  } else {
    // Reached for a table without soft delete, or for an unscoped query. Neither wants the filter,
    // so an unscoped delete also removes rows that were only marked.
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

Status DB::AutoMigrate(const std::vector<const TableBase*>& tables) {
  if (!state_) return core::Fail(kNotOpen);
  for (const TableBase* t : tables) {
    const auto& spec = t->Spec();
    // One table at a time, each in its own write transaction: a failure keeps
    // the tables migrated before it.
    auto st = Transaction([&](DB& tx) -> Status {
      // Goes through tx, so the check and the change after it fall in the same write transaction,
      // and no other writer can come between them.
      auto exists = tx.HasTable(spec.name);
      if (!exists) return core::Fail(exists.error());
      std::vector<std::string> unique_added;
      if (!*exists) {
        if (auto r = tx.Exec(detail::CreateTableSql(spec)); !r) return core::Fail(r.error());
      } else {
        auto cols = tx.Query("SELECT name FROM pragma_table_info(?)", {spec.name});
        if (!cols) return core::Fail(cols.error());
        std::set<std::string> have;
        for (const auto& row : *cols) have.insert(row.Text(0));
        for (size_t i = 0; i < spec.columns.size(); ++i) {
          // Columns that exist are left as they are, whatever their type, and ones the spec no
          // longer has are not dropped.
          if (have.count(spec.columns[i].name) != 0) continue;
          if (auto r = tx.Exec(detail::AddColumnSql(spec, i)); !r) return core::Fail(r.error());
          if (spec.columns[i].unique) unique_added.push_back(spec.columns[i].name);
        }
      }
      // Runs after the columns were added, since an index may name a new one. These statements are
      // sent on each migration, so they have to accept an index that is already there.
      for (const auto& text : detail::CreateIndexSql(spec)) {
        if (auto r = tx.Exec(text); !r) return core::Fail(r.error());
      }
      // The UNIQUE constraint an added column could not carry, as an index of the same name.
      for (const auto& c : unique_added) {
        if (auto r = tx.Exec(detail::UniqueIndexSql(spec, c)); !r) return core::Fail(r.error());
      }
      return {};
    });
    if (!st) return core::Fail(core::Wrap(st.error(), "auto-migrate table " + spec.name));
  }
  return {};
}

}  // namespace qelvar::orm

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
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/json.h"
#include "platform/orm/table.h"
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

// ---------------------------------------------------------------------------
// The statement log: the SQL with its placeholders, never the bound values.

struct StatementEvent {
  std::string_view sql;
  std::chrono::nanoseconds elapsed{0};
  int64_t rows = -1;             // rows affected or read; -1 when unknown
  const Error* error = nullptr;  // null on success
  bool slow = false;             // at or above the slow threshold
  bool not_found = false;        // a read that found no record (not an error of the statement)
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
  Status Create(T& record) {
    return CreateImpl(SchemaOf<T>(), &record);
  }
  // For a writer that runs many creates inside one transaction where triggers
  // make each statement dear: the records' BeforeCreate and AfterCreate hooks
  // alone, on this session, and InsertRows, which writes records as Create
  // would but with one multi-row INSERT and no hooks (an auto key is read
  // back). The records must bind the same columns; a failed statement writes
  // none of them. InsertRows runs inside a transaction only.
  template <typename T>
  Status BeforeCreate(T& record) {
    return RunCreateHook(SchemaOf<T>(), &record, true);
  }
  template <typename T>
  void AfterCreate(T& record) {
    (void)RunCreateHook(SchemaOf<T>(), &record, false);
  }
  template <typename T>
  Status InsertRows(const std::vector<T*>& records) {
    return InsertRowsImpl(SchemaOf<T>(), std::vector<void*>(records.begin(), records.end()));
  }
  // Writes every column by primary key (BeforeUpdate/AfterUpdate); an empty
  // key creates instead; kRecordNotFound when no live row has the key.
  template <typename T>
  Status Save(T& record) {
    return SaveImpl(SchemaOf<T>(), &record);
  }
  // Writes only the named columns and the update time, by primary key.
  // The hooks see the record as it was; afterwards it holds the new values.
  template <typename T>
  Status Updates(T& record, const std::vector<Assignment>& set) {
    return UpdatesImpl(SchemaOf<T>(), &record, set);
  }
  template <typename T>
  Status Update(T& record, std::string column, sql::Value value) {
    return Updates(record, {Assignment(std::move(column), std::move(value))});
  }
  // Soft delete when the table has a deletion time, else removes the row.
  template <typename T>
  Status Delete(T& record) {
    return DeleteImpl(SchemaOf<T>(), &record, false);
  }
  template <typename T>
  Status HardDelete(T& record) {
    return DeleteImpl(SchemaOf<T>(), &record, true);
  }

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
  Result<T> First(const Query& q = {}) {
    return One<T>(q, true);
  }
  // The first match in no particular order.
  template <typename T>
  Result<T> Take(const Query& q = {}) {
    return One<T>(q, false);
  }
  template <typename T>
  Result<std::vector<T>> Find(const Query& q = {}) {
    std::vector<T> out;
    auto st = FindImpl(SchemaOf<T>(), q, [&out]() -> void* { return &out.emplace_back(); });
    if (!st) return core::Fail(st.error());
    return out;
  }
  template <typename T>
  Result<int64_t> Count(const Query& q = {}) {
    return CountImpl(SchemaOf<T>(), q);
  }
  // Bulk update by condition; no hooks run. The update time is set too.
  template <typename T>
  Result<int64_t> UpdateWhere(const Query& q, const std::vector<Assignment>& set) {
    return UpdateWhereImpl(SchemaOf<T>(), q, set);
  }
  // Bulk delete by condition (soft unless the query is unscoped); no hooks run.
  template <typename T>
  Result<int64_t> DeleteWhere(const Query& q) {
    return DeleteWhereImpl(SchemaOf<T>(), q);
  }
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
  Status AutoMigrate() {
    return AutoMigrate({&SchemaOf<Ts>()...});
  }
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
    auto st = FindImpl(
        SchemaOf<T>(), q, [&r]() -> void* { return &r.emplace(); }, true, order_by_key);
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

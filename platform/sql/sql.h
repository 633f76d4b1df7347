// platform/sql: the only code that speaks SQLite.
//
// A Pool owns up to `max_open` connections to one database file. Callers lease a
// Conn for a series of statements, open a Tx, or run one statement on the pool.
// Rules every connection follows:
//  - each connection sets busy_timeout, foreign_keys=OFF, synchronous=NORMAL and
//    the caller's extra statements as it opens;
//  - every statement that may write first takes the pool's one writer lock, so
//    our own connections never meet SQLITE_BUSY or a failed read-to-write upgrade;
//    a write transaction holds it from BEGIN IMMEDIATE to its end;
//  - a thread that holds the writer lock and starts a write on another connection
//    gets an error (kWriterLockHeld) instead of a deadlock;
//  - read-only transactions stay deferred and refuse statements that write.
// Pool is thread-safe. Conn, Tx and Stmt belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/sql/value.h"

namespace qelvar::sql {

using core::Error;
using core::Result;
using core::Status;

// Error kinds. The error text is SQLite's own message ("database is locked",
// "UNIQUE constraint failed: tags.name", "duplicate column name: x"), so callers
// that match on text keep working.
inline constexpr core::ErrorKind kBusy{"database is locked"};
inline constexpr core::ErrorKind kConstraint{"constraint failed"};
inline constexpr core::ErrorKind kNoRows{"sql: no rows in result set"};
inline constexpr core::ErrorKind kPoolClosed{"sql: database is closed"};
inline constexpr core::ErrorKind kWriterLockHeld{"sql: this thread holds the writer lock on another connection"};
inline constexpr core::ErrorKind kReadOnlyTx{"sql: write statement in a read-only transaction"};
inline constexpr core::ErrorKind kTxDone{"sql: transaction has already been committed or rolled back"};
inline constexpr core::ErrorKind kPoolExhausted{"sql: no free connection"};
// SQLite rolled the whole transaction back (ON CONFLICT ROLLBACK, RAISE(ROLLBACK),
// a full disk, ...): later statements and Commit fail instead of running in
// autocommit mode. A plain failed statement undoes only itself.
inline constexpr core::ErrorKind kTxRolledBack{"sql: the transaction was rolled back by the database"};

// What a refused constraint means, from SQLite's text of it (the message of a
// kConstraint error): "record already exists" for "UNIQUE constraint failed:
// t.u", and so on. Unlike SQLite's wording it names no table or column, so a
// reply may show it.
std::string ConstraintMeaning(std::string_view sqlite_text);

class Conn;
struct ConnState;  // internal: one open SQLite connection
class PoolImpl;    // internal

// A prepared statement of one Conn, taken from the connection's statement cache
// and given back (reset, bindings cleared) when destroyed. Bind indexes are
// 1-based as in SQL. Column accessors read the current row after Step() gave true.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Status Bind(int index, const Value& value);
  Status BindAll(Args args);
  Status BindNull(int index);
  Status BindInt(int index, int64_t v);
  Status BindReal(int index, double v);
  Status BindText(int index, std::string_view v);  // copied by SQLite
  Status BindBlob(int index, std::string_view v);  // copied by SQLite
  // true: a row is ready; false: the statement is done.
  Result<bool> Step();
  // Steps to the end, discarding rows.
  Result<ExecResult> Run();
  // Reads every remaining row.
  Result<Rows> ReadAll();
  // Ready for another run with new bindings (the writer lock, if taken, is released).
  void Reset();

  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  Type ColumnType(int i) const;
  ValueRef Column(int i) const;
  bool IsNull(int i) const { return ColumnType(i) == Type::kNull; }
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string_view Text(int i) const;
  std::string_view BlobBytes(int i) const;
  // Whether the statement leaves this database unwritten, so it runs
  // without the writer lock (a read, or a VACUUM INTO another file).
  bool ReadOnly() const;
  std::string_view Sql() const;

  struct CacheEntry;  // internal

 private:
  friend class Conn;
  Stmt(ConnState* conn, CacheEntry* entry);
  void Release();
  Status LockIfWriter();

  ConnState* conn_ = nullptr;
  CacheEntry* entry_ = nullptr;
  bool holds_writer_lock_ = false;
};

// Runs statements. Pool, Conn and Tx all answer these, so code can take a
// Querier& and run either inside or outside a transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  // Runs one statement, or several separated by ";" when `args` is empty.
  virtual Result<ExecResult> Exec(std::string_view sql, Args args = {}) = 0;
  virtual Result<Rows> Query(std::string_view sql, Args args = {}) = 0;
  // The first row, or kNoRows.
  Result<Row> QueryRow(std::string_view sql, Args args = {});
  // Runs `fn` with a connection: the pool leases one for the call; a Conn or a
  // Tx passes its own (so the work stays inside the transaction).
  virtual Status WithConn(const std::function<Status(Conn&)>& fn) = 0;
};

class Tx;
class WriteBatch;

// A connection leased from the pool; given back when destroyed (a transaction
// left open is rolled back first). Move-only.
class Conn : public Querier {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  ~Conn() override;

  // A cached prepared statement for `sql` (one statement).
  Result<Stmt> Prepare(std::string_view sql);
  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;
  Status WithConn(const std::function<Status(Conn&)>& fn) override { return fn(*this); }

  // Transaction control on this connection (no nesting, no save points).
  // BeginWrite takes the writer lock and runs BEGIN IMMEDIATE; BeginRead runs
  // BEGIN (deferred) and refuses writes until Commit/Rollback.
  Status BeginWrite();
  Status BeginRead();
  Status Commit();
  Status Rollback();
  bool InTransaction() const;
  bool InWriteTransaction() const;
  // A transaction was begun here but SQLite has already rolled it back.
  bool TransactionLost() const;

  // Rows changed by the last statement, id of the last insert.
  int64_t Changes() const;
  int64_t LastInsertId() const;

 private:
  friend class PoolImpl;
  friend class Pool;
  friend class Tx;
  friend class WriteBatch;
  Conn(std::shared_ptr<PoolImpl> pool, ConnState* state);
  void Release();

  std::shared_ptr<PoolImpl> pool_;
  ConnState* state_ = nullptr;
};

// A transaction with its own leased connection; every statement runs on it.
// Destroyed without Commit, it rolls back.
class Tx : public Querier {
 public:
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;
  ~Tx() override;

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;
  Status WithConn(const std::function<Status(Conn&)>& fn) override;
  Result<Stmt> Prepare(std::string_view sql);
  Status Commit();
  Status Rollback();
  bool ReadOnly() const { return read_only_; }
  // SQLite rolled this transaction back on its own; only Rollback remains useful.
  bool RolledBack() const { return conn_ && !done_ && conn_->TransactionLost(); }
  Conn& Connection() { return *conn_; }

 private:
  friend class Pool;
  Tx(std::unique_ptr<Conn> conn, bool read_only) : conn_(std::move(conn)), read_only_(read_only) {}
  Status Check() const;

  std::unique_ptr<Conn> conn_;
  bool read_only_ = false;
  bool done_ = false;
};

// Many small writes under one commit. While a batch lives, every statement
// its thread runs through the pool (one-off statements, leases, transactions)
// runs on the batch's one connection inside one write transaction, which sees
// its own writes; a transaction begun meanwhile becomes a save point of it.
// The transaction (and the writer lock) begins at the first statement that
// writes, so a stretch of reads only keeps no writer waiting. Flush commits
// what ran so far; the next write begins the next transaction; ending the
// batch commits. Other threads see the writes once committed, and their
// writers wait for the writer lock until then, so keep batches short.
// Belongs to the thread that began it.
class WriteBatch {
 public:
  WriteBatch() = default;  // an idle batch: Flush and End do nothing
  WriteBatch(WriteBatch&& other) noexcept;
  WriteBatch& operator=(WriteBatch&&) = delete;
  ~WriteBatch();  // End

  Status Flush();
  // An idle batch (one opened inside another of the same thread) holds no
  // connection: statements run as they would without it.
  bool Idle() const { return !conn_; }
  // SQLite dropped the batch's open transaction (a full disk, an I/O error):
  // what ran in it since the last Flush is gone. Flush begins anew.
  bool TransactionLost() const { return conn_ && conn_->TransactionLost(); }
  // With save points off, a transaction begun inside the batch runs straight
  // in the batch's own: its commit does nothing, and its rollback, which
  // cannot undo it alone, makes the batch Spoiled. For a caller that runs its
  // work again with save points on when anything goes wrong. On by default;
  // switched only between transactions.
  void SetSavepoints(bool on);
  // Since the last Flush, a transaction begun with save points off ended in a
  // rollback (or was left open): what ran holds part of it. Discard it.
  bool Spoiled() const;
  // Rolls back what ran since the last Flush; the next write begins anew.
  Status Discard();
  // Commits (or, when SQLite dropped the transaction, rolls back) and gives
  // the connection back; later statements of the thread run as before.
  Status End();

 private:
  friend class Pool;
  std::unique_ptr<Conn> conn_;
};

struct PoolOptions {
  std::string path;                                                   // the database file (no URI parameters)
  int max_open = 5;                                                   // packaged mode: 3
  int max_idle = 3;                                                   // packaged mode: 2
  std::chrono::nanoseconds max_lifetime = std::chrono::minutes(30);   // packaged: 1 h; 0 = unlimited
  std::chrono::nanoseconds max_idle_time = std::chrono::minutes(10);  // packaged: 30 min; 0 = unlimited
  // A connection returned beyond the idle limit stays idle this long before it
  // is closed, so that the next burst of leases takes it instead of opening
  // another (pragmas, schema and statements again, millions of instructions);
  // 0 closes it on return.
  std::chrono::nanoseconds idle_linger{0};
  int busy_timeout_ms = 5000;
  // Extra statements every connection runs as it opens, after the fixed ones.
  std::vector<std::string> connection_statements{};
  // Statements kept prepared per connection.
  int statement_cache_size = 128;
  // WAL checkpoints run on a thread of the pool's own, woken by a commit that
  // leaves this many frames in the WAL; 0 leaves SQLite's own checkpoint on
  // the committing connection. The thread holds the writer lock only for the
  // frames written while it copied the rest.
  int wal_checkpoint_frames = 1000;
  // How long the thread's last pass of a run waits, holding the writer lock,
  // for the readers of older snapshots, so that the next write starts the WAL
  // again; after a wait they outlasted, the thread tries again soon with a
  // longer wait (Checkpointer).
  std::chrono::milliseconds checkpoint_reader_wait{10};
  // How long a thread that already holds a connection of this pool waits for
  // another before it fails with kPoolExhausted (waiting for ever could
  // deadlock).
  std::chrono::milliseconds nested_acquire_timeout = std::chrono::seconds(5);
  // How long a thread holding none waits for a free connection before it
  // fails with kPoolExhausted.
  std::chrono::milliseconds acquire_timeout = std::chrono::seconds(10);
  // How long a writer waits for the writer lock before it fails with kBusy
  // ("database is locked"), as it would after SQLite's busy timeout for
  // another connection's lock. Both failures count as a wait that expired
  // (core::ThreadWaitExpiredCount).
  std::chrono::milliseconds writer_wait = std::chrono::seconds(5);
  // The WAL file is cut back to this many bytes when a write begins it
  // again (PRAGMA journal_size_limit); -1 leaves it at the largest size it
  // reached.
  int64_t wal_size_limit = int64_t{16} << 20;
};

// The pool settings of a run mode: 5 open / 3 idle, 30 min lifetime, 10 min
// idle time; packaged mode 3 / 2, 1 h, 30 min.
PoolOptions DefaultPoolOptions(std::string path, bool packaged);

// Open, in use, idle, limit and waits, for the self-metrics route.
struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;  // leases that had to wait for a free connection
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;
  int64_t writer_waits = 0;         // writers that queued for the writer lock
  int64_t statements_prepared = 0;  // compiled by SQLite: cache misses and one-offs
  int64_t statements_cached = 0;    // kept prepared by the open connections
  // SQLite's count of the virtual-machine steps its statements ran (triggers
  // included), as each statement is given back: the work done, which a scan
  // makes grow with the table where a keyed lookup does not.
  int64_t vm_steps = 0;
  int64_t background_checkpoints = 0;  // run by the pool's checkpoint thread
};

class Pool : public Querier {
 public:
  // Opens no connection yet; Ping() or the first statement does.
  static Result<std::shared_ptr<Pool>> Open(PoolOptions options);
  ~Pool() override;

  Result<Conn> Acquire();
  // A lease for writing: the idle connection that wrote last when there is
  // one (its page cache is the one another connection's commit has not
  // dropped). Plain leases take another idle connection when they can.
  Result<Conn> AcquireForWrite();
  // A write transaction: writer lock, then BEGIN IMMEDIATE.
  Result<Tx> Begin();
  // A read-only deferred transaction.
  Result<Tx> BeginRead();
  // Commits when `fn` succeeds, rolls back when it fails.
  Status InTx(const std::function<Status(Tx&)>& fn);
  Status InReadTx(const std::function<Status(Tx&)>& fn);
  // A write batch on this thread; one already open on it makes this one idle.
  Result<WriteBatch> BeginBatch();
  // Runs `fn` once what this thread has written through the pool is committed:
  // at once outside a write batch (each statement has committed by itself),
  // else when the batch's transaction commits (Flush or End), on this thread.
  // A transaction that is rolled back or lost instead, or discarded, drops it:
  // whatever tells others of a stored row (a broadcast) never runs before the
  // row can be read, nor for a row that never was.
  void AfterCommit(std::function<void()> fn);

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) override;
  Result<Rows> Query(std::string_view sql, Args args = {}) override;
  Status WithConn(const std::function<Status(Conn&)>& fn) override;

  // Opens a connection if needed and reads the schema, so a file that is not a
  // database fails here.
  Status Ping();
  void SetMaxOpen(int n);
  void SetMaxIdle(int n);
  void SetMaxLifetime(std::chrono::nanoseconds d);
  void SetMaxIdleTime(std::chrono::nanoseconds d);
  PoolStats Stats() const;
  const std::string& Path() const;
  // For a big writer between its transactions. Back-to-back transactions
  // keep the WAL from beginning again (SQLite does that only for a
  // transaction that starts once every frame is copied), and the checkpoint
  // thread leaves big commits to its passes without the writer lock, so the
  // WAL would grow for as long as the writer goes on. Once it has grown to
  // sixteen times `wal_checkpoint_frames`, this runs the thread's checkpoint on
  // the caller's thread, so the writer's next transaction begins the WAL
  // again; before that, nothing. Never inside a transaction of this thread.
  // Nothing when the pool leaves checkpoints to SQLite.
  void Checkpoint();
  // Copies the WAL whole into the database file and truncates it to nothing,
  // waiting up to `wait` for the writer lock and as long again for readers
  // of older snapshots. With `hold_writers` the writer lock stays taken
  // after a success, so that nothing reaches the WAL again: for the end of
  // the process, which must come soon (every writer waits for it until its
  // busy timeout).
  Status TruncateWal(std::chrono::milliseconds wait, bool hold_writers = false);
  // Runs a read-only statement on a connection kept aside for it, so that
  // a probe of the database (a readiness check) never waits behind the
  // leases; probes wait only for each other.
  Status Probe(std::string_view sql);
  // Closes idle connections and refuses new leases; leased ones close when given back.
  void Close();

 private:
  explicit Pool(std::shared_ptr<PoolImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<PoolImpl> impl_;
};

// Writes to watched tables, for caches of what those tables feed. Every
// pooled connection of every pool counts a write that changes a row of a
// watched table twice: when SQLite is about to change the row (before the
// commit) and again when the write ends (committed or rolled back, as the
// writer lock is given back). A reader that takes the epoch before it reads
// the database and keeps what it read only while the epoch is unchanged never
// keeps a state older than a write that has ended. Writes by other processes,
// and rows that SQLite changes without a row change (WITHOUT ROWID tables),
// are not seen: watch rowid tables.
// Adds `tables` to the watched set of the process; any thread, any time.
void WatchTables(const std::vector<std::string>& tables);
// Watches only the given columns of `table`: an insert or a delete of one of
// its rows counts, an update only when it gives one of them another value.
// The columns are found by name in the table as `q` sees it now; a column
// missing from it fails the call and watches nothing.
// With `subject`, a column of the table that names what a row concerns (a
// device's UUID, say), a change counts for that subject only (see below).
Status WatchColumns(Querier& q, std::string_view table, const std::vector<std::string>& columns,
                    std::string_view subject = {});
// Watches every change of `table`, each for the subject named by the text in
// its column `subject`.
Status WatchTableBySubject(Querier& q, std::string_view table, std::string_view subject);
// The epoch: it moves on with every counted write.
uint64_t WatchedWriteEpoch();
// The epoch of one subject: it moves on with every counted write of a row of
// that subject (before and after an update of the subject column: both) and
// with every counted write of a table watched without a subject. So a cache
// of per-subject answers loses only the subjects that were written.
struct SubjectEpoch {
  uint64_t shared = 0;
  uint64_t subject = 0;
  bool operator==(const SubjectEpoch&) const = default;
};
SubjectEpoch WatchedWriteEpoch(std::string_view subject);

// Quotes an identifier for SQL: "name" with inner quotes doubled.
std::string QuoteIdent(std::string_view name);

// "?, ?, ..." for an IN list of `n` bound values.
std::string Placeholders(size_t n);

}  // namespace qelvar::sql

#include "platform/sql/sql.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/core/storage_full.h"
#include "platform/sql/change_watch.h"
#include "platform/sql/checkpointer.h"
#include "platform/sql/page_cache.h"
#include "platform/sql/wal_buffer.h"
#include "platform/sql/writer_lock.h"

namespace qelvar::sql {
namespace {

using SteadyClock = std::chrono::steady_clock;

Error SqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      // SQLite's own wait (its busy timeout) for another connection's lock
      // ended: a busy server, as when our own waits pass their deadline.
      return core::WaitExpiredError(kBusy, std::move(msg));
    case SQLITE_CONSTRAINT:
      return Error(kConstraint, std::move(msg));
    case SQLITE_FULL:
      return core::StorageFullError(std::move(msg));
    case SQLITE_IOERR:
      // Growing the shared-memory or journal file on a full disk.
      if (db != nullptr && sqlite3_system_errno(db) == ENOSPC) return core::StorageFullError(std::move(msg));
      return Error(std::move(msg));
    default:
      return Error(std::move(msg));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connections.

struct Stmt::CacheEntry {
  sqlite3_stmt* stmt = nullptr;
  std::string sql;
  bool in_use = false;
  bool cached = false;
  bool read_only = true;
  uint64_t last_use = 0;
};

enum class TxState { kNone, kRead, kWrite };

// The pool's statement figures, shared by its connections.
struct StmtCounters {
  std::atomic<int64_t> prepared{0};
  std::atomic<int64_t> cached{0};
  std::atomic<int64_t> vm_steps{0};
};

struct ConnState {
  sqlite3* db = nullptr;
  SteadyClock::time_point opened;
  SteadyClock::time_point returned;
  // Prepared statements by SQL text.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Stmt::CacheEntry>, Hash, std::equal_to<>> cache;
  uint64_t use_tick = 0;
  // How many cached statements a Stmt holds now: a release of the connection
  // checks this count instead of walking the cache.
  int cached_in_use = 0;
  TxState tx = TxState::kNone;
  // A write batch owns the connection: its one write transaction stays open
  // and transactions begun inside it are save points, `savepoints` deep.
  bool batch = false;
  int savepoints = 0;
  // The batch runs those transactions straight in its own, without save
  // points; one of them that ended in a rollback spoiled what ran since the
  // last flush (WriteBatch::SetSavepoints).
  bool elide_savepoints = false;
  bool spoiled = false;
  WriterLock* writer = nullptr;              // the pool's writer lock
  Checkpointer* checkpointer = nullptr;      // the pool's, if it has one
  std::chrono::milliseconds writer_wait{0};  // for it, at most (PoolOptions::writer_wait)
  std::atomic<int64_t>* writer_waits = nullptr;
  size_t cache_limit = 128;
  StmtCounters* counters = nullptr;  // the pool's; it outlives its connections
  // The rows of watched tables that the write under way here changed; their
  // epochs move on again when the write ends.
  WatchedWrite watched_write;
  // When this connection last ended a write (WriteTicks order): 0, never.
  uint64_t write_tick = 0;
  // The batch's save point statements, prepared at their first use: a grouped
  // commit runs them for every piece, and parsing them each time cost more
  // than running them.
  sqlite3_stmt* savepoint_stmts[3] = {nullptr, nullptr, nullptr};
  // Pool::AfterCommit's calls waiting for the batch's commit; only the batch's
  // thread touches them.
  std::vector<std::function<void()>> after_commit;

  // Every cached statement is finalized before the connection closes.
  ~ConnState() {
    for (sqlite3_stmt* s : savepoint_stmts) sqlite3_finalize(s);
    for (auto& [sql, e] : cache) sqlite3_finalize(e->stmt);
    if (counters != nullptr) counters->cached -= static_cast<int64_t>(cache.size());
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

namespace {

// Which writer locks this thread holds, and through which connection.
struct HeldWriter {
  WriterLock* lock;
  ConnState* conn;
  int depth;
};
thread_local std::vector<HeldWriter> tl_writers;

Status AcquireWriter(ConnState* conn, std::atomic<int64_t>* waits) {
  for (auto& h : tl_writers) {
    if (h.lock != conn->writer) continue;
    if (h.conn != conn) return core::Fail(kWriterLockHeld);
    ++h.depth;
    return {};
  }
  // A WAL over its bound is copied back before it takes more (Checkpointer).
  const auto deadline = SteadyClock::now() + conn->writer_wait;
  if ((conn->checkpointer != nullptr && !conn->checkpointer->AwaitRoom(deadline)) ||
      !conn->writer->LockUntil(deadline, waits)) {
    return core::Fail(core::WaitExpiredError(kBusy, "database is locked"));
  }
  tl_writers.push_back({conn->writer, conn, 1});
  return {};
}

// Orders the ends of writes, so the pool knows which connection wrote last.
std::atomic<uint64_t> g_write_ticks{0};

void ReleaseWriter(ConnState* conn) {
  for (auto it = tl_writers.begin(); it != tl_writers.end(); ++it) {
    if (it->lock != conn->writer || it->conn != conn) continue;
    if (--it->depth == 0) {
      tl_writers.erase(it);
      conn->write_tick = ++g_write_ticks;
      EndWatchedWrite(conn->watched_write);
      conn->writer->Unlock();
    }
    return;
  }
}

Status ExecPlain(ConnState* c, const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(c->db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    Error e = SqliteError(c->db, rc);
    return core::Fail(e.Kind() != nullptr ? Error(*e.Kind(), msg) : Error(msg));
  }
  return {};
}

enum class Savepoint { kBegin = 0, kRelease = 1, kRollbackTo = 2 };

// SAVEPOINT, RELEASE or ROLLBACK TO of the batch's save point, run from the
// connection's prepared copy.
Status ExecSavepoint(ConnState* c, Savepoint which) {
  static constexpr const char* kSql[] = {"SAVEPOINT batch_savepoint", "RELEASE batch_savepoint",
                                         "ROLLBACK TO batch_savepoint"};
  const auto k = static_cast<size_t>(which);
  sqlite3_stmt*& s = c->savepoint_stmts[k];
  if (s == nullptr) {
    const int rc = sqlite3_prepare_v3(c->db, kSql[k], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (c->counters != nullptr) ++c->counters->prepared;
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      s = nullptr;
      return core::Fail(SqliteError(c->db, rc));
    }
  }
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Error e = SqliteError(c->db, rc);
    sqlite3_reset(s);
    return core::Fail(std::move(e));
  }
  sqlite3_reset(s);
  return {};
}

}  // namespace

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(PoolOptions o) : opts(std::move(o)), writer(WriterLockFor(opts.path)) {
    if (opts.wal_checkpoint_frames > 0) {
      checkpointer = std::make_unique<Checkpointer>(opts.path, opts.busy_timeout_ms, opts.wal_checkpoint_frames,
                                                    opts.checkpoint_reader_wait, writer);
    }
  }
  ~PoolImpl() {
    for (auto* c : idle) delete c;
    idle.clear();
    delete probe;
    if (checkpointer) checkpointer->Stop();
  }

  Result<ConnState*> Acquire(bool for_write = false);
  void Release(ConnState* c, bool broken);
  // The idle connection that wrote last (guarded by mu), or idle.end().
  std::list<ConnState*>::iterator WarmestIdle();
  // Closes the connections idle beyond the idle limit for the linger time or
  // longer, the one that wrote last excepted (guarded by mu).
  void CloseLingering(SteadyClock::time_point now);
  Result<ConnState*> OpenConn();
  bool Expired(const ConnState* c, SteadyClock::time_point now) const {
    return opts.max_lifetime.count() > 0 && now - c->opened >= opts.max_lifetime;
  }
  int& LeasesOfThisThread();

  PoolOptions opts;
  std::shared_ptr<WriterLock> writer;
  std::atomic<int64_t> writer_waits{0};
  StmtCounters stmt_counters;
  std::unique_ptr<Checkpointer> checkpointer;  // absent: SQLite checkpoints on the committing connection

  mutable std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::list<ConnState*> idle;  // most recently returned at the back
  int open = 0;                // open or being opened
  int in_use = 0;
  int waiters = 0;  // leases waiting for a connection
  bool closed = false;
  int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
  int64_t max_idle_closed = 0;
  int64_t max_idle_time_closed = 0;
  int64_t max_lifetime_closed = 0;

  std::mutex probe_mu;
  ConnState* probe = nullptr;  // guarded by probe_mu: Pool::Probe's connection, outside the leases
};

namespace {
// A write batch begins its transaction at its first write, so a batch that
// only reads never makes other writers wait.
Status BeginBatchTx(ConnState* c) {
  if (auto st = AcquireWriter(c, c->writer_waits); !st) return st;
  if (auto st = ExecPlain(c, "BEGIN IMMEDIATE"); !st) {
    ReleaseWriter(c);
    return st;
  }
  c->tx = TxState::kWrite;
  return {};
}
}  // namespace

namespace {
// Leases this thread holds per pool: a thread that already holds one must not
// wait for ever for another.
thread_local std::vector<std::pair<const PoolImpl*, int>> tl_leases;
}  // namespace

namespace {
// The connection of each pool that a write batch of this thread holds.
thread_local std::vector<std::pair<const PoolImpl*, ConnState*>> tl_batches;

ConnState* BatchOfThisThread(const PoolImpl* pool) {
  for (auto& [p, c] : tl_batches) {
    if (p == pool) return c;
  }
  return nullptr;
}
}  // namespace

int& PoolImpl::LeasesOfThisThread() {
  for (auto& [p, n] : tl_leases) {
    if (p == this) return n;
  }
  tl_leases.emplace_back(this, 0);
  return tl_leases.back().second;
}

namespace {
// The database holds password hashes and device keys: a file this process
// makes is its owner's alone. SQLite gives the -wal and -shm files the mode of
// the database file, so making that one first covers all three.
void CreatePrivateFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  // Only a file this call made is closed here: no connection has it open
  // yet, so no lock of this process on it goes with the descriptor.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);  // EEXIST and the rest: SQLite reports what matters
}
}  // namespace

Result<ConnState*> PoolImpl::OpenConn() {
  auto c = std::make_unique<ConnState>();
  CreatePrivateFile(opts.path);
  // Through the VFS that writes a commit's WAL frames in a few calls instead
  // of two a frame (SQLite's default one when it could not be registered).
  int rc = sqlite3_open_v2(opts.path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           WalBufferVfs());
  if (rc != SQLITE_OK) {
    Error e = SqliteError(c->db, rc);
    return core::Fail(std::move(e));
  }
  sqlite3_extended_result_codes(c->db, 0);
  sqlite3_busy_timeout(c->db, opts.busy_timeout_ms);
  WatchRowChanges(c->db, &c->watched_write);
  c->writer = writer.get();
  c->checkpointer = checkpointer.get();
  c->writer_wait = opts.writer_wait;
  c->writer_waits = &writer_waits;
  c->counters = &stmt_counters;
  c->cache_limit = static_cast<size_t>(std::max(1, opts.statement_cache_size));
  for (const char* s : {"PRAGMA foreign_keys=OFF", "PRAGMA synchronous=NORMAL"}) {
    if (auto st = ExecPlain(c.get(), s); !st) return core::Fail(st.error());
  }
  // Read by SQLite when a write begins the WAL again: the file goes back to
  // this size instead of keeping the largest it ever reached.
  if (opts.wal_size_limit >= 0) {
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(opts.wal_size_limit);
    if (auto st = ExecPlain(c.get(), limit.c_str()); !st) return core::Fail(st.error());
  }
  // Settings only; they do not queue on the writer lock, which the opening
  // thread may hold on another connection (the busy timeout covers a journal
  // mode switch).
  for (const auto& s : opts.connection_statements) {
    if (auto st = ExecPlain(c.get(), s.c_str()); !st) return core::Fail(st.error());
  }
  // In place of SQLite's own checkpoint after a commit (one hook per connection).
  if (checkpointer) sqlite3_wal_hook(c->db, &Checkpointer::OnCommit, checkpointer.get());
  c->opened = SteadyClock::now();
  return c.release();
}

// In WAL mode a connection drops its whole page cache at the first read after
// another connection's commit. The connection that wrote last is the one whose
// cache still holds the pages writers need (the upper levels of every index,
// the ends the inserts append to): writes take it, reads take another when
// there is one. Otherwise a ten-million-row table's B-trees were read again
// from the file by nearly every write.
std::list<ConnState*>::iterator PoolImpl::WarmestIdle() {
  auto best = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if ((*it)->write_tick > 0 && (best == idle.end() || (*it)->write_tick > (*best)->write_tick)) best = it;
  }
  return best;
}

void PoolImpl::CloseLingering(SteadyClock::time_point now) {
  if (opts.idle_linger.count() <= 0) return;
  while (static_cast<int>(idle.size()) > std::max(opts.max_idle, 0)) {
    const auto warm = WarmestIdle();
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (it != warm && (oldest == idle.end() || (*it)->returned < (*oldest)->returned)) oldest = it;
    }
    if (oldest == idle.end() || now - (*oldest)->returned < opts.idle_linger) return;
    ConnState* c = *oldest;
    idle.erase(oldest);
    --open;
    ++max_idle_closed;
    delete c;
  }
}

Result<ConnState*> PoolImpl::Acquire(bool for_write) {
  // Inside a write batch every lease of this thread is the batch's connection.
  if (ConnState* c = BatchOfThisThread(this)) return c;
  int& leases = LeasesOfThisThread();
  std::unique_lock lk(mu);
  bool waited = false;
  SteadyClock::time_point wait_start;
  for (;;) {
    if (closed) return core::Fail(kPoolClosed);
    const auto now = SteadyClock::now();
    // Drop idle connections past their idle time or lifetime.
    for (auto it = idle.begin(); it != idle.end();) {
      ConnState* c = *it;
      const bool idle_too_long = opts.max_idle_time.count() > 0 && now - c->returned >= opts.max_idle_time;
      const bool too_old = Expired(c, now);
      if (idle_too_long || too_old) {
        it = idle.erase(it);
        --open;
        if (too_old) {
          ++max_lifetime_closed;
        } else {
          ++max_idle_time_closed;
        }
        delete c;
      } else {
        ++it;
      }
    }
    CloseLingering(now);
    if (!idle.empty()) {
      auto pick = std::prev(idle.end());  // the most recently returned
      if (auto warm = WarmestIdle(); warm != idle.end()) {
        if (for_write) {
          pick = warm;
        } else if (warm == pick && idle.size() > 1) {
          pick = std::prev(pick);
        }
      }
      ConnState* c = *pick;
      idle.erase(pick);
      ++in_use;
      if (waited) wait_duration += now - wait_start;
      ++leases;
      return c;
    }
    if (opts.max_open <= 0 || open < opts.max_open) {
      ++open;
      ++in_use;
      if (waited) wait_duration += now - wait_start;
      lk.unlock();
      auto c = OpenConn();
      if (!c) {
        lk.lock();
        --open;
        --in_use;
        cv.notify_one();
        return c;
      }
      ++leases;
      return c;
    }
    if (!waited) {
      waited = true;
      wait_start = now;
      ++wait_count;
    }
    ++waiters;
    const auto limit = leases > 0 ? opts.nested_acquire_timeout : opts.acquire_timeout;
    const bool timed_out = cv.wait_until(lk, wait_start + limit) == std::cv_status::timeout;
    --waiters;
    if (timed_out && !closed && idle.empty() && open >= opts.max_open) {
      wait_duration += SteadyClock::now() - wait_start;
      return core::Fail(core::WaitExpiredError(kPoolExhausted, std::string(kPoolExhausted.text)));
    }
  }
}

void PoolImpl::Release(ConnState* c, bool broken) {
  if (c->batch) {
    // A lease inside the batch: the connection stays with the batch; an inner
    // transaction left open is rolled back to its save point.
    while (c->savepoints > 0) {
      if (c->elide_savepoints) {
        c->spoiled = true;
      } else {
        (void)ExecSavepoint(c, Savepoint::kRollbackTo);
        (void)ExecSavepoint(c, Savepoint::kRelease);
      }
      --c->savepoints;
    }
    return;
  }
  if (c->tx != TxState::kNone) {
    if (!sqlite3_get_autocommit(c->db)) (void)ExecPlain(c, "ROLLBACK");
    if (c->tx == TxState::kWrite) ReleaseWriter(c);
    c->tx = TxState::kNone;
  }
  EndWatchedWrite(c->watched_write);  // a write that ended without the writer lock's release
  --LeasesOfThisThread();
  std::unique_lock lk(mu);
  --in_use;
  const auto now = SteadyClock::now();
  bool close = broken || closed || (opts.max_open > 0 && open > opts.max_open);
  if (!close && Expired(c, now)) {
    close = true;
    ++max_lifetime_closed;
  } else if (!close && opts.idle_linger.count() <= 0 && static_cast<int>(idle.size()) >= opts.max_idle + waiters) {
    // Beyond the idle limit, a connection still goes to a lease that waits
    // for one: closing it would make that lease open a fresh connection
    // (pragmas, schema and statements again) while this one was warm.
    close = true;
    ++max_idle_closed;
    // The connection that wrote last stays; the idle one returned longest
    // ago goes in its place.
    auto warm = WarmestIdle();
    if (c->write_tick > 0 && !idle.empty() && (warm == idle.end() || (*warm)->write_tick < c->write_tick)) {
      ConnState* oldest = idle.front();
      idle.pop_front();
      idle.push_back(c);
      c->returned = now;
      c = oldest;
    }
  }
  // Only a waiting lease needs the wake-up.
  const bool wake = waiters > 0;
  if (close) {
    --open;
    lk.unlock();
    delete c;
    if (wake) cv.notify_one();
    return;
  }
  c->returned = now;
  idle.push_back(c);
  // Beyond the idle limit it lingers (see PoolOptions::idle_linger); those
  // that lingered long enough go now.
  CloseLingering(now);
  lk.unlock();
  if (wake) cv.notify_one();
}

// ---------------------------------------------------------------------------
// Statements.

Stmt::Stmt(ConnState* conn, CacheEntry* entry) : conn_(conn), entry_(entry) {}

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), entry_(o.entry_), holds_writer_lock_(o.holds_writer_lock_) {
  o.conn_ = nullptr;
  o.entry_ = nullptr;
  o.holds_writer_lock_ = false;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Release();
    conn_ = o.conn_;
    entry_ = o.entry_;
    holds_writer_lock_ = o.holds_writer_lock_;
    o.conn_ = nullptr;
    o.entry_ = nullptr;
    o.holds_writer_lock_ = false;
  }
  return *this;
}

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (entry_ == nullptr) return;
  Reset();
  if (conn_->counters != nullptr) {
    conn_->counters->vm_steps.fetch_add(sqlite3_stmt_status(entry_->stmt, SQLITE_STMTSTATUS_VM_STEP, 1),
                                        std::memory_order_relaxed);
  }
  sqlite3_clear_bindings(entry_->stmt);
  if (entry_->cached) {
    entry_->in_use = false;
    --conn_->cached_in_use;
  } else {
    sqlite3_finalize(entry_->stmt);
    delete entry_;
  }
  entry_ = nullptr;
  conn_ = nullptr;
}

void Stmt::Reset() {
  if (entry_ == nullptr) return;
  sqlite3_reset(entry_->stmt);
  if (holds_writer_lock_) {
    holds_writer_lock_ = false;
    ReleaseWriter(conn_);
  }
}

Status Stmt::LockIfWriter() {
  if (entry_->read_only || holds_writer_lock_) return {};
  if (conn_->tx == TxState::kRead) return core::Fail(kReadOnlyTx);
  if (conn_->tx == TxState::kWrite) return {};   // the transaction holds it
  if (conn_->batch) return BeginBatchTx(conn_);  // the batch's first write
  auto st = AcquireWriter(conn_, conn_->writer_waits);
  if (!st) return st;
  holds_writer_lock_ = true;
  return {};
}

namespace {
Status BindRc(sqlite3_stmt* s, int rc) {
  if (rc == SQLITE_OK) return {};
  return core::Fail(SqliteError(sqlite3_db_handle(s), rc));
}

// `keep` is SQLITE_TRANSIENT (SQLite copies text and blobs) or SQLITE_STATIC
// (it reads them where they are, so they must outlive the statement's run).
Status BindValue(sqlite3_stmt* s, int i, const Value& v, sqlite3_destructor_type keep) {
  // A non-null pointer so an empty byte string stays text or a BLOB, not NULL.
  static const char kEmpty = 0;
  const ValueRef r = v.Ref();
  switch (r.type) {
    case Type::kNull:
      return BindRc(s, sqlite3_bind_null(s, i));
    case Type::kInteger:
      return BindRc(s, sqlite3_bind_int64(s, i, r.integer));
    case Type::kReal:
      return BindRc(s, sqlite3_bind_double(s, i, r.real));
    case Type::kText:
      return BindRc(s, sqlite3_bind_text64(s, i, r.bytes.data() != nullptr ? r.bytes.data() : &kEmpty, r.bytes.size(),
                                           keep, SQLITE_UTF8));
    case Type::kBlob:
      return BindRc(s, sqlite3_bind_blob64(s, i, r.bytes.empty() ? &kEmpty : r.bytes.data(), r.bytes.size(), keep));
  }
  return {};
}

Status BindValues(sqlite3_stmt* s, Args args, sqlite3_destructor_type keep) {
  const int want = sqlite3_bind_parameter_count(s);
  if (static_cast<int>(args.size()) != want) {
    return core::Failf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto st = BindValue(s, static_cast<int>(i + 1), args[i], keep); !st) return st;
  }
  return {};
}
}  // namespace

Status Stmt::BindNull(int i) { return BindRc(entry_->stmt, sqlite3_bind_null(entry_->stmt, i)); }
Status Stmt::BindInt(int i, int64_t v) { return BindRc(entry_->stmt, sqlite3_bind_int64(entry_->stmt, i, v)); }
Status Stmt::BindReal(int i, double v) { return BindRc(entry_->stmt, sqlite3_bind_double(entry_->stmt, i, v)); }
Status Stmt::BindText(int i, std::string_view v) {
  return BindRc(entry_->stmt, sqlite3_bind_text64(entry_->stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::BindBlob(int i, std::string_view v) {
  // A non-null pointer so an empty byte string stays a BLOB, not NULL.
  static const char kEmpty = 0;
  return BindRc(entry_->stmt,
                sqlite3_bind_blob64(entry_->stmt, i, v.empty() ? &kEmpty : v.data(), v.size(), SQLITE_TRANSIENT));
}
Status Stmt::Bind(int i, const Value& v) { return BindValue(entry_->stmt, i, v, SQLITE_TRANSIENT); }
Status Stmt::BindAll(Args args) { return BindValues(entry_->stmt, args, SQLITE_TRANSIENT); }

Result<bool> Stmt::Step() {
  if (auto st = LockIfWriter(); !st) return core::Fail(st.error());
  int rc = sqlite3_step(entry_->stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (holds_writer_lock_) {
      // Autocommit write finished: the lock is not needed for reading the rest.
      sqlite3_reset(entry_->stmt);
      holds_writer_lock_ = false;
      ReleaseWriter(conn_);
    }
    return false;
  }
  Error e = SqliteError(conn_->db, rc);
  Reset();
  return core::Fail(std::move(e));
}

Result<ExecResult> Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return core::Fail(r.error());
    if (!*r) break;
  }
  ExecResult res;
  res.rows_affected = sqlite3_changes64(conn_->db);
  res.last_insert_id = sqlite3_last_insert_rowid(conn_->db);
  Reset();
  return res;
}

Result<Rows> Stmt::ReadAll() {
  Rows rows;
  // The columns are read after the first step: a cached statement that a
  // schema change made stale is compiled again by that step ("SELECT *" then
  // has the new columns).
  int n = 0;
  std::shared_ptr<std::vector<std::string>> cols;
  for (;;) {
    auto r = Step();
    if (!r) return core::Fail(r.error());
    if (cols == nullptr) {
      n = ColumnCount();
      cols = std::make_shared<std::vector<std::string>>();
      cols->reserve(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) cols->emplace_back(ColumnName(i));
      rows.columns_ = cols;
    }
    if (!*r) break;
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.emplace_back(Column(i));
    rows.rows_.emplace_back(cols, std::move(values));
  }
  Reset();
  return rows;
}

int Stmt::ColumnCount() const { return sqlite3_column_count(entry_->stmt); }
std::string_view Stmt::ColumnName(int i) const {
  const char* n = sqlite3_column_name(entry_->stmt, i);
  return n != nullptr ? std::string_view(n) : std::string_view();
}
Type Stmt::ColumnType(int i) const {
  switch (sqlite3_column_type(entry_->stmt, i)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kReal;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}
int64_t Stmt::Int(int i) const { return sqlite3_column_int64(entry_->stmt, i); }
double Stmt::Real(int i) const { return sqlite3_column_double(entry_->stmt, i); }
std::string_view Stmt::Text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(entry_->stmt, i));
  return p != nullptr ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(entry_->stmt, i)))
                      : std::string_view();
}
std::string_view Stmt::BlobBytes(int i) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(entry_->stmt, i));
  return p != nullptr ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(entry_->stmt, i)))
                      : std::string_view();
}
ValueRef Stmt::Column(int i) const {
  ValueRef r;
  r.type = ColumnType(i);
  switch (r.type) {
    case Type::kNull:
      break;
    case Type::kInteger:
      r.integer = Int(i);
      break;
    case Type::kReal:
      r.real = Real(i);
      break;
    case Type::kText:
      r.bytes = Text(i);
      break;
    case Type::kBlob:
      r.bytes = BlobBytes(i);
      break;
  }
  return r;
}
bool Stmt::ReadOnly() const { return entry_->read_only; }
std::string_view Stmt::Sql() const { return entry_->sql; }

// ---------------------------------------------------------------------------
// Querier.

Result<Row> Querier::QueryRow(std::string_view sql, Args args) {
  auto rows = Query(sql, args);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return core::Fail(kNoRows);
  return (*rows)[0];
}

// ---------------------------------------------------------------------------
// Conn.

Conn::Conn(std::shared_ptr<PoolImpl> pool, ConnState* state) : pool_(std::move(pool)), state_(state) {}

Conn::Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), state_(o.state_) { o.state_ = nullptr; }

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    state_ = o.state_;
    o.state_ = nullptr;
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (state_ == nullptr) return;
  // A statement cache entry still marked in use means a Stmt outlived its Conn:
  // the connection cannot be trusted any more.
  const bool broken = state_->cached_in_use > 0;
  pool_->Release(state_, broken);
  state_ = nullptr;
  pool_.reset();
}

namespace {

// A text of only comments, whitespace or ";": nothing to prepare.
constexpr core::ErrorKind kEmptyStatement{"sql: empty statement"};

Result<Stmt::CacheEntry*> PrepareEntry(ConnState* c, std::string_view sql, bool* multiple) {
  auto e = std::make_unique<Stmt::CacheEntry>();
  const char* tail = nullptr;
  int rc =
      sqlite3_prepare_v3(c->db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &e->stmt, &tail);
  if (c->counters != nullptr) ++c->counters->prepared;
  if (rc != SQLITE_OK) {
    Error err = SqliteError(c->db, rc);
    sqlite3_finalize(e->stmt);
    return core::Fail(std::move(err));
  }
  if (e->stmt == nullptr) return core::Fail(kEmptyStatement);
  if (multiple != nullptr) {
    std::string rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
    *multiple = !IsBlank(rest.c_str());
  }
  e->sql = std::string(sql);
  e->read_only = !TakesWriterLock(e->stmt, sql);
  return e.release();
}

}  // namespace

namespace {
constexpr core::ErrorKind kMultipleStatements{"sql: Prepare takes one statement"};
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  ConnState* c = state_;
  if (c == nullptr) return core::Fail(kPoolClosed);
  if (c->batch && c->savepoints == 0 && TransactionLost()) {
    // SQLite dropped the batch's transaction (a conflict clause that rolls
    // back, an I/O error): what ran in it is gone, and the statements that
    // follow go on in a new one instead of failing until the next flush.
    if (auto st = ExecPlain(c, "BEGIN IMMEDIATE"); !st) return core::Fail(st.error());
  }
  if (TransactionLost()) return core::Fail(kTxRolledBack);
  auto it = c->cache.find(sql);
  if (it != c->cache.end() && !it->second->in_use) {
    it->second->in_use = true;
    ++c->cached_in_use;
    it->second->last_use = ++c->use_tick;
    return Stmt(c, it->second.get());
  }
  bool multiple = false;
  auto e = PrepareEntry(c, sql, &multiple);
  if (!e) return core::Fail(e.error());
  std::unique_ptr<Stmt::CacheEntry> entry(*e);
  if (multiple) {
    sqlite3_finalize(entry->stmt);
    return core::Fail(kMultipleStatements);
  }
  if (IsTransactionControl(sql)) {
    sqlite3_finalize(entry->stmt);
    return core::Fail("sql: transaction statements go through Begin, Commit and Rollback");
  }
  entry->in_use = true;
  entry->last_use = ++c->use_tick;
  if (it != c->cache.end()) {
    // The cached one is busy (a nested use of the same text): a one-off.
    return Stmt(c, entry.release());
  }
  if (c->cache.size() >= c->cache_limit) {
    auto victim = c->cache.end();
    for (auto i = c->cache.begin(); i != c->cache.end(); ++i) {
      if (!i->second->in_use && (victim == c->cache.end() || i->second->last_use < victim->second->last_use))
        victim = i;
    }
    if (victim != c->cache.end()) {
      sqlite3_finalize(victim->second->stmt);
      c->cache.erase(victim);
      if (c->counters != nullptr) --c->counters->cached;
    }
  }
  entry->cached = true;
  ++c->cached_in_use;
  if (c->counters != nullptr) ++c->counters->cached;
  Stmt::CacheEntry* raw = entry.get();
  c->cache.emplace(raw->sql, std::move(entry));
  return Stmt(c, raw);
}

Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  if (state_ == nullptr) return core::Fail(kPoolClosed);
  auto single = Prepare(sql);
  if (single) {
    // The values outlive the run, which ends before this returns: SQLite
    // reads them in place instead of copying each text.
    if (auto st = BindValues(single->entry_->stmt, args, SQLITE_STATIC); !st) return core::Fail(st.error());
    return single->Run();
  }
  if (core::Is(single.error(), kEmptyStatement)) {
    // Nothing to run succeeds with no rows, as sqlite3_exec does; values have nothing to bind to.
    if (!args.empty()) return core::Fail("sql: bound values with an empty statement");
    return ExecResult{};
  }
  if (!core::Is(single.error(), kMultipleStatements)) return core::Fail(single.error());
  if (!args.empty()) return core::Fail("sql: bound values with several statements");
  // Several statements: each prepared once, in order.
  ExecResult total;
  std::string text(sql);
  const char* p = text.c_str();
  while (!IsBlank(p)) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(state_->db, p, -1, &s, &tail);
    ++pool_->stmt_counters.prepared;
    if (rc != SQLITE_OK) {
      Error err = SqliteError(state_->db, rc);
      sqlite3_finalize(s);
      return core::Fail(std::move(err));
    }
    if (s == nullptr) break;
    std::string_view one(p, static_cast<size_t>(tail - p));
    p = tail;
    if (IsTransactionControl(one)) {
      sqlite3_finalize(s);
      return core::Fail("sql: transaction statements go through Begin, Commit and Rollback");
    }
    auto* e = new Stmt::CacheEntry();
    e->stmt = s;
    e->sql = std::string(one);
    e->read_only = !TakesWriterLock(s, one);
    e->in_use = true;
    Stmt stmt(state_, e);
    auto r = stmt.Run();
    if (!r) return core::Fail(r.error());
    total.rows_affected += r->rows_affected;
    total.last_insert_id = r->last_insert_id;
  }
  return total;
}

Result<Rows> Conn::Query(std::string_view sql, Args args) {
  auto st = Prepare(sql);
  if (!st) return core::Fail(st.error());
  if (auto b = BindValues(st->entry_->stmt, args, SQLITE_STATIC); !b) return core::Fail(b.error());
  return st->ReadAll();
}

namespace {
// A transaction begun inside a write batch: a save point of the batch's one,
// which begins first when nothing has written yet.
Status BeginSavepoint(ConnState* c) {
  if (c->tx == TxState::kNone) {
    if (auto st = BeginBatchTx(c); !st) return st;
  }
  if (!c->elide_savepoints) {
    if (auto st = ExecSavepoint(c, Savepoint::kBegin); !st) return st;
  }
  ++c->savepoints;
  return {};
}
}  // namespace

Status Conn::BeginWrite() {
  if (state_ == nullptr) return core::Fail(kPoolClosed);
  if (state_->batch) return BeginSavepoint(state_);
  if (state_->tx != TxState::kNone) return core::Fail("sql: transaction already open on this connection");
  if (auto st = AcquireWriter(state_, &pool_->writer_waits); !st) return st;
  auto st = ExecPlain(state_, "BEGIN IMMEDIATE");
  if (!st) {
    ReleaseWriter(state_);
    return st;
  }
  state_->tx = TxState::kWrite;
  return {};
}

Status Conn::BeginRead() {
  if (state_ == nullptr) return core::Fail(kPoolClosed);
  if (state_->batch) return BeginSavepoint(state_);
  if (state_->tx != TxState::kNone) return core::Fail("sql: transaction already open on this connection");
  if (auto st = ExecPlain(state_, "BEGIN"); !st) return st;
  state_->tx = TxState::kRead;
  return {};
}

namespace {
Status EndTx(ConnState* c, const char* sql) {
  if (c == nullptr) return core::Fail(kPoolClosed);
  if (c->batch) {
    // The end of a save point; the batch's own transaction goes on.
    if (c->savepoints == 0) return core::Fail(kTxDone);
    --c->savepoints;
    if (sqlite3_get_autocommit(c->db)) return core::Fail(kTxRolledBack);
    if (c->elide_savepoints) {
      if (std::string_view(sql) != "COMMIT") c->spoiled = true;
      return {};
    }
    if (std::string_view(sql) != "COMMIT") (void)ExecSavepoint(c, Savepoint::kRollbackTo);
    return ExecSavepoint(c, Savepoint::kRelease);
  }
  if (c->tx == TxState::kNone) return core::Fail(kTxDone);
  Status st;
  if (!sqlite3_get_autocommit(c->db)) {
    st = ExecPlain(c, sql);
    // A failed COMMIT leaves the transaction open: roll it back so the
    // connection and the writer lock are free again.
    if (!st && !sqlite3_get_autocommit(c->db)) (void)ExecPlain(c, "ROLLBACK");
  } else if (std::string_view(sql) == "COMMIT") {
    st = core::Fail(kTxRolledBack);
  }
  if (c->tx == TxState::kWrite) ReleaseWriter(c);
  c->tx = TxState::kNone;
  return st;
}
}  // namespace

Status Conn::Commit() { return EndTx(state_, "COMMIT"); }
Status Conn::Rollback() { return EndTx(state_, "ROLLBACK"); }
bool Conn::InTransaction() const { return state_ != nullptr && state_->tx != TxState::kNone; }
bool Conn::InWriteTransaction() const { return state_ != nullptr && state_->tx == TxState::kWrite; }
bool Conn::TransactionLost() const {
  return state_ != nullptr && state_->tx != TxState::kNone && sqlite3_get_autocommit(state_->db) != 0;
}
int64_t Conn::Changes() const { return state_ != nullptr ? sqlite3_changes64(state_->db) : 0; }
int64_t Conn::LastInsertId() const { return state_ != nullptr ? sqlite3_last_insert_rowid(state_->db) : 0; }

// ---------------------------------------------------------------------------
// Tx.

Tx::~Tx() {
  if (conn_ && !done_) (void)conn_->Rollback();
}

Status Tx::Check() const {
  if (!conn_ || done_) return core::Fail(kTxDone);
  return {};
}

Result<ExecResult> Tx::Exec(std::string_view sql, Args args) {
  if (auto st = Check(); !st) return core::Fail(st.error());
  return conn_->Exec(sql, args);
}
Result<Rows> Tx::Query(std::string_view sql, Args args) {
  if (auto st = Check(); !st) return core::Fail(st.error());
  return conn_->Query(sql, args);
}
Status Tx::WithConn(const std::function<Status(Conn&)>& fn) {
  if (auto st = Check(); !st) return st;
  return fn(*conn_);
}
Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (auto st = Check(); !st) return core::Fail(st.error());
  return conn_->Prepare(sql);
}
Status Tx::Commit() {
  if (auto st = Check(); !st) return st;
  done_ = true;
  return conn_->Commit();
}
Status Tx::Rollback() {
  if (auto st = Check(); !st) return st;
  done_ = true;
  return conn_->Rollback();
}

// ---------------------------------------------------------------------------
// Pool.

PoolOptions DefaultPoolOptions(std::string path, bool packaged) {
  PoolOptions o;
  o.path = std::move(path);
  if (packaged) {
    o.max_open = 3;
    o.max_idle = 2;
    o.max_lifetime = std::chrono::hours(1);
    o.max_idle_time = std::chrono::minutes(30);
  }
  return o;
}

Result<std::shared_ptr<Pool>> Pool::Open(PoolOptions options) {
  if (options.path.empty()) return core::Fail("sql: empty database path");
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to; nothing here reads those counts, and the mutex serialises every
  // connection. It must be set before SQLite initialises (a later call is
  // refused and changes nothing).
  static const int memstatus_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatus_off;
  // No connection maps the database file: in WAL mode SQLite drops a
  // connection's whole map at the first read after another connection's
  // commit, so under steady writes every read paid an unmap of the map (page
  // tables, TLB shoot-downs on every core) and page faults to refill it,
  // dearer than the reads it saved. "PRAGMA mmap_size" still succeeds and
  // answers 0.
  static const int mmap_off = sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, sqlite3_int64{0}, sqlite3_int64{0});
  (void)mmap_off;
  // Commits that skip a walk of the whole page cache (page_cache.h).
  (void)InstallPageCache();
  auto impl = std::make_shared<PoolImpl>(std::move(options));
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

Pool::~Pool() { Close(); }

Result<Conn> Pool::Acquire() {
  auto c = impl_->Acquire();
  if (!c) return core::Fail(c.error());
  return Conn(impl_, *c);
}

Result<Conn> Pool::AcquireForWrite() {
  auto c = impl_->Acquire(true);
  if (!c) return core::Fail(c.error());
  return Conn(impl_, *c);
}

Result<Tx> Pool::Begin() {
  auto c = AcquireForWrite();
  if (!c) return core::Fail(c.error());
  auto conn = std::make_unique<Conn>(std::move(*c));
  if (auto st = conn->BeginWrite(); !st) return core::Fail(st.error());
  return Tx(std::move(conn), false);
}

Result<Tx> Pool::BeginRead() {
  auto c = Acquire();
  if (!c) return core::Fail(c.error());
  auto conn = std::make_unique<Conn>(std::move(*c));
  if (auto st = conn->BeginRead(); !st) return core::Fail(st.error());
  return Tx(std::move(conn), true);
}

namespace {
Status RunTx(Result<Tx> tx, const std::function<Status(Tx&)>& fn) {
  if (!tx) return core::Fail(tx.error());
  auto st = fn(*tx);
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}
}  // namespace

Status Pool::InTx(const std::function<Status(Tx&)>& fn) { return RunTx(Begin(), fn); }
Status Pool::InReadTx(const std::function<Status(Tx&)>& fn) { return RunTx(BeginRead(), fn); }

Result<ExecResult> Pool::Exec(std::string_view sql, Args args) {
  auto c = Acquire();
  if (!c) return core::Fail(c.error());
  return c->Exec(sql, args);
}

Result<Rows> Pool::Query(std::string_view sql, Args args) {
  auto c = Acquire();
  if (!c) return core::Fail(c.error());
  return c->Query(sql, args);
}

Status Pool::WithConn(const std::function<Status(Conn&)>& fn) {
  auto c = Acquire();
  if (!c) return core::Fail(c.error());
  return fn(*c);
}

WriteBatch::WriteBatch(WriteBatch&& o) noexcept : conn_(std::move(o.conn_)) {}

WriteBatch::~WriteBatch() { (void)End(); }

void Pool::AfterCommit(std::function<void()> fn) {
  if (!fn) return;
  ConnState* c = BatchOfThisThread(impl_.get());
  if (c == nullptr) {
    fn();
    return;
  }
  c->after_commit.push_back(std::move(fn));
}

namespace {

// The batch's waiting calls after its transaction ended: run when it
// committed, dropped otherwise.
void EndOfBatchTransaction(ConnState* c, bool committed) {
  std::vector<std::function<void()>> calls = std::move(c->after_commit);
  c->after_commit.clear();
  if (!committed) return;
  for (auto& fn : calls) fn();
}

}  // namespace

Result<WriteBatch> Pool::BeginBatch() {
  // A batch inside a batch of the same thread adds nothing: it holds no connection.
  if (BatchOfThisThread(impl_.get()) != nullptr) return WriteBatch();
  auto c = AcquireForWrite();
  if (!c) return core::Fail(c.error());
  auto conn = std::make_unique<Conn>(std::move(*c));
  if (conn->state_->tx != TxState::kNone) return core::Fail("sql: transaction already open on this connection");
  conn->state_->batch = true;  // the transaction begins at the first write
  tl_batches.emplace_back(impl_.get(), conn->state_);
  WriteBatch b;
  b.conn_ = std::move(conn);
  return b;
}

Status WriteBatch::Flush() {
  if (!conn_) return {};
  ConnState* c = conn_->state_;
  c->batch = false;
  // Committing gives the writer lock back, so writers that queued meanwhile
  // go before the next transaction of the batch. A transaction that SQLite
  // already rolled back is simply begun anew.
  Status st;
  bool lost = false;
  if (c->tx != TxState::kNone) {
    lost = sqlite3_get_autocommit(c->db) != 0;
    st = lost ? Status{} : conn_->Commit();
    if (c->tx != TxState::kNone) (void)conn_->Rollback();
  }
  c->spoiled = false;
  c->batch = true;  // the next transaction begins at the next write
  EndOfBatchTransaction(c, st && !lost);
  return st;
}

void WriteBatch::SetSavepoints(bool on) {
  if (conn_ && conn_->state_->savepoints == 0) conn_->state_->elide_savepoints = !on;
}

bool WriteBatch::Spoiled() const { return conn_ && conn_->state_->spoiled; }

Status WriteBatch::Discard() {
  if (!conn_) return {};
  ConnState* c = conn_->state_;
  c->batch = false;
  c->savepoints = 0;
  Status st;
  if (c->tx != TxState::kNone) st = conn_->Rollback();
  c->spoiled = false;
  c->batch = true;
  EndOfBatchTransaction(c, false);
  return st;
}

Status WriteBatch::End() {
  if (!conn_) return {};
  ConnState* c = conn_->state_;
  c->batch = false;
  c->elide_savepoints = false;
  c->spoiled = false;
  std::erase_if(tl_batches, [c](const auto& e) { return e.second == c; });
  Status st;
  bool lost = false;
  if (c->tx != TxState::kNone) {
    lost = sqlite3_get_autocommit(c->db) != 0;
    st = lost ? conn_->Rollback() : conn_->Commit();
  }
  std::vector<std::function<void()>> calls = std::move(c->after_commit);
  c->after_commit.clear();
  conn_.reset();
  // After the connection went back: the calls run as outside any batch.
  if (st && !lost) {
    for (auto& fn : calls) fn();
  }
  return st;
}

Status Pool::Ping() {
  auto c = Acquire();
  if (!c) return core::Fail(c.error());
  auto r = c->Query("SELECT count(*) FROM sqlite_master");
  if (!r) return core::Fail(r.error());
  return {};
}

void Pool::SetMaxOpen(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.max_open = n;
  if (n > 0 && impl_->opts.max_idle > n) impl_->opts.max_idle = n;
  impl_->cv.notify_all();
}

void Pool::SetMaxIdle(int n) {
  std::list<ConnState*> drop;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->opts.max_open > 0 && n > impl_->opts.max_open) n = impl_->opts.max_open;
    impl_->opts.max_idle = n;
    while (static_cast<int>(impl_->idle.size()) > std::max(0, n)) {
      drop.push_back(impl_->idle.front());
      impl_->idle.pop_front();
      --impl_->open;
      ++impl_->max_idle_closed;
    }
    impl_->cv.notify_all();
  }
  for (auto* c : drop) delete c;
}

void Pool::SetMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.max_lifetime = d;
}

void Pool::SetMaxIdleTime(std::chrono::nanoseconds d) {
  std::lock_guard lk(impl_->mu);
  impl_->opts.max_idle_time = d;
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(impl_->mu);
  PoolStats s;
  s.max_open = impl_->opts.max_open;
  s.open = impl_->open;
  s.in_use = impl_->in_use;
  s.idle = static_cast<int>(impl_->idle.size());
  s.wait_count = impl_->wait_count;
  s.wait_duration = impl_->wait_duration;
  s.max_idle_closed = impl_->max_idle_closed;
  s.max_idle_time_closed = impl_->max_idle_time_closed;
  s.max_lifetime_closed = impl_->max_lifetime_closed;
  s.writer_waits = impl_->writer_waits.load(std::memory_order_relaxed);
  s.statements_prepared = impl_->stmt_counters.prepared.load(std::memory_order_relaxed);
  s.statements_cached = impl_->stmt_counters.cached.load(std::memory_order_relaxed);
  s.vm_steps = impl_->stmt_counters.vm_steps.load(std::memory_order_relaxed);
  if (impl_->checkpointer) {
    s.background_checkpoints = impl_->checkpointer->Runs();
  }
  return s;
}

const std::string& Pool::Path() const { return impl_->opts.path; }

void Pool::Checkpoint() {
  if (impl_->checkpointer) impl_->checkpointer->RunWhenLarge();
}

Status Pool::TruncateWal(std::chrono::milliseconds wait, bool hold_writers) {
  if (impl_->checkpointer) return impl_->checkpointer->Truncate(wait, hold_writers);
  // A pool that leaves checkpoints to SQLite has no thread for them.
  Checkpointer once(impl_->opts.path, impl_->opts.busy_timeout_ms, 1, wait, impl_->writer);
  return once.Truncate(wait, hold_writers);
}

Status Pool::Probe(std::string_view sql) {
  PoolImpl& p = *impl_;
  std::lock_guard lk(p.probe_mu);
  {
    std::lock_guard g(p.mu);
    if (p.closed) return core::Fail(kPoolClosed);
  }
  if (p.probe == nullptr) {
    auto c = p.OpenConn();
    if (!c) return core::Fail(c.error());
    p.probe = *c;
  }
  sqlite3* db = p.probe->db;
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK || s == nullptr) {
    Status st = rc != SQLITE_OK ? core::Fail(SqliteError(db, rc)) : core::Fail("sql: empty statement");
    sqlite3_finalize(s);
    return st;
  }
  if (sqlite3_stmt_readonly(s) == 0) {
    sqlite3_finalize(s);
    return core::Fail(kReadOnlyTx);
  }
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  Status st = rc == SQLITE_DONE ? Status{} : core::Fail(SqliteError(db, rc));
  sqlite3_finalize(s);
  return st;
}

void Pool::Close() {
  std::list<ConnState*> drop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    drop.swap(impl_->idle);
    impl_->open -= static_cast<int>(drop.size());
    impl_->cv.notify_all();
  }
  for (auto* c : drop) delete c;
  std::lock_guard lk(impl_->probe_mu);
  delete impl_->probe;
  impl_->probe = nullptr;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::string ConstraintMeaning(std::string_view sqlite_text) {
  if (sqlite_text.starts_with("UNIQUE") || sqlite_text.starts_with("PRIMARY KEY")) return "record already exists";
  if (sqlite_text.starts_with("NOT NULL")) return "a required value is missing";
  if (sqlite_text.starts_with("FOREIGN KEY")) return "a referenced record does not exist";
  return "the value is refused";
}

}  // namespace qelvar::sql

#include "platform/sql/sql.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/storage_full.h"
#include "platform/core/wait_testing.h"
#include "platform/sql/test_dir.h"
#include "platform/sql/test_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace qelvar::sql {
namespace {

// The database holds password hashes and device keys: a file the pool makes
// is its owner's alone, and so are the -wal and -shm files SQLite adds.
TEST(SqlTest, NewDatabaseFilesAreOwnerOnly) {
  TestDir dir;
  const std::string path = dir.File("fresh.db");
  const mode_t old = ::umask(0);
  auto pool = OpenPool(path);
  const bool wrote = pool->Exec("CREATE TABLE t (x)") && pool->Exec("INSERT INTO t VALUES (1)");
  ::umask(old);
  ASSERT_TRUE(wrote);
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  pool->Close();
}

TEST(SqlTest, ConnectionSettingsOnEveryPooledConnection) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  std::vector<Conn> conns;
  for (int i = 0; i < 3; ++i) {
    auto c = pool->Acquire();
    ASSERT_TRUE(c) << c.error().What();
    conns.push_back(std::move(*c));
  }
  for (auto& c : conns) {
    auto busy = c.QueryRow("PRAGMA busy_timeout");
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->Int(0), 5000);
    EXPECT_EQ(c.QueryRow("PRAGMA foreign_keys")->Int(0), 0);
    EXPECT_EQ(c.QueryRow("PRAGMA synchronous")->Int(0), 1);  // NORMAL
    EXPECT_EQ(c.QueryRow("PRAGMA journal_mode")->Text(0), "wal");
  }
  auto s = pool->Stats();
  EXPECT_EQ(s.open, 3);
  EXPECT_EQ(s.in_use, 3);
  EXPECT_EQ(s.idle, 0);
  EXPECT_EQ(s.max_open, 5);
  conns.clear();
  s = pool->Stats();
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.idle, 3);
}

TEST(SqlTest, ValuesRoundTripAndStatementErrors) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (i integer, r real, s text, b blob, n text, u text UNIQUE)"));
  auto ins = pool->Exec("INSERT INTO t (i, r, s, b, n, u) VALUES (?, ?, ?, ?, ?, ?)",
                        {int64_t{1} << 40, 2.5, "x'y", Blob{std::string("\0\1", 2)}, nullptr, "k"});
  ASSERT_TRUE(ins) << ins.error().What();
  EXPECT_EQ(ins->rows_affected, 1);
  EXPECT_EQ(ins->last_insert_id, 1);
  auto row = pool->QueryRow("SELECT i, r, s, b, n, typeof(b) FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(row->Real(1), 2.5);
  EXPECT_EQ(row->Text(2), "x'y");
  EXPECT_EQ((*row)[3], Value(Blob{std::string("\0\1", 2)}));
  EXPECT_TRUE(row->IsNull(4));
  EXPECT_EQ(row->Get("s").AsText(), "x'y");
  EXPECT_TRUE(row->Get("missing").is_null());
  // An empty byte string stays a BLOB.
  ASSERT_TRUE(pool->Exec("UPDATE t SET b = ?", {Blob{}}));
  EXPECT_EQ(pool->QueryRow("SELECT typeof(b) FROM t")->Text(0), "blob");

  auto dup = pool->Exec("INSERT INTO t (u) VALUES (?)", {"k"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "UNIQUE constraint failed: t.u");
  EXPECT_TRUE(core::Is(dup.error(), kConstraint));
  // What a refused constraint means, never the tables and columns.
  EXPECT_EQ(ConstraintMeaning(dup.error().Message()), "record already exists");
  auto none = pool->QueryRow("SELECT i FROM t WHERE i = ?", {-1});
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::Is(none.error(), kNoRows));
  auto arity = pool->Exec("SELECT ?", {});
  EXPECT_FALSE(arity);
  auto bad = pool->Exec("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("syntax error"), std::string::npos);
  // Transaction control stays with Begin/Commit.
  EXPECT_FALSE(pool->Exec("BEGIN IMMEDIATE"));
  EXPECT_FALSE(pool->Exec("CREATE TABLE z (a); COMMIT"));
}

TEST(SqlTest, SeveralStatementsWithTriggerBodies) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  auto r = pool->Exec(
      "CREATE TABLE a (x integer); CREATE TABLE log (x integer);\n"
      "CREATE TRIGGER a_ins AFTER INSERT ON a BEGIN INSERT INTO log VALUES (new.x); END;\n"
      "-- a comment\nINSERT INTO a VALUES (7);");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(pool->QueryRow("SELECT x FROM log")->Int(0), 7);
  EXPECT_FALSE(pool->Exec("INSERT INTO a VALUES (?); INSERT INTO a VALUES (?)", {1, 2}));
  // Nothing but comments, whitespace or ";" runs as nothing, inside a transaction too.
  for (std::string_view blank : {"", "  \n\t", "-- only a comment", "/* a */ -- b\n;", ";"}) {
    auto none = pool->Exec(blank);
    ASSERT_TRUE(none) << "[" << blank << "] " << none.error().What();
    EXPECT_EQ(none->rows_affected, 0);
  }
  ASSERT_TRUE(pool->InTx([](Tx& tx) -> Status {
    auto r = tx.Exec("-- nothing to do");
    if (!r) return core::Fail(r.error());
    return {};
  }));
  EXPECT_FALSE(pool->Exec("-- no statement", {1}));                // values with nothing to bind to
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM a")->Int(0), 1);  // the blank texts changed nothing
}

TEST(SqlTest, TransactionsCommitRollbackAndReadOnly) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x integer)"));
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
    // Destroyed without commit: rolled back.
  }
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 0);
  ASSERT_TRUE(pool->InTx([](Tx& tx) { return tx.Exec("INSERT INTO t VALUES (2)") ? Status{} : core::Fail("x"); }));
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 1);
  auto failed = pool->InTx([](Tx& tx) -> Status {
    (void)tx.Exec("INSERT INTO t VALUES (3)");
    return core::Fail("refused");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "refused");
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 1);

  auto ro = pool->BeginRead();
  ASSERT_TRUE(ro);
  EXPECT_TRUE(ro->Query("SELECT * FROM t"));
  auto w = ro->Exec("INSERT INTO t VALUES (4)");
  ASSERT_FALSE(w);
  EXPECT_TRUE(core::Is(w.error(), kReadOnlyTx));
  ASSERT_TRUE(ro->Commit());
  EXPECT_TRUE(core::Is(ro->Commit().error(), kTxDone));
}

TEST(SqlTest, AFailedStatementLeavesTheTransactionUsableAndAnAutoRollbackIsReported) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE u (x integer UNIQUE)"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE r (x integer UNIQUE ON CONFLICT ROLLBACK)"));
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO u VALUES (1)"));
    auto dup = tx->Exec("INSERT INTO u VALUES (1)");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().What().find("UNIQUE constraint failed"), std::string::npos);
    EXPECT_FALSE(tx->RolledBack());
    ASSERT_TRUE(tx->Exec("INSERT INTO u VALUES (2)"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM u")->Int(0), 2);

  auto tx = pool->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO r VALUES (1)"));
  ASSERT_TRUE(tx->Exec("INSERT INTO u VALUES (3)"));
  EXPECT_FALSE(tx->Exec("INSERT INTO r VALUES (1)"));
  EXPECT_TRUE(tx->RolledBack());
  // Nothing may run in autocommit mode behind the caller's back.
  auto later = tx->Exec("INSERT INTO u VALUES (4)");
  ASSERT_FALSE(later);
  EXPECT_TRUE(core::Is(later.error(), kTxRolledBack));
  auto commit = tx->Commit();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(core::Is(commit.error(), kTxRolledBack));
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM u")->Int(0), 2);
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM r")->Int(0), 0);
  // The writer lock is free again.
  EXPECT_TRUE(pool->Exec("INSERT INTO u VALUES (5)"));
}

TEST(SqlTest, WriterLockHeldOnAnotherConnectionIsAnErrorNotADeadlock) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x integer)"));
  auto tx = pool->Begin();
  ASSERT_TRUE(tx);
  auto other = pool->Exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(other);
  EXPECT_TRUE(core::Is(other.error(), kWriterLockHeld));
  auto second = pool->Begin();
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), kWriterLockHeld));
  // Reads on another connection are fine, and writes on the transaction's own.
  EXPECT_TRUE(pool->Query("SELECT * FROM t"));
  EXPECT_TRUE(tx->Exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(pool->Exec("INSERT INTO t VALUES (3)"));
}

TEST(SqlTest, ANestedLeaseOnAnExhaustedPoolFailsInsteadOfHanging) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.max_open = 1;
  o.max_idle = 1;
  o.nested_acquire_timeout = std::chrono::milliseconds(50);
  auto pool = *Pool::Open(o);
  auto c = pool->Acquire();
  ASSERT_TRUE(c);
  auto second = pool->Acquire();
  ASSERT_FALSE(second);
  EXPECT_TRUE(core::Is(second.error(), kPoolExhausted));
  EXPECT_GE(pool->Stats().wait_count, 1);
}

// With every connection leased, a lease waits until its deadline and fails
// with "no free connection", counted as a wait that expired, while a probe
// of the database still answers at once on its own connection.
TEST(SqlTest, ALeaseOnAFullPoolEndsAtItsDeadlineAndAProbeStillAnswers) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.max_open = 2;
  o.max_idle = 2;
  o.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = *Pool::Open(o);
  auto a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(a && b);
  std::optional<Result<Conn>> waited;
  uint64_t expired = 0;
  std::thread other([&] {
    const uint64_t before = core::ThreadWaitExpiredCount();
    waited = pool->Acquire();
    expired = core::ThreadWaitExpiredCount() - before;
  });
  other.join();
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(core::Is(waited->error(), kPoolExhausted));
  EXPECT_EQ(expired, 1u);
  EXPECT_TRUE(pool->Probe("SELECT 1"));
  EXPECT_FALSE(pool->Probe("CREATE TABLE x (y)"));  // probes only read
  EXPECT_EQ(pool->Stats().in_use, 2);
  pool->Close();
  EXPECT_TRUE(core::Is(pool->Probe("SELECT 1").error(), kPoolClosed));
}

// A writer queued behind one that keeps the writer lock gives up at its
// deadline with "database is locked" (the busy retry's error), and the queue
// goes on past its abandoned place once the lock is given back.
TEST(SqlTest, AWriterWaitEndsAtItsDeadlineAndTheQueueGoesOn) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  o.writer_wait = std::chrono::milliseconds(50);
  o.busy_timeout_ms = 50;
  auto pool = *Pool::Open(o);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x)"));
  auto tx = pool->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)"));
  std::optional<Result<ExecResult>> blocked;
  uint64_t expired = 0;
  std::thread other([&] {
    const uint64_t before = core::ThreadWaitExpiredCount();
    blocked = pool->Exec("INSERT INTO t VALUES (2)");
    expired = core::ThreadWaitExpiredCount() - before;
  });
  other.join();
  ASSERT_FALSE(*blocked);
  EXPECT_TRUE(core::Is(blocked->error(), kBusy)) << blocked->error().What();
  EXPECT_EQ(blocked->error().What(), "database is locked");
  EXPECT_EQ(expired, 1u);
  ASSERT_TRUE(tx->Commit());
  EXPECT_TRUE(pool->Exec("INSERT INTO t VALUES (3)"));
  EXPECT_EQ(pool->QueryRow("SELECT group_concat(x) FROM t")->Text(0), "1,3");

  // SQLite's own wait for a lock outside the writer lock (another program's,
  // here a connection of no pool) ends the same way, counted the same.
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(o.path.c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN IMMEDIATE; INSERT INTO t VALUES (4)", nullptr, nullptr, nullptr), SQLITE_OK);
  blocked.reset();
  std::thread busy([&] {
    const uint64_t before = core::ThreadWaitExpiredCount();
    blocked = pool->Exec("INSERT INTO t VALUES (5)");
    expired = core::ThreadWaitExpiredCount() - before;
  });
  busy.join();
  ASSERT_FALSE(*blocked);
  EXPECT_TRUE(core::Is(blocked->error(), kBusy)) << blocked->error().What();
  EXPECT_EQ(expired, 1u);
  sqlite3_exec(outside, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
  pool->Close();
}

// Eight threads each read, then write, in one transaction: the writer lock
// orders them, so none meets "database is locked".
TEST(SqlTest, ConcurrentReadThenWriteTransactionsNeverMeetBusy) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  o.busy_timeout_ms = 50;  // a lock conflict would surface quickly
  auto pool = *Pool::Open(o);
  ASSERT_TRUE(pool->Exec("CREATE TABLE counter (n integer); INSERT INTO counter VALUES (0)"));
  std::atomic<int> failures{0};
  std::string first_error;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto st = pool->InTx([](Tx& tx) -> Status {
          auto n = tx.QueryRow("SELECT n FROM counter");
          if (!n) return core::Fail(n.error());
          auto w = tx.Exec("UPDATE counter SET n = ?", {n->Int(0) + 1});
          if (!w) return core::Fail(w.error());
          return {};
        });
        // Autocommit writes queue on the same lock.
        auto a = pool->Exec("UPDATE counter SET n = n + 0");
        if (!st || !a) {
          ++failures;
          std::lock_guard lk(mu);
          first_error = !st ? st.error().What() : a.error().What();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_error;
  EXPECT_EQ(pool->QueryRow("SELECT n FROM counter")->Int(0), 400);
  auto s = pool->Stats();
  EXPECT_LE(s.open, 5);
  EXPECT_LE(s.idle, 3);
}

// Inside a write batch every statement of the thread shares one transaction:
// reads see the batch's writes, other connections see them only once
// flushed, inner transactions are save points, and a failing inner one rolls
// back only its own part.
TEST(SqlTest, WriteBatchSharesOneTransactionWithSavePoints) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x integer UNIQUE)"));
  auto others = [&] {
    // Another thread: its own connection, outside the batch.
    return std::async(std::launch::async, [&] { return pool->QueryRow("SELECT count(*) FROM t")->Int(0); }).get();
  };
  auto batch = pool->BeginBatch();
  ASSERT_TRUE(batch) << batch.error().What();
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 1);
  EXPECT_EQ(others(), 0);

  // Transactions and leases of the thread join the batch.
  ASSERT_TRUE(pool->InTx([](Tx& tx) { return tx.Exec("INSERT INTO t VALUES (2)") ? Status{} : core::Fail("x"); }));
  auto failed = pool->InTx([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (3)"));
    return core::Fail("refused");
  });
  EXPECT_FALSE(failed);
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (4)"));
    // Left without commit: only its save point is rolled back.
  }
  {
    auto c = pool->Acquire();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Exec("INSERT INTO t VALUES (1)"));  // a failed statement keeps the batch
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (5)"));
    ASSERT_TRUE(c->BeginWrite());
    ASSERT_TRUE(c->Exec("INSERT INTO t VALUES (6)"));
    // Given back with its transaction open: rolled back to its save point.
  }
  auto nested = pool->BeginBatch();  // idle: the outer batch goes on
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->Flush());
  EXPECT_EQ(others(), 0);

  ASSERT_TRUE(batch->Flush());
  EXPECT_EQ(others(), 3);
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (7)"));
  ASSERT_TRUE(batch->End());
  EXPECT_EQ(others(), 4);
  auto rows = pool->Query("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  std::vector<int64_t> xs;
  for (const Row& r : *rows) xs.push_back(r.Int(0));
  EXPECT_EQ(xs, (std::vector<int64_t>{1, 2, 5, 7}));
  // After the batch, transactions are their own again.
  ASSERT_TRUE(pool->Begin());
}

// What waits for the commit of a thread's writes: at once outside a batch;
// inside one, at its flush or end, when another connection already reads the
// row; never for writes discarded or rolled back.
TEST(SqlTest, AfterCommitRunsOnceTheWritesAreReadable) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x integer)"));
  std::vector<std::string> seen;  // each call: its name and the rows another thread reads then
  auto note = [&](std::string name) {
    return [&seen, &pool, name] {
      const int64_t n =
          std::async(std::launch::async, [&] { return pool->QueryRow("SELECT count(*) FROM t")->Int(0); }).get();
      seen.push_back(name + "=" + std::to_string(n));
    };
  };
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1)"));
  pool->AfterCommit(note("alone"));
  EXPECT_EQ(seen, (std::vector<std::string>{"alone=1"}));

  auto batch = pool->BeginBatch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (2)"));
  pool->AfterCommit(note("flushed"));
  EXPECT_EQ(seen.size(), 1u);
  ASSERT_TRUE(batch->Flush());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (3)"));
  pool->AfterCommit(note("discarded"));
  ASSERT_TRUE(batch->Discard());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (4)"));
  pool->AfterCommit(note("ended"));
  ASSERT_TRUE(batch->End());
  EXPECT_EQ(seen, (std::vector<std::string>{"alone=1", "flushed=2", "ended=3"}));
}

// A batch takes the writer lock only from its first write to the flush: while
// it only reads, and after a flush, another thread's writer goes straight in.
TEST(SqlTest, WriteBatchWithoutWritesKeepsNoWriterWaiting) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x integer)"));
  auto batch = pool->BeginBatch();
  ASSERT_TRUE(batch);
  auto write_elsewhere = [&](int x) {
    // A generous bound: a writer stuck behind the batch would wait until it ends.
    auto w = std::async(std::launch::async, [&] { return pool->Exec("INSERT INTO t VALUES (?)", {x}).has_value(); });
    const bool in_time = w.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!in_time) (void)batch->End();
    return w.get() && in_time;
  };
  ASSERT_TRUE(pool->QueryRow("SELECT count(*) FROM t"));
  EXPECT_TRUE(write_elsewhere(1));
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 1);  // reads outside any transaction
  ASSERT_TRUE(batch->Flush());
  EXPECT_TRUE(write_elsewhere(2));
  ASSERT_TRUE(pool->InTx([](Tx& tx) { return tx.Exec("INSERT INTO t VALUES (3)") ? Status{} : core::Fail("x"); }));
  ASSERT_TRUE(batch->Flush());
  EXPECT_TRUE(write_elsewhere(4));
  ASSERT_TRUE(batch->End());
  EXPECT_EQ(pool->QueryRow("SELECT count(*) FROM t")->Int(0), 4);
}

// When SQLite rolls the batch's transaction back on its own, the statements
// after it run in a new one.
TEST(SqlTest, WriteBatchGoesOnAfterSQLiteDroppedItsTransaction) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE r (x integer UNIQUE ON CONFLICT ROLLBACK)"));
  auto batch = pool->BeginBatch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(pool->Exec("INSERT INTO r VALUES (1)"));
  EXPECT_FALSE(pool->Exec("INSERT INTO r VALUES (1)"));  // rolls back the whole transaction
  ASSERT_TRUE(pool->Exec("INSERT INTO r VALUES (2)"));
  ASSERT_TRUE(batch->Flush());
  ASSERT_TRUE(pool->Exec("INSERT INTO r VALUES (3)"));
  ASSERT_TRUE(batch->End());
  auto rows = pool->Query("SELECT x FROM r ORDER BY x");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int(0), 2);
  EXPECT_EQ((*rows)[1].Int(0), 3);
}

// A writer of another thread waits for the batch's flush, and goes before
// the batch's next transaction.
TEST(SqlTest, WriteBatchLetsWaitingWritersInAtEachFlush) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (who text, n integer)"));
  auto batch = pool->BeginBatch();
  ASSERT_TRUE(batch);
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES ('batch', 1)"));
  auto writer = std::async(std::launch::async,
                           [&] { return pool->Exec("INSERT INTO t VALUES ('other', (SELECT count(*) FROM t))"); });
  // The writer queues; it cannot get in before the flush.
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return pool->Stats().writer_waits == 1; }));
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(batch->Flush());
  ASSERT_EQ(writer.wait_for(qelvar::testing::kEventLimit), std::future_status::ready);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES ('batch', (SELECT count(*) FROM t))"));
  ASSERT_TRUE(batch->End());
  auto rows = pool->Query("SELECT who, n FROM t ORDER BY rowid");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].Text(0), "other");
  EXPECT_EQ((*rows)[1].Int(1), 1);
  EXPECT_EQ((*rows)[2].Int(1), 2);
}

// A copy by VACUUM INTO only reads this database: it runs beside an open
// write transaction instead of queueing for the writer lock behind it (a
// backup would otherwise stop every writer for its whole length), and holds
// what was committed when it began. VACUUM itself still writes here.
TEST(SqlTest, VacuumIntoRunsBesideAWriterAndCopiesWhatWasCommitted) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"));
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (x integer)"));
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1)"));
  auto writer = pool->Begin();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Exec("INSERT INTO t VALUES (2)"));

  for (const std::string& form : {std::string("VACUUM INTO ?"), std::string("vacuum \"main\" into ?")}) {
    const std::string copy = dir.File(form.size() < 16 ? "plain.db" : "schema.db");
    auto vacuum = std::async(std::launch::async, [&] { return pool->Exec(form, {copy}); });
    const bool ran = vacuum.wait_for(qelvar::testing::kEventLimit) == std::future_status::ready;
    if (!ran) (void)writer->Commit();  // the queued copy can end: a failure, not a hang
    ASSERT_TRUE(ran) << form;
    ASSERT_TRUE(vacuum.get()) << form;
    auto copied = OpenPool(copy);
    EXPECT_EQ(copied->QueryRow("SELECT group_concat(x) FROM t")->Text(0), "1") << form;
    copied->Close();
  }
  EXPECT_EQ(pool->Stats().writer_waits, 0);

  // A plain VACUUM rewrites this database: it waits for the writer.
  auto vacuum = std::async(std::launch::async, [&] { return pool->Exec("VACUUM"); });
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return pool->Stats().writer_waits == 1; }));
  ASSERT_TRUE(writer->Commit());
  ASSERT_EQ(vacuum.wait_for(qelvar::testing::kEventLimit), std::future_status::ready);
  EXPECT_TRUE(vacuum.get());
  EXPECT_EQ(pool->QueryRow("SELECT group_concat(x) FROM t")->Text(0), "1,2");
  pool->Close();
}

TEST(SqlTest, PoolLimitsAndLifetimes) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"), 3, 2);
  {
    std::vector<Conn> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(std::move(*pool->Acquire()));
    EXPECT_EQ(pool->Stats().open, 3);
  }
  auto s = pool->Stats();
  EXPECT_EQ(s.idle, 2);  // the third was closed on return
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.max_idle_closed, 1);
  pool->SetMaxLifetime(std::chrono::nanoseconds(1));
  ASSERT_TRUE(pool->Ping());
  s = pool->Stats();
  EXPECT_GE(s.max_lifetime_closed, 2);
  EXPECT_EQ(s.in_use, 0);
}

// With a linger, a connection returned beyond the idle limit stays open for
// the next burst (a temporary table marks each connection, as only it sees
// the table); once it has lingered that long, the next lease closes it.
TEST(SqlTest, ConnectionsBeyondTheIdleLimitLinger) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.max_open = 3;
  o.max_idle = 2;
  auto burst = [](Pool& pool, const std::function<void(Conn&, int)>& each) {
    std::vector<Conn> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(std::move(*pool.Acquire()));
    for (int i = 0; i < 3; ++i) each(conns[i], i);
  };
  {
    o.idle_linger = std::chrono::hours(1);
    auto pool = *Pool::Open(o);
    burst(*pool,
          [](Conn& c, int i) { ASSERT_TRUE(c.Exec("CREATE TEMP TABLE mark_" + std::to_string(i) + " (x integer)")); });
    EXPECT_EQ(pool->Stats().idle, 3);
    int marked = 0;
    burst(*pool, [&](Conn& c, int) {
      for (int i = 0; i < 3; ++i) marked += c.Query("SELECT * FROM mark_" + std::to_string(i)).has_value();
    });
    EXPECT_EQ(marked, 3);  // every lease of the second burst took a connection of the first
    EXPECT_EQ(pool->Stats().max_idle_closed, 0);
    pool->Close();
  }
  {
    o.idle_linger = std::chrono::nanoseconds(1);
    auto pool = *Pool::Open(o);
    burst(*pool, [](Conn&, int) {});
    ASSERT_TRUE(pool->Ping());
    const PoolStats s = pool->Stats();
    EXPECT_EQ(s.open, 2);
    EXPECT_EQ(s.idle, 2);
    EXPECT_EQ(s.max_idle_closed, 1);
    pool->Close();
  }
}

// The connection that wrote last keeps its page cache (another connection's
// commit drops a connection's whole cache): writes lease it, plain leases take
// another idle one, and the idle limit closes another one in its place. A
// temporary table marks the connection, as only it sees the table.
TEST(SqlTest, WritesLeaseTheConnectionThatWroteLast) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"), 3, 1);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t(a)"));
  auto marked = [](Conn& c) { return static_cast<bool>(c.QueryRow("SELECT count(*) FROM temp.mark")); };
  {
    auto writer = pool->Acquire();
    auto other = pool->Acquire();
    ASSERT_TRUE(writer && other);
    ASSERT_TRUE(writer->Exec("CREATE TEMP TABLE mark(x)"));
    ASSERT_TRUE(writer->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(other->QueryRow("SELECT count(*) FROM t"));
    // `other` returns first; the writer, returned above the idle limit of 1,
    // stays, and `other` is closed in its place.
  }
  EXPECT_EQ(pool->Stats().idle, 1);
  {
    auto w = pool->AcquireForWrite();
    ASSERT_TRUE(w);
    EXPECT_TRUE(marked(*w));
  }
  pool->SetMaxIdle(3);
  {
    auto a = pool->Acquire();
    auto b = pool->Acquire();
    ASSERT_TRUE(a && b);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    {
      auto r = pool->Acquire();
      ASSERT_TRUE(r);
      EXPECT_FALSE(marked(*r));
    }
    auto w = pool->AcquireForWrite();
    ASSERT_TRUE(w);
    EXPECT_TRUE(marked(*w));
  }
  pool->Close();
}

// Statements are compiled once per connection and kept: a reuse starts from
// the beginning with no value of the last run bound, the least recently used
// one makes room, a text already in use gets a one-off, and closing the
// connection finalizes them all.
TEST(SqlTest, StatementCachePerConnection) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.max_open = 1;
  o.max_idle = 1;
  o.statement_cache_size = 3;
  auto pool = *Pool::Open(o);
  auto prepared = [&] { return pool->Stats().statements_prepared; };
  ASSERT_TRUE(pool->Exec("CREATE TABLE t(a INTEGER)"));
  int64_t base = prepared();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {i}));
  EXPECT_EQ(prepared(), base + 1);
  {
    auto c = pool->Acquire();
    ASSERT_TRUE(c);
    // Left on its first row, and with a value bound.
    auto st = c->Prepare("SELECT a FROM t WHERE a >= ? ORDER BY a");
    ASSERT_TRUE(st && st->BindInt(1, 10) && *st->Step());
    EXPECT_EQ(st->Int(0), 10);
  }
  base = prepared();
  auto all = pool->Query("SELECT a FROM t WHERE a >= ? ORDER BY a", {0});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 50u);
  EXPECT_EQ(prepared(), base);
  {
    auto c = pool->Acquire();
    auto st = c->Prepare("SELECT ?1 IS NULL");
    ASSERT_TRUE(st && st->BindInt(1, 5) && *st->Step());
    EXPECT_EQ(st->Int(0), 0);
  }
  {
    auto c = pool->Acquire();
    auto st = c->Prepare("SELECT ?1 IS NULL");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->Int(0), 1);  // the 5 is gone
  }

  // The limit is 3: the CREATE made room for "SELECT ?1".
  EXPECT_EQ(pool->Stats().statements_cached, 3);
  base = prepared();
  ASSERT_TRUE(pool->QueryRow("SELECT count(*) FROM t"));  // evicts the INSERT
  EXPECT_EQ(prepared(), base + 1);
  ASSERT_TRUE(pool->QueryRow("SELECT ?1 IS NULL", {1}));
  EXPECT_EQ(prepared(), base + 1);
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {99}));
  EXPECT_EQ(prepared(), base + 2);
  EXPECT_EQ(pool->Stats().statements_cached, 3);
  {
    auto c = pool->Acquire();
    auto outer = c->Prepare("SELECT count(*) FROM t");
    auto inner = c->Prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(outer && inner);
    EXPECT_EQ(prepared(), base + 3);  // the inner one is not cached
  }
  EXPECT_EQ(pool->Stats().statements_cached, 3);
  pool->Close();
  EXPECT_EQ(pool->Stats().statements_cached, 0);
}

// A cached statement follows a schema change made on another connection:
// "SELECT *" reads the new columns, a dropped table is an error, a table made
// again is read again.
TEST(SqlTest, CachedStatementsFollowSchemaChanges) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"), 2, 2);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t(a); INSERT INTO t VALUES (1)"));
  auto reader = pool->Acquire();
  auto writer = pool->Acquire();
  ASSERT_TRUE(reader && writer);
  ASSERT_EQ(reader->Query("SELECT * FROM t")->Columns(), std::vector<std::string>{"a"});
  ASSERT_TRUE(writer->Exec("ALTER TABLE t ADD COLUMN b DEFAULT 7"));
  auto rows = reader->Query("SELECT * FROM t");
  ASSERT_TRUE(rows) << rows.error().What();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*rows)[0].Int(1), 7);
  ASSERT_TRUE(writer->Exec("DROP TABLE t"));
  EXPECT_FALSE(reader->Query("SELECT * FROM t"));
  ASSERT_TRUE(writer->Exec("CREATE TABLE t(x, y, z); INSERT INTO t VALUES (1, 2, 3)"));
  rows = reader->Query("SELECT * FROM t");
  ASSERT_TRUE(rows) << rows.error().What();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ((*rows)[0].Int(2), 3);
}

// A connection returned while a lease waits goes to that lease, even above
// the idle limit: the waiter gets the warm connection instead of a new one.
TEST(SqlTest, AReturnedConnectionGoesToAWaitingLeaseAboveTheIdleLimit) {
  TestDir dir;
  auto pool = OpenPool(dir.File("a.db"), 2, 0);
  auto leased_a = pool->Acquire();
  auto b = pool->Acquire();
  ASSERT_TRUE(leased_a && b);
  std::optional<Conn> a(std::move(*leased_a));
  ASSERT_TRUE(a->Exec("CREATE TEMP TABLE only_on_a (x integer)"));
  std::promise<bool> saw_a;
  std::jthread waiter([&] {
    auto c = pool->Acquire();
    saw_a.set_value(c && c->Query("SELECT * FROM only_on_a").has_value());
  });
  ASSERT_TRUE(qelvar::testing::WaitUntil([&] { return pool->Stats().wait_count > 0; }));
  a.reset();
  EXPECT_TRUE(saw_a.get_future().get());
  waiter.join();
  // The waiter's own return, with nobody waiting, is closed at the limit.
  EXPECT_EQ(pool->Stats().max_idle_closed, 1);
}

TEST(SqlTest, NotADatabaseFailsPingAndLeavesTheFileAlone) {
  TestDir dir;
  const std::string path = dir.File("junk.db");
  std::string junk(4096, 'x');
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  PoolOptions o;
  o.path = path;
  auto pool = *Pool::Open(o);
  auto st = pool->Ping();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("not a database"), std::string::npos) << st.error().What();
  pool->Close();
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string back(8192, '\0');
  back.resize(std::fread(back.data(), 1, back.size(), f));
  std::fclose(f);
  EXPECT_EQ(back, junk);
}

TEST(SqlTest, DefaultPoolOptionsByMode) {
  auto d = DefaultPoolOptions("x.db", false);
  EXPECT_EQ(d.max_open, 5);
  EXPECT_EQ(d.max_idle, 3);
  EXPECT_EQ(d.max_lifetime, std::chrono::minutes(30));
  EXPECT_EQ(d.max_idle_time, std::chrono::minutes(10));
  auto p = DefaultPoolOptions("x.db", true);
  EXPECT_EQ(p.max_open, 3);
  EXPECT_EQ(p.max_idle, 2);
  EXPECT_EQ(p.max_lifetime, std::chrono::hours(1));
  EXPECT_EQ(p.max_idle_time, std::chrono::minutes(30));
  EXPECT_EQ(p.busy_timeout_ms, 5000);
}

TEST(SqlTest, PlaceholdersBindEveryValueOfAnInList) {
  EXPECT_EQ(Placeholders(0), "");
  EXPECT_EQ(Placeholders(1), "?");
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
}

// A database that cannot grow (a full disk; here its page limit) answers an
// error callers can tell apart, counted on the thread that met it.
TEST(SqlTest, AFullDatabaseIsAStorageFullError) {
  TestDir dir;
  PoolOptions o;
  o.path = dir.File("a.db");
  o.max_open = 1;
  o.connection_statements = {"PRAGMA journal_mode=WAL", "PRAGMA max_page_count=16"};
  auto pool = *Pool::Open(o);
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (b BLOB)"));
  const uint64_t before = core::ThreadStorageFullCount();
  Result<ExecResult> r;
  for (int i = 0; i < 100 && (r = pool->Exec("INSERT INTO t VALUES (zeroblob(4096))")); ++i) {
  }
  ASSERT_FALSE(r) << "the page limit was never reached";
  EXPECT_TRUE(core::Is(r.error(), core::kStorageFull)) << r.error().What();
  EXPECT_EQ(r.error().What(), "database or disk is full");
  EXPECT_GT(core::ThreadStorageFullCount(), before);
  // Other failures stay what they were.
  auto bad = pool->Exec("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(core::Is(bad.error(), core::kStorageFull));
}

}  // namespace
}  // namespace qelvar::sql

#include "platform/sql/change_watch.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/sql/sql.h"

namespace qelvar::sql {
namespace {

// A watched table, and the columns whose change counts (by position in the
// table; none listed: every change of a row counts).
struct Watch {
  std::string table;
  std::vector<int> columns;
};

// The watches: an immutable set, swapped whole; every set ever made stays (a
// hook may still be reading an older one), and they are few.
std::mutex g_watch_mu;
std::vector<std::unique_ptr<const std::vector<Watch>>> g_watch_sets;  // guarded by g_watch_mu
std::atomic<const std::vector<Watch>*> g_watched{nullptr};
std::atomic<uint64_t> g_write_epoch{0};

bool SameValue(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT: return sqlite3_value_double(a) == sqlite3_value_double(b);
    default: {
      // Text and blobs alike, as the bytes stored.
      const void* pa = sqlite3_value_blob(a);
      const int na = sqlite3_value_bytes(a);
      const void* pb = sqlite3_value_blob(b);
      return na == sqlite3_value_bytes(b) && (na == 0 || std::memcmp(pa, pb, static_cast<size_t>(na)) == 0);
    }
  }
}

// Whether an UPDATE of the row being changed gives one of `columns` another value.
bool ChangesAny(sqlite3* db, const std::vector<int>& columns) {
  const int count = sqlite3_preupdate_count(db);
  for (int i : columns) {
    if (i >= count) continue;
    sqlite3_value* before = nullptr;
    sqlite3_value* after = nullptr;
    if (sqlite3_preupdate_old(db, i, &before) != SQLITE_OK || sqlite3_preupdate_new(db, i, &after) != SQLITE_OK ||
        before == nullptr || after == nullptr) {
      return true;  // unknown: counted
    }
    if (!SameValue(before, after)) return true;
  }
  return false;
}

// Called by SQLite before it changes a row, on the writing connection; `arg`
// is that connection's flag.
void OnRowChange(void* arg, sqlite3* db, int op, const char* /*schema*/, const char* table, sqlite3_int64 /*key*/,
                 sqlite3_int64 /*new_key*/) {
  const std::vector<Watch>* watched = g_watched.load(std::memory_order_acquire);
  if (watched == nullptr || table == nullptr) return;
  bool* watched_write = static_cast<bool*>(arg);
  if (*watched_write) return;
  for (const Watch& w : *watched) {
    if (w.table != table) continue;
    if (op == SQLITE_UPDATE && !w.columns.empty() && !ChangesAny(db, w.columns)) continue;
    *watched_write = true;
    g_write_epoch.fetch_add(1, std::memory_order_seq_cst);
    return;
  }
}

// Adds `w` to the watches; one of the same table and columns is kept once.
void AddWatch(Watch w) {
  std::lock_guard lk(g_watch_mu);
  const std::vector<Watch>* old = g_watched.load(std::memory_order_acquire);
  auto next = std::make_unique<std::vector<Watch>>(old != nullptr ? *old : std::vector<Watch>{});
  const bool known = std::any_of(next->begin(), next->end(),
                                 [&](const Watch& k) { return k.table == w.table && k.columns == w.columns; });
  if (known) return;
  next->push_back(std::move(w));
  g_watched.store(next.get(), std::memory_order_release);
  g_watch_sets.push_back(std::move(next));
}

}  // namespace

void WatchRowChanges(sqlite3* db, bool* watched_write) { sqlite3_preupdate_hook(db, &OnRowChange, watched_write); }

void EndWatchedWrite(bool& watched_write) {
  if (!watched_write) return;
  watched_write = false;
  g_write_epoch.fetch_add(1, std::memory_order_seq_cst);
}

void WatchTables(const std::vector<std::string>& tables) {
  for (const std::string& t : tables) AddWatch(Watch{t, {}});
}

Status WatchColumns(Querier& q, std::string_view table, const std::vector<std::string>& columns) {
  auto rows = q.Query("SELECT cid, name FROM pragma_table_info(?)", {Value(std::string(table))});
  if (!rows) return core::Fail(rows.error());
  Watch w{std::string(table), {}};
  for (const std::string& name : columns) {
    auto it = std::find_if(rows->begin(), rows->end(), [&](const Row& r) { return r.Text(1) == name; });
    if (it == rows->end()) return core::Failf("sql: no column {} in table {}", name, table);
    w.columns.push_back(static_cast<int>(it->Int(0)));
  }
  std::sort(w.columns.begin(), w.columns.end());
  if (w.columns.empty()) return core::Failf("sql: no column of {} to watch", table);
  AddWatch(std::move(w));
  return core::Ok();
}

uint64_t WatchedWriteEpoch() { return g_write_epoch.load(std::memory_order_seq_cst); }

}  // namespace qelvar::sql

#include "platform/sql/change_watch.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/sql/sql.h"

namespace qelvar::sql {
namespace {

// A watched table, the columns whose change counts (by position in the
// table; none listed: every change of a row counts) and the column that names
// the subject of a row (-1: the rows concern every subject).
struct Watch {
  std::string table;
  std::vector<int> columns;
  int subject = -1;
};

// The watches: an immutable set, swapped whole; every set ever made stays (a
// hook may still be reading an older one), and they are few.
std::mutex g_watch_mu;
std::vector<std::unique_ptr<const std::vector<Watch>>> g_watch_sets;  // guarded by g_watch_mu
std::atomic<const std::vector<Watch>*> g_watched{nullptr};
std::atomic<uint64_t> g_write_epoch{0};
// Moved by the writes of rows that concern every subject.
std::atomic<uint64_t> g_shared_epoch{0};
// One counter per slot of subjects (by hash): a write of a subject's rows
// moves its slot's, so the other subjects' readers keep what they read.
std::array<std::atomic<uint64_t>, kSubjectSlots> g_subject_epochs{};

uint32_t SlotOf(std::string_view subject) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(subject) % kSubjectSlots);
}

void Move(std::atomic<uint64_t>& epoch) { epoch.fetch_add(1, std::memory_order_seq_cst); }

// Notes that the write under way changed rows of `slot` and moves its epoch,
// once per write; a write of very many subjects counts as one of all.
void NoteSubject(WatchedWrite& w, uint32_t slot) {
  if (std::find(w.slots.begin(), w.slots.end(), slot) != w.slots.end()) return;
  if (w.slots.size() >= kMaxSlotsAWrite) {
    w.shared = true;
    Move(g_shared_epoch);
    return;
  }
  w.slots.push_back(slot);
  Move(g_subject_epochs[slot]);
}

// The subject a row names in column `i`, before (`old`) or after the change.
void NoteRowSubject(sqlite3* db, WatchedWrite& w, int i, bool old) {
  sqlite3_value* v = nullptr;
  const int rc = old ? sqlite3_preupdate_old(db, i, &v) : sqlite3_preupdate_new(db, i, &v);
  if (rc != SQLITE_OK || v == nullptr) {
    // Unknown: every subject's readers must see it.
    if (!w.shared) Move(g_shared_epoch);
    w.shared = true;
    return;
  }
  const auto* text = static_cast<const char*>(sqlite3_value_blob(v));
  const int n = sqlite3_value_bytes(v);
  NoteSubject(w, SlotOf(std::string_view(text == nullptr ? "" : text, static_cast<size_t>(n))));
}

bool SameValue(sqlite3_value* a, sqlite3_value* b) {
  const int type = sqlite3_value_type(a);
  if (type != sqlite3_value_type(b)) return false;
  switch (type) {
    case SQLITE_NULL:
      return true;
    case SQLITE_INTEGER:
      return sqlite3_value_int64(a) == sqlite3_value_int64(b);
    case SQLITE_FLOAT:
      return sqlite3_value_double(a) == sqlite3_value_double(b);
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
  WatchedWrite& write = *static_cast<WatchedWrite*>(arg);
  // Once every subject's epoch has moved, the end of the write moves it again.
  if (write.shared) return;
  for (const Watch& w : *watched) {
    if (w.table != table) continue;
    if (op == SQLITE_UPDATE && !w.columns.empty() && !ChangesAny(db, w.columns)) continue;
    if (!write.any) Move(g_write_epoch);
    write.any = true;
    if (w.subject < 0) {
      write.shared = true;
      Move(g_shared_epoch);
      return;
    }
    if (op != SQLITE_INSERT) NoteRowSubject(db, write, w.subject, /*old=*/true);
    if (op != SQLITE_DELETE && !write.shared) NoteRowSubject(db, write, w.subject, /*old=*/false);
    if (write.shared) return;
  }
}

// Adds `w` to the watches; one of the same table and columns is kept once.
void AddWatch(Watch w) {
  std::lock_guard lk(g_watch_mu);
  const std::vector<Watch>* old = g_watched.load(std::memory_order_acquire);
  auto next = std::make_unique<std::vector<Watch>>(old != nullptr ? *old : std::vector<Watch>{});
  const bool known = std::any_of(next->begin(), next->end(), [&](const Watch& k) {
    return k.table == w.table && k.columns == w.columns && k.subject == w.subject;
  });
  if (known) return;
  next->push_back(std::move(w));
  g_watched.store(next.get(), std::memory_order_release);
  g_watch_sets.push_back(std::move(next));
}

}  // namespace

void WatchRowChanges(sqlite3* db, WatchedWrite* watched_write) {
  sqlite3_preupdate_hook(db, &OnRowChange, watched_write);
}

void EndWatchedWrite(WatchedWrite& w) {
  if (!w.any) return;
  if (w.shared) Move(g_shared_epoch);
  for (uint32_t slot : w.slots) Move(g_subject_epochs[slot]);
  Move(g_write_epoch);
  w.any = false;
  w.shared = false;
  w.slots.clear();
}

void WatchTables(const std::vector<std::string>& tables) {
  for (const std::string& t : tables) AddWatch(Watch{t, {}, -1});
}

namespace {

// The positions of `names` in `table` as `q` sees it now.
core::Result<std::vector<int>> ColumnPositions(Querier& q, std::string_view table,
                                               const std::vector<std::string>& names) {
  auto rows = q.Query("SELECT cid, name FROM pragma_table_info(?)", {Value(std::string(table))});
  if (!rows) return core::Fail(rows.error());
  std::vector<int> out;
  for (const std::string& name : names) {
    auto it = std::find_if(rows->begin(), rows->end(), [&](const Row& r) { return r.Text(1) == name; });
    if (it == rows->end()) return core::Failf("sql: no column {} in table {}", name, table);
    out.push_back(static_cast<int>(it->Int(0)));
  }
  return out;
}

}  // namespace

Status WatchColumns(Querier& q, std::string_view table, const std::vector<std::string>& columns,
                    std::string_view subject) {
  auto positions = ColumnPositions(q, table, columns);
  if (!positions) return core::Fail(positions.error());
  Watch w{std::string(table), std::move(*positions), -1};
  std::sort(w.columns.begin(), w.columns.end());
  if (w.columns.empty()) return core::Failf("sql: no column of {} to watch", table);
  if (!subject.empty()) {
    auto at = ColumnPositions(q, table, {std::string(subject)});
    if (!at) return core::Fail(at.error());
    w.subject = at->front();
  }
  AddWatch(std::move(w));
  return core::Ok();
}

Status WatchTableBySubject(Querier& q, std::string_view table, std::string_view subject) {
  auto at = ColumnPositions(q, table, {std::string(subject)});
  if (!at) return core::Fail(at.error());
  AddWatch(Watch{std::string(table), {}, at->front()});
  return core::Ok();
}

uint64_t WatchedWriteEpoch() { return g_write_epoch.load(std::memory_order_seq_cst); }

SubjectEpoch WatchedWriteEpoch(std::string_view subject) {
  // Both only grow, so a pair read while a write moves them never equals a
  // later pair unless nothing moved.
  const uint64_t slot = g_subject_epochs[SlotOf(subject)].load(std::memory_order_seq_cst);
  return SubjectEpoch{g_shared_epoch.load(std::memory_order_seq_cst), slot};
}

}  // namespace qelvar::sql

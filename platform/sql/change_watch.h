// The connection's side of the change watches (WatchTables in sql.h): each
// pooled connection keeps what the write under way changed of watched rows,
// noted at the first change of each subject and cleared when that write ends;
// the epochs concerned move on at both.
// Internal to platform/sql.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct sqlite3;

namespace qelvar::sql {

// Slots of subjects, each with its own epoch: subjects that share a slot
// (by hash) drop each other's kept answers, nothing worse.
inline constexpr size_t kSubjectSlots = 65536;
// A write that changes the rows of more subjects than this counts as a write
// of rows that concern every subject.
inline constexpr size_t kMaxSlotsAWrite = 256;

struct WatchedWrite {
  bool any = false;             // a watched row changed
  bool shared = false;          // ... one that concerns every subject, or too many subjects
  std::vector<uint32_t> slots;  // the subjects' slots whose epochs moved
};

// Has SQLite tell `db`'s row changes to the watches; `watched_write` is the
// connection's and outlives `db`.
void WatchRowChanges(sqlite3* db, WatchedWrite* watched_write);

// The end of a write on the connection of `watched_write`: after its commit
// or rollback.
void EndWatchedWrite(WatchedWrite& watched_write);

}  // namespace qelvar::sql

// The connection's side of the change watches (WatchTables in sql.h): each
// pooled connection keeps one flag, set by the first change of a watched row
// in the write under way and cleared when that write ends; the epoch moves on
// at both.
// Internal to platform/sql.
#pragma once

struct sqlite3;

namespace qelvar::sql {

// Has SQLite tell `db`'s row changes to the watches; `watched_write` is the
// connection's flag and outlives `db`.
void WatchRowChanges(sqlite3* db, bool* watched_write);

// The end of a write on the connection of `watched_write`: after its commit
// or rollback.
void EndWatchedWrite(bool& watched_write);

}  // namespace qelvar::sql

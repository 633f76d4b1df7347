// A VFS over SQLite's default one that gathers the appends of a write to the
// WAL and hands them to the file in one write. SQLite writes each frame as a
// 24-byte header and a page, two system calls a frame; a grouped commit of a
// few hundred frames paid for each.
//
// What the file holds is what it would hold without the buffer whenever
// anything other than the writing connection can look: the buffer is
// written out before the connection publishes a new WAL header (the shared
// memory barrier), before it takes or gives back any WAL lock, and before it
// reads, syncs, sizes, truncates or closes the WAL. Readers on other
// connections only read frames that a published header covers.
// Internal to platform/sql.
#pragma once

namespace qelvar::sql {

// The VFS's name for sqlite3_open_v2; registered at the first call.
const char* WalBufferVfs();

}  // namespace qelvar::sql

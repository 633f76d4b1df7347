// The versions of everything a device's configuration archive is rendered
// from, kept by the database itself: triggers on the input tables move them
// inside the writing statement, so every writer (either storage path, raw SQL,
// a writer added later) moves them without knowing of them.
//
//   rendering_inputs.generation        inputs shared by devices: templates and
//                                      their variables, groups, their members
//                                      and templates
//   device_rendering_inputs.version    one device's own inputs: its devices row
//                                      (the columns the rendering reads, and
//                                      its key), its configs row and its
//                                      template lists
//   rendered_checksums                 a device's checksum as verified against
//                                      both, read before the rendering that
//                                      gave it, and the fingerprint of the
//                                      renderer that made it
//
// The poll serves a stored checksum only when rendered_checksums holds that
// very checksum at the current versions and the poller's fingerprint;
// otherwise the checksum is recomputed from the inputs. An update that
// changes only bookkeeping columns (times, the stored checksum and status,
// agent-reported device facts) is no input change. Inputs outside the
// database (the configured default system password, the converter itself)
// are in the fingerprint, so a restart with other ones re-verifies.
//
// Both version tables are watched writes (sql::WatchTables): the poll's
// answers kept in memory are dropped when either moves.
#pragma once

#include "platform/core/result.h"
#include "platform/sql/sql.h"

namespace qelvar::database {

// Creates the three tables when missing, (re)creates the triggers over the
// current columns and watches the version tables. Safe at every start; runs after every other schema step,
// since a table rebuild drops its triggers.
core::Status EnsureRenderingInputVersion(sql::Pool& pool);

}  // namespace qelvar::database

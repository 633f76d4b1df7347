#include "internal/database/rendering_inputs.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qelvar::database {
namespace {

constexpr std::array<std::string_view, 6> kCreate = {
    "CREATE TABLE IF NOT EXISTS rendering_inputs (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "generation INTEGER NOT NULL DEFAULT 0)",
    "INSERT OR IGNORE INTO rendering_inputs (id, generation) VALUES (1, 0)",
    "CREATE TABLE IF NOT EXISTS device_rendering_inputs (device_uuid TEXT PRIMARY KEY NOT NULL, "
    "version INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS rendered_checksums (device_uuid TEXT PRIMARY KEY NOT NULL, checksum TEXT NOT NULL, "
    "generation INTEGER NOT NULL, device_version INTEGER NOT NULL, fingerprint TEXT NOT NULL)",
    // A trigger keeps SQLite from emptying a version table at once, unseen by
    // the watch of its writes: its rows go one by one.
    "CREATE TRIGGER IF NOT EXISTS rendering_input_generation_rowwise_delete AFTER DELETE ON rendering_inputs "
    "BEGIN SELECT 1; END",
    "CREATE TRIGGER IF NOT EXISTS rendering_input_device_version_rowwise_delete AFTER DELETE ON "
    "device_rendering_inputs "
    "BEGIN SELECT 1; END",
};

// A table whose rows feed the rendering. `device` is the SQL naming the
// device a row belongs to, with ROW for OLD or NEW; empty: the rows are shared
// by devices. `only` lists the columns that count (devices carry many
// agent-reported facts); otherwise every column counts but those in `ignore`,
// so a column added later is watched by default.
struct Watched {
  std::string_view table;
  std::string_view device;
  std::vector<std::string_view> only;
  std::vector<std::string_view> ignore;
};

const std::array<std::string_view, 7> kBookkeeping = {"created_at",    "updated_at",        "created",    "modified",
                                                      "last_modified", "last_validated_at", "modified_by"};

const std::vector<Watched>& WatchedTables() {
  static const std::vector<Watched> tables = {
      {"templates", "", {}, {"created_by", "validation_status", "validation_errors"}},
      {"template_variables", "", {}, {}},
      {"groups", "", {}, {}},
      {"device_group_members", "", {}, {}},
      {"device_group_templates", "", {}, {}},
      {"configs",
       "ROW.\"device_uuid\"",
       {},
       {"checksum", "status", "version", "error_message", "last_applied", "applied_version", "applied_by",
        "backend_version"}},
      {"config_templates", "(SELECT device_uuid FROM configs WHERE id = ROW.\"config_id\")", {}, {}},
      {"device_config_templates", "ROW.\"device_uuid\"", {}, {}},
      // The key too: the poll's answer from memory holds it.
      {"devices",
       "ROW.\"uuid\"",
       {"uuid", "key", "group", "name", "tags", "deleted_at", "config_templates", "config_context", "config_config",
        "config_backend"},
       {}},
  };
  return tables;
}

core::Result<std::vector<std::string>> Columns(sql::Pool& pool, std::string_view table) {
  auto rows = pool.Query("SELECT name FROM pragma_table_info(?)", {sql::Value(std::string(table))});
  if (!rows) return core::Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) out.push_back(row.Text(0));
  return out;
}

bool Counts(const Watched& w, const std::string& column) {
  const auto in = [&column](const auto& list) {
    return std::find(list.begin(), list.end(), std::string_view(column)) != list.end();
  };
  if (!w.only.empty()) return in(w.only);
  return !in(w.ignore) && !in(kBookkeeping);
}

// The statements a change of a row runs, for the row named `row` (OLD or NEW).
std::string Bump(const Watched& w, std::string_view row) {
  if (w.device.empty()) return "UPDATE rendering_inputs SET generation = generation + 1 WHERE id = 1;";
  std::string device(w.device);
  device.replace(device.find("ROW"), 3, row);
  return fmt::format(
      "INSERT INTO device_rendering_inputs (device_uuid, version) SELECT {0}, 1 WHERE {0} IS NOT NULL "
      "ON CONFLICT (device_uuid) DO UPDATE SET version = version + 1;",
      device);
}

core::Status Recreate(sql::Pool& pool, const std::string& name, const std::string& body) {
  if (auto st = pool.Exec(fmt::format("DROP TRIGGER IF EXISTS {}", sql::QuoteIdent(name))); !st) {
    return core::Fail(st.error());
  }
  if (body.empty()) return core::Ok();
  if (auto st = pool.Exec(body); !st) return core::Fail(st.error());
  return core::Ok();
}

core::Status WatchTable(sql::Pool& pool, const Watched& w) {
  auto columns = Columns(pool, w.table);
  if (!columns) return core::Fail(columns.error());
  const std::string table = sql::QuoteIdent(w.table);
  const std::string prefix = fmt::format("rendering_input_{}_", w.table);
  std::string same;
  for (const std::string& c : *columns) {
    if (!Counts(w, c)) continue;
    if (!same.empty()) same += " AND ";
    same += fmt::format("OLD.{0} IS NEW.{0}", sql::QuoteIdent(c));
  }
  // No such table here: no triggers either (a stale one would name it).
  const bool watch = !columns->empty();
  const auto trigger = [&](std::string_view op, std::string_view when, const std::string& body) {
    const std::string name = prefix + std::string(op);
    return Recreate(pool, name,
                    watch && !(op == "update" && same.empty())
                        ? fmt::format("CREATE TRIGGER {} AFTER {} ON {}{} BEGIN {} END", sql::QuoteIdent(name), op,
                                      table, when, body)
                        : std::string());
  };
  if (auto st = trigger("insert", "", Bump(w, "NEW")); !st) return st;
  if (auto st = trigger("delete", "", Bump(w, "OLD")); !st) return st;
  const std::string update_body = w.device.empty() ? Bump(w, "NEW") : Bump(w, "OLD") + " " + Bump(w, "NEW");
  return trigger("update", same.empty() ? "" : fmt::format(" WHEN NOT ({})", same), update_body);
}

}  // namespace

core::Status EnsureRenderingInputVersion(sql::Pool& pool) {
  // Every version move is a row change of these two, so their writes are
  // what a cache of checksums must see: the shared generation's for every
  // device, a device's version row for that device alone.
  sql::WatchTables({"rendering_inputs"});
  for (std::string_view statement : kCreate) {
    if (auto st = pool.Exec(statement); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to create the rendering input versions"));
    }
  }
  if (auto st = sql::WatchTableBySubject(pool, "device_rendering_inputs", "device_uuid"); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to watch the device rendering input versions"));
  }
  for (const Watched& w : WatchedTables()) {
    if (auto st = WatchTable(pool, w); !st) {
      return core::Fail(core::Wrap(st.error(), fmt::format("failed to watch {} for rendering inputs", w.table)));
    }
  }
  return core::Ok();
}

}  // namespace qelvar::database

// Repairs of what earlier schemas left behind. Every step looks in
// sqlite_master or pragma_table_info before it acts, so a second start finds
// nothing to do.
#include "internal/database/schema_repairs.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/models/base_model.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::database {
namespace {

using logger::F;

// A failed query counts as an absent table.
bool HasTable(sql::Querier& q, std::string_view table) {
  auto r = TableExists(q, table);
  return r && *r;
}

// Used by ensureCriticalTables when users is absent. SQLite lets a TEXT primary key hold NULL,
// which is why fixEmptyUserIDs tests id for NULL as well as for the empty string. The UNIQUE
// columns that may be NULL accept many NULL rows.
constexpr std::string_view kUsersFallback = R"sql(CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY,
    created_at DATETIME,
    updated_at DATETIME,
    deleted_at DATETIME,
    uuid VARCHAR(36) UNIQUE,
    username VARCHAR(255) UNIQUE NOT NULL,
    email VARCHAR(255) UNIQUE,
    password VARCHAR(255) NOT NULL,
    avatar VARCHAR(255),
    full_name VARCHAR(255),
    role VARCHAR(50) DEFAULT 'user',
    is_active BOOLEAN DEFAULT 1,
    setup_completed BOOLEAN DEFAULT 0,
    last_login DATETIME
))sql";

// group and key are SQL keywords, so they stay in backticks here and in any raw statement that
// names them. This text creates the table only; an existing devices table is not compared with it
// or altered.
constexpr std::string_view kDevicesFallback = R"sql(CREATE TABLE IF NOT EXISTS devices (
    uuid VARCHAR(36) PRIMARY KEY,
    organization VARCHAR(36),
    `group` VARCHAR(36),
    name VARCHAR(255) NOT NULL,
    mac_address VARCHAR(17) UNIQUE NOT NULL,
    `key` VARCHAR(255),
    model VARCHAR(255),
    os VARCHAR(255),
    system VARCHAR(255),
    notes TEXT,
    management_ip VARCHAR(45),
    last_ip VARCHAR(45),
    health_status VARCHAR(20) DEFAULT 'unknown',
    created DATETIME,
    modified DATETIME,
    deleted_at DATETIME,
    last_seen DATETIME,
    updated_at DATETIME,
    is_deactivated NUMERIC DEFAULT 0,
    site VARCHAR(255),
    firmware_version VARCHAR(255),
    config_status TEXT DEFAULT 'pending',
    config_error_reason TEXT,
    config_backend TEXT,
    config_templates TEXT,
    config_context JSON,
    config_config JSON
))sql";

// device_uuid is UNIQUE and NOT NULL, so a table made from this text holds at most one status row
// per device.
constexpr std::string_view kMonitoringStatusesFallback = R"sql(CREATE TABLE IF NOT EXISTS monitoring_statuses (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_uuid VARCHAR(36) UNIQUE NOT NULL,
    status VARCHAR(50) DEFAULT 'unknown',
    last_seen DATETIME,
    uptime INTEGER DEFAULT 0,
    cpu_usage REAL DEFAULT 0.0,
    memory_usage REAL DEFAULT 0.0,
    disk_usage REAL DEFAULT 0.0,
    load_average TEXT DEFAULT '[0,0,0]',
    ping_status VARCHAR(20) DEFAULT 'unknown',
    ping_rtt REAL DEFAULT 0.0,
    ping_loss REAL DEFAULT 0.0,
    uptime_percentage REAL DEFAULT 0.0,
    wifi_clients INTEGER DEFAULT 0,
    signal_strength INTEGER DEFAULT 0,
    last_ping_check DATETIME,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql";

// Shared by ensureCriticalTables and MigrateMonitoringTablesToUUID. In the second case it is what
// makes the column unique, because SQLite refuses UNIQUE in ALTER TABLE ADD COLUMN.
constexpr std::string_view kMonitoringStatusesIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_monitoring_statuses_device_uuid ON monitoring_statuses(device_uuid)";

constexpr std::string_view kNotificationsFallback = R"sql(CREATE TABLE IF NOT EXISTS notifications (
    id VARCHAR(36) PRIMARY KEY,
    type VARCHAR(20) NOT NULL,
    severity VARCHAR(10) NOT NULL,
    title VARCHAR(255) NOT NULL,
    message TEXT,
    device_uuid VARCHAR(36),
    action_url VARCHAR(255),
    metadata TEXT,
    is_read BOOLEAN DEFAULT FALSE,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    read_at DATETIME
))sql";

// Run by ensureNotificationTable right after it creates the table; a notifications table that was
// already there gets none of them from that step.
constexpr std::string_view kNotificationIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_notifications_device_uuid ON notifications(device_uuid)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_type ON notifications(type)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_severity ON notifications(severity)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_is_read ON notifications(is_read)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_created_at ON notifications(created_at)",
};

// In the first index the device comes before the time, so the newest metrics of one device can be
// read in order without a sort. A query on time alone gains little from it.
constexpr std::string_view kDeviceMetricsIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_device_metrics_device_uuid_timestamp ON device_metrics(device_uuid, timestamp "
    "DESC)",
    "CREATE INDEX IF NOT EXISTS idx_device_metrics_metric_type ON device_metrics(metric_type)",
};

// Rows are ordered by time within one device and interface. A query that gives only the device can
// still use the index to find its rows, but not to read them in time order across interfaces.
constexpr std::string_view kWirelessPerformanceIndex =
    "CREATE INDEX IF NOT EXISTS idx_wireless_perf_device_interface_timestamp ON "
    "wireless_performance_metrics(device_uuid, interface, timestamp DESC)";

// Links rows of `table` that still point at a legacy group by its integer
// id (device_group_id) to the group's UUID. The column is added when missing;
// the links are filled whenever some are missing, also when the automatic
// migration added the column before this step ran.
void LinkLegacyGroupUUIDs(const SchemaEnv& env, std::string_view table, std::string_view add_debug,
                          std::string_view add_operation, std::string_view update_warn,
                          std::string_view update_operation) {
  sql::Pool& pool = env.db.Pool();
  if (!HasTable(pool, table)) return;
  auto has_uuid = ColumnExists(pool, table, "device_group_uuid");
  // Linking is best effort: the function returns nothing, and a failed column check just leaves
  // the table for the next start.
  if (!has_uuid) return;
  // A table name cannot be a bound parameter, so it is quoted and joined into the statements
  // below.
  const std::string quoted = sql::QuoteIdent(table);
  if (!*has_uuid) {
    // A failed ALTER is only logged and the work goes on. If the column did get there some other
    // way, the UPDATE below still fills it; if not, the UPDATE fails and is logged as a warning.
    if (auto st = pool.Exec("ALTER TABLE " + quoted + " ADD COLUMN device_group_uuid VARCHAR(36)"); !st) {
      if (env.log) env.log->Debug(add_debug, {F("operation", add_operation), logger::Err(st.error())});
    }
  }
  // Without the integer id there is nothing to look a group up by, as in a table that only ever
  // knew UUIDs.
  auto has_legacy_id = ColumnExists(pool, table, "device_group_id");
  if (!has_legacy_id || !*has_legacy_id) return;
  // The subquery runs for each unlinked row; the quoted table name ties device_group_id to that
  // outer row. A row with device_group_id 7 gets the uuid of the group whose id is 7. If no such
  // group exists the result is NULL, so the row stays unlinked and is tried again at the next
  // start. Links already set are not touched.
  auto st = pool.Exec("UPDATE " + quoted +
                      " SET device_group_uuid = (SELECT g.uuid FROM device_group_configs AS g WHERE g.id = " + quoted +
                      ".device_group_id) WHERE device_group_uuid IS NULL");
  if (!st && env.log) env.log->Warn(update_warn, {F("operation", update_operation), logger::Err(st.error())});
}

// The legacy group table gets UUID keys; one transaction, so an interrupted
// start leaves either no column or every row keyed.
core::Status KeyLegacyGroups(sql::Pool& pool) {
  // Each statement below must go through tx and not through pool, or it would fall outside the
  // transaction. SQLite's ALTER TABLE and CREATE INDEX are transactional, so the column and the
  // index can share it with the row updates.
  return pool.InTx([](sql::Tx& tx) -> core::Status {
    auto has_uuid = ColumnExists(tx, "device_group_configs", "uuid");
    if (!has_uuid) return core::Fail(has_uuid.error());
    if (!*has_uuid) {
      if (auto st = tx.Exec("ALTER TABLE device_group_configs ADD COLUMN uuid VARCHAR(36)"); !st) {
        return core::Fail(core::Wrap(st.error(), "failed to add uuid column to device_group_configs"));
      }
    }
    // Right after the ALTER each row holds NULL, so all groups are selected. On later starts only
    // rows without a key are, and existing UUIDs stay as they are, which matters because the
    // member and template tables hold copies of them.
    auto rows = tx.Query("SELECT id FROM device_group_configs WHERE uuid IS NULL OR uuid = ''");
    if (!rows) return core::Fail(rows.error());
    for (const auto& row : *rows) {
      const int64_t id = row.Int(0);
      auto new_uuid = core::NewUUID();
      // One failed UUID ends the whole step with an error; no group is skipped, since its links
      // could then not be filled.
      if (!new_uuid) return core::Fail(new_uuid.error());
      const sql::Value uuid(*new_uuid), key(id);
      if (auto st = tx.Exec("UPDATE device_group_configs SET uuid = ? WHERE id = ?", {uuid, key}); !st) {
        return core::Fail(core::Wrap(st.error(), fmt::format("failed to set UUID for group {}", id)));
      }
    }
    // The index comes after the loop because two rows with an empty string would break it. NULLs
    // alone would not, as SQLite counts them as distinct. Two groups that already share a UUID
    // make this fail, and with it the whole step.
    if (auto st = tx.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_device_group_configs_uuid ON "
                          "device_group_configs(uuid)");
        !st) {
      return core::Fail(core::Wrap(st.error(), "failed to create UUID index"));
    }
    return core::Ok();
  });
}

core::Status migrateDeviceGroupToUUID(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  // No legacy group table means nothing to key and nothing to link from, which counts as success.
  if (!HasTable(pool, "device_group_configs")) return core::Ok();
  // Groups must be keyed first: the links copy g.uuid, and a group without one would leave its
  // rows unlinked. An error here stops the migration, while the two linking calls only log theirs.
  if (auto st = KeyLegacyGroups(pool); !st) return st;
  LinkLegacyGroupUUIDs(env, "device_group_templates", "無法添加 device_group_uuid 欄位", "add_device_group_uuid_column",
                       "無法更新 device_group_uuid 值", "update_device_group_uuid");
  LinkLegacyGroupUUIDs(env, "device_group_members", "無法在 members 表中添加 device_group_uuid 欄位",
                       "add_device_group_uuid_to_members", "無法更新 members 表中的 device_group_uuid 值",
                       "update_device_group_uuid_in_members");
  return core::Ok();
}

}  // namespace

// Removes leftover tables whose names end in __temp, then alert tables that still carry foreign
// keys. It returns no status: a failed drop leaves its table in place and the start goes on.
// Dropped rows are gone for good, so a table that must keep its data may not have that suffix.
void cleanupTempTables(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  // "_" is a wildcard of LIKE; the suffix test is literal.
  if (auto tables = pool.Query("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                               "substr(name, -6) = '__temp'")) {
    // The last six characters decide: alerts__temp ends in __temp and is dropped, while
    // alerts_temp ends in s_temp and stays.
    for (const auto& row : *tables) {
      const std::string name = row.Text(0);
      if (name.empty()) continue;
      if (env.log) env.log->Debug("刪除臨時表", {F("operation", "drop_temp_table"), F("table", name)});
      if (auto st = pool.Exec("DROP TABLE IF EXISTS " + sql::QuoteIdent(name)); !st) {
        // Without a logger the warning still reaches the console, so a failed drop is reported
        // either way.
        if (env.log) {
          env.log->Warn("刪除臨時表失敗",
                        {F("operation", "drop_temp_table"), F("table", name), logger::Err(st.error())});
        } else {
          env.console.StdLog(fmt::format("[DATABASE] Warning: failed to drop temp table {}: {}", name, st.error()));
        }
      }
    }
  }

  // Alert tables from before this system may carry foreign keys; the
  // automatic migration makes them again without.
  for (const auto& [table, message] :
       {std::pair<std::string_view, std::string_view>{"alerts", "因外鍵約束刪除 alerts 表"},
        {"alert_histories", "因外鍵約束刪除 alert_histories 表"}}) {
    // Both names are checked separately, since one table may have been made again while the other
    // still has its old form.
    if (!HasTable(pool, table)) continue;
    auto fks = pool.QueryRow("SELECT count(*) FROM pragma_foreign_key_list(?)", {sql::Value(table)});
    // This test protects the data: the drop below takes all rows with it. A failed query or a
    // count of 0 keeps the table, so one made again without foreign keys survives later starts.
    if (!fks || fks->Int(0) == 0) continue;
    if (env.log) env.log->Debug(message, F("table", table));
    (void)pool.Exec("DROP TABLE IF EXISTS " + sql::QuoteIdent(table));
  }

  // These names also match the suffix search above. Dropping them by name works even when that
  // search failed, and IF EXISTS makes it harmless when they are already gone.
  for (std::string_view table : {"alert_histories__temp", "alerts__temp", "device_metrics__temp",
                                 "device_health_status__temp", "wifi_sessions__temp"}) {
    (void)pool.Exec("DROP TABLE IF EXISTS " + sql::QuoteIdent(table));
  }
}

// Expects templates and devices to exist, as CREATE INDEX fails on a missing table. The two unique
// indexes and the group migration return their errors; the order column is optional and its
// failure is only logged. The steps share no transaction, so whatever was done before an error
// remains, and each step can be run again.
core::Status runCustomMigrations(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  // A template name is unique among live rows (the column constraint of the
  // rebuilt table still holds over all rows).
  (void)pool.Exec("DROP INDEX IF EXISTS idx_templates_name");
  // IF NOT EXISTS goes by the index name alone. A changed column or condition here would not reach
  // databases that already have the index, unless it is dropped first or gets a new name. Two live
  // templates with one name make the creation fail.
  if (auto st = pool.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_templates_name_active ON templates(name) "
                          "WHERE deleted_at IS NULL");
      !st) {
    return core::Fail(core::Wrap(st.error(), "failed to create partial unique index on templates"));
  }

  // One live device per MAC address; registration relies on it. A soft-deleted
  // device frees its address.
  for (std::string_view index : {"idx_devices_mac_address", "idx_devices_mac_address_2", "uni_devices_mac_address"}) {
    (void)pool.Exec("DROP INDEX IF EXISTS " + sql::QuoteIdent(index));
  }
  // Two live devices with the same address make this fail, and the error ends the migrations. Rows
  // with deleted_at set are outside the index and do not count.
  if (auto st = pool.Exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_devices_mac_address_active ON devices(mac_address) "
                          "WHERE deleted_at IS NULL");
      !st) {
    return core::Fail(core::Wrap(st.error(), "failed to create partial unique index on devices"));
  }

  if (HasTable(pool, "device_group_templates")) {
    auto has_order = ColumnExists(pool, "device_group_templates", "order");
    // The column is added only when the check succeeded and found it absent; a failed check
    // changes nothing.
    if (has_order && !*has_order) {
      // order is a keyword and needs the backticks. Existing rows read as 0, so they all tie until
      // an order is stored.
      if (auto st = pool.Exec("ALTER TABLE device_group_templates ADD COLUMN `order` INTEGER DEFAULT 0"); !st) {
        if (env.log)
          env.log->Debug("無法添加 order 欄位", {F("operation", "add_order_column"), logger::Err(st.error())});
      }
    }
  }

  // Runs last and returns early when there is no legacy group table, so newer databases pass
  // through it without a change.
  if (auto st = migrateDeviceGroupToUUID(env); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to migrate device groups to UUID"));
  }
  return core::Ok();
}

// Gives monitoring_statuses and alert_histories a device_uuid column where it is missing. A
// missing table is skipped; a failed check or ALTER ends the run with its error. There is no
// transaction around the two halves, but each looks for its column first, so a run repeated after
// a failure in the second passes over the first. Existing rows are not given a value.
core::Status MigrateMonitoringTablesToUUID(orm::DB& db) {
  // A steady clock, so a change of the system time during the run cannot distort the logged
  // duration.
  const auto start = std::chrono::steady_clock::now();
  const auto& log = MigrationsLog();
  constexpr std::string_view kMigrationID = "monitoring_tables_uuid_migration";
  sql::Pool& pool = db.Pool();
  log.Audit("開始數據庫遷移", {F("migration_id", kMigrationID), F("description", "將監控表遷移為使用UUID"),
                               F("start_time", core::Now())});
  log.Debug("metrics 表已廢棄，使用 device_metrics 替代");

  log.Debug("檢查 monitoring_statuses 表狀態");
  auto statuses = TableExists(pool, "monitoring_statuses");
  if (!statuses) {
    log.Error("檢查 monitoring_statuses 表存在性失敗",
              {logger::Err(statuses.error()), F("migration_id", kMigrationID)});
    return core::Fail(statuses.error());
  }
  if (*statuses) {
    log.Debug("monitoring_statuses 表存在，檢查欄位結構");
    auto has = ColumnExists(pool, "monitoring_statuses", "device_uuid");
    if (!has) {
      log.Error("檢查 monitoring_statuses 表 device_uuid 欄位失敗",
                {logger::Err(has.error()), F("table", "monitoring_statuses")});
      return core::Fail(has.error());
    }
    if (*has) {
      log.Debug("monitoring_statuses 表已有 device_uuid 欄位，跳過");
    } else {
      log.Info("為 monitoring_statuses 表添加 device_uuid 欄位");
      // The column is nullable because SQLite refuses to add a NOT NULL column without a default.
      // Rows from before hold NULL until something writes them.
      if (auto st = pool.Exec("ALTER TABLE monitoring_statuses ADD COLUMN device_uuid VARCHAR(36)"); !st) {
        log.Error("添加 device_uuid 欄位到 monitoring_statuses 表失敗",
                  {logger::Err(st.error()), F("table", "monitoring_statuses"), F("migration_id", kMigrationID)});
        return core::Fail(st.error());
      }
      log.Debug("為 monitoring_statuses.device_uuid 創建唯一索引");
      // The existing rows are all NULL here, and SQLite counts NULLs as distinct, so they do not
      // stand in the way of a unique index. A failure is only a warning: the column itself is in
      // place.
      if (auto st = pool.Exec(kMonitoringStatusesIndex); !st) {
        log.Warn("創建 monitoring_statuses.device_uuid 索引失敗",
                 {logger::Err(st.error()), F("table", "monitoring_statuses")});
      } else {
        log.Debug("成功創建 monitoring_statuses.device_uuid 索引");
      }
      log.Audit("成功為 monitoring_statuses 表添加 device_uuid 欄位",
                {F("table", "monitoring_statuses"), F("column", "device_uuid"), F("migration_id", kMigrationID)});
    }
  } else {
    log.Warn("monitoring_statuses 表不存在，跳過遷移");
  }

  log.Debug("檢查 alert_histories 表狀態");
  auto histories = TableExists(pool, "alert_histories");
  if (!histories) {
    log.Error("檢查 alert_histories 表存在性失敗", {logger::Err(histories.error()), F("migration_id", kMigrationID)});
    return core::Fail(histories.error());
  }
  // Same steps as above but with no index: one device may have many alerts in its history, so
  // device_uuid must not be unique here.
  if (*histories) {
    log.Debug("alert_histories 表存在，檢查欄位結構");
    auto has = ColumnExists(pool, "alert_histories", "device_uuid");
    if (!has) {
      log.Error("檢查 alert_histories 表 device_uuid 欄位失敗",
                {logger::Err(has.error()), F("table", "alert_histories")});
      return core::Fail(has.error());
    }
    if (*has) {
      log.Debug("alert_histories 表已有 device_uuid 欄位，跳過");
    } else {
      log.Info("為 alert_histories 表添加 device_uuid 欄位");
      if (auto st = pool.Exec("ALTER TABLE alert_histories ADD COLUMN device_uuid VARCHAR(36)"); !st) {
        log.Error("添加 device_uuid 欄位到 alert_histories 表失敗",
                  {logger::Err(st.error()), F("table", "alert_histories"), F("migration_id", kMigrationID)});
        return core::Fail(st.error());
      }
      log.Audit("成功為 alert_histories 表添加 device_uuid 欄位",
                {F("table", "alert_histories"), F("column", "device_uuid"), F("migration_id", kMigrationID)});
    }
  } else {
    log.Info("alert_histories 表不存在，跳過遷移");
  }

  // success means that no step failed, not that something changed; it is also logged when both
  // tables were absent or already had the column.
  log.Audit("數據庫遷移完成",
            {F("migration_id", kMigrationID), F("duration_ms", models::MillisSince(start)), F("success", true)});
  return core::Ok();
}

// Adds the column once; later runs stop at the check. The table itself is not checked for, so on a
// database without config_history the ALTER fails and its error is returned.
core::Status AddTarGzDataToConfigHistory(orm::DB& db) {
  const auto& log = MigrationsLog();
  sql::Pool& pool = db.Pool();
  log.Info("開始添加 tar_gz_data 欄位到 config_history 表");
  auto has = ColumnExists(pool, "config_history", "tar_gz_data");
  if (!has) {
    log.Error("檢查 tar_gz_data 欄位失敗", logger::Err(has.error()));
    return core::Fail(has.error());
  }
  if (*has) {
    log.Debug("config_history 表已有 tar_gz_data 欄位，跳過");
    return core::Ok();
  }
  // With no default, existing rows read as NULL, and readers have to expect a history entry
  // without archive data. SQLite adds such a column without rewriting the rows.
  if (auto st = pool.Exec("ALTER TABLE config_history ADD COLUMN tar_gz_data BLOB"); !st) {
    log.Error("添加 tar_gz_data 欄位失敗", logger::Err(st.error()));
    return core::Fail(st.error());
  }
  log.Info("成功添加 tar_gz_data 欄位到 config_history 表");
  return core::Ok();
}

core::Status fixEmptyUserIDs(const SchemaEnv& env) {
  env.Packaged("[DATABASE] Checking for empty user ID fields...");
  // A user with an empty id and uuid a1 gets the id a1. Users with no uuid either are left alone,
  // as there is nothing to copy. If a uuid is already the id of another user, the primary key
  // rejects it and the single statement changes no row at all.
  auto r = env.db.Pool().Exec(
      "UPDATE users SET id = uuid WHERE (id IS NULL OR id = '') AND uuid IS NOT NULL AND uuid != ''");
  if (!r) return core::Fail(core::Wrap(r.error(), "failed to fix empty user IDs"));
  // Repaired rows no longer match the condition, so a later start normally counts 0 and takes the
  // other branch.
  if (r->rows_affected > 0) {
    env.Packaged("[DATABASE] Fixed {} users with empty ID fields", r->rows_affected);
    if (env.log) {
      env.log->Info("修復了空的用戶 ID 字段",
                    {F("operation", "fix_empty_user_ids"), F("rows_affected", r->rows_affected)});
    }
  } else {
    env.Packaged("[DATABASE] No users with empty ID fields found");
  }
  return core::Ok();
}

// Creates users, devices and monitoring_statuses when they are absent, in the order of the list.
// The first failure ends the step; tables made before it remain and are passed over at the next
// start.
core::Status ensureCriticalTables(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  struct Fallback {
    std::string_view table;
    std::string_view create;
    std::string_view error;
    std::string_view done;
  };
  const Fallback fallbacks[] = {
      {"users", kUsersFallback, "failed to create users table", "[DATABASE] Created users table manually"},
      {"devices", kDevicesFallback, "failed to create devices table", "[DATABASE] Created devices table manually"},
      {"monitoring_statuses", kMonitoringStatusesFallback, "failed to create monitoring_statuses table",
       "[DATABASE] Created monitoring_statuses table manually"},
  };
  for (const Fallback& f : fallbacks) {
    // A failed lookup also counts as absent. The CREATE then meets the existing table, and its IF
    // NOT EXISTS leaves it unchanged.
    if (HasTable(pool, f.table)) continue;
    if (auto st = pool.Exec(f.create); !st) return core::Fail(core::Wrap(st.error(), std::string(f.error)));
    // The index belongs to this one table, and here its failure is an error, unlike in
    // MigrateMonitoringTablesToUUID.
    if (f.table == "monitoring_statuses") {
      if (auto st = pool.Exec(kMonitoringStatusesIndex); !st) {
        return core::Fail(core::Wrap(st.error(), "failed to create monitoring_statuses index"));
      }
    }
    // The text is passed as an argument and not as the format string, so braces in it would be
    // printed as they are.
    env.Packaged("{}", f.done);
  }
  return core::Ok();
}

core::Status ensureNotificationTable(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  // An existing table ends the step; neither its columns nor its indexes are looked at.
  if (HasTable(pool, "notifications")) {
    env.Packaged("[DATABASE] Notifications table already exists");
    return core::Ok();
  }
  if (auto st = pool.Exec(kNotificationsFallback); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to create notifications table"));
  }
  for (std::string_view index : kNotificationIndexes) {
    // The indexes only speed up reads, so one that fails is reported and the others are still
    // tried.
    if (auto st = pool.Exec(index); !st) {
      env.Packaged("[DATABASE] Warning: Failed to create notification index: {}", st.error());
    }
  }
  env.Packaged("[DATABASE] Created notifications table manually");
  return core::Ok();
}

core::Status fixDeviceMetricsTable(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  // Not an error: the automatic migration makes the table with all its columns, so there is
  // nothing to add here.
  if (!HasTable(pool, "device_metrics")) {
    env.Packaged("[DATABASE] device_metrics table does not exist, will be created by AutoMigrate");
    return core::Ok();
  }
  struct Missing {
    std::string_view column;
    std::string_view alter;
    std::string_view error;
    std::string_view done;
  };
  const Missing columns[] = {
      {"key", "ALTER TABLE device_metrics ADD COLUMN `key` TEXT", "failed to add key column",
       "[DATABASE] Added missing 'key' column to device_metrics table"},
      {"extra", "ALTER TABLE device_metrics ADD COLUMN extra TEXT", "failed to add extra column",
       "[DATABASE] Added missing 'extra' column to device_metrics table"},
  };
  for (const Missing& m : columns) {
    // A failed column query counts as absent: the ALTER then meets the column.
    auto has = ColumnExists(pool, "device_metrics", m.column);
    if (has && *has) continue;
    auto st = pool.Exec(m.alter);
    if (!st) {
      // SQLite answers an ALTER for an existing column with "duplicate column name". That is the
      // state wanted here, so it passes without the message about an added column; any other error
      // ends the step.
      if (!Contains(st.error().What(), "duplicate column"))
        return core::Fail(core::Wrap(st.error(), std::string(m.error)));
      continue;
    }
    env.Packaged("{}", m.done);
  }
  // The recount serves only the messages below, so it is skipped when packaged is not set. It does
  // not affect the returned status.
  if (env.packaged) {
    auto n = pool.QueryRow("SELECT count(*) FROM pragma_table_info('device_metrics') WHERE name IN ('key', 'extra')");
    // A failed count reads as 0 and leads to the warning, not to an error.
    const int64_t found = n ? n->Int(0) : 0;
    if (found == 2) {
      env.Packaged("[DATABASE] device_metrics table has all required columns");
    } else {
      env.Packaged("[DATABASE] Warning: device_metrics table may still be missing columns (found {}/2)", found);
    }
  }
  // Comes after the column repair and runs for old and new tables alike. A failure leaves queries
  // slower but correct, so it is reported and not returned.
  for (std::string_view index : kDeviceMetricsIndexes) {
    auto st = pool.Exec(index);
    if (!st && !Contains(st.error().What(), "already exists")) {
      env.Packaged("[DATABASE] Warning: Failed to create index: {}", st.error());
    }
  }
  return core::Ok();
}

// Only adds the index to an existing table and checks no columns. It returns success in each case:
// a missing table is left to the automatic migration, and a failed index is only reported.
core::Status fixWirelessPerformanceMetricsTable(const SchemaEnv& env) {
  sql::Pool& pool = env.db.Pool();
  if (!HasTable(pool, "wireless_performance_metrics")) {
    env.Packaged("[DATABASE] wireless_performance_metrics table does not exist, will be created by AutoMigrate");
    return core::Ok();
  }
  auto st = pool.Exec(kWirelessPerformanceIndex);
  if (!st && !Contains(st.error().What(), "already exists")) {
    env.Packaged("[DATABASE] Warning: Failed to create wireless performance index: {}", st.error());
  }
  return core::Ok();
}

}  // namespace qelvar::database

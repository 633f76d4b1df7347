// ConfigRepository: the device's ordered template list and the legacy
// configuration-template table.
#include <fmt/format.h>

#include "internal/repository/config_repository.h"
#include "internal/repository/row_helpers.h"
#include "platform/core/time.h"

namespace qelvar::repository {
namespace {

using logger::F;

// The association columns of a row read by name.
DeviceConfigTemplateRow AssociationFromRow(const sql::Row& row) {
  DeviceConfigTemplateRow a;
  // The packaged join in GetTemplatesByConfigID selects neither id nor device_uuid, so its rows
  // bring no value for these two fields. The mapper path selects both.
  a.ID = row.Get("id").AsInt();
  a.DeviceUUID = std::string(row.Get("device_uuid").AsText());
  a.TemplateUUID = std::string(row.Get("template_uuid").AsText());
  a.Order = static_cast<int>(row.Get("order").AsInt());
  a.AppliedAt = rows::Time(row.Get("applied_at"));
  a.AppliedBy = std::string(row.Get("applied_by").AsText());
  return a;
}

}  // namespace

// Associations are stored by device, so the config id is first turned into its device. The two
// paths differ when a template has been deleted: for the list t1, gone, the packaged join returns
// one row, while the mapper path returns two, the second without a Template.
Result<std::vector<DeviceConfigTemplateRow>> ConfigRepository::GetTemplatesByConfigID(std::string_view config_id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // An unknown config is an error here, unlike in GetConfigTemplates, which answers it with an
  // empty list.
  auto device = DeviceOfConfig(config_id, /*missing_is_error=*/true);
  if (!device) return core::Fail(device.error());
  std::vector<DeviceConfigTemplateRow> out;
  if (Packaged()) {
    // One join: a row whose template is gone is left out.
    auto result = db_.Sql().Query(
        "SELECT dct.template_uuid, dct.\"order\", dct.applied_at, dct.applied_by, t.uuid, t.name, t.backend, "
        "t.type, t.tags, t.\"default\", t.required, t.config, t.default_values FROM device_config_templates dct "
        "JOIN templates t ON t.uuid = dct.template_uuid WHERE dct.device_uuid = ? ORDER BY dct.\"order\" ASC",
        {*device});
    if (!result) return core::Fail(result.error());
    for (const sql::Row& row : *result) {
      DeviceConfigTemplateRow a = AssociationFromRow(row);
      a.Template = rows::TemplateFromRow(row, rows::NullDocument::kJsonNull, "valid");
      out.push_back(std::move(a));
    }
    return out;
  }
  auto result = db_.Query(
      "SELECT id, device_uuid, template_uuid, \"order\", applied_at, applied_by FROM device_config_templates "
      "WHERE device_uuid = ? ORDER BY \"order\" ASC",
      {*device});
  if (!result) return core::Fail(result.error());
  for (const sql::Row& row : *result) {
    DeviceConfigTemplateRow a = AssociationFromRow(row);
    // One lookup for each association. A failed lookup leaves Template unset and keeps the row, so
    // callers have to check it before use.
    auto t = db_.First<models::Template>(orm::Where("uuid = ?", {sql::Value(a.TemplateUUID)}));
    if (t) a.Template = std::move(*t);
    out.push_back(std::move(a));
  }
  return out;
}

// Replaces the device's whole list in one transaction: delete all rows, then insert the given ones
// in order. If a statement fails, the former list stays. An empty list just clears it. The rest of
// the method measures and logs the body and the commit separately.
Status ConfigRepository::UpdateTemplates(std::string_view device_uuid, const std::vector<std::string>& template_uuids,
                                         std::string_view applied_by) {
  // The steady clock does not jump when the system time is set, so the durations cannot turn
  // negative.
  const auto start = std::chrono::steady_clock::now();
  const auto since = [&start] { return rows::Millis(std::chrono::steady_clock::now() - start); };
  log_.Debug("更新配置模板關聯", {F("operation", "update_templates"), F("device_uuid", device_uuid),
                                  F("template_count", static_cast<int64_t>(template_uuids.size()))});
  if (!db_.Valid()) {
    log_.Error("無法獲取原始數據庫連接", {F("operation", "get_sql_db"), F("error", "database connection is nil")});
    return core::Fail("database connection is nil");
  }
  // Read once, so that the statements, the time format and the log texts all follow the same path.
  const bool packaged = Packaged();
  const std::string_view tag = packaged ? "(SQL)" : "";
  // These three are declared outside the transaction body because the logging after it needs them.
  // tx_end keeps its default value until the body has run to its end, and that default is later
  // the sign that it did not.
  int64_t deleted = 0;
  int64_t created = 0;
  std::chrono::steady_clock::time_point tx_end;
  // Row writes bypass the association record's create hook, which would turn
  // a position of 0 into 1: every position is stored as computed.
  Status st = db_.Transaction([&](orm::DB& tx) -> Status {
    // Statements have to go through tx, not db_, to be part of the transaction and be undone with
    // it.
    const auto exec = [&](std::string_view statement, sql::Args args) {
      return packaged ? tx.Sql().Exec(statement, args) : tx.Exec(statement, args);
    };
    auto del = exec("DELETE FROM device_config_templates WHERE device_uuid = ?", {device_uuid});
    if (!del) {
      log_.Error(fmt::format("刪除現有模板關聯失敗{}", tag),
                 {F("operation", "delete_template_associations"), F("error", del.error()),
                  F("device_uuid", device_uuid), F("duration_ms", since())});
      // Returning an error from the body makes the transaction roll back.
      return core::Fail(del.error());
    }
    deleted = del->rows_affected;
    // The level is checked first to spare the formatting and the field list when debug logging is
    // off.
    if (log_.IsLevelEnabled(logger::Level::kDebug)) {
      log_.Debug(fmt::format("刪除現有模板關聯{}", tag),
                 {F("operation", "delete_template_associations"), F("device_uuid", device_uuid),
                  F("rows_affected", deleted), F("duration_ms", since())});
    }
    // Taken once, so all rows of one list carry the same applied_at.
    const core::TimePoint now = core::Now();
    // The hand-written path stores the time as RFC 3339 text; the mapper path binds the time value
    // itself.
    const sql::Value applied_at = packaged ? sql::Value(core::FormatTime(now, core::kRFC3339)) : sql::Value(now);
    // The position is the index in the given list, starting at 0. The list a, empty, c is stored
    // as a at 0 and c at 2. Duplicates are kept: x, x gives two rows, at 0 and 1.
    for (size_t i = 0; i < template_uuids.size(); ++i) {
      if (template_uuids[i].empty()) continue;  // its index stays unused
      auto ins = exec(
          "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\", applied_at, applied_by) "
          "VALUES (?, ?, ?, ?, ?)",
          {device_uuid, template_uuids[i], static_cast<int64_t>(i), applied_at, applied_by});
      if (!ins) {
        log_.Error(
            fmt::format("創建模板關聯失敗{}", tag),
            {F("operation", "create_template_association"), F("error", ins.error()), F("device_uuid", device_uuid),
             F("template_uuid", template_uuids[i]), F("order", static_cast<int64_t>(i))});
        // Undoes the delete and the inserts made so far, not just this row.
        return core::Fail(ins.error());
      }
      // Counts rows written, so with empty entries it is lower than the template_count logged at
      // the start.
      ++created;
    }
    if (!template_uuids.empty() && log_.IsLevelEnabled(logger::Level::kDebug)) {
      log_.Debug(fmt::format("創建新模板關聯{}", tag),
                 {F("operation", "create_template_associations"), F("device_uuid", device_uuid),
                  F("associations_created", created), F("duration_ms", since())});
    }
    // Has to stay the last step of the body: the time from here until Transaction returns is taken
    // as the commit.
    tx_end = std::chrono::steady_clock::now();
    return core::Ok();
  });
  // Example: if the body ends at 40 ms and Transaction returns at 55 ms, commit_ms is 15 and the
  // body's share is 40. When the body failed there was no commit to measure, and the value is 0.
  const int64_t commit_ms =
      tx_end == std::chrono::steady_clock::time_point{} ? 0 : rows::Millis(std::chrono::steady_clock::now() - tx_end);
  // Only the mapper path reports slow runs here, and only above the threshold, not at it.
  if (!packaged && since() > kSlowQueryThreshold.count()) {
    log_.Warn("慢查詢檢測",
              {F("operation", "update_templates"), F("table", "device_config_templates"), F("duration_ms", since()),
               F("tx_duration_ms", since() - commit_ms), F("commit_duration_ms", commit_ms)});
  }
  if (!st) {
    // A failure inside the body has been logged; this one is the commit's.
    if (tx_end != std::chrono::steady_clock::time_point{}) {
      log_.Error(packaged ? "提交SQL事務失敗" : "提交事務失敗",
                 {F("operation", packaged ? "commit_sql_tx" : "update_templates_commit"), F("error", st.error()),
                  F("device_uuid", device_uuid), F("duration_ms", since())});
    }
    return st;
  }
  if (packaged) {
    log_.Info("成功更新配置模板關聯(SQL)", {F("operation", "update_templates_complete"), F("device_uuid", device_uuid),
                                            F("templates_deleted", deleted), F("templates_created", created),
                                            F("commit_duration_ms", commit_ms), F("duration_ms", since())});
  } else {
    log_.Debug("更新配置模板關聯完成",
               {F("operation", "update_templates_complete"), F("device_uuid", device_uuid),
                F("templates_deleted", deleted), F("templates_created", created), F("duration_ms", since())});
  }
  return core::Ok();
}

// Appends after the highest position in use, not after the number of rows: with a at 0 and b at 5,
// the next template gets 6. The first template of a device gets 0.
Status ConfigRepository::AddTemplate(std::string_view device_uuid, std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  int64_t next = 0;
  if (Packaged()) {
    auto row =
        db_.Sql().QueryRow("SELECT MAX(\"order\") FROM device_config_templates WHERE device_uuid = ?", {device_uuid});
    if (!row) return core::Fail(row.error());
    // MAX over no rows still returns one row, holding NULL. Testing for NULL keeps an empty list,
    // which starts at 0, apart from a list whose highest position is 0, which continues at 1.
    next = row->IsNull(0) ? 0 : row->Int(0) + 1;
  } else {
    // The same rule in SQL: an empty list gives -1 + 1 = 0, and a highest position of 5 gives 6.
    auto row = db_.QueryRow(
        "SELECT COALESCE(MAX(\"order\"), -1) + 1 FROM device_config_templates WHERE device_uuid = ?", {device_uuid});
    // A failed read does not end the call on this path; position 1 is used. The packaged branch
    // returns the error instead.
    next = row ? row->Int(0) : 1;
  }
  return AddTemplateWithOrder(device_uuid, template_uuid, static_cast<int>(next));
}

// Stores the position as given and moves no other row, so gaps and equal positions are possible.
// applied_by is not written and stays NULL, which sets these rows apart from those of
// UpdateTemplates.
Status ConfigRepository::AddTemplateWithOrder(std::string_view device_uuid, std::string_view template_uuid, int order) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kInsert =
      "INSERT INTO device_config_templates (device_uuid, template_uuid, \"order\", applied_at) VALUES (?, ?, ?, ?)";
  const std::vector<sql::Value> args = {device_uuid, template_uuid, order, core::Now()};
  auto res = Packaged() ? db_.Sql().Exec(kInsert, args) : db_.Exec(kInsert, args);
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Sets new positions for the named templates and leaves the others where they are. All updates
// share one transaction, so a failure keeps the former order. A template the device does not hold
// matches no row and is passed over without an error.
Status ConfigRepository::UpdateTemplateOrder(std::string_view config_id, const std::map<std::string, int>& orders) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Only DeviceUUID is needed from the record, since the association rows have no config id. An
  // unknown config ends the call before a transaction is opened.
  auto record = db_.First<models::Config>(orm::Where("id = ?", {sql::Value(config_id)}));
  if (!record) return core::Fail(record.error());
  const bool packaged = Packaged();
  return db_.Transaction([&](orm::DB& tx) -> Status {
    for (const auto& [template_uuid, order] : orders) {
      constexpr std::string_view kUpdate =
          "UPDATE device_config_templates SET \"order\" = ? WHERE device_uuid = ? AND template_uuid = ?";
      // The row is found by device and template, so a template that is in the list twice gets the
      // same position on both rows.
      const std::vector<sql::Value> args = {order, record->DeviceUUID, template_uuid};
      auto res = packaged ? tx.Sql().Exec(kUpdate, args) : tx.Exec(kUpdate, args);
      if (!res) return core::Fail(res.error());
    }
    return core::Ok();
  });
}

// Removes every row of this template from the device's list. The remaining positions are not
// closed up: removing c from b 5, c 6, a 9 leaves b 5, a 9. Removing a template that is not in the
// list succeeds.
Status ConfigRepository::RemoveTemplate(std::string_view config_id, std::string_view template_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto record = db_.First<models::Config>(orm::Where("id = ?", {sql::Value(config_id)}));
  if (!record) return core::Fail(record.error());
  auto res = db_.Exec("DELETE FROM device_config_templates WHERE device_uuid = ? AND template_uuid = ?",
                      {record->DeviceUUID, template_uuid});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Counts association rows alone; whether their templates still exist or are enabled plays no part.
Result<bool> ConfigRepository::HasDeviceConfigTemplates(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM device_config_templates WHERE device_uuid = ?";
  auto row = Packaged() ? db_.Sql().QueryRow(kCount, {device_uuid}) : db_.QueryRow(kCount, {device_uuid});
  if (!row) return core::Fail(row.error());
  return row->Int(0) > 0;
}

// Clears the list of the device behind the config, so it needs the config record to still exist:
// call it before deleting that record.
Status ConfigRepository::CleanupConfigTemplateAssociations(std::string_view config_id) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  auto record = db_.First<models::Config>(orm::Where("id = ?", {sql::Value(config_id)}));
  if (!record) return core::Fail(record.error());
  auto res = db_.Exec("DELETE FROM device_config_templates WHERE device_uuid = ?", {record->DeviceUUID});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Works on config_templates, the legacy table, which is keyed by config and not by device; the
// device list above is untouched. It updates the row for the pair if there is one and inserts it
// otherwise, so calling it with priority 3 and then 4 leaves one row with 4.
Status ConfigRepository::AssociateTemplateWithConfig(std::string_view config_id, std::string_view template_uuid,
                                                     int priority) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  const auto exec = [&](std::string_view statement, sql::Args args) {
    return packaged ? db_.Sql().Exec(statement, args) : db_.Exec(statement, args);
  };
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM config_templates WHERE config_id = ? AND template_uuid = ?";
  auto count = packaged ? db_.Sql().QueryRow(kCount, {config_id, template_uuid})
                        : db_.QueryRow(kCount, {config_id, template_uuid});
  // Only the packaged path stops on a failed count. On the mapper path it reads as no row found,
  // and the insert is tried.
  if (!count && packaged) return core::Fail(count.error());
  const bool exists = count && count->Int(0) > 0;
  // The update changes the priority alone, so created_at keeps the time of the first association.
  auto res = exists ? exec("UPDATE config_templates SET priority = ? WHERE config_id = ? AND template_uuid = ?",
                           {priority, config_id, template_uuid})
                    : exec(
                          "INSERT INTO config_templates (config_id, template_uuid, priority, created_at) "
                          "VALUES (?, ?, ?, ?)",
                          {config_id, template_uuid, priority, core::Now()});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

}  // namespace qelvar::repository

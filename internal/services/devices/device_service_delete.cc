// DeviceService: the full deletion of a device with its related data.
#include "internal/repository/config_repository.h"
#include "internal/services/devices/device_service.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

using logger::F;
using logger::Masker;

// A set of tables cleared together; the name goes only into log lines. Each listed table that
// exists needs a device_uuid column, since DeleteRelatedData filters on it. The views point at
// string literals, which live as long as the program.
struct TableGroup {
  std::string_view name;
  std::vector<std::string_view> tables;
};

// The tables that belong to a device, by group, emptied in this order.
const std::vector<TableGroup>& RelatedTables() {
  static const std::vector<TableGroup> groups = {
      {"monitoring_data",
       {"device_metrics", "wireless_performance_metrics", "device_status_records", "monitoring_statuses"}},
      {"wifi_data", {"wifi_sessions", "clients"}},
      {"alerts_and_notifications", {"alerts", "alert_histories", "notifications"}},
      {"configuration_data", {"configs", "config_history", "device_config_templates"}},
      {"device_management",
       {"device_auths", "device_capabilities", "device_credentials", "device_firmwares", "device_group_members",
        "device_health_status", "device_monitorings"}},
      {"legacy_data", {"metrics", "upgrade_operations"}},
  };
  return groups;
}

// Walks the groups in order and stops at the first failed statement, returning its error. No
// transaction is opened here, so tables emptied before the failure stay empty; a repeated call
// finds nothing left in them and carries on.
Status DeleteRelatedData(orm::DB& db, const logger::Logger& log, std::string_view uuid) {
  log.Info("開始刪除設備關聯數據", {F("device_uuid", uuid), F("operation", "cascade_delete")});
  int64_t total = 0;
  for (const TableGroup& group : RelatedTables()) {
    log.Debug("清理數據組",
              {F("device_uuid", uuid), F("group", group.name), F("tables", static_cast<int64_t>(group.tables.size()))});
    for (std::string_view table : group.tables) {
      auto has = db.HasTable(table);
      // Only a clear "no" skips the table. When the existence check itself fails, the DELETE runs
      // anyway and its own error decides the outcome.
      if (has && !*has) continue;  // a table this database never had
      // A table name cannot be a bound parameter, so it is formatted into the text, which is
      // acceptable only because the names come from the constant list above. The UUID is bound.
      auto res = db.Exec(fmt::format("DELETE FROM {} WHERE device_uuid = ?", table), {sql::Value(uuid)});
      if (!res) {
        log.Error("刪除關聯數據失敗",
                  {F("device_uuid", uuid), F("table", table), F("group", group.name), F("error", res.error())});
        return core::Fail(res.error());
      }
      if (res->rows_affected > 0) {
        log.Debug("成功刪除關聯數據", {F("device_uuid", uuid), F("table", table), F("group", group.name),
                                       F("deleted_records", res->rows_affected)});
        total += res->rows_affected;
      }
    }
  }
  log.Info("設備關聯數據清理完成",
           {F("device_uuid", uuid), F("total_deleted_records", total), F("operation", "cascade_delete")});
  return core::Ok();
}

}  // namespace

// Looks the device up first, then clears its related rows, its sessions in memory and last its own
// row. A failure while clearing rows returns before the device row is touched, so the device can
// still be found and the deletion called again.
Status DeviceService::DeleteDevice(std::string_view uuid) {
  auto d = repo_->GetByUUID(uuid);
  if (!d) {
    if (core::Is(d.error(), core::kRecordNotFound)) {
      log_.Warn("刪除設備失敗：設備未找到", {F("device_uuid", uuid), F("operation", "delete_device")});
      return core::Fail(kDeviceNotFound);
    }
    log_.Error("刪除設備時數據庫查詢失敗",
               {F("device_uuid", uuid), F("error", d.error()), F("operation", "delete_device")});
    return core::Fail(d.error());
  }
  // Masked once here because the later log lines carry the MAC address and must not show it in
  // full.
  const std::string mac = Masker::MaskMAC(d->MACAddress);
  if (auto st = DeleteRelatedData(db_, log_, uuid); !st) {
    log_.Error("刪除關聯數據失敗", {F("device_uuid", uuid), F("device_name", d->Name), F("mac_address", mac),
                                    F("error", st.error()), F("operation", "delete_device")});
    return st;
  }
  // Runs only after the stored session rows are gone. The hook is optional; without it the
  // deletion goes on, and its count is only logged.
  if (wifi_session_clear_) {
    const int cleared = wifi_session_clear_(uuid);
    log_.Info("清理設備WiFi會話內存緩存", {F("device_uuid", uuid), F("device_name", d->Name),
                                           F("cleared_sessions", cleared), F("operation", "delete_device")});
  }
  if (auto st = repo_->HardDelete(uuid); !st) {
    log_.Error("數據庫刪除設備失敗", {F("device_uuid", uuid), F("device_name", d->Name), F("mac_address", mac),
                                      F("error", st.error()), F("operation", "delete_device")});
    return st;
  }
  log_.Info("成功刪除設備", {F("device_uuid", uuid), F("device_name", d->Name), F("mac_address", mac),
                             F("operation", "delete_device")});
  return core::Ok();
}

// Goes straight to the repository by MAC address: neither DeleteRelatedData nor the session hook
// is run from here.
Status DeviceService::HardDeleteByMAC(std::string_view mac) { return repo_->HardDeleteByMAC(mac); }

// The associations hang on the configuration's ID, not on the device UUID, so the configuration is
// read first. A missing one means there is nothing to remove and counts as success; other read
// errors are returned.
Status DeviceService::CleanupDeviceAssociations(std::string_view uuid) {
  // Built for this one call, with the same packaged setting as the device repository so that both
  // work in the same mode.
  auto configs = repository::NewConfigRepository(db_, {.packaged = repo_->Packaged()});
  auto config = configs->GetByDeviceUUID(uuid);
  if (!config) {
    if (core::Is(config.error(), core::kRecordNotFound)) return core::Ok();
    return core::Fail(config.error());
  }
  return configs->CleanupConfigTemplateAssociations(config->ID);
}

Status DeviceService::CleanupTestDevice(std::string_view mac) { return repo_->HardDeleteByMAC(mac); }

}  // namespace qelvar::services

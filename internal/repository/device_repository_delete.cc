// DeviceRepository: soft and hard deletion of devices.
#include "internal/repository/device_repository.h"
#include "internal/repository/device_repository_internal.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

using logger::F;
using Clock = std::chrono::steady_clock;

// The device's rows that a hard delete removes with it, in this order; the
// other tables keyed by the device (history, notifications, ...) keep theirs.
constexpr std::string_view kHardDeleteTables[] = {
    "device_config_templates",
    "configs",
    "monitoring_statuses",
    "device_metrics",
    "wifi_sessions",
    "device_auths",
    "alerts",
    "device_group_members",
    "device_capabilities",
};

}  // namespace

Status DeviceRepository::Delete(std::string_view uuid) {
  const auto start = Clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  auto res =
      Exec(packaged, "UPDATE devices SET deleted_at = ? WHERE uuid = ? AND deleted_at IS NULL", {core::Now(), uuid});
  const auto elapsed = Clock::now() - start;
  if (elapsed > kSlowQueryThreshold) {
    log_.Warn("慢查詢檢測", {F("operation", "delete_device"), F("table", "devices"),
                             F("duration_ms", internal::ElapsedMillis(elapsed)),
                             F("rows_affected", res ? res->rows_affected : int64_t{0}), F("is_packaged", packaged)});
  }
  if (!res) {
    log_.Error("刪除設備失敗", {F("operation", "delete_device"), F("error", res.error()), F("device_uuid", uuid),
                                F("duration_ms", internal::ElapsedMillis(elapsed)), F("is_packaged", packaged)});
    return core::Fail(res.error());
  }
  return core::Ok();
}

Status DeviceRepository::DeleteByMAC(std::string_view mac) {
  const auto start = Clock::now();
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  auto res = Exec(packaged, "UPDATE devices SET deleted_at = ? WHERE mac_address = ? AND deleted_at IS NULL",
                  {core::Now(), mac});
  const auto elapsed = Clock::now() - start;
  if (elapsed > kSlowQueryThreshold) {
    log_.Warn("慢查詢檢測", {F("operation", "delete_device_by_mac"), F("table", "devices"),
                             F("duration_ms", internal::ElapsedMillis(elapsed)),
                             F("rows_affected", res ? res->rows_affected : int64_t{0}), F("is_packaged", packaged)});
  }
  if (!res) {
    log_.Error("按 MAC 刪除設備失敗",
               {F("operation", "delete_device_by_mac"), F("error", res.error()), F("mac_address", "[MASKED]"),
                F("duration_ms", internal::ElapsedMillis(elapsed)), F("is_packaged", packaged)});
    return core::Fail(res.error());
  }
  return core::Ok();
}

Status DeviceRepository::HardDelete(std::string_view uuid) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  // Both paths: the same statements in one transaction, so a failure of the
  // device row (or of the commit) leaves every side table as it was.
  auto tx = db_.Pool().Begin();
  if (!tx) return core::Failf("failed to start transaction: {}", tx.error().What());
  for (std::string_view table : kHardDeleteTables) {
    // A side table that is missing or refuses keeps its rows; the device still goes.
    (void)tx->Exec(fmt::format("DELETE FROM {} WHERE device_uuid = ?", table), {uuid});
  }
  auto res = tx->Exec("DELETE FROM devices WHERE uuid = ?", {uuid});
  if (!res) {
    (void)tx->Rollback();
    return core::Failf("failed to delete device: {}", res.error().What());
  }
  if (res->rows_affected == 0) {
    (void)tx->Rollback();
    return core::Fail("device not found");
  }
  if (auto st = tx->Commit(); !st) {
    (void)tx->Rollback();
    return core::Failf("failed to commit transaction: {}", st.error().What());
  }
  log_.Info("Device hard deleted successfully", {F("device_uuid", uuid), F("is_packaged", Packaged())});
  return core::Ok();
}

Status DeviceRepository::HardDeleteByMAC(std::string_view mac) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  const bool packaged = Packaged();
  // Soft-deleted rows count too; with several rows one is taken.
  auto row = packaged ? db_.Sql().QueryRow("SELECT uuid FROM devices WHERE mac_address = ?", {mac})
                      : db_.QueryRow("SELECT uuid FROM devices WHERE mac_address = ? ORDER BY uuid LIMIT 1", {mac});
  if (!row) {
    if (core::Is(row.error(), sql::kNoRows)) return core::Fail(core::kRecordNotFound);
    if (packaged) return core::Failf("failed to find device by MAC: {}", row.error().What());
    return core::Fail(row.error());
  }
  return HardDelete(row->Text(0));
}

}  // namespace qelvar::repository

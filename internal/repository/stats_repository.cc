/*
 * Reads the sidebar totals as five COUNT statements run one after another, each seeing the
 * database as it is at that moment. The totals are handed out only when all five have succeeded,
 * so a caller gets no partial set. The count of open Wi-Fi sessions stands apart: it logs a
 * failure and turns it into zero.
 */
#include "internal/repository/stats_repository.h"

#include <string_view>

#include "platform/sql/sql.h"

namespace qelvar::repository {

StatsRepository::StatsRepository(orm::DB db, logger::Logger log) : db_(std::move(db)), log_(std::move(log)) {}

std::shared_ptr<StatsRepository> NewStatsRepository(orm::DB db, logger::Logger log) {
  return std::make_shared<StatsRepository>(std::move(db), std::move(log));
}

core::Result<SidebarCounts> StatsRepository::ReadSidebarCounts() {
  if (!db_.Valid()) {
    log_.Error("數據庫連接為空");
    return core::Fail("database connection is nil");
  }
  sql::Pool& pool = db_.Pool();
  // Writes the field only on success; on failure it logs under the caller's message and passes the
  // error on unchanged.
  auto count = [&](std::string_view q, sql::Args args, std::string_view log_message, int64_t& field) -> core::Status {
    auto r = pool.QueryRow(q, args);
    if (!r) {
      log_.Error(log_message, {logger::Err(r.error())});
      return core::Fail(r.error());
    }
    field = r->Int(0);
    return core::Ok();
  };
  SidebarCounts s;
  {
    // Not run through count because its error is wrapped and its log entry also carries the SQL
    // with the value filled in.
    auto r = pool.QueryRow("SELECT COUNT(*) FROM devices WHERE health_status = ? AND deleted_at IS NULL", {"ok"});
    if (!r) {
      log_.Error("統計健康設備數量失敗",
                 {logger::Err(r.error()),
                  logger::F("sql", "SELECT COUNT(*) FROM devices WHERE health_status = 'ok' AND deleted_at IS NULL")});
      return core::Fail(core::Wrap(r.error(), "failed to count healthy devices"));
    }
    s.healthy_devices = r->Int(0);
  }
  if (auto st = count("SELECT COUNT(*) FROM templates WHERE deleted_at IS NULL", {}, "統計模板數量失敗", s.templates);
      !st) {
    return core::Fail(st.error());
  }
  if (auto st =
          count("SELECT COUNT(*) FROM groups WHERE deleted_at IS NULL", {}, "統計設備群組數量失敗", s.device_groups);
      !st) {
    return core::Fail(st.error());
  }
  // A device with status "ok" counts here as well as above. In SQL a NULL status is not unequal to
  // anything, so such a device is left out.
  if (auto st = count("SELECT COUNT(*) FROM devices WHERE health_status != ? AND deleted_at IS NULL", {"deactivated"},
                      "統計監控設備數量失敗", s.monitored_devices);
      !st) {
    return core::Fail(st.error());
  }
  // A MAC with three sessions counts once, and DISTINCT ignores NULL.
  if (auto st = count("SELECT COUNT(DISTINCT wifi_client_mac) FROM wifi_sessions", {},
                      "統計有會話記錄的 WiFi clients 數量失敗", s.wifi_clients);
      !st) {
    return core::Fail(st.error());
  }
  return s;
}

int64_t StatsRepository::CountActiveWifiSessions() {
  auto r = db_.Pool().QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE stop_time IS NULL OR stop_time = ''");
  if (!r) {
    log_.Error("統計 WiFi 活躍會話數量失敗", {logger::Err(r.error())});
    return 0;
  }
  return r->Int(0);
}

}  // namespace qelvar::repository

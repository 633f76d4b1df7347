/*
 * Stores alerts and their history in SQL tables, hiding soft-deleted rows by adding
 * LiveCondition() to the reads and to most updates. Alert rows are read through quiet_, a second
 * handle with default ORM options, while writes go through db_. GetByID and GetAll read the alerts
 * first and then attach devices in a batched second step. Packaged mode changes the live test, the
 * error for a missing row, the columns read for a device, and whether a failed list or count
 * reaches the caller. Changing an alert's status writes no history; callers add that with
 * CreateHistory.
 */
#include "internal/repository/alert_repository.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/core/time.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {
namespace {

// Shared by ReadAlerts and GetActiveAlertsOf so that both load the same fields. A column added to
// the alerts table stays unread until it is listed here.
constexpr std::string_view kAlertColumns =
    "id, created_at, updated_at, deleted_at, device_uuid, type, condition, status, message, details, value, "
    "threshold, cleared_at, clear_type, acknowledged_at, acknowledged_by";
constexpr std::string_view kHistoryColumns =
    "id, created_at, updated_at, deleted_at, alert_id, action, performed_by, details, previous_status, new_status";

// The filter keys in the order their conditions are joined.
constexpr std::array<std::string_view, 4> kFilterKeys = {"device_uuid", "type", "status", "condition"};

// Devices read per statement when attaching (well below SQLite's variable limit).
constexpr size_t kDeviceChunk = 500;

// The error for a missing row depends on the mode, so a caller that tests for absence has to
// expect either one.
core::Unexpected NoRows(bool packaged) { return core::Fail(packaged ? sql::kNoRows : core::kRecordNotFound); }

}  // namespace

AlertRepository::AlertRepository(orm::DB db, logger::Logger log, RepositoryOptions options)
    : db_(std::move(db)), logger_(log.WithModule("alert_repository")), options_(options) {
  // Uses the member because the parameter has already been moved from. With an invalid handle
  // quiet_ stays default-constructed.
  if (db_.Valid()) quiet_ = db_.WithOptions(orm::Options{});
}

std::shared_ptr<AlertRepository> NewAlertRepository(orm::DB db, const logger::Logger& log, RepositoryOptions options) {
  return std::make_shared<AlertRepository>(std::move(db), log, options);
}

// An explicit option wins over the detected mode. The mode is worked out anew at each call, which
// is why the longer methods keep it in a local.
bool AlertRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

// The parentheses matter because callers join this text with AND. Without them the OR would split
// the whole condition, and a row with an empty deleted_at would match whatever its id or device.
// The text holds no placeholders, so it can stand anywhere without shifting the arguments.
std::string AlertRepository::LiveCondition() const {
  // Packaged installations have left empty texts in deleted_at.
  return Packaged() ? "(deleted_at IS NULL OR deleted_at = '')" : "deleted_at IS NULL";
}

// Also completes the caller's record: times and a default status are set before the insert and
// remain set if it fails, while the ID is assigned only after success.
core::Status AlertRepository::Create(models::Alert& a) {
  const core::TimePoint now = core::Now();
  a.CreatedAt = a.UpdatedAt = now;
  if (a.Status.empty()) a.Status = std::string(models::kAlertActive);
  auto res = db_.Exec(
      "INSERT INTO alerts (device_uuid, type, condition, status, message, details, value, threshold, acknowledged_by, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?)",
      {a.DeviceUUID, a.Type, a.Condition, a.Status, a.Message, a.Details, a.Value, a.Threshold, now, now});
  if (!res) return core::Fail(res.error());
  a.ID = static_cast<uint64_t>(res->last_insert_id);
  // The insert writes an empty acknowledged_by whatever the record held, so the record is brought
  // in line with the row.
  a.AcknowledgedBy.clear();
  return core::Ok();
}

// The where and order texts become part of the statement as they are, so they must be built from
// fixed text, with values passed in args in placeholder order. As where follows an AND, a
// top-level OR in it would need its own parentheses.
core::Result<std::vector<models::Alert>> AlertRepository::ReadAlerts(const std::string& where,
                                                                     const std::vector<sql::Value>& args,
                                                                     std::string_view order) {
  const std::string text = fmt::format("SELECT {} FROM alerts WHERE {} AND {}{}{}", kAlertColumns, LiveCondition(),
                                       where, order.empty() ? "" : " ORDER BY ", order);
  return quiet_.Raw<models::Alert>(text, sql::Args(args));
}

core::Result<models::Alert> AlertRepository::GetByID(uint64_t id) {
  auto rows = ReadAlerts("id = ?", {sql::Value(id)}, "");
  if (!rows) return core::Fail(rows.error());
  if (rows->empty()) return NoRows(Packaged());
  models::Alert a = std::move(rows->front());
  if (!a.DeviceUUID.empty()) {
    // AttachDevices works on a vector, so the alert is moved into one of size one and back. A
    // failed device read is ignored too: the alert is returned without its device.
    std::vector<models::Alert> one{std::move(a)};
    (void)AttachDevices(one);  // a missing device attaches nothing
    a = std::move(one.front());
  }
  return a;
}

// Looks up each distinct device once, however many alerts share it, then gives each matching alert
// its own copy. If any chunk fails the method returns before the final loop, so no alert is
// changed.
core::Status AlertRepository::AttachDevices(std::vector<models::Alert>& alerts) {
  std::set<std::string> wanted;
  for (const auto& a : alerts) {
    if (!a.DeviceUUID.empty()) wanted.insert(a.DeviceUUID);
  }
  if (wanted.empty()) return core::Ok();
  const std::vector<std::string> uuids(wanted.begin(), wanted.end());
  std::unordered_map<std::string, models::Device> found;
  const bool packaged = Packaged();
  for (size_t from = 0; from < uuids.size(); from += kDeviceChunk) {
    // The last chunk takes what is left: 1200 distinct devices are read as 500, 500 and 200.
    const size_t n = std::min(kDeviceChunk, uuids.size() - from);
    std::vector<sql::Value> args(uuids.begin() + static_cast<std::ptrdiff_t>(from),
                                 uuids.begin() + static_cast<std::ptrdiff_t>(from + n));
    const std::string in = "uuid IN (" + sql::Placeholders(n) + ")";
    if (packaged) {
      // The packaged reader carries only the identifying columns.
      auto rows = db_.Query(
          "SELECT uuid, name, mac_address, key, created, modified FROM devices WHERE " + in + " AND deleted_at IS NULL",
          sql::Args(args));
      if (!rows) return core::Fail(rows.error());
      for (const auto& r : *rows) {
        models::Device d;
        d.UUID = r.Text(0);
        d.Name = r.Text(1);
        d.MACAddress = r.Text(2);
        d.Key = r.Text(3);
        // A time that cannot be read leaves the field at its default and does not fail the batch.
        if (auto t = r.Time(4)) d.Created = *t;
        if (auto t = r.Time(5)) d.Modified = *t;
        found.emplace(d.UUID, std::move(d));
      }
    } else {
      auto rows = quiet_.Find<models::Device>(orm::Where(in, std::move(args)));
      if (!rows) return core::Fail(rows.error());
      for (auto& d : *rows) found.emplace(d.UUID, std::move(d));
    }
  }
  for (auto& a : alerts) {
    auto it = found.find(a.DeviceUUID);
    if (it != found.end()) a.Device = it->second;
  }
  return core::Ok();
}

core::Result<std::vector<models::Alert>> AlertRepository::GetAll(const AlertFilters& filters) {
  // The always-true start lets each filter be added with a leading AND. Filters for status and
  // type give "1 = 1 AND type = ? AND status = ?", in the order of kFilterKeys. Column names come
  // from that array and not from the caller, so an unknown key is ignored; a known key with an
  // empty value still filters for empty text.
  std::string where = "1 = 1";
  std::vector<sql::Value> args;
  for (std::string_view key : kFilterKeys) {
    auto it = filters.find(key);
    if (it == filters.end()) continue;
    where += fmt::format(" AND {} = ?", key);
    args.emplace_back(it->second);
  }
  const bool packaged = Packaged();
  auto rows = ReadAlerts(where, args, "created_at DESC");
  if (!rows) {
    if (!packaged) return core::Fail(rows.error());
    // The packaged list never fails its caller.
    logger_.Error("查詢告警失敗", {logger::Err(rows.error())});
    return std::vector<models::Alert>{};
  }
  // A failed device load is only logged in both modes; the alerts are still returned, without
  // devices.
  if (auto st = AttachDevices(*rows); !st) {
    logger_.Warn(packaged ? "批量載入設備失敗（原生SQL）" : "批量載入設備失敗",
                 {logger::Err(st.error()), {"device_count", static_cast<int64_t>(rows->size())}});
  }
  return std::move(*rows);
}

// Writes back nearly the whole row, so a record read earlier overwrites changes made since. Use
// the narrower methods below to change one aspect. Success is also returned when no live row has
// the ID.
core::Status AlertRepository::Update(models::Alert& a) {
  a.UpdatedAt = core::Now();
  auto res = db_.Exec(
      fmt::format("UPDATE alerts SET device_uuid = ?, type = ?, condition = ?, status = ?, message = ?, details = ?, "
                  "value = ?, threshold = ?, cleared_at = ?, clear_type = ?, acknowledged_at = ?, acknowledged_by = ?, "
                  "updated_at = ? WHERE id = ? AND {}",
                  LiveCondition()),
      {a.DeviceUUID, a.Type, a.Condition, a.Status, a.Message, a.Details, a.Value, a.Threshold, a.ClearedAt,
       a.ClearType, a.AcknowledgedAt, a.AcknowledgedBy, a.UpdatedAt, a.ID});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// The status test is part of the statement, so an alert acknowledged or cleared after the caller
// read it keeps its value and details. The caller still gets success and cannot tell the two
// outcomes apart.
core::Status AlertRepository::RefreshActiveAlert(uint64_t id, double value, std::string_view details) {
  auto res = db_.Exec(fmt::format("UPDATE alerts SET value = ?, details = ?, updated_at = ? WHERE id = ? AND "
                                  "status = 'active' AND {}",
                                  LiveCondition()),
                      {value, details, core::Now(), id});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

core::Status AlertRepository::AcknowledgeAlert(uint64_t id, std::string_view by) {
  // One reading of the clock serves both columns, so acknowledged_at and updated_at are equal.
  const core::TimePoint now = core::Now();
  auto res = db_.Exec(fmt::format("UPDATE alerts SET status = 'acknowledged', acknowledged_at = ?, "
                                  "acknowledged_by = ?, updated_at = ? WHERE id = ? AND {}",
                                  LiveCondition()),
                      {now, by, now, id});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Applies to a live alert in any status, so clearing again replaces the earlier time and clear
// type. ClearActiveAlert is the variant that reports whether it made the change.
core::Status AlertRepository::ClearAlert(uint64_t id, std::string_view clear_type) {
  const core::TimePoint now = core::Now();
  auto res = db_.Exec(fmt::format("UPDATE alerts SET status = 'cleared', cleared_at = ?, clear_type = ?, "
                                  "updated_at = ? WHERE id = ? AND {}",
                                  LiveCondition()),
                      {now, clear_type, now, id});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

// Test and change happen in one statement, so of two callers clearing the same active alert one
// sees a changed row and gets true, and the other gets false. False is not an error: the alert was
// missing, deleted or no longer active.
core::Result<bool> AlertRepository::ClearActiveAlert(uint64_t id, std::string_view clear_type) {
  const core::TimePoint now = core::Now();
  auto res = db_.Exec(fmt::format("UPDATE alerts SET status = 'cleared', cleared_at = ?, clear_type = ?, "
                                  "updated_at = ? WHERE id = ? AND status = 'active' AND {}",
                                  LiveCondition()),
                      {now, clear_type, now, id});
  if (!res) return core::Fail(res.error());
  return res->rows_affected > 0;
}

core::Result<std::optional<models::Alert>> AlertRepository::GetActiveAlertByCondition(std::string_view device_uuid,
                                                                                      std::string_view condition) {
  // The qualified name calls this class's own version even if a derived class overrides it. Rows
  // come in ascending id, so the oldest id wins when several active alerts share the condition; no
  // match gives an empty optional, not an error.
  auto rows = AlertRepository::GetActiveAlerts(device_uuid);
  if (!rows) return core::Fail(rows.error());
  for (models::Alert& a : *rows) {
    if (a.Condition == condition) return std::optional<models::Alert>(std::move(a));
  }
  return std::optional<models::Alert>{};
}

core::Result<std::vector<models::Alert>> AlertRepository::GetActiveAlerts(std::string_view device_uuid) {
  // Only the device's own rows are read and the status is tested here: given
  // both conditions, the planner may walk the status index, which holds every
  // active alert of the fleet.
  auto rows = ReadAlerts("device_uuid = ?", {sql::Value(device_uuid)}, "id ASC");
  if (!rows) return core::Fail(rows.error());
  std::erase_if(*rows, [](const models::Alert& a) { return a.Status != models::kAlertActive; });
  return rows;
}

// Pass distinct device ids. A repeat inside one chunk has no effect, but one at positions 0 and
// 500 falls into two statements and returns its alerts twice. The order by device also holds only
// within a chunk. An empty list runs no statement, and a failing chunk discards what earlier ones
// found.
core::Result<std::vector<models::Alert>> AlertRepository::GetActiveAlertsOf(
    const std::vector<std::string>& device_uuids) {
  std::vector<models::Alert> out;
  for (size_t from = 0; from < device_uuids.size(); from += kDeviceChunk) {
    const size_t n = std::min(kDeviceChunk, device_uuids.size() - from);
    std::vector<sql::Value> args(device_uuids.begin() + static_cast<std::ptrdiff_t>(from),
                                 device_uuids.begin() + static_cast<std::ptrdiff_t>(from + n));
    // The device rows by their index, the status tested here. Given the
    // deletion test as a plain condition, the planner walks the deletion
    // index (every live alert of the fleet) for a long list; in a CASE it
    // is tested on the device's rows only.
    const std::string text = fmt::format(
        "SELECT {} FROM alerts WHERE device_uuid IN ({}) AND CASE WHEN {} THEN 1 ELSE 0 END = 1 "
        "ORDER BY device_uuid, id ASC",
        kAlertColumns, sql::Placeholders(n), LiveCondition());
    auto rows = quiet_.Raw<models::Alert>(text, sql::Args(args));
    if (!rows) return core::Fail(rows.error());
    for (models::Alert& a : *rows) {
      if (a.Status == models::kAlertActive) out.push_back(std::move(a));
    }
  }
  return out;
}

core::Status AlertRepository::CreateHistory(models::AlertHistory& h) {
  const core::TimePoint now = core::Now();
  h.CreatedAt = h.UpdatedAt = now;
  auto res = db_.Exec(
      "INSERT INTO alert_histories (alert_id, action, performed_by, details, previous_status, new_status, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {h.AlertID, h.Action, h.PerformedBy, h.Details, h.PreviousStatus, h.NewStatus, now, now});
  if (!res) return core::Fail(res.error());
  h.ID = static_cast<uint64_t>(res->last_insert_id);
  return core::Ok();
}

core::Result<std::optional<std::vector<models::AlertHistory>>> AlertRepository::GetAlertHistory(uint64_t alert_id) {
  // Ordering by id as well keeps entries with the same created_at newest first.
  auto rows = db_.Raw<models::AlertHistory>(
      fmt::format("SELECT {} FROM alert_histories WHERE alert_id = ? AND {} ORDER BY created_at DESC, id DESC",
                  kHistoryColumns, LiveCondition()),
      {alert_id});
  if (!rows) return core::Fail(rows.error());
  // Packaged mode reports an empty history as no value, the other mode as an empty list, so
  // callers must check the optional before using it.
  if (rows->empty() && Packaged()) return std::optional<std::vector<models::AlertHistory>>{};
  return std::optional<std::vector<models::AlertHistory>>(std::move(*rows));
}

core::Result<AlertStats> AlertRepository::GetAlertStats() {
  struct Count {
    std::string_view key;
    std::string_view where;
    std::string_view failure;  // packaged-mode warning
  };
  static constexpr std::array<Count, 6> kCounts = {{
      {"total_count", "1 = 1", "查詢總告警數失敗"},
      {"active_count", "status = 'active'", "查詢活躍告警數失敗"},
      {"acknowledged_count", "status = 'acknowledged'", "查詢已確認告警數失敗"},
      {"cleared_count", "status = 'cleared'", "查詢已清除告警數失敗"},
      {"alert_count", "type = 'alert'", "查詢告警類型數失敗"},
      {"warning_count", "type = 'warning'", "查詢警告類型數失敗"},
  }};
  const bool packaged = Packaged();
  AlertStats stats;
  // Status and type are counted independently, so one active warning adds to the total, active and
  // warning figures. Each count is its own statement, and writes in between can leave the figures
  // slightly out of step.
  for (const Count& c : kCounts) {
    auto row = db_.QueryRow(fmt::format("SELECT COUNT(*) FROM alerts WHERE {} AND {}", LiveCondition(), c.where));
    if (!row) {
      // Outside packaged mode one failed count fails the whole call. In packaged mode it becomes 0
      // with a warning, so the key is present but zero may mean unknown.
      if (!packaged) return core::Fail(row.error());
      logger_.Warn(c.failure, {logger::Err(row.error())});
      stats[std::string(c.key)] = 0;
      continue;
    }
    stats[std::string(c.key)] = row->Int(0);
  }
  if (!packaged) {
    logger_.Debug("告警統計查詢結果", {{"total_count", stats["total_count"]},
                                       {"active_count", stats["active_count"]},
                                       {"acknowledged_count", stats["acknowledged_count"]},
                                       {"cleared_count", stats["cleared_count"]},
                                       {"alert_count", stats["alert_count"]},
                                       {"warning_count", stats["warning_count"]}});
  }
  return stats;
}

core::Status AlertRepository::Delete(uint64_t id) {
  const core::TimePoint now = core::Now();
  // The packaged statement has no live test, so it also reaches rows with an empty deleted_at, and
  // deleting again moves the deletion time. The other statement keeps the first deletion time.
  // Both report success when no row matched.
  auto res = Packaged() ? db_.Exec("UPDATE alerts SET deleted_at = ?, updated_at = ? WHERE id = ?", {now, now, id})
                        : db_.Exec("UPDATE alerts SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL", {now, id});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

}  // namespace qelvar::repository

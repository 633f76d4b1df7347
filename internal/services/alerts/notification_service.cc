/*
 * Stores in-app notifications, pushes them to browsers and answers lists, read marks, deletions
 * and counts from the same table. The two device helpers build a request and hand it to
 * CreateNotification, which inserts the row first and pushes it only afterwards. Packaged mode
 * selects a raw SQL insert and changes some log and error texts; the other queries are the same in
 * both modes. The counts pass through a private cache, so they can trail the table, while lists
 * and single reads go to the database.
 */
#include "internal/services/alerts/notification_service.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/services/common/common.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

constexpr std::string_view kStatsKey = "notification:stats";
constexpr std::chrono::seconds kStatsLifetime{60};

// The private cache writes its own JSON lines at INFO.
logger::Logger StatsCacheLogger() {
  // Built on the first call and kept for the life of the process; later calls return copies of the
  // same logger.
  static const logger::Logger log = logger::NewModuleLogger({});
  return log;
}

core::Unexpected NotFound() { return core::Fail(std::string(kNotificationNotFound)); }

}  // namespace

// Members are initialised in the order the class declares them, so statsCache_ is built before
// options_. It therefore reads the cache settings from the parameter, which is moved from only in
// the last step.
NotificationService::NotificationService(orm::DB db, std::shared_ptr<WebSocketHub> hub, const logger::Logger& log,
                                         NotificationServiceOptions options)
    : db_(std::move(db)),
      websocketHub_(std::move(hub)),
      logger_(log.WithModule("notification_service")),
      statsCache_(NewStatsCache(StatsCacheLogger(), options.cache)),
      options_(std::move(options)) {}

std::shared_ptr<NotificationService> NewNotificationService(orm::DB db, std::shared_ptr<WebSocketHub> hub,
                                                            const logger::Logger& log,
                                                            NotificationServiceOptions options) {
  // A missing hub is accepted: notifications are still stored, and the push is skipped.
  if (!hub) log.Warn("WebSocketHub is nil");
  // The object must be owned by a shared_ptr, because SetConfigManager passes weak_from_this(),
  // which is empty for an object that is not shared.
  return std::make_shared<NotificationService>(std::move(db), std::move(hub), log, std::move(options));
}

// An explicit option wins over the process mode, which lets a caller such as a test fix the mode.
// IsPackaged() is evaluated in either case, as the argument of value_or.
bool NotificationService::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

bool NotificationService::Enabled() const {
  // Without a settings manager notifications count as enabled.
  return configManager_ ? configManager_->GetBool("notification.enabled", true) : true;
}

void NotificationService::SetConfigManager(std::shared_ptr<ConfigManager> manager) {
  configManager_ = std::move(manager);
  // The service holds the manager strongly and gives it only a weak pointer to itself, so this
  // registration does not tie the two into an ownership cycle.
  if (configManager_) configManager_->RegisterWatcher(weak_from_this());
}

// Only logs the change. No state needs updating, because CreateNotification asks the manager for
// the setting on each call. The old and new values passed in are ignored in favour of what the
// manager reports.
void NotificationService::OnConfigChanged(std::string_view key, std::string_view, std::string_view) {
  if (!configManager_) return;
  if (key == "notification.enabled") {
    logger_.Info(configManager_->GetBool(key, true) ? "通知已啟用" : "通知已禁用");
  } else if (key == "notification.sound_enabled") {
    logger_.Info(configManager_->GetBool(key, true) ? "通知聲音已啟用" : "通知聲音已禁用");
  }
}

core::Result<models::Notification> NotificationService::CreateNotification(
    const models::CreateNotificationRequest& req) {
  // Read once before the insert, so a change of the setting while the row is being written does
  // not affect this notification. A disabled setting stops the push, not the storing.
  const bool enabled = Enabled();
  const bool packaged = Packaged();
  models::Notification n;
  n.Type = req.Type;
  n.Severity = req.Severity;
  n.Title = req.Title;
  n.Message = req.Message;
  n.DeviceUUID = req.DeviceUUID;
  n.ActionURL = req.ActionURL;
  n.Metadata = req.Metadata;
  n.IsRead = false;
  n.CreatedAt = n.UpdatedAt = core::Now();
  // The id is needed by the insert, the log lines and the pushed message. If it cannot be made,
  // the call ends before anything is stored.
  if (auto made = core::AssignUUID(n.ID); !made) return core::Fail(made.error());

  core::Status st = core::Ok();
  // Both branches store the same notification. In the raw statement the values are matched by
  // position, so its eleven columns, placeholders and arguments must stay in the same order when a
  // column is added.
  if (packaged) {
    auto res = db_.Exec(
        "INSERT INTO notifications (id, type, severity, title, message, device_uuid, action_url, metadata, is_read, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {n.ID, n.Type, n.Severity, n.Title, n.Message, n.DeviceUUID, n.ActionURL, n.Metadata.Value(), false,
         n.CreatedAt, n.UpdatedAt});
    if (!res) st = core::Fail(res.error());
  } else {
    st = db_.Create(n);
  }
  if (!st) {
    logger_.Error(packaged ? "創建通知失敗（原生SQL）" : "創建通知失敗", {{"notification_type", n.Type},
                                                                          {"severity", n.Severity},
                                                                          {"device_uuid", n.DeviceUUID},
                                                                          logger::Err(st.error())});
    // Returning here keeps a row that was not stored from being announced to browsers.
    return core::Fail(core::Wrap(st.error(), "failed to create notification"));
  }
  logger_.Info("通知創建成功", {{"notification_id", n.ID},
                                {"notification_type", n.Type},
                                {"severity", n.Severity},
                                {"device_uuid", n.DeviceUUID}});
  if (!enabled) {
    logger_.Debug("通知已禁用，跳過發送", {{"notification_id", n.ID}});
  } else if (websocketHub_) {
    // Inside a write batch (a health pass) the row is readable only once the
    // batch commits: a browser that lists the notification or its alert on
    // hearing of it must find it.
    auto send = [hub = websocketHub_, log = logger_, message = orm::ToJson(n), id = n.ID] {
      hub->BroadcastNotification(message);
      log.Info("通知已發送成功", {{"notification_id", id}, {"recipient", "websocket_broadcast"}});
    };
    // With a valid handle the push goes through the pool's AfterCommit; without one there is no
    // commit to wait for and it runs at once.
    if (db_.Valid()) {
      db_.Pool().AfterCommit(std::move(send));
    } else {
      send();
    }
  }
  return n;
}

core::Result<NotificationPage> NotificationService::GetNotifications(models::NotificationListParams p) {
  const bool packaged = Packaged();
  const std::string_view suffix = packaged ? "（原生SQL）" : "";
  // Clamped before use, since the size is later a divisor and the page gives the offset. The page
  // returned to the caller holds these adjusted values, not the requested ones.
  if (p.Page < 1) p.Page = 1;
  if (p.PageSize < 1) p.PageSize = 20;
  if (p.PageSize > 100) p.PageSize = 100;
  orm::Query q;
  if (!p.Type.empty()) q.Where("type = ?", {p.Type});
  if (!p.Severity.empty()) q.Where("severity = ?", {p.Severity});
  // An optional, so unset means both read and unread, while false is a real filter for unread
  // ones.
  if (p.IsRead) q.Where("is_read = ?", {*p.IsRead});
  if (!p.DeviceUUID.empty()) q.Where("device_uuid = ?", {p.DeviceUUID});
  // Both sides go through julianday, so times are compared as instants and not as text, whose form
  // may differ. Both bounds are inclusive.
  if (p.StartTime) q.Where("julianday(created_at) >= julianday(?)", {sql::FormatTimeValue(*p.StartTime)});
  if (p.EndTime) q.Where("julianday(created_at) <= julianday(?)", {sql::FormatTimeValue(*p.EndTime)});

  // Counted before order, limit and offset are added to the same query, so the total covers the
  // whole filter and not one page.
  auto count = db_.Count<models::Notification>(q);
  if (!count) {
    logger_.Error(fmt::format("統計通知數量失敗{}", suffix), {logger::Err(count.error())});
    return core::Fail(core::Wrap(count.error(), "failed to count notifications"));
  }
  // Page 3 with size 100 skips 200 rows. The cast comes before the multiplication so that a very
  // large page number does not overflow int.
  q.Order("created_at DESC").Limit(p.PageSize).Offset(static_cast<int64_t>(p.Page - 1) * p.PageSize);
  auto rows = db_.Find<models::Notification>(q);
  if (!rows) {
    logger_.Error(fmt::format("獲取通知列表失敗{}", suffix),
                  {{"page", p.Page}, {"page_size", p.PageSize}, logger::Err(rows.error())});
    return core::Fail(core::Wrap(rows.error(), "failed to get notifications"));
  }
  NotificationPage page;
  page.Count = *count;
  page.Results = std::move(*rows);
  page.CurrentPage = p.Page;
  page.PerPage = p.PageSize;
  // Rounds up: 41 rows at 20 per page give (41 + 19) / 20 = 3 pages, and an empty result gives 0.
  page.TotalPages = static_cast<int>((*count + p.PageSize - 1) / p.PageSize);
  return page;
}

core::Result<models::Notification> NotificationService::GetNotification(std::string_view id) {
  auto n = db_.First<models::Notification>(orm::Where("id = ?", {id}));
  if (n) return std::move(*n);
  // A missing row is an expected outcome: it is logged as a warning and returned with the fixed
  // not-found text. Other failures keep their cause and are logged as errors.
  if (core::Is(n.error(), core::kRecordNotFound)) {
    logger_.Warn("通知不存在", {{"notification_id", id}});
    return NotFound();
  }
  logger_.Error(Packaged() ? "獲取通知詳情失敗（原生SQL）" : "獲取通知詳情失敗",
                {{"notification_id", id}, logger::Err(n.error())});
  return core::Fail(core::Wrap(n.error(), "failed to get notification"));
}

core::Status NotificationService::MarkAsRead(std::string_view id) {
  const core::TimePoint now = core::Now();
  auto res =
      db_.Exec("UPDATE notifications SET is_read = ?, read_at = ?, updated_at = ? WHERE id = ?", {true, now, now, id});
  if (!res) {
    logger_.Error(Packaged() ? "標記通知已讀失敗（原生SQL）" : "標記通知已讀失敗",
                  {{"notification_id", id}, logger::Err(res.error())});
    return core::Fail(core::Wrap(res.error(), "failed to mark notification as read"));
  }
  // The update matches on the id alone, so zero affected rows means there is no such notification.
  if (res->rows_affected == 0) {
    logger_.Warn("標記通知已讀失敗：通知不存在", {{"notification_id", id}});
    return NotFound();
  }
  logger_.Info("通知已標記為已讀", {{"notification_id", id}});
  return core::Ok();
}

core::Status NotificationService::MarkAllAsRead() {
  const core::TimePoint now = core::Now();
  // Restricted to unread rows, which keeps the read_at of those read earlier. No match at all is a
  // success, not an error.
  auto res = db_.Exec("UPDATE notifications SET is_read = ?, read_at = ?, updated_at = ? WHERE is_read = ?",
                      {true, now, now, false});
  if (!res) {
    const bool packaged = Packaged();
    logger_.Error(packaged ? "標記所有通知已讀失敗（原生SQL）" : "標記所有通知已讀失敗", {logger::Err(res.error())});
    // Packaged mode adds a prefix to the error and the other mode returns it bare, so callers see
    // a different text depending on the mode.
    if (packaged) return core::Fail(core::Wrap(res.error(), "failed to mark all notifications as read"));
    return core::Fail(res.error());
  }
  logger_.Info("所有通知已標記為已讀");
  return core::Ok();
}

core::Status NotificationService::DeleteNotification(std::string_view id) {
  const bool packaged = Packaged();
  auto res = db_.Exec("DELETE FROM notifications WHERE id = ?", {id});
  if (!res) {
    // Outside packaged mode a failed delete is not logged here; the returned error is the only
    // sign of it.
    if (packaged) logger_.Error("刪除通知失敗（原生SQL）", {{"notification_id", id}, logger::Err(res.error())});
    return core::Fail(core::Wrap(res.error(), "failed to delete notification"));
  }
  if (res->rows_affected == 0) return NotFound();
  if (packaged) logger_.Info("通知已刪除（原生SQL）", {{"notification_id", id}});
  return core::Ok();
}

core::Status NotificationService::ClearAllNotifications() {
  const bool packaged = Packaged();
  // No condition, so read and unread notifications go alike. An empty table still counts as
  // success.
  auto res = db_.Exec("DELETE FROM notifications");
  if (!res) {
    logger_.Error(packaged ? "清空所有通知失敗（原生SQL）" : "清空所有通知失敗", {logger::Err(res.error())});
    if (packaged) return core::Fail(core::Wrap(res.error(), "failed to clear all notifications"));
    return core::Fail(res.error());
  }
  logger_.Info(packaged ? "所有通知已清空（原生SQL）" : "所有通知已清空");
  return core::Ok();
}

core::Result<models::NotificationStats> NotificationService::GetNotificationStats() {
  if (auto hit = statsCache_->Get(kStatsKey)) {
    // The pointer form of any_cast gives null instead of throwing when the cached value has
    // another type, and the code then counts afresh.
    if (const auto* stats = std::any_cast<models::NotificationStats>(&*hit)) {
      logger_.Debug("[NOTIFICATION-SERVICE] Cache hit for notification stats");
      return *stats;
    }
  }
  models::NotificationStats stats;
  // The figures come from three separate queries, so a write between them can leave the totals
  // slightly out of step. An error in one of them returns before the cache is written, and the
  // next call tries again.
  auto total = db_.QueryRow("SELECT COUNT(*) FROM notifications");
  if (!total) return core::Fail(total.error());
  stats.Total = total->Int(0);
  auto unread = db_.QueryRow("SELECT COUNT(*) FROM notifications WHERE is_read = ?", {false});
  if (!unread) return core::Fail(unread.error());
  stats.Unread = unread->Int(0);
  auto groups = db_.Query("SELECT severity, COUNT(*) FROM notifications GROUP BY severity");
  if (!groups) return core::Fail(groups.error());
  for (const auto& r : *groups) {
    // Rows without a severity, or with one outside the four names below, count only in the total,
    // so the four severity counts can add up to less than it.
    if (r.IsNull(0)) continue;
    const std::string severity = r.Text(0);
    int64_t* field = severity == "error"     ? &stats.Error
                     : severity == "warning" ? &stats.Warning
                     : severity == "info"    ? &stats.Info
                     : severity == "success" ? &stats.Success
                                             : nullptr;
    if (field != nullptr) *field = r.Int(1);
  }
  // Reached only when the three queries succeeded, so a partial result is not kept.
  statsCache_->Set(kStatsKey, stats, kStatsLifetime);
  return stats;
}

// Puts the device name into the title itself: the name ap-1 and the title Offline give "[ap-1]
// Offline". The created notification is dropped and only success or the error is passed on.
core::Status NotificationService::CreateDeviceNotification(std::string_view device_uuid, std::string_view device_name,
                                                           std::string_view severity, std::string_view title,
                                                           std::string_view message) {
  models::CreateNotificationRequest req;
  req.Type = "device_alert";
  req.Severity = std::string(severity);
  req.Title = fmt::format("[{}] {}", device_name, title);
  req.Message = std::string(message);
  req.DeviceUUID = std::string(device_uuid);
  req.ActionURL = fmt::format("/devices/{}", device_uuid);
  auto n = CreateNotification(req);
  if (!n) return core::Fail(n.error());
  return core::Ok();
}

core::Status NotificationService::CreateDeviceNotificationWithMetadata(std::string_view device_uuid,
                                                                       std::string_view device_name,
                                                                       std::string_view severity,
                                                                       std::string_view title, std::string_view message,
                                                                       nlohmann::json metadata) {
  // Anything that is not an object, such as null or an array, is replaced by an empty one, because
  // setting a string key on an array or a plain value throws in nlohmann::json.
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  // Overwrites a deviceName the caller may have supplied. Metadata holding only a condition ends
  // up with two keys, which is what the alert tests count on a clear notice.
  metadata["deviceName"] = std::string(device_name);
  models::CreateNotificationRequest req;
  req.Type = "device_alert";
  req.Severity = std::string(severity);
  req.Title = std::string(title);
  req.Message = std::string(message);
  req.DeviceUUID = std::string(device_uuid);
  req.ActionURL = "/devices/" + std::string(device_uuid);
  req.Metadata = orm::JSON(metadata);
  auto n = CreateNotification(req);
  if (!n) return core::Fail(n.error());
  return core::Ok();
}

}  // namespace qelvar::services

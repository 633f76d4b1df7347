/*
 * Turns HTTP requests into calls on the shared NotificationService and writes the outcome as JSON.
 * A handler collects its input from the query, body or path, calls the service once and, on an
 * error, logs it and answers through Fail before returning, so the success reply below is not
 * reached. The routes for one notification sort errors with IsNotFound: a missing record is a
 * warning and 404, the rest an error and 500. Query parsing does not reject a request: unusable
 * text becomes the default or no filter.
 */
#include "internal/api/handlers/notification_handler.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/services/alerts/alerts.h"
#include "internal/utils/response.h"

namespace qelvar::handlers {
namespace {

using logger::Err;

void Fail(http::Context& c, int status, const std::string& text) { c.JSON(status, {{"error", text}}); }

// Compares the whole error text, so an error that wraps this message in further words is not
// recognised and the callers answer 500.
bool IsNotFound(const core::Error& e) { return e.What() == services::kNotificationNotFound; }

// A decimal integer with an optional sign, or `fallback`.
int IntQuery(const http::Context& c, std::string_view name, int fallback) {
  std::string text = c.Query(name);
  // A view into text, which must therefore stay alive and unchanged until parsing is done.
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus: "+5" is cut to "5" here, while "-5" parses as
  // it stands.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check demands that the whole text was used: "12abc" parses as 12 but stops at the "a",
  // so the fallback is returned. A number too large for int sets ec and ends the same way.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return v;
}

// The boolean forms 1, t, T, TRUE, true, True and their false twins; anything else is no filter.
std::optional<bool> BoolQuery(const http::Context& c, std::string_view name) {
  const std::string v = c.Query(name);
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

// The handlers dereference service_ without a check, so service must not be null.
NotificationHandler::NotificationHandler(std::shared_ptr<services::NotificationService> service,
                                         const logger::Logger& parent)
    : service_(std::move(service)), log_(parent.WithModule("notification_handler")) {}

std::unique_ptr<NotificationHandler> NewNotificationHandler(std::shared_ptr<services::NotificationService> service,
                                                            const logger::Logger& parent) {
  return std::make_unique<NotificationHandler>(std::move(service), parent);
}

void NotificationHandler::GetNotifications(http::Context& c) {
  models::NotificationListParams p;
  // The defaults cover absent or unreadable numbers only. No range is applied here: page=-3 goes
  // to the service as -3.
  p.Page = IntQuery(c, "page", 1);
  p.PageSize = IntQuery(c, "page_size", 20);
  p.Type = c.Query("type");
  p.Severity = c.Query("severity");
  // Three states: true, false, or empty when the caller did not ask to filter by read mark.
  p.IsRead = BoolQuery(c, "is_read");
  p.DeviceUUID = c.Query("device_uuid");
  auto page = service_->GetNotifications(p);
  if (!page) {
    log_.Error("獲取通知列表失敗", {{"page", p.Page}, {"page_size", p.PageSize}, {"type", p.Type}, Err(page.error())});
    return Fail(c, 500, utils::ReplyText(page.error()));
  }
  c.JSONText(200, page->ToJson());
}

void NotificationHandler::CreateNotification(http::Context& c) {
  nlohmann::json body;
  models::CreateNotificationRequest req;
  core::Status bound = c.ShouldBindJSONValue(body);
  // Runs only when the body parsed, so bound keeps the first error and one check below answers 400
  // for both bad JSON and fields that do not fit.
  if (bound) bound = models::ReadJson(body, req);
  if (!bound) return Fail(c, 400, utils::ReplyText(bound.error()));
  auto n = service_->CreateNotification(req);
  if (!n) {
    log_.Error(
        "創建通知失敗",
        {{"notification_type", req.Type}, {"severity", req.Severity}, {"device_uuid", req.DeviceUUID}, Err(n.error())});
    return Fail(c, 500, utils::ReplyText(n.error()));
  }
  // Logs and replies from the returned record, not from the request, because the identifier exists
  // only there.
  log_.Info("通知創建成功", {{"notification_id", n->ID},
                             {"notification_type", n->Type},
                             {"severity", n->Severity},
                             {"device_uuid", n->DeviceUUID}});
  c.JSONText(201, orm::ToJson(*n));
}

void NotificationHandler::GetNotificationStats(http::Context& c) {
  auto stats = service_->GetNotificationStats();
  if (!stats) {
    log_.Error("獲取通知統計失敗", {Err(stats.error())});
    return Fail(c, 500, utils::ReplyText(stats.error()));
  }
  c.JSONText(200, orm::ToJson(*stats));
}

void NotificationHandler::GetNotification(http::Context& c) {
  const std::string id = c.Param("id");
  auto n = service_->GetNotification(id);
  if (!n) {
    // Tested before the general failure, which would otherwise turn an unknown identifier into a
    // 500.
    if (IsNotFound(n.error())) {
      log_.Warn("通知不存在", {{"notification_id", id}});
      return Fail(c, 404, utils::ReplyText(n.error()));
    }
    log_.Error("獲取通知詳情失敗", {{"notification_id", id}, Err(n.error())});
    return Fail(c, 500, utils::ReplyText(n.error()));
  }
  c.JSONText(200, orm::ToJson(*n));
}

void NotificationHandler::MarkAsRead(http::Context& c) {
  const std::string id = c.Param("id");
  if (auto st = service_->MarkAsRead(id); !st) {
    if (IsNotFound(st.error())) {
      log_.Warn("標記通知已讀失敗：通知不存在", {{"notification_id", id}});
      return Fail(c, 404, utils::ReplyText(st.error()));
    }
    log_.Error("標記通知已讀失敗", {{"notification_id", id}, Err(st.error())});
    return Fail(c, 500, utils::ReplyText(st.error()));
  }
  log_.Info("通知已標記為已讀", {{"notification_id", id}});
  c.JSON(200, {{"message", "Notification marked as read"}});
}

void NotificationHandler::MarkAllAsRead(http::Context& c) {
  // No 404 branch, unlike MarkAsRead: no single identifier is looked up.
  if (auto st = service_->MarkAllAsRead(); !st) {
    log_.Error("標記所有通知已讀失敗", {Err(st.error())});
    return Fail(c, 500, utils::ReplyText(st.error()));
  }
  log_.Info("所有通知已標記為已讀");
  c.JSON(200, {{"message", "All notifications marked as read"}});
}

void NotificationHandler::DeleteNotification(http::Context& c) {
  const std::string id = c.Param("id");
  if (auto st = service_->DeleteNotification(id); !st) {
    if (IsNotFound(st.error())) {
      log_.Warn("刪除通知失敗：通知不存在", {{"notification_id", id}});
      return Fail(c, 404, utils::ReplyText(st.error()));
    }
    log_.Error("刪除通知失敗", {{"notification_id", id}, Err(st.error())});
    return Fail(c, 500, utils::ReplyText(st.error()));
  }
  log_.Info("通知已刪除", {{"notification_id", id}});
  // Status 204 allows no body, so this success carries no {"message"} object.
  c.SetStatus(204);
}

void NotificationHandler::ClearAllNotifications(http::Context& c) {
  if (auto st = service_->ClearAllNotifications(); !st) {
    log_.Error("清空所有通知失敗", {Err(st.error())});
    return Fail(c, 500, utils::ReplyText(st.error()));
  }
  log_.Info("所有通知已清空");
  c.JSON(200, {{"message", "All notifications cleared"}});
}

}  // namespace qelvar::handlers

// In-app notifications: the stored `Notification` with its request, filter and
// count records, and the type and severity words. Entries go through
// "models.notification"; the only refusal is a notification without title.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

using NotificationType = std::string;
inline constexpr std::array<std::string_view, 5> kNotificationTypes = {"system", "device_alert", "operation",
                                                                       "firmware_update", "config_change"};
using NotificationSeverity = std::string;
inline constexpr std::array<std::string_view, 4> kNotificationSeverities = {"error", "warning", "info", "success"};

struct Notification {
  std::string ID;
  NotificationType Type;
  NotificationSeverity Severity;
  std::string Title;
  std::string Message;
  std::string DeviceUUID;  // JSON omitted when empty
  std::string ActionURL;   // where the front end leads on a click; JSON omitted when empty
  orm::JSON Metadata;      // JSON omitted when absent or empty
  bool IsRead = false;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> ReadAt;  // JSON omitted when null

  static const orm::Table<Notification>& Schema();
  // Makes the key and refuses an empty title; type and severity are checked
  // only by the request binding.
  core::Status BeforeCreate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void LogNotificationRead() const;
};

// The body of a notification created through the API.
struct CreateNotificationRequest {
  NotificationType Type;          // required, one of kNotificationTypes
  NotificationSeverity Severity;  // required, one of kNotificationSeverities
  std::string Title;              // required
  std::string Message;
  std::string DeviceUUID;  // omitted when empty
  std::string ActionURL;   // omitted when empty
  orm::JSON Metadata;      // an object; omitted when empty

  static const orm::Table<CreateNotificationRequest>& Schema();
};
core::Status ReadJson(const nlohmann::json& body, CreateNotificationRequest& out);

struct NotificationListParams {
  int Page = 0;
  int PageSize = 0;
  std::string Type;
  std::string Severity;
  std::optional<bool> IsRead;
  std::string DeviceUUID;
  std::optional<core::TimePoint> StartTime;
  std::optional<core::TimePoint> EndTime;

  static const orm::Table<NotificationListParams>& Schema();
};

struct NotificationStats {
  int64_t Total = 0;
  int64_t Unread = 0;
  int64_t Error = 0;
  int64_t Warning = 0;
  int64_t Info = 0;
  int64_t Success = 0;

  static const orm::Table<NotificationStats>& Schema();
};

}  // namespace qelvar::models

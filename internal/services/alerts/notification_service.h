// NotificationService: the in-app notifications (table "notifications").
// Stores each new one, pushes it to every browser of the hub while the
// setting "notification.enabled" holds, and serves lists, reads, read marks,
// deletion and counts. The counts come from a private statistics cache
// ("notification:stats", 60 s) that no write refreshes.
//
// One instance per process, shared (it registers itself as a settings
// watcher). No lock of its own: any thread; CreateNotification blocks until
// the hub loop takes the message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "internal/models/notification.h"
#include "internal/services/common/common.h"
#include "internal/services/settings/settings.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class WebSocketHub;

// The error the API recognises by its text (404).
inline constexpr std::string_view kNotificationNotFound = "notification not found";

struct NotificationServiceOptions {
  std::optional<bool> packaged;  // default: the process mode
  StatsCacheOptions cache;       // of the private statistics cache
};

using NotificationPage = models::PaginatedResult<models::Notification>;

class NotificationService : public ConfigWatcher, public std::enable_shared_from_this<NotificationService> {
 public:
  NotificationService(orm::DB db, std::shared_ptr<WebSocketHub> hub, const logger::Logger& log,
                      NotificationServiceOptions options = {});

  // Keeps the settings cache and registers this service as its watcher.
  void SetConfigManager(std::shared_ptr<ConfigManager> manager);
  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) override;

  core::Result<models::Notification> CreateNotification(const models::CreateNotificationRequest& req);
  // Page below 1 reads 1; page size below 1 reads 20, above 100 reads 100.
  core::Result<NotificationPage> GetNotifications(models::NotificationListParams params);
  core::Result<models::Notification> GetNotification(std::string_view id);
  core::Status MarkAsRead(std::string_view id);
  core::Status MarkAllAsRead();
  core::Status DeleteNotification(std::string_view id);
  core::Status ClearAllNotifications();
  core::Result<models::NotificationStats> GetNotificationStats();

  // A "device_alert" notification titled "[<device name>] <title>", without metadata.
  core::Status CreateDeviceNotification(std::string_view device_uuid, std::string_view device_name,
                                        std::string_view severity, std::string_view title, std::string_view message);
  // A "device_alert" notification with `metadata` (an object, or null for
  // none) plus "deviceName"; title and message as given.
  core::Status CreateDeviceNotificationWithMetadata(std::string_view device_uuid, std::string_view device_name,
                                                    std::string_view severity, std::string_view title,
                                                    std::string_view message, nlohmann::json metadata);

 private:
  bool Packaged() const;
  bool Enabled() const;

  orm::DB db_;
  std::shared_ptr<WebSocketHub> websocketHub_;
  std::shared_ptr<ConfigManager> configManager_;  // set once during start-up, before any call
  logger::Logger logger_;
  std::unique_ptr<StatsCache> statsCache_;
  NotificationServiceOptions options_;
};

// Warns "WebSocketHub is nil" through `log` when no hub is given.
std::shared_ptr<NotificationService> NewNotificationService(orm::DB db, std::shared_ptr<WebSocketHub> hub,
                                                            const logger::Logger& log,
                                                            NotificationServiceOptions options = {});

}  // namespace qelvar::services

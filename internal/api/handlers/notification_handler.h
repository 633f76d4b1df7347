// NotificationHandler: the eight notification routes under
// "/api/v1/notifications" — the paged list with filters, creation, counts,
// one notification, read marks, deletion and clearing. Replies are plain JSON
// objects: the record, the page or the counts; {"message"} for confirmations;
// {"error"} for failures (404 only for "notification not found"). Holds no
// state of its own; any request thread may call it.
#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::services {
class NotificationService;
}

namespace qelvar::handlers {

class NotificationHandler {
 public:
  NotificationHandler(std::shared_ptr<services::NotificationService> service, const logger::Logger& parent);

  void GetNotifications(http::Context& c);
  void CreateNotification(http::Context& c);
  void GetNotificationStats(http::Context& c);
  void GetNotification(http::Context& c);
  void MarkAsRead(http::Context& c);
  void MarkAllAsRead(http::Context& c);
  void DeleteNotification(http::Context& c);
  void ClearAllNotifications(http::Context& c);

 private:
  std::shared_ptr<services::NotificationService> service_;
  logger::Logger log_;  // module "notification_handler"
};

std::unique_ptr<NotificationHandler> NewNotificationHandler(std::shared_ptr<services::NotificationService> service,
                                                            const logger::Logger& parent);

}  // namespace qelvar::handlers

// AlertHandler: the seven alert routes under "/api/v1/monitoring/alerts" —
// list, counts, one alert, its history, acknowledge, clear and delete. Thin
// over the alert service; every reply is the Response envelope. The
// performer of an acknowledgement or clear is the logged-in operator.
// Holds no state of its own; any request thread may call it.
#pragma once

#include <memory>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::services {
class AlertService;
}

namespace qelvar::handlers {

// A path ID: decimal digits only, at most 4294967295; otherwise the error
// text of the parse ("...: invalid syntax" or "...: value out of range").
core::Result<uint32_t> ParseAlertID(std::string_view text);

class AlertHandler {
 public:
  AlertHandler(std::shared_ptr<services::AlertService> service, const logger::Logger& parent);

  void GetAlerts(http::Context& c);
  void GetAlertStats(http::Context& c);
  void GetAlert(http::Context& c);
  void AcknowledgeAlert(http::Context& c);
  void ClearAlert(http::Context& c);
  void DeleteAlert(http::Context& c);
  void GetAlertHistory(http::Context& c);

 private:
  // The acknowledge and clear routes.
  void ChangeAlert(http::Context& c, bool acknowledge);

  std::shared_ptr<services::AlertService> service_;
  logger::Logger log_;  // module "alert_handler"
};

std::unique_ptr<AlertHandler> NewAlertHandler(std::shared_ptr<services::AlertService> service,
                                              const logger::Logger& parent);

}  // namespace qelvar::handlers

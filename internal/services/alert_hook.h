// AlertHook: what the health monitor asks of the alert service. The alert
// service implements it; the composition root hands it to the health monitor
// with SetAlertService. While none is set the health monitor makes no alert
// check. Both calls come from the health monitor's pass thread (and, during
// start-up, from the composition root's thread), never at the same time.
#pragma once

#include <string_view>

#include "internal/models/monitoring_records.h"
#include "platform/core/result.h"

namespace qelvar::services {

class AlertHook {
 public:
  virtual ~AlertHook() = default;

  // Checks the device's alert conditions from the load figures and the
  // last-seen time of `status` (the periodic pass, after a rating that rests
  // on the device's monitoring status).
  virtual core::Status CheckAndCreateAlertsWithStatus(std::string_view device_uuid,
                                                      const models::MonitoringStatus& status) = 0;

  // The same without a status (after a change of health written by the
  // start-up pass); the alert service picks the figures itself.
  virtual core::Status CheckAndCreateAlerts(std::string_view device_uuid) = 0;
};

}  // namespace qelvar::services

// AlertHook: what the health monitor asks of the alert service. The alert
// service implements it; the composition root hands it to the health monitor
// with SetAlertService. While none is set the health monitor makes no alert
// check. Both calls come from the health monitor's pass thread (and, during
// start-up, from the composition root's thread), never at the same time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/monitoring_records.h"
#include "platform/core/result.h"

namespace qelvar::services {

// A device as a pass holds it right after writing its health word: the check
// takes the name and the word from here instead of reading the device again.
struct AlertSubject {
  std::string_view uuid;
  std::string_view name;
  std::string_view health;
};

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

  // What a chunk of checks shares: the active alerts of its devices, read in
  // one query. Owned by the caller; used by the caller's thread only.
  class Chunk {
   public:
    virtual ~Chunk() = default;
  };
  // Reads the chunk for the devices a pass is about to check (null: each
  // check reads its own, as the calls above do).
  virtual std::unique_ptr<Chunk> ReadChunk(const std::vector<std::string>& device_uuids) {
    (void)device_uuids;
    return nullptr;
  }
  // The two checks for a device the caller holds, with its active alerts
  // from `chunk` when the chunk covers it. Same alerts, notifications and log
  // lines as the calls above.
  virtual core::Status CheckWithStatus(const AlertSubject& device, const models::MonitoringStatus& status,
                                       Chunk* chunk) {
    (void)chunk;
    return CheckAndCreateAlertsWithStatus(device.uuid, status);
  }
  virtual core::Status Check(const AlertSubject& device, Chunk* chunk) {
    (void)chunk;
    return CheckAndCreateAlerts(device.uuid);
  }
};

}  // namespace qelvar::services

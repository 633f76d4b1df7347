// StatsRepository: the fleet-wide counters of the operator's sidebar, each
// one COUNT statement on the raw pool (the same SQL on both storage paths).
// A failed count is logged to the logger it was given and returned. It holds
// only the handle and that logger, so objects are cheap and any thread may
// use one.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

struct SidebarCounts {
  int64_t healthy_devices = 0;    // live, health "ok"
  int64_t templates = 0;          // live
  int64_t device_groups = 0;      // live
  int64_t monitored_devices = 0;  // live, health other than "deactivated"
  int64_t wifi_clients = 0;       // client MACs with any session, open or not
};

class StatsRepository {
 public:
  StatsRepository(orm::DB db, logger::Logger log);

  // The counts in the order above; the first that fails ends the read with
  // its error, the healthy-device count's wrapped "failed to count healthy
  // devices". An unusable handle: "database connection is nil".
  core::Result<SidebarCounts> ReadSidebarCounts();
  // Open Wi-Fi sessions (no stop time); 0 when the count fails.
  int64_t CountActiveWifiSessions();

 private:
  orm::DB db_;
  logger::Logger log_;
};

std::shared_ptr<StatsRepository> NewStatsRepository(orm::DB db, logger::Logger log);

}  // namespace qelvar::repository

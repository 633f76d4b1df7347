// SidebarStatsHandler: GET "/api/v1/stats/sidebar", the front end's sidebar
// counters. The stats repository counts them (the same SQL in both storage
// modes) and they are kept 60 s in the shared statistics cache under
// "sidebar:stats"; template and group changes drop that entry. Active Wi-Fi
// sessions come from the session engine when one is given, else from SQL.
// One long-lived instance; any worker may call it; `mu_` guards the record
// answered last (used only for logging).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/http/context.h"
#include "platform/orm/orm.h"

namespace qelvar::services {
class StatsCache;
class WifiSessionV3Service;
}  // namespace qelvar::services

namespace qelvar::handlers {

inline constexpr std::string_view kSidebarStatsKey = "sidebar:stats";

struct SidebarStats {
  int64_t DevicesTotal = 0;  // deliberately the same count as DevicesOnline
  int64_t DevicesOnline = 0;
  int64_t TemplatesCount = 0;
  int64_t DeviceGroupsCount = 0;
  int64_t MonitoredDevicesCount = 0;
  int64_t WifiClientsCount = 0;
  int64_t WifiActiveSessions = 0;
  core::TimePoint Timestamp{};
  std::string ToJSON() const;
};

class SidebarStatsHandler {
 public:
  // `wifi` may be null: every count then comes from SQL.
  SidebarStatsHandler(orm::DB db, services::WifiSessionV3Service* wifi, services::StatsCache* cache,
                      logger::Logger log);

  void GetSidebarStats(http::Context& c);
  // The cache's loader.
  core::Result<SidebarStats> collectSidebarStats();

 private:
  orm::DB db_;
  services::WifiSessionV3Service* wifiSessionV3_;
  services::StatsCache* statsCache_;
  logger::Logger logger_;
  std::mutex mu_;
  std::optional<SidebarStats> lastStats_;  // guarded by mu_
};

std::unique_ptr<SidebarStatsHandler> NewSidebarStatsHandler(orm::DB db, services::WifiSessionV3Service* wifi,
                                                            services::StatsCache* cache, logger::Logger log);

}  // namespace qelvar::handlers

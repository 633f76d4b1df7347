// Setup's discovery steps (40 to 42: management network, controller
// identity, the coordinator and its handler) and the discovery rows of the
// route table. Called by Setup on the main thread, once each.
#pragma once

#include <memory>

#include "internal/api/routes/route_table.h"
#include "internal/config/config.h"
#include "pkg/logger/logger.h"

namespace qelvar::services {
class SettingsService;
}
namespace qelvar::repository {
class SettingsRepository;
}

namespace qelvar::routes {

// Builds the coordinator (kept in GlobalDiscoveryService) and its handler.
// False when no coordinator came out.
bool SetupDiscovery(const config::Config& cfg, services::SettingsService& settings,
                    std::shared_ptr<repository::SettingsRepository> store, const logger::Logger& log);

// Rows 149 to 160: "/api/v1/discovery/...", behind the operator guard.
void RegisterDiscoveryRoutes(RouteTable& t);

}  // namespace qelvar::routes

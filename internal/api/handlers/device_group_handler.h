// The device group routes under "/api/v1/controller/group/": plain handler
// functions that check their input, build the group service for the request
// on the process-wide database handle, call one operation and answer the
// {"success", "data"} envelope (the list answers its object bare, delete 204).
// Nothing outlives a request but the shared statistics cache.
#pragma once

#include <string>

#include "platform/http/context.h"

namespace qelvar::services {
class StatsCache;
}

namespace qelvar::handlers {

// The process-wide statistics cache for the group handlers; set once by Setup.
inline services::StatsCache* GroupStatsCache = nullptr;
void SetStatsCache(services::StatsCache* cache);
// openwisp.default_system_password for the per-request configuration service; set once by Setup.
void SetGroupSystemPassword(std::string password);

void ListDeviceGroups(http::Context& c);
void CreateDeviceGroup(http::Context& c);
void GetDeviceGroup(http::Context& c);
void UpdateDeviceGroup(http::Context& c);
void DeleteDeviceGroup(http::Context& c);
void AddDevicesToGroup(http::Context& c);
void RemoveDevicesFromGroup(http::Context& c);
void GetGroupDevices(http::Context& c);
void ApplyGroupTemplates(http::Context& c);
void ExportGroups(http::Context& c);
void ImportGroups(http::Context& c);

}  // namespace qelvar::handlers

// The process-wide slots: services that shutdown or several handlers reach
// without a reference of their own. The composition root fills each one once
// while it builds (an empty slot means the service was not built) before the
// server serves; afterwards they are only read, so they need no lock.
// GlobalMonitorService, GroupStatsCache and ServerReady belong to the handler
// layer; GlobalWebSocketHub to the hub.
#pragma once

namespace qelvar::services {
class PingService;
class HealthMonitorService;
class DataRetentionService;
class WifiSessionV3Service;
class FirmwareUpgradeService;
class LogStreamService;
class StatsCache;
}  // namespace qelvar::services

namespace qelvar::discovery {
class Service;
}

namespace qelvar::routes {

// Read by shutdown, in this order of stopping.
inline services::PingService* GlobalPingService = nullptr;
inline services::HealthMonitorService* GlobalHealthMonitor = nullptr;
inline services::DataRetentionService* GlobalDataRetentionService = nullptr;
inline services::WifiSessionV3Service* GlobalWifiSessionService = nullptr;  // only when it started
inline services::FirmwareUpgradeService* GlobalFirmwareUpgradeService = nullptr;

inline services::LogStreamService* GlobalLogStreamService = nullptr;
inline discovery::Service* GlobalDiscoveryService = nullptr;
inline services::StatsCache* GlobalStatsCache = nullptr;

}  // namespace qelvar::routes

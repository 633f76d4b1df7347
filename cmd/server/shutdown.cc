// The shutdown watcher and the ordered stop of the services.
#include <signal.h>

#include <chrono>

#include "cmd/server/process.h"
#include "cmd/server/startup.h"
#include "internal/api/handlers/device_common.h"
#include "internal/api/routes/slots.h"
#include "internal/database/database.h"
#include "internal/services/admin/admin.h"
#include "internal/services/firmware/firmware.h"
#include "internal/services/monitoring/monitoring.h"
#include "internal/services/wifi/wifi.h"
#include "pkg/logger/logger.h"

namespace qelvar::server {

void stopServices(const ConsoleLogger& console) {
  const logger::Logger& log = logger::MainLogger();
  log.Info("Stopping application services");
  // In this order; a service whose slot is empty is skipped with its lines.
  if (routes::GlobalPingService != nullptr) {
    log.Debug("Stopping ping service");
    routes::GlobalPingService->Stop();
    log.Info("Ping service stopped");
  }
  if (routes::GlobalHealthMonitor != nullptr) {
    log.Debug("Stopping health monitor service");
    routes::GlobalHealthMonitor->StopMonitoring();
    log.Info("Health monitor service stopped");
    console.Info("❌ Health monitor service stopped");
  }
  if (routes::GlobalDataRetentionService != nullptr) {
    log.Debug("Stopping data retention service");
    routes::GlobalDataRetentionService->Stop();
    log.Info("Data retention service stopped");
    console.Info("❌ Data retention service stopped");
  }
  if (routes::GlobalWifiSessionService != nullptr) {
    log.Debug("Stopping WiFi session V3 service");
    routes::GlobalWifiSessionService->Stop();
    log.Info("WiFi session V3 service stopped and data persisted");
  }
  if (routes::GlobalFirmwareUpgradeService != nullptr) {
    log.Debug("Stopping firmware upgrade queue");
    if (auto st = routes::GlobalFirmwareUpgradeService->Queue().Shutdown(std::chrono::seconds(30)); !st) {
      log.Error("Firmware upgrade queue shutdown error", {logger::Err(st.error())});
    }
    log.Info("Firmware upgrade queue stopped");
  }
  log.Info("All services stop procedures initiated");
}

void handleGracefulShutdown(const ConsoleLogger& console, HttpServer& server) {
  // Only this thread takes the signals (they are blocked everywhere); once it
  // has one it stops waiting, so a second signal has no effect.
  const sigset_t set = ShutdownSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  const logger::Logger& log = logger::MainLogger();
  log.Info("Shutdown signal received, initiating graceful shutdown");
  const auto start = std::chrono::steady_clock::now();

  // The server keeps accepting requests while the services stop.
  stopServices(console);

  if (auto down = server.Shutdown(std::chrono::seconds(30)); !down) {
    log.Error("HTTP server forced to shutdown", {logger::Err(down.error())});
    PrintLine(fmt::format("[MAIN] Error during server shutdown: {}", down.error().What()));
  }
  // Last: no request can queue a write any more, so the monitoring write
  // queue drains and the metrics store closes with every accepted sample in it.
  if (const auto& monitor = handlers::GlobalMonitorService()) {
    log.Debug("Closing monitor service");
    monitor->Close();
    log.Info("Monitor service closed, write queue drained");
  }
  // The WAL copied into the database file and emptied, and the writer lock
  // kept until the end, so that no later write (a timer's) leaves it long
  // again: the data directory holds the database alone.
  if (orm::DB& db = database::DB(); db.Valid()) {
    if (auto st = db.Pool().TruncateWal(std::chrono::seconds(2), true); !st) {
      log.Warn("WAL checkpoint at shutdown failed", {logger::Err(st.error())});
    }
  }
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log.Info("Graceful shutdown completed", {{"shutdown_duration_ms", ms}});
  console.Sync();
  ExitProcess(0);
}

}  // namespace qelvar::server

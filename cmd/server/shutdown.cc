// The shutdown watcher and the ordered stop of the services.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
namespace {

using Clock = std::chrono::steady_clock;

// From the signal to the exit with no upgrade running: each stage waits with
// a limit of its own, but a writer that holds the database can chain those
// waits (the sessions stored, the metrics queue drained, the WAL copied), so
// the stop as a whole has this deadline too. 2 s of the 35 promised are left
// for the last log lines and the exit itself.
constexpr Clock::duration kStopDeadline = std::chrono::seconds(33);

// Ends the process with status 1 when the stop has not ended by its
// deadline, naming the stage it was in. The upgrade queue's own wait (at most
// 30 s, and only while upgrades run) moves the deadline by as long as it took.
class StopDeadline {
 public:
  StopDeadline(const ConsoleLogger& console, Clock::duration limit) : state_(std::make_shared<State>()) {
    state_->deadline = Clock::now() + limit;
    std::thread([state = state_, &console] { Watch(*state, console); }).detach();
  }

  void Stage(const char* name) {
    std::lock_guard lk(state_->mu);
    state_->stage = name;
  }
  void Extend(Clock::duration by) {
    std::lock_guard lk(state_->mu);
    state_->deadline += by;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point deadline;
    const char* stage = "stopping the services";
  };

  static void Watch(State& st, const ConsoleLogger& console) {
    std::unique_lock lk(st.mu);
    // The stop's own end is the exit, so only the deadline ends this wait.
    while (Clock::now() < st.deadline) st.cv.wait_until(lk, st.deadline);
    const std::string stage = st.stage;
    lk.unlock();
    logger::MainLogger().Error("Graceful shutdown timed out, exiting", {{"stage", stage}});
    PrintLine(fmt::format("[MAIN] Graceful shutdown timed out while {}; exiting", stage));
    console.Sync();
    ExitProcess(1);
  }

  std::shared_ptr<State> state_;
};

void stopServices(const ConsoleLogger& console, StopDeadline& deadline) {
  const logger::Logger& log = logger::MainLogger();
  log.Info("Stopping application services");
  // In this order; a service whose slot is empty is skipped with its lines.
  if (routes::GlobalPingService != nullptr) {
    log.Debug("Stopping ping service");
    deadline.Stage("stopping the ping service");
    routes::GlobalPingService->Stop();
    log.Info("Ping service stopped");
  }
  if (routes::GlobalHealthMonitor != nullptr) {
    log.Debug("Stopping health monitor service");
    deadline.Stage("stopping the health monitor");
    routes::GlobalHealthMonitor->StopMonitoring();
    log.Info("Health monitor service stopped");
    console.Info("❌ Health monitor service stopped");
  }
  if (routes::GlobalDataRetentionService != nullptr) {
    log.Debug("Stopping data retention service");
    deadline.Stage("stopping data retention");
    routes::GlobalDataRetentionService->Stop();
    log.Info("Data retention service stopped");
    console.Info("❌ Data retention service stopped");
  }
  if (routes::GlobalWifiSessionService != nullptr) {
    log.Debug("Stopping WiFi session V3 service");
    deadline.Stage("storing the Wi-Fi sessions");
    routes::GlobalWifiSessionService->Stop();
    log.Info("WiFi session V3 service stopped and data persisted");
  }
  if (routes::GlobalFirmwareUpgradeService != nullptr) {
    log.Debug("Stopping firmware upgrade queue");
    deadline.Stage("stopping the upgrade queue");
    const auto queue_start = Clock::now();
    const auto down = routes::GlobalFirmwareUpgradeService->Queue().Shutdown(std::chrono::seconds(30));
    deadline.Extend(Clock::now() - queue_start);
    if (!down) log.Error("Firmware upgrade queue shutdown error", {logger::Err(down.error())});
    log.Info("Firmware upgrade queue stopped");
  }
  log.Info("All services stop procedures initiated");
}

}  // namespace

void handleGracefulShutdown(const ConsoleLogger& console, HttpServer& server) {
  // Only this thread takes the signals (they are blocked everywhere); once it
  // has one it stops waiting, so a second signal has no effect.
  const sigset_t set = ShutdownSignals();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  const logger::Logger& log = logger::MainLogger();
  log.Info("Shutdown signal received, initiating graceful shutdown");
  const auto start = Clock::now();
  StopDeadline deadline(console, kStopDeadline);

  // The server keeps accepting requests while the services stop.
  stopServices(console, deadline);

  deadline.Stage("shutting the HTTP server down");
  if (auto down = server.Shutdown(std::chrono::seconds(30)); !down) {
    log.Error("HTTP server forced to shutdown", {logger::Err(down.error())});
    PrintLine(fmt::format("[MAIN] Error during server shutdown: {}", down.error().What()));
  }
  // Last: no request can queue a write any more, so the monitoring write
  // queue drains and the metrics store closes with every accepted sample in it.
  if (const auto& monitor = handlers::GlobalMonitorService()) {
    log.Debug("Closing monitor service");
    deadline.Stage("draining the metrics write queue");
    monitor->Close();
    log.Info("Monitor service closed, write queue drained");
  }
  // The WAL copied into the database file and emptied, and the writer lock
  // kept until the end, so that no later write (a timer's) leaves it long
  // again: the data directory holds the database alone.
  if (orm::DB& db = database::DB(); db.Valid()) {
    deadline.Stage("copying the WAL into the database");
    if (auto st = db.Pool().TruncateWal(std::chrono::seconds(2), true); !st) {
      log.Warn("WAL checkpoint at shutdown failed", {logger::Err(st.error())});
    }
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log.Info("Graceful shutdown completed", {{"shutdown_duration_ms", ms}});
  console.Sync();
  ExitProcess(0);
}

}  // namespace qelvar::server

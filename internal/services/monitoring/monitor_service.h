// MonitorService: the one monitoring service of the process. It takes the
// agents' monitoring documents (CollectMetrics) and stores them:
//  - default mode, the SQL path: in one transaction, metric samples
//    (device_metrics), wireless performance rows and the device's status row
//    (monitoring_statuses), plus the device's name and addresses; reports that
//    arrive together share one commit (sql::CommitGroup), each in a save
//    point of its own, so each still stands or falls alone; the Wi-Fi
//    client sets go to the session engine once the transaction has ended;
//  - packaged mode: the status record and the samples in one transaction of
//    the metrics key-value store, written before the report is answered; the
//    device changes on a delayed task, its modification time through the
//    write scheduler, the Wi-Fi sets through the engine's queue once the
//    report is stored. No SQL write happens on the request thread.
// It also reads the latest status (key-value record first, SQL row as the
// fallback), stores ping results, and owns the write scheduler with its store.
//
// Built once by the composition root; the setters run before the server
// serves, afterwards its fields are only read. Every writer of a device's
// key-value status record holds the store's StatusRecordMu() from its read to
// its write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/database/metrics_kv_store.h"
#include "internal/models/device.h"
#include "internal/models/monitoring_records.h"
#include "internal/services/monitoring/db_write_scheduler.h"
#include "internal/services/wifi/wifi.h"
#include "pkg/logger/logger.h"
#include "pkg/netjson/monitoring.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::core {
class WorkerPool;
}
namespace qelvar::sql {
class CommitGroup;
}

namespace qelvar::kv {
class UnopenedStore;
}

namespace qelvar::services {

class DeviceService;
class HealthMonitorService;
class WifiAsyncQueue;
class WifiSessionV3Service;

// The monitoring loggers' shared form: INFO, JSON, one console output at
// INFO, `module` at DEBUG, and a limit of `burst` entries per 60 s when
// `burst` is above 0.
logger::Logger NewMonitoringLogger(std::string_view module, int burst);

// The values the packaged path last logged for a device, and when.
struct LastMetricState {
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double ChipTemperature = 0;
  int WifiClients = 0;
  core::TimePoint LastLogTime{};
};

// What the intake needs of the Wi-Fi session engine: one interface's client
// set (one entry per client MAC) for one device.
// `device_known`: the intake read the device row just before, so the engine
// need not read it again.
using WifiClientsUpdater =
    std::function<core::Status(std::string_view device_uuid, const WifiClientTable& clients, bool device_known)>;
// Queues such a set without waiting (it moves into the queue); false when the
// queue dropped it.
using WifiClientsEnqueuer =
    std::function<bool(std::string_view device_uuid, WifiClientTable&& clients, bool device_known)>;

// Seams for tests and benchmarks; the defaults are the real process.
struct MonitorServiceOptions {
  std::optional<bool> packaged;       // default: IS_PACKAGED == "true"
  std::optional<logger::Logger> log;  // default: the "monitor" module logger
  DBWriteSchedulerOptions scheduler;
  // The pause before a packaged device update runs.
  std::chrono::nanoseconds device_update_delay = std::chrono::milliseconds(100);
  // Between the attempts of a packaged device update (after the first, the second).
  std::chrono::nanoseconds retry_wait_1 = std::chrono::milliseconds(50);
  std::chrono::nanoseconds retry_wait_2 = std::chrono::milliseconds(100);
  // Runs inside the SQL path's transaction before the status is stored (tests
  // raise a fault here).
  std::function<void()> inside_transaction;
  // Told every packaged report's samples before they are stored (tests).
  std::function<void(const MetricsBatch&)> on_packaged_batch;
  // Runs the packaged device update statement (tests make it fail).
  std::function<core::Status(std::string_view sql, const std::vector<sql::Value>& args)> device_update_exec;
  // Between the tries to open the metrics store after it could not be opened.
  std::chrono::nanoseconds store_open_retry = std::chrono::seconds(1);
};

class MonitorService : public std::enable_shared_from_this<MonitorService> {
 public:
  ~MonitorService();
  MonitorService(const MonitorService&) = delete;
  MonitorService& operator=(const MonitorService&) = delete;

  // ---- start-up wiring
  void SetWifiSessionService(WifiSessionV3Service* service);
  // The same seam without the engine (tests): `enqueue` may be empty, and the
  // packaged path then hands each set to `update` directly.
  void SetWifiClientsUpdater(WifiClientsUpdater update, WifiClientsEnqueuer enqueue, std::string service_type);
  void SetHealthMonitor(HealthMonitorService* monitor);
  HealthMonitorService* GetHealthMonitor() const { return healthMonitor_; }

  // ---- intake
  // `device`: the device as the caller authenticated the report with it
  // (optional); the packaged path then reads it neither for its name and
  // address check nor in the session engine.
  core::Status CollectMetrics(std::string_view device_uuid, const netjson::NetJSONMonitoring& doc,
                              std::string_view client_ip, const models::AgentDevice* device = nullptr);

  // ---- status reads
  // The key-value record, else the SQL row, else the default status.
  core::Result<models::MonitoringStatus> GetMonitoringStatusV2(std::string_view device_uuid);
  // GetMonitoringStatusV2 of each device, in order, for passes over the
  // fleet: the SQL rows are read a chunk of devices at a time, and a status
  // of the key-value record comes from the figures kept in memory beside the
  // records (see RatedFigures), so it holds only those: Status, LastSeen,
  // CPUUsage, MemoryUsage, DiskUsage, PingLoss and SignalStrength.
  std::vector<core::Result<models::MonitoringStatus>> GetMonitoringStatusesV2(
      const std::vector<std::string>& device_uuids);
  core::Result<models::MonitoringStatus> GetMonitoringStatus(std::string_view device_uuid);
  // The SQL row alone; not-found when there is none.
  core::Result<models::MonitoringStatus> GetDeviceStatus(std::string_view device_uuid);
  // The SQL fallback alone.
  core::Result<models::MonitoringStatus> GetMonitoringStatusLegacy(std::string_view device_uuid);
  // An entry for every UUID asked for; never an error.
  core::Result<std::map<std::string, models::MonitoringStatus>> BatchGetMonitoringStatuses(
      const std::vector<std::string>& device_uuids);
  core::Result<std::vector<models::MonitoringStatus>> GetAllDeviceStatuses(std::string_view status_filter);
  core::Result<std::vector<models::MonitoringStatus>> GetAllMonitoringStatuses(std::string_view status_filter,
                                                                               std::string_view organization);

  // ---- ping results
  core::Status UpdatePingStatus(std::string_view device_uuid, bool reachable, double rtt_ms, double loss_percent);
  core::Result<std::vector<database::TimeSeriesPoint>> GetPingMetrics(std::string_view device_uuid,
                                                                      core::TimePoint from, core::TimePoint to);
  // Puts the prober's 7-day uptime percentage into the device's status record,
  // where the status reads find it; a device without a record gets none.
  void RecordUptimePercentage(std::string_view device_uuid, double percentage);

  // ---- the rest of the status methods
  core::Status ClearDeviceMonitoring(std::string_view device_uuid);
  core::Status CheckAndCreateAlerts(std::string_view device_uuid);
  // Closes the Wi-Fi queue and the write scheduler (which drains its queue and
  // closes the store). Safe to call more than once.
  void Close();

  // ---- parts
  // Absent until the store opens: at start, or later when it could not open
  // then (a full disk) and a retry did.
  database::MetricsKVStore* KVStore() const { return kvStore_.load(std::memory_order_acquire); }
  // The session engine, or null before SetWifiSessionService.
  WifiSessionV3Service* WifiSessions() const { return wifiSessionService_; }
  DBWriteScheduler* Scheduler() const { return scheduler_.load(std::memory_order_acquire); }
  orm::DB& DB() { return db_; }
  const logger::Logger& Logger() const { return logger_; }
  bool Packaged() const;

 private:
  friend std::shared_ptr<MonitorService> NewMonitorService(orm::DB db, std::string data_dir,
                                                           MonitorServiceOptions options);
  MonitorService(orm::DB db, MonitorServiceOptions options);

  struct Interfaces;  // the Wi-Fi sets of one report, in interface order, and whether the device was read
  struct SQLReport;   // the rows of one report on the SQL path, made before its transaction
  // Log lines of a transaction body, written once the run that counts has ended.
  using HeldLines = std::vector<std::function<void()>>;
  core::Status collectMetricsSQL(std::string_view device_uuid, const netjson::NetJSONMonitoring& doc,
                                 std::string_view client_ip, const models::AgentDevice* device, Interfaces& sets,
                                 std::optional<models::MonitoringStatus>& stored);
  core::Status guardCollecting(std::string_view device_uuid, const std::function<core::Status()>& step);
  core::Status prepareSQLReport(std::string_view device_uuid, const netjson::NetJSONMonitoring& doc, SQLReport& report,
                                Interfaces& sets);
  void addResourceSamples(std::string_view device_uuid, const netjson::ResourcesInfo& resources, SQLReport& report);
  double primaryDiskUsage(std::string_view device_uuid, const std::vector<netjson::DiskInfo>& disks);
  void addInterfaceSamples(std::string_view device_uuid, const std::vector<netjson::InterfaceInfo>& interfaces,
                           SQLReport& report, Interfaces& sets);
  void updateDeviceRow(orm::DB& tx, std::string_view device_uuid, const std::string& hostname,
                       std::string_view client_ip, Interfaces& sets, HeldLines& lines);
  core::Status insertSamples(sql::Querier& q, std::string_view device_uuid, const SQLReport& report,
                             core::TimePoint report_time, HeldLines& lines);
  void insertWirelessPerformance(orm::DB& tx, std::string_view device_uuid,
                                 const std::vector<models::WirelessPerformanceMetric>& performance,
                                 core::TimePoint report_time, HeldLines& lines);
  core::Status storeStatusRow(orm::DB& tx, std::string_view device_uuid, models::MonitoringStatus row,
                              core::TimePoint report_time, std::optional<models::MonitoringStatus>& stored);
  void recordReportedStatus(const models::MonitoringStatus& status);
  core::Status collectMetricsPackaged(std::string_view device_uuid, const netjson::NetJSONMonitoring& doc,
                                      std::string_view client_ip, const models::AgentDevice* device);
  void handOverWifiSets(std::string_view device_uuid, const Interfaces& sets);
  void callWifiUpdate(std::string_view device_uuid, std::string_view interface_name, const WifiClientTable& set,
                      bool device_known, std::string_view failure_message);
  void startDeviceUpdate(std::string device_uuid, std::vector<std::pair<std::string, std::string>> changes);
  void runDeviceUpdate(const std::string& device_uuid, const std::vector<std::pair<std::string, std::string>>& changes);
  bool shouldLogPackaged(std::string_view device_uuid, const LastMetricState& now, std::vector<std::string>& changes);

  // The key-value record as a status (logging as the status reads do), or none.
  std::optional<models::MonitoringStatus> kvStatus(std::string_view device_uuid);
  core::Result<models::MonitoringStatus> sqlFallback(std::string_view device_uuid, bool wide_times);
  core::Result<std::map<std::string, models::MonitoringStatus>> sqlBatchRead(const std::vector<std::string>& uuids);

  // What a health pass rates and checks alerts by, of one device's key-value
  // status record: kept for every record the store holds, replaced as the
  // store writes it, so a pass over the fleet neither reads nor parses one.
  struct RatedFigures {
    std::string Status;
    core::TimePoint LastSeen{};
    double CPUUsage = 0;
    double MemoryUsage = 0;
    double DiskUsage = 0;
    double PingLoss = 0;
    int SignalStrength = 0;
    int64_t ExpiresAt = 0;  // Unix seconds, as the record's own
  };
  void noteStatusRecord(std::string_view device_uuid, const nlohmann::json* record, int64_t expires_at);
  // Fills figures_ from the store once; false when the store cannot be read.
  bool loadRatedFigures();
  static RatedFigures FiguresOfRecord(std::string_view device_uuid, const nlohmann::json& record, int64_t expires_at);
  static models::MonitoringStatus StatusOfFigures(std::string_view device_uuid, const RatedFigures& f);

  orm::DB db_;
  MonitorServiceOptions options_;
  logger::Logger logger_;
  std::shared_ptr<logger::AdaptiveSampler> rateLimiter_;

  std::shared_mutex figuresMu_;  // guards figures_ and figuresLoaded_
  std::unordered_map<std::string, RatedFigures> figures_;
  bool figuresLoaded_ = false;

  // Set during start-up, read-only afterwards.
  WifiSessionV3Service* wifiSessionService_ = nullptr;
  WifiClientsUpdater wifiUpdate_;
  WifiClientsEnqueuer wifiEnqueue_;
  std::unique_ptr<WifiAsyncQueue> wifiAsyncQueue_;  // built for the attached engine
  HealthMonitorService* healthMonitor_ = nullptr;

  // The write scheduler and its store: opened by NewMonitorService, or by
  // the retry of an open that failed; set once, never unset.
  std::atomic<DBWriteScheduler*> scheduler_{nullptr};
  std::atomic<database::MetricsKVStore*> kvStore_{nullptr};
  std::mutex openMu_;  // guards dbScheduler_, unopened_ and the open against Close
  std::unique_ptr<DBWriteScheduler> dbScheduler_;
  std::unique_ptr<kv::UnopenedStore> unopened_;  // while the store could not be opened
  // Opens the scheduler and its store; false when that failed.
  bool openScheduler(const std::string& data_dir);
  // Tries openScheduler again every retry interval until it succeeds or the
  // service closes.
  static void retryOpen(const std::weak_ptr<MonitorService>& weak, std::string data_dir);

  std::shared_mutex metricsMutex_;  // guards lastMetrics_
  std::map<std::string, LastMetricState, std::less<>> lastMetrics_;

  std::unique_ptr<core::WorkerPool> devicePool_;  // the packaged device updates
  std::unique_ptr<sql::CommitGroup> sqlGroup_;    // the default-mode reports' shared commits
  std::atomic<bool> closed_{false};
};

// Builds the service; a part that cannot be built (the store, the scheduler)
// stays absent and is logged. Never fails.
std::shared_ptr<MonitorService> NewMonitorService(orm::DB db, std::string data_dir, MonitorServiceOptions options = {});

// Gives a device service what it reads of monitoring: the device lists'
// batch status read and the metrics store for a new device's initial status
// record. Both keep `monitor` alive; a null `monitor` gives nothing.
void ConnectDeviceService(DeviceService& devices, const std::shared_ptr<MonitorService>& monitor);

// The status of a device that has neither a key-value record nor a SQL row.
models::MonitoringStatus DefaultMonitoringStatus(std::string_view device_uuid);
// A key-value status record read into a status by the readers' table.
models::MonitoringStatus StatusFromRecord(std::string_view device_uuid, const nlohmann::json& record);

}  // namespace qelvar::services

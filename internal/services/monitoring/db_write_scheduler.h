// DBWriteScheduler: takes monitoring writes off the request threads. Producers
// submit write requests without waiting; one loop thread gathers them into
// batches (100 requests, or what arrived within a 5 ms tick), runs each batch
// in priority order and executes the requests one by one: metric samples go
// to the metrics key-value store, every other request runs in a SQL
// transaction of its own. The SQL requests of one batch share one commit (each
// transaction a save point of it, so a failing one leaves the others be); when
// that commit fails, they run again alone. They run by priority and, within
// one priority, in arrival order. The scheduler opens that store and owns it;
// there is one scheduler per process (the monitor service's).
//
// A full queue (20000 requests) drops the submission with a WARN; a failed
// request is logged at ERROR and counted, never retried. Close refuses later
// submissions, executes everything queued, then closes the store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/database/metrics_kv_store.h"
#include "pkg/logger/logger.h"
#include "platform/core/bounded_queue.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"

namespace qelvar::services {

// One sample of a batch.
struct MetricEntry {
  std::string ID;  // a fresh UUID per sample, given when the SQL form stores it
  std::string MetricType;
  std::string Key;  // empty, an interface, or "interface:band"
  double Value = 0;
};

// The samples of one report (or one ping result); every sample takes the
// batch's time when stored.
struct MetricsBatch {
  std::string DeviceUUID;
  std::vector<MetricEntry> Metrics;
  core::TimePoint Timestamp{};

  MetricsBatch() = default;
  MetricsBatch(std::string device_uuid, core::TimePoint timestamp)
      : DeviceUUID(std::move(device_uuid)), Timestamp(timestamp) {}
  void AddCustomMetric(std::string metric_type, std::string key, double value);
  // Only a temperature above 0.
  void AddChipTemperatureMetric(double value);
  // The samples in the key-value store's form, appended to `entries`.
  void AppendKVEntries(std::vector<database::MetricsEntry>& entries) const;
};

struct MonitoringStatusUpdate {
  std::string DeviceUUID;
  std::string Status;
  int64_t Uptime = 0;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double DiskUsage = 0;
  double ChipTemperature = 0;
  int WifiClients = 0;
  std::string PingStatus;
  double PingRTT = 0;
  double PingLoss = 0;
  std::string LastPingCheck;
  core::TimePoint Timestamp{};
};

// `Updates` is carried but not applied: the request only stamps "modified".
struct DeviceUpdate {
  std::string DeviceUUID;
  std::map<std::string, std::string> Updates;
  core::TimePoint Timestamp{};
};

class WriteRequest {
 public:
  virtual ~WriteRequest() = default;
  // Writes the request into the SQL transaction it is given.
  virtual core::Status Execute(sql::Querier& tx) = 0;
  virtual const std::string& GetDeviceUUID() const = 0;
  virtual int GetPriority() const = 0;
  virtual bool IsMetricsRequest() const = 0;

  // When it was submitted (for the submit-to-commit figure).
  std::chrono::steady_clock::time_point submitted{};
};

class StatusWriteRequest : public WriteRequest {
 public:
  explicit StatusWriteRequest(MonitoringStatusUpdate update, int priority = 3)
      : Update(std::move(update)), Priority(priority) {}
  core::Status Execute(sql::Querier& tx) override;
  const std::string& GetDeviceUUID() const override { return Update.DeviceUUID; }
  int GetPriority() const override { return Priority; }
  bool IsMetricsRequest() const override { return false; }

  MonitoringStatusUpdate Update;
  int Priority;
};

class MetricsWriteRequest : public WriteRequest {
 public:
  explicit MetricsWriteRequest(MetricsBatch batch, int priority = 1) : Batch(std::move(batch)), Priority(priority) {}
  // The SQL form: one device_metrics row per sample.
  core::Status Execute(sql::Querier& tx) override;
  // Writes the batch into the key-value store.
  core::Status ExecuteKV(database::MetricsKVStore& store) const;
  const std::string& GetDeviceUUID() const override { return Batch.DeviceUUID; }
  int GetPriority() const override { return Priority; }
  bool IsMetricsRequest() const override { return true; }

  MetricsBatch Batch;
  int Priority;
};

class DeviceWriteRequest : public WriteRequest {
 public:
  explicit DeviceWriteRequest(DeviceUpdate update, int priority = 0) : Update(std::move(update)), Priority(priority) {}
  core::Status Execute(sql::Querier& tx) override;
  const std::string& GetDeviceUUID() const override { return Update.DeviceUUID; }
  int GetPriority() const override { return Priority; }
  bool IsMetricsRequest() const override { return false; }

  DeviceUpdate Update;
  int Priority;
};

struct DBSchedulerStats {
  int64_t TotalWrites = 0;
  int64_t FailedWrites = 0;
  int QueueSize = 0;  // the queue length at the last update
  core::TimePoint LastWriteTime{};
  std::chrono::nanoseconds AverageLatency{0};
  int HighWaterMark = 0;  // the longest queue a submission met
};

// Seams for tests and benchmarks; the defaults are the real process.
struct DBWriteSchedulerOptions {
  size_t queue_capacity = 20000;
  size_t max_batch_size = 100;
  std::chrono::nanoseconds batch_timeout = std::chrono::milliseconds(5);
  database::MetricsKVStoreOptions store;
  // Called on the loop thread after each request: when it was submitted, and
  // whether it succeeded.
  std::function<void(std::chrono::steady_clock::time_point submitted, bool ok)> on_done;
  // Called with each batch in the order it runs (tests).
  std::function<void(const std::vector<std::shared_ptr<WriteRequest>>& ordered)> on_batch;
};

class DBWriteScheduler {
 public:
  ~DBWriteScheduler();
  DBWriteScheduler(const DBWriteScheduler&) = delete;
  DBWriteScheduler& operator=(const DBWriteScheduler&) = delete;

  // Never waits: true when queued.
  bool SubmitWrite(std::shared_ptr<WriteRequest> request);
  bool SubmitMetrics(MetricsBatch batch);
  bool SubmitStatus(MonitoringStatusUpdate update);
  bool SubmitDevice(DeviceUpdate update);

  DBSchedulerStats GetStats() const;
  database::MetricsKVStore* GetKVStore() const { return store_.get(); }
  // Refuses later submissions, executes what is queued, closes the store.
  // A second call does nothing.
  void Close();

 private:
  friend core::Result<std::unique_ptr<DBWriteScheduler>> NewDBWriteScheduler(logger::Logger log,
                                                                             std::shared_ptr<sql::Pool> pool,
                                                                             const std::string& data_dir,
                                                                             DBWriteSchedulerOptions options);
  DBWriteScheduler(logger::Logger log, std::shared_ptr<sql::Pool> pool, std::unique_ptr<database::MetricsKVStore> store,
                   DBWriteSchedulerOptions options);

  void writeLoop(std::stop_token stop);
  void processBatch(std::vector<std::shared_ptr<WriteRequest>>& batch);
  bool processSingleRequest(WriteRequest& request);
  // The SQL requests of a batch under one commit; the number that succeeded.
  int64_t processSQLiteGroup(const std::vector<WriteRequest*>& requests);
  // The metric requests of a batch in one store write; the number that succeeded.
  int64_t processKVGroup(const std::vector<MetricsWriteRequest*>& requests);
  core::Status processKVRequest(WriteRequest& request, std::chrono::steady_clock::time_point start);
  core::Status processSQLiteRequest(WriteRequest& request, std::chrono::steady_clock::time_point start);
  // Begin, execute, commit, with the failure logs; no statistics.
  core::Status runSQLiteRequest(WriteRequest& request, std::chrono::steady_clock::time_point start);
  // Tells the request's observers its outcome.
  void report(WriteRequest& request, const core::Status& st);
  void updateStats(std::chrono::nanoseconds latency, bool success);

  logger::Logger logger_;
  std::shared_ptr<sql::Pool> db_;
  std::unique_ptr<database::MetricsKVStore> store_;
  DBWriteSchedulerOptions options_;
  core::BoundedQueue<std::shared_ptr<WriteRequest>> writeChan_;

  std::shared_mutex close_mu_;  // guards closed_; held shared by every submission
  bool closed_ = false;
  std::mutex close_once_mu_;  // one Close at a time
  bool close_done_ = false;   // guarded by close_once_mu_

  mutable std::shared_mutex mu_;  // guards stats_
  DBSchedulerStats stats_;
  std::atomic<int> high_water_{0};

  std::jthread loop_;
};

// Opens the metrics store under `data_dir` and starts the loop.
core::Result<std::unique_ptr<DBWriteScheduler>> NewDBWriteScheduler(logger::Logger log, std::shared_ptr<sql::Pool> pool,
                                                                    const std::string& data_dir,
                                                                    DBWriteSchedulerOptions options = {});

}  // namespace qelvar::services

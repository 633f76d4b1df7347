// DataRetentionService: removes old rows once a day at 02:00 local time by
// the retention policies of the settings store. Each removal deletes in
// batches, a transaction each, until a batch comes back short, so a run over
// millions of rows holds the writer lock only one batch at a time. A batch is
// sized for its statement to take about `batch_time` (within 100 and
// `batch_size` rows), so no other writer waits long behind it. Between two
// batches the WAL they wrote is copied back once it has grown (the pool's
// checkpoint, without the writer lock), so neither a checkpoint under that
// lock nor an ever longer WAL comes of a long run.
// Every run also prunes the Wi-Fi snapshots older than 30 days through the
// session engine's hook.
//
// Start and Stop come from the composition root and the shutdown sequence,
// one after the other; the schedule thread is the only one running cleanups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {
class SettingsRepository;
}

namespace qelvar::services {

struct DataRetentionOptions {
  // The clock of the schedule and the cutoffs.
  std::function<core::TimePoint()> now = core::Now;
  // Prunes the Wi-Fi snapshots; returns the rows removed. None: skipped.
  std::function<core::Result<int64_t>()> prune_session_history;
  int64_t batch_size = 20000;  // the largest batch
  // The time a batch's statement aims at; its commit comes on top.
  std::chrono::milliseconds batch_time{30};
};

// The batches the service has run since it was made, for benchmarks and tools.
struct RetentionBatchFigures {
  int64_t batches = 0;
  std::chrono::nanoseconds total{0};    // time inside the batches' transactions
  std::chrono::nanoseconds longest{0};  // the longest batch
};

class DataRetentionService {
 public:
  DataRetentionService(orm::DB db, std::shared_ptr<repository::SettingsRepository> repo, const logger::Logger& log,
                       DataRetentionOptions options = {});
  ~DataRetentionService();
  DataRetentionService(const DataRetentionService&) = delete;
  DataRetentionService& operator=(const DataRetentionService&) = delete;

  // Arms the daily run; "data retention service is already running" when armed.
  core::Status Start();
  // Disarms it; a run in progress goes on to its end. Nothing when stopped.
  void Stop();
  bool IsRunning() const { return running_; }

  // One run as the schedule makes it, at `now` (exposed for tests and tools).
  void performCleanup(core::TimePoint now);
  // When the schedule next runs after `now`.
  static core::TimePoint NextRun(core::TimePoint now);
  RetentionBatchFigures BatchFigures() const;

 private:
  void cleanupByPolicy(std::string_view category, std::string_view sub_category, core::TimePoint cutoff,
                       core::TimePoint now);
  void cleanupMonitoringData(std::string_view sub, core::TimePoint cutoff);
  void cleanupLogs(std::string_view sub, core::TimePoint cutoff);
  void cleanupConfigData(std::string_view sub, core::TimePoint cutoff);
  void cleanupAlerts(std::string_view sub, core::TimePoint cutoff);
  void cleanupFirmwareData(std::string_view sub, core::TimePoint cutoff, core::TimePoint now);
  void cleanupUpgradeOperations(core::TimePoint cutoff);
  // Runs `head` ("DELETE FROM t" or "UPDATE t SET ...", with `head_args`) on
  // the rows of `table` that match `where`, one transaction per batch until
  // a batch is short; the total, or the first failure (the batches committed
  // before it stay).
  core::Result<int64_t> InBatches(const std::string& head, const std::vector<sql::Value>& head_args,
                                  std::string_view table, std::string_view where, const std::vector<sql::Value>& args);
  void Loop(std::stop_token stop);

  orm::DB db_;
  std::shared_ptr<repository::SettingsRepository> repo_;
  logger::Logger log_;  // module "data_retention_service"
  DataRetentionOptions options_;
  bool running_ = false;           // touched by Start and Stop only
  mutable std::mutex figures_mu_;  // guards figures_
  RetentionBatchFigures figures_;
  std::mutex mu_;  // guards the wake-up of the schedule thread
  std::condition_variable_any wake_;
  std::jthread thread_;
};

std::unique_ptr<DataRetentionService> NewDataRetentionService(orm::DB db,
                                                              std::shared_ptr<repository::SettingsRepository> repo,
                                                              const logger::Logger& log,
                                                              DataRetentionOptions options = {});

}  // namespace qelvar::services

#include "internal/services/monitoring/db_write_scheduler.h"

#include <algorithm>
#include <utility>

#include "platform/core/uuid.h"

namespace qelvar::services {
namespace {

using logger::F;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kModule = "db_write_scheduler";
constexpr std::string_view kKVStorage = "MetricsKV";

std::string Since(Steady::time_point start) { return core::FormatDuration(Steady::now() - start); }

}  // namespace

// ---- batches and requests ------------------------------------------------------

void MetricsBatch::AddCustomMetric(std::string metric_type, std::string key, double value) {
  // Only the SQL form keeps an identifier: it is made there, for the whole
  // batch at once (the key-value store needs none).
  Metrics.push_back(MetricEntry{{}, std::move(metric_type), std::move(key), value});
}

void MetricsBatch::AddChipTemperatureMetric(double value) {
  if (value > 0) AddCustomMetric("chip_temperature", "", value);
}

void MetricsBatch::AppendKVEntries(std::vector<database::MetricsEntry>& entries) const {
  for (const MetricEntry& m : Metrics) {
    entries.push_back(database::MetricsEntry{DeviceUUID, m.MetricType, m.Key, m.Value, Timestamp});
  }
}

core::Status DeviceWriteRequest::Execute(sql::Querier& tx) {
  auto r = tx.Exec("UPDATE devices SET modified = ? WHERE uuid = ?",
                   {database::FormatUTCText(Update.Timestamp), Update.DeviceUUID});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status StatusWriteRequest::Execute(sql::Querier& tx) {
  const MonitoringStatusUpdate& u = Update;
  const std::string time_text = database::FormatUTCText(u.Timestamp);
  std::string ping_status = u.PingStatus;
  double ping_rtt = u.PingRTT;
  double ping_loss = u.PingLoss;
  std::string last_ping_check = u.LastPingCheck;
  // The ping columns survive a status update: they are read back first.
  auto row = tx.QueryRow(
      "SELECT ping_status, ping_rtt, ping_loss, last_ping_check FROM monitoring_statuses WHERE device_uuid = ?",
      {u.DeviceUUID});
  if (row) {
    ping_status = row->IsNull(0) ? "unknown" : row->Text(0);
    ping_rtt = row->IsNull(1) ? 0.0 : row->Real(1);
    ping_loss = row->IsNull(2) ? 0.0 : row->Real(2);
    last_ping_check = row->IsNull(3) ? time_text : row->Text(3);
  }
  auto r = tx.Exec(
      "REPLACE INTO monitoring_statuses (device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, "
      "disk_usage, load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
      "signal_strength, chip_temperature, last_ping_check, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {u.DeviceUUID, u.Status, time_text, u.Uptime, u.CPUUsage, u.MemoryUsage, u.DiskUsage, "[0,0,0]", ping_status,
       ping_rtt, ping_loss, 0.0, u.WifiClients, 0, u.ChipTemperature, last_ping_check, time_text, time_text});
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status MetricsWriteRequest::Execute(sql::Querier& tx) {
  // Clustered, as every sample row's id (core::NewClusteredUUIDs).
  auto ids = core::NewClusteredUUIDs(Batch.Metrics.size());
  if (!ids) return core::Fail(ids.error());
  for (size_t i = 0; i < Batch.Metrics.size(); ++i) {
    if (Batch.Metrics[i].ID.empty()) Batch.Metrics[i].ID = std::move((*ids)[i]);
  }
  const std::string time_text = database::FormatUTCText(Batch.Timestamp);
  for (const MetricEntry& m : Batch.Metrics) {
    auto r = tx.Exec(
        "INSERT INTO device_metrics (id, device_uuid, metric_type, \"key\", value, timestamp) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {m.ID, Batch.DeviceUUID, m.MetricType, m.Key, m.Value, time_text});
    if (!r) return core::Fail(r.error());
  }
  return core::Ok();
}

core::Status MetricsWriteRequest::ExecuteKV(database::MetricsKVStore& store) const {
  if (Batch.Metrics.empty()) return core::Ok();
  std::vector<database::MetricsEntry> entries;
  entries.reserve(Batch.Metrics.size());
  Batch.AppendKVEntries(entries);
  return store.WriteMetrics(entries);
}

// ---- the scheduler ---------------------------------------------------------------

core::Result<std::unique_ptr<DBWriteScheduler>> NewDBWriteScheduler(logger::Logger log, std::shared_ptr<sql::Pool> pool,
                                                                    const std::string& data_dir,
                                                                    DBWriteSchedulerOptions options) {
  log.Info("創建混合數據庫寫入調度器，打開指標鍵值存儲", {F("data_dir", data_dir), F("module", kModule)});
  auto store = database::MetricsKVStore::Open(data_dir, log, options.store);
  if (!store) {
    log.Error("創建指標鍵值存儲失敗", {logger::Err(store.error()), F("module", kModule)});
    return core::Fail(core::Wrap(store.error(), "failed to create metrics KV store"));
  }
  log.Info("指標鍵值存儲已創建", {F("module", kModule)});
  std::unique_ptr<DBWriteScheduler> s(
      new DBWriteScheduler(std::move(log), std::move(pool), std::move(*store), std::move(options)));
  s->logger_.Info("混合數據庫調度器已初始化（指標寫入鍵值存儲，其餘寫入SQLite）", {F("module", kModule)});
  return s;
}

DBWriteScheduler::DBWriteScheduler(logger::Logger log, std::shared_ptr<sql::Pool> pool,
                                   std::unique_ptr<database::MetricsKVStore> store, DBWriteSchedulerOptions options)
    : logger_(std::move(log)),
      db_(std::move(pool)),
      store_(std::move(store)),
      options_(std::move(options)),
      writeChan_(options_.queue_capacity) {
  loop_ = std::jthread([this](std::stop_token stop) { writeLoop(stop); });
}

DBWriteScheduler::~DBWriteScheduler() { Close(); }

bool DBWriteScheduler::SubmitWrite(std::shared_ptr<WriteRequest> request) {
  std::shared_lock lk(close_mu_);
  if (closed_) return false;
  request->submitted = Steady::now();
  // A refused push destroys its argument: push a copy, so that the request
  // can still be named in the warning.
  if (!writeChan_.TryPush(request)) {
    logger_.Warn("寫入隊列已滿", {F("device_uuid", request->GetDeviceUUID()),
                                  F("queue_size", static_cast<int64_t>(writeChan_.Size())), F("module", kModule)});
    return false;
  }
  const int size = static_cast<int>(writeChan_.Size());
  int seen = high_water_.load(std::memory_order_relaxed);
  while (size > seen && !high_water_.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  return true;
}

bool DBWriteScheduler::SubmitMetrics(MetricsBatch batch) {
  if (SubmitWrite(std::make_shared<MetricsWriteRequest>(std::move(batch), 1))) return true;
  logger_.Warn("❌ 指標批次提交失敗");
  return false;
}

bool DBWriteScheduler::SubmitStatus(MonitoringStatusUpdate update) {
  return SubmitWrite(std::make_shared<StatusWriteRequest>(std::move(update), 3));
}

bool DBWriteScheduler::SubmitDevice(DeviceUpdate update) {
  return SubmitWrite(std::make_shared<DeviceWriteRequest>(std::move(update), 0));
}

void DBWriteScheduler::writeLoop(std::stop_token stop) {
  std::vector<std::shared_ptr<WriteRequest>> batch;
  batch.reserve(options_.max_batch_size);
  const auto tick = options_.batch_timeout;
  auto next_tick = Steady::now() + tick;
  while (!stop.stop_requested()) {
    auto now = Steady::now();
    if (batch.empty()) {
      // A tick finds nothing to do until a request has come: an idle loop
      // sleeps until then instead of waking every tick, and goes on in the
      // ticker's rhythm from the request on.
      auto first = writeChan_.Pop(stop);
      if (!first) continue;
      batch.push_back(std::move(*first));
      now = Steady::now();
      if (next_tick <= now) next_tick = tick.count() > 0 ? next_tick + (now - next_tick) / tick * tick + tick : now;
      if (batch.size() >= options_.max_batch_size) {
        processBatch(batch);
        batch.clear();
        next_tick = Steady::now() + tick;
        continue;
      }
    }
    if (now >= next_tick) {
      if (!batch.empty()) {
        processBatch(batch);
        batch.clear();
      }
      // The ticker keeps its rhythm; a loop that fell behind skips the missed ticks.
      next_tick += tick;
      if (next_tick <= now) next_tick = now + tick;
      continue;
    }
    // Woken by a full batch, the tick or the stop, not by every request: a
    // request waits for the tick either way.
    writeChan_.TakeUpTo(options_.max_batch_size - batch.size(), next_tick, stop, batch);
    if (batch.size() >= options_.max_batch_size) {
      processBatch(batch);
      batch.clear();
      next_tick = Steady::now() + tick;
    }
  }
  if (!batch.empty()) processBatch(batch);
  // Submissions are refused by now: what is left runs alone, in queue order.
  writeChan_.Close();
  while (auto request = writeChan_.Pop()) processSingleRequest(**request);
}

void DBWriteScheduler::processBatch(std::vector<std::shared_ptr<WriteRequest>>& batch) {
  const auto start = Steady::now();
  // The SQL requests in arrival order, before the sort below scrambles equal
  // priorities: two updates of one device must land in the order they came.
  std::vector<WriteRequest*> sql;
  for (auto& request : batch) {
    if (!request->IsMetricsRequest()) sql.push_back(request.get());
  }
  std::stable_sort(sql.begin(), sql.end(),
                   [](const WriteRequest* a, const WriteRequest* b) { return a->GetPriority() > b->GetPriority(); });
  // The exchange sort the batch order is defined by (equal priorities may swap).
  for (size_t i = 0; i < batch.size(); ++i) {
    for (size_t j = i + 1; j < batch.size(); ++j) {
      if (batch[j]->GetPriority() > batch[i]->GetPriority()) std::swap(batch[i], batch[j]);
    }
  }
  if (options_.on_batch) options_.on_batch(batch);
  // The stores are apart: the samples (whose senders wait) go first, then the
  // SQL requests under one commit.
  std::vector<MetricsWriteRequest*> metrics;
  std::vector<WriteRequest*> other_metrics;  // of another type: the store takes only the batch form
  for (auto& request : batch) {
    if (!request->IsMetricsRequest()) continue;
    if (auto* m = dynamic_cast<MetricsWriteRequest*>(request.get())) {
      metrics.push_back(m);
    } else {
      other_metrics.push_back(request.get());
    }
  }
  int64_t successes = processKVGroup(metrics);
  for (WriteRequest* request : other_metrics) successes += processSingleRequest(*request) ? 1 : 0;
  successes += processSQLiteGroup(sql);
  const auto duration = Steady::now() - start;
  if (successes > 0) updateStats(duration / successes, true);
  if (duration > std::chrono::milliseconds(500) || batch.size() > 50) {
    logger_.Info("批量寫入完成", {F("batch_size", static_cast<int64_t>(batch.size())), F("success_count", successes),
                                  F("duration", core::FormatDuration(duration)),
                                  F("per_request", core::FormatDuration(duration / static_cast<int64_t>(batch.size()))),
                                  F("module", kModule)});
  }
}

bool DBWriteScheduler::processSingleRequest(WriteRequest& request) {
  const auto start = Steady::now();
  const core::Status st =
      request.IsMetricsRequest() ? processKVRequest(request, start) : processSQLiteRequest(request, start);
  report(request, st);
  return st.has_value();
}

void DBWriteScheduler::report(WriteRequest& request, const core::Status& st) {
  if (options_.on_done) options_.on_done(request.submitted, st.has_value());
}

int64_t DBWriteScheduler::processKVGroup(const std::vector<MetricsWriteRequest*>& requests) {
  int64_t successes = 0;
  if (requests.size() > 1) {
    // The samples of every request in one store write (one log record, one
    // memtable insert group); when it fails they are written again one
    // request at a time, so that each request has its own outcome.
    const auto start = Steady::now();
    std::vector<database::MetricsEntry> entries;
    for (const MetricsWriteRequest* r : requests) r->Batch.AppendKVEntries(entries);
    if (entries.empty() || store_->WriteMetrics(entries)) {
      const auto share = (Steady::now() - start) / static_cast<int64_t>(requests.size());
      for (MetricsWriteRequest* r : requests) {
        updateStats(share, true);
        report(*r, core::Ok());
      }
      return static_cast<int64_t>(requests.size());
    }
  }
  for (MetricsWriteRequest* r : requests) {
    if (processSingleRequest(*r)) ++successes;
  }
  return successes;
}

int64_t DBWriteScheduler::processSQLiteGroup(const std::vector<WriteRequest*>& requests) {
  int64_t successes = 0;
  auto alone = [&](WriteRequest& r) {
    if (processSingleRequest(r)) ++successes;
  };
  auto batch = requests.size() > 1 ? db_->BeginBatch() : core::Result<sql::WriteBatch>(core::Fail("one request"));
  if (!batch) {
    for (WriteRequest* r : requests) alone(*r);
    return successes;
  }
  // Each request's transaction is a save point of the batch's: a failing one
  // is rolled back alone. Outcomes are told only once the commit is known.
  struct Outcome {
    core::Status st;
    std::chrono::nanoseconds took{0};
  };
  std::vector<Outcome> outcomes;
  outcomes.reserve(requests.size());
  bool lost = false;
  for (WriteRequest* r : requests) {
    const auto start = Steady::now();
    core::Status st = runSQLiteRequest(*r, start);
    outcomes.push_back({std::move(st), Steady::now() - start});
    // SQLite dropped the whole transaction (a full disk, an I/O error): the
    // requests before this one are gone with it.
    if (batch->TransactionLost()) {
      lost = true;
      break;
    }
  }
  const core::Status committed = batch->End();
  for (size_t i = 0; i < requests.size(); ++i) {
    WriteRequest& r = *requests[i];
    if (i >= outcomes.size()) {
      alone(r);  // not reached before the transaction was lost
    } else if (!outcomes[i].st) {
      updateStats(outcomes[i].took, false);
      report(r, outcomes[i].st);
    } else if (lost || !committed) {
      alone(r);  // its write did not survive the shared commit: once more, alone
    } else {
      updateStats(outcomes[i].took, true);
      report(r, outcomes[i].st);
      ++successes;
    }
  }
  return successes;
}

core::Status DBWriteScheduler::processKVRequest(WriteRequest& request, Steady::time_point start) {
  auto* metrics = dynamic_cast<MetricsWriteRequest*>(&request);
  if (metrics == nullptr) {
    logger_.Warn("非指標請求無法寫入鍵值存儲，改用SQLite",
                 {F("device_uuid", request.GetDeviceUUID()), F("module", kModule)});
    return processSQLiteRequest(request, start);
  }
  auto st = metrics->ExecuteKV(*store_);
  if (!st) {
    logger_.Error("鍵值存儲請求執行失敗",
                  {logger::Err(st.error()), F("device_uuid", request.GetDeviceUUID()), F("duration", Since(start)),
                   F("storage", kKVStorage), F("module", kModule)});
    updateStats(Steady::now() - start, false);
    return st;
  }
  updateStats(Steady::now() - start, true);
  return core::Ok();
}

core::Status DBWriteScheduler::processSQLiteRequest(WriteRequest& request, Steady::time_point start) {
  core::Status st = runSQLiteRequest(request, start);
  updateStats(Steady::now() - start, st.has_value());
  return st;
}

core::Status DBWriteScheduler::runSQLiteRequest(WriteRequest& request, Steady::time_point start) {
  auto tx = db_->Begin();
  if (!tx) {
    logger_.Error("無法開始SQLite事務", {logger::Err(tx.error()), F("device_uuid", request.GetDeviceUUID()),
                                         F("storage", "SQLite"), F("module", kModule)});
    return core::Fail(tx.error());
  }
  if (auto st = request.Execute(*tx); !st) {
    (void)tx->Rollback();
    logger_.Error("SQLite請求執行失敗", {logger::Err(st.error()), F("device_uuid", request.GetDeviceUUID()),
                                         F("duration", Since(start)), F("storage", "SQLite"), F("module", kModule)});
    return st;
  }
  if (auto st = tx->Commit(); !st) {
    logger_.Error("SQLite事務提交失敗", {logger::Err(st.error()), F("device_uuid", request.GetDeviceUUID()),
                                         F("duration", Since(start)), F("storage", "SQLite"), F("module", kModule)});
    return st;
  }
  return core::Ok();
}

void DBWriteScheduler::updateStats(std::chrono::nanoseconds latency, bool success) {
  std::unique_lock lk(mu_);
  stats_.TotalWrites++;
  if (!success) stats_.FailedWrites++;
  stats_.QueueSize = static_cast<int>(writeChan_.Size());
  stats_.LastWriteTime = core::Now();
  if (stats_.AverageLatency.count() == 0) {
    stats_.AverageLatency = latency;
  } else {
    stats_.AverageLatency = (latency + 9 * stats_.AverageLatency) / 10;
  }
}

DBSchedulerStats DBWriteScheduler::GetStats() const {
  std::shared_lock lk(mu_);
  DBSchedulerStats copy = stats_;
  copy.HighWaterMark = high_water_.load(std::memory_order_relaxed);
  return copy;
}

void DBWriteScheduler::Close() {
  std::lock_guard once(close_once_mu_);
  if (close_done_) return;
  close_done_ = true;
  {
    std::unique_lock lk(close_mu_);
    closed_ = true;
  }
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
  if (auto st = store_->Close(); !st) {
    logger_.Error("關閉指標鍵值存儲失敗", {logger::Err(st.error()), F("module", kModule)});
  }
  const DBSchedulerStats s = GetStats();
  logger_.Info("混合數據庫寫入調度器已關閉",
               {F("total_writes", s.TotalWrites), F("failed_writes", s.FailedWrites),
                F("average_latency", core::FormatDuration(s.AverageLatency)),
                F("architecture", "MetricsKV (metrics) + SQLite (status, devices)"), F("module", kModule)});
}

}  // namespace qelvar::services

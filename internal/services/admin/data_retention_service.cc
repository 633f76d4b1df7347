/*
 * Waits on a background thread for the daily run, then turns each stored policy into a cutoff time
 * and removes the rows older than it. Start launches Loop, which calls performCleanup; that hands
 * each policy to cleanupByPolicy, which picks a method by category. The methods that have a table
 * to clean build a WHERE condition and pass it to InBatches, which runs the statement in short
 * transactions. A failure inside a policy is logged and not returned, so the next policy still
 * runs.
 */
#include "internal/services/admin/data_retention_service.h"

#include <algorithm>
#include <utility>

#include "internal/models/settings.h"
#include "internal/repository/settings_repository.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

// Every stored time form (the mapper's with offset, the Wi-Fi tables' UTC
// text) compares through julianday() against the cutoff in UTC.
sql::Value CutoffArg(core::TimePoint t) { return sql::Value(core::FormatTime(t, core::kSQLTime, true)); }

// Each call adds one `?`, so the caller must supply one cutoff for it. A NULL column makes
// julianday() NULL and the comparison not true, so such rows are kept. The column name goes into
// the SQL as it is: pass only names fixed in the code.
std::string Before(std::string_view column) { return "julianday(" + std::string(column) + ") < julianday(?)"; }

}  // namespace

DataRetentionService::DataRetentionService(orm::DB db, std::shared_ptr<repository::SettingsRepository> repo,
                                           const logger::Logger& log, DataRetentionOptions options)
    : db_(std::move(db)),
      repo_(std::move(repo)),
      log_(log.WithModule("data_retention_service")),
      options_(std::move(options)) {
  // An empty clock function would throw when first called, so it falls back to the real clock. A
  // batch size of zero or less becomes 5000.
  if (!options_.now) options_.now = core::Now;
  if (options_.batch_size <= 0) options_.batch_size = 5000;
}

DataRetentionService::~DataRetentionService() {
  // Stop does not wait, and does nothing if the service was stopped before, while the thread may
  // still be in a run that uses the members. Hence the join here.
  Stop();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<DataRetentionService> NewDataRetentionService(orm::DB db,
                                                              std::shared_ptr<repository::SettingsRepository> repo,
                                                              const logger::Logger& log, DataRetentionOptions options) {
  return std::make_unique<DataRetentionService>(std::move(db), std::move(repo), log, std::move(options));
}

// Loop asks again right after a run, so the result must lie after `now`; an equal time would start
// another run at once.
core::TimePoint DataRetentionService::NextRun(core::TimePoint now) { return core::NextLocalTimeOfDay(now, 2, 0); }

core::Status DataRetentionService::Start() {
  if (running_) return core::Fail("data retention service is already running");
  // The new thread starts first; assigning it then joins a thread left by an earlier Stop. So
  // Start after Stop can block until the old run has ended.
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  running_ = true;
  log_.Info("數據保留服務已啟動");
  return core::Ok();
}

void DataRetentionService::Stop() {
  if (!running_) return;
  thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }
  // A run in progress is not waited for: the thread ends after it (the
  // destructor joins it).
  running_ = false;
  log_.Info("數據保留服務已停止");
}

void DataRetentionService::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const core::TimePoint at = NextRun(options_.now());
    {
      std::unique_lock lock(mu_);
      // The wait follows the wall clock, so a clock change moves the run with it.
      while (!stop.stop_requested() && options_.now() < at) {
        // The predicate is always false, so a wait ends only on timeout or a stop request. With
        // three hours left the clock is read again about every minute, and `at` stays fixed
        // meanwhile.
        const auto left = at - options_.now();
        wake_.wait_for(lock, stop, std::min<std::chrono::nanoseconds>(left, std::chrono::minutes(1)),
                       [] { return false; });
      }
    }
    if (stop.stop_requested()) return;
    performCleanup(options_.now());
  }
}

void DataRetentionService::performCleanup(core::TimePoint now) {
  log_.Info("開始數據保留清理");
  // Read anew on each run, so changed policies apply without a restart. If this fails, the whole
  // run ends here, the session history included.
  auto policies = repo_->GetDataRetentionPolicies();
  if (!policies) {
    log_.Error("獲取保留策略失敗", {logger::Err(policies.error())});
    return;
  }
  for (const auto& p : *policies) {
    cleanupByPolicy(p.Category, p.SubCategory, core::LocalDaysBefore(now, p.RetentionDays), now);
  }
  if (options_.prune_session_history) {
    if (auto n = options_.prune_session_history(); !n) {
      log_.Error("清理WiFi會話快照失敗", {logger::Err(n.error())});
    } else {
      log_.Info("WiFi會話快照清理完成", {{"deleted_records", *n}});
    }
  }
  log_.Info("數據保留清理完成");
}

// A category not listed here is ignored. Only the firmware branch needs `now`, because it writes a
// deletion time instead of deleting.
void DataRetentionService::cleanupByPolicy(std::string_view category, std::string_view sub, core::TimePoint cutoff,
                                           core::TimePoint now) {
  if (category == "monitoring") return cleanupMonitoringData(sub, cutoff);
  if (category == "logs") return cleanupLogs(sub, cutoff);
  if (category == "configs") return cleanupConfigData(sub, cutoff);
  if (category == "alerts") return cleanupAlerts(sub, cutoff);
  if (category == "firmware") return cleanupFirmwareData(sub, cutoff, now);
  if (category == "upgrade_operations") return cleanupUpgradeOperations(cutoff);
}

core::Result<int64_t> DataRetentionService::InBatches(const std::string& head, const std::vector<sql::Value>& head_args,
                                                      std::string_view table, std::string_view where,
                                                      const std::vector<sql::Value>& args) {
  constexpr int64_t kSmallest = 100;
  // Rows are picked and removed by their row id: no look-up through the
  // table's own key index for each row.
  const std::string statement =
      head + " WHERE rowid IN (SELECT rowid FROM " + std::string(table) + " WHERE " + std::string(where) + " LIMIT ?)";
  // The values follow the order of the placeholders: those of `head`, those of `where`, then the
  // LIMIT, whose slot is last and is set again for each batch.
  std::vector<sql::Value> all = head_args;
  all.insert(all.end(), args.begin(), args.end());
  all.emplace_back(int64_t{0});
  // Never below kSmallest, since std::clamp needs its lower bound to be no greater than its upper
  // one. A batch_size of 50 thus gives 100.
  const int64_t largest = std::max(kSmallest, options_.batch_size);
  int64_t size = std::min<int64_t>(1000, largest);
  int64_t total = 0;
  for (;;) {
    all.back() = sql::Value(size);
    int64_t n = 0;
    std::chrono::steady_clock::duration statement_time{};
    const auto start = std::chrono::steady_clock::now();
    core::Status st = db_.Pool().InTx([&](sql::Tx& tx) -> core::Status {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = tx.Exec(statement, sql::Args(all));
      statement_time = std::chrono::steady_clock::now() - t0;
      if (!r) return core::Fail(r.error());
      n = r->rows_affected;
      return core::Ok();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    {
      // Recorded before the status is checked, so failed batches count too. The time includes the
      // commit, unlike statement_time.
      std::lock_guard lock(figures_mu_);
      ++figures_.batches;
      figures_.total += took;
      figures_.longest = std::max<std::chrono::nanoseconds>(figures_.longest, took);
    }
    if (!st) return core::Fail(st.error());
    total += n;
    // A full batch may have left rows behind, so exactly 1000 matching rows take a second batch
    // that finds none. The loop ends only if changed rows stop matching `where`.
    if (n < size) return total;
    // Batch after batch, the WAL never begins again; this copies it between
    // two batches once it has grown, without the writer lock.
    db_.Pool().Checkpoint();
    // The next batch in proportion to the time budget, at most doubling or
    // halving at once. The statement's time grows with the rows; the commit's
    // hardly does (a checkpoint that falls on it copies the whole log), and
    // sizing by it would shrink the batches to where commits are all they do.
    const double ratio = std::chrono::duration<double>(options_.batch_time) /
                         std::max(std::chrono::duration<double>(statement_time), std::chrono::duration<double>(1e-6));
    // With a budget of 30 ms, 1000 rows in 20 ms give a ratio of 1.5 and 1500 rows next; in 5 ms
    // the ratio 6 is cut to 2, giving 2000.
    const auto next = static_cast<int64_t>(static_cast<double>(size) * std::clamp(ratio, 0.5, 2.0));
    size = std::clamp(next, kSmallest, largest);
  }
}

RetentionBatchFigures DataRetentionService::BatchFigures() const {
  std::lock_guard lock(figures_mu_);
  return figures_;
}

void DataRetentionService::cleanupMonitoringData(std::string_view sub, core::TimePoint cutoff) {
  const std::vector<sql::Value> args = {CutoffArg(cutoff)};
  if (sub == "wifi_sessions") {
    auto n = InBatches("DELETE FROM wifi_sessions", {}, "wifi_sessions", Before("created_at"), args);
    if (!n) return log_.Error("清理WiFi會話失敗", {logger::Err(n.error())});
    return log_.Info("WiFi會話清理完成", {{"deleted_records", *n}});
  }
  if (sub == "wifi_clients") {
    auto n = InBatches("DELETE FROM wifi_clients", {}, "wifi_clients", Before("created_at"), args);
    if (!n) return log_.Error("清理WiFi客戶端失敗", {logger::Err(n.error())});
    return log_.Info("WiFi客戶端清理完成", {{"deleted_records", *n}});
  }
  if (sub == "device_metrics") {
    auto n = InBatches("DELETE FROM device_metrics", {}, "device_metrics", Before("timestamp"), args);
    if (!n) {
      log_.Error("清理設備指標失敗", {logger::Err(n.error())});
    } else if (*n > 0) {
      log_.Info("設備指標清理完成", {{"deleted_records", *n}});
    }
    // Runs even if the first table failed: the one policy covers both tables, and each reports for
    // itself.
    auto w = InBatches("DELETE FROM wireless_performance_metrics", {}, "wireless_performance_metrics",
                       Before("timestamp"), args);
    if (!w) {
      log_.Error("清理無線性能指標失敗", {logger::Err(w.error())});
    } else if (*w > 0) {
      log_.Info("無線性能指標清理完成", {{"deleted_records", *w}});
    }
  }
}

void DataRetentionService::cleanupLogs(std::string_view sub, core::TimePoint) {
  // The schema keeps no log tables; these policies are kept for the pages.
  if (sub == "system_logs") return log_.Debug("系統日誌清理：未找到專用表，跳過");
  if (sub == "operation_logs") return log_.Debug("操作日誌清理：未找到專用表，跳過");
}

void DataRetentionService::cleanupConfigData(std::string_view sub, core::TimePoint cutoff) {
  // Both policies clean the same table, so the shorter one decides: with 30 and 90 days, rows
  // older than 30 days go.
  if (sub == "device_configs" || sub == "config_backups") {
    auto n = InBatches("DELETE FROM config_history", {}, "config_history", Before("created_at"), {CutoffArg(cutoff)});
    if (!n) return log_.Error("清理配置歷史失敗", {logger::Err(n.error())});
    return log_.Info("配置歷史清理完成", {{"deleted_records", *n}});
  }
  if (sub == "template_changes") log_.Debug("模板變更歷史清理：未找到專用表，跳過");
}

void DataRetentionService::cleanupAlerts(std::string_view sub, core::TimePoint cutoff) {
  const std::vector<sql::Value> args = {CutoffArg(cutoff)};
  if (sub == "cleared_alerts") {
    log_.Info("清理已清除的告警", {{"cutoff_date", cutoff}});
    const std::string where = "status = 'cleared' AND " + Before("cleared_at");
    // The count serves only the debug line, yet a failure here also skips the delete.
    auto count = db_.Pool().QueryRow("SELECT COUNT(*) FROM alerts WHERE " + where, sql::Args(args));
    if (!count) return log_.Error("無法計算待清理的告警數量", {logger::Err(count.error())});
    log_.Debug("找到需要清理的已清除告警", {{"count", count->Int(0)}});
    auto n = InBatches("DELETE FROM alerts", {}, "alerts", where, args);
    if (!n) return log_.Error("清理已清除告警失敗", {logger::Err(n.error())});
    return log_.Info("已清除告警清理完成", {{"deleted_records", *n}});
  }
  if (sub == "acknowledged_alerts") {
    log_.Info("清理已確認的告警", {{"cutoff_date", cutoff}});
    auto n =
        InBatches("DELETE FROM alerts", {}, "alerts", "status = 'acknowledged' AND " + Before("acknowledged_at"), args);
    if (!n) return log_.Error("清理已確認告警失敗", {logger::Err(n.error())});
    return log_.Info("已確認告警清理完成", {{"deleted_records", *n}});
  }
}

void DataRetentionService::cleanupFirmwareData(std::string_view sub, core::TimePoint cutoff, core::TimePoint now) {
  if (sub != "upgrade_logs") return;
  // Marks rows and leaves their removal to cleanupUpgradeOperations. The IS NULL test takes marked
  // rows out of the next batch; without it the same rows would be picked again without end, and
  // their deletion time renewed.
  auto n = InBatches("UPDATE upgrade_operations SET deleted_at = ?", {sql::Value(now)}, "upgrade_operations",
                     "deleted_at IS NULL AND " + Before("created_at"), {CutoffArg(cutoff)});
  if (!n) return log_.Error("清理韌體升級日誌失敗", {logger::Err(n.error())});
  log_.Info("韌體升級日誌清理完成", {{"deleted_records", *n}});
}

void DataRetentionService::cleanupUpgradeOperations(core::TimePoint cutoff) {
  // Rows go either some time after they were marked deleted or some time after they finished. An
  // unmarked operation in another status stays, however old it is.
  const std::string where = "(deleted_at IS NOT NULL AND " + Before("deleted_at") +
                            ") OR (status IN ('success', 'failed', 'aborted') AND completed_at IS NOT NULL AND " +
                            Before("completed_at") + ")";
  // The condition calls Before twice, so the cutoff is passed twice.
  auto n = InBatches("DELETE FROM upgrade_operations", {}, "upgrade_operations", where,
                     {CutoffArg(cutoff), CutoffArg(cutoff)});
  if (!n) return log_.Error("清理升級操作記錄失敗", {logger::Err(n.error())});
  log_.Info("升級操作記錄永久清理完成", {{"deleted_records", *n}});
}

}  // namespace qelvar::services

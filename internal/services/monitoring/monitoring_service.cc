/*
 * Merges a device's latest load figures from two stores into one map. The key-value status record
 * is read first and wins; the SQL status row then fills the names still missing. Both are reached
 * through the monitor service, and without one the map stays empty. A failed key-value read is
 * passed over, while a failed SQL read fails the whole call, even when some figures were already
 * found. The wifi session read touches no store.
 */
#include "internal/services/monitoring/monitoring_service.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/database/metrics_kv_store.h"
#include "internal/services/monitoring/monitor_service.h"

namespace qelvar::services {
namespace {

const logger::Logger& MonitoringLogger() {
  static const logger::Logger log = NewMonitoringLogger("monitoring", 0);
  return log;
}

}  // namespace

MonitoringService::MonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo)
    : deviceRepo_(std::move(device_repo)), logger_(MonitoringLogger()) {}

std::shared_ptr<MonitoringService> NewMonitoringService(std::shared_ptr<repository::DeviceRepository> device_repo) {
  return std::make_shared<MonitoringService>(std::move(device_repo));
}

core::Result<std::map<std::string, double>> MonitoringService::GetLatestMetrics(std::string_view device_uuid) const {
  std::map<std::string, double> figures;
  if (!monitor_) return figures;
  // The key-value record first: the packaged intake, the ping prober and the
  // last-seen update rewrite it, so what it holds is the newest.
  if (database::MetricsKVStore* store = monitor_->KVStore()) {
    auto record = store->GetMonitoringStatus(device_uuid);
    if (record && record->has_value() && (*record)->is_object()) {
      const nlohmann::json& r = **record;
      // Record member on the left, figure name on the right; the last two pairs differ, so
      // `ping_loss` is given out as `ping_packet_loss`.
      static constexpr std::pair<const char*, const char*> kMembers[] = {{"cpu_usage", "cpu_usage"},
                                                                         {"memory_usage", "memory_usage"},
                                                                         {"ping_loss", "ping_packet_loss"},
                                                                         {"signal_strength", "avg_signal_strength"}};
      for (const auto& [member, figure] : kMembers) {
        // A member that is null or text is left out here, which lets the SQL row supply it below.
        if (auto it = r.find(member); it != r.end() && it->is_number()) figures[figure] = it->get<double>();
      }
    }
  }
  // 4 is the length of kMembers and must change with it. A record with only the CPU and memory
  // numbers gives 2 and goes on to SQL.
  if (figures.size() == 4) return figures;
  // The rest from the SQL status row, which the default-mode intake writes.
  auto row = monitor_->GetMonitoringStatusLegacy(device_uuid);
  if (!row) return core::Fail(row.error());
  if (row->Status == "unknown") return figures;  // the default status: no row
  // try_emplace keeps a figure already present: with 40 from the record and 55 in the row, 40
  // stays.
  figures.try_emplace("cpu_usage", row->CPUUsage);
  figures.try_emplace("memory_usage", row->MemoryUsage);
  figures.try_emplace("ping_packet_loss", row->PingLoss);
  figures.try_emplace("avg_signal_strength", static_cast<double>(row->SignalStrength));
  return figures;
}

core::Result<std::vector<models::WifiSession>> MonitoringService::GetLatestWifiSessions(std::string_view) const {
  return std::vector<models::WifiSession>{};
}

}  // namespace qelvar::services

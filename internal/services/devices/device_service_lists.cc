// DeviceService: the device list with monitoring figures, one device with
// its figures, and the fleet counted by health.
#include <algorithm>
#include <unordered_map>

#include "internal/services/devices/device_service.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

using logger::F;
using models::Device;
using models::DeviceWithMonitoring;

// IN lists are read in slices well below SQLite's variable limit.
constexpr size_t kInChunk = 500;

// What one status gives to the list, whether it came from the hook or from SQLite. The defaults
// stand in for a last_seen that is NULL or cannot be read.
struct StatusFigures {
  core::TimePoint last_seen{};
  int64_t uptime = 0;
  int64_t wifi_clients = 0;
};

std::string ListLink(int page, int page_size) {
  return fmt::format("/api/v1/controller/device/?page={}&page_size={}", page, page_size);
}

}  // namespace

// Collects statuses by UUID, then client counts by UUID, and finally joins both to the devices in
// input order. The maps are keyed by UUID, so a device given twice gets the same figures twice.
// Read failures never reach the caller.
std::vector<DeviceWithMonitoring> DeviceService::EnhanceDevicesWithMonitoringData(const std::vector<Device>& devices) {
  std::vector<DeviceWithMonitoring> out;
  out.reserve(devices.size());
  // An empty page needs neither the status hook nor a query.
  if (devices.empty()) return out;
  const bool packaged = repo_->Packaged();

  std::vector<std::string> uuids;
  uuids.reserve(devices.size());
  for (const Device& d : devices) uuids.push_back(d.UUID);

  std::unordered_map<std::string, StatusFigures> statuses;
  // The hook, when set, is the only status source: if it fails, the SQLite branch is not tried and
  // statuses stays empty, leaving the session counts below as the only figures.
  if (batch_status_read_) {
    // The monitoring service answers for every UUID (a default status for those without one).
    auto batch = batch_status_read_(uuids);
    if (!batch) {
      log_.Error("批量獲取監控狀態失敗",
                 {F("error", batch.error()), F("device_count", static_cast<int64_t>(uuids.size()))});
    } else {
      for (const auto& [uuid, st] : *batch) statuses[uuid] = StatusFigures{st.LastSeen, st.Uptime, st.WifiClients};
    }
  } else {
    log_.Warn("MonitorService not available, falling back to SQLite");
    // Slices the UUIDs: 1200 of them are read as 500, 500 and 200. The placeholder count follows
    // the slice size n, so it always matches the bound arguments.
    for (size_t at = 0; at < uuids.size(); at += kInChunk) {
      const size_t n = std::min(kInChunk, uuids.size() - at);
      const std::vector<sql::Value> args(uuids.begin() + static_cast<std::ptrdiff_t>(at),
                                         uuids.begin() + static_cast<std::ptrdiff_t>(at + n));
      const std::string statement = fmt::format(
          "SELECT device_uuid, last_seen, uptime, wifi_clients FROM monitoring_statuses WHERE device_uuid IN ({})",
          sql::Placeholders(n));
      auto rows = packaged ? db_.Sql().Query(statement, args) : db_.Query(statement, args);
      if (!rows) {
        log_.Warn("Failed to fetch monitoring statuses", {F("error", rows.error())});
        // Slices already read keep their figures; devices in this and later slices are treated as
        // having no status.
        break;
      }
      for (const sql::Row& r : *rows) {
        StatusFigures s;
        if (!r.IsNull(1)) {
          if (auto t = r.Time(1)) s.last_seen = *t;
        }
        s.uptime = r.Int(2);
        s.wifi_clients = r.Int(3);
        statuses[r.Text(0)] = s;  // the row read last wins
      }
    }
  }

  std::unordered_map<std::string, int64_t> active;
  std::unordered_map<std::string, int64_t> total;
  for (const auto& [uuid, s] : statuses) {
    // Both maps start from the current client count, so a device without a session row in the last
    // 24 hours still has a total at least as high as its active count. Zero counts are left out,
    // since a missing entry reads as 0 later.
    if (s.wifi_clients > 0) active[uuid] = total[uuid] = s.wifi_clients;
  }

  // Distinct clients of the last 24 hours. Session start times are stored as
  // UTC text, so the cut-off is written in UTC in the same form.
  const std::string cutoff = core::FormatTime(core::Now() - std::chrono::hours(24), core::kWifiTime, /*utc=*/true);
  for (size_t at = 0; at < uuids.size(); at += kInChunk) {
    const size_t n = std::min(kInChunk, uuids.size() - at);
    std::vector<sql::Value> args(uuids.begin() + static_cast<std::ptrdiff_t>(at),
                                 uuids.begin() + static_cast<std::ptrdiff_t>(at + n));
    // The cut-off must come last, after the UUIDs, because its placeholder follows the IN list. A
    // full slice therefore binds 501 values.
    args.emplace_back(cutoff);
    // Passing both sides through datetime() compares them in one normal form. SQLite gives NULL
    // for a start time it cannot parse, and such a row is not counted.
    const std::string statement = fmt::format(
        "SELECT device_uuid, COUNT(DISTINCT wifi_client_mac) as count FROM wifi_sessions WHERE device_uuid IN ({}) "
        "AND datetime(start_time) > datetime(?) GROUP BY device_uuid",
        sql::Placeholders(n));
    auto rows = packaged ? db_.Sql().Query(statement, args) : db_.Query(statement, args);
    if (!rows) {
      if (packaged) log_.Warn("Failed to query historical client counts", {F("error", rows.error())});
      // Devices not reached keep the total taken from their current client count.
      break;
    }
    for (const sql::Row& r : *rows) {
      const std::string uuid = r.Text(0);
      // The total never falls below the active count: 7 active with 5 distinct in the sessions
      // gives 7, while 3 active with 12 distinct gives 12. Testing count() first keeps the lookup
      // from inserting an empty entry into active.
      total[uuid] = std::max(active.count(uuid) ? active[uuid] : int64_t{0}, r.Int(1));
    }
  }

  auto figure = [](const std::unordered_map<std::string, int64_t>& m, const std::string& uuid) {
    auto it = m.find(uuid);
    return it == m.end() ? 0 : static_cast<int>(it->second);
  };
  for (const Device& d : devices) {
    DeviceWithMonitoring m;
    // Assigns only the Device part of the result; the monitoring fields keep their defaults until
    // they are set below.
    static_cast<Device&>(m) = d;
    auto s = statuses.find(d.UUID);
    if (s != statuses.end()) {
      m.Uptime = s->second.uptime;
      m.LastSeen = s->second.last_seen;
      // A device rated critical or problem keeps its uptime and last-seen time but shows no
      // clients: with 9 stored clients and health critical, both counts stay at their defaults.
      if (d.HealthStatus != models::kHealthCritical && d.HealthStatus != models::kHealthProblem) {
        m.ActiveClients = figure(active, d.UUID);
        m.TotalClients = figure(total, d.UUID);
      }
    } else {
      // Without a status the active map has no entry either, as it is filled from statuses alone,
      // so ActiveClients is 0 and TotalClients is the 24-hour session count.
      m.ActiveClients = figure(active, d.UUID);
      m.TotalClients = figure(total, d.UUID);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Only a failed repository read fails the list; missing monitoring figures do not. Count and the
// page arithmetic use the repository's total, not the number of devices on this page.
Result<models::PaginatedResult<DeviceWithMonitoring>> DeviceService::ListDevices(const models::ListParams& params) {
  auto page = repo_->List(params);
  if (!page) return core::Fail(page.error());
  models::PaginatedResult<DeviceWithMonitoring> r;
  r.Results = EnhanceDevicesWithMonitoringData(page->devices);
  const int size = params.PageSize > 0 ? params.PageSize : 20;
  r.Count = page->total;
  // Rounds up: 45 devices at 20 a page give (45 + 19) / 20 = 3 pages.
  r.TotalPages = page->total == 0 ? 0 : static_cast<int>((page->total + size - 1) / size);
  // There is a next page while the rows up to the end of this one fall short of the total: with 45
  // devices, page 2 ends at 40 and links to page 3, which ends at 60 and links no further.
  // Widening to 64 bits first keeps the product from overflowing int.
  if (static_cast<int64_t>(params.Page) * params.PageSize < page->total) {
    r.Next = ListLink(params.Page + 1, params.PageSize);
  }
  if (params.Page > 1) r.Previous = ListLink(params.Page - 1, params.PageSize);
  r.CurrentPage = params.Page > 0 ? params.Page : 1;
  r.PerPage = size;
  return r;
}

// Runs the list's enrichment on a single device, so both views show the same figures by the same
// rules. Only the device lookup can fail; a failed status or session read still returns the
// device.
Result<DeviceWithMonitoring> DeviceService::GetDeviceWithMonitoring(std::string_view uuid) {
  auto d = repo_->GetByUUID(uuid);
  if (!d) {
    if (core::Is(d.error(), core::kRecordNotFound)) return core::Fail(kDeviceNotFound);
    return core::Fail(d.error());
  }
  std::vector<DeviceWithMonitoring> enriched = EnhanceDevicesWithMonitoringData({*d});
  if (enriched.empty()) {
    DeviceWithMonitoring m;
    static_cast<Device&>(m) = *d;
    return m;
  }
  return std::move(enriched.front());
}

Result<std::map<std::string, int64_t>> DeviceService::GetDeviceStats() {
  // Seeding the keys makes them appear with 0 even when no device has that health, as GROUP BY
  // returns no row for an absent value.
  std::map<std::string, int64_t> stats = {{"total", 0},    {"ok", 0},      {"warning", 0},    {"problem", 0},
                                          {"critical", 0}, {"unknown", 0}, {"deactivated", 0}};
  const bool packaged = repo_->Packaged();
  auto row = [&](std::string_view statement) {
    return packaged ? db_.Sql().QueryRow(statement) : db_.QueryRow(statement);
  };
  // Soft-deleted rows are counted too: the statistics read the whole table.
  auto total = row("SELECT COUNT(*) FROM devices");
  if (!total) return core::Fail(total.error());
  stats["total"] = total->Int(0);
  constexpr std::string_view kByHealth =
      "SELECT health_status, COUNT(*) as count FROM devices WHERE is_deactivated = 0 GROUP BY health_status";
  auto rows = packaged ? db_.Sql().Query(kByHealth) : db_.Query(kByHealth);
  if (!rows) return core::Fail(rows.error());
  for (const sql::Row& r : *rows) {
    // Devices with a NULL or empty health word count in the total but under no health key. With 10
    // rows, 2 deactivated and 1 active without a health word, the health counts add up to 7.
    if (r.IsNull(0) || r.Text(0).empty()) continue;
    stats[r.Text(0)] = r.Int(1);
  }
  auto deactivated = row("SELECT COUNT(*) FROM devices WHERE is_deactivated = 1");
  // Any of the three reads failing fails the whole call, so a partly filled map is never returned.
  if (!deactivated) return core::Fail(deactivated.error());
  stats["deactivated"] = deactivated->Int(0);
  return stats;
}

}  // namespace qelvar::services

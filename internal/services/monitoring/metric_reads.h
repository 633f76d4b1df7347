// MetricReads: the read side of the monitor service for the monitoring REST
// API: metric rows, charts by period, traffic charts, traffic interfaces,
// wireless performance and the dashboard counters. Readers named ...V2 ask
// the metrics key-value store first and fall back to the SQL reader of the
// same name. Nothing here writes; any thread may call; no state is kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/monitoring_records.h"
#include "platform/core/result.h"
#include "platform/core/time.h"

namespace qelvar::services {

class MonitorService;

struct Chart {
  std::vector<std::string> labels;
  std::vector<double> values;
  std::string type;
  std::string unit;
  std::string ToJSON() const;  // {"labels","values","type","unit"}
};

struct TrafficChart {
  std::vector<std::string> labels;
  std::vector<double> rx_values;
  std::vector<double> tx_values;
  std::string interface;
  std::string ToJSON() const;  // {"labels","rx_values","tx_values","interface","type","unit"}
};

// The range of a period text: "1h".."365d"; a text a reader does not list
// gives 1 day. One row per reader family.
enum class PeriodTable { kChart, kV2, kTraffic };
std::chrono::nanoseconds PeriodRange(PeriodTable table, std::string_view period);

class MetricReads {
 public:
  // `now` is the clock of every read (tests fix it).
  explicit MetricReads(std::shared_ptr<MonitorService> monitor, std::function<core::TimePoint()> now = {});

  // Rows of one type (and key, when `iface` is not empty) with start <= time
  // <= end, newest first; `limit` <= 0 means all.
  core::Result<std::vector<models::DeviceMetric>> GetDeviceMetricsWithInterface(std::string_view device_uuid,
                                                                                std::string_view metric_type,
                                                                                std::string_view iface,
                                                                                core::TimePoint start,
                                                                                core::TimePoint end, int limit);
  core::Result<Chart> GetChartData(std::string_view device_uuid, std::string_view metric_type, std::string_view period);
  core::Result<Chart> GetChartDataV2(std::string_view device_uuid, std::string_view metric_type,
                                     std::string_view period);
  core::Result<TrafficChart> GetTrafficChartData(std::string_view device_uuid, std::string_view iface,
                                                 std::string_view period);
  core::Result<TrafficChart> GetTrafficChartDataV2(std::string_view device_uuid, std::string_view iface,
                                                   std::string_view period);
  core::Result<std::vector<std::string>> GetDeviceInterfaces(std::string_view device_uuid);
  core::Result<std::vector<models::WirelessPerformanceMetric>> GetWirelessPerformance(std::string_view device_uuid);
  core::Result<std::vector<models::WirelessPerformanceMetric>> GetWirelessPerformanceV2(std::string_view device_uuid);
  // clients.active is the open sessions of the session engine; clients.total
  // the clients known (a stored session or an open one), never fewer than
  // the active sessions; clients.inactive the difference. No byte totals are
  // kept, so both traffic figures are 0.
  core::Result<models::DashboardStats> GetDashboardStats();

 private:
  core::TimePoint Now() const { return now_ ? now_() : core::Now(); }
  // GetDeviceMetricsWithInterface; `whole_rows` false leaves id, unit, extra
  // and created_at empty.
  core::Result<std::vector<models::DeviceMetric>> QueryMetrics(std::string_view device_uuid,
                                                               std::string_view metric_type, std::string_view iface,
                                                               core::TimePoint start, core::TimePoint end, int limit,
                                                               bool whole_rows);

  std::shared_ptr<MonitorService> monitor_;
  std::function<core::TimePoint()> now_;
};

}  // namespace qelvar::services

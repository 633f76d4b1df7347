/*
 * Answers the read side of monitoring: charts, interface lists, wireless figures and dashboard
 * counts. The V2 reads ask the key-value metrics store first and fall back to their SQL
 * counterparts when there is no store or it yields nothing. The SQL charts go through
 * QueryMetrics, which returns rows newest first; the chart builders put them back into time order.
 * Periods are texts that PeriodRange turns into a time span, with a separate list of accepted
 * texts for each kind of read. Nothing here writes to the database or the store, and the class
 * keeps no results between calls.
 */
#include "internal/services/monitoring/metric_reads.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/database/metrics_kv_store.h"
#include "internal/repository/device_repository.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitor_service.h"
#include "internal/services/wifi/wifi.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {
namespace {

using logger::F;
using namespace std::chrono_literals;

// Labels made this way carry no date, so points a day apart can share the same text.
std::string HHMM(core::TimePoint t) { return core::FormatTime(t, "15:04"); }

int64_t Unix(core::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
core::TimePoint FromUnix(int64_t s) { return core::TimePoint(std::chrono::seconds(s)); }

// A metric type that is not listed gets an empty unit, not an error.
std::string SQLUnit(std::string_view type) {
  if (type == "cpu" || type == "memory" || type == "disk" || type == "ping") return "%";
  if (type == "load") return "load";
  if (type == "signal") return "dBm";
  if (type == "uptime") return "seconds";
  if (type == "traffic") return "bytes";
  if (type == "wifi_clients") return "clients";
  return "";
}

// The longer the period, the coarser the label: date and hour for "3d", the date alone from "7d"
// on, and hour and minute for the rest, including unknown texts.
std::string TrafficLabel(core::TimePoint t, std::string_view period) {
  if (period == "3d") return core::FormatTime(t, "01-02 15") + ":00";
  if (period == "7d" || period == "30d" || period == "365d") return core::FormatTime(t, "01-02");
  return HHMM(t);
}

// Spacing of the zero points put before the first sample. "1d", "30d", "365d" and unknown texts
// share the last value; for long gaps GetTrafficChartData widens the step so that at most 50
// points are added.
std::chrono::nanoseconds FillInterval(std::string_view period) {
  if (period == "1h") return 2min;
  if (period == "6h") return 10min;
  if (period == "12h") return 20min;
  if (period == "3d") return 2h;
  if (period == "7d") return 4h;
  return 30min;
}

void WriteDoubles(core::JsonWriter& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double d : v) w.Number(d);
  w.EndArray();
}
void WriteStrings(core::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Any JSON number as the field's type (a fraction dropped for integers); else 0.
double Num(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_number() ? it->get<double>() : 0;
}
// The bound lies just under the int64_t maximum of about 9.223e18, because converting a double
// outside the target range is undefined behaviour. NaN, infinities and larger values give 0. Since
// the number passes through a double, integers beyond 2^53 may lose their last digits.
int64_t Int(const nlohmann::json& m, const char* key) {
  const double d = Num(m, key);
  return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
}
std::string Text(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// labels and values are parallel arrays: entry i of one belongs to entry i of the other, so
// builders must append to both together.
std::string Chart::ToJSON() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("labels");
  WriteStrings(w, labels);
  w.Key("values");
  WriteDoubles(w, values);
  w.Key("type").String(type);
  w.Key("unit").String(unit);
  w.EndObject();
  return out;
}

std::string TrafficChart::ToJSON() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("labels");
  WriteStrings(w, labels);
  w.Key("rx_values");
  WriteDoubles(w, rx_values);
  w.Key("tx_values");
  WriteDoubles(w, tx_values);
  w.Key("interface").String(interface);
  w.Key("type").String("traffic");
  w.Key("unit").String("bytes");
  w.EndObject();
  return out;
}

// A text counts only if the given table lists it; otherwise the range is 24 hours, without an
// error. For example "1h" gives one hour under kV2 but 24 hours under kChart, and "12h" is
// accepted under kTraffic alone.
std::chrono::nanoseconds PeriodRange(PeriodTable table, std::string_view p) {
  struct Row {
    std::string_view text;
    std::chrono::hours range;
  };
  static constexpr Row kAll[] = {{"1h", 1h},  {"6h", 6h},   {"12h", 12h},  {"1d", 24h},
                                 {"3d", 72h}, {"7d", 168h}, {"30d", 720h}, {"365d", 8760h}};
  // The initializer list lives until the end of the call expression, so searching it inside the
  // lambda is valid.
  auto listed = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), p) != names.end();
  };
  bool ok = false;
  switch (table) {
    case PeriodTable::kChart:
      ok = listed({"1d", "3d", "7d", "30d", "365d"});
      break;
    case PeriodTable::kV2:
      ok = listed({"1h", "6h", "1d", "7d", "30d"});
      break;
    case PeriodTable::kTraffic:
      ok = listed({"1h", "6h", "12h", "1d", "3d", "7d", "30d", "365d"});
      break;
  }
  if (ok) {
    for (const Row& r : kAll) {
      if (r.text == p) return r.range;
    }
  }
  return 24h;
}

MetricReads::MetricReads(std::shared_ptr<MonitorService> monitor, std::function<core::TimePoint()> now)
    : monitor_(std::move(monitor)), now_(std::move(now)) {}

core::Result<std::vector<models::DeviceMetric>> MetricReads::GetDeviceMetricsWithInterface(
    std::string_view device_uuid, std::string_view metric_type, std::string_view iface, core::TimePoint start,
    core::TimePoint end, int limit) {
  // The hand-written reader of the packaged path leaves id, unit, extra and created_at empty.
  return QueryMetrics(device_uuid, metric_type, iface, start, end, limit, !monitor_ || !monitor_->Packaged());
}

// Reads one device's rows of one metric type between start and end, both ends included, newest
// first. An empty iface means no filter on the key column, so rows of all keys come back mixed. A
// limit of 0 or less returns every match; a positive one keeps the newest rows, because the sort
// is descending.
core::Result<std::vector<models::DeviceMetric>> MetricReads::QueryMetrics(std::string_view device_uuid,
                                                                          std::string_view metric_type,
                                                                          std::string_view iface, core::TimePoint start,
                                                                          core::TimePoint end, int limit,
                                                                          bool whole_rows) {
  if (!monitor_ || !monitor_->DB().Valid()) return core::Fail("failed to get sql.DB: database handle is not open");
  // Times compare as instants, whatever offset a writer stored them with.
  std::string q =
      "SELECT id, device_uuid, metric_type, value, unit, key, extra, timestamp, created_at FROM device_metrics "
      "WHERE device_uuid = ? AND metric_type = ? AND julianday(timestamp) BETWEEN julianday(?) AND julianday(?)";
  std::vector<sql::Value> args = {sql::Value(device_uuid), sql::Value(metric_type),
                                  sql::Value(core::FormatTime(start, core::kSQLTime)),
                                  sql::Value(core::FormatTime(end, core::kSQLTime))};
  // The placeholder and its argument must be added together and after the four fixed ones, since
  // arguments bind by position.
  if (!iface.empty()) {
    q += " AND key = ?";
    args.push_back(sql::Value(iface));
  }
  q += " ORDER BY julianday(timestamp) DESC";
  if (limit > 0) q += fmt::format(" LIMIT {}", limit);
  auto rows = monitor_->DB().Pool().Query(q, args);
  if (!rows) {
    if (monitor_->Packaged()) monitor_->Logger().Error(fmt::format("SQL query failed: {}", rows.error().What()));
    return core::Fail(rows.error());
  }
  std::vector<models::DeviceMetric> out;
  out.reserve(rows->size());
  // The column numbers below follow the order of the SELECT list: 7 is timestamp, 3 is value, 5 is
  // key. A change to that list must be carried through here.
  for (size_t i = 0; i < rows->size(); ++i) {
    const sql::Row& r = (*rows)[i];
    auto t = core::ParseStoredTime(r.Text(7));
    if (!t) continue;  // a time of no known form: the row is skipped
    models::DeviceMetric m;
    m.DeviceUUID = r.Text(1);
    m.MetricType = r.Text(2);
    m.Value = r.Real(3);
    m.Key = r.IsNull(5) ? "" : r.Text(5);
    m.Timestamp = *t;
    if (whole_rows) {
      m.ID = r.Text(0);
      m.Unit = r.IsNull(4) ? "" : r.Text(4);
      m.Extra = r.IsNull(6) ? "" : r.Text(6);
      if (auto c = core::ParseStoredTime(r.Text(8))) m.CreatedAt = *c;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Turns each stored row of the period into one point, with no limit and no thinning. The empty
// interface leaves the key filter out.
core::Result<Chart> MetricReads::GetChartData(std::string_view device_uuid, std::string_view metric_type,
                                              std::string_view period) {
  const core::TimePoint now = Now();
  auto rows = GetDeviceMetricsWithInterface(device_uuid, metric_type, "",
                                            now - PeriodRange(PeriodTable::kChart, period), now, 0);
  if (!rows) {
    monitor_->Logger().Error("GetDeviceMetrics failed in GetChartData",
                             {F("device_uuid", device_uuid), F("metric_type", metric_type), logger::Err(rows.error())});
    return core::Fail(rows.error());
  }
  Chart c;
  c.type = std::string(metric_type);
  c.unit = SQLUnit(metric_type);
  // Rows come newest first; the chart runs oldest to newest.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    c.labels.push_back(HHMM(it->Timestamp));
    c.values.push_back(it->Value);
  }
  return c;
}

// Uses the store's series when it has at least one point. A missing store, a read error and an
// empty series all lead to the SQL chart, so a store failure is not reported to the caller.
core::Result<Chart> MetricReads::GetChartDataV2(std::string_view device_uuid, std::string_view metric_type,
                                                std::string_view period) {
  const core::TimePoint now = Now();
  if (database::MetricsKVStore* kv = monitor_ ? monitor_->KVStore() : nullptr) {
    auto points = kv->GetMetricTimeSeriesWithKey(device_uuid, metric_type, "",
                                                 Unix(now - PeriodRange(PeriodTable::kV2, period)), Unix(now));
    if (points && !points->empty()) {
      Chart c;
      c.type = std::string(metric_type);
      c.unit = metric_type == "traffic" ? "Mbps" : metric_type == "wifi_clients" ? "clients" : "%";
      for (const auto& p : *points) {
        c.labels.push_back(HHMM(FromUnix(p.Timestamp)));
        c.values.push_back(p.Value);
      }
      return c;
    }
  }
  return GetChartData(device_uuid, metric_type, period);
}

// Builds the traffic chart from SQL rows in fixed steps: move the start to the last boot, merge
// the rows by time, fill the gap at the front, drop leading zeros, thin, and extend the line to
// now. The order matters: the zero drop may remove points that the fill has just added, and
// thinning counts what is left.
core::Result<TrafficChart> MetricReads::GetTrafficChartData(std::string_view device_uuid, std::string_view iface,
                                                            std::string_view period) {
  const core::TimePoint now = Now();
  core::TimePoint start = now - PeriodRange(PeriodTable::kTraffic, period);
  const logger::Logger& log = monitor_->Logger();
  const bool packaged = monitor_->Packaged();

  // Samples before the device's last boot belong to an older counter run.
  std::optional<core::TimePoint> boot;
  {
    auto row =
        monitor_->DB().Pool().QueryRow("SELECT uptime FROM monitoring_statuses WHERE device_uuid = ?", {device_uuid});
    // Without a usable uptime, boot stays unset. The chart then keeps the full range and later
    // loses its leading zeros.
    if (!row) {
      if (packaged && !core::Is(row.error(), sql::kNoRows)) {
        log.Warn("Failed to get uptime for device",
                 {F("device_uuid", device_uuid), F("interface", iface), logger::Err(row.error())});
      }
    } else if (!row->IsNull(0) && row->Int(0) > 0) {
      const int64_t uptime = row->Int(0);
      boot = now - std::chrono::seconds(uptime);
      if (packaged) {
        log.Info("Device boot time calculated from uptime",
                 {F("device_uuid", device_uuid), F("interface", iface), F("uptime_seconds", uptime),
                  F("boot_time", core::FormatTime(*boot, core::kDateTime)),
                  F("original_start", core::FormatTime(start, core::kDateTime))});
      }
      // The start only ever moves forward. With an uptime of 3600 seconds, a "1d" chart starts one
      // hour ago instead of 24; with an uptime of ten days it stays as it was.
      if (*boot > start) {
        if (packaged) {
          log.Info("Adjusting start time to device boot time",
                   {F("interface", iface), F("original_start", core::FormatTime(start, core::kDateTime)),
                    F("new_start", core::FormatTime(*boot, core::kDateTime))});
        }
        start = *boot;
      }
    }
  }

  // Default mode stores one "traffic" row per interface and report: the
  // received bytes as its value, the sent ones in its extra.
  auto both = QueryMetrics(device_uuid, "traffic", iface, start, now, 0, true);
  if (!both) return core::Fail(both.error());
  auto rx = GetDeviceMetricsWithInterface(device_uuid, "traffic_rx", iface, start, now, 0);
  if (!rx) return core::Fail(rx.error());
  auto tx = GetDeviceMetricsWithInterface(device_uuid, "traffic_tx", iface, start, now, 0);
  if (!tx) return core::Fail(tx.error());

  struct Point {
    core::TimePoint time;
    double rx = 0, tx = 0;
  };
  // Keyed by time, the map joins the directions of one instant into a single point and sorts the
  // points oldest first. A direction without a sample at that instant stays 0. The per-direction
  // rows are applied after the "traffic" rows and win where both have the same time.
  std::map<core::TimePoint, Point> merged;
  for (const auto& m : *both) {
    auto& p = merged[m.Timestamp];
    p.time = m.Timestamp;
    p.rx = m.Value;
    // An extra without a numeric tx_bytes leaves the sent value at 0.
    p.tx = Num(core::ParseJsonOrDiscarded(m.Extra), "tx_bytes");
  }
  for (const auto& m : *rx) {
    auto& p = merged[m.Timestamp];
    p.time = m.Timestamp;
    p.rx = m.Value;
  }
  for (const auto& m : *tx) {
    auto& p = merged[m.Timestamp];
    p.time = m.Timestamp;
    p.tx = m.Value;
  }
  std::vector<Point> points;
  for (auto& [t, p] : merged) points.push_back(p);

  TrafficChart chart;
  chart.interface = std::string(iface);
  if (points.empty()) {
    // With no samples at all the chart still gets ten zero points, evenly spaced from start. The
    // last one lies a tenth of the range before now.
    const auto d = (now - start) / 10;
    for (int i = 0; i < 10; ++i) points.push_back(Point{start + i * d, 0, 0});
  } else {
    if (points.front().time > start) {
      const auto gap = points.front().time - start;
      const auto interval = FillInterval(period);
      log.Info("Filling missing data points",
               {F("interface", iface), F("fill_start", core::FormatTime(start, core::kDateTime)),
                F("first_data_point", core::FormatTime(points.front().time, core::kDateTime)),
                F("fill_interval", core::FormatDuration(gap))});
      // Whole intervals in the gap, but at least one, so that a short gap still gets a point at
      // start. On "1d" a gap of 5 hours gives 10 points 30 minutes apart. On "30d" a gap of 720
      // hours would give 1440, so the cap makes it 50 points 14.4 hours apart.
      int64_t count = std::max<int64_t>(1, gap / interval);
      std::chrono::nanoseconds step = interval;
      if (count > 50) {
        count = 50;
        step = gap / 50;
      }
      std::vector<Point> fill;
      core::TimePoint cursor = start;
      for (int64_t i = 0; i < count; ++i) {
        if (cursor < points.front().time) {
          fill.push_back(Point{cursor, 0, 0});
          cursor += step;
        }
      }
      // The fill points all lie before the first sample, so inserting them at the front keeps the
      // list in time order.
      points.insert(points.begin(), fill.begin(), fill.end());
    }
    // When the boot time is unknown, leading points with zero in both directions are dropped,
    // whether filled in above or truly measured. If nothing else remains, the chart is returned
    // with its interface and empty arrays. With a known boot time the zeros stay and show the
    // stretch since the start.
    if (!boot) {
      size_t zeros = 0;
      while (zeros < points.size() && points[zeros].rx == 0 && points[zeros].tx == 0) ++zeros;
      points.erase(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(zeros));
      if (points.empty()) return chart;
    }
    if (points.size() > 50) {
      // Integer division makes 50 a target, not a strict limit: 51 to 99 points give a step of 1
      // and all stay. With 120 points the step is 2, which keeps indexes 0 to 118, that is 60
      // points.
      const size_t step = std::max<size_t>(1, points.size() / 50);
      std::vector<Point> thin;
      for (size_t i = 0; i < points.size(); i += step) thin.push_back(points[i]);
      // The loop misses the newest point unless its index is a multiple of step. In the example
      // index 119 is odd, so it is added and the chart has 61 points.
      if ((points.size() - 1) % step != 0) thin.push_back(points.back());
      points = std::move(thin);
    }
    // If the newest sample is more than five minutes old, its values are repeated at the current
    // time so that the line reaches the right edge. The list cannot be empty here, as the empty
    // cases were handled above.
    if (points.back().time < now - 5min) points.push_back(Point{now, points.back().rx, points.back().tx});
  }
  for (const Point& p : points) {
    chart.labels.push_back(TrafficLabel(p.time, period));
    chart.rx_values.push_back(p.rx);
    chart.tx_values.push_back(p.tx);
  }
  return chart;
}

// Merges the store's two per-direction series by second, without the filling and thinning of the
// SQL chart. Only when neither series yields a point does the SQL chart take over.
core::Result<TrafficChart> MetricReads::GetTrafficChartDataV2(std::string_view device_uuid, std::string_view iface,
                                                              std::string_view period) {
  const core::TimePoint now = Now();
  if (database::MetricsKVStore* kv = monitor_ ? monitor_->KVStore() : nullptr) {
    const int64_t from = Unix(now - PeriodRange(PeriodTable::kV2, period)), to = Unix(now);
    std::map<int64_t, std::pair<double, double>> merged;
    for (bool receive : {true, false}) {
      auto series = kv->GetMetricTimeSeriesWithKey(device_uuid, receive ? "traffic_rx" : "traffic_tx", iface, from, to);
      if (!series) {
        monitor_->Logger().Warn(receive ? "Failed to read the receive series from the metrics store"
                                        : "Failed to read the transmit series from the metrics store",
                                {logger::Err(series.error()), F("device_uuid", device_uuid), F("interface", iface)});
        // One failed direction does not spoil the chart: the other is still shown, with 0 for the
        // missing values.
        continue;
      }
      // Indexing the map creates a pair of zeros for a new second, so a time known to one
      // direction only has 0 in the other.
      for (const auto& p : *series) (receive ? merged[p.Timestamp].first : merged[p.Timestamp].second) = p.Value;
    }
    if (!merged.empty()) {
      TrafficChart chart;
      chart.interface = std::string(iface);
      for (const auto& [t, v] : merged) {
        chart.labels.push_back(HHMM(FromUnix(t)));
        chart.rx_values.push_back(v.first);
        chart.tx_values.push_back(v.second);
      }
      return chart;
    }
  }
  return GetTrafficChartData(device_uuid, iface, period);
}

core::Result<std::vector<std::string>> MetricReads::GetDeviceInterfaces(std::string_view device_uuid) {
  if (!monitor_ || !monitor_->DB().Valid()) return core::Fail("failed to get sql.DB: database handle is not open");
  // The interfaces as the intake stores them: default mode one "traffic" row
  // per interface and report, packaged mode the per-direction series of the
  // store (and per-direction rows, should any exist).
  auto rows = monitor_->DB().Pool().Query(
      "SELECT DISTINCT key FROM device_metrics WHERE device_uuid = ? AND metric_type IN ('traffic', 'traffic_rx', "
      "'traffic_tx') AND key IS NOT NULL AND key != '' ORDER BY key",
      {device_uuid});
  if (!rows) return core::Fail(core::Wrap(rows.error(), "failed to query interfaces"));
  // The set removes names found in both the table and the store, and also gives the result its
  // sorted order.
  std::set<std::string> names;
  for (size_t i = 0; i < rows->size(); ++i) names.insert((*rows)[i].Text(0));
  if (database::MetricsKVStore* kv = monitor_->KVStore()) {
    for (const char* type : {"traffic_rx", "traffic_tx"}) {
      auto keys = kv->SampleKeys(device_uuid, type);
      if (!keys) {
        monitor_->Logger().Warn("Failed to read the interfaces from the metrics store",
                                {logger::Err(keys.error()), F("device_uuid", device_uuid)});
        // A failed store read is logged and skipped, so the caller still gets the names found
        // elsewhere. A failed SQL query, by contrast, fails the whole call.
        continue;
      }
      for (auto& k : *keys) {
        if (!k.empty()) names.insert(std::move(k));
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// Returns the newest row of each interface, ordered by interface. The subquery picks the latest
// timestamp separately for each one, so interfaces last reported at different times all appear;
// rows that share that latest timestamp all come back.
core::Result<std::vector<models::WirelessPerformanceMetric>> MetricReads::GetWirelessPerformance(
    std::string_view device_uuid) {
  if (!monitor_ || !monitor_->DB().Valid()) return core::Fail("failed to get sql.DB: database handle is not open");
  auto rows = monitor_->DB().Raw<models::WirelessPerformanceMetric>(
      "SELECT w.* FROM wireless_performance_metrics w WHERE w.device_uuid = ? AND w.timestamp = "
      "(SELECT MAX(x.timestamp) FROM wireless_performance_metrics x WHERE x.device_uuid = w.device_uuid AND "
      "x.interface = w.interface) ORDER BY w.interface",
      {device_uuid});
  if (!rows) {
    if (monitor_->Packaged()) return core::Fail(core::Wrap(rows.error(), "failed to query wireless performance"));
    return core::Fail(rows.error());
  }
  return std::move(*rows);
}

// Builds records from the store's JSON maps and falls back to SQL when the store is absent, fails
// or has no entries. A missing key or one of the wrong type becomes 0 or an empty text and does
// not drop the record.
core::Result<std::vector<models::WirelessPerformanceMetric>> MetricReads::GetWirelessPerformanceV2(
    std::string_view device_uuid) {
  if (database::MetricsKVStore* kv = monitor_ ? monitor_->KVStore() : nullptr) {
    auto maps = kv->GetWirelessPerformance(device_uuid);
    if (maps && !maps->empty()) {
      // Taken once for the whole list, so all records carry the same time. It is the time of this
      // read, not of the measurement.
      const core::TimePoint now = Now();
      std::vector<models::WirelessPerformanceMetric> out;
      for (const nlohmann::json& m : *maps) {
        models::WirelessPerformanceMetric w;
        w.DeviceUUID = std::string(device_uuid);
        w.Interface = Text(m, "interface");
        w.Band = Text(m, "band");
        w.Channel = static_cast<int>(Int(m, "channel"));
        w.TxPER = Num(m, "tx_per");
        w.RxPER = Num(m, "rx_per");
        w.PBUR = Num(m, "pbur");
        w.RxResourceDrop = Int(m, "rx_resource_drop");
        w.TxSuccess = Int(m, "tx_success");
        w.TxFail = Int(m, "tx_fail");
        w.RxSuccess = Int(m, "rx_success");
        w.RxCRCError = Int(m, "rx_crc_error");
        w.CurrentBWTxCount = Int(m, "current_bw_tx");
        w.OtherBWTxCount = Int(m, "other_bw_tx");
        w.Timestamp = now;
        out.push_back(std::move(w));
      }
      return out;
    }
  }
  return GetWirelessPerformance(device_uuid);
}

// Collects the device, client and alert counts. Only a closed database handle or failed device
// statistics make the call fail; the other counts fall back to 0.
core::Result<models::DashboardStats> MetricReads::GetDashboardStats() {
  if (!monitor_ || !monitor_->DB().Valid()) return core::Fail("database handle is not open");
  orm::DB db = monitor_->DB();
  DeviceService devices(db, repository::NewDeviceRepository(db));
  auto stats = devices.GetDeviceStats();
  if (!stats) return core::Fail(stats.error());
  models::DashboardStats d;
  // A status absent from the statistics counts as 0.
  auto get = [&](const char* k) {
    auto it = stats->find(k);
    return it == stats->end() ? 0 : static_cast<int>(it->second);
  };
  // The values are assigned by position, so their order must match the field order of the Devices
  // struct.
  d.Devices = {get("total"),    get("ok"),      get("warning"),    get("problem"),
               get("critical"), get("unknown"), get("deactivated")};
  // A failed query and a NULL result both give 0, so one broken count does not take down the whole
  // dashboard. The caller cannot tell such a 0 from a real one.
  auto count = [&](std::string_view q, sql::Args args = {}) -> int {
    auto r = db.Pool().QueryRow(q, args);
    return r && !r->IsNull(0) ? static_cast<int>(r->Int(0)) : 0;
  };
  // An open session gets its row only when it ends: the session engine holds
  // the open ones. Without an engine the stored open rows are all there is.
  std::vector<std::string> open;
  if (WifiSessionV3Service* sessions = monitor_->WifiSessions()) {
    open = sessions->OpenSessionClients();
    d.Clients.Active = static_cast<int>(open.size());
  } else {
    d.Clients.Active = count("SELECT COUNT(*) FROM wifi_sessions WHERE stop_time IS NULL");
  }
  // Known clients: every MAC with a stored session, and those seen only in an open one.
  int known = count("SELECT COUNT(DISTINCT wifi_client_mac) FROM wifi_sessions");
  // unique removes only neighbouring duplicates, so the list must be sorted first. Without this
  // step a MAC listed twice would raise n but not the distinct count below, and known would come
  // out too high.
  std::sort(open.begin(), open.end());
  open.erase(std::unique(open.begin(), open.end()), open.end());
  // Splitting the list bounds the number of placeholders in one statement, which SQLite limits.
  constexpr size_t kChunk = 500;
  for (size_t from = 0; from < open.size(); from += kChunk) {
    const size_t n = std::min(kChunk, open.size() - from);
    std::vector<sql::Value> macs(open.begin() + static_cast<std::ptrdiff_t>(from),
                                 open.begin() + static_cast<std::ptrdiff_t>(from + n));
    const int stored = count("SELECT COUNT(DISTINCT wifi_client_mac) FROM wifi_sessions WHERE wifi_client_mac IN (" +
                                 sql::Placeholders(n) + ")",
                             macs);
    // Adds only the clients that the first count has not covered. With 40 stored clients and 3
    // open ones, 2 of them stored, known becomes 41.
    known += static_cast<int>(n) - stored;
  }
  // Active was taken before duplicates were removed, and a failed count gives 0, so known can be
  // the smaller number. Taking the larger one keeps Inactive from going negative.
  d.Clients.Total = std::max(known, d.Clients.Active);
  d.Clients.Inactive = d.Clients.Total - d.Clients.Active;
  // Active alerts of type "alert" are counted as critical. The total is the sum of the two types
  // queried here, so active alerts of another type are not part of it.
  d.Alerts.Critical = count("SELECT COUNT(*) FROM alerts WHERE status = ? AND type = ?", {"active", "alert"});
  d.Alerts.Warning = count("SELECT COUNT(*) FROM alerts WHERE status = ? AND type = ?", {"active", "warning"});
  d.Alerts.Total = d.Alerts.Critical + d.Alerts.Warning;
  return d;
}

}  // namespace qelvar::services

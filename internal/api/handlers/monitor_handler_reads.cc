// The operator's monitoring reads under "/api/v1/monitoring".
#include <nlohmann/json.hpp>

#include "internal/api/handlers/monitor_handler.h"
#include "internal/api/handlers/utils.h"
#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/monitoring.h"
#include "platform/core/json_writer.h"

namespace qelvar::handlers {
namespace {

using logger::F;

// Uses the ORM's own rule for time columns, so that times written by hand here match that form.
void Time(core::JsonWriter& w, core::TimePoint t) { orm::ColumnTraits<core::TimePoint>::WriteJson(w, t); }

// A decimal integer; anything else reads as 0.
int Decimal(const std::string& s) {
  // Nine characters keep the value within an int, as 999999999 is below 2147483647. The sign
  // counts too: "-12345678" is read, "+123456789" gives 0.
  if (s.empty() || s.size() > 9) return 0;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // A lone sign has no digits, and std::stoi would throw on it.
  if (i == s.size()) return 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return 0;
  }
  // Only an optional sign and digits get this far, so stoi cannot throw. "-5" gives -5, so callers
  // can receive a negative number.
  return std::stoi(s);
}

// Text, not a number: 12.34 becomes "12.3" and 5 becomes "5.0".
std::string OneDecimal(double v) { return fmt::format("{:.1f}", v); }

// Writes one object as the value of the key the caller has just written. A chart that cannot be
// read is left out without a log line or an error, so the object may lack types or be empty.
void WriteCharts(core::JsonWriter& w, services::MetricReads& reads, std::string_view uuid,
                 std::initializer_list<std::string_view> types, std::string_view period) {
  w.BeginObject();
  for (std::string_view type : types) {
    auto chart = reads.GetChartDataV2(uuid, type, period);
    // The key is written only once the chart is there, since a key without a value would spoil the
    // object. Raw embeds the chart's text unparsed, so ToJSON must give one complete JSON value.
    if (chart) w.Key(type).Raw(chart->ToJSON());
  }
  w.EndObject();
}

}  // namespace

void MonitorHandler::GetDashboard(http::Context& c) {
  services::MetricReads reads(monitorService_);
  // Only echoed back as "time_range"; the call for the figures takes no period.
  const std::string time = c.DefaultQuery("time", "1d");
  auto stats = reads.GetDashboardStats();
  // Checked before any JSON is built, so an error reply never follows a half-written object.
  if (!stats) return Error(c, 500, "Failed to get dashboard stats");
  const auto& d = *stats;
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("devices").BeginObject();
  w.Key("total").Int(d.Devices.Total).Key("ok").Int(d.Devices.OK).Key("warning").Int(d.Devices.Warning);
  w.Key("problem").Int(d.Devices.Problem).Key("critical").Int(d.Devices.Critical).Key("unknown").Int(d.Devices.Unknown);
  w.Key("deactivated").Int(d.Devices.Deactivated);
  w.EndObject();
  w.Key("clients").BeginObject().Key("total").Int(d.Clients.Total).Key("active").Int(d.Clients.Active).EndObject();
  w.Key("alerts").BeginObject();
  w.Key("total").Int(d.Alerts.Total).Key("critical").Int(d.Alerts.Critical).Key("warning").Int(d.Alerts.Warning);
  w.EndObject();
  w.Key("traffic")
      .BeginObject()
      .Key("download")
      .Int(d.Traffic.Download)
      .Key("upload")
      .Int(d.Traffic.Upload)
      .EndObject();
  w.Key("time_range").String(time);
  w.EndObject();
  c.JSONText(200, out);
}

void MonitorHandler::ListDeviceMonitoring(http::Context& c) {
  const std::shared_ptr<services::DeviceService>& devices = deviceService_;
  models::ListParams params;
  // Text that is not a number becomes 0 and is handed to the service like that: "page=abc" asks
  // for page 0.
  params.Page = Decimal(c.DefaultQuery("page", "1"));
  params.PageSize = Decimal(c.DefaultQuery("page_size", "100"));
  params.Status = c.Query("status");
  // A null device service is turned into a failed Result and so shares the 500 below. The type is
  // spelled out because both arms of the conditional need a common one.
  auto list = devices ? devices->ListDevices(params)
                      : core::Result<models::PaginatedResult<models::DeviceWithMonitoring>>(
                            core::Fail("device service not available"));
  if (!list) return Error(c, 500, "Failed to get devices");
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  // Taken from the service's list, so devices skipped in the loop below do not lower it; "results"
  // can be shorter than the page.
  w.Key("count").Int(list->Count);
  w.Key("next").String(list->Next);
  w.Key("previous").String(list->Previous);
  w.Key("results").BeginArray();
  for (const models::DeviceWithMonitoring& d : list->Results) {
    // One status read for each device of the page, so 100 devices make 100 calls.
    auto s = monitorService_->GetMonitoringStatusV2(d.UUID);
    // Tested before the element is opened: a device whose status cannot be read is logged and
    // dropped, and the array stays well formed.
    if (!s) {
      logger_.Error("獲取設備監控狀態失敗", {F("device_uuid", d.UUID), F("device_name", d.Name), logger::Err(s.error()),
                                             F("module", "monitoring")});
      continue;
    }
    w.BeginObject();
    w.Key("uuid").String(d.UUID).Key("name").String(d.Name).Key("organization").String(d.Organization);
    // The row mixes two sources: "status", uptime and client totals come from the listed device,
    // while last_seen, the usage figures and the ping values come from its monitoring status.
    w.Key("mac_address").String(d.MACAddress).Key("last_ip").String(d.LastIP).Key("status").String(d.HealthStatus);
    w.Key("last_seen");
    Time(w, s->LastSeen);
    w.Key("cpu_usage").Number(s->CPUUsage).Key("memory_usage").Number(s->MemoryUsage);
    w.Key("disk_usage").Number(s->DiskUsage).Key("wifi_clients").Int(s->WifiClients);
    w.Key("signal_strength").Int(s->SignalStrength);
    w.Key("uptime").Int(d.Uptime).Key("active_clients").Int(d.ActiveClients).Key("total_clients").Int(d.TotalClients);
    w.Key("monitoring").BeginObject();
    w.Key("ping_status").String(s->PingStatus).Key("ping_rtt").Number(s->PingRTT).Key("ping_loss").Number(s->PingLoss);
    // The same value as "ping_loss", but as text with one decimal: 12.34 gives "12.3".
    w.Key("packet_loss_rate").String(OneDecimal(s->PingLoss));
    w.Key("last_ping_check");
    Time(w, s->LastPingCheck);
    w.Key("uptime_percentage").Number(s->UptimePercentage);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Key("page").Int(params.Page).Key("page_size").Int(params.PageSize);
  w.EndObject();
  c.JSONText(200, out);
}

// The device of the ":uuid" path, or the reply already sent.
static std::optional<models::Device> LookUp(http::Context& c, services::DeviceService* devices) {
  const std::string uuid = c.Param("uuid");
  if (uuid.empty()) {
    Error(c, 400, "Device UUID is required");
    return std::nullopt;
  }
  // A null service and a failed lookup of whatever cause end in the same 404, and the cause is not
  // logged.
  auto d = devices ? devices->GetDevice(uuid) : core::Result<models::Device>(core::Fail("no device service"));
  if (!d) {
    Error(c, 404, "Device not found");
    return std::nullopt;
  }
  return std::move(*d);
}

void MonitorHandler::GetDeviceMonitoring(http::Context& c) {
  const std::shared_ptr<services::DeviceService>& devices = deviceService_;
  auto d = LookUp(c, devices.get());
  // LookUp has already replied, so writing anything more here would be a second answer.
  if (!d) return;
  const std::string time = c.DefaultQuery("time", "1d");
  // Only the exact text "true" adds the monitoring part; "1" or "TRUE" leaves it out.
  const bool with_status = c.DefaultQuery("status", "false") == "true";
  auto status = monitorService_->GetMonitoringStatusV2(d->UUID);
  // A status that cannot be read does not fail the request: the reply then carries the default
  // values with the status "unknown".
  models::MonitoringStatus s;
  if (status)
    s = std::move(*status);
  else
    s.Status = "unknown";
  services::MetricReads reads(monitorService_);

  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("uuid").String(d->UUID).Key("name").String(d->Name).Key("mac_address").String(d->MACAddress);
  w.Key("last_ip").String(d->LastIP).Key("model").String(d->Model).Key("health_status").String(d->HealthStatus);
  w.Key("created");
  Time(w, d->Created);
  w.Key("modified");
  Time(w, d->Modified);
  if (with_status) {
    w.Key("monitoring").BeginObject();
    w.Key("status").String(s.Status).Key("last_seen");
    Time(w, s.LastSeen);
    w.Key("uptime").Int(s.Uptime).Key("cpu_usage").Number(s.CPUUsage).Key("memory_usage").Number(s.MemoryUsage);
    w.Key("disk_usage").Number(s.DiskUsage).Key("load_average").String(s.LoadAverage);
    w.Key("ping_status").String(s.PingStatus).Key("ping_rtt").Number(s.PingRTT).Key("ping_loss").Number(s.PingLoss);
    w.Key("packet_loss_rate").String(OneDecimal(s.PingLoss));
    w.Key("uptime_percentage").Number(s.UptimePercentage).Key("last_ping_check");
    Time(w, s.LastPingCheck);
    w.Key("wifi_clients").Int(s.WifiClients).Key("signal_strength").Int(s.SignalStrength);
    w.Key("chip_temperature").Number(s.ChipTemperature);
    w.EndObject();
    // Optional data: a failed read is only logged, and with a failure or an empty list the
    // "wireless_performance" key is missing altogether.
    auto wireless = reads.GetWirelessPerformanceV2(d->UUID);
    if (!wireless) {
      logger_.Error("獲取無線性能數據失敗",
                    {F("device_uuid", d->UUID), F("device_name", d->Name), logger::Err(wireless.error())});
    } else if (!wireless->empty()) {
      w.Key("wireless_performance").BeginArray();
      for (const auto& m : *wireless) orm::WriteJson(w, m);
      w.EndArray();
    }
  }
  w.Key("charts");
  WriteCharts(w, reads, d->UUID, {"cpu", "memory", "disk", "traffic", "wifi_clients"}, time);
  w.Key("time_range").String(time);
  w.EndObject();
  c.JSONText(200, out);
}

// Answers in one of three shapes, tried in this order: raw metrics for a custom range when "start"
// is given, the single chart named by "type", or an object with the whole chart set.
void MonitorHandler::GetDeviceCharts(http::Context& c) {
  const std::shared_ptr<services::DeviceService>& devices = deviceService_;
  auto d = LookUp(c, devices.get());
  if (!d) return;
  services::MetricReads reads(monitorService_);
  const std::string type = c.Query("type");
  const std::string time = c.DefaultQuery("time", "1d");
  std::string iface = c.Query("interface");
  // Used by the traffic chart alone; the other branches do not read it.
  if (iface.empty()) iface = "eth0";

  if (const std::string start_text = c.Query("start"); !start_text.empty()) {
    // A missing end means now. It is formatted and parsed again like a given one, so both bounds
    // take the same path.
    const std::string end_text = c.DefaultQuery("end", core::FormatTime(core::Now(), core::kRFC3339));
    auto start = core::ParseTime(core::kRFC3339, start_text);
    auto end = core::ParseTime(core::kRFC3339, end_text);
    // An unparsable bound drops the custom range; the charts answer instead.
    if (start && end) {
      auto rows = reads.GetDeviceMetricsWithInterface(d->UUID, type, "", *start, *end, 0);
      if (!rows) return Error(c, 500, "Failed to get metrics");
      std::string out;
      core::JsonWriter w(out);
      w.BeginObject();
      w.Key("metrics").BeginArray();
      for (const auto& m : *rows) orm::WriteJson(w, m);
      w.EndArray();
      // The bounds go out as parsed, so a caller who left out "end" can see which moment was used.
      w.Key("start");
      Time(w, *start);
      w.Key("end");
      Time(w, *end);
      w.EndObject();
      return c.JSONText(200, out);
    }
  }
  // Has to come before the general branch, which would also take "traffic" but passes no
  // interface.
  if (type == "traffic") {
    auto chart = reads.GetTrafficChartDataV2(d->UUID, iface, time);
    if (!chart) return Error(c, 500, "Failed to get chart data");
    return c.JSONText(200, chart->ToJSON());
  }
  if (!type.empty()) {
    auto chart = reads.GetChartDataV2(d->UUID, type, time);
    // A chart asked for by name fails the request, whereas in the set below a failed one is just
    // left out.
    if (!chart) return Error(c, 500, "Failed to get chart data");
    return c.JSONText(200, chart->ToJSON());
  }
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("charts");
  WriteCharts(w, reads, d->UUID, {"cpu", "memory", "disk", "traffic", "wifi_clients", "ping", "signal"}, time);
  w.Key("time_range").String(time);
  w.EndObject();
  c.JSONText(200, out);
}

void MonitorHandler::GetDeviceInterfaces(http::Context& c) {
  const std::shared_ptr<services::DeviceService>& devices = deviceService_;
  auto d = LookUp(c, devices.get());
  if (!d) return;
  services::MetricReads reads(monitorService_);
  auto names = reads.GetDeviceInterfaces(d->UUID);
  if (!names) {
    logger_.Error("獲取設備接口列表失敗", {F("device_uuid", d->UUID), F("device_name", d->Name),
                                           logger::Err(names.error()), F("module", "monitoring")});
    return Error(c, 500, "Failed to get device interfaces");
  }
  // With no interfaces recorded, a fixed list stands in, so the reply is not empty and "count" is
  // 4. A caller cannot tell these names from recorded ones.
  if (names->empty()) *names = {"eth0", "br-lan", "ra0", "rax0"};
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("interfaces").BeginArray();
  for (const auto& n : *names) w.String(n);
  w.EndArray();
  w.Key("count").Int(static_cast<int64_t>(names->size()));
  w.EndObject();
  c.JSONText(200, out);
}

}  // namespace qelvar::handlers

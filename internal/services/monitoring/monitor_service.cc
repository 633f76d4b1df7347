#include "internal/services/monitoring/monitor_service.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/devices/devices.h"
#include "internal/services/monitoring/health_monitor_service.h"
#include "internal/services/wifi/wifi.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/storage_full.h"
#include "platform/core/timer.h"
#include "platform/core/uuid.h"
#include "platform/core/worker_pool.h"
#include "platform/kv/store.h"
#include "platform/sql/commit_group.h"

namespace qelvar::services {

using logger::F;
using netjson::NetJSONMonitoring;
using nlohmann::json;

logger::Logger NewMonitoringLogger(std::string_view module, int burst) {
  return logger::NewModuleLogger({.module = module,
                                  .own_level = "DEBUG",
                                  .rate_interval = burst > 0 ? std::chrono::seconds(60) : std::chrono::seconds(0),
                                  .rate_burst = burst});
}

namespace {

constexpr std::string_view kModule = "monitor";

const logger::Logger& MonitorLogger() {
  static const logger::Logger log = NewMonitoringLogger("monitor", 20);
  return log;
}

// ---- what both paths read of a report ---------------------------------------

// The primary disk: the first "/" entry, else the first entry that is neither
// "/rom" nor on "/dev/root". `on_root`, `on_skip` and `on_alternative` let the
// SQL path log its choice.
struct DiskChoiceLog {
  std::function<void(const netjson::DiskInfo&)> on_root, on_skip, on_alternative;
};

const netjson::DiskInfo* PrimaryDisk(const std::vector<netjson::DiskInfo>& disks, const DiskChoiceLog& log = {}) {
  for (const auto& d : disks) {
    if (d.path == "/") {
      if (log.on_root) log.on_root(d);
      return &d;
    }
  }
  for (const auto& d : disks) {
    if (d.path != "/rom" && d.filesystem != "/dev/root") {
      if (log.on_alternative) log.on_alternative(d);
      return &d;
    }
    if (log.on_skip) log.on_skip(d);
  }
  return nullptr;
}

// A device row's name and addresses as a report compares them; none: NULL.
struct DeviceNameAndAddresses {
  std::string name;
  std::optional<std::string> last_ip, management_ip;
};

std::optional<std::string> OptionalText(const sql::Row& row, size_t column) {
  return row.IsNull(column) ? std::nullopt : std::optional(row.Text(column));
}

// The columns of the device row a report changes, as (column, value): the
// name of a row that was read, and the addresses. A column that already
// holds its value is left out: the row would come out the same, but the
// write would cost a page of the devices table, and a steady AP costs none.
std::vector<std::pair<std::string, std::string>> ChangedDeviceColumns(const std::optional<DeviceNameAndAddresses>& row,
                                                                      const std::string& hostname,
                                                                      std::string_view client_ip) {
  std::vector<std::pair<std::string, std::string>> changes;
  if (!hostname.empty() && row && row->name != hostname) changes.emplace_back("name", hostname);
  if (!client_ip.empty()) {
    if (!row || row->last_ip != client_ip) changes.emplace_back("last_ip", std::string(client_ip));
    if (!row || row->management_ip != client_ip) changes.emplace_back("management_ip", std::string(client_ip));
  }
  return changes;
}

// One client's entry as the session engine takes it, built from the parsed
// report: the interface's name and SSID, the six flags, and the other values
// only where the report has them (the counters above 0, the figures not 0).
WifiClientEntry ClientEntry(const netjson::WirelessClient& c, const std::string& interface_name,
                            const std::string& ssid) {
  WifiClientEntry e;
  e.MAC = c.mac;
  e.InterfaceName = interface_name;
  e.SSID = ssid;
  e.HT = c.ht;
  e.VHT = c.vht;
  e.HE = c.he;
  e.WMM = c.wmm;
  e.WDS = c.wds;
  e.WPS = c.wps;
  // The radio figures travel as 32-bit integers.
  auto figure = [](int64_t v) { return static_cast<double>(static_cast<int>(v)); };
  if (c.bandwidth != 0) e.Bandwidth = figure(c.bandwidth);
  if (c.connected_time > 0) e.ConnectedTime = c.connected_time;
  if (c.noise != 0) e.Noise = figure(c.noise);
  if (c.quality != 0) e.Quality = figure(c.quality);
  if (c.rssi != 0) e.RSSI = figure(c.rssi);
  if (c.rx_bytes > 0) e.RxBytes = c.rx_bytes;
  if (c.rx_packets > 0) e.RxPackets = c.rx_packets;
  if (c.rx_rate > 0) e.RxRate = c.rx_rate;
  if (c.signal != 0) e.Signal = c.signal;
  if (c.snr != 0) e.SNR = figure(c.snr);
  if (c.tx_bytes > 0) e.TxBytes = c.tx_bytes;
  if (c.tx_packets > 0) e.TxPackets = c.tx_packets;
  if (c.tx_rate > 0) e.TxRate = c.tx_rate;
  if (!c.vendor.empty()) e.Vendor = c.vendor;
  if (!c.wireless_standard.empty()) e.WirelessStandard = c.wireless_standard;
  return e;
}

// The client set of an interface with a wireless part, in MAC order; a later
// record of a MAC replaces an earlier one.
WifiClientTable ClientSet(const netjson::InterfaceInfo& iface) {
  WifiClientTable set;
  if (!iface.wireless) return set;
  const std::vector<netjson::WirelessClient>& clients = iface.wireless->clients;
  // The records are ordered (most reports come in order already), then of a
  // run of one MAC the last one is kept; the entries are built once, in place.
  std::vector<const netjson::WirelessClient*> order;
  order.reserve(clients.size());
  for (const auto& c : clients) order.push_back(&c);
  auto by_mac = [](const netjson::WirelessClient* a, const netjson::WirelessClient* b) { return a->mac < b->mac; };
  if (!std::is_sorted(order.begin(), order.end(), by_mac)) std::stable_sort(order.begin(), order.end(), by_mac);
  set.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && order[i + 1]->mac == order[i]->mac) continue;
    set.push_back(ClientEntry(*order[i], iface.name, iface.wireless->ssid));
  }
  return set;
}

// JSON objects of the sample extras, members sorted by name.
template <typename Fill>
std::string Extra(Fill fill) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  fill(w);
  w.EndObject();
  return out;
}

// The device_metrics rows of one report, written by one multi-row insert
// (one per 32 rows) instead of a statement each. A report's rows differ in
// number only with its interfaces, so a few statement texts serve a fleet and
// stay prepared. The rows, their ids and extras are made before the
// transaction (Seal); only the times and the inserts belong to it.
class MetricRows {
 public:
  explicit MetricRows(std::string_view device_uuid) : device_uuid_(device_uuid) {}

  void Add(std::string_view metric_type, std::string_view key, double value, std::string extra = {}) {
    rows_.push_back({metric_type, std::string(key), value, std::move(extra), {}});
  }
  bool Empty() const { return rows_.empty(); }

  // Gives every row of a report a fresh id, clustered with the ids made
  // just before and after it (see core::NewClusteredUUIDs): the rows of a
  // commit land together on a few pages of the id index instead of dirtying
  // a random page of it each.
  static core::Status Seal(std::initializer_list<MetricRows*> report) {
    size_t n = 0;
    for (const MetricRows* part : report) n += part->rows_.size();
    auto ids = core::NewClusteredUUIDs(n);
    if (!ids) return core::Fail(ids.error());
    size_t next = 0;
    for (MetricRows* part : report) {
      for (Row& r : part->rows_) r.id = std::move((*ids)[next++]);
    }
    return core::Ok();
  }

  core::Status Insert(sql::Querier& q, core::TimePoint report_time) const {
    // Every row of a report has the same two times: their text is made once.
    const sql::Value report(report_time);
    const sql::Value created(core::Now());
    std::vector<sql::Value> args;
    args.reserve(std::min(kLargest, rows_.size()) * 8);
    for (size_t done = 0; done < rows_.size();) {
      const size_t n = std::min(kLargest, rows_.size() - done);
      args.clear();
      // Each value made in its place (a list of them would be copied in again).
      for (size_t i = done; i < done + n; ++i) {
        const Row& r = rows_[i];
        args.emplace_back(r.id);
        args.emplace_back(device_uuid_);
        args.emplace_back(r.metric_type);
        args.emplace_back(r.value);
        args.emplace_back(r.key);
        args.emplace_back(r.extra);
        args.push_back(report);
        args.push_back(created);
      }
      if (auto res = q.Exec(Statement(n), sql::Args(args)); !res) return core::Fail(res.error());
      done += n;
    }
    return core::Ok();
  }

 private:
  struct Row {
    std::string_view metric_type;
    std::string key;
    double value;
    std::string extra;
    std::string id;
  };

  static constexpr size_t kLargest = 32;

  // OR FAIL: a refused row fails the report, whose transaction then rolls
  // back whole, so the statement needs no journal of its own to undo just
  // itself (SQLite keeps one for every multi-row statement that may abort).
  static const std::string& Statement(size_t rows) {
    static const std::array<std::string, kLargest> texts = [] {
      std::array<std::string, kLargest> out;
      for (size_t k = 0; k < out.size(); ++k) {
        out[k] =
            "INSERT OR FAIL INTO device_metrics (id, device_uuid, metric_type, value, unit, \"key\", extra, "
            "timestamp, created_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?)";
        for (size_t i = 0; i < k; ++i) out[k] += ", (?, ?, ?, ?, '', ?, ?, ?, ?)";
      }
      return out;
    }();
    return texts[rows - 1];
  }

  std::string_view device_uuid_;
  std::vector<Row> rows_;
};

std::string LoadAverageText(const std::vector<double>& figures) {
  std::string out = "[";
  for (size_t i = 0; i < figures.size(); ++i) {
    if (i > 0) out.push_back(',');
    core::AppendJsonNumber(out, figures[i]);
  }
  out.push_back(']');
  return out;
}

bool IsLockedText(const core::Error& e) {
  std::string text = e.What();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("database is locked") != std::string::npos;
}

// ---- reading a stored status -------------------------------------------------

std::optional<double> Number(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> Text(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The members a packaged report carries over from the stored status record,
// read from its text without building the record (every report reads it):
// members of the top-level object only, texts when they are texts and
// numbers when they are numbers, a later duplicate over an earlier one, as
// Text and Number read a parsed record. None for text that does not parse as
// an object, as for a record that does not decode.
struct CarriedStatus {
  std::optional<std::string> ping_status, last_ping_check;
  std::optional<double> ping_rtt, ping_loss, uptime_percentage;
};

class CarriedStatusReader final : public nlohmann::json_sax<json> {
 public:
  CarriedStatus carried;
  bool object = false;  // the text is an object

  bool null() override { return Member(nullptr, nullptr); }
  bool boolean(bool) override { return Member(nullptr, nullptr); }
  bool number_integer(number_integer_t v) override {
    const double d = static_cast<double>(v);
    return Member(nullptr, &d);
  }
  bool number_unsigned(number_unsigned_t v) override {
    const double d = static_cast<double>(v);
    return Member(nullptr, &d);
  }
  bool number_float(number_float_t v, const string_t&) override { return Member(nullptr, &v); }
  bool string(string_t& v) override { return Member(&v, nullptr); }
  bool binary(binary_t&) override { return Member(nullptr, nullptr); }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_object() override { return --depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Open(bool is_object) {
    if (depth_ == 0) object = is_object;
    Member(nullptr, nullptr);  // a container value replaces a member of its name too
    ++depth_;
    return true;
  }
  // A value at the top level: the member of its name takes it when it is of
  // the member's kind, and is cleared otherwise.
  bool Member(const std::string* text, const double* number) {
    if (depth_ != 1) return true;
    auto take_text = [&](std::optional<std::string>& m) { m = text ? std::optional(*text) : std::nullopt; };
    auto take_number = [&](std::optional<double>& m) { m = number ? std::optional(*number) : std::nullopt; };
    if (key_ == "ping_status") take_text(carried.ping_status);
    if (key_ == "last_ping_check") take_text(carried.last_ping_check);
    if (key_ == "ping_rtt") take_number(carried.ping_rtt);
    if (key_ == "ping_loss") take_number(carried.ping_loss);
    if (key_ == "uptime_percentage") take_number(carried.uptime_percentage);
    return true;
  }

  int depth_ = 0;
  std::string key_;
};

std::optional<CarriedStatus> ReadCarriedStatus(std::string_view text) {
  if (core::JsonNestedDeeperThan(text)) return std::nullopt;
  CarriedStatusReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(text, &reader);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !reader.object) return std::nullopt;
  return std::move(reader.carried);
}

core::TimePoint RecordTime(const json& rec, const char* key) {
  auto text = Text(rec, key);
  if (!text) return {};
  auto t = core::ParseTime(core::kRFC3339, *text);
  return t ? *t : core::TimePoint{};
}

int64_t Truncated(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::trunc(v));
}

// How a time column of monitoring_statuses is read on the hand-written path.
enum class TimeReading {
  kWallClock,  // the packaged single read
  kWide,       // the legacy reads: wall clock, then offset forms, then RFC 3339
  kSQLite,     // the batch read
};

core::TimePoint ReadTimeColumn(const sql::Value& v, TimeReading how) {
  if (v.is_null()) return {};
  const std::string_view text = v.AsText();
  if (how == TimeReading::kSQLite) {
    auto t = database::ParseSQLiteDateTime(text);
    return t ? *t : core::TimePoint{};
  }
  if (auto t = database::ParseWallClockText(text)) return *t;
  if (how == TimeReading::kWide) {
    for (std::string_view layout : {std::string_view("2006-01-02 15:04:05-07:00"), core::kRFC3339}) {
      if (auto t = core::ParseTime(layout, text)) return *t;
    }
  }
  return {};
}

constexpr std::string_view kStatusColumns =
    "id, device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, disk_usage, load_average, ping_status, "
    "ping_rtt, ping_loss, uptime_percentage, wifi_clients, signal_strength, chip_temperature, last_ping_check, "
    "created_at, updated_at";

core::Status RequireNotNull(const sql::Row& row, std::initializer_list<size_t> columns) {
  for (size_t i : columns) {
    if (row.IsNull(i)) return core::Failf("converting NULL to a value: column {} is NULL", row.Columns()[i]);
  }
  return core::Ok();
}

// A row of the 19 columns above, read by hand: NULLs as the readers define them.
core::Result<models::MonitoringStatus> ScanStatusRow(const sql::Row& row, TimeReading how, bool* last_seen_read) {
  if (auto st = RequireNotNull(row, {2, 4, 5, 6, 7}); !st) return core::Fail(st.error());
  models::MonitoringStatus s;
  s.ID = static_cast<uint64_t>(row.Int(0));
  s.DeviceUUID = row.Text(1);
  s.Status = row.Text(2);
  s.LastSeen = ReadTimeColumn(row[3], how);
  if (last_seen_read != nullptr) *last_seen_read = !row.IsNull(3) && s.LastSeen != core::TimePoint{};
  s.Uptime = row.Int(4);
  s.CPUUsage = row.Real(5);
  s.MemoryUsage = row.Real(6);
  s.DiskUsage = row.Real(7);
  s.LoadAverage = row.IsNull(8) ? "[0,0,0]" : row.Text(8);
  s.PingStatus = row.Text(9);
  s.PingRTT = row.Real(10);
  s.PingLoss = row.Real(11);
  s.UptimePercentage = row.Real(12);
  s.WifiClients = static_cast<int>(row.Int(13));
  s.SignalStrength = static_cast<int>(row.Int(14));
  s.ChipTemperature = row.Real(15);
  s.LastPingCheck = ReadTimeColumn(row[16], how);
  s.CreatedAt = ReadTimeColumn(row[17], how == TimeReading::kWide ? TimeReading::kWallClock : how);
  s.UpdatedAt = ReadTimeColumn(row[18], how == TimeReading::kWide ? TimeReading::kWallClock : how);
  return s;
}

// SQLite's host-parameter limit is 32766 (999 before 3.32): stay well below both.
constexpr size_t kInChunk = 500;

}  // namespace

// The Wi-Fi sets of one report, in interface order.
struct MonitorService::Interfaces {
  std::vector<std::pair<std::string, WifiClientTable>> sets;
  // The device row was read for this report (by the caller, or found by the
  // transaction's own read): the engine skips its lookup, once per set.
  bool device_known = false;
};

models::MonitoringStatus DefaultMonitoringStatus(std::string_view device_uuid) {
  models::MonitoringStatus s;
  s.DeviceUUID = std::string(device_uuid);
  s.Status = "unknown";
  s.LoadAverage = "[0,0,0]";
  return s;
}

models::MonitoringStatus StatusFromRecord(std::string_view device_uuid, const json& rec) {
  models::MonitoringStatus s;
  s.DeviceUUID = std::string(device_uuid);
  s.Status = Text(rec, "status").value_or("unknown");
  s.CPUUsage = Number(rec, "cpu_usage").value_or(0);
  s.MemoryUsage = Number(rec, "memory_usage").value_or(0);
  s.DiskUsage = Number(rec, "disk_usage").value_or(0);
  s.ChipTemperature = Number(rec, "chip_temperature").value_or(0);
  s.WifiClients = static_cast<int>(Truncated(Number(rec, "wifi_clients").value_or(0)));
  s.Uptime = Truncated(Number(rec, "uptime").value_or(0));
  s.SignalStrength = static_cast<int>(Truncated(Number(rec, "signal_strength").value_or(0)));
  s.PingStatus = Text(rec, "ping_status").value_or("unknown");
  s.PingRTT = Number(rec, "ping_rtt").value_or(0);
  s.PingLoss = Number(rec, "ping_loss").value_or(0);
  s.UptimePercentage = Number(rec, "uptime_percentage").value_or(0);
  s.LoadAverage = Text(rec, "load_average").value_or("[0,0,0]");
  s.LastSeen = RecordTime(rec, "last_seen");
  s.LastPingCheck = RecordTime(rec, "last_ping_check");
  return s;
}

// ---- construction and wiring --------------------------------------------------

std::shared_ptr<MonitorService> NewMonitorService(orm::DB db, std::string data_dir, MonitorServiceOptions options) {
  std::shared_ptr<MonitorService> svc(new MonitorService(std::move(db), std::move(options)));
  const logger::Logger& log = svc->logger_;
  log.Info("開始初始化混合數據庫調度器", {F("module", kModule)});
  if (!svc->db_.Valid()) {
    log.Error("❌ 無法獲取SQL數據庫連接", {F("error", "database handle is not open"), F("module", kModule)});
    return svc;
  }
  log.Info("已獲取SQL數據庫連接，創建混合數據庫調度器", {F("data_dir", data_dir), F("module", kModule)});
  if (!svc->openScheduler(data_dir)) MonitorService::retryOpen(svc, data_dir);
  return svc;
}

bool MonitorService::openScheduler(const std::string& data_dir) {
  std::lock_guard lk(openMu_);
  if (closed_ || dbScheduler_) return true;
  if (unopened_) {
    // A retry: tried without a word first, so that a store that stays out
    // of reach logs its failure once, not every second.
    auto probe = database::MetricsKVStore::Open(data_dir, logger::Logger(), options_.scheduler.store);
    if (!probe) {
      unopened_->SetError(probe.error().What());
      return false;
    }
    (void)(*probe)->Close();
  }
  auto scheduler = NewDBWriteScheduler(logger_, db_.SharedPool(), data_dir, options_.scheduler);
  if (!scheduler) {
    logger_.Error("❌ 混合數據庫調度器初始化失敗", {logger::Err(scheduler.error()), F("module", kModule)});
    // Reports are refused while it is missing (StoresWritable), and health
    // reports name it.
    if (unopened_) {
      unopened_->SetError(scheduler.error().What());
    } else {
      unopened_ = std::make_unique<kv::UnopenedStore>("metrics", scheduler.error().What());
    }
    return false;
  }
  dbScheduler_ = std::move(*scheduler);
  // The store outlives no figure: it is the scheduler's, a member declared after them.
  dbScheduler_->GetKVStore()->SetStatusObserver([this](std::string_view uuid, const json* record, int64_t expires_at) {
    noteStatusRecord(uuid, record, expires_at);
  });
  kvStore_.store(dbScheduler_->GetKVStore(), std::memory_order_release);
  scheduler_.store(dbScheduler_.get(), std::memory_order_release);
  unopened_.reset();
  logger_.Info("✅ 混合數據庫調度器初始化成功", {F("module", kModule)});
  return true;
}

// As a store that stopped writing at run time resumes by itself once there
// is room, one that could not open at start (a full disk) is opened once it
// can be; until then the reports are refused, not dropped.
void MonitorService::retryOpen(const std::weak_ptr<MonitorService>& weak, std::string data_dir) {
  std::chrono::nanoseconds interval{std::chrono::seconds(1)};
  if (auto svc = weak.lock()) interval = svc->options_.store_open_retry;
  core::TimerThread::Shared().After(interval, [weak, data_dir = std::move(data_dir)]() mutable {
    auto svc = weak.lock();
    if (!svc || svc->closed_) return;
    if (!svc->openScheduler(data_dir)) retryOpen(weak, std::move(data_dir));
  });
}

void ConnectDeviceService(DeviceService& devices, const std::shared_ptr<MonitorService>& monitor) {
  if (!monitor) return;
  devices.SetBatchStatusReadCallback(
      [monitor](const std::vector<std::string>& uuids) { return monitor->BatchGetMonitoringStatuses(uuids); });
  devices.SetMetricsStoreSource([weak = std::weak_ptr<MonitorService>(monitor)] {
    auto svc = weak.lock();
    database::MetricsKVStore* store = svc ? svc->KVStore() : nullptr;
    return store != nullptr ? std::shared_ptr<database::MetricsKVStore>(svc, store) : nullptr;
  });
}

MonitorService::MonitorService(orm::DB db, MonitorServiceOptions options)
    : db_(std::move(db)),
      options_(std::move(options)),
      logger_(options_.log ? *options_.log : MonitorLogger()),
      rateLimiter_(logger::NewAdaptiveSampler(50, std::chrono::seconds(60))),
      devicePool_(std::make_unique<core::WorkerPool>(2, 10000, "monitor-device-update")) {
  if (db_.Valid()) sqlGroup_ = std::make_unique<sql::CommitGroup>(db_.SharedPool());
}

MonitorService::~MonitorService() {
  // Queued device updates finish first; they use the database, not the store.
  devicePool_->Shutdown();
  Close();
}

bool MonitorService::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

void MonitorService::SetWifiSessionService(WifiSessionV3Service* service) {
  if (service == nullptr) return;
  wifiSessionService_ = service;
  wifiAsyncQueue_ = NewWifiAsyncQueue(service, logger_);
  WifiAsyncQueue* queue = wifiAsyncQueue_.get();
  SetWifiClientsUpdater(
      [service](std::string_view uuid, const WifiClientTable& clients, bool device_known) {
        return service->UpdateWifiClients(uuid, clients, device_known);
      },
      [queue](std::string_view uuid, WifiClientTable&& clients, bool device_known) {
        return queue->EnqueueUpdate(uuid, std::move(clients), device_known);
      },
      "*services.WifiSessionV3Service");
}

void MonitorService::SetWifiClientsUpdater(WifiClientsUpdater update, WifiClientsEnqueuer enqueue,
                                           std::string service_type) {
  wifiUpdate_ = std::move(update);
  wifiEnqueue_ = std::move(enqueue);
  logger_.Info("WiFi异步队列已初始化",
               {F("service_type", service_type), F("queue_workers", wifiEnqueue_ ? WifiAsyncQueue::kWorkers : 0),
                F("module", kModule)});
}

void MonitorService::SetHealthMonitor(HealthMonitorService* monitor) { healthMonitor_ = monitor; }

// ---- the intake ----------------------------------------------------------------

namespace {

// A report is refused while a store cannot write, so the agent keeps it and
// sends it again; the stores carry on by themselves once there is room.
core::Status StoresWritable() {
  for (const kv::NamedHealth& store : kv::OpenStoresHealth()) {
    if (!store.health.writable) {
      return core::Fail(
          core::StorageFullError(fmt::format("{} store cannot write: {}", store.name, store.health.error)));
    }
  }
  return core::Ok();
}

}  // namespace

core::Status MonitorService::CollectMetrics(std::string_view device_uuid, const NetJSONMonitoring& doc,
                                            std::string_view client_ip, const models::AgentDevice* device) {
  if (auto st = StoresWritable(); !st) return st;
  if (device != nullptr && device->UUID != device_uuid) device = nullptr;
  if (Packaged()) return collectMetricsPackaged(device_uuid, doc, client_ip, device);
  Interfaces sets;
  std::optional<models::MonitoringStatus> stored;  // set once the report's writes all ran
  core::Status result = collectMetricsSQL(device_uuid, doc, client_ip, device, sets, stored);
  // The last-seen time goes to the key-value record, after the transaction
  // (the writer lock is not held for it). A stored report's record takes its
  // figures and its time in one write; otherwise the health monitor notes the
  // time alone.
  if (stored && result && kvStore_ != nullptr) {
    recordReportedStatus(*stored);
  } else if (stored && healthMonitor_ != nullptr) {
    if (auto st = healthMonitor_->UpdateDeviceLastSeenTx(nullptr, device_uuid); !st) {
      logger_.Warn("Device health status update failed",
                   {F("device_uuid", device_uuid), logger::Err(st.error()), F("module", kModule)});
    }
  }
  // The session engine writes on a connection of its own: it gets the sets only
  // once this report's transaction has ended, committed or not.
  handOverWifiSets(device_uuid, sets);
  return result;
}

// The status reads prefer the key-value record: a committed report's figures
// and last-seen time go into it, so health checks and alerts see them in
// default mode. The ping members and whatever else the record holds stay as
// they are.
void MonitorService::recordReportedStatus(const models::MonitoringStatus& status) {
  if (kvStore_ == nullptr) return;
  std::lock_guard lk(KVStore()->StatusRecordMu(status.DeviceUUID));
  json record = json::object();
  if (auto rec = KVStore()->GetMonitoringStatus(status.DeviceUUID); rec && rec->has_value() && (*rec)->is_object()) {
    record = std::move(**rec);
  }
  record["device_uuid"] = status.DeviceUUID;
  record["status"] = status.Status;
  record["last_seen"] = database::FormatStatusLastSeen(status.LastSeen);
  record["uptime"] = status.Uptime;
  record["cpu_usage"] = status.CPUUsage;
  record["memory_usage"] = status.MemoryUsage;
  record["disk_usage"] = status.DiskUsage;
  record["chip_temperature"] = status.ChipTemperature;
  record["wifi_clients"] = status.WifiClients;
  record["signal_strength"] = status.SignalStrength;
  record["load_average"] = status.LoadAverage;
  if (auto st = KVStore()->WriteMonitoringStatus(status.DeviceUUID, record); !st) {
    logger_.Warn("寫入監控狀態到鍵值存儲失敗", {F("device_uuid", status.DeviceUUID), logger::Err(st.error())});
  }
}

// ---- the SQL path ----------------------------------------------------------------

namespace {

void AddGeneralSamples(const netjson::GeneralInfo& g, models::MonitoringStatus& status, MetricRows& metrics) {
  status.Uptime = g.uptime;
  if (g.load_average && g.load_average->size() >= 3) {
    status.LoadAverage = LoadAverageText(*g.load_average);
    metrics.Add("load", "", g.load_average->front());
  }
  metrics.Add("uptime", "", static_cast<double>(g.uptime));
}

void AddWifiSamples(const netjson::WiFiInfo& w, models::MonitoringStatus& status, MetricRows& metrics) {
  status.WifiClients = static_cast<int>(w.clients);
  status.SignalStrength = static_cast<int>(w.signal_strength);
  metrics.Add("wifi_clients", "", static_cast<double>(w.clients));
  metrics.Add(
      "signal", "", static_cast<double>(w.signal_strength), Extra([&](core::JsonWriter& j) {
        j.Key("channel").Int(w.channel).Key("channel_width").Int(w.channel_width).Key("frequency").Int(w.frequency);
        j.Key("noise_level").Int(w.noise_level).Key("tx_power").Int(w.tx_power);
      }));
}

// The wireless performance rows, without their time (the transaction's).
std::vector<models::WirelessPerformanceMetric> WirelessPerformanceRows(
    std::string_view device_uuid, const std::vector<netjson::WirelessPerformanceInfo>& reports) {
  std::vector<models::WirelessPerformanceMetric> performance;
  performance.reserve(reports.size());
  for (const auto& p : reports) {
    models::WirelessPerformanceMetric& m = performance.emplace_back();
    m.DeviceUUID = std::string(device_uuid);
    m.Interface = p.interface;
    m.Band = p.band;
    m.Channel = static_cast<int>(p.channel);
    m.TxPER = p.tx_per;
    m.RxPER = p.rx_per;
    m.PBUR = p.pbur;
    m.RxResourceDrop = p.rx_resource_drop;
    m.TxSuccess = p.tx_success;
    m.TxFail = p.tx_fail;
    m.RxSuccess = p.rx_success;
    m.RxCRCError = p.rx_crc_error;
    m.CurrentBWTxCount = p.current_bw_tx;
    m.OtherBWTxCount = p.other_bw_tx;
  }
  return performance;
}

}  // namespace

// What a report writes, worked out on the request's own thread; the
// transaction, which commits in a group one thread leads for all, only takes
// the times and runs the statements.
struct MonitorService::SQLReport {
  explicit SQLReport(std::string_view device_uuid) : before(device_uuid), chip(device_uuid), after(device_uuid) {
    status.DeviceUUID = std::string(device_uuid);
    status.Status = "ok";
  }
  SQLReport(const SQLReport&) = delete;
  SQLReport& operator=(const SQLReport&) = delete;

  models::MonitoringStatus status;  // the status row, but for its last-seen time
  // The samples before the chip temperature, the temperature, the samples after it.
  MetricRows before, chip, after;
  MetricRows* metrics = &before;  // where the next sample goes
  std::optional<double> chip_temperature;
  std::vector<models::WirelessPerformanceMetric> performance;
};

core::Status MonitorService::collectMetricsSQL(std::string_view device_uuid, const NetJSONMonitoring& doc,
                                               std::string_view client_ip, const models::AgentDevice* device,
                                               Interfaces& sets, std::optional<models::MonitoringStatus>& stored) {
  // Said before the report is worked out: a commit of other reports that
  // begins meanwhile waits a little for this one (see sql::CommitGroup).
  sql::CommitGroup::Arrival arrival = sqlGroup_ ? sqlGroup_->Expect() : sql::CommitGroup::Arrival();
  SQLReport report(device_uuid);
  auto prepare = [&] { return prepareSQLReport(device_uuid, doc, report, sets); };
  if (auto st = guardCollecting(device_uuid, prepare); !st) return st;
  // The transaction's own read of the device, when it makes one, decides.
  sets.device_known = device != nullptr;

  // The body's log lines wait for the run that counts: its commit group runs
  // it again when another report of the group fails, and a line of the first
  // run would then be written twice.
  HeldLines lines;
  auto body = [&](orm::DB& tx) -> core::Status {
    lines.clear();
    const core::TimePoint report_time = core::Now();
    if (doc.general) updateDeviceRow(tx, device_uuid, doc.general->hostname, client_ip, sets, lines);
    if (auto st = insertSamples(tx.Sql(), device_uuid, report, report_time, lines); !st) return st;
    insertWirelessPerformance(tx, device_uuid, report.performance, report_time, lines);
    return storeStatusRow(tx, device_uuid, report.status, report_time, stored);
  };

  // A fault inside the transaction rolls it back and fails the report.
  auto write = [&]() -> core::Status {
    return db_.Transaction(
        [&](orm::DB& tx) -> core::Status { return guardCollecting(device_uuid, [&] { return body(tx); }); });
  };
  // Concurrent reports share one commit; one that fails still rolls back
  // alone (the group runs the others again, each in its own save point).
  core::Status result = sqlGroup_ ? sqlGroup_->Run(write, &arrival) : write();
  for (const auto& line : lines) line();
  return result;
}

// A fault while the report is read or written fails it (and rolls back
// what the transaction wrote).
core::Status MonitorService::guardCollecting(std::string_view device_uuid, const std::function<core::Status()>& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    logger_.Error("Panic while collecting metrics",
                  {F("device_uuid", device_uuid), F("panic", e.what()), F("module", kModule)});
    return core::Failf("fault while collecting metrics: {}", e.what());
  } catch (...) {
    logger_.Error("Panic while collecting metrics", {F("device_uuid", device_uuid), F("module", kModule)});
    return core::Fail("fault while collecting metrics");
  }
}

core::Status MonitorService::prepareSQLReport(std::string_view device_uuid, const NetJSONMonitoring& doc,
                                              SQLReport& report, Interfaces& sets) {
  if (doc.general) AddGeneralSamples(*doc.general, report.status, *report.metrics);
  if (doc.resources) addResourceSamples(device_uuid, *doc.resources, report);
  addInterfaceSamples(device_uuid, doc.interfaces, report, sets);
  if (doc.wifi) AddWifiSamples(*doc.wifi, report.status, *report.metrics);
  if (report.chip_temperature) report.chip.Add("chip_temperature", "", *report.chip_temperature);
  if (auto st = MetricRows::Seal({&report.before, &report.chip, &report.after}); !st) return st;
  report.performance = WirelessPerformanceRows(device_uuid, doc.wireless_performance);
  return core::Ok();
}

// The CPU, memory and disk samples; a chip temperature puts the samples that
// follow after its own.
void MonitorService::addResourceSamples(std::string_view device_uuid, const netjson::ResourcesInfo& r,
                                        SQLReport& report) {
  MetricRows& metrics = *report.metrics;
  report.status.CPUUsage = r.cpu.usage;
  metrics.Add("cpu", "", r.cpu.usage);
  report.status.MemoryUsage = r.memory.usage_percent;
  metrics.Add("memory", "", r.memory.usage_percent, Extra([&](core::JsonWriter& w) {
                w.Key("free").Int(r.memory.free).Key("total").Int(r.memory.total).Key("used").Int(r.memory.used);
              }));
  if (!r.disk.empty()) {
    report.status.DiskUsage = primaryDiskUsage(device_uuid, r.disk);
    for (const auto& d : r.disk) {
      metrics.Add("disk", d.path, d.usage_percent, Extra([&](core::JsonWriter& w) {
                    w.Key("filesystem").String(d.filesystem).Key("free").Int(d.free).Key("total").Int(d.total);
                    w.Key("used").Int(d.used);
                  }));
    }
  }
  if (r.chip_temperature > 0) {
    report.status.ChipTemperature = r.chip_temperature;
    report.chip_temperature = r.chip_temperature;
    report.metrics = &report.after;
  }
}

// The primary disk's usage (0 without one), its choice logged at DEBUG.
double MonitorService::primaryDiskUsage(std::string_view device_uuid, const std::vector<netjson::DiskInfo>& disks) {
  const bool debug = logger_.IsLevelEnabled("DEBUG");
  auto admitted = [&](std::string_view key) { return debug && rateLimiter_->ShouldLog(key, "DEBUG"); };
  auto chosen = [&](std::string_view message, std::string_view key) {
    return [&, message, key](const netjson::DiskInfo& d) {
      if (!admitted(key)) return;
      logger_.Debug(message, {F("device_uuid", device_uuid), F("filesystem", d.filesystem), F("path", d.path),
                              F("usage_percent", d.usage_percent), F("module", kModule)});
    };
  };
  DiskChoiceLog log;
  log.on_root = [&](const netjson::DiskInfo& d) {
    if (!admitted("disk_selection")) return;
    logger_.Debug(
        "Select the root file system as the primary disk pointer",
        {F("device_uuid", device_uuid), F("path", d.path), F("usage_percent", d.usage_percent), F("module", kModule)});
  };
  log.on_skip = chosen("Ignore read-only filesystems", "disk_ignore");
  log.on_alternative = chosen("Select an alternative file system as the primary disk pointer", "disk_selection");
  const netjson::DiskInfo* primary = PrimaryDisk(disks, log);
  return primary != nullptr ? primary->usage_percent : 0;
}

// A traffic sample of every interface, and its client set for the session engine.
void MonitorService::addInterfaceSamples(std::string_view device_uuid,
                                         const std::vector<netjson::InterfaceInfo>& interfaces, SQLReport& report,
                                         Interfaces& sets) {
  MetricRows& metrics = *report.metrics;
  for (const auto& iface : interfaces) {
    const netjson::InterfaceStatistics s = iface.statistics.value_or(netjson::InterfaceStatistics{});
    metrics.Add(
        "traffic", iface.name, static_cast<double>(s.rx_bytes), Extra([&](core::JsonWriter& w) {
          w.Key("rx_bytes").Int(s.rx_bytes).Key("rx_dropped").Int(s.rx_dropped).Key("rx_errors").Int(s.rx_errors);
          w.Key("rx_packets").Int(s.rx_packets).Key("tx_bytes").Int(s.tx_bytes).Key("tx_dropped").Int(s.tx_dropped);
          w.Key("tx_errors").Int(s.tx_errors).Key("tx_packets").Int(s.tx_packets);
        }));
    if (iface.wireless) {
      if (logger_.IsLevelEnabled("DEBUG") && rateLimiter_->ShouldLog("wifi_processing", "DEBUG")) {
        logger_.Debug("Process WiFi client session data",
                      {F("device_uuid", device_uuid), F("interface_name", iface.name),
                       F("client_count", static_cast<int64_t>(iface.wireless->clients.size())),
                       F("ssid", iface.wireless->ssid), F("module", kModule)});
      }
    } else {
      logger_.Info("WiFi interface has no wireless data, processing disconnections",
                   {F("device_uuid", device_uuid), F("interface_name", iface.name), F("module", kModule)});
    }
    // Every interface is handed over, an empty set included (it ends the
    // interface's sessions); the hand-over waits for the transaction's end.
    sets.sets.emplace_back(iface.name, ClientSet(iface));
  }
}

// The device's name and addresses, where the report changes them. The read
// of the row tells the session engine whether the device is there.
void MonitorService::updateDeviceRow(orm::DB& tx, std::string_view device_uuid, const std::string& hostname,
                                     std::string_view client_ip, Interfaces& sets, HeldLines& lines) {
  if (hostname.empty() && client_ip.empty()) return;
  auto found = tx.Sql().QueryRow(
      "SELECT name, management_ip, last_ip FROM devices WHERE uuid = ? AND deleted_at IS NULL", {device_uuid});
  sets.device_known = found.has_value();
  if (!found) return;
  const std::string name = found->Text(0);
  std::vector<orm::Assignment> set;
  json updates = json::object();
  const DeviceNameAndAddresses current{name, OptionalText(*found, 2), OptionalText(*found, 1)};
  for (const auto& [column, value] : ChangedDeviceColumns(current, hostname, client_ip)) {
    if (column == "name") {
      lines.emplace_back([this, device_uuid, name, &hostname] {
        logger_.Info("Device name update", {F("device_uuid", device_uuid), F("old_name", name), F("new_name", hostname),
                                            F("module", kModule)});
      });
    }
    set.emplace_back(column, value);
    updates[column] = value;
    if (column == "management_ip") {
      lines.emplace_back([this, device_uuid, name, client_ip] {
        logger_.Info("Device IP address update", {F("device_uuid", device_uuid), F("device_name", name),
                                                  F("new_ip", client_ip), F("module", kModule)});
      });
    }
  }
  if (set.empty()) return;
  auto r = tx.UpdateWhere<models::Device>(orm::Where("uuid = ?", {sql::Value(device_uuid)}), set);
  if (!r) {
    lines.emplace_back([this, device_uuid, name, updates, error = r.error()] {
      logger_.Error("Device information update failed",
                    {F("device_uuid", device_uuid), F("device_name", name), F("updates", updates), logger::Err(error),
                     F("module", kModule)});
    });
  }
}

// The sample rows; a failed temperature row only warns.
core::Status MonitorService::insertSamples(sql::Querier& q, std::string_view device_uuid, const SQLReport& report,
                                           core::TimePoint report_time, HeldLines& lines) {
  if (auto st = report.before.Insert(q, report_time); !st) return st;
  if (report.chip_temperature) {
    if (auto st = report.chip.Insert(q, report_time); !st) {
      lines.emplace_back([this, device_uuid, temperature = *report.chip_temperature, error = st.error()] {
        logger_.Warn("Failed to save chip temperature metric",
                     {F("device_uuid", device_uuid), F("temperature", temperature), logger::Err(error)});
      });
    }
  }
  return report.after.Insert(q, report_time);
}

// A failed row only warns.
void MonitorService::insertWirelessPerformance(orm::DB& tx, std::string_view device_uuid,
                                               const std::vector<models::WirelessPerformanceMetric>& performance,
                                               core::TimePoint report_time, HeldLines& lines) {
  // A copy each: the body may run twice (its commit group runs it again
  // when another report of the group fails), and a record that one run
  // created carries that run's id.
  for (models::WirelessPerformanceMetric m : performance) {
    m.Timestamp = report_time;
    if (auto st = tx.Create(m); !st) {
      lines.emplace_back([this, device_uuid, m, error = st.error()] {
        logger_.Warn(
            "Failed to save wireless performance metric",
            {F("device_uuid", device_uuid), F("interface", m.Interface), F("band", m.Band), logger::Err(error)});
      });
    } else if (logger_.IsLevelEnabled("DEBUG")) {
      lines.emplace_back([this, device_uuid, m] {
        logger_.Debug("Wireless performance metric saved",
                      {F("device_uuid", device_uuid), F("interface", m.Interface), F("band", m.Band),
                       F("tx_per", m.TxPER), F("rx_per", m.RxPER), F("pbur", m.PBUR)});
      });
    }
  }
}

// `stored` takes the row once it is written.
core::Status MonitorService::storeStatusRow(orm::DB& tx, std::string_view device_uuid, models::MonitoringStatus row,
                                            core::TimePoint report_time,
                                            std::optional<models::MonitoringStatus>& stored) {
  row.LastSeen = report_time;
  if (options_.inside_transaction) options_.inside_transaction();
  // The row is updated in place; a device's first report makes it (device_uuid is unique).
  auto updated = tx.Sql().Exec(
      "UPDATE monitoring_statuses SET status = ?, last_seen = ?, uptime = ?, cpu_usage = ?, memory_usage = ?, "
      "disk_usage = ?, load_average = ?, wifi_clients = ?, signal_strength = ?, chip_temperature = ? "
      "WHERE device_uuid = ?",
      {row.Status, row.LastSeen, row.Uptime, row.CPUUsage, row.MemoryUsage, row.DiskUsage, row.LoadAverage,
       row.WifiClients, row.SignalStrength, row.ChipTemperature, device_uuid});
  if (!updated) return core::Fail(updated.error());
  if (updated->rows_affected == 0) {
    if (auto st = tx.Create(row); !st) return st;
  }
  stored = std::move(row);
  return core::Ok();
}

void MonitorService::handOverWifiSets(std::string_view device_uuid, const Interfaces& sets) {
  for (const auto& [name, set] : sets.sets) {
    callWifiUpdate(device_uuid, name, set, sets.device_known, "WiFi session processing failed");
  }
}

void MonitorService::callWifiUpdate(std::string_view device_uuid, std::string_view interface_name,
                                    const WifiClientTable& set, bool device_known, std::string_view failure_message) {
  if (!wifiUpdate_) return;
  core::Status st;
  try {
    st = wifiUpdate_(device_uuid, set, device_known);
  } catch (const std::exception& e) {
    st = core::Failf("fault in the session engine: {}", e.what());
  }
  if (!st) {
    logger_.Error(failure_message,
                  {F("device_uuid", device_uuid), F("interface_name", interface_name), logger::Err(st.error()),
                   F("clients_count", static_cast<int64_t>(set.size())), F("module", kModule)});
  }
}

// ---- the packaged path ----------------------------------------------------------

core::Status MonitorService::collectMetricsPackaged(std::string_view device_uuid, const NetJSONMonitoring& doc,
                                                    std::string_view client_ip, const models::AgentDevice* device) {
  if (!db_.Valid()) return core::Fail("failed to get SQL connection pool: database handle is not open");
  sql::Pool& pool = db_.Pool();
  const core::TimePoint report_time = core::Now();

  int64_t uptime = 0;
  if (doc.general) {
    uptime = doc.general->uptime;
    const std::string& hostname = doc.general->hostname;
    // One read of what the update would write; the row the caller
    // authenticated with is that read.
    std::optional<DeviceNameAndAddresses> row;
    if (device != nullptr) {
      row = DeviceNameAndAddresses{device->Name, device->LastIP, device->ManagementIP};
    } else if (!hostname.empty() || !client_ip.empty()) {
      auto r = pool.QueryRow("SELECT name, last_ip, management_ip FROM devices WHERE uuid = ?", {device_uuid});
      if (r) row = DeviceNameAndAddresses{r->Text(0), OptionalText(*r, 1), OptionalText(*r, 2)};
    }
    std::vector<std::pair<std::string, std::string>> changes = ChangedDeviceColumns(row, hostname, client_ip);
    if (!changes.empty() && changes.front().first == "name") {
      logger_.Info("更新設備hostname", {F("device_uuid", device_uuid), F("old_name", row->name),
                                        F("new_name", hostname), F("module", kModule)});
    }
    if (!changes.empty()) startDeviceUpdate(std::string(device_uuid), std::move(changes));
  }

  double cpu = 0, memory = 0, disk = 0, chip = 0;
  if (doc.resources) {
    cpu = doc.resources->cpu.usage;
    memory = doc.resources->memory.usage_percent;
    const netjson::DiskInfo* primary = PrimaryDisk(doc.resources->disk);
    disk = primary != nullptr ? primary->usage_percent : 0;
    chip = doc.resources->chip_temperature;
  }
  int64_t wifi_clients = 0;
  for (const auto& iface : doc.interfaces) {
    if (iface.wireless) wifi_clients += static_cast<int64_t>(iface.wireless->clients.size());
  }

  MetricsBatch batch(std::string(device_uuid), report_time);
  // Room for every sample below at once: five device figures, two per
  // interface, three per radio and nine per band report.
  batch.Metrics.reserve(5 + 5 * doc.interfaces.size() + 9 * doc.wireless_performance.size());
  batch.AddChipTemperatureMetric(chip);
  if (cpu > 0) batch.AddCustomMetric("cpu", "", cpu);
  if (memory > 0) batch.AddCustomMetric("memory", "", memory);
  if (disk > 0) batch.AddCustomMetric("disk", "", disk);
  batch.AddCustomMetric("wifi_clients", "", static_cast<double>(wifi_clients));

  for (const auto& iface : doc.interfaces) {
    if (!iface.statistics) continue;
    batch.AddCustomMetric("traffic_rx", iface.name, static_cast<double>(iface.statistics->rx_bytes));
    batch.AddCustomMetric("traffic_tx", iface.name, static_cast<double>(iface.statistics->tx_bytes));
  }

  int64_t wireless_interfaces = 0;
  int64_t total_clients = 0;
  // Handed to the session engine once the report is stored.
  std::vector<std::pair<std::string, WifiClientTable>> wifi_sets;
  for (const auto& iface : doc.interfaces) {
    if (!iface.wireless) continue;
    WifiClientTable set = ClientSet(iface);
    double signal = 0, rssi = 0, snr = 0;
    int n_signal = 0, n_rssi = 0, n_snr = 0;
    for (const auto& c : iface.wireless->clients) {
      if (c.signal != 0) signal += c.signal, ++n_signal;
      if (c.rssi != 0) rssi += static_cast<double>(c.rssi), ++n_rssi;
      if (c.snr != 0) snr += static_cast<double>(c.snr), ++n_snr;
    }
    if (n_signal > 0) batch.AddCustomMetric("signal", iface.name, signal / n_signal);
    if (n_rssi > 0) batch.AddCustomMetric("rssi", iface.name, rssi / n_rssi);
    if (n_snr > 0) batch.AddCustomMetric("snr", iface.name, snr / n_snr);
    wifi_sets.emplace_back(iface.name, std::move(set));
    ++wireless_interfaces;
    total_clients += static_cast<int64_t>(iface.wireless->clients.size());
  }

  std::map<std::string, int64_t> band_counts;
  for (const auto& p : doc.wireless_performance) {
    const std::string key = p.interface + ":" + p.band;
    batch.AddCustomMetric("wireless_tx_per", key, p.tx_per);
    batch.AddCustomMetric("wireless_rx_per", key, p.rx_per);
    batch.AddCustomMetric("wireless_pbur", key, p.pbur);
    batch.AddCustomMetric("wireless_channel", key, static_cast<double>(p.channel));
    batch.AddCustomMetric("wireless_tx_success", key, static_cast<double>(p.tx_success));
    batch.AddCustomMetric("wireless_tx_fail", key, static_cast<double>(p.tx_fail));
    batch.AddCustomMetric("wireless_rx_success", key, static_cast<double>(p.rx_success));
    batch.AddCustomMetric("wireless_rx_crc_error", key, static_cast<double>(p.rx_crc_error));
    batch.AddCustomMetric("wireless_interface_band", p.interface, 0);
    band_counts[p.band]++;
  }

  const int64_t metrics_count = static_cast<int64_t>(batch.Metrics.size());
  if (options_.on_packaged_batch) options_.on_packaged_batch(batch);
  if (kvStore_ != nullptr) {
    // The status record and the samples in one transaction, written here: the
    // report is answered only once both are stored.
    std::lock_guard lk(KVStore()->StatusRecordMu(device_uuid));
    CarriedStatus previous;
    if (auto rec = KVStore()->GetMonitoringStatusText(device_uuid); rec && rec->has_value()) {
      previous = ReadCarriedStatus(**rec).value_or(CarriedStatus{});
    }
    // The record as a parsed one is written (members in byte order, every
    // number in the double form), made directly: it is replaced on every report.
    std::string record;
    record.reserve(512);
    core::JsonWriter w(record);
    w.BeginObject();
    w.Key("chip_temperature").Number(chip);
    w.Key("cpu_usage").Number(cpu);
    w.Key("device_uuid").String(device_uuid);
    w.Key("disk_usage").Number(disk);
    w.Key("last_ping_check")
        .String(previous.last_ping_check ? *previous.last_ping_check : database::FormatUTCText(report_time));
    w.Key("last_seen").String(database::FormatStatusLastSeen(report_time));
    w.Key("load_average").String("[0,0,0]");
    w.Key("memory_usage").Number(memory);
    w.Key("ping_loss").Number(previous.ping_loss.value_or(0));
    w.Key("ping_rtt").Number(previous.ping_rtt.value_or(0));
    w.Key("ping_status").String(previous.ping_status.value_or("unknown"));
    w.Key("signal_strength").Number(0);
    w.Key("status").String("ok");
    w.Key("uptime").Number(static_cast<double>(uptime));
    if (previous.uptime_percentage) w.Key("uptime_percentage").Number(*previous.uptime_percentage);
    w.Key("wifi_clients").Number(static_cast<double>(wifi_clients));
    w.EndObject();
    std::vector<database::MetricsEntry> entries;
    entries.reserve(batch.Metrics.size());
    batch.AppendKVEntries(entries);
    if (auto st = KVStore()->WriteReport(device_uuid, record, entries); !st) {
      logger_.Error("寫入監控狀態到鍵值存儲失敗", {F("device_uuid", device_uuid), logger::Err(st.error())});
      return st;
    }
  } else {
    logger_.Warn("寫入調度器不可用，無法將指標寫入鍵值存儲", {F("device_uuid", device_uuid), F("module", kModule)});
  }
  for (auto& [name, set] : wifi_sets) {
    if (wifiEnqueue_) {
      (void)wifiEnqueue_(device_uuid, std::move(set), device != nullptr);  // a full queue logs and drops on its own
    } else {
      callWifiUpdate(device_uuid, name, set, device != nullptr, "WiFi session processing failed (packaged mode)");
    }
  }
  if (DBWriteScheduler* scheduler = Scheduler()) {
    scheduler->SubmitWrite(
        std::make_shared<DeviceWriteRequest>(DeviceUpdate{std::string(device_uuid), {}, report_time}));
  }

  const LastMetricState now{cpu, memory, chip, static_cast<int>(wifi_clients), core::Now()};
  std::vector<std::string> changes;
  if (shouldLogPackaged(device_uuid, now, changes)) {
    json counts = json::object();
    for (const auto& [band, n] : band_counts) counts[band] = n;
    std::string joined;
    for (const auto& c : changes) {
      if (!joined.empty()) joined += ", ";
      joined += c;
    }
    std::vector<logger::Field> fields = {F("device_uuid", device_uuid),
                                         F("cpu_usage", cpu),
                                         F("memory_usage", memory),
                                         F("wifi_clients", wifi_clients),
                                         F("chip_temperature", chip),
                                         F("wireless_interfaces", wireless_interfaces),
                                         F("total_clients", total_clients),
                                         F("performance_count", static_cast<int64_t>(doc.wireless_performance.size())),
                                         F("metrics_count", metrics_count)};
    if (!changes.empty()) fields.push_back(F("changes", joined));
    if (!band_counts.empty()) fields.push_back(F("band_counts", counts));
    // The logger takes an initializer list: pass the optional tails by count.
    const size_t n = fields.size();
    if (n == 9) {
      logger_.Info("Metrics collected successfully",
                   {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6], fields[7], fields[8]});
    } else if (n == 10) {
      logger_.Info("Metrics collected successfully", {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                                      fields[6], fields[7], fields[8], fields[9]});
    } else {
      logger_.Info("Metrics collected successfully", {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                                      fields[6], fields[7], fields[8], fields[9], fields[10]});
    }
  }
  return core::Ok();
}

bool MonitorService::shouldLogPackaged(std::string_view device_uuid, const LastMetricState& now,
                                       std::vector<std::string>& changes) {
  std::unique_lock lk(metricsMutex_);
  auto it = lastMetrics_.find(device_uuid);
  if (it == lastMetrics_.end()) {
    lastMetrics_.emplace(std::string(device_uuid), now);
    return true;
  }
  LastMetricState& last = it->second;
  if (std::abs(now.CPUUsage - last.CPUUsage) >= 10) {
    changes.push_back(fmt::format("cpu_usage: {:.1f}->{:.1f}", last.CPUUsage, now.CPUUsage));
  }
  if (std::abs(now.MemoryUsage - last.MemoryUsage) >= 5) {
    changes.push_back(fmt::format("memory_usage: {:.1f}->{:.1f}", last.MemoryUsage, now.MemoryUsage));
  }
  if (std::abs(now.ChipTemperature - last.ChipTemperature) >= 3) {
    changes.push_back(fmt::format("chip_temperature: {:.1f}->{:.1f}", last.ChipTemperature, now.ChipTemperature));
  }
  if (now.WifiClients != last.WifiClients) {
    changes.push_back(fmt::format("wifi_clients: {}->{}", last.WifiClients, now.WifiClients));
  }
  if (changes.empty()) return false;
  last = now;
  return true;
}

void MonitorService::startDeviceUpdate(std::string device_uuid,
                                       std::vector<std::pair<std::string, std::string>> changes) {
  // A timer first, then the bounded pool: no thread per report. The timer
  // holds the service weakly: a service gone by then has nothing to update.
  core::TimerThread::Shared().After(
      options_.device_update_delay,
      [weak = weak_from_this(), uuid = std::move(device_uuid), changes = std::move(changes)]() mutable {
        auto self = weak.lock();
        if (!self || self->closed_.load()) return;
        MonitorService* svc = self.get();
        const bool queued = svc->devicePool_->TrySubmit([svc, uuid, changes] { svc->runDeviceUpdate(uuid, changes); });
        if (!queued) {
          svc->logger_.Warn("設備更新隊列已滿，跳過此次更新", {F("device_uuid", uuid), F("module", kModule)});
        }
      });
}

void MonitorService::runDeviceUpdate(const std::string& device_uuid,
                                     const std::vector<std::pair<std::string, std::string>>& changes) {
  // Column names come only from the fixed set the path writes; values are bound.
  std::string terms;
  std::vector<sql::Value> args;
  json updates = json::object();
  for (const auto& [column, value] : changes) {
    if (column != "name" && column != "last_ip" && column != "management_ip") continue;
    if (!terms.empty()) terms += ", ";
    terms += column + " = ?";
    args.emplace_back(value);
    updates[column] = value;
  }
  if (terms.empty()) return;
  args.emplace_back(device_uuid);
  const std::string statement = fmt::format("UPDATE devices SET {} WHERE uuid = ?", terms);
  for (int attempt = 0; attempt < 3; ++attempt) {
    core::Status st;
    if (options_.device_update_exec) {
      st = options_.device_update_exec(statement, args);
    } else {
      auto r = db_.Pool().Exec(statement, sql::Args(args));
      st = r ? core::Ok() : core::Status(core::Fail(r.error()));
    }
    if (st) {
      if (logger_.IsLevelEnabled("TRACE")) {
        logger_.Debug("設備信息已異步更新", {F("device_uuid", device_uuid), F("updates", updates)});
      }
      return;
    }
    if (attempt < 2 && IsLockedText(st.error())) {
      std::this_thread::sleep_for(attempt == 0 ? options_.retry_wait_1 : options_.retry_wait_2);
      continue;
    }
    logger_.Error("更新設備信息失敗", {F("device_uuid", device_uuid), logger::Err(st.error()), F("retry", attempt)});
    return;
  }
}

// ---- status reads ----------------------------------------------------------------

std::optional<models::MonitoringStatus> MonitorService::kvStatus(std::string_view device_uuid) {
  if (kvStore_ == nullptr) return std::nullopt;
  auto rec = KVStore()->GetMonitoringStatus(device_uuid);
  if (rec && rec->has_value()) {
    models::MonitoringStatus s = StatusFromRecord(device_uuid, **rec);
    if (s.Status != "ok") {
      logger_.Info("設備狀態異常", {F("device_uuid", device_uuid), F("status", s.Status), F("source", "MetricsKV")});
    }
    return s;
  }
  if (!rec) {
    logger_.Debug("鍵值存儲讀取失敗，改用SQLite",
                  {F("device_uuid", device_uuid), logger::Err(rec.error()), F("module", kModule)});
  }
  return std::nullopt;
}

core::Result<models::MonitoringStatus> MonitorService::GetMonitoringStatusV2(std::string_view device_uuid) {
  if (auto s = kvStatus(device_uuid)) return std::move(*s);
  return sqlFallback(device_uuid, false);
}

MonitorService::RatedFigures MonitorService::FiguresOfRecord(std::string_view device_uuid, const json& record,
                                                             int64_t expires_at) {
  // Read by the readers' own table, so a pass sees what a single read would.
  const models::MonitoringStatus s = StatusFromRecord(device_uuid, record);
  return RatedFigures{s.Status,    s.LastSeen, s.CPUUsage,       s.MemoryUsage,
                      s.DiskUsage, s.PingLoss, s.SignalStrength, expires_at};
}

void MonitorService::noteStatusRecord(std::string_view device_uuid, const json* record, int64_t expires_at) {
  std::optional<RatedFigures> figures;
  if (record != nullptr) figures = FiguresOfRecord(device_uuid, *record, expires_at);
  std::unique_lock lk(figuresMu_);
  if (!figures) {
    figures_.erase(std::string(device_uuid));
    return;
  }
  figures_.insert_or_assign(std::string(device_uuid), std::move(*figures));
}

bool MonitorService::loadRatedFigures() {
  {
    std::shared_lock lk(figuresMu_);
    if (figuresLoaded_) return true;
  }
  // Writers wait for the one scan (the start-up pass makes it, before any
  // report is taken); a record they write meanwhile is noted after it.
  database::MetricsKVStore* store = KVStore();
  if (store == nullptr) return false;
  std::unique_lock lk(figuresMu_);
  if (figuresLoaded_) return true;
  auto st = store->ForEachStatusRecord([&](std::string_view uuid, const json& record, int64_t expires_at) {
    figures_.insert_or_assign(std::string(uuid), FiguresOfRecord(uuid, record, expires_at));
  });
  if (!st) {
    logger_.Debug("鍵值存儲讀取失敗，改用SQLite", {logger::Err(st.error()), F("module", kModule)});
    return false;
  }
  figuresLoaded_ = true;
  return true;
}

models::MonitoringStatus MonitorService::StatusOfFigures(std::string_view device_uuid, const RatedFigures& f) {
  models::MonitoringStatus s;
  s.DeviceUUID = std::string(device_uuid);
  s.Status = f.Status;
  s.LastSeen = f.LastSeen;
  s.CPUUsage = f.CPUUsage;
  s.MemoryUsage = f.MemoryUsage;
  s.DiskUsage = f.DiskUsage;
  s.PingLoss = f.PingLoss;
  s.SignalStrength = f.SignalStrength;
  return s;
}

std::vector<core::Result<models::MonitoringStatus>> MonitorService::GetMonitoringStatusesV2(
    const std::vector<std::string>& device_uuids) {
  std::vector<core::Result<models::MonitoringStatus>> out;
  out.reserve(device_uuids.size());
  std::vector<size_t> missing;
  if (kvStore_ != nullptr && loadRatedFigures()) {
    const core::TimePoint now = options_.scheduler.store.clock ? options_.scheduler.store.clock() : core::Now();
    const int64_t now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::vector<size_t> expired;  // read from the store itself, which decides
    {
      std::shared_lock lk(figuresMu_);
      for (size_t i = 0; i < device_uuids.size(); ++i) {
        auto it = figures_.find(device_uuids[i]);
        if (it == figures_.end()) {
          out.emplace_back(core::Fail("not read"));
          missing.push_back(i);
        } else if (it->second.ExpiresAt != 0 && it->second.ExpiresAt <= now_secs + 1) {
          out.emplace_back(core::Fail("not read"));
          expired.push_back(i);
        } else {
          out.emplace_back(StatusOfFigures(device_uuids[i], it->second));
        }
      }
    }
    for (size_t i = 0; i < device_uuids.size(); ++i) {
      if (out[i] && out[i]->Status != "ok") {
        logger_.Info("設備狀態異常",
                     {F("device_uuid", device_uuids[i]), F("status", out[i]->Status), F("source", "MetricsKV")});
      }
    }
    for (size_t i : expired) {
      if (auto s = kvStatus(device_uuids[i])) {
        out[i] = std::move(*s);
      } else {
        missing.push_back(i);
      }
    }
    std::sort(missing.begin(), missing.end());
  } else {
    for (size_t i = 0; i < device_uuids.size(); ++i) {
      if (auto s = kvStatus(device_uuids[i])) {
        out.emplace_back(std::move(*s));
      } else {
        out.emplace_back(core::Fail("not read"));
        missing.push_back(i);
      }
    }
  }
  // The default path's fallback is one mapper read per device: the same rows
  // (device_uuid is unique) come from one IN list per chunk. The packaged
  // path, whose fallback reads and logs otherwise, and a failed batch read go
  // device by device.
  std::optional<std::map<std::string, models::MonitoringStatus>> rows;
  if (!Packaged() && !missing.empty()) {
    std::vector<std::string> uuids;
    uuids.reserve(missing.size());
    for (size_t i : missing) uuids.push_back(device_uuids[i]);
    if (auto r = sqlBatchRead(uuids)) rows = std::move(*r);
  }
  for (size_t i : missing) {
    const std::string& uuid = device_uuids[i];
    if (!rows) {
      out[i] = sqlFallback(uuid, false);
    } else if (auto it = rows->find(uuid); it != rows->end()) {
      out[i] = std::move(it->second);
    } else {
      out[i] = DefaultMonitoringStatus(uuid);
    }
  }
  return out;
}

core::Result<models::MonitoringStatus> MonitorService::GetMonitoringStatus(std::string_view device_uuid) {
  return GetMonitoringStatusV2(device_uuid);
}

core::Result<models::MonitoringStatus> MonitorService::GetMonitoringStatusLegacy(std::string_view device_uuid) {
  return sqlFallback(device_uuid, true);
}

core::Result<models::MonitoringStatus> MonitorService::sqlFallback(std::string_view device_uuid, bool legacy) {
  if (!db_.Valid()) {
    logger_.Error("獲取原始SQL連接失敗", {F("device_uuid", device_uuid)});
    return core::Fail("failed to get raw SQL connection: database handle is not open");
  }
  if (!Packaged()) {
    // One read: no row gives the default status.
    auto row = db_.First<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(device_uuid)}));
    if (!row && core::Is(row.error(), core::kRecordNotFound)) return DefaultMonitoringStatus(device_uuid);
    return row;
  }
  sql::Pool& pool = db_.Pool();
  auto count = pool.QueryRow("SELECT COUNT(*) FROM monitoring_statuses WHERE device_uuid = ?", {device_uuid});
  if (!count) {
    logger_.Error("Failed to count monitoring status", {logger::Err(count.error()), F("device_uuid", device_uuid)});
    return core::Failf("failed to count monitoring status: {}", count.error().What());
  }
  if (count->Int(0) == 0) {
    if (legacy) {
      logger_.Warn("No monitoring status record found, returning default", {F("device_uuid", device_uuid)});
    } else {
      logger_.Warn("No monitoring status record found in SQLite, returning default",
                   {F("device_uuid", device_uuid), F("source", "SQLite")});
    }
    return DefaultMonitoringStatus(device_uuid);
  }
  auto row = pool.QueryRow(fmt::format("SELECT {} FROM monitoring_statuses WHERE device_uuid = ?", kStatusColumns),
                           {device_uuid});
  core::Result<models::MonitoringStatus> s =
      row ? ScanStatusRow(*row, legacy ? TimeReading::kWide : TimeReading::kWallClock, nullptr)
          : core::Result<models::MonitoringStatus>(core::Fail(row.error()));
  if (!s) {
    logger_.Error("Failed to scan monitoring status", {logger::Err(s.error()), F("device_uuid", device_uuid)});
    return core::Failf("failed to scan monitoring status: {}", s.error().What());
  }
  if (legacy && s->LastSeen == core::TimePoint{} && !row->IsNull(3)) {
    // The legacy read takes the current time for a last_seen it cannot read.
    logger_.Debug("無法解析last_seen，使用當前時間", {F("raw_value", row->Text(3)), F("device_uuid", device_uuid)});
    s->LastSeen = core::Now();
  }
  if (legacy && s->LastPingCheck == core::TimePoint{} && !row->IsNull(16)) {
    logger_.Debug("無法解析last_ping_check", {F("raw_value", row->Text(16)), F("device_uuid", device_uuid)});
  }
  return s;
}

core::Result<models::MonitoringStatus> MonitorService::GetDeviceStatus(std::string_view device_uuid) {
  if (!Packaged()) return db_.First<models::MonitoringStatus>(orm::Where("device_uuid = ?", {sql::Value(device_uuid)}));
  auto row = db_.Pool().QueryRow(
      fmt::format("SELECT {} FROM monitoring_statuses WHERE device_uuid = ?", kStatusColumns), {device_uuid});
  if (!row) return core::Fail(row.error());
  return ScanStatusRow(*row, TimeReading::kWide, nullptr);
}

core::Result<std::map<std::string, models::MonitoringStatus>> MonitorService::BatchGetMonitoringStatuses(
    const std::vector<std::string>& device_uuids) {
  std::map<std::string, models::MonitoringStatus> out;
  if (device_uuids.empty()) return out;
  std::vector<std::string> missing;
  if (kvStore_ != nullptr) {
    for (const std::string& uuid : device_uuids) {
      auto rec = KVStore()->GetMonitoringStatus(uuid);
      if (rec && rec->has_value()) {
        out[uuid] = StatusFromRecord(uuid, **rec);
      } else {
        missing.push_back(uuid);
      }
    }
  } else {
    missing = device_uuids;
  }
  if (!missing.empty()) {
    auto rows = sqlBatchRead(missing);
    if (!rows) {
      logger_.Error("批量從 SQLite 獲取監控狀態失敗",
                    {logger::Err(rows.error()), F("count", static_cast<int64_t>(missing.size()))});
    } else {
      for (auto& [uuid, s] : *rows) out.insert_or_assign(uuid, std::move(s));
    }
  }
  for (const std::string& uuid : device_uuids) {
    if (!out.contains(uuid)) out.emplace(uuid, DefaultMonitoringStatus(uuid));
  }
  return out;
}

core::Result<std::map<std::string, models::MonitoringStatus>> MonitorService::sqlBatchRead(
    const std::vector<std::string>& uuids) {
  std::map<std::string, models::MonitoringStatus> out;
  if (!db_.Valid()) return core::Fail("failed to get raw SQL connection: database handle is not open");
  // In chunks: one IN list per chunk, each below SQLite's host-parameter limit.
  for (size_t start = 0; start < uuids.size(); start += kInChunk) {
    const size_t n = std::min(kInChunk, uuids.size() - start);
    std::vector<sql::Value> args(uuids.begin() + static_cast<std::ptrdiff_t>(start),
                                 uuids.begin() + static_cast<std::ptrdiff_t>(start + n));
    if (!Packaged()) {
      auto rows = db_.Find<models::MonitoringStatus>(
          orm::Where(fmt::format("device_uuid IN ({})", sql::Placeholders(n)), std::move(args)));
      if (!rows) return core::Fail(rows.error());
      for (auto& s : *rows) out.insert_or_assign(s.DeviceUUID, std::move(s));
      continue;
    }
    auto rows = db_.Pool().Query(
        fmt::format("SELECT NULL, device_uuid, status, last_seen, uptime, cpu_usage, memory_usage, disk_usage, "
                    "load_average, ping_status, ping_rtt, ping_loss, uptime_percentage, wifi_clients, "
                    "signal_strength, chip_temperature, last_ping_check, NULL, NULL FROM monitoring_statuses "
                    "WHERE device_uuid IN ({})",
                    sql::Placeholders(n)),
        sql::Args(args));
    if (!rows) return core::Fail(rows.error());
    for (const sql::Row& row : *rows) {
      bool last_seen_read = false;
      auto s = ScanStatusRow(row, TimeReading::kSQLite, &last_seen_read);
      if (s && !last_seen_read) s = core::Fail("last_seen is NULL or unreadable");
      if (!s) {
        logger_.Warn("掃描監控狀態失敗", {logger::Err(s.error())});
        continue;
      }
      s->ID = 0;
      out.insert_or_assign(s->DeviceUUID, std::move(*s));
    }
  }
  return out;
}

core::Result<std::vector<models::MonitoringStatus>> MonitorService::GetAllDeviceStatuses(
    std::string_view status_filter) {
  if (kvStore_ == nullptr) return core::Fail("metrics KV store is not available");
  auto rows = db_.Pool().Query("SELECT uuid FROM devices WHERE deleted_at IS NULL", {});
  if (!rows) return core::Fail(rows.error());
  std::vector<models::MonitoringStatus> out;
  for (const sql::Row& row : *rows) {
    auto s = GetMonitoringStatusV2(row.Text(0));
    if (!s) continue;
    if (status_filter.empty() || s->Status == status_filter) out.push_back(std::move(*s));
  }
  return out;
}

core::Result<std::vector<models::MonitoringStatus>> MonitorService::GetAllMonitoringStatuses(
    std::string_view status_filter, std::string_view organization) {
  orm::Query q;
  if (!status_filter.empty()) q.Where("status = ?", {sql::Value(status_filter)});
  if (!organization.empty()) {
    q.Where("device_uuid IN (SELECT uuid FROM devices WHERE organization = ?)", {sql::Value(organization)});
  }
  return db_.Find<models::MonitoringStatus>(q);
}

// ---- ping results ----------------------------------------------------------------

core::Status MonitorService::UpdatePingStatus(std::string_view device_uuid, bool reachable, double rtt_ms,
                                              double loss_percent) {
  const core::TimePoint t = core::Now();
  MetricsBatch batch(std::string(device_uuid), t);
  batch.AddCustomMetric("ping", "", loss_percent);
  batch.AddCustomMetric("ping_rtt", "", rtt_ms);
  if (DBWriteScheduler* scheduler = Scheduler()) scheduler->SubmitMetrics(std::move(batch));
  if (kvStore_ != nullptr) {
    std::lock_guard lk(KVStore()->StatusRecordMu(device_uuid));
    json record = json::object();
    if (auto rec = KVStore()->GetMonitoringStatus(device_uuid); rec && rec->has_value() && (*rec)->is_object()) {
      record = **rec;
    }
    record["ping_status"] = reachable ? "reachable" : "unreachable";
    record["ping_rtt"] = rtt_ms;
    record["ping_loss"] = loss_percent;
    record["last_ping_check"] = database::FormatStatusTime(t);
    if (!record.contains("device_uuid")) record["device_uuid"] = std::string(device_uuid);
    if (!record.contains("status")) record["status"] = "unknown";
    if (auto st = KVStore()->WriteMonitoringStatus(device_uuid, record); !st) {
      logger_.Error("更新鍵值存儲中的Ping狀態失敗", {F("device_uuid", device_uuid), logger::Err(st.error())});
    }
  }
  return core::Ok();
}

core::Result<std::vector<database::TimeSeriesPoint>> MonitorService::GetPingMetrics(std::string_view device_uuid,
                                                                                    core::TimePoint from,
                                                                                    core::TimePoint to) {
  if (kvStore_ == nullptr) return core::Fail("metrics KV store is not available");
  auto secs = [](core::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  return KVStore()->GetMetricTimeSeriesWithKey(device_uuid, "ping", "", secs(from), secs(to));
}

void MonitorService::RecordUptimePercentage(std::string_view device_uuid, double percentage) {
  if (kvStore_ == nullptr) return;
  std::lock_guard lk(KVStore()->StatusRecordMu(device_uuid));
  auto rec = KVStore()->GetMonitoringStatus(device_uuid);
  if (!rec || !rec->has_value() || !(*rec)->is_object()) return;
  json record = std::move(**rec);
  record["uptime_percentage"] = percentage;
  if (auto st = KVStore()->WriteMonitoringStatus(device_uuid, record); !st) {
    logger_.Error("更新鍵值存儲中的Ping狀態失敗", {F("device_uuid", device_uuid), logger::Err(st.error())});
  }
}

// ---- the rest ----------------------------------------------------------------------

core::Status MonitorService::ClearDeviceMonitoring(std::string_view device_uuid) {
  if (kvStore_ != nullptr) {
    if (auto st = KVStore()->ClearDeviceData(device_uuid); !st) {
      logger_.Error("清除設備鍵值數據失敗", {F("device_uuid", device_uuid), logger::Err(st.error())});
    }
  }
  if (auto r = db_.Pool().Exec("DELETE FROM device_metrics WHERE device_uuid = ?", {device_uuid}); !r) {
    logger_.Warn("刪除設備指標失敗", {F("device_uuid", device_uuid), logger::Err(r.error())});
  }
  // wifi_sessions has no deletion time: the rows are deleted on both paths.
  if (auto r = db_.Pool().Exec("DELETE FROM wifi_sessions WHERE device_uuid = ?", {device_uuid}); !r) {
    return core::Fail(core::Wrap(r.error(), "failed to delete WiFi sessions"));
  }
  return core::Ok();
}

core::Status MonitorService::CheckAndCreateAlerts(std::string_view device_uuid) {
  // Alerts are raised by the alert service; this only compares, for the log.
  auto status = GetMonitoringStatusV2(device_uuid);
  if (!status) return core::Fail(status.error());
  auto configs = db_.Pool().Query("SELECT metric_type, threshold FROM alert_configs WHERE is_enabled = 1", {});
  if (!configs) return core::Ok();
  int64_t over = 0;
  for (const sql::Row& c : *configs) {
    const std::string metric = c.Text(0);
    const double v = metric == "cpu" ? status->CPUUsage : metric == "memory" ? status->MemoryUsage : 0;
    if (v > c.Real(1)) ++over;
  }
  logger_.Debug("Alert conditions compared", {F("device_uuid", device_uuid), F("over_threshold", over)});
  return core::Ok();
}

void MonitorService::Close() {
  if (closed_.exchange(true)) return;
  if (wifiAsyncQueue_) wifiAsyncQueue_->Close();
  std::lock_guard lk(openMu_);  // after an open under way
  if (dbScheduler_) dbScheduler_->Close();
  unopened_.reset();
  logger_.Info("監控服務已關閉", {F("module", kModule)});
}

}  // namespace qelvar::services

// The Wi-Fi session engine's views: open sessions, AP statistics, deletions,
// the session history, the client list and details, and both trends.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/wifi/wifi_session_internal.h"
#include "internal/services/wifi/wifi_session_service.h"
#include "platform/core/json_writer.h"
#include "platform/sql/sql.h"

namespace qelvar::services {

using core::Result;
using core::Status;
using core::TimePoint;
using logger::Err;
using std::chrono::nanoseconds;
using namespace wifi;

namespace {

// Picks between two ways of reading rows, passed on as `strict`. When true, a row with a NULL in a
// required column is dropped whole; when false, such a row is still read, and the device lookups
// also leave out deleted devices.
bool Packaged() { return logger::IsPackaged(); }

// The thirteen measured figures a session row, a snapshot and a trend point share.
struct Measures {
  // The declaration order is a contract. FromSession and FromCached fill this struct by position,
  // and MeasuresFrom expects SQL columns in the same sequence. Several neighbours share a type, so
  // a swapped pair would still compile and silently exchange, say, rssi and noise.
  int64_t download = 0, upload = 0, signal = 0, rssi = 0, noise = 0, snr = 0, quality = 0;
  int64_t tx_packets = 0, rx_packets = 0;
  double tx_rate = 0, rx_rate = 0;
  int64_t bandwidth = 0, connected_time = 0;
};

// Thirteen consecutive columns from `first` (download_bytes .. connected_time),
// `col(i)` giving column i as an sql::ValueRef; NULL reads 0.
template <class Column>
Measures MeasuresFrom(const Column& col, size_t first) {
  // A NULL has to be tested before the typed read, because older or partly filled rows may lack
  // radio figures, and a missing figure is shown as 0 rather than dropping the row here. Callers
  // that want such rows dropped check for NULL themselves beforehand.
  auto int_at = [&](size_t i) {
    const sql::ValueRef v = col(i);
    return v.is_null() ? int64_t{0} : v.AsInt();
  };
  auto real_at = [&](size_t i) {
    const sql::ValueRef v = col(i);
    return v.is_null() ? 0.0 : v.AsReal();
  };
  Measures m;
  // The pointer table lists the nine integer fields in column order, so one loop can fill them.
  // With first = 7, as in a session row, download comes from column 7 and rx_packets from column
  // 15; then tx_rate is 16, rx_rate 17, bandwidth 18 and connected_time 19.
  int64_t* ints[] = {&m.download, &m.upload,  &m.signal,     &m.rssi,      &m.noise,
                     &m.snr,      &m.quality, &m.tx_packets, &m.rx_packets};
  for (size_t i = 0; i < 9; ++i) *ints[i] = int_at(first + i);
  m.tx_rate = real_at(first + 9);
  m.rx_rate = real_at(first + 10);
  m.bandwidth = int_at(first + 11);
  m.connected_time = int_at(first + 12);
  return m;
}

// Adapts a materialised row to the column accessor MeasuresFrom wants. The client trend passes a
// stepped statement's accessor to the same template, so both sources share one column layout.
Measures ReadMeasures(const sql::Row& r, size_t first) {
  return MeasuresFrom([&](size_t i) { return r[i].Ref(); }, first);
}

// Positional initialisation: the values must stay in the order in which Measures declares its
// fields.
Measures FromSession(const models::WifiSession& w) {
  return Measures{w.DownloadBytes, w.UploadBytes, w.SignalStrength, w.RSSI,   w.Noise,     w.SNR,          w.Quality,
                  w.TxPackets,     w.RxPackets,   w.TxRate,         w.RxRate, w.Bandwidth, w.ConnectedTime};
}

// The figures of a session record or of a client trend point; the radio
// figures are read as 32-bit values (the trend point keeps them in 64 bits).
template <class Record>
void SetMeasures(Record& r, const Measures& m) {
  r.DownloadBytes = m.download;
  r.UploadBytes = m.upload;
  r.SignalStrength = static_cast<int32_t>(m.signal);
  r.RSSI = static_cast<int32_t>(m.rssi);
  r.Noise = static_cast<int32_t>(m.noise);
  r.SNR = static_cast<int32_t>(m.snr);
  r.Quality = static_cast<int32_t>(m.quality);
  r.TxPackets = m.tx_packets;
  r.RxPackets = m.rx_packets;
  r.TxRate = m.tx_rate;
  r.RxRate = m.rx_rate;
  r.Bandwidth = static_cast<int32_t>(m.bandwidth);
  r.ConnectedTime = m.connected_time;
}

// The view record of an open cached session (read under its AP lock).
models::WifiSession ViewRecord(const CachedSessionV3& s, uint64_t id, bool wide, TimePoint now) {
  // The caller must hold the session's AP lock, at least shared, until this returns, since it
  // reads many fields that have to belong together. ClientInfo is dereferenced without a check, so
  // it must point at an object, even an empty one.
  models::WifiSession w;
  w.ID = id;
  w.DeviceUUID = s.DeviceUUID;
  w.WifiClientMAC = s.ClientMAC;
  // With no reported client info the record's WifiClient stays unset. GetSessionHistory relies on
  // that: it fills the gap from wifi_clients for just those open sessions.
  if (!s.ClientInfo->empty()) w.WifiClient = ClientFromInfo(s);
  w.SSID = s.SSID;
  w.InterfaceName = s.InterfaceName;
  w.StartTime = s.StartTime;
  w.DownloadBytes = s.DownloadBytes;
  w.UploadBytes = s.UploadBytes;
  w.SignalStrength = static_cast<int>(s.Signal);
  // GetActiveSessions passes false and GetAllActiveSessions passes true. In a narrow record,
  // signal strength is the one radio figure copied; rssi, noise, rates, packets and the wireless
  // standard keep the model's defaults.
  if (wide) {
    w.RSSI = static_cast<int>(s.RSSI);
    w.Noise = static_cast<int>(s.Noise);
    w.SNR = static_cast<int>(s.SNR);
    w.Quality = static_cast<int>(s.Quality);
    w.TxPackets = s.TxPackets;
    w.RxPackets = s.RxPackets;
    w.TxRate = s.TxRate;
    w.RxRate = s.RxRate;
    w.Bandwidth = static_cast<int>(s.Bandwidth);
    w.ConnectedTime = s.ConnectedTime;
    w.WirelessStandard = s.WirelessStandards;
  }
  // Computed from the caller's `now`, so that records built in one call are measured against the
  // same instant.
  w.Duration = WholeSeconds(now - s.StartTime);
  return w;
}

// A session row of the 21 history columns. Returns false for a row the
// hand-written path cannot read (a NULL where a value must be).
bool ReadSessionRow(const sql::Row& r, bool strict, models::WifiSession& w) {
  if (strict) {
    // Column 6, the stop time, is left out because NULL there means the session is still open.
    // Columns 10 to 19 are left out too: ReadMeasures turns a NULL there into 0, and column 20
    // reads as empty text. Callers that need those filled check them before calling.
    for (size_t i : {0, 1, 2, 3, 4, 5, 7, 8, 9}) {
      if (r.IsNull(i)) return false;
    }
  }
  w.ID = static_cast<uint64_t>(r.Int(0));
  w.DeviceUUID = r.Text(1);
  w.WifiClientMAC = r.Text(2);
  w.SSID = r.Text(3);
  w.InterfaceName = r.Text(4);
  auto start = ParseStored(r.Text(5));
  // A start time that does not parse drops the row on the strict path; on the other path the
  // session is kept with the zero time.
  if (!start && strict) return false;
  w.StartTime = start ? *start : TimePoint{};
  // An unset StopTime is what the rest of this code takes as "open", so it is filled only from a
  // stop text that was present and parsed.
  if (!r.IsNull(6)) {
    auto stop = ParseStored(r.Text(6));
    if (!stop && strict) return false;
    if (stop) w.StopTime = models::WifiTime(*stop);
  }
  SetMeasures(w, ReadMeasures(r, 7));
  w.WirelessStandard = TextOrEmpty(r, 20);
  return true;
}

// ReadSessionRow addresses these columns by number, so their order and count are fixed. Queries
// that need more, such as the device name, append them after this list, where they begin at index
// 21.
constexpr std::string_view kSessionColumns =
    "ws.id, ws.device_uuid, ws.wifi_client_mac, ws.ssid, ws.interface_name, ws.start_time, ws.stop_time, "
    "ws.download_bytes, ws.upload_bytes, ws.signal_strength, ws.rssi, ws.noise, ws.snr, ws.quality, ws.tx_packets, "
    "ws.rx_packets, ws.tx_rate, ws.rx_rate, ws.bandwidth, ws.connected_time, ws.wireless_standard";

// The device columns the session views attach. The hand-written path cannot
// read a row with a NULL in them.
std::optional<models::Device> LookupDeviceRow(sql::Pool& pool, const std::string& uuid, bool strict) {
  // The mapper path leaves deleted devices out, as it does for every record with a deletion time.
  auto row = pool.QueryRow(strict ? "SELECT uuid, name, mac_address, model, os, health_status, last_ip, organization "
                                    "FROM devices WHERE uuid = ? LIMIT 1"
                                  : "SELECT uuid, name, mac_address, model, os, health_status, last_ip, organization "
                                    "FROM devices WHERE uuid = ? AND deleted_at IS NULL LIMIT 1",
                           {uuid});
  // A failed query and a missing row end the same way here: the session is shown without a device,
  // and the view as a whole still succeeds.
  if (!row) return std::nullopt;
  if (strict) {
    // One NULL among the eight columns gives up the whole device, not just that field.
    for (size_t i = 0; i < 8; ++i) {
      if (row->IsNull(i)) return std::nullopt;
    }
  }
  models::Device d;
  d.UUID = row->Text(0);
  d.Name = row->Text(1);
  d.MACAddress = row->Text(2);
  d.Model = row->Text(3);
  d.OS = row->Text(4);
  d.HealthStatus = row->Text(5);
  d.LastIP = row->Text(6);
  d.Organization = row->Text(7);
  return d;
}

// The client record of a MAC. A NULL vendor reads as empty on both paths
// (clients reported without a vendor are common).
std::optional<models::WifiClient> LookupClientRow(sql::Pool& pool, const std::string& mac, bool strict) {
  auto row = pool.QueryRow(
      "SELECT mac_address, vendor, ht, vht, he, wmm, wds, wps, created_at, updated_at FROM wifi_clients WHERE "
      "mac_address = ?",
      {mac});
  if (!row) return std::nullopt;
  if (strict) {
    // Vendor (1) and ht, vht and he (2 to 4) may be NULL even on the strict path; a NULL flag
    // leaves the model's default in place. The MAC, the other three flags and both times are
    // required.
    for (size_t i : {0, 5, 6, 7, 8, 9}) {
      if (row->IsNull(i)) return std::nullopt;
    }
  }
  models::WifiClient c;
  c.MacAddress = row->Text(0);
  c.Vendor = TextOrEmpty(*row, 1);
  if (!row->IsNull(2)) c.HT = row->Int(2) != 0;
  if (!row->IsNull(3)) c.VHT = row->Int(3) != 0;
  if (!row->IsNull(4)) c.HE = row->Int(4) != 0;
  c.WMM = row->Int(5) != 0;
  c.WDS = row->Int(6) != 0;
  c.WPS = row->Int(7) != 0;
  // A time that cannot be parsed keeps the field's default and does not reject the client.
  if (auto t = ParseStored(row->Text(8))) c.CreatedAt = *t;
  if (auto t = ParseStored(row->Text(9))) c.UpdatedAt = *t;
  return c;
}

// An aggregate's time text: RFC 3339, else the stored form; the zero time otherwise.
TimePoint AggregateTime(const sql::ValueRef& v) {
  // NULL turns up here in normal use: MIN and MAX over no rows give NULL, as for a client without
  // any stored session.
  if (v.is_null()) return TimePoint{};
  auto t = ParseStored(v.AsText());
  return t ? *t : TimePoint{};
}

TimePoint AggregateTime(const sql::Row& r, size_t i) { return AggregateTime(r[i].Ref()); }

}  // namespace

// ---------------------------------------------------------------------------
// Open sessions

std::vector<models::WifiSession> WifiSessionV3Service::GetActiveSessions(std::string_view device_uuid) {
  // Takes a reference to the device's cache under cache_mu_ and then lets that lock go, so a slow
  // reader of one AP does not hold up the whole map. The shared_ptr keeps the cache object alive
  // even if its map entry is removed in the meantime.
  std::shared_ptr<WifiSessionCacheV3> ap;
  {
    std::shared_lock lk(cache_mu_);
    auto it = session_cache_.find(std::string(device_uuid));
    // A device with no cache entry gives an empty list, not an error.
    if (it == session_cache_.end()) return {};
    ap = it->second;
  }
  const TimePoint now = Now();
  std::vector<models::WifiSession> out;
  std::shared_lock ak(ap->mu);
  out.reserve(ap->ActiveSessions.size());
  for (const auto& [mac, s] : ap->ActiveSessions) {
    // Ended sessions can still sit in the map, so each reader of it has to filter them out by this
    // flag.
    if (!s || s->SessionEnded) continue;
    // ID 0 means the session has no database row ID yet. It is then listed under the ID that
    // SettleTempID returns, while GetSessionTrendData finds such sessions by their AssignedTempID.
    const uint64_t id = s->ID != 0 ? static_cast<uint64_t>(s->ID) : SettleTempID(*s);
    out.push_back(ViewRecord(*s, id, false, now));
  }
  return out;
}

std::vector<models::WifiSession> WifiSessionV3Service::GetAllActiveSessions() {
  // Walks every AP cache with cache_mu_ held shared and takes each AP's own lock inside it. Keep
  // that nesting order, cache_mu_ first and ap->mu second, which the other walks here also follow;
  // taking the two the other way round could deadlock.
  const TimePoint now = Now();
  std::vector<models::WifiSession> out;
  {
    std::shared_lock lk(cache_mu_);
    for (const auto& [uuid, ap] : session_cache_) {
      if (!ap) {
        logger_.Warn("Found nil cache for device", {{"device_uuid", uuid}});
        continue;
      }
      std::shared_lock ak(ap->mu);
      for (const auto& [mac, s] : ap->ActiveSessions) {
        if (!s) {
          logger_.Warn("Found nil cached session", {{"device_uuid", uuid}, {"mac", mac}});
          continue;
        }
        if (s->SessionEnded) {
          Console(fmt::format("🔍 [SESSION-DEBUG] 發現已結束的緩存session: device={}, mac={}, ended={}, id={}", uuid,
                              mac, true, s->ID));
          continue;
        }
        const uint64_t id = s->ID != 0 ? static_cast<uint64_t>(s->ID) : SettleTempID(*s);
        out.push_back(ViewRecord(*s, id, true, now));
      }
    }
  }
  // Each AP is looked up once, with no lock held, so reports never wait
  // behind these reads.
  std::unordered_map<std::string, std::optional<models::Device>> devices;
  // Seeds one empty entry per distinct device. Emplace ignores a key that is already there, so ten
  // sessions on one AP lead to a single lookup below.
  for (const models::WifiSession& w : out) devices.emplace(w.DeviceUUID, std::nullopt);
  // Without a device service or a lookup hook the entries stay empty, and the sessions are
  // returned with no device attached.
  if (deviceService_ || options_.device_lookup) {
    for (auto& [uuid, dev] : devices) {
      auto d = LookupDevice(uuid);
      if (d) dev = std::move(*d);
    }
  }
  // The device is copied, not moved, because several sessions may share it. The key is sure to
  // exist, as it was seeded from this same list.
  for (models::WifiSession& w : out) w.Device = devices[w.DeviceUUID];
  return out;
}

// Runs four separate queries with no transaction around them, so a session that starts or stops in
// between may show up in one figure and not in another. The first query to fail ends the call with
// its error; partial figures are not returned.
Result<models::WifiSessionStats> WifiSessionV3Service::GetSessionStats(std::string_view device_uuid,
                                                                       nanoseconds time_range) {
  const std::string uuid(device_uuid);
  Console(fmt::format("🔍 Getting session stats for device {}, time range: {}", uuid, core::FormatDuration(time_range)));
  // The bound goes through StoredTime so that it has the same text form as the times in the table
  // it is compared with.
  const std::string cutoff = StoredTime(Now() - time_range);
  sql::Pool& pool = gormDB_.Pool();
  models::WifiSessionStats st;
  auto total =
      pool.QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE device_uuid = ? AND start_time >= ?", {uuid, cutoff});
  if (!total) {
    Console(fmt::format("❌ Failed to count total sessions: {}", total.error().What()));
    return core::Fail(total.error());
  }
  st.TotalSessions = total->Int(0);
  // This count has no time bound, unlike the others. With a 24-hour range, a session opened 30
  // hours ago and still open adds 1 here and 0 to TotalSessions, so the active figure can be the
  // larger one.
  auto active = pool.QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE device_uuid = ? AND stop_time IS NULL", {uuid});
  if (!active) {
    Console(fmt::format("❌ Failed to count active sessions: {}", active.error().What()));
    return core::Fail(active.error());
  }
  st.ActiveSessions = active->Int(0);
  // A difference of two julianday values is in days, so it is multiplied by 86400 to get seconds:
  // 10:00 to 10:05 is about 0.00347 days, or 300 seconds. A session still open is measured up to
  // the current time. The outer COALESCE turns the NULL that SUM and AVG give over no rows into 0.
  auto traffic = pool.QueryRow(
      "SELECT COALESCE(SUM(download_bytes), 0), COALESCE(SUM(upload_bytes), 0), COALESCE(AVG((julianday(COALESCE("
      "stop_time, CURRENT_TIMESTAMP)) - julianday(start_time)) * 86400), 0) FROM wifi_sessions WHERE device_uuid = ? "
      "AND start_time >= ?",
      {uuid, cutoff});
  if (!traffic) {
    Console(fmt::format("❌ Failed to calculate traffic stats: {}", traffic.error().What()));
    return core::Fail(traffic.error());
  }
  st.TotalDownloadBytes = traffic->Int(0);
  st.TotalUploadBytes = traffic->Int(1);
  st.AvgDurationSeconds = traffic->Real(2);
  auto clients = pool.QueryRow(
      "SELECT COUNT(DISTINCT wifi_client_mac) FROM wifi_sessions WHERE device_uuid = ? AND start_time >= ?",
      {uuid, cutoff});
  if (!clients) {
    Console(fmt::format("❌ Failed to count unique clients: {}", clients.error().What()));
    return core::Fail(clients.error());
  }
  st.UniqueClients = clients->Int(0);
  Console(fmt::format("✅ Session stats for device {}: sessions={}, active={}, download={}, upload={}, clients={}", uuid,
                      st.TotalSessions, st.ActiveSessions, st.TotalDownloadBytes, st.TotalUploadBytes,
                      st.UniqueClients));
  return st;
}

// Deletes the row from wifi_sessions and nothing else: neither the cached session nor the
// snapshots in wifi_session_history are touched by this statement.
Status WifiSessionV3Service::DeleteSession(std::string_view id) {
  const std::string text(id);
  auto r = gormDB_.Pool().Exec("DELETE FROM wifi_sessions WHERE id = ?", {text});
  if (!r) {
    Console(fmt::format("❌ Failed to delete WiFi session {}: {}", text, r.error().What()));
    return core::Fail(core::Wrap(r.error(), "failed to delete session"));
  }
  // A DELETE that matches nothing is a success to SQLite, so the row count is what separates
  // "deleted" from "no such session". Callers can tell the latter by kRecordNotFound.
  if (r->rows_affected == 0) {
    Console(fmt::format("⚠️ No WiFi session found with ID {}", text));
    return core::Fail(core::Error(core::kRecordNotFound, "session not found"));
  }
  Console(fmt::format("✅ WiFi session {} deleted from database", text));
  return core::Ok();
}

Status WifiSessionV3Service::DeleteClient(std::string_view mac) {
  const std::string text(mac);
  // Sessions and client are removed in one transaction, so a failure in either statement leaves
  // both tables as they were. Unlike DeleteSession, a MAC that matches no row still counts as
  // success. Sessions held in memory are not changed here.
  auto tx = gormDB_.Pool().Begin();
  if (!tx) {
    Console(fmt::format("❌ Failed to begin transaction: {}", tx.error().What()));
    return core::Fail(core::Wrap(tx.error(), "failed to begin transaction"));
  }
  if (auto r = tx->Exec("DELETE FROM wifi_sessions WHERE wifi_client_mac = ?", {text}); !r) {
    (void)tx->Rollback();
    Console(fmt::format("❌ Failed to delete sessions for client {}: {}", text, r.error().What()));
    return core::Fail(core::Wrap(r.error(), "failed to delete sessions"));
  }
  if (auto r = tx->Exec("DELETE FROM wifi_clients WHERE mac_address = ?", {text}); !r) {
    (void)tx->Rollback();
    Console(fmt::format("❌ Failed to delete WiFi client {}: {}", text, r.error().What()));
    return core::Fail(core::Wrap(r.error(), "failed to delete client"));
  }
  if (auto st = tx->Commit(); !st) {
    Console(fmt::format("❌ Failed to commit transaction for deleting client {}: {}", text, st.error().What()));
    return core::Fail(core::Wrap(st.error(), "failed to commit transaction"));
  }
  // The success log carries the MAC only in masked form.
  logger_.Info("成功刪除WiFi客戶端及相關會話",
               {{"client_mac", maskMAC(text)}, {"operation", "delete_client_complete"}});
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Session history

Result<WifiSessionV3Service::SessionPage> WifiSessionV3Service::GetSessionHistory(
    const models::WifiSessionFilter& filter) {
  // Pages over one combined list made of two sources: open sessions from memory come first, newest
  // first, followed by stored rows in the same order. The steps depend on each other: the size of
  // the open list must be known before the database offset and limit can be worked out.
  const bool strict = Packaged();
  sql::Pool& pool = gormDB_.Pool();
  // 1.
  if (logger_.IsLevelEnabled(logger::Level::kDebug)) {
    logger_.Debug("Getting session history",
                  {{"page", filter.Page},
                   {"page_size", filter.PageSize},
                   {"device_uuid", filter.DeviceUUID},
                   {"mac_address", filter.MacAddress},
                   {"ssid", filter.SSID},
                   {"start_time", filter.StartTime.time_since_epoch().count() ? LocalDateTime(filter.StartTime) : ""},
                   {"end_time", filter.EndTime.time_since_epoch().count() ? LocalDateTime(filter.EndTime) : ""},
                   {"is_active", filter.IsActive ? (*filter.IsActive ? "true" : "false") : ""},
                   {"order_by", filter.OrderBy}});
  }
  // The DeviceUUID filter serves two purposes, told apart by a hyphen. "lobby" is taken as part of
  // a device name, while "ap-lobby" is matched as an exact UUID because it contains one.
  const bool is_uuid = filter.DeviceUUID.find('-') != std::string::npos;
  const bool is_fragment = !filter.DeviceUUID.empty() && !is_uuid;

  // A name fragment: the UUIDs of the devices whose name contains it.
  std::vector<std::string> fragment_uuids;
  if (is_fragment) {
    auto rows = pool.Query(strict ? "SELECT uuid FROM devices WHERE name LIKE ?"
                                  : "SELECT uuid FROM devices WHERE name LIKE ? AND deleted_at IS NULL",
                           {"%" + filter.DeviceUUID + "%"});
    // If this query fails, the list stays empty and the filter below then matches no rows; the
    // failure does not widen the result to all devices.
    if (rows) {
      for (const sql::Row& r : *rows) {
        if (!r.IsNull(0)) fragment_uuids.push_back(r.Text(0));
      }
    }
  }

  // 2.
  std::string conditions;
  // Each value is appended together with the text that holds its placeholder, so the two stay in
  // step. Conditions and args are used twice, by the count and by the page query; a new filter has
  // to extend both in the same place.
  std::vector<sql::Value> args;
  if (is_uuid) {
    conditions += " AND ws.device_uuid = ?";
    args.emplace_back(filter.DeviceUUID);
  } else if (is_fragment) {
    // Both statements keep to the devices the fragment names; none gives no rows.
    if (fragment_uuids.empty()) {
      conditions += " AND 1 = 0";
    } else {
      conditions += " AND ws.device_uuid IN (" + sql::Placeholders(fragment_uuids.size()) + ")";
      for (const std::string& u : fragment_uuids) args.emplace_back(u);
    }
  }
  if (!filter.MacAddress.empty()) {
    conditions += " AND ws.wifi_client_mac = ?";
    args.emplace_back(filter.MacAddress);
  }
  if (!filter.SSID.empty()) {
    conditions += " AND ws.ssid = ?";
    args.emplace_back(filter.SSID);
  }
  // A time of zero ticks since the epoch stands for "no bound". The same holds for EndTime below.
  if (filter.StartTime.time_since_epoch().count() != 0) {
    conditions += " AND ws.start_time >= ?";
    args.emplace_back(StoredTime(filter.StartTime));
  }
  if (filter.EndTime.time_since_epoch().count() != 0) {
    // The end bound is tested against the stop time, not the start. A row without a stop time
    // passes whatever the bound is.
    conditions += " AND (ws.stop_time IS NULL OR ws.stop_time <= ?)";
    args.emplace_back(StoredTime(filter.EndTime));
  }
  if (filter.IsActive) conditions += *filter.IsActive ? " AND ws.stop_time IS NULL" : " AND ws.stop_time IS NOT NULL";

  // 3.
  const std::string count_sql =
      "SELECT COUNT(*) FROM wifi_sessions ws INNER JOIN devices d ON ws.device_uuid = d.uuid WHERE 1=1" + conditions;
  if (logger_.IsLevelEnabled(logger::Level::kTrace)) {
    logger_.Debug("Count query", {{"sql", count_sql}, {"args", static_cast<int64_t>(args.size())}});
  }
  // Count and page query share the inner join on devices, so a session whose device row is gone is
  // missing from both and the total agrees with what can be listed.
  auto count = pool.QueryRow(count_sql, args);
  if (!count) {
    Console(fmt::format("❌ Failed to count sessions: {}", count.error().What()));
    Console(fmt::format("❌ SQL was: {}", count_sql));
    return core::Fail(count.error());
  }
  SessionPage page;
  page.total = count->Int(0);

  // 4.
  std::vector<models::WifiSession> open;
  // Memory is consulted unless the caller asked for finished sessions only; in that case the open
  // list stays empty and paging falls through to the database alone.
  if (!filter.IsActive || *filter.IsActive) {
    if (filter.DeviceUUID.empty()) {
      open = GetAllActiveSessions();
    } else if (is_uuid) {
      open = GetActiveSessions(filter.DeviceUUID);
    } else {
      for (const std::string& u : fragment_uuids) {
        auto part = GetActiveSessions(u);
        std::move(part.begin(), part.end(), std::back_inserter(open));
      }
    }
    // These records did not pass through the SQL conditions, so the MAC and SSID filters are
    // applied to them again here. The device filter was already met by the choice of which caches
    // to read.
    std::erase_if(open, [&](const models::WifiSession& w) {
      return (!filter.MacAddress.empty() && w.WifiClientMAC != filter.MacAddress) ||
             (!filter.SSID.empty() && w.SSID != filter.SSID);
    });
    // Has to match the ORDER BY start_time DESC of the stored part, and has to come before paging,
    // which cuts the list by position.
    std::sort(open.begin(), open.end(), [](const models::WifiSession& a, const models::WifiSession& b) {
      return a.StartTime.value > b.StartTime.value;
    });
  }
  // Measured after filtering, as this is the length of the in-memory part of the combined list. If
  // only active sessions were asked for, it also replaces the database count as the total.
  const int64_t open_count = static_cast<int64_t>(open.size());
  // 5.
  if (filter.IsActive && *filter.IsActive) page.total = open_count;

  // 6.
  const int64_t page_size = filter.PageSize;
  // Pages count from 1. With 5 open sessions and a page size of 20, page 1 covers positions 0 to
  // 20: 5 from memory and db_limit = 20 - 5 = 15 from offset 0. Page 2 starts at position 20, past
  // the open ones, so db_offset = 20 - 5 = 15 with the full limit of 20.
  const int64_t offset = (static_cast<int64_t>(filter.Page) - 1) * page_size;
  const int64_t end = offset + page_size;
  int64_t db_offset = 0;
  int64_t db_limit = 0;
  if (offset < open_count) {
    db_offset = 0;
    // With more open sessions than the page can hold the difference goes negative, for example 20
    // - 30, and is raised to 0: the page is then filled from memory alone.
    db_limit = std::max<int64_t>(end - open_count, 0);
  } else {
    db_offset = offset - open_count;
    db_limit = page_size;
  }

  // 7.
  std::string query_sql = "SELECT " + std::string(kSessionColumns) +
                          " FROM wifi_sessions ws INNER JOIN devices d ON ws.device_uuid = d.uuid WHERE 1=1" +
                          conditions;
  std::vector<sql::Value> query_args = args;
  // Limit comes before offset both in the text and in the arguments, after the filter values. With
  // nothing needed from the database, LIMIT 0 keeps the one code path and returns no rows.
  if (db_limit > 0) {
    query_sql += " ORDER BY ws.start_time DESC LIMIT ? OFFSET ?";
    query_args.emplace_back(db_limit);
    query_args.emplace_back(db_offset);
  } else {
    query_sql += " LIMIT 0";
  }
  if (logger_.IsLevelEnabled(logger::Level::kTrace)) {
    logger_.Debug("Query SQL", {{"sql", query_sql}, {"args", static_cast<int64_t>(query_args.size())}});
  }
  auto rows = pool.Query(query_sql, query_args);
  if (!rows) {
    Console(fmt::format("❌ Failed to query sessions from SQLite: {}", rows.error().What()));
    Console(fmt::format("❌ SQL was: {}", query_sql));
    return core::Fail(rows.error());
  }
  // 8.
  std::vector<models::WifiSession> stored;
  for (const sql::Row& r : *rows) {
    models::WifiSession w;
    // Rows that cannot be read are left out without refilling, so a page may hold fewer records
    // than its size while the total still counts them.
    if (ReadSessionRow(r, strict, w)) stored.push_back(std::move(w));
  }
  // 9.
  for (models::WifiSession& w : stored) {
    // Device and client are fetched per row, two small queries for each stored session. The cost
    // is bounded by the page size, since at most db_limit rows were read.
    if (!w.DeviceUUID.empty()) w.Device = LookupDeviceRow(pool, w.DeviceUUID, strict);
    if (!w.WifiClientMAC.empty()) w.WifiClient = LookupClientRow(pool, w.WifiClientMAC, strict);
  }
  for (models::WifiSession& w : open) {
    // Client info reported by the AP takes precedence; the stored client is looked up only where
    // the cache had none.
    if (!w.WifiClient && !w.WifiClientMAC.empty()) w.WifiClient = LookupClientRow(pool, w.WifiClientMAC, strict);
  }
  // 10.
  std::unordered_set<std::string> open_pairs;
  // Collects the device and MAC pairs of all open sessions, not just those on this page, so a
  // stored twin is recognised on later pages as well. This must run before the loop below moves
  // records out of `open`, because moving empties the strings the keys are built from.
  for (const models::WifiSession& w : open) {
    if (!w.StopTime) open_pairs.insert(fmt::format("{}_{}", w.DeviceUUID, w.WifiClientMAC));
  }
  if (offset < open_count) {
    const int64_t last = std::min(end, open_count);
    // The lower bound guards the index: a page number of 0 makes the offset negative. With page 0
    // and size 20, end is 0 and the loop adds nothing.
    for (int64_t i = std::max<int64_t>(offset, 0); i < last; ++i) page.sessions.push_back(std::move(open[i]));
  }
  for (models::WifiSession& w : stored) {
    // A session open in memory may also have an unfinished row in the table. That row is dropped
    // in favour of the live record, whereas finished rows of the same device and client are kept,
    // being earlier visits.
    if (w.StopTime || open_pairs.count(fmt::format("{}_{}", w.DeviceUUID, w.WifiClientMAC)) == 0) {
      page.sessions.push_back(std::move(w));
    }
  }
  return page;
}

// ---------------------------------------------------------------------------
// Clients

WifiSessionV3Service::ClientPage WifiSessionV3Service::GetWifiClients(const models::WifiClientFilter& filter) {
  // Builds one entry per MAC from three sources in turn: the client table, totals over stored
  // sessions, and the sessions open in memory. The order matters, since each step extends what the
  // earlier ones found and creates an entry only if there is none. A failed query is logged and
  // its source skipped, so the caller gets whatever the others gave.
  const bool strict = Packaged();
  sql::Pool& pool = gormDB_.Pool();
  std::map<std::string, models::WifiClientWithStats> entries;

  // 1. Stored clients.
  {
    std::string q =
        "SELECT mac_address, vendor, ht, vht, he, wmm, wds, wps, created_at, updated_at FROM wifi_clients WHERE 1=1";
    std::vector<sql::Value> args;
    if (!filter.MacAddress.empty()) {
      q += " AND mac_address = ?";
      args.emplace_back(filter.MacAddress);
    }
    if (!filter.Vendor.empty()) {
      // Narrows the stored clients only. A client dropped here can come back through the session
      // totals below, which is why the vendor is checked again after the merge.
      q += " AND vendor LIKE ?";
      args.emplace_back("%" + filter.Vendor + "%");
    }
    auto rows = pool.Query(q, args);
    if (!rows) {
      Console(fmt::format("❌ Failed to query wifi clients from SQLite: {}", rows.error().What()));
    } else {
      int64_t read = 0;
      for (const sql::Row& r : *rows) {
        // The same columns are required as in LookupClientRow: the MAC, wmm, wds, wps and the two
        // times.
        if (strict && (r.IsNull(0) || r.IsNull(5) || r.IsNull(6) || r.IsNull(7) || r.IsNull(8) || r.IsNull(9))) {
          continue;
        }
        models::WifiClientWithStats e;
        e.MacAddress = r.Text(0);
        e.Vendor = TextOrEmpty(r, 1);
        if (!r.IsNull(2)) e.HT = r.Int(2) != 0;
        if (!r.IsNull(3)) e.VHT = r.Int(3) != 0;
        if (!r.IsNull(4)) e.HE = r.Int(4) != 0;
        e.WMM = r.Int(5) != 0;
        e.WDS = r.Int(6) != 0;
        e.WPS = r.Int(7) != 0;
        e.FirstSeen = AggregateTime(r, 8);
        e.LastSeen = AggregateTime(r, 9);
        // Taken from the stored time now, before later steps push LastSeen forward, so UpdatedAt
        // keeps the table's value for clients that have a row.
        e.UpdatedAt = e.LastSeen;
        // The lookup by e.MacAddress is still valid although e is being moved: std::move is only a
        // cast, and the contents move in the assignment, after the key has been used.
        entries[e.MacAddress] = std::move(e);
        ++read;
      }
      if (read > 0) {
        Console(fmt::format("📊 Found {} WiFi clients from SQLite", read));
        Console(fmt::format("📊 Found {} clients in SQLite", read));
      }
    }
  }

  // 2. Session aggregates.
  {
    std::string q =
        "SELECT ws.wifi_client_mac as client_mac, COUNT(*) as total_sessions, SUM(ws.download_bytes) as "
        "total_download_bytes, SUM(ws.upload_bytes) as total_upload_bytes, MIN(ws.start_time) as first_seen, "
        "MAX(COALESCE(ws.stop_time, ws.start_time)) as last_seen FROM wifi_sessions ws INNER JOIN devices d ON "
        "ws.device_uuid = d.uuid WHERE 1=1";
    std::vector<sql::Value> args;
    if (!filter.MacAddress.empty()) {
      q += " AND ws.wifi_client_mac = ?";
      args.emplace_back(filter.MacAddress);
    }
    q += " GROUP BY ws.wifi_client_mac";
    // For a session without a stop time, the start time stands in when last_seen is computed. The
    // join leaves out sessions of devices that no longer have a row, so they do not count towards
    // a client's totals.
    auto rows = pool.Query(q, args);
    if (!rows) {
      Console(fmt::format("❌ Failed to query session stats: {}", rows.error().What()));
    } else {
      for (const sql::Row& r : *rows) {
        if (r.IsNull(0)) continue;
        const std::string mac = r.Text(0);
        const TimePoint first = AggregateTime(r, 4);
        const TimePoint last = AggregateTime(r, 5);
        auto it = entries.find(mac);
        if (it != entries.end()) {
          models::WifiClientWithStats& e = it->second;
          e.TotalSessions = r.Int(1);
          // SUM gives NULL when all the values in a group are NULL, hence the NULL-tolerant read
          // for the byte totals. COUNT cannot be NULL and is read directly.
          e.TotalDownloadBytes = IntOr0(r, 2);
          e.TotalUploadBytes = IntOr0(r, 3);
          // First and last seen are only ever widened here: the client row's own times stay unless
          // a session began earlier or ended later.
          if (first < e.FirstSeen) e.FirstSeen = first;
          if (last > e.LastSeen) e.LastSeen = last;
        } else {
          models::WifiClientWithStats e;
          e.MacAddress = mac;
          e.TotalSessions = r.Int(1);
          e.TotalDownloadBytes = IntOr0(r, 2);
          e.TotalUploadBytes = IntOr0(r, 3);
          e.FirstSeen = first;
          e.LastSeen = last;
          e.UpdatedAt = last;
          entries[mac] = std::move(e);
        }
      }
    }
  }

  // 3. Open sessions in memory: gathered under the locks, each AP looked up
  // once after they are released.
  struct OpenSession {
    // Holds copies, not references, because it is used after the locks are released and the cached
    // session may have changed or gone by then.
    std::string device_uuid;
    std::string mac;
    TimePoint start{};
    TimePoint last_seen{};
    int64_t download = 0;
    int64_t upload = 0;
    // Empty means the AP did not report the item, which is different from reporting it as false.
    // Only reported items overwrite what the entry already has.
    std::optional<std::string> vendor;
    std::optional<bool> flags[6];
  };
  // The order of these names fixes the meaning of each index in `flags`, which apply_info reads by
  // number. Change both together.
  static constexpr std::string_view kFlags[] = {"ht", "vht", "he", "wmm", "wds", "wps"};
  std::vector<OpenSession> open;
  {
    const TimePoint now = Now();
    std::shared_lock lk(cache_mu_);
    for (const auto& [uuid, ap] : session_cache_) {
      if (!ap) continue;
      std::shared_lock ak(ap->mu);
      for (const auto& [mac, s] : ap->ActiveSessions) {
        if (!s || s->SessionEnded) continue;
        if (!filter.MacAddress.empty() && filter.MacAddress != s->ClientMAC) continue;
        // A session not heard from for session_timeout_ or longer is left out even if it has not
        // been marked as ended yet. Exactly at the timeout it is already out.
        if (!(now - s->LastSeen < session_timeout_)) continue;
        OpenSession o;
        o.device_uuid = uuid;
        o.mac = s->ClientMAC;
        o.start = s->StartTime;
        o.last_seen = s->LastSeen;
        o.download = s->DownloadBytes;
        o.upload = s->UploadBytes;
        o.vendor = InfoText(*s->ClientInfo, "vendor");
        for (int i = 0; i < 6; ++i) o.flags[i] = InfoBool(*s->ClientInfo, kFlags[i]);
        open.push_back(std::move(o));
      }
    }
  }
  if (deviceService_ || options_.device_lookup) {
    std::unordered_map<std::string, bool> exists;
    // The first session of each AP triggers the lookup and the rest reuse its answer. A failed
    // lookup counts as "not there", and those sessions are removed, in line with the join on
    // devices in step 2. With no lookup configured, the sessions are all kept.
    for (const OpenSession& o : open) {
      auto [it, inserted] = exists.emplace(o.device_uuid, false);
      if (inserted) it->second = static_cast<bool>(LookupDevice(o.device_uuid));
    }
    std::erase_if(open, [&](const OpenSession& o) { return !exists[o.device_uuid]; });
  }
  auto apply_info = [](models::WifiClientWithStats& e, const OpenSession& o) {
    if (o.vendor) e.Vendor = *o.vendor;
    if (o.flags[0]) e.HT = *o.flags[0];
    if (o.flags[1]) e.VHT = *o.flags[1];
    if (o.flags[2]) e.HE = *o.flags[2];
    if (o.flags[3]) e.WMM = *o.flags[3];
    if (o.flags[4]) e.WDS = *o.flags[4];
    if (o.flags[5]) e.WPS = *o.flags[5];
  };
  for (const OpenSession& o : open) {
    auto it = entries.find(o.mac);
    if (it != entries.end()) {
      // For a client that is already listed, an open session raises the active count and last-seen
      // time, but not the session and traffic totals: those remain the figures gathered from the
      // stored rows.
      models::WifiClientWithStats& e = it->second;
      e.ActiveSessions += 1;
      if (o.last_seen > e.LastSeen) e.LastSeen = o.last_seen;
      apply_info(e, o);
    } else {
      // A client known only from memory starts from its session's own figures, with the session
      // itself counted as the first one.
      models::WifiClientWithStats e;
      e.MacAddress = o.mac;
      e.FirstSeen = o.start;
      e.LastSeen = o.last_seen;
      e.UpdatedAt = o.last_seen;
      e.TotalSessions = 1;
      e.ActiveSessions = 1;
      e.TotalDownloadBytes = o.download;
      e.TotalUploadBytes = o.upload;
      apply_info(e, o);
      entries[o.mac] = std::move(e);
    }
  }

  // A vendor filter keeps only clients whose vendor holds the text, wherever they came from.
  if (!filter.Vendor.empty()) {
    // Catches what the SQL condition could not. Take a client whose stored vendor does not match:
    // step 1 skips it, step 2 adds it again from its sessions with an empty vendor, and it is
    // removed here. It also tests vendors that came from a live report.
    std::erase_if(entries, [&](const auto& kv) { return !ContainsFold(kv.second.Vendor, filter.Vendor); });
  }

  // 4.
  ClientPage page;
  std::vector<models::WifiClientWithStats> all;
  all.reserve(entries.size());
  for (auto& [mac, e] : entries) all.push_back(std::move(e));
  // Sorting and counting happen on the complete merged list, before the page is cut, so the total
  // and the order hold across pages.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.LastSeen > b.LastSeen; });
  page.total = static_cast<int64_t>(all.size());
  // Page values below 1 read as page 1, and sizes below 1 as 20. Both ends are clamped to the
  // total: with 45 clients and size 20, page 3 covers 40 to 45 and has five entries, while page 4
  // starts at 45 and comes back empty without an index past the end.
  const int64_t p = filter.Page < 1 ? 1 : filter.Page;
  const int64_t size = filter.PageSize < 1 ? 20 : filter.PageSize;
  const int64_t offset = std::min<int64_t>((p - 1) * size, page.total);
  const int64_t last = std::min<int64_t>(offset + size, page.total);
  for (int64_t i = offset; i < last; ++i) page.clients.push_back(std::move(all[i]));
  return page;
}

// Works from stored rows alone, without consulting the session cache. The counts and the
// aggregates are essential and their failure ends the call; the vendor and the recent sessions are
// extras, and a failure there is logged and the rest still returned.
Result<models::WifiClientStats> WifiSessionV3Service::GetClientStats(std::string_view mac_view) {
  const std::string mac(mac_view);
  Console(fmt::format("📊 [CLIENT-STATS] 開始獲取客戶端統計數據: {}", mac));
  models::WifiClientStats st;
  st.MacAddress = mac;
  if (!gormDB_.Valid()) {
    Console("📊 [CLIENT-STATS] 獲取數據庫連接失敗: database is not initialized");
    return core::Fail("failed to get database connection: database is not initialized");
  }
  sql::Pool& pool = gormDB_.Pool();
  auto vendor = pool.QueryRow("SELECT vendor FROM wifi_clients WHERE mac_address = ?", {mac});
  // A client with sessions but no row in wifi_clients also lands here, so a missing vendor must
  // not stop the call.
  if (!vendor) {
    Console(fmt::format("📊 [CLIENT-STATS] 獲取客戶端信息失敗: {} (繼續執行)", vendor.error().What()));
  } else {
    st.Vendor = TextOrEmpty(*vendor, 0);
  }
  auto total = pool.QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE wifi_client_mac = ?", {mac});
  if (!total) {
    Console(fmt::format("📊 [CLIENT-STATS] 計算總會話數失敗: {}", total.error().What()));
    return core::Fail(core::Wrap(total.error(), "failed to count total sessions"));
  }
  st.TotalSessions = total->Int(0);
  auto active =
      pool.QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE wifi_client_mac = ? AND stop_time IS NULL", {mac});
  if (!active) {
    Console(fmt::format("📊 [CLIENT-STATS] 計算活躍會話數失敗: {}", active.error().What()));
    return core::Fail(core::Wrap(active.error(), "failed to count active sessions"));
  }
  st.ActiveSessions = active->Int(0);
  // A CASE without ELSE gives NULL for a zero reading, and AVG skips NULLs, so unmeasured values
  // do not distort the mean. Signals of -60, 0 and -70 average to -65, not -43.3.
  auto agg = pool.QueryRow(
      "SELECT SUM(download_bytes) as total_download, SUM(upload_bytes) as total_upload, AVG(CASE WHEN "
      "signal_strength != 0 THEN signal_strength END) as avg_signal, AVG(CASE WHEN rssi != 0 THEN rssi END) as "
      "avg_rssi, AVG(CASE WHEN quality != 0 THEN quality END) as avg_quality, AVG(CASE WHEN snr != 0 THEN snr END) "
      "as avg_snr, MIN(start_time) as first_seen, MAX(CASE WHEN stop_time IS NOT NULL THEN stop_time ELSE "
      "start_time END) as last_seen FROM wifi_sessions WHERE wifi_client_mac = ?",
      {mac});
  if (!agg) {
    Console(fmt::format("📊 [CLIENT-STATS] 計算聚合統計失敗: {}", agg.error().What()));
    return core::Fail(core::Wrap(agg.error(), "failed to calculate aggregate stats"));
  }
  // For a MAC without sessions, the sums, averages and times are all NULL; they read as 0 and as
  // the zero time, and the call still succeeds.
  st.TotalDownloadBytes = IntOr0(*agg, 0);
  st.TotalUploadBytes = IntOr0(*agg, 1);
  st.AvgSignalStrength = RealOr0(*agg, 2);
  st.AvgRSSI = RealOr0(*agg, 3);
  st.AvgQuality = RealOr0(*agg, 4);
  st.AvgSNR = RealOr0(*agg, 5);
  st.FirstSeen = AggregateTime(*agg, 6);
  st.LastSeen = AggregateTime(*agg, 7);
  auto recent = pool.Query(
      "SELECT id, device_uuid, wifi_client_mac, ssid, interface_name, start_time, stop_time, "
      "download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, "
      "rx_packets, tx_rate, rx_rate, bandwidth, connected_time, wireless_standard FROM "
      "wifi_sessions WHERE wifi_client_mac = ? ORDER BY start_time DESC LIMIT 10",
      {mac});
  if (!recent) {
    Console(fmt::format("📊 [CLIENT-STATS] 獲取最近會話記錄失敗: {}", recent.error().What()));
  } else {
    for (const sql::Row& r : *recent) {
      bool readable = true;
      // Stricter than ReadSessionRow itself: a NULL in any of the 21 columns other than the stop
      // time skips the session, where ReadSessionRow would have read a missing radio figure as 0.
      for (size_t i = 0; i < 21; ++i) readable = readable && (i == 6 || !r.IsNull(i));
      models::WifiSession w;
      if (!readable || !ReadSessionRow(r, true, w)) {
        Console("📊 [CLIENT-STATS] 讀取會話記錄失敗: a column is NULL");
        continue;
      }
      st.RecentSessions.push_back(std::move(w));
    }
  }
  Console(fmt::format("📊 [CLIENT-STATS] 客戶端統計數據計算完成: MAC={}, 總會話={}, 活躍會話={}, 總下載={}, 總上傳={}",
                      mac, st.TotalSessions, st.ActiveSessions, st.TotalDownloadBytes, st.TotalUploadBytes));
  return st;
}

// ---------------------------------------------------------------------------
// Client trend

std::string ClientTrendData::ToJson() const {
  // The writer appends to `out` as calls are made, so the order of the calls is the order of the
  // JSON, and each Begin needs its matching End before the next sibling key.
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("mac_address").String(MacAddress);
  w.Key("vendor").String(Vendor);
  w.Key("time_range_hours").Int(TimeRange);
  w.Key("data_points");
  // No points are written as null and not as an empty array, so readers of this JSON have to
  // accept both forms.
  if (DataPoints.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ClientTrendPoint& p : DataPoints) {
      w.BeginObject();
      w.Key("timestamp").String(core::FormatTime(p.Timestamp, core::kRFC3339Nano));
      w.Key("device_uuid").String(p.DeviceUUID);
      w.Key("device_name").String(p.DeviceName);
      w.Key("ssid").String(p.SSID);
      w.Key("download_bytes").Int(p.DownloadBytes);
      w.Key("upload_bytes").Int(p.UploadBytes);
      w.Key("signal_strength").Int(p.SignalStrength);
      w.Key("rssi").Int(p.RSSI);
      w.Key("noise").Int(p.Noise);
      w.Key("snr").Int(p.SNR);
      w.Key("quality").Int(p.Quality);
      w.Key("tx_packets").Int(p.TxPackets);
      w.Key("rx_packets").Int(p.RxPackets);
      w.Key("tx_rate").Number(p.TxRate);
      w.Key("rx_rate").Number(p.RxRate);
      w.Key("bandwidth").Int(p.Bandwidth);
      w.Key("connected_time").Int(p.ConnectedTime);
      w.Key("wireless_standard").String(p.WirelessStandard);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("summary").BeginObject();
  w.Key("total_sessions").Int(Summary.TotalSessions);
  w.Key("total_download").Int(Summary.TotalDownload);
  w.Key("total_upload").Int(Summary.TotalUpload);
  w.Key("avg_signal_strength").Int(Summary.AvgSignalStrength);
  w.Key("avg_quality").Int(Summary.AvgQuality);
  w.Key("avg_snr").Int(Summary.AvgSNR);
  w.Key("max_tx_rate").Number(Summary.MaxTxRate);
  w.Key("max_rx_rate").Number(Summary.MaxRxRate);
  w.Key("most_used_ssid").String(Summary.MostUsedSSID);
  w.Key("most_used_device").String(Summary.MostUsedDevice);
  w.EndObject();
  // The map's keys in byte order, as a map is written.
  w.Key("device_info").BeginObject();
  // Empty counts leave their keys out altogether; with neither devices nor SSIDs, device_info is
  // an empty object.
  if (!DeviceCounts.empty()) {
    w.Key("device_count").Int(static_cast<int64_t>(DeviceCounts.size()));
    w.Key("devices").BeginObject();
    for (const auto& [name, n] : DeviceCounts) w.Key(name).Int(n);
    w.EndObject();
  }
  if (!SSIDCounts.empty()) {
    w.Key("ssid_count").Int(static_cast<int64_t>(SSIDCounts.size()));
    w.Key("ssids").BeginObject();
    for (const auto& [name, n] : SSIDCounts) w.Key(name).Int(n);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// Has two sources for the points, chosen by whether the snapshot table exists: one point per
// snapshot if it does, one point per session if not. Either way the summary is computed from whole
// sessions, so traffic is not added up over the snapshots of a session.
Result<ClientTrendData> WifiSessionV3Service::GetClientTrendData(std::string_view mac_view, int hours) {
  const std::string mac(mac_view);
  // 1.
  logger_.Debug("獲取客戶端趨勢數據", {{"mac_address", mac}, {"hours", hours}});
  // The range is capped at the top only. The capped value is what appears in the result's
  // TimeRange, so a caller sees the range really used.
  if (hours > kMaxTrendHours) hours = kMaxTrendHours;
  // 2.
  if (auto st = ensureWifiTablesExist(); !st) {
    logger_.Error("確保 WiFi 表存在失敗", Err(st.error()));
    return core::Fail(st.error());
  }
  // 3.
  const TimePoint end_t = Now();
  const TimePoint start_t = end_t - std::chrono::hours(hours);
  // Both bounds are turned into stored text once and reused, so the snapshot query and the session
  // query cover exactly the same window.
  const std::string start = StoredTime(start_t);
  const std::string end = StoredTime(end_t);
  logger_.Debug("開始獲取客戶端趨勢數據", {{"mac_address", mac}, {"hours", hours}});
  logger_.Debug("查詢時間範圍 (UTC)", {{"start_time", start}, {"end_time", end}});
  // 4.
  sql::Pool& pool = gormDB_.Pool();
  // 5.
  auto has_table =
      pool.QueryRow("SELECT COUNT(name) FROM sqlite_master WHERE type='table' AND name='wifi_session_history'");
  if (!has_table) {
    logger_.Error("檢查歷史表失敗", Err(has_table.error()));
    return core::Fail(has_table.error());
  }

  ClientTrendData data;
  data.MacAddress = mac;
  data.TimeRange = hours;
  std::vector<models::WifiSession> sessions;
  std::map<std::string, int64_t> ssid_counts;
  std::map<std::string, int64_t> device_counts;
  int64_t noted_sessions = 0;
  // Selects sessions that overlap the window, not just those that begin in it. With a 24-hour
  // window, a session that began 30 hours ago and stopped 20 hours ago is included; one that
  // stopped 26 hours ago is not.
  const std::string window =
      " WHERE ws.wifi_client_mac = ? AND ((ws.start_time >= ? AND ws.start_time <= ?) OR (ws.start_time < ? AND "
      "(ws.stop_time IS NULL OR ws.stop_time >= ?))) ORDER BY ws.start_time DESC";
  // Five values for five placeholders, in order: the MAC, the window for the start time, then the
  // start bound twice more for sessions that began earlier.
  const std::vector<sql::Value> window_args = {mac, start, end, start, start};

  // COUNT over the schema table returns a row even if the table is absent, so absence shows as 0
  // and not as an error.
  if (has_table->Int(0) < 1) {
    // 6.
    logger_.Debug("歷史表不存在，使用基本會話數據");
    auto rows = pool.Query("SELECT " + std::string(kSessionColumns) +
                               ", devices.name as device_name, devices.mac_address as device_mac, wifi_clients.vendor "
                               "as client_vendor FROM wifi_sessions ws LEFT JOIN devices ON ws.device_uuid = "
                               "devices.uuid LEFT JOIN wifi_clients ON ws.wifi_client_mac = wifi_clients.mac_address" +
                               window,
                           window_args);
    if (!rows) {
      logger_.Error("查詢客戶端會話失敗", Err(rows.error()));
      return core::Fail(rows.error());
    }
    for (const sql::Row& r : *rows) {
      bool readable = true;
      // A required column that is NULL skips this session alone; the trend goes on with the
      // others.
      for (size_t i = 0; i < 21; ++i) readable = readable && (i == 6 || !r.IsNull(i));
      models::WifiSession w;
      if (!readable || !ReadSessionRow(r, true, w)) {
        logger_.Error("掃描會話記錄失敗", Err(core::Error("a column is NULL")));
        continue;
      }
      ClientTrendPoint p;
      p.Timestamp = w.StartTime;
      p.DeviceUUID = w.DeviceUUID;
      p.SSID = w.SSID;
      SetMeasures(p, FromSession(w));
      p.WirelessStandard = w.WirelessStandard;
      // The joins are LEFT joins, so a session outlives its device row. It then still gives a
      // point, just without a name, and is not counted under any device.
      if (!r.IsNull(21)) {
        p.DeviceName = r.Text(21);
        device_counts[p.DeviceName] += 1;
      }
      ssid_counts[w.SSID] += 1;
      // The first vendor found is kept; later rows concern the same MAC.
      if (!r.IsNull(23) && data.Vendor.empty()) data.Vendor = r.Text(23);
      data.DataPoints.push_back(std::move(p));
      sessions.push_back(std::move(w));
    }
  } else {
    // 7.
    logger_.Debug("使用歷史表查詢數據");
    // The snapshots are read as they are stepped: a week of one client is a
    // few thousand rows, and materialising them first doubled the copying.
    std::map<int64_t, std::pair<std::optional<std::string>, std::optional<std::string>>> met;
    // The statement is stepped on one borrowed connection, and the lambda's status is what tells a
    // complete read from a broken one. After an error, points may already have been appended to
    // `data`, but the function then returns the error and they are discarded.
    const Status read = pool.WithConn([&](sql::Conn& conn) -> Status {
      auto stmt = conn.Prepare(kClientTrendSnapshots);
      if (!stmt) return core::Fail(stmt.error());
      if (auto bound = stmt->BindAll({mac, start, end}); !bound) return bound;
      auto col = [&](size_t i) { return stmt->Column(static_cast<int>(i)); };
      // Copies the text out at once, since SQLite may release a column's buffer when the statement
      // is stepped again.
      auto text = [&](size_t i) { return std::string(col(i).AsText()); };
      for (;;) {
        auto more = stmt->Step();
        if (!more) return core::Fail(more.error());
        if (!*more) return core::Ok();
        // The point is built in place in the vector. The reference holds only until the next
        // append, so nothing else may be added to DataPoints within this iteration.
        ClientTrendPoint& p = data.DataPoints.emplace_back();
        p.Timestamp = AggregateTime(col(1));
        p.DeviceUUID = text(2);
        // The thirteen figures sit in columns 4 to 16 here, followed by the wireless standard,
        // SSID, device name and vendor in 17 to 20. These numbers must agree with the column list
        // of kClientTrendSnapshots.
        SetMeasures(p, MeasuresFrom(col, 4));
        p.WirelessStandard = text(17);
        p.SSID = text(18);
        p.DeviceName = text(19);
        if (!col(20).is_null() && data.Vendor.empty()) data.Vendor = text(20);
        if (!col(0).is_null()) {
          const int64_t id = static_cast<int32_t>(col(0).AsInt());
          // Only the first snapshot met for a session notes its SSID and device. Counting per
          // session this way keeps a long session from outweighing others: one with 200 snapshots
          // still adds 1 to its SSID.
          if (met.find(id) == met.end()) {
            auto& noted = met[id];
            if (!col(18).is_null()) noted.first = text(18);
            if (!col(19).is_null()) noted.second = text(19);
          }
        }
      }
    });
    if (!read) {
      logger_.Error("查詢客戶端歷史數據失敗", Err(read.error()));
      return core::Fail(read.error());
    }
    logger_.Debug("從歷史表獲取數據", {{"data_points", static_cast<int64_t>(data.DataPoints.size())},
                                       {"unique_sessions", static_cast<int64_t>(met.size())}});
    for (const auto& [id, noted] : met) {
      // Names that were NULL in the snapshot row are not counted, so the counts can add up to less
      // than the number of sessions met. noted_sessions goes to the debug log only.
      if (noted.first) {
        ssid_counts[*noted.first] += 1;
        ++noted_sessions;
      }
      if (noted.second) device_counts[*noted.second] += 1;
    }
    // The summary's sessions.
    auto srows = pool.Query(
        "SELECT ws.id, ws.device_uuid, ws.wifi_client_mac, ws.ssid, ws.start_time, ws.stop_time, ws.download_bytes, "
        "ws.upload_bytes, ws.signal_strength, ws.rssi, ws.noise, ws.snr, ws.quality, ws.tx_packets, ws.rx_packets, "
        "ws.tx_rate, ws.rx_rate, ws.bandwidth, ws.connected_time, ws.wireless_standard, devices.name as device_name, "
        "devices.mac_address as device_mac, wifi_clients.vendor as client_vendor FROM wifi_sessions ws LEFT JOIN "
        "devices ON ws.device_uuid = devices.uuid LEFT JOIN wifi_clients ON ws.wifi_client_mac = "
        "wifi_clients.mac_address" +
            window,
        window_args);
    // A failure of this query is not returned to the caller: the points already read stand, and
    // the summary is computed over no sessions.
    if (srows) {
      for (const sql::Row& r : *srows) {
        bool readable = true;
        // This query has no interface_name, so from there on its columns sit one lower than in
        // kSessionColumns: the stop time is 5, the one column allowed to be NULL, and downloads
        // are 6. ReadSessionRow cannot be used on these rows.
        for (size_t i = 0; i < 20; ++i) readable = readable && (i == 5 || !r.IsNull(i));
        if (!readable) continue;
        models::WifiSession w;
        w.ID = static_cast<uint64_t>(r.Int(0));
        w.DeviceUUID = r.Text(1);
        w.WifiClientMAC = r.Text(2);
        w.SSID = r.Text(3);
        // Besides the identifying fields, only the figures that the summary below uses are filled
        // in; the other fields of these records keep their defaults.
        w.DownloadBytes = r.Int(6);
        w.UploadBytes = r.Int(7);
        w.SignalStrength = static_cast<int>(r.Int(8));
        w.SNR = static_cast<int>(r.Int(11));
        w.Quality = static_cast<int>(r.Int(12));
        w.TxRate = r.Real(15);
        w.RxRate = r.Real(16);
        sessions.push_back(std::move(w));
      }
    }
    logger_.Debug("從會話表獲取會話", {{"session_count", static_cast<int64_t>(sessions.size())}});
  }

  // 8.
  ClientTrendSummary& sum = data.Summary;
  sum.TotalSessions = static_cast<int64_t>(sessions.size());
  // Each average keeps its own count, because a session may have one figure and lack another. A
  // zero signal or SNR counts as not measured, and so does a quality of zero or less.
  int64_t sig_sum = 0, sig_n = 0, q_sum = 0, q_n = 0, snr_sum = 0, snr_n = 0;
  for (const models::WifiSession& w : sessions) {
    sum.TotalDownload += w.DownloadBytes;
    sum.TotalUpload += w.UploadBytes;
    if (w.SignalStrength != 0) {
      sig_sum += w.SignalStrength;
      ++sig_n;
    }
    if (w.Quality > 0) {
      q_sum += w.Quality;
      ++q_n;
    }
    if (w.SNR != 0) {
      snr_sum += w.SNR;
      ++snr_n;
    }
    sum.MaxTxRate = std::max(sum.MaxTxRate, w.TxRate);
    sum.MaxRxRate = std::max(sum.MaxRxRate, w.RxRate);
  }
  // Integer division drops the fraction towards zero: signals of -60 and -71 add up to -131, which
  // gives -65. The test on the count avoids dividing by zero when no session had a reading.
  sum.AvgSignalStrength = sig_n ? sig_sum / sig_n : 0;
  sum.AvgQuality = q_n ? q_sum / q_n : 0;
  sum.AvgSNR = snr_n ? snr_sum / snr_n : 0;
  int64_t best = 0;
  for (const auto& [ssid, n] : ssid_counts) {
    // The comparison is strict and the map is walked in key order, so a tie goes to the name that
    // sorts first: with "cafe" and "lobby" at 3 each, "cafe" wins.
    if (n > best) {
      best = n;
      sum.MostUsedSSID = ssid;
    }
  }
  best = 0;
  for (const auto& [name, n] : device_counts) {
    if (n > best) {
      best = n;
      sum.MostUsedDevice = name;
    }
  }
  // 10.
  data.DeviceCounts = std::move(device_counts);
  // Moved only after both loops above have read the maps.
  data.SSIDCounts = std::move(ssid_counts);
  // 11.
  logger_.Debug("客戶端趨勢數據查詢成功", {{"mac_address", mac},
                                           {"session_count", noted_sessions},
                                           {"data_points", static_cast<int64_t>(data.DataPoints.size())},
                                           {"hours", hours}});
  logger_.Info("客戶端趨勢數據查詢成功", {{"mac_address", mac},
                                          {"session_count", sum.TotalSessions},
                                          {"data_points_count", static_cast<int64_t>(data.DataPoints.size())},
                                          {"time_range_hours", hours}});
  return data;
}

// ---------------------------------------------------------------------------
// Session trend

namespace {

// Point times use kRFC3339, while the session's own start and stop in the same document use
// kRFC3339Nano.
void WritePoint(core::JsonWriter& w, TimePoint at, const Measures& f) {
  w.BeginObject();
  w.Key("timestamp").String(core::FormatTime(at, core::kRFC3339));
  w.Key("download_bytes").Int(f.download);
  w.Key("upload_bytes").Int(f.upload);
  w.Key("signal_strength").Int(f.signal);
  w.Key("rssi").Int(f.rssi);
  w.Key("noise").Int(f.noise);
  w.Key("snr").Int(f.snr);
  w.Key("quality").Int(f.quality);
  w.Key("tx_packets").Int(f.tx_packets);
  w.Key("rx_packets").Int(f.rx_packets);
  w.Key("tx_rate").Number(f.tx_rate);
  w.Key("rx_rate").Number(f.rx_rate);
  w.Key("bandwidth").Int(f.bandwidth);
  w.Key("connected_time").Int(f.connected_time);
  w.EndObject();
}

// Positional, in the order of Measures. The last value, the connected time, is set to 0 because
// each caller works it out from the start time instead. Pass either a session whose AP lock is
// held or a private copy.
Measures FromCached(const CachedSessionV3& s) {
  return Measures{s.DownloadBytes, s.UploadBytes, s.Signal, s.RSSI,   s.Noise,     s.SNR, s.Quality,
                  s.TxPackets,     s.RxPackets,   s.TxRate, s.RxRate, s.Bandwidth, 0};
}

// Snapshot points of a session ID, oldest first; unreadable rows are skipped.
std::vector<std::pair<TimePoint, Measures>> Snapshots(sql::Pool& pool, uint64_t id, bool strict) {
  std::vector<std::pair<TimePoint, Measures>> out;
  auto rows = pool.Query(
      "SELECT recorded_at, download_bytes, upload_bytes, signal_strength, rssi, noise, snr, quality, tx_packets, "
      "rx_packets, tx_rate, rx_rate, bandwidth, connected_time, wireless_standard FROM wifi_session_history WHERE "
      "session_id = ? ORDER BY recorded_at ASC",
      {id});
  // A failed query looks the same as a session without snapshots. Both callers can still answer,
  // as they have other points to show.
  if (!rows) return out;
  for (const sql::Row& r : *rows) {
    bool readable = true;
    // The 14 columns are the time and the thirteen figures; the strict path also requires the
    // 15th, the wireless standard, although its value is not used in the point.
    const size_t n = strict ? 15 : 14;
    for (size_t i = 0; i < n; ++i) readable = readable && !r.IsNull(i);
    if (!readable) continue;
    auto at = ParseStored(r.Text(0));
    if (!at) continue;
    const Measures f = ReadMeasures(r, 1);
    out.emplace_back(*at, f);
  }
  return out;
}

// `base` is one set of figures, so the avg_ and max_ keys carry its single values and nothing is
// averaged here. With `live` set, the totals come from the live counters and the current_ keys are
// added; a null `live` leaves those keys out.
void WriteSummary(core::JsonWriter& w, const Measures& base, int64_t duration, const Measures* live) {
  w.Key("summary").BeginObject();
  w.Key("total_download").Int(live ? live->download : base.download);
  w.Key("total_upload").Int(live ? live->upload : base.upload);
  w.Key("avg_signal_strength").Int(base.signal);
  w.Key("avg_rssi").Int(base.rssi);
  w.Key("avg_quality").Int(base.quality);
  w.Key("avg_snr").Int(base.snr);
  w.Key("max_tx_rate").Number(base.tx_rate);
  w.Key("max_rx_rate").Number(base.rx_rate);
  w.Key("duration").Int(duration);
  w.Key("bandwidth").Int(base.bandwidth);
  if (live) {
    w.Key("current_rssi").Int(live->rssi);
    w.Key("current_quality").Int(live->quality);
    w.Key("current_snr").Int(live->snr);
    w.Key("current_tx_rate").Number(live->tx_rate);
    w.Key("current_rx_rate").Number(live->rx_rate);
  }
  w.EndObject();
}

}  // namespace

Result<std::string> WifiSessionV3Service::GetSessionTrendData(uint64_t session_id) {
  logger_.Info("開始獲取會話趨勢數據", {{"session_id", session_id}, {"module", "wifi_session_v3"}});
  // IDs above this threshold are taken as temporary ones given to sessions in memory, and the rest
  // as row IDs. An ID equal to the threshold goes to the stored path.
  const uint64_t threshold = max_database_id_ + kTempIDOffset;
  sql::Pool& pool = gormDB_.Pool();

  if (session_id > threshold) {
    // The in-memory path.
    logger_.Info("檢測到臨時 session ID，從內存緩存獲取活躍會話數據",
                 {{"session_id", session_id}, {"temp_id_threshold", threshold}, {"module", "wifi_session_v3"}});
    logger_.Info("從內存緩存搜索活躍會話",
                 {{"session_id", session_id}, {"temp_id_threshold", threshold}, {"module", "wifi_session_v3"}});
    // The session is copied while both locks are held and then used without them, so the device
    // lookup, the history query and the JSON writing do not hold up incoming reports.
    std::optional<CachedSessionV3> copy;
    {
      std::shared_lock lk(cache_mu_);
      for (const auto& [uuid, ap] : session_cache_) {
        if (!ap) continue;
        std::shared_lock ak(ap->mu);
        for (const auto& [mac, s] : ap->ActiveSessions) {
          if (!s || s->SessionEnded) continue;
          // A session with a row ID is compared by that ID, otherwise by its assigned temporary
          // one. The atomic load reads the latter without needing the AP lock exclusively.
          const uint64_t id = s->ID > 0 ? static_cast<uint64_t>(s->ID) : s->AssignedTempID.load();
          if (id != session_id) continue;
          logger_.Info("找到匹配的活躍會話", {{"session_id", session_id},
                                              {"device_uuid", s->DeviceUUID},
                                              {"client_mac", s->ClientMAC},
                                              {"module", "wifi_session_v3"}});
          copy.emplace(*s);
          break;
        }
        // The inner break leaves only the session loop; this one ends the walk over the APs.
        if (copy) break;
      }
    }
    if (!copy) {
      logger_.Warn("未找到對應的活躍會話", {{"session_id", session_id}, {"module", "wifi_session_v3"}});
      return core::Fail(core::Error(core::kRecordNotFound, "active session not found"));
    }
    const CachedSessionV3& s = *copy;
    const TimePoint now = Now();
    const int64_t elapsed = WholeSeconds(now - s.StartTime);
    std::string device_name;
    if (deviceService_ || options_.device_lookup) {
      if (auto d = LookupDevice(s.DeviceUUID)) device_name = d->Name;
    }
    const std::string vendor = InfoText(*s.ClientInfo, "vendor").value_or("");
    Measures live = FromCached(s);
    // The opening point shows the radio figures as they are now, since none were kept from the
    // start, but with the traffic and packet counters at zero, so the curve rises from the
    // beginning of the session.
    Measures start_point = live;
    start_point.download = start_point.upload = start_point.tx_packets = start_point.rx_packets = 0;
    start_point.connected_time = 0;
    const uint64_t query_id = s.ID > 0 ? static_cast<uint64_t>(s.ID) : session_id;
    if (s.ID > 0) {
      logger_.Debug("使用真實ID查詢歷史記錄",
                    {{"real_id", s.ID}, {"original_session_id", session_id}, {"module", "wifi_session_v3"}});
    }
    const auto snaps = Snapshots(pool, query_id, false);
    logger_.Debug("從歷史表加載數據點", {{"query_session_id", query_id},
                                         {"original_session_id", session_id},
                                         {"history_count", static_cast<int64_t>(snaps.size())},
                                         {"module", "wifi_session_v3"}});
    // Set after start_point was copied from `live`, which therefore keeps a connected time of 0.
    live.connected_time = elapsed;
    std::string out;
    core::JsonWriter w(out);
    w.BeginObject();
    w.Key("session_id").Uint(session_id);
    w.Key("device_uuid").String(s.DeviceUUID);
    w.Key("device_name").String(device_name);
    w.Key("wifi_client_mac").String(s.ClientMAC);
    w.Key("client_vendor").String(vendor);
    w.Key("ssid").String(s.SSID);
    w.Key("interface_name").String(s.InterfaceName);
    w.Key("start_time").String(core::FormatTime(s.StartTime, core::kRFC3339Nano));
    w.Key("stop_time").Null();
    w.Key("is_active").Bool(true);
    w.Key("wireless_standard").String(s.WirelessStandards);
    w.Key("data_points").BeginArray();
    // Points go out in time order: the start, the stored snapshots, then the present. Three
    // snapshots make five points, which is the size + 2 in the log line below.
    WritePoint(w, s.StartTime, start_point);
    for (const auto& [at, f] : snaps) WritePoint(w, at, f);
    WritePoint(w, now, live);
    w.EndArray();
    Measures base = FromCached(s);
    WriteSummary(w, base, elapsed, &live);
    w.EndObject();
    logger_.Info("成功構建活躍會話趨勢響應", {{"session_id", session_id},
                                              {"device_uuid", s.DeviceUUID},
                                              {"client_mac", s.ClientMAC},
                                              {"data_points_count", static_cast<int64_t>(snaps.size() + 2)},
                                              {"module", "wifi_session_v3"}});
    return out;
  }

  // The stored path.
  const std::string query =
      "SELECT " + std::string(kSessionColumns) +
      ", devices.name as device_name, wifi_clients.vendor as client_vendor FROM wifi_sessions ws LEFT JOIN devices ON "
      "ws.device_uuid = devices.uuid LEFT JOIN wifi_clients ON ws.wifi_client_mac = wifi_clients.mac_address WHERE "
      "ws.id = ?";
  auto row = pool.QueryRow(query, {session_id});
  if (!row) {
    // Only a missing row is reported as kRecordNotFound. Other database errors keep their own
    // message, so a caller does not mistake a broken query for an unknown session.
    if (core::Is(row.error(), sql::kNoRows)) {
      logger_.Warn("會話記錄未找到", {{"session_id", session_id}, {"module", "wifi_session_v3"}});
      return core::Fail(core::Error(core::kRecordNotFound, "session not found"));
    }
    logger_.Error("查詢會話記錄失敗",
                  {{"session_id", session_id}, Err(row.error()), {"query", query}, {"module", "wifi_session_v3"}});
    return core::Failf("failed to query session: {}", row.error().What());
  }
  const sql::Row& r = *row;
  models::WifiSession ws;
  bool readable = true;
  // The device name and vendor at 21 and 22 are not checked: the LEFT JOINs give NULL when either
  // record is missing, and they are read as empty text further down.
  for (size_t i = 0; i < 21; ++i) readable = readable && (i == 6 || !r.IsNull(i));
  if (!readable || !ReadSessionRow(r, true, ws)) {
    const core::Error cause("converting NULL to a value is unsupported");
    logger_.Error("查詢會話記錄失敗",
                  {{"session_id", session_id}, Err(cause), {"query", query}, {"module", "wifi_session_v3"}});
    return core::Failf("failed to query session: {}", cause.What());
  }
  logger_.Info("成功查詢到會話記錄", {{"session_id", session_id},
                                      {"device_uuid", ws.DeviceUUID},
                                      {"client_mac", ws.WifiClientMAC},
                                      {"ssid", ws.SSID},
                                      {"start_time", ws.StartTime.value},
                                      {"stop_time_valid", ws.StopTime.has_value()},
                                      {"module", "wifi_session_v3"}});
  const TimePoint now = Now();
  std::optional<Measures> live;
  // A row without a stop time may have fresher figures in the cache, found by device and then by
  // client MAC. The figures are copied, and both locks are released at the end of this block,
  // before the database is queried again.
  if (!ws.StopTime) {
    std::shared_lock lk(cache_mu_);
    auto ap = session_cache_.find(ws.DeviceUUID);
    if (ap != session_cache_.end() && ap->second) {
      std::shared_lock ak(ap->second->mu);
      auto s = ap->second->ActiveSessions.find(ws.WifiClientMAC);
      if (s != ap->second->ActiveSessions.end() && s->second) {
        live = FromCached(*s->second);
        live->connected_time = WholeSeconds(now - ws.StartTime.value);
      }
    }
  }
  std::vector<std::pair<TimePoint, Measures>> snaps;
  auto has_table =
      pool.QueryRow("SELECT COUNT(name) FROM sqlite_master WHERE type='table' AND name='wifi_session_history'");
  // If the table is missing or the check fails, no snapshots are loaded and the points are derived
  // from the session row instead.
  if (has_table && has_table->Int(0) > 0) snaps = Snapshots(pool, session_id, true);

  int64_t duration = 0;
  // The duration comes from the best source there is: start to stop for a finished session
  // (10:00:00 to 10:12:30 gives 750), the time since the start for one that is live, and otherwise
  // the row's connected time, with 300 seconds if that is not positive.
  if (ws.StopTime) {
    duration = WholeSeconds(ws.StopTime->value - ws.StartTime.value);
  } else if (live) {
    duration = live->connected_time;
  } else {
    duration = ws.ConnectedTime > 0 ? ws.ConnectedTime : 300;
  }
  Measures row_figures = FromSession(ws);
  // Cleared so that a point built from these figures does not carry the row's connected time; the
  // stop point sets its own from the computed duration.
  row_figures.connected_time = 0;

  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("session_id").Uint(session_id);
  w.Key("device_uuid").String(ws.DeviceUUID);
  w.Key("device_name").String(TextOrEmpty(r, 21));
  w.Key("wifi_client_mac").String(ws.WifiClientMAC);
  w.Key("client_vendor").String(TextOrEmpty(r, 22));
  w.Key("ssid").String(ws.SSID);
  w.Key("interface_name").String(ws.InterfaceName);
  w.Key("start_time").String(core::FormatTime(ws.StartTime.value, core::kRFC3339Nano));
  w.Key("stop_time");
  if (ws.StopTime) {
    w.String(core::FormatTime(ws.StopTime->value, core::kRFC3339Nano));
  } else {
    w.Null();
  }
  w.Key("is_active").Bool(!ws.StopTime);
  w.Key("wireless_standard").String(ws.WirelessStandard);
  w.Key("data_points").BeginArray();
  int64_t points = 0;
  // Without snapshots the curve is drawn from the row: a start with zeroed counters and, for a
  // finished session, a stop with the full totals. A finished session gives 2 points, an open one
  // in the cache also 2 with the live point below, and an open one not cached just 1.
  if (snaps.empty()) {
    Measures start_point = row_figures;
    start_point.download = start_point.upload = start_point.tx_packets = start_point.rx_packets = 0;
    start_point.connected_time = 0;
    WritePoint(w, ws.StartTime.value, start_point);
    ++points;
    if (ws.StopTime) {
      Measures stop_point = row_figures;
      stop_point.connected_time = duration;
      WritePoint(w, ws.StopTime->value, stop_point);
      ++points;
    }
  } else {
    for (const auto& [at, f] : snaps) WritePoint(w, at, f);
    points += static_cast<int64_t>(snaps.size());
  }
  // `live` is filled only for sessions without a stop time, so the point for the present is not
  // added after a stop point.
  if (live) {
    WritePoint(w, now, *live);
    ++points;
  }
  w.EndArray();
  // Passing null when there is no live copy makes the summary use the row's totals.
  WriteSummary(w, row_figures, duration, live ? &*live : nullptr);
  w.EndObject();
  logger_.Info("單個會話趨勢數據查詢成功",
               {{"session_id", session_id}, {"data_points", points}, {"module", "wifi_session_v3"}});
  return out;
}

}  // namespace qelvar::services

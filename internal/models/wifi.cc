/*
 * Maps the Wi-Fi client and session records to their tables and JSON form, and checks and logs
 * them as they are written. Each Schema() builds its descriptor once, and those of the stored
 * records also register the hooks. A create hook completes or validates the record and returns a
 * failure if that does not succeed; an update hook reads the row as it stands, compares it with
 * the new values and only logs the difference. Session lengths are derived from the start and stop
 * times after a read and are not stored. Times go through WifiTime, whose stored text has whole
 * seconds, and this also decides what counts as a changed stop time.
 */
#include "internal/models/wifi.h"

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::orm {

sql::Value ColumnTraits<models::WifiTime>::ToValue(const models::WifiTime& v) {
  // An unset time, a clock count of 0, is written as this fixed text, the same as kZeroLiteral in
  // the header, and not as a date in 1970.
  if (v.IsZero()) return sql::Value("0001-01-01 00:00:00");
  return sql::Value(models::FormatWifiTime(v.value));
}

Status ColumnTraits<models::WifiTime>::FromValue(const sql::ValueRef& v, models::WifiTime& out) {
  // The value is assigned only after a successful parse, so on failure `out` keeps what it had.
  auto t = sql::ParseTimeValue(v);
  if (!t) return core::Fail(t.error());
  out.value = *t;
  return {};
}

void ColumnTraits<models::WifiTime>::SetTime(models::WifiTime& field, TimePoint now) {
  // Rounds down to the second: 13:07:09.8 becomes 13:07:09. The column text has no fraction, so
  // the record in memory then equals what a later read returns.
  field.value = std::chrono::floor<std::chrono::seconds>(now);
}

}  // namespace qelvar::orm

namespace qelvar::models {

using logger::F;
using orm::Index;
using orm::NotNull;
using orm::OmitEmpty;
using orm::PrimaryKey;
using orm::Type;

namespace {

const logger::Logger& WifiLog() {
  // Looked up on the first call and kept as a reference, so later calls skip the lookup.
  // Initialisation of a local static is thread-safe.
  static const logger::Logger& log = ModelLogger("models.wifi_session");
  return log;
}

// Whole seconds from `from` to `to`, cut toward zero.
int64_t SecondsBetween(core::TimePoint from, core::TimePoint to) {
  // 90.9 seconds give 90. The result is negative when `to` lies a second or more before `from`;
  // callers pass it on as it is.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// Two Wi-Fi times are the same when they store the same text.
bool SameStored(const std::optional<WifiTime>& a, const std::optional<WifiTime>& b) {
  // A missing time equals only another missing one.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Comparing the text drops fractions: 13:07:09.2 and 13:07:09.7 are the same. A stop time taken
  // from the clock would otherwise differ from its own stored copy and be logged as a change.
  return orm::ColumnTraits<WifiTime>::ToValue(*a) == orm::ColumnTraits<WifiTime>::ToValue(*b);
}

nlohmann::json TimeJson(const std::optional<WifiTime>& t) {
  if (!t) return nullptr;
  return core::FormatTime(t->value, core::kRFC3339Nano);
}

// Keeps three states apart in the log: null for unknown, and true or false once the capability is
// known.
nlohmann::json FlagJson(const std::optional<bool>& b) {
  if (!b) return nullptr;
  return *b;
}

nlohmann::json Change(nlohmann::json from, nlohmann::json to) {
  // Each inner pair starts with a string, so nlohmann builds an object with the keys "from" and
  // "to" and not an array of arrays.
  return nlohmann::json{{"from", std::move(from)}, {"to", std::move(to)}};
}

}  // namespace

std::string FormatWifiTime(core::TimePoint t) { return core::FormatTime(t, core::kWifiTime, true); }

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<WifiClient>& WifiClient::Schema() {
  // Built by the lambda on the first call and shared afterwards. Callers hold a reference to it,
  // so the table must stay static and unchanged once built.
  static const orm::Table<WifiClient> table = [] {
    orm::Table<WifiClient> t("wifi_clients");
    // The MAC address is the primary key and no other id exists, so both the update hook and
    // callers find a client by this text exactly as it was stored.
    t.Column("mac_address", &WifiClient::MacAddress, Type("varchar(17)"), PrimaryKey())
        .Column("vendor", &WifiClient::Vendor, Type("varchar(200)"))
        .Column("ht", &WifiClient::HT)
        .Column("vht", &WifiClient::VHT)
        .Column("he", &WifiClient::HE)
        .Column("wmm", &WifiClient::WMM)
        .Column("wds", &WifiClient::WDS)
        .Column("wps", &WifiClient::WPS)
        .Column("created_at", &WifiClient::CreatedAt)
        .Column("updated_at", &WifiClient::UpdatedAt)
        .BeforeCreate(&WifiClient::BeforeCreate)
        .BeforeUpdate(&WifiClient::BeforeUpdate);
    return t;
  }();
  return table;
}

const orm::Table<WifiSession>& WifiSession::Schema() {
  static const orm::Table<WifiSession> table = [] {
    orm::Table<WifiSession> t("wifi_sessions");
    // The related device and client are written by custom JSON steps placed beside their key
    // columns, as they are whole records and not columns. Duration is likewise a JSON field only,
    // because AfterFind computes it. A new stored member needs a Column entry here, a derived one
    // a JsonField entry.
    t.Column("id", &WifiSession::ID, PrimaryKey())
        .Column("device_uuid", &WifiSession::DeviceUUID, NotNull(), Index())
        .JsonCustom([](core::JsonWriter& w, const WifiSession& s) { WriteRecordIfPresent(w, "device", s.Device); })
        .Column("wifi_client_mac", &WifiSession::WifiClientMAC, NotNull(), Index())
        .JsonCustom(
            [](core::JsonWriter& w, const WifiSession& s) { WriteRecordIfPresent(w, "wifi_client", s.WifiClient); })
        .Column("ssid", &WifiSession::SSID, Type("varchar(32)"))
        .Column("interface_name", &WifiSession::InterfaceName, Type("varchar(32)"))
        .Column("start_time", &WifiSession::StartTime, orm::CreateTime())
        .Column("stop_time", &WifiSession::StopTime, Index())
        .Column("download_bytes", &WifiSession::DownloadBytes)
        .Column("upload_bytes", &WifiSession::UploadBytes)
        .Column("signal_strength", &WifiSession::SignalStrength)
        .Column("rssi", &WifiSession::RSSI, OmitEmpty())
        .Column("noise", &WifiSession::Noise, OmitEmpty())
        .Column("snr", &WifiSession::SNR, OmitEmpty())
        .Column("quality", &WifiSession::Quality, OmitEmpty())
        .Column("tx_packets", &WifiSession::TxPackets, OmitEmpty())
        .Column("rx_packets", &WifiSession::RxPackets, OmitEmpty())
        .Column("tx_rate", &WifiSession::TxRate, OmitEmpty())
        .Column("rx_rate", &WifiSession::RxRate, OmitEmpty())
        .Column("bandwidth", &WifiSession::Bandwidth, OmitEmpty())
        .Column("connected_time", &WifiSession::ConnectedTime, OmitEmpty())
        .Column("wireless_standard", &WifiSession::WirelessStandard, OmitEmpty())
        .JsonField("duration", &WifiSession::Duration, OmitEmpty())
        .BeforeCreate(&WifiSession::BeforeCreate)
        .BeforeUpdate(&WifiSession::BeforeUpdate)
        .AfterFind(&WifiSession::AfterFind);
    return t;
  }();
  return table;
}

const orm::Table<WiFiSession>& WiFiSession::Schema() {
  static const orm::Table<WiFiSession> table = [] {
    // Names the same table as WifiSession, so a change to the columns of wifi_sessions concerns
    // both descriptors. The column wifi_client_mac fills MACAddress here and appears in JSON as
    // "mac_address".
    orm::Table<WiFiSession> t("wifi_sessions");
    t.Column("id", &WiFiSession::ID, Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &WiFiSession::DeviceUUID, Type("varchar(36)"), NotNull())
        .Column("wifi_client_mac", &WiFiSession::MACAddress, Type("varchar(17)"), NotNull(), orm::Json("mac_address"))
        .Column("ip_address", &WiFiSession::IPAddress, Type("varchar(45)"))
        .Column("start_time", &WiFiSession::StartTime, NotNull())
        .Column("stop_time", &WiFiSession::StopTime)
        .Column("download_bytes", &WiFiSession::DownloadBytes, orm::Default("0"))
        .Column("upload_bytes", &WiFiSession::UploadBytes, orm::Default("0"))
        .Column("signal_strength", &WiFiSession::SignalStrength)
        .Column("created_at", &WiFiSession::CreatedAt)
        .Column("updated_at", &WiFiSession::UpdatedAt)
        .BeforeCreate(&WiFiSession::BeforeCreate);
    return t;
  }();
  return table;
}

const orm::Table<WifiClientFilter>& WifiClientFilter::Schema() {
  static const orm::Table<WifiClientFilter> table = [] {
    // Holds JSON fields and no columns, as do the other filter and statistics descriptors below. A
    // member added to such a struct stays out of the JSON until it is listed here.
    orm::Table<WifiClientFilter> t("");
    t.JsonField("mac_address", &WifiClientFilter::MacAddress)
        .JsonField("vendor", &WifiClientFilter::Vendor)
        .JsonField("page", &WifiClientFilter::Page)
        .JsonField("page_size", &WifiClientFilter::PageSize);
    return t;
  }();
  return table;
}

const orm::Table<WifiClientStats>& WifiClientStats::Schema() {
  static const orm::Table<WifiClientStats> table = [] {
    orm::Table<WifiClientStats> t("");
    t.JsonField("mac_address", &WifiClientStats::MacAddress)
        .JsonField("vendor", &WifiClientStats::Vendor)
        .JsonField("total_sessions", &WifiClientStats::TotalSessions)
        .JsonField("active_sessions", &WifiClientStats::ActiveSessions)
        .JsonField("total_download_bytes", &WifiClientStats::TotalDownloadBytes)
        .JsonField("total_upload_bytes", &WifiClientStats::TotalUploadBytes)
        .JsonField("avg_signal_strength", &WifiClientStats::AvgSignalStrength)
        .JsonField("avg_rssi", &WifiClientStats::AvgRSSI)
        .JsonField("avg_quality", &WifiClientStats::AvgQuality)
        .JsonField("avg_snr", &WifiClientStats::AvgSNR)
        .JsonField("first_seen", &WifiClientStats::FirstSeen)
        .JsonField("last_seen", &WifiClientStats::LastSeen)
        .JsonCustom([](core::JsonWriter& w, const WifiClientStats& s) {
          // RecentSessions is a vector of full records, which is why it goes through the record
          // helper and not through a plain JsonField.
          WriteRecords(w, "recent_sessions", s.RecentSessions);
        });
    return t;
  }();
  return table;
}

const orm::Table<WifiClientWithStats>& WifiClientWithStats::Schema() {
  static const orm::Table<WifiClientWithStats> table = [] {
    orm::Table<WifiClientWithStats> t("");
    t.JsonField("mac_address", &WifiClientWithStats::MacAddress)
        .JsonField("vendor", &WifiClientWithStats::Vendor)
        .JsonField("ht", &WifiClientWithStats::HT)
        .JsonField("vht", &WifiClientWithStats::VHT)
        .JsonField("he", &WifiClientWithStats::HE)
        .JsonField("wmm", &WifiClientWithStats::WMM)
        .JsonField("wds", &WifiClientWithStats::WDS)
        .JsonField("wps", &WifiClientWithStats::WPS)
        .JsonField("first_seen", &WifiClientWithStats::FirstSeen)
        .JsonField("last_seen", &WifiClientWithStats::LastSeen)
        .JsonField("total_sessions", &WifiClientWithStats::TotalSessions)
        .JsonField("active_sessions", &WifiClientWithStats::ActiveSessions)
        .JsonField("total_download_bytes", &WifiClientWithStats::TotalDownloadBytes)
        .JsonField("total_upload_bytes", &WifiClientWithStats::TotalUploadBytes)
        .JsonField("updated_at", &WifiClientWithStats::UpdatedAt);
    return t;
  }();
  return table;
}

const orm::Table<WifiSessionFilter>& WifiSessionFilter::Schema() {
  static const orm::Table<WifiSessionFilter> table = [] {
    orm::Table<WifiSessionFilter> t("");
    // is_active is optional in the struct, so a filter that leaves it out differs from one that
    // asks for ended sessions with false.
    t.JsonField("device_uuid", &WifiSessionFilter::DeviceUUID)
        .JsonField("mac_address", &WifiSessionFilter::MacAddress)
        .JsonField("ssid", &WifiSessionFilter::SSID)
        .JsonField("start_time", &WifiSessionFilter::StartTime)
        .JsonField("end_time", &WifiSessionFilter::EndTime)
        .JsonField("is_active", &WifiSessionFilter::IsActive)
        .JsonField("page", &WifiSessionFilter::Page)
        .JsonField("page_size", &WifiSessionFilter::PageSize)
        .JsonField("order_by", &WifiSessionFilter::OrderBy);
    return t;
  }();
  return table;
}

const orm::Table<WifiSessionStats>& WifiSessionStats::Schema() {
  static const orm::Table<WifiSessionStats> table = [] {
    orm::Table<WifiSessionStats> t("");
    t.JsonField("total_sessions", &WifiSessionStats::TotalSessions)
        .JsonField("active_sessions", &WifiSessionStats::ActiveSessions)
        .JsonField("total_download_bytes", &WifiSessionStats::TotalDownloadBytes)
        .JsonField("total_upload_bytes", &WifiSessionStats::TotalUploadBytes)
        .JsonField("unique_clients", &WifiSessionStats::UniqueClients)
        .JsonField("avg_duration_seconds", &WifiSessionStats::AvgDurationSeconds);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// WifiClient

core::Status WifiClient::ValidateMAC() const {
  if (MacAddress.empty()) return core::Fail("MAC地址不能為空");
  // Six pairs and five colons make 6 * 2 + 5 = 17. Characters are counted, not bytes. The length
  // alone does not settle the form: "AA:BB:CC:DD:EE-FF" also has 17 but splits into five parts,
  // and "A:BBB:CC:DD:EE:FF" has 17 and six parts but fails the length test of its first part.
  if (CountRunes(MacAddress) != 17) return core::Fail("MAC地址格式無效，應為17個字符");
  std::vector<std::string_view> parts;
  std::string_view rest = MacAddress;
  // Cuts off one part per colon and then drops the colon with it. What remains after the last
  // colon is added below the loop, even when it is empty, so a trailing colon gives an empty part
  // that is refused. The parts are views into MacAddress and copy nothing.
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1)) {
    parts.push_back(rest.substr(0, colon));
  }
  parts.push_back(rest);
  if (parts.size() != 6) return core::Fail("MAC地址格式無效，應包含6個部分");
  for (std::string_view part : parts) {
    if (CountRunes(part) != 2) return core::Fail("MAC地址格式無效，每部分應為2個字符");
  }
  return core::Ok();
}

core::Status WifiClient::BeforeCreate(orm::HookContext&) {
  const auto& log = WifiLog();
  // Validation comes first, so a refused client leaves an error entry but no discovery or audit
  // entry.
  if (auto st = ValidateMAC(); !st) {
    log.Error("WiFi客戶端MAC地址驗證失敗", {F("error", st.error()), F("mac_address", MacAddress)});
    return st;
  }
  // WMM, WDS and WPS are plain flags and are present in each entry. The three below are added only
  // when known, so a missing key means unknown and not false.
  nlohmann::json capabilities = {{"wmm", WMM}, {"wds", WDS}, {"wps", WPS}};
  if (HT) capabilities["802.11n"] = *HT;
  if (VHT) capabilities["802.11ac"] = *VHT;
  if (HE) capabilities["802.11ax"] = *HE;
  // The "masked" fields carry the MAC itself, as the session service logs it.
  log.Info("發現新WiFi客戶端", {F("masked_mac", MacAddress), F("vendor", Vendor), F("capabilities", capabilities)});
  // Written by a hook that runs before the insert, so the entry records the attempt and does not
  // prove that the row was stored.
  log.Audit("WiFi客戶端創建審計",
            {F("operation", "create_wifi_client"), F("masked_mac", MacAddress), F("vendor", Vendor)});
  return core::Ok();
}

core::Status WifiClient::BeforeUpdate(orm::HookContext& ctx) {
  // Reads the old row through the hook's own session, since the record in hand already carries the
  // new values.
  auto stored = ctx.Session().First<WifiClient>(orm::Where("mac_address = ?", {MacAddress}));
  // The comparison serves the log alone. When the old row cannot be read, for whatever reason, the
  // update goes ahead without an entry.
  if (!stored) return core::Ok();
  nlohmann::json changes = nlohmann::json::object();
  if (stored->Vendor != Vendor) changes["vendor"] = Change(stored->Vendor, Vendor);
  if (stored->WMM != WMM) changes["wmm"] = Change(stored->WMM, WMM);
  // Optional flags compare with their presence included: going from unknown to false is a change
  // and is logged as null to false.
  if (stored->HT != HT) changes["802.11n"] = Change(FlagJson(stored->HT), FlagJson(HT));
  if (stored->VHT != VHT) changes["802.11ac"] = Change(FlagJson(stored->VHT), FlagJson(VHT));
  if (stored->HE != HE) changes["802.11ax"] = Change(FlagJson(stored->HE), FlagJson(HE));
  if (!changes.empty()) {
    WifiLog().Debug(
        "WiFi客戶端資訊更新",
        {F("masked_mac", MacAddress), F("changes_count", static_cast<int>(changes.size())), F("changes", changes)});
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------
// WifiSession

core::Status WifiSession::ValidateSession() const {
  // The checks run in order and the first failure is returned, so a session that lacks several
  // fields reports just one of them.
  if (DeviceUUID.empty()) return core::Fail("設備UUID不能為空");
  if (WifiClientMAC.empty()) return core::Fail("客戶端MAC地址不能為空");
  if (SSID.empty()) return core::Fail("SSID不能為空");
  if (InterfaceName.empty()) return core::Fail("介面名稱不能為空");
  // Both ends are allowed: -100 and 0 pass silently, -101 and 1 write a warning. The session is
  // still accepted, unlike one with negative byte counts.
  if (SignalStrength < -100 || SignalStrength > 0) {
    WifiLog().Warn("信號強度超出正常範圍", {F("signal_strength", SignalStrength), F("normal_range", "-100 to 0 dBm")});
  }
  if (DownloadBytes < 0 || UploadBytes < 0) return core::Fail("流量數據不能為負數");
  return core::Ok();
}

core::Status WifiSession::BeforeCreate(orm::HookContext&) {
  const auto& log = WifiLog();
  // Done before validation and logging, so the audit entry below carries the real start. A start
  // time set by the caller is kept.
  if (StartTime.IsZero()) orm::ColumnTraits<WifiTime>::SetTime(StartTime, core::Now());
  if (auto st = ValidateSession(); !st) {
    log.Error("WiFi會話驗證失敗",
              {F("error", st.error()), F("device_uuid", DeviceUUID), F("client_mac", WifiClientMAC)});
    return st;
  }
  log.Info("WiFi會話開始", {F("device_uuid", DeviceUUID), F("masked_client_mac", WifiClientMAC), F("ssid", SSID),
                            F("interface", InterfaceName), F("signal_strength", SignalStrength)});
  log.Audit("WiFi會話創建審計",
            {F("operation", "create_wifi_session"), F("device_uuid", DeviceUUID), F("masked_client_mac", WifiClientMAC),
             F("ssid", SSID), F("start_time", StartTime.value)});
  return core::Ok();
}

core::Status WifiSession::BeforeUpdate(orm::HookContext& ctx) {
  auto stored = ctx.Session().First<WifiSession>(orm::Where("id = ?", {ID}));
  if (!stored) return core::Ok();
  nlohmann::json changes = nlohmann::json::object();
  if (stored->DownloadBytes != DownloadBytes) changes["download_bytes"] = Change(stored->DownloadBytes, DownloadBytes);
  if (stored->UploadBytes != UploadBytes) changes["upload_bytes"] = Change(stored->UploadBytes, UploadBytes);
  if (stored->SignalStrength != SignalStrength) {
    changes["signal_strength"] = Change(stored->SignalStrength, SignalStrength);
  }
  // Compared as stored text and not with ==, so a difference in fractions of a second alone does
  // not count.
  if (!SameStored(stored->StopTime, StopTime))
    changes["stop_time"] = Change(TimeJson(stored->StopTime), TimeJson(StopTime));
  // A save that alters none of the compared fields is not logged.
  if (changes.empty()) return core::Ok();
  const auto& log = WifiLog();
  // True only for the update that closes the session: the row has no stop time yet and the record
  // has one. Later updates of a closed session take the debug branch, so the end is not audited
  // again.
  if (StopTime && !stored->StopTime) {
    // A start at 13:07:09 and a stop at 13:08:40 give 91 seconds.
    const int64_t seconds = SecondsBetween(StartTime.value, StopTime->value);
    log.Info("WiFi會話結束",
             {F("device_uuid", DeviceUUID), F("masked_client_mac", WifiClientMAC), F("ssid", SSID),
              F("duration_seconds", seconds), F("download_bytes", DownloadBytes), F("upload_bytes", UploadBytes)});
    log.Audit("WiFi會話結束審計", {F("operation", "end_wifi_session"), F("session_id", ID),
                                   F("device_uuid", DeviceUUID), F("masked_client_mac", WifiClientMAC),
                                   F("duration_seconds", seconds), F("total_bytes", DownloadBytes + UploadBytes)});
  } else {
    log.Debug("WiFi會話數據更新", {F("session_id", ID), F("masked_client_mac", WifiClientMAC),
                                   F("changes_count", static_cast<int>(changes.size())), F("changes", changes)});
  }
  return core::Ok();
}

core::Status WifiSession::AfterFind(orm::HookContext&) {
  // An open session is measured up to now, so its Duration grows from one read to the next, while
  // that of an ended session stays fixed.
  const core::TimePoint end = StopTime ? StopTime->value : core::Now();
  Duration = SecondsBetween(StartTime.value, end);
  return core::Ok();
}

core::Status WifiSession::EndSession() {
  // A second call is refused, which keeps the first stop time and with it the logged duration.
  if (StopTime) return core::Fail("會話已經結束");
  StopTime = WifiTime(core::Now());
  // Logged at once, before the caller saves. Saving then runs BeforeUpdate, which writes its own
  // end and audit entries if the row is still open, so one manual end can leave several entries.
  WifiLog().Info("手動結束WiFi會話",
                 {F("session_id", ID), F("device_uuid", DeviceUUID), F("masked_client_mac", WifiClientMAC),
                  F("duration_seconds", SecondsBetween(StartTime.value, StopTime->value))});
  return core::Ok();
}

nlohmann::json WifiSession::GetTrafficSummary() const {
  // These three totals are present for open sessions too; the averages are added only below.
  nlohmann::json out = {
      {"download_bytes", DownloadBytes}, {"upload_bytes", UploadBytes}, {"total_bytes", DownloadBytes + UploadBytes}};
  if (StopTime) {
    // Keeps fractions, unlike SecondsBetween, so a session shorter than a second still gets
    // averages.
    const double seconds = std::chrono::duration<double>(StopTime->value - StartTime.value).count();
    // Guards the divisions: with a length of zero or less the three averages are left out. For
    // 3000 bytes down and 1000 up in 2 seconds they are 1500, 500 and 2000, that is, bytes divided
    // by seconds.
    if (seconds > 0) {
      out["avg_download_bps"] = static_cast<double>(DownloadBytes) / seconds;
      out["avg_upload_bps"] = static_cast<double>(UploadBytes) / seconds;
      out["avg_total_bps"] = static_cast<double>(DownloadBytes + UploadBytes) / seconds;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// WiFiSession

core::Status WiFiSession::BeforeCreate(orm::HookContext&) {
  // If no identifier can be made, the hook fails before it touches the times.
  if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
  // One clock reading serves both fields, so a new record has equal creation and update times.
  const core::TimePoint now = core::Now();
  orm::ColumnTraits<WifiTime>::SetTime(CreatedAt, now);
  orm::ColumnTraits<WifiTime>::SetTime(UpdatedAt, now);
  return core::Ok();
}

}  // namespace qelvar::models

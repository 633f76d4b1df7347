// Shared pieces of the Wi-Fi session engine's implementation files; only the
// engine's own files and tests include it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/models/wifi.h"
#include "pkg/logger/logger.h"
#include "platform/core/exception_text.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
struct CachedSessionV3;
}  // namespace qelvar::services

namespace qelvar::services::wifi {

// The client trend's snapshots of one MAC in a time window (MAC, start, end),
// answered from the index idx_wifi_session_history_client_trend alone.
inline constexpr std::string_view kClientTrendSnapshots =
    "SELECT wsh.session_id, wsh.recorded_at, wsh.device_uuid, wsh.wifi_client_mac, wsh.download_bytes, "
    "wsh.upload_bytes, wsh.signal_strength, wsh.rssi, wsh.noise, wsh.snr, wsh.quality, wsh.tx_packets, "
    "wsh.rx_packets, wsh.tx_rate, wsh.rx_rate, wsh.bandwidth, wsh.connected_time, wsh.wireless_standard, "
    "wifi_sessions.ssid, devices.name as device_name, wifi_clients.vendor FROM wifi_session_history wsh LEFT "
    "JOIN wifi_sessions ON wsh.session_id = wifi_sessions.id LEFT JOIN devices ON wsh.device_uuid = "
    "devices.uuid LEFT JOIN wifi_clients ON wsh.wifi_client_mac = wifi_clients.mac_address WHERE "
    "wsh.wifi_client_mac = ? AND wsh.recorded_at >= ? AND wsh.recorded_at <= ? ORDER BY wsh.recorded_at ASC";

// The module logger "wifi_session_v3" (built once per process).
const logger::Logger& EngineLogger();

// The text of a caught failure: the exception's what(), else "unknown failure".
inline std::string FailureText(const std::exception_ptr& e) { return core::ExceptionText(e, "unknown failure"); }

// The stored form of the Wi-Fi tables: UTC "2006-01-02 15:04:05".
std::string StoredTime(core::TimePoint t);
// A stored time: RFC 3339, else the stored form read as UTC.
core::Result<core::TimePoint> ParseStored(std::string_view text);
// "15:04:05" and "2006-01-02 15:04:05" in the local zone.
std::string ClockText(core::TimePoint t);
std::string LocalDateTime(core::TimePoint t);
// Whole seconds of a duration, truncated toward zero.
int64_t WholeSeconds(std::chrono::nanoseconds d);
double Seconds(std::chrono::nanoseconds d);

// The tolerance of a reported connected time: 120 s plus ct/100, at most 1800 s.
int64_t ToleranceSeconds(int64_t connected_time);

// The value of `key` in an object entry, or null.
const nlohmann::json* Find(const nlohmann::json& entry, std::string_view key);
// ClientInfo helpers: a text or boolean value of a key.
std::optional<std::string> InfoText(const nlohmann::json& info, std::string_view key);
std::optional<bool> InfoBool(const nlohmann::json& info, std::string_view key);

// A cached session's client record as the views show it.
models::WifiClient ClientFromInfo(const CachedSessionV3& s);

// Nullable column readers.
inline int64_t IntOr0(const sql::Row& r, size_t i) { return r.IsNull(i) ? 0 : r.Int(i); }
inline double RealOr0(const sql::Row& r, size_t i) { return r.IsNull(i) ? 0 : r.Real(i); }
inline std::string TextOrEmpty(const sql::Row& r, size_t i) { return r.IsNull(i) ? std::string() : r.Text(i); }

// ASCII case-insensitive "contains", as SQLite's LIKE '%x%' without wildcards.
bool ContainsFold(std::string_view text, std::string_view part);

}  // namespace qelvar::services::wifi

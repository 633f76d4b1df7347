// Wi-Fi records: the station `WifiClient` (known by its MAC address), one stay
// of a client on an AP's radio `WifiSession`, the older session record
// `WiFiSession` (used only to delete a device's sessions), and the filter and
// statistics records of the Wi-Fi API.
//
// The tables wifi_clients and wifi_sessions come from the migration texts, never
// from the automatic migration, so these descriptors are not in its record list.
// Their time columns use the Wi-Fi tables' own stored form (core::kWifiTime,
// UTC without fraction), which `WifiTime` carries. Entries go through
// "models.wifi_session".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// A time stored in the Wi-Fi form. Converts to and from core::TimePoint; the
// mapper's automatic times land on whole seconds, as the column keeps them.
struct WifiTime {
  core::TimePoint value{};

  WifiTime() = default;
  WifiTime(core::TimePoint t) : value(t) {}
  operator core::TimePoint() const { return value; }
  bool IsZero() const { return value.time_since_epoch().count() == 0; }
  friend bool operator==(const WifiTime&, const WifiTime&) = default;
};

// The stored text of a Wi-Fi time ("2024-05-01 13:07:09", UTC).
std::string FormatWifiTime(core::TimePoint t);

}  // namespace qelvar::models

namespace qelvar::orm {

// Written as core::kWifiTime in UTC; read from that form, RFC 3339 or the
// mapper's form. JSON as every other time.
template <>
struct ColumnTraits<models::WifiTime> {
  static constexpr std::string_view kType = "datetime";
  static constexpr std::string_view kZeroLiteral = "'0001-01-01 00:00:00'";
  static sql::Value ToValue(const models::WifiTime& v);
  static Status FromValue(const sql::ValueRef& v, models::WifiTime& out);
  static bool IsZero(const models::WifiTime& v) { return v.IsZero(); }
  static void WriteJson(core::JsonWriter& w, const models::WifiTime& v) {
    ColumnTraits<TimePoint>::WriteJson(w, v.value);
  }
  static void SetTime(models::WifiTime& field, TimePoint now);
};

}  // namespace qelvar::orm

namespace qelvar::models {

// One Wi-Fi station. HT, VHT and HE are null while unknown.
struct WifiClient {
  std::string MacAddress;
  std::string Vendor;
  std::optional<bool> HT;
  std::optional<bool> VHT;
  std::optional<bool> HE;
  bool WMM = false;
  bool WDS = false;
  bool WPS = false;
  WifiTime CreatedAt;
  WifiTime UpdatedAt;

  static const orm::Table<WifiClient>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);

  // Six two-character parts separated by ":", 17 characters; the characters
  // themselves are not tested.
  core::Status ValidateMAC() const;
};

// One stay of one client on one AP; open while StopTime is null. Device and
// WifiClient are filled only by readers that load them.
struct WifiSession {
  uint64_t ID = 0;
  std::string DeviceUUID;
  std::optional<models::Device> Device;
  std::string WifiClientMAC;
  std::optional<models::WifiClient> WifiClient;
  std::string SSID;
  std::string InterfaceName;
  WifiTime StartTime;
  std::optional<WifiTime> StopTime;
  int64_t DownloadBytes = 0;
  int64_t UploadBytes = 0;
  int SignalStrength = 0;
  int RSSI = 0;
  int Noise = 0;
  int SNR = 0;
  int Quality = 0;
  int64_t TxPackets = 0;
  int64_t RxPackets = 0;
  double TxRate = 0;
  double RxRate = 0;
  int Bandwidth = 0;
  int64_t ConnectedTime = 0;
  std::string WirelessStandard;
  int64_t Duration = 0;  // seconds, set by AfterFind; not stored

  static const orm::Table<WifiSession>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  core::Status AfterFind(orm::HookContext& ctx);

  // Required fields and byte counts; a signal outside -100..0 only warns.
  core::Status ValidateSession() const;
  // Sets StopTime to now on an open session (the caller saves it).
  core::Status EndSession();
  bool IsActive() const { return !StopTime.has_value(); }
  // An object of "download_bytes", "upload_bytes", "total_bytes" and, for an
  // ended session that lasted, "avg_download_bps", "avg_upload_bps", "avg_total_bps".
  nlohmann::json GetTrafficSummary() const;
};

// The older session record on the same table. Only deletes of a device's
// sessions by "device_uuid" go through it; its id and ip_address columns do not
// exist in the real table.
struct WiFiSession {
  std::string ID;
  std::string DeviceUUID;
  std::string MACAddress;
  std::string IPAddress;
  WifiTime StartTime;
  std::optional<WifiTime> StopTime;
  int64_t DownloadBytes = 0;
  int64_t UploadBytes = 0;
  int SignalStrength = 0;
  WifiTime CreatedAt;
  WifiTime UpdatedAt;

  static const orm::Table<WiFiSession>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
};

// ---------------------------------------------------------------------------
// Filter and statistics records (JSON only; descriptors carry their JSON form).

struct WifiClientFilter {
  std::string MacAddress;
  std::string Vendor;
  int Page = 0;
  int PageSize = 0;

  static const orm::Table<WifiClientFilter>& Schema();
};

struct WifiClientStats {
  std::string MacAddress;
  std::string Vendor;
  int64_t TotalSessions = 0;
  int64_t ActiveSessions = 0;
  int64_t TotalDownloadBytes = 0;
  int64_t TotalUploadBytes = 0;
  double AvgSignalStrength = 0;
  double AvgRSSI = 0;
  double AvgQuality = 0;
  double AvgSNR = 0;
  core::TimePoint FirstSeen{};
  core::TimePoint LastSeen{};
  std::vector<WifiSession> RecentSessions;

  static const orm::Table<WifiClientStats>& Schema();
};

struct WifiClientWithStats {
  std::string MacAddress;
  std::string Vendor;
  std::optional<bool> HT;
  std::optional<bool> VHT;
  std::optional<bool> HE;
  bool WMM = false;
  bool WDS = false;
  bool WPS = false;
  core::TimePoint FirstSeen{};
  core::TimePoint LastSeen{};
  int64_t TotalSessions = 0;
  int64_t ActiveSessions = 0;
  int64_t TotalDownloadBytes = 0;
  int64_t TotalUploadBytes = 0;
  core::TimePoint UpdatedAt{};

  static const orm::Table<WifiClientWithStats>& Schema();
};

struct WifiSessionFilter {
  std::string DeviceUUID;
  std::string MacAddress;
  std::string SSID;
  core::TimePoint StartTime{};
  core::TimePoint EndTime{};
  std::optional<bool> IsActive;
  int Page = 0;
  int PageSize = 0;
  std::string OrderBy;

  static const orm::Table<WifiSessionFilter>& Schema();
};

struct WifiSessionStats {
  int64_t TotalSessions = 0;
  int64_t ActiveSessions = 0;
  int64_t TotalDownloadBytes = 0;
  int64_t TotalUploadBytes = 0;
  int64_t UniqueClients = 0;
  double AvgDurationSeconds = 0;

  static const orm::Table<WifiSessionStats>& Schema();
};

}  // namespace qelvar::models

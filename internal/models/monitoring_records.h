// Monitoring and alert records: metric samples `DeviceMetric`, the latest
// state per device `MonitoringStatus` (and the older `DeviceHealthStatus`),
// radio performance samples `WirelessPerformanceMetric`, alerts with their
// history `Alert` and `AlertHistory`, the definitions `AlertConfig` and
// `Chart`, the dashboard counters `DashboardStats`, and the status words these
// records carry. Nothing here logs; notifications are in notification.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/models/device.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// Status words, stored as they are.
using AlertType = std::string;
inline constexpr std::string_view kAlertTypeAlert = "alert";
inline constexpr std::string_view kAlertTypeWarning = "warning";

using AlertStatus = std::string;
inline constexpr std::string_view kAlertActive = "active";
inline constexpr std::string_view kAlertAcknowledged = "acknowledged";
inline constexpr std::string_view kAlertCleared = "cleared";

using AlertCondition = std::string;
inline constexpr std::string_view kConditionCPUHigh = "cpu_high";
inline constexpr std::string_view kConditionMemoryHigh = "memory_high";
inline constexpr std::string_view kConditionPingPacketLossHigh = "ping_packet_loss_high";
inline constexpr std::string_view kConditionClientCountHigh = "client_count_high";
inline constexpr std::string_view kConditionSignalStrengthLow = "signal_strength_low";
inline constexpr std::string_view kConditionHealthCritical = "health_critical";
inline constexpr std::string_view kConditionHealthProblem = "health_problem";

using AlertClearType = std::string;
inline constexpr std::string_view kClearAuto = "auto";      // history action "cleared_auto"
inline constexpr std::string_view kClearManual = "manual";  // history action "cleared_manual"

// The name of a metric, as monitoring writes it.
using MetricType = std::string;

// One metric sample. BeforeCreate stamps CreatedAt with the insert time always.
struct DeviceMetric {
  std::string ID;
  std::string DeviceUUID;
  models::MetricType MetricType;
  double Value = 0;
  std::string Unit;
  std::string Key;    // the instance (an interface, ...); empty for device-wide metrics
  std::string Extra;  // further text the writer attaches
  core::TimePoint Timestamp{};
  core::TimePoint CreatedAt{};

  static const orm::Table<DeviceMetric>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
};

// The latest known state of one device, one row per device.
struct MonitoringStatus {
  uint64_t ID = 0;
  std::string DeviceUUID;
  std::string Status;  // "unknown" until known
  core::TimePoint LastSeen{};
  int64_t Uptime = 0;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double DiskUsage = 0;
  std::string LoadAverage;  // a JSON array in text, such as "[0,0,0]"
  std::string PingStatus;
  double PingRTT = 0;   // milliseconds
  double PingLoss = 0;  // percent
  double UptimePercentage = 0;
  int WifiClients = 0;
  int SignalStrength = 0;
  double ChipTemperature = 0;
  core::TimePoint LastPingCheck{};
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};

  static const orm::Table<MonitoringStatus>& Schema();
};

// An older per-device health row; only a device's data deletion touches it.
struct DeviceHealthStatus {
  std::string ID;
  std::string DeviceUUID;
  models::HealthStatus Status;
  core::TimePoint LastSeen{};
  int64_t Uptime = 0;
  double CPUUsage = 0;
  double MemoryUsage = 0;
  double DiskUsage = 0;
  double Temperature = 0;
  core::TimePoint UpdatedAt{};

  static const orm::Table<DeviceHealthStatus>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
};

// One sample of one radio interface's performance counters.
struct WirelessPerformanceMetric {
  uint64_t ID = 0;
  std::string DeviceUUID;
  std::string Interface;
  std::string Band;
  int Channel = 0;
  double TxPER = 0;
  double RxPER = 0;
  double PBUR = 0;
  int64_t RxResourceDrop = 0;
  int64_t TxSuccess = 0;
  int64_t TxFail = 0;
  int64_t RxSuccess = 0;
  int64_t RxCRCError = 0;
  int64_t CurrentBWTxCount = 0;  // JSON "current_bw_tx"
  int64_t OtherBWTxCount = 0;    // JSON "other_bw_tx"
  core::TimePoint Timestamp{};
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;

  static const orm::Table<WirelessPerformanceMetric>& Schema();
};

// A threshold alert. BeforeCreate stamps both times with the insert time.
struct Alert {
  uint64_t ID = 0;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;
  std::string DeviceUUID;
  std::optional<models::Device> Device;  // filled by readers that join the device
  AlertType Type;
  AlertCondition Condition;
  AlertStatus Status;
  std::string Message;
  std::string Details;
  double Value = 0;
  double Threshold = 0;
  std::optional<core::TimePoint> ClearedAt;
  std::optional<AlertClearType> ClearType;
  std::optional<core::TimePoint> AcknowledgedAt;
  std::string AcknowledgedBy;

  static const orm::Table<Alert>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
};

// One action on an alert: "created", "acknowledged", "cleared_auto", "cleared_manual".
struct AlertHistory {
  uint64_t ID = 0;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;
  uint64_t AlertID = 0;
  std::string Action;
  std::string PerformedBy;  // "system" for automatic actions
  std::string Details;
  AlertStatus PreviousStatus;
  AlertStatus NewStatus;

  static const orm::Table<AlertHistory>& Schema();
};

// A threshold definition.
struct AlertConfig {
  uint64_t ID = 0;
  std::string Name;
  models::MetricType MetricType;
  std::string Condition;
  double Threshold = 0;
  int Duration = 0;
  std::string Severity;
  bool IsEnabled = false;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;

  static const orm::Table<AlertConfig>& Schema();
};

// A chart definition; only the schema uses it.
struct Chart {
  uint64_t ID = 0;
  std::string Name;
  models::MetricType MetricType;
  std::string Unit;
  std::string ChartType;
  std::string Description;
  std::string Config;
  bool IsDefault = false;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;

  static const orm::Table<Chart>& Schema();
};

// The dashboard counters (JSON only).
struct DashboardStats {
  struct DeviceCounts {
    int Total = 0, OK = 0, Warning = 0, Problem = 0, Critical = 0, Unknown = 0, Deactivated = 0;
    static const orm::Table<DeviceCounts>& Schema();
  };
  struct ClientCounts {
    int Total = 0, Active = 0, Inactive = 0;
    static const orm::Table<ClientCounts>& Schema();
  };
  struct AlertCounts {
    int Total = 0, Critical = 0, Warning = 0;
    static const orm::Table<AlertCounts>& Schema();
  };
  struct TrafficCounts {
    int64_t Download = 0, Upload = 0;  // bytes
    static const orm::Table<TrafficCounts>& Schema();
  };

  DeviceCounts Devices;
  ClientCounts Clients;
  AlertCounts Alerts;
  TrafficCounts Traffic;

  static const orm::Table<DashboardStats>& Schema();
};

}  // namespace qelvar::models

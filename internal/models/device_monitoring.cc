/*
 * Maps one monitoring sample of a device to the table device_monitorings, refuses samples out of
 * range and logs unusual ones. Before a create or update ValidateRanges decides whether the values
 * may be written; after it, WarnAbnormalValues logs those that are valid but worrying.
 * GetHealthStatus grades the readings into a word and is not called by the hooks. The Log methods
 * at the end write a line for an event the caller describes and change nothing in the record.
 */
#include "internal/models/device_monitoring.h"

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;
using orm::Index;
using orm::PrimaryKey;
using orm::Type;

namespace {

const logger::Logger& MonitoringLog() {
  static const logger::Logger& log = ModelLogger("models.device_monitoring");
  return log;
}

}  // namespace

const orm::Table<DeviceMonitoring>& DeviceMonitoring::Schema() {
  static const orm::Table<DeviceMonitoring> table = [] {
    orm::Table<DeviceMonitoring> t("device_monitorings");
    // device_uuid is indexed but not declared as a key, so one device can have many rows.
    t.Column("id", &DeviceMonitoring::ID, Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &DeviceMonitoring::DeviceUUID, Type("varchar(36)"), Index())
        .Column("cpu_percent", &DeviceMonitoring::CPUPercent)
        .Column("memory_percent", &DeviceMonitoring::MemoryPercent)
        .Column("memory_total", &DeviceMonitoring::MemoryTotal)
        .Column("memory_used", &DeviceMonitoring::MemoryUsed)
        .Column("load_avg", &DeviceMonitoring::LoadAvg)
        .Column("uptime", &DeviceMonitoring::Uptime)
        .Column("temperature", &DeviceMonitoring::Temperature)
        .Column("created_at", &DeviceMonitoring::CreatedAt)
        .BeforeCreate(&DeviceMonitoring::BeforeCreate)
        .BeforeUpdate(&DeviceMonitoring::BeforeUpdate)
        .AfterCreate(&DeviceMonitoring::AfterCreate)
        .AfterUpdate(&DeviceMonitoring::AfterUpdate)
        .AfterDelete(&DeviceMonitoring::AfterDelete);
    return t;
  }();
  return table;
}

// Gathers the broken rules instead of stopping at the first, so one message can name several. The
// limits themselves are allowed: 0, 100, -40 and 120 pass. A total of -1 with 0 used breaks two
// rules, the negative total and used above total.
core::Status DeviceMonitoring::ValidateRanges() const {
  // Written as "value outside the range" so that NaN breaks no rule.
  std::vector<std::string> problems;
  if (CPUPercent < 0 || CPUPercent > 100) problems.emplace_back("CPU percentage must be between 0 and 100");
  if (MemoryPercent < 0 || MemoryPercent > 100) problems.emplace_back("memory percentage must be between 0 and 100");
  if (MemoryTotal < 0) problems.emplace_back("memory total must be non-negative");
  if (MemoryUsed < 0) problems.emplace_back("memory used must be non-negative");
  if (MemoryUsed > MemoryTotal) problems.emplace_back("memory used cannot exceed memory total");
  if (Uptime < 0) problems.emplace_back("uptime must be non-negative");
  if (Temperature < -40 || Temperature > 120) {
    problems.emplace_back("temperature must be between -40 and 120 degrees Celsius");
  }
  if (problems.empty()) return core::Ok();
  return core::Fail("validation failed: " + FormatList(problems));
}

// Critical has to be tested first, because its values also meet the warning limits. The
// comparisons are strict: with the other readings low, CPU at 90 is a warning and at 70 is ok. The
// returned views point at string literals and stay valid after the record is gone. Load average
// plays no part.
std::string_view DeviceMonitoring::GetHealthStatus() const {
  if (CPUPercent > 90 || MemoryPercent > 95 || Temperature > 80) return "critical";
  if (CPUPercent > 70 || MemoryPercent > 80 || Temperature > 60) return "warning";
  return "ok";
}

// Fills in the key and the time before it validates, so a refused record keeps both and a second
// attempt reuses them.
core::Status DeviceMonitoring::BeforeCreate(orm::HookContext&) {
  const auto& log = MonitoringLog();
  log.Debug("Creating new device monitoring record", {F("operation", "before_create"), F("device_uuid", DeviceUUID)});
  if (ID.empty()) {
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated new UUID", F("id", ID));
  }
  // A time of zero since the epoch stands for unset; a time given by the caller is kept.
  if (CreatedAt.time_since_epoch().count() == 0) {
    CreatedAt = core::Now();
    log.Debug("Set creation timestamp", F("created_at", CreatedAt));
  }
  if (DeviceUUID.empty()) {
    log.Error("Validation failed: device UUID is required");
    return core::Fail("device UUID is required");
  }
  if (auto st = ValidateRanges(); !st) {
    log.Error("Monitoring data validation failed", F("error", st.error()));
    return st;
  }
  log.Debug("Device monitoring record creation prepared",
            {F("cpu_percent", CPUPercent), F("memory_percent", MemoryPercent), F("temperature", Temperature),
             F("uptime", Uptime)});
  return core::Ok();
}

// The ranges are checked on the values in the object, whichever columns change, so update from a
// loaded record. DeviceUUID is not tested again.
core::Status DeviceMonitoring::BeforeUpdate(orm::HookContext& ctx) {
  const auto& log = MonitoringLog();
  log.Debug("Updating device monitoring record",
            {F("operation", "before_update"), F("id", ID), F("device_uuid", DeviceUUID)});
  if (auto st = ValidateRanges(); !st) {
    log.Error("Monitoring data validation failed", F("error", st.error()));
    return st;
  }
  if (ctx.HasChanges() && !ctx.ChangedColumns().empty()) {
    const nlohmann::json changed = ctx.ChangedColumns();
    log.Debug("Device monitoring fields updated", F("changed_fields", changed));
  }
  return core::Ok();
}

// The warnings come after the write, so a sample that was refused produces none.
void DeviceMonitoring::AfterCreate(orm::HookContext&) {
  MonitoringLog().Debug("Device monitoring record created successfully",
                        {F("operation", "after_create"), F("id", ID), F("device_uuid", DeviceUUID)});
  WarnAbnormalValues();
}

void DeviceMonitoring::AfterUpdate(orm::HookContext&) {
  MonitoringLog().Debug("Device monitoring record updated successfully",
                        {F("operation", "after_update"), F("id", ID), F("device_uuid", DeviceUUID)});
  WarnAbnormalValues();
}

void DeviceMonitoring::AfterDelete(orm::HookContext&) {
  MonitoringLog().Debug("Device monitoring record deleted successfully",
                        {F("operation", "after_delete"), F("id", ID), F("device_uuid", DeviceUUID)});
}

// The tests are independent, so one sample can give several warnings. For CPU, memory and high
// temperature the limits equal the critical ones of GetHealthStatus; change them together.
void DeviceMonitoring::WarnAbnormalValues() const {
  const auto& log = MonitoringLog();
  if (CPUPercent > 90)
    log.Warn("High CPU usage detected", {F("device_uuid", DeviceUUID), F("cpu_percent", CPUPercent)});
  if (MemoryPercent > 95) {
    log.Warn("High memory usage detected", {F("device_uuid", DeviceUUID), F("memory_percent", MemoryPercent)});
  }
  if (Temperature > 80) {
    log.Warn("High temperature detected", {F("device_uuid", DeviceUUID), F("temperature", Temperature)});
  } else if (Temperature < 0) {
    // Valid but unusual: -5 passes ValidateRanges and is still reported here.
    log.Warn("Low temperature detected", {F("device_uuid", DeviceUUID), F("temperature", Temperature)});
  }
  // The emptiness test guards the index, since a sample may come without load values. The limit
  // applies to the first entry as it stands, not divided by the number of cores.
  if (!LoadAvg.empty() && LoadAvg[0] > 10) {
    log.Warn("High load average detected", {F("device_uuid", DeviceUUID), F("load_avg_1min", LoadAvg[0])});
  }
}

void DeviceMonitoring::LogMetricUpdate(std::string_view metric_type, logger::Value old_value,
                                       logger::Value new_value) const {
  MonitoringLog().Debug("Monitoring metric updated",
                        {F("operation", "metric_update"), F("id", ID), F("device_uuid", DeviceUUID),
                         F("metric_type", metric_type), F("old_value", old_value), F("new_value", new_value)});
}

void DeviceMonitoring::LogDataCollection(std::string_view collection_method, int data_points, bool success) const {
  const auto& log = MonitoringLog();
  const logger::UnifiedLogger::Fields fields = {F("operation", "data_collection"), F("device_uuid", DeviceUUID),
                                                F("collection_method", collection_method),
                                                F("data_points", data_points), F("success", success)};
  if (success) {
    log.Info("Monitoring data collected successfully", fields);
  } else {
    log.Error("Monitoring data collection failed", fields);
  }
}

// Does not compare the two values, so the caller must call it just on a real change; equal ones
// would be logged as a change too. The event goes to both the ordinary and the audit log.
void DeviceMonitoring::LogHealthStatusChange(std::string_view old_status, std::string_view new_status) const {
  const auto& log = MonitoringLog();
  log.Info("Device health status changed", {F("operation", "health_status_change"), F("device_uuid", DeviceUUID),
                                            F("old_status", old_status), F("new_status", new_status)});
  log.Audit("Device health status changed",
            {F("device_uuid", DeviceUUID), F("old_status", old_status), F("new_status", new_status)});
}

}  // namespace qelvar::models

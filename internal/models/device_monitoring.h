// `DeviceMonitoring`: one sample of a device's resource figures, with range
// checks on every write, warnings for abnormal values and a three-step health
// rating. Rows are removed by a hard delete. Entries go through
// "models.device_monitoring".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

struct DeviceMonitoring {
  std::string ID;
  std::string DeviceUUID;
  double CPUPercent = 0;
  double MemoryPercent = 0;
  int64_t MemoryTotal = 0;
  int64_t MemoryUsed = 0;
  std::vector<double> LoadAvg;  // the first element is the 1-minute load
  int64_t Uptime = 0;
  double Temperature = 0;  // degrees Celsius
  core::TimePoint CreatedAt{};

  static const orm::Table<DeviceMonitoring>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);

  // Every broken range rule in one "validation failed: [...]" error. A NaN
  // figure passes every comparison.
  core::Status ValidateRanges() const;
  // "critical", "warning" or "ok".
  std::string_view GetHealthStatus() const;

  void LogMetricUpdate(std::string_view metric_type, logger::Value old_value, logger::Value new_value) const;
  void LogDataCollection(std::string_view collection_method, int data_points, bool success) const;
  void LogHealthStatusChange(std::string_view old_status, std::string_view new_status) const;

 private:
  // Warnings for high or low figures; never refuses.
  void WarnAbnormalValues() const;
};

}  // namespace qelvar::models

// Configuration records: a device's own configuration `Config`, one
// `ConfigHistory` row per saved version, and `DeviceConfigTemplate`, which
// template a device's configuration uses and in what order. Config and
// ConfigHistory log through "models.config", DeviceConfigTemplate through
// "models.device_config_template".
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

// Status words of a configuration, stored in varchar(20).
using ConfigStatus = std::string;
inline constexpr std::string_view kConfigPending = "pending";
inline constexpr std::string_view kConfigApplied = "applied";
inline constexpr std::string_view kConfigError = "error";

inline constexpr std::string_view kDefaultBackend = "netjsonconfig.OpenWrt";

// One configuration per device. Deleting one removes its row.
struct Config {
  static const orm::Table<struct Config>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);

  std::string ID;
  std::string DeviceUUID;
  std::optional<models::Device> Device;  // loaded on request; not stored
  std::string GroupUUID;
  ConfigStatus Status;
  orm::RawJSON Config;
  orm::RawJSON Context;
  std::string Backend;
  std::string BackendVersion;
  int Version = 0;
  std::string Checksum;
  core::TimePoint LastModified{};
  std::optional<core::TimePoint> LastApplied;
  int AppliedVersion = 0;
  std::string AppliedBy;
  std::string ErrorMessage;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  orm::RawJSON RenderedConfig;  // filled by the services for answers; not stored
};

// One row per saved version, with that version's archive.
struct ConfigHistory {
  int64_t ID = 0;
  std::string ConfigID;
  std::string DeviceUUID;
  int Version = 0;
  orm::RawJSON Config;
  orm::RawJSON Context;
  std::string Checksum;
  ConfigStatus Status;
  std::string ModifiedBy;
  std::string ChangeNote;
  core::TimePoint CreatedAt{};
  orm::Bytes TarGzData;
  std::string UCIConfig;  // filled by the services for answers; not stored

  static const orm::Table<ConfigHistory>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
};

// Which template a device's configuration uses, in what order.
struct DeviceConfigTemplate {
  int64_t ID = 0;
  std::string DeviceUUID;
  std::string TemplateUUID;
  int Order = 0;
  core::TimePoint AppliedAt{};
  std::string AppliedBy;

  static const orm::Table<DeviceConfigTemplate>& Schema();
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
};

}  // namespace qelvar::models

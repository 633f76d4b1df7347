// Device group records: `DeviceGroup` bundles devices under one name with a
// shared configuration, variables and an ordered list of templates; `Group`
// is the older plain record on the same table "groups"; `DeviceGroupTemplate`
// is one template of a group with its place in the order; `DeviceGroupMember`
// is a row of the member table device_group_members. Also the JSON request and
// answer records of the group API. DeviceGroup and DeviceGroupTemplate log
// through "models.device_group".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/models/device.h"
#include "internal/models/template.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// The longest group name, in characters (Unicode code points).
inline constexpr size_t kMaxGroupNameLength = 50;

struct DeviceGroup {
  std::string UUID;  // column "id", JSON "uuid"
  std::string Name;
  std::string Description;
  orm::JSON Metadata;
  orm::JSON Context;
  orm::JSON Config;  // the group's own configuration
  orm::JSON Variables;
  // Loaded on request through device_group_templates and device_group_members;
  // not stored, JSON omitted when empty.
  std::vector<Template> Templates;
  std::vector<Device> Devices;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;  // never in JSON

  static const orm::Table<DeviceGroup>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  // The empty-name check of a new record, as the mapper's create runs it; the
  // hand-written inserts run it too, so both storage paths refuse an empty
  // name alike (a long one only the mapper's create refuses).
  core::Status CheckNewName() const;
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
  bool IsDeleted() const { return DeletedAt.has_value(); }
};

// The older plain group on the same table; no hooks, the writer sets the key.
struct Group {
  std::string ID;
  std::string Name;
  std::string Description;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;  // never in JSON

  static const orm::Table<Group>& Schema();
};

// One row of device_group_members: the two keys together are the primary key.
// The automatic migration takes it right after DeviceGroup.
struct DeviceGroupMember {
  std::string DeviceGroupUUID;
  std::string DeviceUUID;

  static const orm::Table<DeviceGroupMember>& Schema();
};

// One template of a group. "order" is an SQL keyword: quote it in hand-written SQL.
struct DeviceGroupTemplate {
  std::string DeviceGroupUUID;
  std::string TemplateUUID;
  int Order = 0;

  static const orm::Table<DeviceGroupTemplate>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
};

// ---------------------------------------------------------------------------
// API records (JSON bodies, no table).

struct DeviceGroupRequest {
  std::string Name;  // required, 1 to 50 characters
  std::string Description;
  orm::JSON Metadata;
  orm::JSON Context;
  orm::JSON Config;
  orm::JSON Variables;
  std::vector<std::string> Templates;  // template UUIDs
  std::vector<TemplateOrder> TemplateOrders;

  static const orm::Table<DeviceGroupRequest>& Schema();
};
core::Status ReadJson(const nlohmann::json& body, DeviceGroupRequest& out);

struct DeviceGroupResponse {
  std::string UUID;
  std::string Name;
  std::string Description;
  orm::JSON Metadata;
  orm::JSON Context;
  orm::JSON Config;
  orm::JSON Variables;
  std::vector<TemplateBasicInfo> Templates;
  int64_t DeviceCount = 0;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  orm::RawJSON ValidationResult;  // any value; omitted when absent

  static const orm::Table<DeviceGroupResponse>& Schema();
};

struct DeviceGroupListResponse {
  std::vector<DeviceGroupResponse> Groups;
  int64_t Total = 0;
  int CurrentPage = 0;
  int TotalPages = 0;
  int PerPage = 0;

  static const orm::Table<DeviceGroupListResponse>& Schema();
};

}  // namespace qelvar::models

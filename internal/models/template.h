// Template records: the reusable NetJSON configuration `Template`, its typed
// variables `TemplateVariable`, the kinds `TemplateType`, and the JSON-only
// list and association records of the template API. Entries go through
// "models.template" (configuration and default values masked).
//
// The templates table itself is defined by the built-in migrations (name
// unique over all rows, a key that is neither NULL nor empty, type nullable);
// the descriptor here maps onto it. Tags are RawJSON bound as text, so the
// full-text triggers can read them with json_type and json_each.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

// A template kind; only ever compared. Another kind is stored with a warning.
using TemplateType = std::string;
inline constexpr std::string_view kTemplateTypes[] = {
    "generic",      "general",  "interface", "radios",     "dns_configuration", "dns_search_domain",
    "ntp_settings", "firewall", "system",    "network",    "wireless",          "dns",
    "vpn",          "routing",  "services",  "monitoring", "profile",           "custom",
};
// Exact comparison with the 18 kinds.
bool IsKnownTemplateType(std::string_view type);

// A typed variable of a template. No soft delete: a delete removes the row.
struct TemplateVariable {
  uint64_t ID = 0;
  std::string TemplateUUID;
  std::string Name;
  std::string Key;
  std::string Type;  // "string" when empty on create
  std::string Default;
  bool Required = false;
  orm::RawJSON Choices;
  std::string Description;
  std::string Regex;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};

  static const orm::Table<TemplateVariable>& Schema();
  static std::string_view TableName() { return "template_variables"; }
  core::Status BeforeCreate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
};

struct DeviceAssociationInfo {
  std::string UUID;
  std::string Name;
  std::string AssociationType;
  std::vector<std::string> MatchedTags;  // omitted when empty

  static const orm::Table<DeviceAssociationInfo>& Schema();
};

struct GroupDeviceAssociation {
  std::string GroupUUID;
  std::string GroupName;
  std::vector<std::string> DeviceUUIDs;
  std::vector<std::string> DeviceNames;
  int DeviceCount = 0;

  static const orm::Table<GroupDeviceAssociation>& Schema();
};

// Which devices a template reaches, directly and through groups.
struct TemplateDeviceAssociation {
  int TotalCount = 0;
  std::vector<DeviceAssociationInfo> DirectDevices;
  // Absent (null) when the group lookup found no group; the empty list when
  // it was not made or failed.
  std::optional<std::vector<GroupDeviceAssociation>> GroupDevices = std::vector<GroupDeviceAssociation>{};

  static const orm::Table<TemplateDeviceAssociation>& Schema();
};

struct Template {
  std::string UUID;
  std::string OrganizationID;
  std::string Name;
  std::string Description;
  TemplateType Type;
  std::string Backend;
  orm::RawJSON Config;
  orm::RawJSON DefaultValues;
  bool Required = false;
  bool Default = false;
  bool Enabled = false;  // column default true: a create always stores true
  orm::RawJSON Tags;     // a JSON array of tag texts
  std::string Notes;
  int Version = 0;
  std::string ValidationStatus;
  orm::RawJSON ValidationErrors;
  std::optional<core::TimePoint> LastValidatedAt;
  int Order = 0;  // JSON only: the position when listed for a device or group
  std::string CreatedBy;
  std::string ModifiedBy;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;  // never in JSON
  // Not stored; JSON only, each omitted when empty.
  std::vector<TemplateVariable> Variables;  // loaded on request
  std::vector<std::string> ConfigTypes;
  orm::RawJSON ValidationResult;
  int DeviceCount = 0;
  std::optional<TemplateDeviceAssociation> DeviceAssociations;

  static const orm::Table<Template>& Schema();
  static std::string_view TableName() { return "templates"; }
  // The name check of a new record, as the mapper's create runs it; the
  // hand-written inserts run it too, so both storage paths refuse alike.
  core::Status CheckNewName() const;
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
  bool IsDeleted() const { return DeletedAt.has_value(); }
};

// ---------------------------------------------------------------------------
// JSON-only records of the template API.

// The filter of the template list; "default" and "required" are texts so
// that an absent filter differs from "false".
struct TemplateListParams {
  int Page = 0;
  int PageSize = 0;
  std::string Search;
  std::string Ordering;
  std::string Tags;
  std::string ValidationStatus;
  std::string Default;
  std::string Required;

  static const orm::Table<TemplateListParams>& Schema();
};

// A template as listed for a device or group.
struct TemplateBasicInfo {
  std::string UUID;
  std::string Name;
  TemplateType Type;
  std::string Backend;
  int Order = 0;

  static const orm::Table<TemplateBasicInfo>& Schema();
};

// One template's position in an ordered assignment.
struct TemplateOrder {
  std::string TemplateUUID;
  int Order = 0;

  static const orm::Table<TemplateOrder>& Schema();
};

}  // namespace qelvar::models

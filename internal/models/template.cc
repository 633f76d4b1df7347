/*
 * Describes how templates, their variables and related reply records map to table columns and
 * JSON, and checks and logs each write of the first two. Each `Schema` builds its descriptor once
 * and hands out the same object afterwards; the descriptors of `Template` and `TemplateVariable`
 * also register the hooks. On a create or update the before-hook validates the record, fills
 * defaults on creation and returns a failed status to refuse it. The after-hooks return nothing
 * and only log. Every hook writes to the one logger "models.template", and log fields such as
 * `operation` tie the entries of one action together.
 */
#include "internal/models/template.h"

#include <chrono>

#include "internal/models/base_model.h"
#include "internal/models/config.h"
#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;

namespace {

// The logger is looked up on the first call and not during static initialisation, so the order in
// which translation units start up doesn't matter. The static holds a reference and owns nothing.
const logger::Logger& TemplateLog() {
  static const logger::Logger& log = ModelLogger("models.template");
  return log;
}

}  // namespace

// Compares exactly, including upper and lower case. The creation hook uses the result just to
// warn, so an unlisted type doesn't stop a template from being stored.
bool IsKnownTemplateType(std::string_view type) {
  for (std::string_view known : kTemplateTypes) {
    if (type == known) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<Template>& Template::Schema() {
  // The lambda runs once, on the first call; C++ makes other threads wait until the static is
  // ready. The returned reference stays valid for the rest of the program, and callers share it.
  static const orm::Table<Template> table = [] {
    orm::Table<Template> t("templates");
    // `Column` entries belong to the table, while `JsonField` and `JsonCustom` entries shape the
    // JSON alone, so `order`, `config_types` and `device_count` are not columns of "templates".
    // The default of `backend` carries its own single quotes because it is SQL text: without them
    // the database would not read it as a string literal. `deleted_at` is indexed but kept out of
    // the JSON. A hook takes effect only if it is registered at the end of this chain.
    t.Column("uuid", &Template::UUID, orm::Type("varchar(36)"), orm::PrimaryKey())
        .Column("organization_id", &Template::OrganizationID, orm::Type("varchar(36)"), orm::Index())
        .Column("name", &Template::Name, orm::Type("varchar(255)"), orm::NotNull())
        .Column("description", &Template::Description, orm::Type("text"))
        .Column("type", &Template::Type, orm::Type("varchar(50)"), orm::NotNull())
        .Column("backend", &Template::Backend, orm::Type("varchar(50)"), orm::Default("'netjsonconfig.OpenWrt'"))
        .Column("config", &Template::Config, orm::Type("json"))
        .Column("default_values", &Template::DefaultValues, orm::Type("json"))
        .Column("required", &Template::Required, orm::Default("false"))
        .Column("default", &Template::Default, orm::Default("false"))
        .Column("enabled", &Template::Enabled, orm::Default("true"))
        .Column("tags", &Template::Tags, orm::Type("json"))
        .Column("notes", &Template::Notes, orm::Type("text"))
        .Column("version", &Template::Version, orm::Default("1"))
        .Column("validation_status", &Template::ValidationStatus, orm::Type("varchar(20)"))
        .Column("validation_errors", &Template::ValidationErrors, orm::Type("json"))
        .Column("last_validated_at", &Template::LastValidatedAt)
        .JsonField("order", &Template::Order)
        .Column("created_by", &Template::CreatedBy, orm::Type("varchar(36)"))
        .Column("modified_by", &Template::ModifiedBy, orm::Type("varchar(36)"))
        .Column("created_at", &Template::CreatedAt)
        .Column("updated_at", &Template::UpdatedAt)
        .Column("deleted_at", &Template::DeletedAt, orm::Index(), orm::NoJson())
        .JsonCustom([](core::JsonWriter& w, const Template& r) { WriteRecords(w, "variables", r.Variables); })
        .JsonField("config_types", &Template::ConfigTypes, orm::OmitEmpty())
        .JsonField("validation_result", &Template::ValidationResult, orm::OmitEmpty())
        .JsonField("device_count", &Template::DeviceCount, orm::OmitEmpty())
        .JsonCustom([](core::JsonWriter& w, const Template& r) {
          // Nested records can't be given as a plain member here, so a writer function passes them
          // to a helper with their JSON name.
          WriteRecordIfPresent(w, "device_associations", r.DeviceAssociations);
        })
        .BeforeCreate(&Template::BeforeCreate)
        .BeforeUpdate(&Template::BeforeUpdate)
        .AfterCreate(&Template::AfterCreate)
        .AfterUpdate(&Template::AfterUpdate)
        .AfterDelete(&Template::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<TemplateVariable>& TemplateVariable::Schema() {
  static const orm::Table<TemplateVariable> table = [] {
    orm::Table<TemplateVariable> t("template_variables");
    // A variable points to its template through the indexed `template_uuid`. `type` has no column
    // default, so the word "string" for an untyped variable comes from `BeforeCreate` alone. No
    // after-update hook is registered, which leaves the audit entry in `BeforeUpdate` as the last
    // one logged here for an update.
    t.Column("id", &TemplateVariable::ID, orm::PrimaryKey())
        .Column("template_uuid", &TemplateVariable::TemplateUUID, orm::Type("varchar(36)"), orm::Index())
        .Column("name", &TemplateVariable::Name, orm::Type("varchar(100)"), orm::NotNull())
        .Column("key", &TemplateVariable::Key, orm::Type("varchar(100)"), orm::NotNull())
        .Column("type", &TemplateVariable::Type, orm::Type("varchar(50)"))
        .Column("default", &TemplateVariable::Default, orm::Type("text"))
        .Column("required", &TemplateVariable::Required, orm::Default("false"))
        .Column("choices", &TemplateVariable::Choices, orm::Type("json"), orm::OmitEmpty())
        .Column("description", &TemplateVariable::Description, orm::Type("text"))
        .Column("regex", &TemplateVariable::Regex, orm::Type("varchar(255)"), orm::OmitEmpty())
        .Column("min_value", &TemplateVariable::MinValue, orm::OmitEmpty())
        .Column("max_value", &TemplateVariable::MaxValue, orm::OmitEmpty())
        .Column("created_at", &TemplateVariable::CreatedAt)
        .Column("updated_at", &TemplateVariable::UpdatedAt)
        .BeforeCreate(&TemplateVariable::BeforeCreate)
        .AfterCreate(&TemplateVariable::AfterCreate)
        .BeforeUpdate(&TemplateVariable::BeforeUpdate)
        .AfterDelete(&TemplateVariable::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<DeviceAssociationInfo>& DeviceAssociationInfo::Schema() {
  static const orm::Table<DeviceAssociationInfo> table = [] {
    // The empty table name goes with a descriptor that has JSON fields and neither columns nor
    // hooks. The same holds for the descriptors below.
    orm::Table<DeviceAssociationInfo> t("");
    t.JsonField("uuid", &DeviceAssociationInfo::UUID)
        .JsonField("name", &DeviceAssociationInfo::Name)
        .JsonField("association_type", &DeviceAssociationInfo::AssociationType)
        .JsonField("matched_tags", &DeviceAssociationInfo::MatchedTags, orm::OmitEmpty());
    return t;
  }();
  return table;
}

const orm::Table<GroupDeviceAssociation>& GroupDeviceAssociation::Schema() {
  static const orm::Table<GroupDeviceAssociation> table = [] {
    orm::Table<GroupDeviceAssociation> t("");
    // `device_count` is written from its own member and not worked out from the two lists, so
    // whoever fills the record must keep the three in step.
    t.JsonField("group_uuid", &GroupDeviceAssociation::GroupUUID)
        .JsonField("group_name", &GroupDeviceAssociation::GroupName)
        .JsonField("device_uuids", &GroupDeviceAssociation::DeviceUUIDs)
        .JsonField("device_names", &GroupDeviceAssociation::DeviceNames)
        .JsonField("device_count", &GroupDeviceAssociation::DeviceCount);
    return t;
  }();
  return table;
}

const orm::Table<TemplateDeviceAssociation>& TemplateDeviceAssociation::Schema() {
  static const orm::Table<TemplateDeviceAssociation> table = [] {
    orm::Table<TemplateDeviceAssociation> t("");
    t.JsonField("total_count", &TemplateDeviceAssociation::TotalCount)
        .JsonCustom([](core::JsonWriter& w, const TemplateDeviceAssociation& r) {
          // Unset group devices still produce the key, with null as its value, so a reader of the
          // JSON can rely on finding it. The test also guards the dereference of `GroupDevices`.
          WriteRecords(w, "direct_devices", r.DirectDevices, false);
          if (r.GroupDevices) {
            WriteRecords(w, "group_devices", *r.GroupDevices, false);
          } else {
            w.Key("group_devices").Null();
          }
        });
    return t;
  }();
  return table;
}

const orm::Table<TemplateListParams>& TemplateListParams::Schema() {
  static const orm::Table<TemplateListParams> table = [] {
    orm::Table<TemplateListParams> t("");
    // None of these fields is marked `OmitEmpty`, unlike the optional ones of `Template`, so unset
    // filters are not dropped from the JSON.
    t.JsonField("page", &TemplateListParams::Page)
        .JsonField("page_size", &TemplateListParams::PageSize)
        .JsonField("search", &TemplateListParams::Search)
        .JsonField("ordering", &TemplateListParams::Ordering)
        .JsonField("tags", &TemplateListParams::Tags)
        .JsonField("validation_status", &TemplateListParams::ValidationStatus)
        .JsonField("default", &TemplateListParams::Default)
        .JsonField("required", &TemplateListParams::Required);
    return t;
  }();
  return table;
}

const orm::Table<TemplateBasicInfo>& TemplateBasicInfo::Schema() {
  static const orm::Table<TemplateBasicInfo> table = [] {
    orm::Table<TemplateBasicInfo> t("");
    // Uses the same JSON names as the matching fields of `Template`, so a client can read both
    // forms alike. Rename them together.
    t.JsonField("uuid", &TemplateBasicInfo::UUID)
        .JsonField("name", &TemplateBasicInfo::Name)
        .JsonField("type", &TemplateBasicInfo::Type)
        .JsonField("backend", &TemplateBasicInfo::Backend)
        .JsonField("order", &TemplateBasicInfo::Order);
    return t;
  }();
  return table;
}

const orm::Table<TemplateOrder>& TemplateOrder::Schema() {
  static const orm::Table<TemplateOrder> table = [] {
    orm::Table<TemplateOrder> t("");
    t.JsonField("template_uuid", &TemplateOrder::TemplateUUID).JsonField("order", &TemplateOrder::Order);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Template hooks

core::Status Template::CheckNewName() const {
  // Logs the failure itself, so the caller just passes the status on. `BeforeCreate` calls it
  // after filling the UUID, which is why the entry can name the record. Updates have their own
  // check with a different message.
  if (!Name.empty()) return core::Ok();
  TemplateLog().Error("Template creation failed: name is required",
                      {F("template_uuid", UUID), F("error", "name field is required")});
  return core::Fail("template name is required");
}

// Fills the UUID, then checks name and type, then sets the remaining defaults. For example, a
// named and typed template with an empty backend and version 0 leaves here with `kDefaultBackend`
// and version 1. A refused record keeps the UUID it was given, so a second try with the same
// object uses it again.
core::Status Template::BeforeCreate(orm::HookContext&) {
  // A steady clock doesn't jump when the system time is set. The measured span covers this hook
  // and not the database write.
  const auto start = std::chrono::steady_clock::now();
  const auto& log = TemplateLog();
  // A UUID set by the caller is kept. If none can be generated, creation stops with that error
  // before any other check.
  if (UUID.empty()) {
    if (auto made = core::FillUUID(UUID); !made) return core::Fail(made.error());
    log.Debug("Generated UUID for new template",
              {F("template_uuid", UUID), F("template_name", Name), F("template_type", Type)});
  }
  // The name comes before the type, so a record lacking both reports the missing name.
  if (auto st = CheckNewName(); !st) return st;
  if (Type.empty()) {
    log.Error("Template creation failed: type is required",
              {F("template_uuid", UUID), F("template_name", Name), F("error", "type field is required")});
    return core::Fail("template type is required");
  }
  // The column has a default too, but setting the value here means that the record in memory and
  // the log entries below already show it.
  if (Backend.empty()) {
    Backend = std::string(kDefaultBackend);
    log.Debug("Set default backend for template", {F("template_uuid", UUID), F("backend", Backend)});
  }
  // Zero stands for "not set", so a template can't be created with version 0, while a given
  // version such as 5 is kept.
  if (Version == 0) {
    Version = 1;
    log.Debug("Set default version for template", {F("template_uuid", UUID), F("version", Version)});
  }
  // An empty type was refused above, so this sees a real word. An unknown one is logged and
  // accepted.
  if (!IsKnownTemplateType(Type)) {
    log.Warn("Template created with unrecognized type",
             {F("template_uuid", UUID), F("template_name", Name), F("template_type", Type),
              F("warning", "unrecognized template type")});
  }
  // Written before the row is, hence "initiated". If the database then refuses the row, this entry
  // has no "create_success" entry to match it.
  log.Audit("Template creation initiated",
            {F("template_uuid", UUID), F("template_name", Name), F("template_type", Type), F("backend", Backend),
             F("organization_id", OrganizationID), F("version", Version), F("enabled", Enabled),
             F("required", Required), F("default", Default), F("created_by", CreatedBy), F("operation", "create"),
             F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Validates the whole record and not just the changed columns: a template object with an empty
// name is refused even if only its notes changed. The hook reads the record without altering it,
// so `Version` is not raised here.
core::Status Template::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = TemplateLog();
  // Taken once and used by both the debug entry and the closing audit entry, so the two agree.
  const std::string changed = ctx.ChangedList();
  log.Debug("Template update validation",
            {F("template_uuid", UUID), F("template_name", Name), F("changed_fields", changed)});
  if (Name.empty()) {
    log.Error("Template update failed: name cannot be empty",
              {F("template_uuid", UUID), F("error", "name field cannot be empty")});
    return core::Fail("template name cannot be empty");
  }
  if (Type.empty()) {
    log.Error("Template update failed: type cannot be empty",
              {F("template_uuid", UUID), F("template_name", Name), F("error", "type field cannot be empty")});
    return core::Fail("template type cannot be empty");
  }
  // Each changed configuration column gets an audit entry of its own, besides the general one at
  // the end. If `config`, `default_values` and `name` changed, two entries come from this loop.
  // They give the column name but not its content.
  for (const std::string& column : ctx.ChangedColumns()) {
    if (column != "config" && column != "default_values") continue;
    log.Audit("Template configuration updated", {F("template_uuid", UUID), F("template_name", Name), F("field", column),
                                                 F("operation", "update_config"), F("modified_by", ModifiedBy)});
  }
  // Logs the new status only; the previous one is not read here.
  if (ctx.Changed("validation_status")) {
    log.Info("Template validation status changed",
             {F("template_uuid", UUID), F("template_name", Name), F("validation_status", ValidationStatus),
              F("operation", "validation_update")});
  }
  // Reached only after both checks pass, so a refused update leaves an error entry and no "update"
  // entry.
  log.Audit("Template update initiated",
            {F("template_uuid", UUID), F("template_name", Name), F("changed_fields", changed),
             F("modified_by", ModifiedBy), F("operation", "update"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Pairs with the audit entry of `BeforeCreate`; both carry the template UUID, by which they can be
// matched.
void Template::AfterCreate(orm::HookContext&) {
  TemplateLog().Info("Template created successfully",
                     {F("template_uuid", UUID), F("template_name", Name), F("template_type", Type),
                      F("backend", Backend), F("version", Version), F("operation", "create_success")});
}

void Template::AfterUpdate(orm::HookContext&) {
  TemplateLog().Info("Template updated successfully",
                     {F("template_uuid", UUID), F("template_name", Name), F("operation", "update_success")});
}

// No before-delete hook is registered, so this is the one entry logged here for a deletion. Its
// values come from the object the hook runs on: if that holds nothing but a UUID, name and type
// are logged empty.
void Template::AfterDelete(orm::HookContext&) {
  TemplateLog().Audit("Template deleted", {F("template_uuid", UUID), F("template_name", Name), F("template_type", Type),
                                           F("operation", "delete")});
}

// ---------------------------------------------------------------------------
// TemplateVariable hooks

core::Status TemplateVariable::BeforeCreate(orm::HookContext&) {
  // Checks template UUID, name and key in that order and reports the first one missing. The
  // template UUID is only tested for being non-empty; the template itself is not looked up.
  const auto start = std::chrono::steady_clock::now();
  const auto& log = TemplateLog();
  if (TemplateUUID.empty()) {
    log.Error("Template variable creation failed: template UUID is required",
              {F("variable_name", Name), F("error", "template_uuid field is required")});
    return core::Fail("template UUID is required for template variable");
  }
  if (Name.empty()) {
    log.Error("Template variable creation failed: name is required",
              {F("template_uuid", TemplateUUID), F("error", "name field is required")});
    return core::Fail("template variable name is required");
  }
  if (Key.empty()) {
    log.Error("Template variable creation failed: key is required",
              {F("template_uuid", TemplateUUID), F("variable_name", Name), F("error", "key field is required")});
    return core::Fail("template variable key is required");
  }
  // The default is set after the required fields have passed, so a refused variable keeps its
  // empty type. Other type words are accepted as they are.
  if (Type.empty()) {
    Type = "string";
    log.Debug("Set default type for template variable",
              {F("template_uuid", TemplateUUID), F("variable_name", Name), F("variable_type", Type)});
  }
  // Identifies the variable by template, name and key and leaves out its ID, which this hook
  // neither checks nor fills.
  log.Audit(
      "Template variable creation initiated",
      {F("template_uuid", TemplateUUID), F("variable_name", Name), F("variable_key", Key), F("variable_type", Type),
       F("required", Required), F("operation", "create_variable"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// The first entry for a new variable that includes its ID.
void TemplateVariable::AfterCreate(orm::HookContext&) {
  TemplateLog().Info("Template variable created successfully",
                     {F("variable_id", ID), F("template_uuid", TemplateUUID), F("variable_name", Name),
                      F("variable_key", Key), F("operation", "create_variable_success")});
}

// Checks name and key on every update, whichever columns changed. The default type belongs to
// creation and is not applied again here.
core::Status TemplateVariable::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = TemplateLog();
  const std::string changed = ctx.ChangedList();
  log.Debug("Template variable update validation", {F("variable_id", ID), F("template_uuid", TemplateUUID),
                                                    F("variable_name", Name), F("changed_fields", changed)});
  if (Name.empty()) {
    log.Error("Template variable update failed: name cannot be empty",
              {F("variable_id", ID), F("template_uuid", TemplateUUID), F("error", "name field cannot be empty")});
    return core::Fail("template variable name cannot be empty");
  }
  if (Key.empty()) {
    log.Error("Template variable update failed: key cannot be empty",
              {F("variable_id", ID), F("template_uuid", TemplateUUID), F("variable_name", Name),
               F("error", "key field cannot be empty")});
    return core::Fail("template variable key cannot be empty");
  }
  // The new values of the variable are not logged, just the names of the changed fields.
  log.Audit("Template variable update initiated",
            {F("variable_id", ID), F("template_uuid", TemplateUUID), F("variable_name", Name),
             F("changed_fields", changed), F("operation", "update_variable"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Logs the key along with the name, so the entry still tells which placeholder was removed once
// the row is gone.
void TemplateVariable::AfterDelete(orm::HookContext&) {
  TemplateLog().Audit("Template variable deleted",
                      {F("variable_id", ID), F("template_uuid", TemplateUUID), F("variable_name", Name),
                       F("variable_key", Key), F("operation", "delete_variable")});
}

}  // namespace qelvar::models

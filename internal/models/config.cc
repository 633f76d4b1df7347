/*
 * Maps three kinds of configuration record to their tables and JSON form, and runs checks,
 * defaults and logging around their writes. A Schema() function builds its table description once
 * and registers the record's hooks in it, which is how the ORM reaches them. The Before hooks
 * return a status, so a failed check can refuse the write, and they may still change the record
 * before it is stored. The After hooks return nothing and only log. Apart from the loggers, the
 * hooks share no state but the record itself, so a value set before the write is what the later
 * hook reports.
 */
#include "internal/models/config.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/models/base_model.h"
#include "internal/models/loggers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;
using orm::Default;
using orm::Index;
using orm::NotNull;
using orm::OmitEmpty;
using orm::PrimaryKey;
using orm::Type;
using ConfigRecord = struct Config;

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<ConfigRecord>& ConfigRecord::Schema() {
  // The lambda runs once, on the first call, and C++ makes that initialisation thread-safe. Later
  // calls return the same object, so callers may hold on to the reference, and the description
  // cannot vary between calls.
  static const orm::Table<ConfigRecord> table = [] {
    orm::Table<ConfigRecord> t("configs");
    // The defaults are SQL text, which is why 'pending' carries inner quotes and 1 does not.
    // BeforeCreate puts the same values for status, backend and version into the record, so a
    // default changed here has to be changed there as well. The rendered_config entry at the end
    // is a JSON field with no column behind it.
    t.Column("id", &ConfigRecord::ID, Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &ConfigRecord::DeviceUUID, Type("varchar(36)"), orm::UniqueIndex())
        .JsonCustom([](core::JsonWriter& w, const ConfigRecord& c) {
          // Device is an optional that is not stored, so it is empty unless somebody loaded it.
          // The key is written inside the test as well, because a key without a value would make
          // the JSON invalid.
          if (c.Device) {
            w.Key("device");
            orm::WriteJson(w, *c.Device);
          }
        })
        .Column("group_uuid", &ConfigRecord::GroupUUID, Type("varchar(36)"), Index(), OmitEmpty())
        .Column("status", &ConfigRecord::Status, Type("varchar(20)"), Default("'pending'"))
        .Column("config", &ConfigRecord::Config, Type("json"))
        .Column("context", &ConfigRecord::Context, Type("json"))
        .Column("backend", &ConfigRecord::Backend, Type("varchar(50)"), Default("'netjsonconfig.OpenWrt'"))
        .Column("backend_version", &ConfigRecord::BackendVersion, Type("varchar(20)"))
        .Column("version", &ConfigRecord::Version, Default("1"))
        .Column("checksum", &ConfigRecord::Checksum, Type("varchar(64)"))
        .Column("last_modified", &ConfigRecord::LastModified)
        .Column("last_applied", &ConfigRecord::LastApplied)
        .Column("applied_version", &ConfigRecord::AppliedVersion, Default("0"))
        .Column("applied_by", &ConfigRecord::AppliedBy, Type("varchar(36)"))
        .Column("error_message", &ConfigRecord::ErrorMessage, Type("text"), OmitEmpty())
        .Column("created_at", &ConfigRecord::CreatedAt)
        .Column("updated_at", &ConfigRecord::UpdatedAt)
        .JsonField("rendered_config", &ConfigRecord::RenderedConfig, OmitEmpty())
        .BeforeCreate(&ConfigRecord::BeforeCreate)
        .BeforeUpdate(&ConfigRecord::BeforeUpdate)
        .AfterCreate(&ConfigRecord::AfterCreate)
        .AfterUpdate(&ConfigRecord::AfterUpdate)
        .AfterDelete(&ConfigRecord::AfterDelete);
    // The result of the chain is dropped and t itself is returned, so this relies on the calls
    // changing t in place. A hook that is missing from the chain is not registered here, even if
    // the struct declares it.
    return t;
  }();
  return table;
}

const orm::Table<ConfigHistory>& ConfigHistory::Schema() {
  static const orm::Table<ConfigHistory> table = [] {
    orm::Table<ConfigHistory> t("config_history");
    // The archive in tar_gz_data is stored but kept out of JSON, while uci_config is the reverse,
    // a JSON field without a column. BeforeUpdate is registered with no AfterUpdate beside it, so
    // these hooks log a change to a history row before the write and do not confirm it afterwards.
    t.Column("id", &ConfigHistory::ID, PrimaryKey())
        .Column("config_id", &ConfigHistory::ConfigID, Type("varchar(36)"), Index())
        .Column("device_uuid", &ConfigHistory::DeviceUUID, Type("varchar(36)"), Index())
        .Column("version", &ConfigHistory::Version)
        .Column("config", &ConfigHistory::Config, Type("json"))
        .Column("context", &ConfigHistory::Context, Type("json"))
        .Column("checksum", &ConfigHistory::Checksum, Type("varchar(64)"))
        .Column("status", &ConfigHistory::Status, Type("varchar(20)"))
        .Column("modified_by", &ConfigHistory::ModifiedBy, Type("varchar(36)"))
        .Column("change_note", &ConfigHistory::ChangeNote, Type("text"))
        .Column("created_at", &ConfigHistory::CreatedAt)
        .Column("tar_gz_data", &ConfigHistory::TarGzData, Type("blob"), orm::NoJson())
        .JsonField("uci_config", &ConfigHistory::UCIConfig, OmitEmpty())
        .BeforeCreate(&ConfigHistory::BeforeCreate)
        .BeforeUpdate(&ConfigHistory::BeforeUpdate)
        .AfterCreate(&ConfigHistory::AfterCreate)
        .AfterDelete(&ConfigHistory::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<DeviceConfigTemplate>& DeviceConfigTemplate::Schema() {
  static const orm::Table<DeviceConfigTemplate> table = [] {
    orm::Table<DeviceConfigTemplate> t("device_config_templates");
    // An empty string is not NULL, so NotNull() alone would let an empty UUID through;
    // BeforeCreate is what rejects it. Since order is a reserved word in SQL, a handwritten query
    // on this table must quote that column.
    t.Column("id", &DeviceConfigTemplate::ID, PrimaryKey())
        .Column("device_uuid", &DeviceConfigTemplate::DeviceUUID, NotNull(), Index())
        .Column("template_uuid", &DeviceConfigTemplate::TemplateUUID, NotNull(), Index())
        .Column("order", &DeviceConfigTemplate::Order, Default("1"))
        .Column("applied_at", &DeviceConfigTemplate::AppliedAt)
        .Column("applied_by", &DeviceConfigTemplate::AppliedBy)
        .BeforeCreate(&DeviceConfigTemplate::BeforeCreate)
        .BeforeUpdate(&DeviceConfigTemplate::BeforeUpdate)
        .AfterCreate(&DeviceConfigTemplate::AfterCreate)
        .AfterUpdate(&DeviceConfigTemplate::AfterUpdate)
        .AfterDelete(&DeviceConfigTemplate::AfterDelete);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Config hooks

core::Status ConfigRecord::BeforeCreate(orm::HookContext&) {
  // The steady clock does not jump when the system time is set, so the duration stays meaningful.
  // It covers this hook up to the audit entry, not the database write that follows.
  const auto start = std::chrono::steady_clock::now();
  const auto& log = ConfigLog();
  // An ID supplied by the caller is kept. Generating a missing one comes before the device check
  // so that the error entry below can already name the config. If generation fails, its error is
  // passed on and nothing is logged.
  if (ID.empty()) {
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated ID for new config", {F("config_id", ID), F("device_uuid", DeviceUUID)});
  }
  // A refusal here leaves the record partly prepared: the ID may have been filled in, but the
  // timestamp and the defaults have not.
  if (DeviceUUID.empty()) {
    log.Error("Config creation failed: device UUID is required",
              {F("config_id", ID), F("error", "device_uuid field is required")});
    return core::Fail("device UUID is required for config");
  }
  // Overwrites whatever the caller put there, so a creation cannot carry an older modification
  // time.
  LastModified = core::Now();
  if (Backend.empty()) {
    Backend = std::string(kDefaultBackend);
    log.Debug("Set default backend for config",
              {F("config_id", ID), F("device_uuid", DeviceUUID), F("backend", Backend)});
  }
  // Zero means "not set", which is also what a fresh Config holds. A new record thus starts at
  // version 1, while one arriving with version 3 keeps 3.
  if (Version == 0) {
    Version = 1;
    log.Debug("Set default version for config",
              {F("config_id", ID), F("device_uuid", DeviceUUID), F("version", Version)});
  }
  // Only an empty status is replaced. Other text passes unchecked, so the caller has to keep to
  // the known status words and the 20 characters of the column.
  if (Status.empty()) {
    Status = std::string(kConfigPending);
    log.Debug("Set default status for config", {F("config_id", ID), F("device_uuid", DeviceUUID), F("status", Status)});
  }
  // The entry gives the size of the configuration text and whether a context exists, not their
  // contents.
  if (!Config.empty()) {
    log.Debug("Config creation with configuration data",
              {F("config_id", ID), F("device_uuid", DeviceUUID),
               F("config_size_bytes", static_cast<int64_t>(Config.text().size())), F("has_context", !Context.empty())});
  }
  // Comes after the defaults so that the entry shows the values about to be stored. It says
  // "initiated" because the row does not exist yet, and the write may still fail; AfterCreate
  // reports the success. AfterCreate writes no audit entry of its own, so this is the one these
  // hooks leave for a creation.
  log.Audit(
      "Device configuration creation initiated",
      {F("config_id", ID), F("device_uuid", DeviceUUID), F("group_uuid", GroupUUID), F("backend", Backend),
       F("status", Status), F("version", Version), F("operation", "create"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

core::Status ConfigRecord::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = ConfigLog();
  // The old time has to be copied before the next line replaces it, since the debug entry reports
  // both.
  const core::TimePoint previous_modified = LastModified;
  LastModified = core::Now();
  const std::string changed = ctx.ChangedList();
  log.Debug("Config update validation", {F("config_id", ID), F("device_uuid", DeviceUUID), F("changed_fields", changed),
                                         F("previous_modified", previous_modified), F("new_modified", LastModified)});
  // Guards against an update that blanks the device link. Unlike creation, an update fills in
  // neither an ID nor defaults. LastModified has already moved in memory when this fails, so a
  // caller that keeps the object after a refusal sees the new time.
  if (DeviceUUID.empty()) {
    log.Error("Config update failed: device UUID cannot be empty",
              {F("config_id", ID), F("error", "device_uuid field cannot be empty")});
    return core::Fail("device UUID cannot be empty");
  }
  // Gives selected columns an entry of their own, in the order the context lists them. With
  // config, version and backend changed, this writes an audit entry for config and an info entry
  // for version; backend has no branch and shows up just in the changed_fields list. A new
  // configuration and a new application time go to the audit log, the others to the ordinary one.
  for (const std::string& column : ctx.ChangedColumns()) {
    if (column == "config") {
      log.Audit("Device configuration updated", {F("config_id", ID), F("device_uuid", DeviceUUID),
                                                 F("version", Version), F("operation", "config_change")});
    } else if (column == "status") {
      log.Info("Config status changed", {F("config_id", ID), F("device_uuid", DeviceUUID), F("new_status", Status),
                                         F("operation", "status_change")});
    } else if (column == "version") {
      log.Info("Config version updated", {F("config_id", ID), F("device_uuid", DeviceUUID), F("new_version", Version),
                                          F("operation", "version_change")});
    } else if (column == "last_applied") {
      // The trigger is the last_applied column alone. A change of applied_version or applied_by
      // without it produces no entry here, though both values are reported when it does fire.
      log.Audit("Config application status updated",
                {F("config_id", ID), F("device_uuid", DeviceUUID), F("applied_version", AppliedVersion),
                 F("applied_by", AppliedBy), F("operation", "application_update")});
    } else if (column == "error_message" && !ErrorMessage.empty()) {
      // Reached when the new message has text. Clearing an old error also changes the column, but
      // writes no entry here.
      log.Error("Config error message updated", {F("config_id", ID), F("device_uuid", DeviceUUID),
                                                 F("error_message", ErrorMessage), F("operation", "error_update")});
    }
  }
  // Tested outside the loop, so this entry follows the ones for the other columns whatever their
  // order was.
  if (ctx.Changed("checksum")) {
    log.Debug("Config checksum updated", {F("config_id", ID), F("device_uuid", DeviceUUID), F("new_checksum", Checksum),
                                          F("operation", "checksum_update")});
  }
  // Written for each update that passes the device check, even when no column had an entry above,
  // so the audit log keeps the full list of changed fields.
  log.Audit("Device configuration update initiated",
            {F("config_id", ID), F("device_uuid", DeviceUUID), F("changed_fields", changed), F("version", Version),
             F("operation", "update"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Confirms what BeforeCreate announced. As the hook returns nothing, it has no status with which
// to report a failure.
void ConfigRecord::AfterCreate(orm::HookContext&) {
  ConfigLog().Info("Device configuration created successfully",
                   {F("config_id", ID), F("device_uuid", DeviceUUID), F("backend", Backend), F("status", Status),
                    F("version", Version), F("operation", "create_success")});
}

void ConfigRecord::AfterUpdate(orm::HookContext&) {
  ConfigLog().Info("Device configuration updated successfully",
                   {F("config_id", ID), F("device_uuid", DeviceUUID), F("status", Status), F("version", Version),
                    F("operation", "update_success")});
}

// Config has no hook before deletion, so this is the one entry these hooks write for it, and it
// goes to the audit log. The values are read from the object the hook runs on, which must still
// hold them.
void ConfigRecord::AfterDelete(orm::HookContext&) {
  ConfigLog().Audit("Device configuration deleted",
                    {F("config_id", ID), F("device_uuid", DeviceUUID), F("status", Status), F("version", Version),
                     F("operation", "delete")});
}

// ---------------------------------------------------------------------------
// ConfigHistory hooks

core::Status ConfigHistory::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = ConfigLog();
  // Both links are required, and the config ID is tested first. Its error entry cannot name the
  // config, so it gives the device and version instead to help trace the caller.
  if (ConfigID.empty()) {
    log.Error("Config history creation failed: config ID is required",
              {F("device_uuid", DeviceUUID), F("version", Version), F("error", "config_id field is required")});
    return core::Fail("config ID is required for config history");
  }
  if (DeviceUUID.empty()) {
    log.Error("Config history creation failed: device UUID is required",
              {F("config_id", ConfigID), F("version", Version), F("error", "device_uuid field is required")});
    return core::Fail("device UUID is required for config history");
  }
  // The row's integer ID starts at 0 and is not set by this hook, so the entries here identify the
  // row by config, device and version; AfterCreate is the first to log history_id. No defaults are
  // filled in either: a version of 0 or an empty status goes on to storage as it is.
  log.Debug("Config history creation with data",
            {F("config_id", ConfigID), F("device_uuid", DeviceUUID), F("version", Version), F("status", Status),
             F("modified_by", ModifiedBy), F("has_config", !Config.empty()), F("has_context", !Context.empty())});
  log.Audit("Configuration history record creation initiated",
            {F("config_id", ConfigID), F("device_uuid", DeviceUUID), F("version", Version), F("status", Status),
             F("modified_by", ModifiedBy), F("checksum", Checksum), F("operation", "create_history"),
             F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Changes are logged but not refused: there is no check and the result is success on every path. A
// status change gets its own entry, while other columns appear in the changed_fields list alone.
core::Status ConfigHistory::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = ConfigLog();
  const std::string changed = ctx.ChangedList();
  log.Debug("Config history update validation", {F("history_id", ID), F("config_id", ConfigID),
                                                 F("device_uuid", DeviceUUID), F("changed_fields", changed)});
  if (ctx.Changed("status")) {
    log.Info("Config history status changed",
             {F("history_id", ID), F("config_id", ConfigID), F("device_uuid", DeviceUUID), F("new_status", Status),
              F("operation", "history_status_change")});
  }
  log.Audit("Configuration history record update initiated",
            {F("history_id", ID), F("config_id", ConfigID), F("device_uuid", DeviceUUID), F("changed_fields", changed),
             F("operation", "update_history"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void ConfigHistory::AfterCreate(orm::HookContext&) {
  ConfigLog().Info("Configuration history record created successfully",
                   {F("history_id", ID), F("config_id", ConfigID), F("device_uuid", DeviceUUID), F("version", Version),
                    F("status", Status), F("operation", "create_history_success")});
}

void ConfigHistory::AfterDelete(orm::HookContext&) {
  ConfigLog().Audit("Configuration history record deleted",
                    {F("history_id", ID), F("config_id", ConfigID), F("device_uuid", DeviceUUID), F("version", Version),
                     F("operation", "delete_history")});
}

// ---------------------------------------------------------------------------
// DeviceConfigTemplate hooks

core::Status DeviceConfigTemplate::BeforeCreate(orm::HookContext&) {
  const auto& log = DeviceConfigTemplateLog();
  log.Debug("Creating device config template association",
            {F("operation", "before_create"), F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID)});
  // Both checks return the same ORM error, so the caller cannot tell from it which field was
  // empty; the log entry names the field.
  if (DeviceUUID.empty()) {
    log.Error("Validation failed: device_uuid is required");
    return core::Fail(orm::kInvalidData);
  }
  if (TemplateUUID.empty()) {
    log.Error("Validation failed: template_uuid is required");
    return core::Fail(orm::kInvalidData);
  }
  // Zero counts as unset, so a link created without an order gets 1, and an order of 3 stays 3.
  // Nothing here compares it with the device's other templates, so two links may share a number.
  if (Order == 0) {
    Order = 1;
    log.Debug("Setting default order to 1");
  }
  // A default TimePoint counts zero ticks since the epoch, and that serves as "not set". An
  // explicit time of exactly the epoch would be replaced by the current time too.
  if (AppliedAt.time_since_epoch().count() == 0) {
    AppliedAt = core::Now();
    log.Debug("Set applied timestamp", F("applied_at", AppliedAt));
  }
  log.Audit(
      "Device config template association creation initiated",
      {F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID), F("order", Order), F("applied_by", AppliedBy)});
  return core::Ok();
}

core::Status DeviceConfigTemplate::BeforeUpdate(orm::HookContext& ctx) {
  const auto& log = DeviceConfigTemplateLog();
  log.Debug("Updating device config template association",
            {F("operation", "before_update"), F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID)});
  // An update without changes succeeds after the debug entry above, with no audit entry.
  if (!ctx.HasChanges()) return core::Ok();
  std::vector<std::string> changed;
  // The list is collected by hand from the two columns followed here. If order and applied_by both
  // change, the audit entry carries ["order","applied_by"]; if applied_at alone changes, the list
  // stays empty and the audit entry is skipped. A further column needs its own block to be
  // recorded.
  if (ctx.Changed("order")) {
    log.Info("Template order changed", F("new_order", Order));
    changed.emplace_back("order");
  }
  if (ctx.Changed("applied_by")) {
    log.Info("Applied by changed", F("applied_by", AppliedBy));
    changed.emplace_back("applied_by");
  }
  if (!changed.empty()) {
    // The vector becomes a JSON array, so the log field keeps the names as separate items.
    const nlohmann::json list = changed;
    log.Audit("Device config template association updated",
              {F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID), F("changed_fields", list)});
  }
  return core::Ok();
}

void DeviceConfigTemplate::AfterCreate(orm::HookContext&) {
  DeviceConfigTemplateLog().Info("Device config template association created successfully",
                                 {F("operation", "after_create"), F("device_uuid", DeviceUUID),
                                  F("template_uuid", TemplateUUID), F("order", Order)});
}

void DeviceConfigTemplate::AfterUpdate(orm::HookContext&) {
  DeviceConfigTemplateLog().Info(
      "Device config template association updated successfully",
      {F("operation", "after_update"), F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID)});
}

// A removal goes to the ordinary log as a warning and to the audit log as well. The removal time
// is read here, after the deletion, and is kept just in the audit entry.
void DeviceConfigTemplate::AfterDelete(orm::HookContext&) {
  const auto& log = DeviceConfigTemplateLog();
  log.Warn("Device config template association removed",
           {F("operation", "after_delete"), F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID)});
  log.Audit("Device config template association removed",
            {F("device_uuid", DeviceUUID), F("template_uuid", TemplateUUID), F("removed_at", core::Now())});
}

}  // namespace qelvar::models

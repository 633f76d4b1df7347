/*
 * Maps the group records to their tables and JSON forms, checks them before a write and logs what
 * happens around it. A Schema() function builds a static descriptor on first use, which names the
 * columns, the JSON keys and the hook methods, so the mapper reaches the hooks through it. A
 * Before hook can refuse a write by returning a failed Status; the After hooks return nothing and
 * just log. Request bodies take another path: ReadJson fills a DeviceGroupRequest and applies the
 * name limit itself, without the hooks.
 */
#include "internal/models/device_group.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/models/base_model.h"
#include "internal/models/json_binding.h"
#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;
using orm::Index;
using orm::NoJson;
using orm::NotNull;
using orm::PrimaryKey;

namespace {

const logger::Logger& GroupLog() {
  static const logger::Logger& log = ModelLogger("models.device_group");
  return log;
}

// What is wrong with a group name, if anything.
enum class NameProblem { kNone, kEmpty, kTooLong };
// Empty is tested before length, and length counts characters, not bytes: 20 times a three-byte
// character is 60 bytes but 20 characters and gives kNone. The limit itself is allowed, so 50
// characters pass and 51 give kTooLong.
NameProblem CheckName(const std::string& name) {
  if (name.empty()) return NameProblem::kEmpty;
  if (CountRunes(name) > kMaxGroupNameLength) return NameProblem::kTooLong;
  return NameProblem::kNone;
}

// Passes false to WriteRecords so that an empty list still comes out as a key with []. The writer
// in DeviceGroup's descriptor leaves that argument at its default, and there the key disappears
// when the list is empty.
template <typename R>
void WriteRecordArray(core::JsonWriter& w, std::string_view key, const std::vector<R>& list) {
  WriteRecords(w, key, list, false);
}

// A list the reply gives as null when it holds nothing.
template <typename R>
void WriteRecordArrayOrNull(core::JsonWriter& w, std::string_view key, const std::vector<R>& list) {
  if (list.empty()) {
    w.Key(key).Null();
    return;
  }
  WriteRecords(w, key, list, false);
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<DeviceGroup>& DeviceGroup::Schema() {
  // The lambda runs once, when the static is initialised, and later calls return the same object.
  // Callers get a reference, so it has to outlive the call.
  static const orm::Table<DeviceGroup> table = [] {
    orm::Table<DeviceGroup> t("groups");
    // The order of these calls is also the order of the JSON keys, which is why the custom writer
    // stands between variables and created_at. The key column is "id" in the table but "uuid" in
    // JSON.
    t.Column("id", &DeviceGroup::UUID, orm::Type("varchar(36)"), PrimaryKey(), orm::Json("uuid"))
        .Column("name", &DeviceGroup::Name, orm::Type("varchar(255)"), NotNull())
        .Column("description", &DeviceGroup::Description, orm::Type("text"))
        .Column("metadata", &DeviceGroup::Metadata, orm::Type("json"))
        .Column("context", &DeviceGroup::Context, orm::Type("json"))
        .Column("config", &DeviceGroup::Config, orm::Type("json"))
        .Column("variables", &DeviceGroup::Variables, orm::Type("json"))
        .JsonCustom([](core::JsonWriter& w, const DeviceGroup& g) {
          // An empty list leaves no key at all, so a group loaded without its templates looks the
          // same in JSON as a group that has none.
          WriteRecords(w, "templates", g.Templates);
          WriteRecords(w, "devices", g.Devices);
        })
        .Column("created_at", &DeviceGroup::CreatedAt)
        .Column("updated_at", &DeviceGroup::UpdatedAt)
        .Column("deleted_at", &DeviceGroup::DeletedAt, Index(), NoJson())
        .BeforeCreate(&DeviceGroup::BeforeCreate)
        .BeforeUpdate(&DeviceGroup::BeforeUpdate)
        .AfterCreate(&DeviceGroup::AfterCreate)
        .AfterUpdate(&DeviceGroup::AfterUpdate)
        .AfterDelete(&DeviceGroup::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<Group>& Group::Schema() {
  static const orm::Table<Group> table = [] {
    // No hooks are registered here, so a row written through this descriptor gets no generated key
    // and no name check. NotNull alone does not stop an empty name.
    orm::Table<Group> t("groups");
    t.Column("id", &Group::ID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("name", &Group::Name, orm::Type("varchar(255)"), NotNull())
        .Column("description", &Group::Description, orm::Type("text"))
        .Column("created_at", &Group::CreatedAt)
        .Column("updated_at", &Group::UpdatedAt)
        .Column("deleted_at", &Group::DeletedAt, Index(), NoJson());
    return t;
  }();
  return table;
}

const orm::Table<DeviceGroupMember>& DeviceGroupMember::Schema() {
  static const orm::Table<DeviceGroupMember> table = [] {
    orm::Table<DeviceGroupMember> t("device_group_members");
    t.Column("device_group_uuid", &DeviceGroupMember::DeviceGroupUUID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &DeviceGroupMember::DeviceUUID, orm::Type("varchar(36)"), PrimaryKey());
    return t;
  }();
  return table;
}

const orm::Table<DeviceGroupTemplate>& DeviceGroupTemplate::Schema() {
  static const orm::Table<DeviceGroupTemplate> table = [] {
    orm::Table<DeviceGroupTemplate> t("device_group_templates");
    // Order is not part of the key, so the table accepts two templates of one group at the same
    // position, while the same template cannot be linked twice to one group.
    t.Column("device_group_uuid", &DeviceGroupTemplate::DeviceGroupUUID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("template_uuid", &DeviceGroupTemplate::TemplateUUID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("order", &DeviceGroupTemplate::Order)
        .BeforeCreate(&DeviceGroupTemplate::BeforeCreate)
        .BeforeUpdate(&DeviceGroupTemplate::BeforeUpdate)
        .AfterCreate(&DeviceGroupTemplate::AfterCreate)
        .AfterDelete(&DeviceGroupTemplate::AfterDelete);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// DeviceGroup hooks

core::Status DeviceGroup::CheckNewName() const {
  // kTooLong counts as a pass here: a name of 51 characters returns Ok, so a caller that needs the
  // upper limit has to check it separately, as BeforeCreate does.
  if (CheckName(Name) != NameProblem::kEmpty) return core::Ok();
  GroupLog().Error("Device group creation failed: name is required",
                   {F("group_uuid", UUID), F("error", "name field is required")});
  return core::Fail("device group name is required");
}

// Fills in a missing key, then checks the name. The key comes first so that the log lines of a
// refusal carry it, and it stays in the object, so a second attempt with a corrected name reuses
// the same UUID.
core::Status DeviceGroup::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = GroupLog();
  if (UUID.empty()) {
    if (auto made = core::FillUUID(UUID); !made) return core::Fail(made.error());
    log.Debug("Generated UUID for new device group", {F("group_uuid", UUID), F("group_name", Name)});
  }
  if (auto st = CheckNewName(); !st) return st;
  if (CheckName(Name) == NameProblem::kTooLong) {
    log.Error("Device group creation failed: name too long",
              {F("group_uuid", UUID), F("group_name", Name), F("name_length", CountRunes(Name)),
               F("error", "name exceeds maximum length of 50 characters")});
    return core::Fail("device group name cannot exceed 50 characters");
  }
  log.Debug("Device group creation with configuration",
            {F("group_uuid", UUID), F("group_name", Name), F("has_config", Config.has_value()),
             F("has_context", Context.has_value()), F("has_variables", Variables.has_value()),
             F("has_metadata", Metadata.has_value())});
  // Written before the insert, so it records the intention; AfterCreate reports the result. The
  // duration covers the checks in this hook, not the database work.
  log.Audit("Device group creation initiated",
            {F("group_uuid", UUID), F("group_name", Name), F("description", Description), F("operation", "create"),
             F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Checks the name held by the object, whichever columns change. An update through an object that
// has just its UUID filled in is refused even if it touches description alone, so load the record
// before updating it.
core::Status DeviceGroup::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = GroupLog();
  const std::string changed = ctx.ChangedList();
  log.Debug("Device group update validation",
            {F("group_uuid", UUID), F("group_name", Name), F("changed_fields", changed)});
  switch (CheckName(Name)) {
    case NameProblem::kEmpty:
      log.Error("Device group update failed: name cannot be empty",
                {F("group_uuid", UUID), F("error", "name field cannot be empty")});
      return core::Fail("device group name cannot be empty");
    case NameProblem::kTooLong:
      log.Error("Device group update failed: name too long",
                {F("group_uuid", UUID), F("group_name", Name), F("name_length", CountRunes(Name)),
                 F("error", "name exceeds maximum length of 50 characters")});
      return core::Fail("device group name cannot exceed 50 characters");
    case NameProblem::kNone:
      break;
  }
  // Configuration values are never logged, only that they changed.
  for (const std::string& column : ctx.ChangedColumns()) {
    // Follows the order of ChangedColumns, so a change of name and then config logs name first.
    // Name and config go to the audit log, context and variables to the ordinary one. A change of
    // description or metadata shows up just in changed_fields.
    if (column == "name") {
      log.Audit("Device group name updated",
                {F("group_uuid", UUID), F("new_group_name", Name), F("operation", "name_change")});
    } else if (column == "config") {
      log.Audit("Device group configuration updated",
                {F("group_uuid", UUID), F("group_name", Name), F("operation", "config_change")});
    } else if (column == "context") {
      log.Info("Device group context updated",
               {F("group_uuid", UUID), F("group_name", Name), F("operation", "context_change")});
    } else if (column == "variables") {
      log.Info("Device group variables updated",
               {F("group_uuid", UUID), F("group_name", Name), F("operation", "variables_change")});
    }
  }
  log.Audit("Device group update initiated",
            {F("group_uuid", UUID), F("group_name", Name), F("changed_fields", changed), F("operation", "update"),
             F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void DeviceGroup::AfterCreate(orm::HookContext&) {
  GroupLog().Info("Device group created successfully",
                  {F("group_uuid", UUID), F("group_name", Name), F("operation", "create_success")});
}

void DeviceGroup::AfterUpdate(orm::HookContext&) {
  GroupLog().Info("Device group updated successfully",
                  {F("group_uuid", UUID), F("group_name", Name), F("operation", "update_success")});
}

// No Before hook is registered for a delete, so the audit entry is written here, after the fact.
void DeviceGroup::AfterDelete(orm::HookContext&) {
  GroupLog().Audit("Device group deleted", {F("group_uuid", UUID), F("group_name", Name), F("operation", "delete")});
}

// ---------------------------------------------------------------------------
// DeviceGroupTemplate hooks

core::Status DeviceGroupTemplate::BeforeCreate(orm::HookContext&) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = GroupLog();
  // The group key is tested first, so a link with both keys empty reports the missing group. The
  // test is for emptiness alone: a key such as "g-1" passes without a lookup of the group.
  if (DeviceGroupUUID.empty()) {
    log.Error("Device group template creation failed: device group UUID is required",
              {F("template_uuid", TemplateUUID), F("order", Order), F("error", "device_group_uuid field is required")});
    return core::Fail("device group UUID is required for device group template");
  }
  if (TemplateUUID.empty()) {
    log.Error("Device group template creation failed: template UUID is required",
              {F("group_uuid", DeviceGroupUUID), F("order", Order), F("error", "template_uuid field is required")});
    return core::Fail("template UUID is required for device group template");
  }
  log.Audit("Device group template association creation initiated",
            {F("group_uuid", DeviceGroupUUID), F("template_uuid", TemplateUUID), F("order", Order),
             F("operation", "create_association"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

// Returns Ok on every path: it logs the update and cannot refuse it. The keys are not tested again
// here.
core::Status DeviceGroupTemplate::BeforeUpdate(orm::HookContext& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const auto& log = GroupLog();
  const std::string changed = ctx.ChangedList();
  log.Debug("Device group template association update validation",
            {F("group_uuid", DeviceGroupUUID), F("template_uuid", TemplateUUID), F("changed_fields", changed)});
  if (ctx.Changed("order")) {
    log.Info("Device group template order updated", {F("group_uuid", DeviceGroupUUID), F("template_uuid", TemplateUUID),
                                                     F("new_order", Order), F("operation", "order_change")});
  }
  log.Audit("Device group template association update initiated",
            {F("group_uuid", DeviceGroupUUID), F("template_uuid", TemplateUUID), F("changed_fields", changed),
             F("operation", "update_association"), F("duration_ms", MillisSince(start))});
  return core::Ok();
}

void DeviceGroupTemplate::AfterCreate(orm::HookContext&) {
  GroupLog().Info("Device group template association created successfully",
                  {F("group_uuid", DeviceGroupUUID), F("template_uuid", TemplateUUID), F("order", Order),
                   F("operation", "create_association_success")});
}

void DeviceGroupTemplate::AfterDelete(orm::HookContext&) {
  GroupLog().Audit("Device group template association deleted",
                   {F("group_uuid", DeviceGroupUUID), F("template_uuid", TemplateUUID), F("order", Order),
                    F("operation", "delete_association")});
}

// ---------------------------------------------------------------------------
// API records

const orm::Table<DeviceGroupRequest>& DeviceGroupRequest::Schema() {
  using R = DeviceGroupRequest;
  static const orm::Table<R> table = [] {
    orm::Table<R> t("");
    t.JsonField("name", &R::Name)
        .JsonField("description", &R::Description)
        .JsonField("metadata", &R::Metadata)
        .JsonField("context", &R::Context)
        .JsonField("config", &R::Config)
        .JsonField("variables", &R::Variables)
        .JsonField("templates", &R::Templates)
        .JsonCustom([](core::JsonWriter& w, const R& r) { WriteRecordArray(w, "template_orders", r.TemplateOrders); });
    return t;
  }();
  return table;
}

// Reads a request body into out. Members are assigned while reading, so after a failure out can
// hold some of the new values and must not be used.
core::Status ReadJson(const nlohmann::json& body, DeviceGroupRequest& out) {
  constexpr std::string_view rec = "DeviceGroupRequest";
  JsonReader r(body, std::string(rec));
  r.Text("name", "Name", out.Name, Rule::kRequired);
  r.Text("description", "Description", out.Description);
  if (const nlohmann::json* v = r.Object("metadata", "Metadata")) out.Metadata = orm::JSON(*v);
  if (const nlohmann::json* v = r.Object("context", "Context")) out.Context = orm::JSON(*v);
  if (const nlohmann::json* v = r.Object("config", "Config")) out.Config = orm::JSON(*v);
  if (const nlohmann::json* v = r.Object("variables", "Variables")) out.Variables = orm::JSON(*v);
  r.TextList("templates", "Templates", out.Templates);
  // contains guards the const operator[], which must not be used on a missing key. An explicit
  // null is treated like an absent key, and after an earlier error the list is skipped, so that
  // error is the one reported.
  if (r.ok() && body.is_object() && body.contains("template_orders") && !body["template_orders"].is_null()) {
    const nlohmann::json& list = body["template_orders"];
    std::vector<TemplateOrder> orders;
    if (!list.is_array()) {
      return core::Fail("json: cannot unmarshal " + std::string(list.type_name()) + " into field " + std::string(rec) +
                        ".template_orders of type []TemplateOrder");
    }
    for (const auto& e : list) {
      // Each element gets its own reader so that messages carry the nested path, as in
      // DeviceGroupRequest.TemplateOrders.order; Merge then hands its error to r.
      JsonReader one(e, "DeviceGroupRequest.TemplateOrders");
      TemplateOrder& order = orders.emplace_back();
      one.Text("template_uuid", "TemplateUUID", order.TemplateUUID);
      one.Int32("order", "Order", order.Order);
      r.Merge(one);
      if (!r.ok()) break;
    }
    // The list is moved into out as a whole once its elements have been read, so a bad element
    // leaves out.TemplateOrders untouched.
    if (r.ok()) out.TemplateOrders = std::move(orders);
  }
  // Done comes before the length test, so a wrong type or a missing name is reported ahead of a
  // name that is too long. 50 three-byte characters pass; 51 characters fail with the "max" tag.
  if (auto st = r.Done(); !st) return st;
  if (CountRunes(out.Name) > kMaxGroupNameLength) return core::Fail(BindingError(rec, "Name", "max"));
  return core::Ok();
}

const orm::Table<DeviceGroupResponse>& DeviceGroupResponse::Schema() {
  using R = DeviceGroupResponse;
  // templates goes through the null-writing helper, so a group without templates answers null
  // where a list page answers [] for no groups. validation_result is left out when empty, while
  // device_count is written even at 0.
  static const orm::Table<R> table = [] {
    orm::Table<R> t("");
    t.JsonField("uuid", &R::UUID)
        .JsonField("name", &R::Name)
        .JsonField("description", &R::Description)
        .JsonField("metadata", &R::Metadata)
        .JsonField("context", &R::Context)
        .JsonField("config", &R::Config)
        .JsonField("variables", &R::Variables)
        .JsonCustom([](core::JsonWriter& w, const R& r) { WriteRecordArrayOrNull(w, "templates", r.Templates); })
        .JsonField("device_count", &R::DeviceCount)
        .JsonField("created_at", &R::CreatedAt)
        .JsonField("updated_at", &R::UpdatedAt)
        .JsonField("validation_result", &R::ValidationResult, orm::OmitEmpty());
    return t;
  }();
  return table;
}

const orm::Table<DeviceGroupListResponse>& DeviceGroupListResponse::Schema() {
  using R = DeviceGroupListResponse;
  static const orm::Table<R> table = [] {
    orm::Table<R> t("");
    t.JsonCustom([](core::JsonWriter& w, const R& r) { WriteRecordArray(w, "groups", r.Groups); })
        .JsonField("total", &R::Total)
        .JsonField("current_page", &R::CurrentPage)
        .JsonField("total_pages", &R::TotalPages)
        .JsonField("per_page", &R::PerPage);
    return t;
  }();
  return table;
}

}  // namespace qelvar::models

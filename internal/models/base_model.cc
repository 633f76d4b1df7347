/*
 * Binds a record's id and time columns to the table "base_models" together with five lifecycle
 * hooks. Before a create the hooks fill a missing key and unset times; before an update they move
 * the update time. Both return a status, so key generation can report failure, while the after
 * hooks just log the finished operation. Validate is not among the registered hooks and runs only
 * when called directly.
 */
#include "internal/models/base_model.h"

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;

// The lambda builds the table on the first call; later calls return the same object, so the
// reference stays valid until program exit.
const orm::Table<BaseModel>& BaseModel::Schema() {
  static const orm::Table<BaseModel> table = [] {
    orm::Table<BaseModel> t("base_models");
    t.Column("id", &BaseModel::ID, orm::PrimaryKey())
        .Column("created_at", &BaseModel::CreatedAt)
        .Column("updated_at", &BaseModel::UpdatedAt)
        .Column("deleted_at", &BaseModel::DeletedAt, orm::Index())
        .BeforeCreate(&BaseModel::BeforeCreate)
        .BeforeUpdate(&BaseModel::BeforeUpdate)
        .AfterCreate(&BaseModel::AfterCreate)
        .AfterUpdate(&BaseModel::AfterUpdate)
        .AfterDelete(&BaseModel::AfterDelete);
    return t;
  }();
  return table;
}

core::Status BaseModel::BeforeCreate(orm::HookContext& ctx) {
  const auto& log = BaseLog();
  log.Debug("Creating new base model record", {F("operation", "base_before_create"), F("table", ctx.Table())});
  if (ID.empty()) {
    // A failed key generation returns here, before either time is touched.
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated new UUID for base model", F("id", ID));
  }
  // The clock is read once so that a new record with both times unset gets equal values.
  const core::TimePoint now = core::Now();
  // A count of zero means unset, so a time the caller supplied is kept.
  if (CreatedAt.time_since_epoch().count() == 0) {
    CreatedAt = now;
    log.Debug("Set creation timestamp", F("created_at", CreatedAt));
  }
  if (UpdatedAt.time_since_epoch().count() == 0) {
    UpdatedAt = now;
    log.Debug("Set update timestamp", F("updated_at", UpdatedAt));
  }
  log.Debug("Base model creation prepared", {F("id", ID), F("table", ctx.Table())});
  return core::Ok();
}

core::Status BaseModel::BeforeUpdate(orm::HookContext& ctx) {
  const auto& log = BaseLog();
  log.Debug("Updating base model record", {F("operation", "base_before_update"), F("id", ID), F("table", ctx.Table())});
  // Unlike on create, any value the caller set is overwritten.
  UpdatedAt = core::Now();
  log.Debug("Updated timestamp", F("updated_at", UpdatedAt));
  // The level test comes last and spares building the JSON list when debug output is off.
  if (ctx.HasChanges() && !ctx.ChangedColumns().empty() && log.IsLevelEnabled(logger::Level::kDebug)) {
    const nlohmann::json changed = ctx.ChangedColumns();
    log.Debug("Base model fields changed", F("changed_fields", changed));
  }
  return core::Ok();
}

void BaseModel::AfterCreate(orm::HookContext& ctx) {
  BaseLog().Info("Base model created successfully",
                 {F("operation", "base_after_create"), F("id", ID), F("table", ctx.Table())});
}

void BaseModel::AfterUpdate(orm::HookContext& ctx) {
  BaseLog().Info("Base model updated successfully",
                 {F("operation", "base_after_update"), F("id", ID), F("table", ctx.Table())});
}

void BaseModel::AfterDelete(orm::HookContext& ctx) {
  BaseLog().Warn("Base model deleted", {F("operation", "base_after_delete"), F("id", ID), F("table", ctx.Table())});
}

core::Status BaseModel::Validate() const {
  const auto& log = BaseLog();
  if (ID.empty()) {
    log.Warn("Base model validation failed: ID is required", F("operation", "validate"));
    return core::Fail("ID is required");
  }
  // Zero times are logged but do not change the result; only an empty key fails.
  if (CreatedAt.time_since_epoch().count() == 0) {
    log.Warn("Base model validation warning: CreatedAt is zero", {F("operation", "validate"), F("id", ID)});
  }
  if (UpdatedAt.time_since_epoch().count() == 0) {
    log.Warn("Base model validation warning: UpdatedAt is zero", {F("operation", "validate"), F("id", ID)});
  }
  log.Debug("Base model validation passed", {F("operation", "validate"), F("id", ID)});
  return core::Ok();
}

}  // namespace qelvar::models

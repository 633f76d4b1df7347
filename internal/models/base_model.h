// BaseModel: the common head of the records keyed by a UUID text "id", with
// creation, update and soft-delete times. Embedding records take its columns
// first and its hooks unless they set their own.
#pragma once

#include <optional>
#include <string>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

struct BaseModel {
  std::string ID;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;

  // Columns id, created_at, updated_at, deleted_at and the five base hooks.
  static const orm::Table<BaseModel>& Schema();

  // Fills a missing key and zero times.
  core::Status BeforeCreate(orm::HookContext& ctx);
  // Moves UpdatedAt to now and logs the changed columns.
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);

  // "ID is required" for an empty key; zero times only warn.
  core::Status Validate() const;
  const std::string& GetID() const { return ID; }
  void SetID(std::string id) { ID = std::move(id); }
  bool IsDeleted() const { return DeletedAt.has_value(); }
};

// Whole milliseconds since `start`, as the hooks log "duration_ms".
using core::MillisSince;

}  // namespace qelvar::models

#include "internal/repository/config_repository.h"

#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::repository {

ConfigRepository::ConfigRepository(orm::DB db, RepositoryOptions options) : db_(std::move(db)), options_(options) {}

std::shared_ptr<ConfigRepository> NewConfigRepository(orm::DB db, RepositoryOptions options) {
  return std::make_shared<ConfigRepository>(std::move(db), options);
}

bool ConfigRepository::Packaged() const { return options_.packaged.value_or(logger::IsPackaged()); }

Status ConfigRepository::Create(models::Config& c) {
  if (!db_.Valid()) return core::Fail("database connection is nil");
  if (!Packaged()) return db_.Create(c);
  if (c.ID.empty()) c.ID = core::NewUUID();
  const core::TimePoint now = core::Now();
  if (c.CreatedAt == core::TimePoint{}) c.CreatedAt = now;
  if (c.UpdatedAt == core::TimePoint{}) c.UpdatedAt = now;
  auto res = db_.Sql().Exec(
      "INSERT INTO configs (id, device_uuid, group_uuid, backend, config, context, status, checksum, version, "
      "error_message, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.ID, c.DeviceUUID, c.GroupUUID, c.Backend, c.Config.Value(), c.Context.Value(), c.Status, c.Checksum, c.Version,
       c.ErrorMessage, c.CreatedAt, c.UpdatedAt});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

}  // namespace qelvar::repository

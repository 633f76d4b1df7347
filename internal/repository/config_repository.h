// ConfigRepository: the configs table, one configuration record per device.
// Storage paths as in device_repository.h. Thread-safe in the same way.
#pragma once

#include <memory>

#include "internal/models/config.h"
#include "internal/repository/device_repository.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class ConfigRepository {
 public:
  ConfigRepository(orm::DB db, RepositoryOptions options);

  bool Packaged() const;

  // Inserts one configs row. The hand-written path writes id (a new UUID when
  // empty), device_uuid, group_uuid, backend, config, context, status,
  // checksum, version, error_message, created_at and updated_at; the mapper
  // path runs the record's hooks.
  Status Create(models::Config& config);

 private:
  orm::DB db_;
  RepositoryOptions options_;
};

// Cannot fail.
std::shared_ptr<ConfigRepository> NewConfigRepository(orm::DB db, RepositoryOptions options = {});

}  // namespace qelvar::repository

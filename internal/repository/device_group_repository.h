// DeviceGroupRepository, least form: one live group with its templates in
// link order (a missing or zero order counts as 999). The hand-written path
// brings each template's uuid, name, type, backend and required only, without
// its configuration, and no member devices; the mapper path whole templates
// and the group's live members. The group subsystem completes this class.
// Thread-safe: it holds only the handle.
#pragma once

#include <memory>
#include <string_view>

#include "internal/models/device_group.h"
#include "internal/repository/device_repository.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class DeviceGroupRepository {
 public:
  DeviceGroupRepository(orm::DB db, RepositoryOptions options) : db_(std::move(db)), options_(options) {}

  bool Packaged() const;
  // core::kRecordNotFound when no live group has the UUID.
  core::Result<models::DeviceGroup> GetByUUID(std::string_view uuid);

 private:
  orm::DB db_;
  RepositoryOptions options_;
};

std::shared_ptr<DeviceGroupRepository> NewDeviceGroupRepository(orm::DB db, RepositoryOptions options = {});

}  // namespace qelvar::repository

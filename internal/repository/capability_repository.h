// DeviceCapabilityRepository, least form: the newest capability record of a
// device, read by the capability validator and the device API. Hand-written
// SQL on both storage paths. The discovery subsystem adds the writes and
// lists to this class. Thread-safe: it holds only the handle.
#pragma once

#include <memory>
#include <string_view>

#include "internal/models/capability.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class DeviceCapabilityRepository {
 public:
  explicit DeviceCapabilityRepository(orm::DB db) : db_(std::move(db)) {}

  // Errors: "capability not found for device <uuid>", "failed to get device
  // capability: <cause>", "failed to unmarshal capabilities: <cause>".
  core::Result<models::DeviceCapability> GetByDeviceUUID(std::string_view device_uuid);

 private:
  orm::DB db_;
};

std::shared_ptr<DeviceCapabilityRepository> NewDeviceCapabilityRepository(orm::DB db);

}  // namespace qelvar::repository

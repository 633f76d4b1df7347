// DeviceCapabilityRepository: the last verified capability document of each
// device (table device_capabilities, one row per device). Discovery writes it
// when an AP's registration succeeds; the capability validator, the device
// API and the group checks read it by device UUID. Create, read by device,
// update and delete are hand-written SQL on both storage paths; the list and
// the session-token operations go through the mapper. No lock and no state:
// it holds only the handle, so objects are cheap and any thread may use one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/models/capability.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class DeviceCapabilityRepository {
 public:
  explicit DeviceCapabilityRepository(orm::DB db) : db_(std::move(db)) {}

  // Fills an empty id and both times. "failed to marshal capabilities: ...",
  // "failed to create device capability: ..." (a second row for a device
  // fails on the unique index).
  core::Status Create(models::DeviceCapability& record);
  // Errors: "capability not found for device <uuid>", "failed to get device
  // capability: <cause>", "failed to unmarshal capabilities: <cause>".
  core::Result<models::DeviceCapability> GetByDeviceUUID(std::string_view device_uuid);
  // Every column but id, device_uuid and created_at, by id; sets updated_at.
  // "capability not found with id <id>" when no row has it.
  core::Status Update(models::DeviceCapability& record);
  // Replaces the device's record (keeping its id and created_at) or creates the first.
  core::Status UpdateOrCreate(models::DeviceCapability& record);
  core::Status Delete(std::string_view id);
  // Succeeds also when the device has none.
  core::Status DeleteByDeviceUUID(std::string_view device_uuid);
  // Newest first, each with its device; the page and the total count.
  core::Result<std::pair<std::vector<models::DeviceCapability>, int64_t>> List(int64_t offset, int64_t limit);
  core::Result<models::DeviceCapability> GetBySessionToken(std::string_view token);
  core::Result<bool> VerifyHash(std::string_view device_uuid, std::string_view hash);
  core::Status UpdateSessionToken(std::string_view device_uuid, std::string_view token);
  // Records whose document lists a radio of `band` ("radios[*].band"), or a
  // radio whose "standards" hold `standard`, at the top level of the document
  // or under its "capabilities" member; each with its device.
  core::Result<std::vector<models::DeviceCapability>> GetCapabilitiesByBand(std::string_view band);
  core::Result<std::vector<models::DeviceCapability>> GetCapabilitiesByStandard(std::string_view standard);

 private:
  core::Status LoadDevice(models::DeviceCapability& record);
  core::Result<std::vector<models::DeviceCapability>> RadioMatch(std::string_view radio_path, std::string_view value,
                                                                 std::string_view failure);

  orm::DB db_;
};

std::shared_ptr<DeviceCapabilityRepository> NewDeviceCapabilityRepository(orm::DB db);

}  // namespace qelvar::repository

#include "internal/repository/capability_repository.h"

#include "platform/sql/sql.h"

namespace qelvar::repository {

std::shared_ptr<DeviceCapabilityRepository> NewDeviceCapabilityRepository(orm::DB db) {
  return std::make_shared<DeviceCapabilityRepository>(std::move(db));
}

core::Result<models::DeviceCapability> DeviceCapabilityRepository::GetByDeviceUUID(std::string_view device_uuid) {
  if (!db_.Valid()) return core::Fail("failed to get device capability: database connection is nil");
  auto row = db_.Sql().QueryRow(
      "SELECT id, device_uuid, vendor, model, serial_number, firmware_version, schema_version, capabilities, "
      "capability_hash, hash_algorithm, has_2_4g, has_5g, has_6g, supports_wifi6, supports_wifi6e, supports_wifi7, "
      "verified_at, session_token, created_at, updated_at FROM device_capabilities WHERE device_uuid = ? "
      "ORDER BY created_at DESC LIMIT 1",
      {device_uuid});
  if (!row) {
    if (core::Is(row.error(), sql::kNoRows)) return core::Failf("capability not found for device {}", device_uuid);
    return core::Fail(core::Wrap(row.error(), "failed to get device capability"));
  }
  models::DeviceCapability c;
  c.ID = row->Text(0);
  c.DeviceUUID = row->Text(1);
  c.Vendor = row->Text(2);
  c.Model = row->Text(3);
  c.SerialNumber = row->Text(4);
  c.FirmwareVersion = row->Text(5);
  c.SchemaVersion = row->Text(6);
  auto doc = orm::JSON::Parse(row->Text(7));
  if (!doc) return core::Fail(core::Wrap(doc.error(), "failed to unmarshal capabilities"));
  c.Capabilities = std::move(*doc);
  c.CapabilityHash = row->Text(8);
  c.HashAlgorithm = row->Text(9);
  c.Has24G = row->Bool(10);
  c.Has5G = row->Bool(11);
  c.Has6G = row->Bool(12);
  c.SupportsWiFi6 = row->Bool(13);
  c.SupportsWiFi6E = row->Bool(14);
  c.SupportsWiFi7 = row->Bool(15);
  if (auto t = row->Time(16)) c.VerifiedAt = *t;
  c.SessionToken = row->Text(17);
  if (auto t = row->Time(18)) c.CreatedAt = *t;
  if (auto t = row->Time(19)) c.UpdatedAt = *t;
  return c;
}

}  // namespace qelvar::repository

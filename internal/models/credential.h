// Access credential records: `AccessCredential`, a named SSH login (user,
// port, private key) with which the controller reaches access points, and
// `DeviceCredential`, which credential a device uses. The credential service
// encrypts the private key before it is stored; the JSON form never carries
// it ("[ENCRYPTED]" in its place). Entries go through "models.access_credential".
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

inline constexpr std::string_view kCredentialTypeSSH = "ssh";
// What the JSON form shows in place of a stored private key.
inline constexpr std::string_view kEncryptedKeyMark = "[ENCRYPTED]";

struct AccessCredential {
  std::string ID;
  core::TimePoint CreatedAt{};
  core::TimePoint UpdatedAt{};
  std::optional<core::TimePoint> DeletedAt;
  std::string Name;
  std::string Type;
  std::string Username;
  int Port = 0;
  std::string PrivateKey;  // as the credential service stores it (encrypted)
  std::string Description;
  std::string KeyType;  // "rsa", "ed25519" or empty
  bool IsActive = false;

  static const orm::Table<AccessCredential>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterUpdate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);

  // The full field check ("validation failed: [...]"); the hooks check only the name.
  core::Status ValidateCredential() const;
  // Access log entries for one use of the credential on a device.
  void LogCredentialAccess(std::string_view device_uuid, std::string_view access_operation, bool success) const;
  bool IsDeleted() const { return DeletedAt.has_value(); }
};

struct DeviceCredential {
  std::string DeviceUUID;
  std::string CredentialUUID;
  core::TimePoint CreatedAt{};

  static const orm::Table<DeviceCredential>& Schema();
  static const std::string& TableName() { return Schema().Name(); }
  core::Status BeforeCreate(orm::HookContext& ctx);
  void AfterCreate(orm::HookContext& ctx);
  void AfterDelete(orm::HookContext& ctx);
};

}  // namespace qelvar::models

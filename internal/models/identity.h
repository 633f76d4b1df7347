// SystemIdentity: the controller's own UUID and secret, one row for the life
// of an installation. Its hooks allow exactly one row, refuse every delete and
// never log the secret in clear. Entries go through "models.system_identity".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::models {

inline constexpr size_t kMinSystemSecretLength = 32;

struct SystemIdentity {
  uint64_t ID = 0;
  std::string SystemUUID;
  std::string SystemSecret;  // never in JSON
  core::TimePoint CreatedAt{};
  core::TimePoint LastUpdatedAt{};

  static const orm::Table<SystemIdentity>& Schema();
  static std::string_view TableName() { return "system_identity"; }

  // Fills a missing UUID and secret (128 hex digits from 64 random bytes),
  // then checks the UUID form and the secret's length (at least 32).
  core::Status ValidateAndGenerate();
  // A new 128-digit secret and LastUpdatedAt now; the caller saves the record.
  core::Status RegenerateSecret();
  // True when `candidate` is not empty and equals the secret (constant time).
  bool ValidateSecret(std::string_view candidate) const;

  // Refuses a second row (counted on the statement's own connection).
  core::Status BeforeCreate(orm::HookContext& ctx);
  core::Status BeforeUpdate(orm::HookContext& ctx);
  // Always refuses: "禁止刪除系統身份".
  core::Status BeforeDelete(orm::HookContext& ctx);
};

// Checks the UUID text forms the identity accepts: hyphenated (36), bare hex
// (32), in braces (38) or after "urn:uuid:" (45). The error says what is wrong.
core::Status ParseUUIDForm(std::string_view text);

}  // namespace qelvar::models

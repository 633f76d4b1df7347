/*
 * Stores login credentials and their links to devices, and surrounds the writes with checks,
 * defaults and log entries. The Schema() functions register the hooks, through which the ORM calls
 * them before and after a write; a failed status from a Before hook refuses it. Two further
 * methods are called by other code rather than by the ORM: one checks a credential as a whole, the
 * other records that it was used. Their rules differ from those of the hooks, so a stored
 * credential has not necessarily passed the full check.
 */
#include "internal/models/credential.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;
using orm::Default;
using orm::NoJson;
using orm::NotNull;
using orm::PrimaryKey;

namespace {

const logger::Logger& CredentialLog() {
  // The logger is looked up on first use and the same one serves both credential types, so their
  // entries share one name and are told apart by the operation field.
  static const logger::Logger& log = ModelLogger("models.access_credential");
  return log;
}

}  // namespace

const orm::Table<AccessCredential>& AccessCredential::Schema() {
  static const orm::Table<AccessCredential> table = [] {
    orm::Table<AccessCredential> t("access_credentials");
    // The defaults for type, username and port repeat what BeforeCreate puts into the record, so
    // the two places must change together.
    t.Column("id", &AccessCredential::ID, PrimaryKey())
        .Column("created_at", &AccessCredential::CreatedAt)
        .Column("updated_at", &AccessCredential::UpdatedAt)
        .Column("deleted_at", &AccessCredential::DeletedAt, orm::Index(), NoJson())
        .Column("name", &AccessCredential::Name, NotNull(), orm::UniqueIndex())
        .Column("type", &AccessCredential::Type, Default("'ssh'"))
        .Column("username", &AccessCredential::Username, Default("'root'"))
        .Column("port", &AccessCredential::Port, Default("22"))
        // The stored key never leaves through JSON; its presence shows as the mark.
        .Column("private_key", &AccessCredential::PrivateKey, orm::Type("text"), NoJson())
        .JsonCustom([](core::JsonWriter& w, const AccessCredential& c) {
          // The column above is barred from JSON, so this is the sole source of the private_key
          // field there. The field is written in both cases, with empty text when no key is held,
          // so a reader can rely on finding it.
          w.Key("private_key").String(c.PrivateKey.empty() ? std::string_view() : kEncryptedKeyMark);
        })
        .Column("description", &AccessCredential::Description)
        .Column("key_type", &AccessCredential::KeyType)
        .Column("is_active", &AccessCredential::IsActive, Default("true"))
        .BeforeCreate(&AccessCredential::BeforeCreate)
        .BeforeUpdate(&AccessCredential::BeforeUpdate)
        .AfterCreate(&AccessCredential::AfterCreate)
        .AfterUpdate(&AccessCredential::AfterUpdate)
        .AfterDelete(&AccessCredential::AfterDelete);
    return t;
  }();
  return table;
}

const orm::Table<DeviceCredential>& DeviceCredential::Schema() {
  static const orm::Table<DeviceCredential> table = [] {
    orm::Table<DeviceCredential> t("device_credentials");
    // Both columns are marked as primary key, so the pair identifies a link. One device can hold
    // several credentials, and one credential can serve several devices.
    t.Column("device_uuid", &DeviceCredential::DeviceUUID, PrimaryKey())
        .Column("credential_uuid", &DeviceCredential::CredentialUUID, PrimaryKey())
        .Column("created_at", &DeviceCredential::CreatedAt)
        .BeforeCreate(&DeviceCredential::BeforeCreate)
        .AfterCreate(&DeviceCredential::AfterCreate)
        .AfterDelete(&DeviceCredential::AfterDelete);
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// AccessCredential hooks. The private key is never a field of any entry.

core::Status AccessCredential::BeforeCreate(orm::HookContext&) {
  const auto log = CredentialLog().WithFields(
      {F("operation", "before_create"), F("credential_name", Name), F("credential_type", Type)});
  log.Debug("Creating new access credential");
  // A missing ID is generated before the name is checked, so a refused record may already carry a
  // new one. An ID set by the caller is kept.
  if (ID.empty()) {
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated new UUID", F("id", ID));
  }
  if (Name.empty()) {
    log.Error("Validation failed: credential name is required");
    return core::Fail("credential name is required");
  }
  if (Type.empty()) {
    Type = std::string(kCredentialTypeSSH);
    log.Debug("Set default credential type", F("type", Type));
  }
  if (Username.empty()) {
    Username = "root";
    log.Debug("Set default username", F("username", Username));
  }
  // Only 0 counts as unset and becomes 22; 2222 stays as given. The range is not tested here but
  // in ValidateCredential, which this hook does not call.
  if (Port == 0) {
    Port = 22;
    log.Debug("Set default port", F("port", Port));
  }
  // Name and type are passed again, now that the defaults are in place, so the audit entry shows
  // what is about to be stored.
  log.Audit("Access credential creation initiated",
            {F("credential_id", ID), F("credential_name", Name), F("credential_type", Type), F("username", Username),
             F("port", Port), F("key_type", KeyType), F("is_active", IsActive)});
  return core::Ok();
}

core::Status AccessCredential::BeforeUpdate(orm::HookContext& ctx) {
  const auto log =
      CredentialLog().WithFields({F("operation", "before_update"), F("credential_id", ID), F("credential_name", Name)});
  log.Debug("Updating access credential");
  // An update may not blank the name. The defaults of BeforeCreate are not applied again, so an
  // emptied username or a port of 0 is left as it is.
  if (Name.empty()) {
    log.Error("Validation failed: credential name is required");
    return core::Fail("credential name is required");
  }
  if (ctx.HasChanges()) {
    // Lists the names of the changed columns and not their values. A replaced key is therefore
    // visible as a change without its content reaching the log.
    const nlohmann::json changed = ctx.ChangedColumns();
    log.Info("Access credential fields updated", F("changed_fields", changed));
  }
  log.Audit("Access credential update initiated",
            {F("credential_id", ID), F("credential_name", Name), F("credential_type", Type), F("is_active", IsActive)});
  return core::Ok();
}

void AccessCredential::AfterCreate(orm::HookContext&) {
  const auto log =
      CredentialLog().WithFields({F("operation", "after_create"), F("credential_id", ID), F("credential_name", Name)});
  log.Info("Access credential created successfully");
  log.Audit("Access credential created",
            {F("credential_id", ID), F("credential_name", Name), F("credential_type", Type)});
}

void AccessCredential::AfterUpdate(orm::HookContext&) {
  const auto log =
      CredentialLog().WithFields({F("operation", "after_update"), F("credential_id", ID), F("credential_name", Name)});
  log.Info("Access credential updated successfully");
  log.Audit("Access credential updated", {F("credential_id", ID), F("credential_name", Name)});
}

// Repeats the ID and name in the audit entry, since the deletion is recorded by no earlier hook.
void AccessCredential::AfterDelete(orm::HookContext&) {
  const auto log =
      CredentialLog().WithFields({F("operation", "after_delete"), F("credential_id", ID), F("credential_name", Name)});
  log.Warn("Access credential deleted");
  log.Audit("Access credential deleted", {F("credential_id", ID), F("credential_name", Name)});
}

// Gathers all problems before answering, so the caller can correct them in one go. Type "ssh" with
// port 70000 and no key yields two: "invalid port number" and the one about the missing key.
// Neither the record nor the database is touched.
core::Status AccessCredential::ValidateCredential() const {
  const auto log = CredentialLog().WithFields(
      {F("operation", "validate_credential"), F("credential_id", ID), F("credential_name", Name)});
  log.Debug("Validating access credential");
  std::vector<std::string> problems;
  if (Name.empty()) problems.emplace_back("name is required");
  // An empty type is accepted here because BeforeCreate turns it into SSH. The key check further
  // down compares the type exactly, so an empty type skips that as well; checking after the
  // defaults are set gives the stricter answer.
  if (!Type.empty() && Type != kCredentialTypeSSH) problems.emplace_back("invalid credential type");
  // Ports 1 and 65535 pass, 0 and 65536 fail. A record that relies on the default port fails until
  // BeforeCreate has replaced its 0 with 22.
  if (Port < 1 || Port > 65535) problems.emplace_back("invalid port number");
  if (Type == kCredentialTypeSSH && PrivateKey.empty()) {
    problems.emplace_back("private key is required for SSH credentials");
  }
  // The key type is optional, but if given it must match one of the two names exactly, including
  // lower case.
  if (!KeyType.empty() && KeyType != "rsa" && KeyType != "ed25519") problems.emplace_back("invalid key type");
  if (!problems.empty()) {
    const nlohmann::json list = problems;
    log.Warn("Credential validation failed", F("validation_errors", list));
    return core::Fail("validation failed: " + FormatList(problems));
  }
  log.Debug("Credential validation passed");
  return core::Ok();
}

// Leaves the credential unchanged and returns nothing; the caller decides whether the access
// worked and must report failures too, or they go unrecorded.
void AccessCredential::LogCredentialAccess(std::string_view device_uuid, std::string_view access_operation,
                                           bool success) const {
  const auto log = CredentialLog().WithFields({F("operation", "credential_access"), F("credential_id", ID),
                                               F("credential_name", Name), F("device_uuid", device_uuid),
                                               F("access_operation", access_operation), F("success", success)});
  // Built once so that both outcomes audit the same fields. Here operation holds the concrete
  // access, which the ordinary log calls access_operation. No field carries the result, so in the
  // audit entry the message alone tells success from failure.
  const logger::UnifiedLogger::Fields fields = {F("credential_id", ID), F("device_uuid", device_uuid),
                                                F("operation", access_operation)};
  if (success) {
    log.Info("Credential access successful");
    log.Audit("Credential used successfully", fields);
  } else {
    log.Warn("Credential access failed");
    log.Audit("Credential access failed", fields);
  }
}

// ---------------------------------------------------------------------------
// DeviceCredential hooks

core::Status DeviceCredential::BeforeCreate(orm::HookContext&) {
  const auto log = CredentialLog().WithFields({F("operation", "device_credential_before_create"),
                                               F("device_uuid", DeviceUUID), F("credential_uuid", CredentialUUID)});
  log.Debug("Creating device credential association");
  // Checks that both halves of the key are filled in, not that the device or the credential
  // exists.
  if (DeviceUUID.empty()) {
    log.Error("Validation failed: device UUID is required");
    return core::Fail("device UUID is required");
  }
  if (CredentialUUID.empty()) {
    log.Error("Validation failed: credential UUID is required");
    return core::Fail("credential UUID is required");
  }
  log.Audit("Device credential association creation initiated",
            {F("device_uuid", DeviceUUID), F("credential_uuid", CredentialUUID)});
  return core::Ok();
}

void DeviceCredential::AfterCreate(orm::HookContext&) {
  const auto log = CredentialLog().WithFields({F("operation", "device_credential_after_create"),
                                               F("device_uuid", DeviceUUID), F("credential_uuid", CredentialUUID)});
  log.Info("Device credential association created successfully");
  log.Audit("Device credential association created",
            {F("device_uuid", DeviceUUID), F("credential_uuid", CredentialUUID)});
}

// As with credentials, a removal is a warning in the ordinary log and also an audit entry. It
// concerns the link alone; nothing here touches the credential itself.
void DeviceCredential::AfterDelete(orm::HookContext&) {
  const auto log = CredentialLog().WithFields({F("operation", "device_credential_after_delete"),
                                               F("device_uuid", DeviceUUID), F("credential_uuid", CredentialUUID)});
  log.Warn("Device credential association deleted");
  log.Audit("Device credential association deleted",
            {F("device_uuid", DeviceUUID), F("credential_uuid", CredentialUUID)});
}

}  // namespace qelvar::models
